// Listing without a cluster: placement-group ranges in id order, the OSDs'
// object index and listing replies, their next positions, OSD commands, the
// listing and scrub sub-operations the engine builds and decodes, and a
// listing reply that does not decode.
#include <cerrno>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/vesk_context.h"
#include "include/osd_ops.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osd/osd_types.h"
#include "osd/scrub_types.h"
#include "osd_server/OSDCommands.h"
#include "osd_server/OSDCore.h"
#include "osd_server/ObjectStore.h"
#include "osd_server/PGOps.h"
#include "osdc/Objecter.h"

namespace {

using namespace vesk::osd_server;
using vesk::buffer::list;

// The tests use this one function to say which group must hold an object, both when they store it
// and when they check where it was listed.
pg_t fold(std::uint32_t hash, std::uint32_t pg_num, std::int64_t pool) {
  return pg_t(vesk_stable_mod(hash, pg_num, vesk_pg_mask(pg_num)), static_cast<std::uint64_t>(pool));
}

// Objects made here share their name and pool, so the hash alone decides where they sort.
hobject_t at_hash(std::uint32_t h, std::int64_t pool) {
  return hobject_t(object_t("x"), "", vesk::head, h, pool, "");
}

// One pool (id 3) with pg_num groups, all led by OSD 0.
class FakeMap final : public MapView {
 public:
  explicit FakeMap(std::uint32_t pg_num) : n(pg_num) {}
  std::uint32_t epoch() const override { return 5; }
  std::optional<pg_t> pg_of(const pg_t& raw) const override {
    // A pool other than 3 has no groups here, which the callers see as nullopt rather than as an
    // error.
    if (raw.pool() != 3) return std::nullopt;
    // The seed of the raw group may be a full 32-bit hash; folding brings it below n.
    return fold(raw.ps(), n, 3);
  }
  int primary_of(const pg_t&) const override { return 0; }
  bool is_blocklisted(const entity_addr_t&) const override { return false; }
  std::optional<std::uint32_t> pg_num(std::int64_t pool) const override {
    if (pool != 3) return std::nullopt;
    return n;
  }
  // Public because the PgRequest fixture folds its hashes with the same number, so its expected
  // groups and this map's cannot drift apart.
  std::uint32_t n;
};

TEST(PgRanges, EachGroupIsOneRangeAndTheGroupsTileTheHashSpace) {
  // The fixed seed makes each run test the same hashes, so a failure can be repeated.
  std::mt19937 rng(7);
  // 12 and 100 are not powers of two and do not divide the 2^32 hashes evenly, so their groups
  // cannot all have ranges of the same size.
  for (std::uint32_t pg_num : {1u, 2u, 8u, 12u, 100u}) {
    SCOPED_TRACE(pg_num);
    // In range order the groups follow one another without gap or overlap.
    std::vector<std::pair<hobject_t, hobject_t>> ranges;
    for (std::uint32_t s = 0; s < pg_num; ++s) {
      // The end needs pg_num while the beginning does not: group 0 covers the whole space when it
      // is the only group, and less when there are more.
      ranges.emplace_back(pg_range_begin(pg_t(s, 3)), pg_range_end(pg_t(s, 3), pg_num));
    }
    // Ranges sort by bit-reversed hash, not by group number. With 8 groups, group 4 (reversed
    // 0x20000000) comes before group 2 (0x40000000), so neighbours can only be compared after
    // sorting.
    std::sort(ranges.begin(), ranges.end());
    // The first begin, the last end and the equal borders checked in the loop prove together that
    // nothing is left uncovered.
    EXPECT_EQ(ranges.front().first.get_hash(), 0u);
    EXPECT_TRUE(ranges.back().second.is_max());
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].second, ranges[i + 1].first) << i;
    }
    // A hash lies in its own group's range and in no other.
    for (int i = 0; i < 2000; ++i) {
      const std::uint32_t h = rng();
      const pg_t pg = fold(h, pg_num, 3);
      const hobject_t o = at_hash(h, 3);
      // Ranges are half-open: a position equal to the end already belongs to the next group.
      EXPECT_TRUE(pg_range_begin(pg) <= o && o < pg_range_end(pg, pg_num)) << h;
    }
  }
}

TEST(ObjectIndex, PagesInIdOrderWithNamespacesAndNextPositions) {
  ObjectIndex ix;
  const std::vector<std::tuple<std::uint32_t, std::string, std::string>> objs = {
      {0x10, "", "a"}, {0x10, "n", "b"}, {0x80000000, "", "c"}, {0x1, "", "d"}, {0x1, "n", "e"}};
  // The objects go in out of listing order (c is third but must come out first), so the index has
  // to do the ordering.
  for (const auto& [h, ns, name] : objs) ix.add(3, h, ns, "", name);
  // Shares its hash with d and e but is in another pool. It must not show up in any count or page
  // of pool 3, and must survive that pool's removal.
  ix.add(4, 0x1, "", "", "other-pool");
  EXPECT_EQ(ix.size(3), 5u);

  // Bit-reversed hashes order the objects: rev(0x80000000) = 0x1 (c), then
  // rev(0x10) = 0x08000000 (a, then b of namespace n), then rev(0x1) =
  // 0x80000000 (d, then e).
  struct tc {
    const char* what;
    hobject_t start;
    // nullopt lists every namespace, while an empty string selects the default namespace alone.
    std::optional<std::string_view> ns;
    std::size_t max;
    std::vector<std::string> names;
    std::string next_name;  // empty: the end
  };
  // A default-constructed position sorts before all the objects added, so a listing from it starts
  // at the first one.
  const hobject_t none;
  // The next position is the next object that matches, not merely the next one in order: with
  // namespace n and a page of one, b is followed by d, but next must be e. The SNAPDIR start sorts
  // behind the head of the same object, so a is skipped although name and hash are equal.
  const std::vector<tc> cases = {
      {"all", none, std::nullopt, 10, {"c", "a", "b", "d", "e"}, ""},
      {"default namespace", none, std::string_view(""), 10, {"c", "a", "d"}, ""},
      {"page of two", none, std::nullopt, 2, {"c", "a"}, "b"},
      {"page of two, namespace n", none, std::string_view("n"), 1, {"b"}, "e"},
      {"from an object", hobject_t(object_t("a"), "", vesk::head, 0x10, 3, ""), std::nullopt, 2,
       {"a", "b"}, "d"},
      {"after an object's head", hobject_t(object_t("a"), "", snapid_t(VESK_SNAPDIR), 0x10, 3, ""),
       std::nullopt, 1, {"b"}, "d"},
      {"past the pool", hobject_t::get_max(), std::nullopt, 10, {}, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // With the range end at the maximum, only the namespace and the page size limit the result.
    auto page = ix.list(3, t.start, hobject_t::get_max(), t.ns, t.max);
    std::vector<std::string> got;
    for (const auto& e : page.entries) got.push_back(e.name);
    EXPECT_EQ(got, t.names);
    // At the end of the pool next is the maximum position, so a caller can test for the end
    // without asking for another, empty page.
    if (t.next_name.empty()) {
      EXPECT_TRUE(page.next.is_max());
    } else {
      EXPECT_EQ(page.next.oid.name, t.next_name);
      EXPECT_EQ(page.next.pool, 3);
    }
  }
  // A range end stops the page there.
  const hobject_t stop = pg_range_begin(pg_t(0x10, 3));
  auto page = ix.list(3, none, stop, std::nullopt, 10);
  // Group 0x10 begins at reversed hash 0x08000000. Only c, at 0x1, lies before it; a has that very
  // hash and is already outside.
  ASSERT_EQ(page.entries.size(), 1u);
  // When the range ends the page, next is the range end itself and not the object a behind it. A
  // walk over groups can therefore go on from it in the next group.
  EXPECT_EQ(page.next, stop);

  ix.remove(3, 0x10, "", "", "a");
  ix.remove(3, 0x10, "", "", "never-there");
  // Five objects less a; removing the name that was never added must not change the count.
  EXPECT_EQ(ix.size(3), 4u);
  ix.remove_pool(3);
  EXPECT_EQ(ix.size(3), 0u);
  EXPECT_EQ(ix.size(4), 1u);
}

// ---- the OSD's placement-group requests ------------------------------------

class PgRequest : public testing::Test {
 protected:
  // Stores an object through the same execute path as a client write, so that the listing requests
  // find it in the store's own index.
  void write(const std::string& name, const std::string& ns = {}) {
    StoreRequest r;
    r.pool = 3;
    r.object = ObjectKey{ns, "", name};
    r.hash = hash_of(name, ns);
    // Has to match FakeMap::pg_of, or the object would be stored under one group and looked for in
    // another.
    r.pg = fold(r.hash, map.n, 3);
    OSDOp op(VESK_OSD_OP_CREATE);
    ASSERT_EQ(store.execute(r, std::span<OSDOp>(&op, 1)).result, 0);
  }
  static std::uint32_t hash_of(const std::string& name, const std::string& ns) {
    // The 0x1f byte keeps namespace and name apart: without it, "a" with "bc" and "ab" with "c"
    // would hash alike. The values of std::hash differ between standard libraries, so the tests
    // compute the expected groups instead of writing them down.
    return static_cast<std::uint32_t>(std::hash<std::string>{}(ns + "\x1f" + name));
  }
  // One listing request to group pg from start; returns (result, reply).
  std::pair<int, pg_nls_response_template<libtalvo::ListObjectImpl>> list_pg(
      const pg_t& pg, const hobject_t& start, std::uint64_t count, const std::string& ns = {},
      int code = VESK_OSD_OP_PGNLS, list extra_input = {}) {
    // A listing names no object: the target carries the group's seed as its hash, and the
    // namespace to list.
    hobject_t target(object_t(), "", vesk::head, pg.ps(), 3, ns);
    auto m = vesk::make_message<MOSDOp>(1, 1, target, spg_t(pg), 5, VESK_OSD_FLAG_READ, 0);
    OSDOp op(code);
    op.op.pgls.count = count;
    op.indata = std::move(extra_input);
    // The start position goes last, behind any filter input, which is the order
    // ObjectOperation::pg_nls writes and the PgNls test checks.
    start.encode(op.indata);
    m->ops.push_back(std::move(op));
    auto reply = serve_pg_request(store, map, pg, *m, 5);
    pg_nls_response_template<libtalvo::ListObjectImpl> resp;
    // A failed request is not decoded; the caller then gets a default-constructed reply beside the
    // error and should look at the result first.
    if (reply->get_result() == 0) {
      auto p = reply->ops[0].outdata.cbegin();
      resp.decode(p);
    }
    return {reply->get_result(), resp};
  }

  ObjectStore store;
  // Twelve groups, not a power of two, so that the walk crosses ranges of different sizes.
  FakeMap map{12};
};

TEST_F(PgRequest, ListingGroupByGroupCoversThePoolOnce) {
  std::set<std::string> want;
  for (int i = 0; i < 500; ++i) {
    write("o" + std::to_string(i));
    want.insert("o" + std::to_string(i));
  }
  // The requests below ask for the default namespace. If this object were listed, the comparison
  // of the sizes at the end would fail.
  write("hidden", "ns");
  // Walk as the engine does: next group from the handle's hash.
  std::multiset<std::string> seen;
  hobject_t pos;
  int steps = 0;
  // The step limit stops the test if the handle ever stands still. 500 objects in pages of 37 fill
  // at most 13 pages, and 12 groups add about one short page each, so a good walk stays far below
  // it.
  while (!pos.is_max() && steps++ < 1000) {
    const pg_t pg = fold(pos.get_hash(), map.n, 3);
    auto [r, resp] = list_pg(pg, pos, 37);
    ASSERT_EQ(r, 0);
    EXPECT_LE(resp.entries.size(), 37u);
    for (const auto& e : resp.entries) {
      // The group is worked out again from the name, so an object returned by the wrong group is
      // noticed even if the totals agree.
      EXPECT_EQ(fold(hash_of(e.oid, ""), map.n, 3), pg) << "only the group's objects";
      seen.insert(e.oid);
    }
    EXPECT_TRUE(pos < resp.handle) << "the handle moves on";
    pos = resp.handle;
  }
  EXPECT_EQ(seen.size(), want.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
}

TEST_F(PgRequest, BadRequestsFail) {
  write("a");
  const pg_t pg = fold(hash_of("a", ""), map.n, 3);
  struct tc {
    const char* what;
    int code;
    std::uint64_t count;
    list input;
    int result;
  };
  list unknown_filter;
  // These are the two strings pg_nls puts before a filter. The request is thus well formed up to
  // the filter's own name, and that name is what must be refused.
  vesk::encode(std::string("pg"), unknown_filter);
  vesk::encode(std::string("filter"), unknown_filter);
  vesk::encode(std::string("no-such-filter"), unknown_filter);
  std::vector<tc> cases;
  cases.push_back({"count 0", VESK_OSD_OP_PGNLS, 0, {}, -EINVAL});
  cases.push_back({"unknown filter", VESK_OSD_OP_PGNLS_FILTER, 10, unknown_filter, -EINVAL});
  for (auto& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(list_pg(pg, hobject_t(), t.count, "", t.code, t.input).first, t.result);
  }
  // A start past the group's range (another map's placement).
  EXPECT_EQ(list_pg(pg_t(0, 3), pg_range_end(pg_t(0, 3), map.n), 5).first, -EINVAL);
  // A start that does not decode.
  auto m = vesk::make_message<MOSDOp>(1, 1, hobject_t(object_t(), "", vesk::head, pg.ps(), 3, ""),
                                      spg_t(pg), 5, VESK_OSD_FLAG_READ, 0);
  OSDOp op(VESK_OSD_OP_PGNLS);
  op.op.pgls.count = 5;
  // These bytes stand where the start position belongs. The decoding failure has to come back as
  // the reply's result and not as an exception out of serve_pg_request.
  op.indata.append("\x01\x01\xff\xff\xff\x7f", 6);
  m->ops.push_back(std::move(op));
  EXPECT_EQ(serve_pg_request(store, map, pg, *m, 5)->get_result(), -EINVAL);
}

TEST(OsdCommands, AnswersAndRefusals) {
  ObjectStore store;
  // Eight groups, 3.0 to 3.7: the query for 3.7 hits the last one, and 3.8 is the first that does
  // not exist.
  auto map = std::make_shared<FakeMap>(8);
  struct tc {
    const char* what;
    std::vector<std::string> cmd;
    int result;
    // An empty string is found in any status, so the successful cases put no demand on the text.
    const char* status_has;
  };
  // The words of a command are joined before parsing, so the two halves of the second case are
  // valid only together. A malformed request gives -EINVAL, while a well-formed pgid whose group
  // is not in the pool gives -ENOENT. The status text tells the -EINVAL cases apart: 70000 blanks
  // must be refused for their length, not for being no JSON.
  const std::vector<tc> cases = {
      {"status", {R"({"prefix":"status"})"}, 0, ""},
      {"words joined", {R"({"prefix":)", R"("status"})"}, 0, ""},
      {"unknown", {R"({"prefix":"frobnicate"})"}, -EINVAL, "unknown command prefix frobnicate"},
      {"no prefix", {R"({"pgid":"3.0"})"}, -EINVAL, "no \"prefix\""},
      {"not JSON", {"status"}, -EINVAL, "not a JSON object"},
      {"empty", {}, -EINVAL, "not a JSON object"},
      {"JSON array", {"[1,2]"}, -EINVAL, "not a JSON object"},
      {"missing pgid", {R"({"prefix":"pg query"})"}, -EINVAL, "missing \"pgid\""},
      {"pgid without seed", {R"({"prefix":"pg query","pgid":"3."})"}, -EINVAL, "invalid pgid"},
      {"group beyond the pool", {R"({"prefix":"pg query","pgid":"3.8"})"}, -ENOENT, "does not"},
      {"zero max", {R"({"prefix":"pg list_objects","pgid":"3.1","max":0})"}, -EINVAL, "positive"},
      {"group query", {R"({"prefix":"pg query","pgid":"3.7"})"}, 0, ""},
      {"too long", {std::string(70000, ' ')}, -EINVAL, "too long"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    auto r = run_osd_command(2, map, store, t.cmd, {});
    EXPECT_EQ(r.result, t.result) << r.status;
    EXPECT_NE(r.status.find(t.status_has), std::string::npos) << r.status;
    if (t.result == 0) {
      EXPECT_GT(r.output.length(), 0u);
    }
  }
  // Without a map even "status" gets -EAGAIN, telling the caller to try again later.
  EXPECT_EQ(run_osd_command(2, nullptr, store, {R"({"prefix":"status"})"}, {}).result, -EAGAIN);
}

// ---- the engine's sub-operations ------------------------------------------

TEST(PgNls, WithAndWithoutFilter) {
  const hobject_t start(object_t("s"), "", vesk::head, 0x1234, 3, "ns");
  {
    ObjectOperation op;
    op.pg_nls(10, {}, start, 9);
    ASSERT_EQ(op.ops.size(), 1u);
    EXPECT_EQ(op.ops[0].op.op, VESK_OSD_OP_PGNLS);
    EXPECT_EQ(op.ops[0].op.pgls.count, 10u);
    EXPECT_EQ(op.ops[0].op.pgls.start_epoch, 9u);
    EXPECT_TRUE(op.flags & VESK_OSD_FLAG_PGOP);
    hobject_t back;
    auto p = op.ops[0].indata.cbegin();
    back.decode(p);
    EXPECT_EQ(back, start);
    // Without a filter the start position is the whole input; anything left over would be misread
    // by the receiver.
    EXPECT_TRUE(p.end());
  }
  {
    ObjectOperation op;
    list filter;
    filter.append(std::string_view("FILT"));
    op.pg_nls(10, filter, start, 9);
    EXPECT_EQ(op.ops[0].op.op, VESK_OSD_OP_PGNLS_FILTER);
    auto p = op.ops[0].indata.cbegin();
    std::string a, b;
    vesk::decode(a, p);
    vesk::decode(b, p);
    EXPECT_EQ(a, "pg");
    EXPECT_EQ(b, "filter");
    std::string raw(4, '\0');
    // The filter's bytes follow directly, without a length in front: with one, these four bytes
    // would not be "FILT".
    p.copy(4, raw.data());
    EXPECT_EQ(raw, "FILT");
    hobject_t back;
    // The start position can be read only after the filter has been consumed, since nothing marks
    // where it begins.
    back.decode(p);
    EXPECT_EQ(back, start);
  }
}

list scrub_reply(std::uint32_t interval, const std::vector<list>& vals) {
  scrub_ls_result_t r;
  r.interval = interval;
  r.vals = vals;
  list bl;
  r.encode(bl);
  return bl;
}

// Each record is encoded into a buffer of its own, so a reply can hold one broken record between
// good ones.
list obj_record(const std::string& name) {
  inconsistent_obj_wrapper w;
  w.object.name = name;
  w.errors = 4;
  list bl;
  w.encode(bl);
  return bl;
}

TEST(ScrubLs, BuildsItsArgumentAndDecodesReplies) {
  // The type of the result vector selects the overload, and that alone decides whether
  // get_snapsets is 0 or 1; all the rest of the argument must be equal.
  for (bool snapsets : {false, true}) {
    ObjectOperation op;
    // The interval goes both ways: its value is sent with the request, and the reply handler later
    // overwrites it through the same pointer.
    std::uint32_t interval = 17;
    std::vector<libtalvo::inconsistent_obj_t> objs;
    std::vector<libtalvo::inconsistent_snapset_t> sets;
    libtalvo::object_id_t after{"after", "ns", "", 0};
    if (snapsets) {
      op.scrub_ls(after, 9, &sets, &interval, nullptr);
    } else {
      op.scrub_ls(after, 9, &objs, &interval, nullptr);
    }
    ASSERT_EQ(op.ops.size(), 1u);
    EXPECT_EQ(op.ops[0].op.op, VESK_OSD_OP_SCRUBLS);
    EXPECT_TRUE(op.flags & VESK_OSD_FLAG_PGOP);
    scrub_ls_arg_t arg;
    auto p = op.ops[0].indata.cbegin();
    arg.decode(p);
    EXPECT_EQ(arg.interval, 17u);
    EXPECT_EQ(arg.get_snapsets, snapsets ? 1u : 0u);
    EXPECT_EQ(arg.start_after, after);
    EXPECT_EQ(arg.max_return, 9u);
  }

  // Used twice below: as one record inside a good reply, and as the whole reply.
  list bad;
  bad.append("\x01\x01\x02\x00\x00\x00zz", 8);
  struct tc {
    const char* what;
    int r;
    list reply;
    bool with_rval;
    int rval;
    std::vector<std::string> names;
    std::uint32_t interval;
  };
  // -EAGAIN still carries records: they are delivered with the new interval, and the result
  // becomes 0. Any other error leaves the interval at 1 and the vector empty. When the second
  // record is broken, x is kept and the interval is already 6, but the result is -EIO.
  const std::vector<tc> cases = {
      {"error", -ENOENT, scrub_reply(5, {obj_record("x")}), true, -ENOENT, {}, 1},
      {"again with records", -EAGAIN, scrub_reply(5, {obj_record("x"), obj_record("y")}), true, 0,
       {"x", "y"}, 5},
      {"second record broken", 0, scrub_reply(6, {obj_record("x"), bad}), true, -EIO, {"x"}, 6},
      {"reply broken", 0, bad, true, -EIO, {}, 1},
      {"no result slot", 0, scrub_reply(7, {obj_record("z")}), false, 99, {"z"}, 7},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    std::uint32_t interval = 1;
    std::vector<libtalvo::inconsistent_obj_t> objs;
    // 99 is no result the handler produces, so finding it afterwards shows that nothing was
    // written.
    int rval = 99;
    auto* c = new ObjectOperation::C_ObjectOperation_scrub_ls(&interval, &objs,
                                                              t.with_rval ? &rval : nullptr);
    // The reply has to be in place before complete(), which decodes it. Nothing here uses or
    // deletes the handler after that call.
    c->bl = t.reply;
    c->complete(t.r);
    EXPECT_EQ(rval, t.rval);
    EXPECT_EQ(interval, t.interval);
    std::vector<std::string> names;
    for (const auto& o : objs) names.push_back(o.object.name);
    EXPECT_EQ(names, t.names);
  }
}

// A listing step whose reply does not decode, or whose handle does not move
// on, ends the listing with the error and gives the budget back.
TEST(NListReply, BrokenRepliesEndTheListing) {
  VeskInitParameters ip;
  auto* vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
  {
    boost::asio::io_context ioc;
    std::unique_ptr<Messenger> msgr(Messenger::create_client_messenger(vct, "listing-unit"));
    MonClient monc(vct, ioc);
    // Declared last and so destroyed first, while the messenger, the monitor client and the
    // io_context it was given still exist.
    Objecter engine(vct, msgr.get(), &monc, ioc);

    struct done : Context {
      int* out;
      explicit done(int* o) : out(o) {}
      void finish(int r) override { *out = r; }
    };
    list garbage;
    garbage.append("\x01\x01\xff\xff\xff\x7f garbage", 14);
    list standing_still;
    {
      pg_nls_response_template<libtalvo::ListObjectImpl> resp;
      // The same position as ctx.pos below. Accepting it would make the listing ask for the same
      // page without end.
      resp.handle = hobject_t(object_t("here"), "", vesk::head, 5, 3, "");
      resp.encode(standing_still);
    }
    const std::vector<std::pair<const char*, list>> cases = {
        {"does not decode", garbage}, {"handle does not move on", standing_still}};
    for (const auto& [what, reply] : cases) {
      SCOPED_TRACE(what);
      // Takes by hand what a request under way would hold, matching ctx_budget below, so that the
      // reply handler has something to give back.
      engine.get_op_throttle_bytes().take(100);
      engine.get_op_throttle_ops().take(1);
      const auto bytes_before = engine.get_op_throttle_bytes().get_current();
      Objecter::NListContext ctx;
      ctx.pool_id = 3;
      ctx.max_entries = 10;
      ctx.sort_bitwise = true;
      ctx.pos = hobject_t(object_t("here"), "", vesk::head, 5, 3, "");
      ctx.ctx_budget = 100;
      ctx.bl = reply;
      // Neither success nor an error code, so an unchanged 1 would show that the callback never
      // ran.
      int r = 1;
      engine._nlist_reply(&ctx, 0, new done(&r), 0);
      EXPECT_EQ(r, -EIO);
      // -1 marks the context as holding no budget, so the same 100 bytes cannot be returned a
      // second time.
      EXPECT_EQ(ctx.ctx_budget, -1);
      EXPECT_EQ(engine.get_op_throttle_bytes().get_current(), bytes_before - 100);
      EXPECT_TRUE(ctx.list.empty());
    }
  }
  // Drops the reference only after the block has destroyed everything built on the context.
  vct->put();
}

}  // namespace
