// The object class "fifo" on the daemon's OSDs, called through the messenger
// with hand-built class-call ops, on the cluster that scripts/run-tests.sh
// starts. Each test works in a pool of its own.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo.h"
#include "cls/fifo/cls_fifo_types.h"
#include "include/osd_ops.h"
#include "test/support/cluster_fixture.h"
#include "test/support/osd_op_builders.h"

namespace {

namespace f = talvo::cls::fifo;
using vesk::buffer::list;
using namespace vesk::test;

list entry(std::uint32_t i, std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t b = 0; b < 4 && b < len; ++b) s[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  list bl;
  bl.append(s);
  return bl;
}

std::uint32_t value_of(const list& bl) {
  const std::string s = bl.to_str();
  std::uint32_t v = 0;
  for (std::size_t b = 0; b < 4 && b < s.size(); ++b) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[b])) << (8 * b);
  }
  return v;
}

template <class Req>
list encoded(const Req& req) {
  list bl;
  req.encode(bl);
  return bl;
}

// A request's result and the ops of its reply.
struct outcome {
  int result = 0;
  std::vector<OSDOp> ops;
};

class FifoCluster : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool_name = fmt::format("fifo-test-{}-{}", ::getpid(),
                            testing::UnitTest::GetInstance()->current_test_info()->name());
    pool = create_pool(pool_name);
    ASSERT_GE(pool, 0);
  }
  // The pool goes with the test, whatever its outcome.
  void TearDown() override {
    if (pool >= 0) {
      EXPECT_EQ(delete_pool(pool), 0) << "deleting pool " << pool_name;
      EXPECT_LT(map.lookup_pg_pool_name(pool_name), 0) << pool_name << " left behind";
    }
    ClusterTest::TearDown();
  }
  std::string pool_name;

  // Sends ops on oid to its primary and returns the reply; resend_of names
  // the tid of an earlier request this one resends. A request left unanswered
  // past the deadline ends the test.
  outcome run(const std::string& oid, std::vector<OSDOp> o, bool write = true,
              std::uint64_t resend_of = 0) {
    const std::uint64_t tid = resend_of ? resend_of : next_tid++;
    const int osd = primary_of(oid);
    if (osd < 0) throw std::runtime_error("no primary for " + oid);
    int flags = (write ? VESK_OSD_FLAG_WRITE : VESK_OSD_FLAG_READ) | VESK_OSD_FLAG_RETURNVEC;
    if (resend_of) flags |= VESK_OSD_FLAG_RETRY;
    {
      // The reply to a resent request is the one that arrives next.
      std::scoped_lock l(col->lock);
      std::erase_if(col->replies, [tid](const auto& m) { return m->get_tid() == tid; });
    }
    send(osd, oid, std::move(o), tid, flags);
    auto r = reply(tid);
    if (!r) throw std::runtime_error(fmt::format("no reply from osd.{} for {}", osd, oid));
    outcome out{r->get_result(), {}};
    r->claim_ops(out.ops);
    return out;
  }

  // Calls one method of class "fifo" on oid; returns the method's result (an
  // entry count for push_part) and decodes its reply into *reply when it
  // succeeds.
  template <class Req, class Reply = f::op::get_part_info_reply>
  int call(const std::string& oid, const char* method, const Req& req, Reply* reply = nullptr) {
    const bool write = std::string_view(method) != "get_meta" &&
                       std::string_view(method) != "part_list" &&
                       std::string_view(method) != "get_part_info";
    auto out = run(oid, ops(call_op("fifo", method, encoded(req))), write);
    if (out.result < 0) return out.result;
    EXPECT_EQ(out.ops.size(), 1u);
    if (reply) {
      auto p = out.ops.at(0).outdata.cbegin();
      reply->decode(p);
    }
    return out.ops.at(0).rval;
  }

  int create_meta(const std::string& oid, std::string id, std::uint64_t max_part,
                  std::uint64_t max_entry, bool exclusive = false,
                  std::optional<std::string> prefix = {}, std::optional<f::objv> version = {}) {
    f::op::create_meta op;
    op.id = std::move(id);
    op.version = std::move(version);
    op.oid_prefix = std::move(prefix);
    op.max_part_size = max_part;
    op.max_entry_size = max_entry;
    op.exclusive = exclusive;
    return call(oid, "create_meta", op);
  }
  // A non-exclusive create and "init_part" in one write, as the FIFO sends them.
  int create_part(const std::string& oid, const std::string& tag, f::data_params params) {
    return run(oid, ops(OSDOp(VESK_OSD_OP_CREATE),
                        call_op("fifo", "init_part", encoded(f::op::init_part{tag, params}))))
        .result;
  }
  int push(const std::string& oid, std::vector<list> entries, const std::string& tag = "tag") {
    return call(oid, "push_part", push_op(std::move(entries), tag));
  }
  static f::op::push_part push_op(std::vector<list> entries, const std::string& tag = "tag") {
    f::op::push_part op;
    op.tag = tag;
    for (auto& e : entries) {
      op.total_length += e.length();
      op.data.push_back(std::move(e));
    }
    return op;
  }
  int list_part(const std::string& oid, std::uint64_t after, std::int32_t max,
                f::op::list_part_reply& reply) {
    return call(oid, "part_list", f::op::list_part{std::nullopt, after, max}, &reply);
  }
  int trim(const std::string& oid, std::uint64_t ofs, bool exclusive) {
    return call(oid, "trim_part", f::op::trim_part{std::nullopt, ofs, exclusive});
  }
  int part_info(const std::string& oid, f::part_header& h) {
    f::op::get_part_info_reply reply;
    const int r = call(oid, "get_part_info", f::op::get_part_info{}, &reply);
    h = reply.header;
    return r;
  }
  // The object's data; empty when it does not exist.
  std::string bytes_of(const std::string& oid) {
    auto out = run(oid, ops(op_with(VESK_OSD_OP_READ)), false);
    if (out.result == -ENOENT) return {};
    EXPECT_EQ(out.result, 0);
    return out.ops.at(0).outdata.to_str();
  }
  bool exists(const std::string& oid) {
    const int r = run(oid, ops(op_with(VESK_OSD_OP_STAT)), false).result;
    EXPECT_TRUE(r == 0 || r == -ENOENT) << r;
    return r == 0;
  }
  // Values of the entries listed from the part's start.
  std::vector<std::uint32_t> values(const std::string& oid) {
    f::op::list_part_reply reply;
    EXPECT_EQ(list_part(oid, 0, 1000, reply), 0);
    std::vector<std::uint32_t> v;
    for (const auto& e : reply.entries) v.push_back(value_of(e.data));
    return v;
  }

  std::uint64_t next_tid = 100;
};

TEST_F(FifoCluster, CreateMetaArguments) {
  struct item {
    const char* name;
    std::string id;
    std::optional<std::string> prefix;
    std::uint64_t max_part;
    std::uint64_t max_entry;
    bool exclusive;
    int want;
  };
  // In order: the arguments are checked before the object, and the table runs
  // over an object created half-way.
  const std::vector<item> table = {
      {"empty id", "", {}, 4194304, 32768, false, -EINVAL},
      {"zero part size", "fifo", {}, 0, 32768, false, -EINVAL},
      {"create", "fifo", {}, 4194304, 32768, false, 0},
      {"the same again", "fifo", {}, 4194304, 32768, false, 0},
      {"the same, other sizes", "fifo", {}, 100, 10, false, 0},
      {"empty id over it", "", {}, 4194304, 32768, false, -EINVAL},
      {"empty id with a prefix over it", "", "myprefix", 4194304, 32768, false, -EINVAL},
      {"zero part size over it", "fifo", {}, 0, 32768, false, -EINVAL},
      {"another id over it", "foo", {}, 4194304, 32768, false, -EEXIST},
      {"exclusive over it", "fifo", {}, 4194304, 32768, true, -EEXIST},
  };
  std::string created;
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(create_meta("fifo", t.id, t.max_part, t.max_entry, t.exclusive, t.prefix), t.want);
    if (created.empty()) {
      created = bytes_of("fifo");
      EXPECT_EQ(created.empty(), t.want != 0) << "only a create that succeeds leaves an object";
    } else {
      EXPECT_EQ(bytes_of("fifo"), created) << "nothing changes once created";
    }
  }
  EXPECT_EQ(create_meta("other", "other", 4194304, 32768, true), 0) << "exclusive, fresh";
}

TEST_F(FifoCluster, MetadataSizesAndVersions) {
  ASSERT_EQ(create_meta("fifo", "fifo", 10240, 128, false, "foo.123.", f::objv{"inst", 7}), 0);
  f::op::get_meta_reply r;
  ASSERT_EQ(call("fifo", "get_meta", f::op::get_meta{}, &r), 0);
  EXPECT_EQ(r.info.id, "fifo");
  EXPECT_EQ(r.info.version, (f::objv{"inst", 7}));
  EXPECT_EQ(r.info.oid_prefix, "foo.123.");
  EXPECT_EQ(r.info.params, (f::data_params{10240, 128, 0}));
  EXPECT_EQ(r.part_header_size, f::part_header_size);
  EXPECT_EQ(r.part_entry_overhead, f::part_entry_overhead);
  EXPECT_EQ(call("fifo", "get_meta", f::op::get_meta{f::objv{"inst", 6}}, &r), -ECANCELED);
  EXPECT_EQ(call("nofifo", "get_meta", f::op::get_meta{}, &r), -ENOENT);

  // A stale update is refused and changes nothing; a current one advances
  // the counter by one and keeps the instance.
  const std::string before = bytes_of("fifo");
  EXPECT_EQ(call("fifo", "update_meta",
                 f::op::update_meta(f::objv{"inst", 6}, {.max_push_part_num = 3})),
            -ECANCELED);
  EXPECT_EQ(bytes_of("fifo"), before);
  ASSERT_EQ(call("fifo", "update_meta",
                 f::op::update_meta(f::objv{"inst", 7}, {.max_push_part_num = 3})),
            0);
  ASSERT_EQ(call("fifo", "get_meta", f::op::get_meta{}, &r), 0);
  EXPECT_EQ(r.info.version, (f::objv{"inst", 8}));
  EXPECT_EQ(r.info.max_push_part_num, 3);
}

TEST_F(FifoCluster, PushUntilFullThenRemove) {
  const f::data_params params{2048, 128, 0};
  EXPECT_EQ(call("p.0", "init_part", f::op::init_part{"tag", params}), -ENOENT)
      << "no part without the create of the same write";
  EXPECT_FALSE(exists("p.0"));
  ASSERT_EQ(create_part("p.0", "tag", params), 0);
  ASSERT_EQ(push("p.0", {entry(0, 128)}), 1);
  const std::string before = bytes_of("p.0");
  EXPECT_EQ(create_part("p.0", "tag", params), 0) << "repeated with the same tag";
  EXPECT_EQ(create_part("p.0", "other", params), -EEXIST);
  EXPECT_EQ(bytes_of("p.0"), before);

  // One entry at a time until a push is refused: the capacity the reported
  // sizes give. The refusal is kept although the call fails.
  ASSERT_EQ(create_meta("fifo", "fifo", 2048, 128), 0);
  f::op::get_meta_reply meta;
  ASSERT_EQ(call("fifo", "get_meta", f::op::get_meta{}, &meta), 0);
  const std::uint64_t fits =
      (2048 - meta.part_header_size) / (128 + meta.part_entry_overhead);
  std::uint64_t stored = 1;
  int r;
  while ((r = push("p.0", {entry(static_cast<std::uint32_t>(stored), 128)})) == 1 && stored <= fits) {
    ++stored;
  }
  EXPECT_EQ(r, -ERANGE);
  EXPECT_EQ(stored, fits);
  f::op::list_part_reply reply;
  ASSERT_EQ(list_part("p.0", 0, 100, reply), 0);
  EXPECT_EQ(reply.entries.size(), fits);
  EXPECT_TRUE(reply.part_full);
  EXPECT_EQ(push("p.0", {entry(99, 1)}), -ERANGE) << "even an entry that would fit";
  f::part_header h;
  ASSERT_EQ(part_info("p.0", h), 0);
  EXPECT_EQ(h.value5 & 1, 1u) << "the header's flags word says full";
  EXPECT_EQ(h.value4, fits);

  // A trim does not clear it; a trim at the part size removes the full part.
  ASSERT_EQ(trim("p.0", reply.entries.back().offset, false), 0);
  ASSERT_EQ(list_part("p.0", 0, 100, reply), 0);
  EXPECT_TRUE(reply.entries.empty());
  EXPECT_TRUE(reply.part_full);
  EXPECT_FALSE(reply.more);
  ASSERT_EQ(trim("p.0", params.max_part_size, false), 0);
  EXPECT_FALSE(exists("p.0"));

  // Every method on the removed part.
  struct item {
    const char* method;
    list in;
  };
  const std::vector<item> table = {
      {"get_part_info", encoded(f::op::get_part_info{})},
      {"part_list", encoded(f::op::list_part{std::nullopt, 0, 10})},
      {"push_part", encoded(push_op({entry(0, 4)}))},
      {"trim_part", encoded(f::op::trim_part{std::nullopt, params.max_part_size, false})},
      {"trim_part", encoded(f::op::trim_part{std::nullopt, 0, true})},
      {"init_part", encoded(f::op::init_part{"tag", params})},
      {"get_meta", encoded(f::op::get_meta{})},
      {"update_meta", encoded(f::op::update_meta(f::objv{"inst", 1}, {}))},
  };
  for (const auto& t : table) {
    EXPECT_EQ(run("p.0", ops(call_op("fifo", t.method, t.in))).result, -ENOENT) << t.method;
  }
  EXPECT_FALSE(exists("p.0"));
}

TEST_F(FifoCluster, ListingAndTrims) {
  ASSERT_EQ(create_part("p.0", "tag", {4194304, 32768, 0}), 0);
  std::vector<list> batch;
  for (std::uint32_t i = 0; i < 10; ++i) batch.push_back(entry(i, 4));
  ASSERT_EQ(push("p.0", batch), 10);
  f::op::list_part_reply all;
  ASSERT_EQ(list_part("p.0", 0, 100, all), 0);
  ASSERT_EQ(all.entries.size(), 10u);
  std::vector<std::uint64_t> ofs;
  for (const auto& e : all.entries) ofs.push_back(e.offset);

  struct listing {
    const char* name;
    std::uint64_t after;
    std::int32_t max;
    std::vector<std::uint32_t> values;
    bool more;
  };
  for (const auto& t : std::vector<listing>{
           {"first from 0", 0, 1, {0}, true},
           {"strictly after entry 8", ofs[8], 1, {9}, false},
           {"exactly what remains", ofs[6], 3, {7, 8, 9}, false},
           {"all but the last", 0, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
           {"a count far above what remains", 0, INT32_MAX, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
       }) {
    SCOPED_TRACE(t.name);
    f::op::list_part_reply reply;
    ASSERT_EQ(list_part("p.0", t.after, t.max, reply), 0);
    std::vector<std::uint32_t> v;
    for (const auto& e : reply.entries) v.push_back(value_of(e.data));
    EXPECT_EQ(v, t.values);
    EXPECT_EQ(reply.more, t.more);
    EXPECT_EQ(reply.tag, "tag");
  }
  f::op::list_part_reply reply;
  EXPECT_EQ(list_part("p.0", 0, 0, reply), -EINVAL);

  // The daemon's cap per call holds for a count far above it, and `more`
  // leads through the rest.
  constexpr std::uint32_t many = 2000;
  ASSERT_EQ(create_part("p.1", "tag", {4194304, 32768, 0}), 0);
  std::vector<list> big;
  for (std::uint32_t i = 0; i < many; ++i) big.push_back(entry(i, 4));
  ASSERT_EQ(push("p.1", big), static_cast<int>(many));
  std::vector<std::uint32_t> seen;
  std::uint64_t after = 0;
  int calls = 0;
  for (bool more = true; more && calls < static_cast<int>(many); ++calls) {
    ASSERT_EQ(list_part("p.1", after, INT32_MAX, reply), 0);
    ASSERT_FALSE(reply.entries.empty());
    for (const auto& e : reply.entries) seen.push_back(value_of(e.data));
    after = reply.entries.back().offset;
    more = reply.more;
  }
  EXPECT_GT(calls, 1);
  ASSERT_EQ(seen.size(), many);
  for (std::uint32_t i = 0; i < many; ++i) ASSERT_EQ(seen[i], i);

  // Trims in sequence on the same part.
  struct trimming {
    const char* name;
    int at;
    bool exclusive;
    std::vector<std::uint32_t> left;
  };
  for (const auto& t : std::vector<trimming>{
           {"at entry 4, exclusive", 4, true, {4, 5, 6, 7, 8, 9}},
           {"at entry 4", 4, false, {5, 6, 7, 8, 9}},
           {"at the last, exclusive", 9, true, {9}},
           {"at the last", 9, false, {}},
       }) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(trim("p.0", ofs[t.at], t.exclusive), 0);
    EXPECT_EQ(values("p.0"), t.left);
  }
  // A trim at its size empties a part that still takes pushes but keeps it:
  // it may be some writer's head, and removing it would strand that writer.
  EXPECT_EQ(trim("p.0", 4194304, false), 0);
  EXPECT_EQ(values("p.0"), (std::vector<std::uint32_t>{}));
  EXPECT_EQ(push("p.0", {entry(10, 4)}), 1);
  EXPECT_EQ(values("p.0"), (std::vector<std::uint32_t>{10}));

  // A resent push is answered as the first time and stores nothing again.
  const std::uint64_t first = next_tid;
  auto pushed = run("p.0", ops(call_op("fifo", "push_part", encoded(push_op({entry(11, 4)})))));
  ASSERT_EQ(pushed.result, 0);
  auto again =
      run("p.0", ops(call_op("fifo", "push_part", encoded(push_op({entry(11, 4)})))), true, first);
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(again.ops.at(0).rval, 1);
  EXPECT_EQ(values("p.0"), (std::vector<std::uint32_t>{10, 11}));
}

TEST_F(FifoCluster, CompoundOpFailingLaterLeavesNoCallBehind) {
  constexpr int unknown_op = 0x2fff;
  const f::op::create_meta cm{"fifo", {}, "", "", {}, 4096, 128, false};
  EXPECT_EQ(run("fifo", ops(call_op("fifo", "create_meta", encoded(cm)), op_with(unknown_op))).result,
            -EOPNOTSUPP);
  EXPECT_FALSE(exists("fifo"));

  // Room for two entries of four bytes.
  ASSERT_EQ(create_part("p.0", "tag", {f::part_header_size + 2 * (f::part_entry_overhead + 4), 4, 0}),
            0);
  EXPECT_EQ(run("p.0", ops(call_op("fifo", "push_part", encoded(push_op({entry(0, 4)}))),
                           op_with(unknown_op)))
                .result,
            -EOPNOTSUPP);
  EXPECT_TRUE(values("p.0").empty());

  // A refused push keeps its full state even inside a compound op, and the
  // ops after it do not run.
  ASSERT_EQ(push("p.0", {entry(1, 4), entry(2, 4)}), 2);
  const std::string held = bytes_of("p.0");
  auto out = run("p.0", ops(call_op("fifo", "push_part", encoded(push_op({entry(3, 4)}))),
                            op_with(VESK_OSD_OP_WRITEFULL, "lost")));
  EXPECT_EQ(out.result, -ERANGE);
  ASSERT_EQ(out.ops.size(), 2u);
  EXPECT_EQ(out.ops[0].rval, -ERANGE);
  f::op::list_part_reply reply;
  ASSERT_EQ(list_part("p.0", 0, 10, reply), 0);
  EXPECT_TRUE(reply.part_full);
  EXPECT_EQ(reply.entries.size(), 2u);
  EXPECT_NE(bytes_of("p.0"), "lost");
}

}  // namespace
