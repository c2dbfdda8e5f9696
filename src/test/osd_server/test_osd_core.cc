// One OSD's decisions about received requests, without sockets: requests are
// encoded as a client sends them and decoded as the messenger hands them over.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/str_hash.h"
#include "include/osd_ops.h"
#include "osd_server/MapHistory.h"
#include "osd_server/OSDCore.h"
#include "test/osdmap/map_builder.h"
#include "test/support/alloc_fail.h"

namespace {

using vesk::buffer::list;
using namespace vesk::osd_server;

// With each feature bit set, the encoder picks the newest request layout, which is the one
// received() is meant to exercise.
constexpr std::uint64_t kAllFeatures = ~0ull;

// Pools with pg_num groups; the primary of group s is OSD s % 3.
struct FakeMap : MapView {
  std::uint32_t e = 1;
  std::map<std::int64_t, std::uint32_t> pools;
  FakeMap() { pools[1] = 8; }
  std::set<entity_addr_t> blocklist;
  std::uint32_t epoch() const override { return e; }
  // Folds the raw hash of an object into one of the pool's groups. An unknown pool yields nullopt,
  // which a test provokes by clearing pools.
  std::optional<pg_t> pg_of(const pg_t& raw) const override {
    auto it = pools.find(static_cast<std::int64_t>(raw.pool()));
    if (it == pools.end()) return std::nullopt;
    return pg_t(vesk_stable_mod(raw.ps(), it->second, vesk_pg_mask(it->second)), raw.pool());
  }
  int primary_of(const pg_t& pg) const override { return static_cast<int>(pg.ps() % 3); }
  // The acting set: the primary and the next OSD.
  bool is_acting(const pg_t& pg, int osd) const override {
    // With three OSDs this leaves exactly one outside each group: for ps 5 the primary is 5 % 3 =
    // 2, the replica is 0, and OSD 1 is not acting.
    return osd == primary_of(pg) || osd == (primary_of(pg) + 1) % 3;
  }
  bool is_blocklisted(const entity_addr_t& a) const override { return blocklist.contains(a); }
};

// Requests and primary_for() must hash names alike, or a test would send a request to an OSD that
// does not lead its group.
std::uint32_t hash_of(const std::string& name) { return vesk_str_hash(2, name); }

// Works on a fresh FakeMap rather than the fixture's map, so the answer stays the same after a
// test has emptied the fixture's pools, and pool 1 is there to dereference.
int primary_for(const std::string& name) {
  FakeMap m;
  return m.primary_of(*m.pg_of(pg_t(hash_of(name), 1)));
}

// A request as received: built, encoded in the newest layout, and decoded
// head first.
boost::intrusive_ptr<MOSDOp> received(const std::string& name, std::vector<OSDOp> ops,
                                      std::uint64_t tid, std::uint32_t epoch = 1,
                                      int flags = VESK_OSD_FLAG_WRITE, unsigned attempt = 0) {
  hobject_t ho(object_t(name), "", vesk::head, hash_of(name), 1, "");
  FakeMap fm;
  auto m = vesk::make_message<MOSDOp>(1, static_cast<long>(tid), ho, spg_t(*fm.pg_of(pg_t(hash_of(name), 1))), epoch,
                 flags, kAllFeatures);
  // The sender is client 4 for each request built here, so a write that repeats a tid looks like a
  // resend of the earlier one.
  m->set_source(entity_name_t::CLIENT(4));
  for (auto& o : ops) m->ops.push_back(std::move(o));
  m->set_retry_attempt(attempt);
  // Ops and the retry attempt have to be set before this point, since what is added to m after
  // encoding would not reach the payload copied below.
  m->encode_payload(kAllFeatures);

  // Just the header, payload and data cross over, as they would on the wire. What lies behind the
  // head is still undecoded on return, so tests can tamper with it and watch handle() meet the
  // damage.
  auto r = vesk::make_message<MOSDOp>();
  r->set_header(m->get_header());
  r->set_payload(m->get_payload());
  r->set_data(m->get_data());
  r->decode_payload();
  return r;
}

// Appends rather than overwrites, so that a write executed twice shows in the object as "xx"
// instead of "x". The length is kept equal to the input, because a mismatch fails the request.
OSDOp write_op(std::string_view s) {
  OSDOp o(VESK_OSD_OP_APPEND);
  o.op.extent.length = s.size();
  o.indata.append(s);
  return o;
}

class OSDCoreTest : public ::testing::Test {
 protected:
  // One store serves all three OSDs, so a replica sees the primary's writes without any
  // replication. It is declared before osd because the cores take it in their constructors.
  ObjectStore store;
  // Shared with the cores, so a change a test makes to its pools or blocklist takes effect without
  // another set_map().
  std::shared_ptr<FakeMap> map = std::make_shared<FakeMap>();
  OSDCore osd[3] = {OSDCore(0, store), OSDCore(1, store), OSDCore(2, store)};
  entity_addr_t peer;

  OSDCoreTest() {
    for (auto& o : osd) o.set_map(map);
  }
  OSDCore& primary(const std::string& name) { return osd[primary_for(name)]; }
  // The replica: the next OSD after the primary, which FakeMap::is_acting() accepts. If the
  // primary is 2, this is 0 and outsider() is 1.
  OSDCore& other(const std::string& name) { return osd[(primary_for(name) + 1) % 3]; }
  OSDCore& outsider(const std::string& name) { return osd[(primary_for(name) + 2) % 3]; }
  // Reads the store directly, so the check does not depend on the read path of the OSD under test.
  std::string data(const std::string& name) {
    return store.get(1, ObjectKey{{}, {}, name}).data.to_str();
  }
};

TEST_F(OSDCoreTest, WriteThenReadAndStat) {
  auto w = primary("a").handle(received("a", {write_op("hello")}, 1), peer);
  ASSERT_EQ(w.what, OSDCore::action::reply);
  EXPECT_EQ(w.reply->get_result(), 0);
  EXPECT_GT(w.reply->get_user_version(), 0u);
  EXPECT_EQ(w.reply->get_tid(), 1u);

  std::vector<OSDOp> ops;
  ops.emplace_back(VESK_OSD_OP_READ);
  ops.emplace_back(VESK_OSD_OP_STAT);
  auto r = primary("a").handle(received("a", std::move(ops), 2, 1, VESK_OSD_FLAG_READ), peer);
  ASSERT_EQ(r.what, OSDCore::action::reply);
  ASSERT_EQ(r.reply->ops.size(), 2u);
  EXPECT_EQ(r.reply->ops[0].outdata.to_str(), "hello");
  // The first eight of these bytes are the object's size, as the network test decodes them.
  EXPECT_EQ(r.reply->ops[1].outdata.length(), 16u);
  // A read reports the version of the last write and does not advance it.
  EXPECT_EQ(r.reply->get_user_version(), w.reply->get_user_version());
}

// A request that runs out of memory anywhere in the OSD is answered -ENOMEM
// and leaves its object as it was; the OSD goes on serving.
TEST_F(OSDCoreTest, RunningOutOfMemoryAnswersThatRequestAlone) {
  OSDCore& osd_a = primary("a");
  ASSERT_EQ(osd_a.handle(received("a", {write_op("before")}, 1), peer).reply->get_result(), 0);
  std::uint64_t tid = 2;
  int failures = 0;
  // Each round lets k allocations pass before they start to fail, which moves the failure one step
  // further through handle() until a round meets none.
  for (long k = 0;; ++k) {
    ASSERT_LT(k, 100000) << "never succeeded";
    std::map<std::string, list> vals{{"k1", list()}, {"k2", list()}};
    OSDOp omap(VESK_OSD_OP_OMAPSETVALS);
    vesk::encode(vals, omap.indata);
    // The second op lets memory run out after the append has been worked on, so a half-done
    // request would show. A new tid each round keeps a retry from being taken for a resend of the
    // failed request.
    auto m = received("a", {write_op("-after"), std::move(omap)}, tid++);
    // Armed after the request is built and disarmed before the assertions, so that failures hit
    // handle() and not the test's own allocations.
    vesk::test::fail_allocations_after(k, true);
    auto out = osd_a.handle(m, peer);
    const bool failed = vesk::test::stop_failing_allocations();
    ASSERT_EQ(out.what, OSDCore::action::reply) << "allocation " << k;
    if (!failed) {
      EXPECT_EQ(out.reply->get_result(), 0);
      break;
    }
    // The write has taken effect here, so another round would append "-after" a second time and
    // break the final check.
    if (out.reply->get_result() == 0) break;  // only the record for resends was lost
    ASSERT_EQ(out.reply->get_result(), -ENOMEM) << "allocation " << k;
    ++failures;
    ASSERT_EQ(data("a"), "before") << "allocation " << k;
  }
  // Guards against a run in which no failure was injected and the checks in the loop proved
  // nothing.
  EXPECT_GT(failures, 0);
  EXPECT_EQ(data("a"), "before-after");
}

TEST_F(OSDCoreTest, RequestForAGroupItDoesNotLeadIsDropped) {
  auto r = outsider("b").handle(received("b", {write_op("x")}, 1), peer);
  EXPECT_EQ(r.what, OSDCore::action::drop);
  EXPECT_FALSE(r.reply);
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "b"}).exists);
  // With the pool gone pg_of() finds no group, so even the OSD that led it has to drop the
  // request.
  map->pools.clear();
  EXPECT_EQ(primary("b").handle(received("b", {write_op("x")}, 2), peer).what,
            OSDCore::action::drop);
}

TEST_F(OSDCoreTest, RequestFromANewerEpochWaitsForThatMap) {
  auto m = received("c", {write_op("x")}, 1, 3);
  EXPECT_EQ(primary("c").handle(m, peer).what, OSDCore::action::wait);
  auto e2 = std::make_shared<FakeMap>();
  e2->e = 2;
  // Epoch 2 is newer than the OSD's map but still short of the 3 the request asks for, so it must
  // stay held.
  EXPECT_TRUE(primary("c").set_map(e2).empty());
  auto e3 = std::make_shared<FakeMap>();
  e3->e = 3;
  // set_map() hands back the requests that became ready and does not run them; the caller has to
  // pass each to handle() again, with the peer it came from.
  auto ready = primary("c").set_map(e3);
  ASSERT_EQ(ready.size(), 1u);
  auto r = primary("c").handle(ready[0].op, ready[0].peer);
  ASSERT_EQ(r.what, OSDCore::action::reply);
  EXPECT_EQ(r.reply->get_map_epoch(), 3u);
  EXPECT_EQ(data("c"), "x");
}

TEST_F(OSDCoreTest, HeldRequestsAreBounded) {
  OSDCore small(primary_for("h"), store, 2);
  small.set_map(map);
  for (std::uint64_t tid = 1; tid <= 3; ++tid) {
    // No map in this test reaches epoch 0xffffffff, so nothing leaves the queue: two requests fill
    // the bound of 2 and the third is turned away.
    EXPECT_EQ(small.handle(received("h", {write_op("x")}, tid, 0xffffffff), peer).what,
              tid <= 2 ? OSDCore::action::wait : OSDCore::action::drop);
  }
}

// Held requests are bounded by their bytes as well as their count, and are
// dropped once parked for longer than the timeout.
TEST_F(OSDCoreTest, HeldRequestsAreBoundedByBytesAndExpire) {
  const std::string big(1000, 'x');
  const auto one = received("h", {write_op(big)}, 1, 0xffffffff);
  const std::uint64_t size = one->get_payload().length() + one->get_data().length();
  // Room for two and a half big requests, with max_ops too high to matter. If one took 1200 bytes
  // the bound would be 3000: two make 2400, a third would make 3600, and a one-byte write of about
  // 200 still fits.
  OSDCore small(primary_for("h"), store,
                OSDCore::waiting_limits{.max_ops = 100, .max_bytes = size * 5 / 2,
                                        .timeout = std::chrono::seconds(10)});
  small.set_map(map);
  // Taken before anything is parked, so t0 plus 5 s is less than the 10 s timeout for each
  // request. Passing the time to expire_waiters() spares the test from sleeping.
  const auto t0 = vesk::mono_clock::now();
  for (std::uint64_t tid = 1; tid <= 3; ++tid) {
    EXPECT_EQ(small.handle(received("h", {write_op(big)}, tid, 0xffffffff), peer).what,
              tid <= 2 ? OSDCore::action::wait : OSDCore::action::drop);
  }
  EXPECT_EQ(small.waiting_count(), 2u);
  EXPECT_EQ(small.waiting_bytes(), 2 * size);
  // A small one still fits beside them.
  EXPECT_EQ(small.handle(received("h", {write_op("y")}, 4, 0xffffffff), peer).what,
            OSDCore::action::wait);

  small.expire_waiters(t0 + std::chrono::seconds(5));
  EXPECT_EQ(small.waiting_count(), 3u);
  small.expire_waiters(vesk::mono_clock::now() + std::chrono::seconds(11));
  EXPECT_EQ(small.waiting_count(), 0u);
  EXPECT_EQ(small.waiting_bytes(), 0u);
  // Accepted again, which shows that expiry gave back the bytes as well as the entries.
  EXPECT_EQ(small.handle(received("h", {write_op(big)}, 5, 0xffffffff), peer).what,
            OSDCore::action::wait);
  // Requests that arrived without a connection are those of a null one.
  small.drop_waiters_of(nullptr);
  EXPECT_EQ(small.waiting_count(), 0u);
}

TEST_F(OSDCoreTest, BlocklistedClientIsRefused) {
  entity_addr_t bad;
  bad.set_type(entity_addr_t::TYPE_LEGACY);
  bad.set_nonce(77);
  map->blocklist.insert(bad);
  // The refusal is an answer and not a drop, so the client learns of it, and the write must leave
  // no object behind.
  auto r = primary("d").handle(received("d", {write_op("x")}, 1), bad);
  ASSERT_EQ(r.what, OSDCore::action::reply);
  EXPECT_EQ(r.reply->get_result(), -108);
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "d"}).exists);
}

TEST_F(OSDCoreTest, ResentWriteIsNotExecutedTwice) {
  auto first = primary("e").handle(received("e", {write_op("x")}, 5), peer);
  auto again = primary("e").handle(
      received("e", {write_op("x")}, 5, 1, VESK_OSD_FLAG_WRITE | VESK_OSD_FLAG_RETRY, 1), peer);
  ASSERT_EQ(again.what, OSDCore::action::reply);
  EXPECT_EQ(again.reply->get_result(), 0);
  EXPECT_EQ(again.reply->get_user_version(), first.reply->get_user_version());
  // The result and version come from the first execution, but the attempt number is that of the
  // resend, so the client can match the reply to its latest try.
  EXPECT_EQ(again.reply->get_retry_attempt(), 1);
  EXPECT_EQ(data("e"), "x");
}

TEST_F(OSDCoreTest, LengthBeyondInputFailsTheRequest) {
  auto m = received("f", {write_op("abc")}, 1);
  // Claim more input than the request carries.
  list d = m->get_data();
  // Removes two of the three input bytes while the op still claims a length of 3. The request
  // itself decodes, so it is answered with an error and its connection is kept, unlike the
  // truncated payload in the next test.
  d.splice(0, 2);
  m->set_data(d);
  auto r = primary("f").handle(m, peer);
  ASSERT_EQ(r.what, OSDCore::action::reply);
  EXPECT_EQ(r.reply->get_result(), -EINVAL);
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "f"}).exists);
}

TEST_F(OSDCoreTest, UndecodableRestCondemnsTheConnection) {
  auto m = received("g", {write_op("abc")}, 1);
  // Keep the head, cut the rest.
  list p;
  p.substr_of(m->get_payload(), 0, 70);
  auto cut = vesk::make_message<MOSDOp>();
  cut->set_header(m->get_header());
  cut->set_payload(p);
  // Must succeed on the 70 bytes left, as the head is whole; the missing rest comes to light in
  // handle(), which reports bad instead of a reply.
  cut->decode_payload();
  EXPECT_EQ(primary("g").handle(cut, peer).what, OSDCore::action::bad);
}

TEST_F(OSDCoreTest, ActingReplicaServesBalancedAndLocalizedReads) {
  ASSERT_EQ(primary("r").handle(received("r", {write_op("data")}, 1), peer).reply->get_result(), 0);
  auto read = [](int flags) {
    std::vector<OSDOp> o;
    o.emplace_back(VESK_OSD_OP_READ);
    return received("r", std::move(o), 2, 1, VESK_OSD_FLAG_READ | flags);
  };
  // The flags are added to VESK_OSD_FLAG_READ by the lambda above. A row that is not served
  // expects a drop, which carries no reply to look at.
  struct row {
    const char* what;
    OSDCore& osd;
    int flags;
    bool served;
  };
  const row rows[] = {
      {"replica, plain read", other("r"), 0, false},
      {"replica, balanced read", other("r"), VESK_OSD_FLAG_BALANCE_READS, true},
      {"replica, localized read", other("r"), VESK_OSD_FLAG_LOCALIZE_READS, true},
      {"not acting, balanced read", outsider("r"), VESK_OSD_FLAG_BALANCE_READS, false},
      {"replica, balanced write flag", other("r"), VESK_OSD_FLAG_BALANCE_READS | VESK_OSD_FLAG_WRITE,
       false},
      {"primary, balanced read", primary("r"), VESK_OSD_FLAG_BALANCE_READS, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto out = r.osd.handle(read(r.flags), peer);
    if (!r.served) {
      EXPECT_EQ(out.what, OSDCore::action::drop);
      continue;
    }
    ASSERT_EQ(out.what, OSDCore::action::reply);
    EXPECT_EQ(out.reply->get_result(), 0);
    EXPECT_EQ(out.reply->ops.at(0).outdata.to_str(), "data");
  }
  // A replica never runs a write, whatever the request's flags say.
  auto w = other("r").handle(
      received("r", {write_op("more")}, 3, 1, VESK_OSD_FLAG_READ | VESK_OSD_FLAG_BALANCE_READS),
      peer);
  // The flags claim a balanced read, but the op is an append, so the decision has to rest on the
  // ops as well.
  EXPECT_EQ(w.what, OSDCore::action::drop);
  EXPECT_EQ(data("r"), "data");
}

TEST_F(OSDCoreTest, OlderEpochIsReportedForServedAndDroppedRequests) {
  auto e5 = std::make_shared<FakeMap>();
  e5->e = 5;
  for (auto& o : osd) o.set_map(e5);
  auto served = primary("s").handle(received("s", {write_op("x")}, 1, 3), peer);
  EXPECT_EQ(served.what, OSDCore::action::reply);
  // An older epoch does not stop the request. It is reported so that the caller can send the
  // client the maps it lacks; 0, as for the last request here, means the client is up to date.
  EXPECT_EQ(served.client_epoch, 3u);
  auto dropped = outsider("s").handle(received("s", {write_op("x")}, 2, 4), peer);
  EXPECT_EQ(dropped.what, OSDCore::action::drop);
  EXPECT_EQ(dropped.client_epoch, 4u);
  auto current = primary("s").handle(received("s", {write_op("x")}, 3, 5), peer);
  EXPECT_EQ(current.client_epoch, 0u);
}

TEST_F(OSDCoreTest, InjectedEagainAndRedirectAnswerOnceEach) {
  TestFaults faults;
  primary("t").set_faults(&faults);
  // Both faults are armed for one object: the first request takes the EAGAIN, the second the
  // redirect, and the third runs normally. Neither fault lets its write through.
  faults.arm_eagain("t");
  faults.arm_redirect("t", object_locator_t(7, "k", "ns"));
  auto a = primary("t").handle(received("t", {write_op("x")}, 1), peer);
  ASSERT_EQ(a.what, OSDCore::action::reply);
  EXPECT_EQ(a.reply->get_result(), -EAGAIN);
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "t"}).exists);
  auto b = primary("t").handle(received("t", {write_op("x")}, 2), peer);
  ASSERT_EQ(b.what, OSDCore::action::reply);
  EXPECT_TRUE(b.reply->is_redirect_reply());
  EXPECT_EQ(b.reply->redirect_locator.pool, 7);
  EXPECT_EQ(b.reply->redirect_locator.key, "k");
  EXPECT_EQ(b.reply->redirect_locator.name_space, "ns");
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "t"}).exists);
  EXPECT_FALSE(faults.armed());
  auto c = primary("t").handle(received("t", {write_op("x")}, 3), peer);
  EXPECT_EQ(c.reply->get_result(), 0);
  EXPECT_FALSE(c.reply->is_redirect_reply());
  EXPECT_EQ(data("t"), "x");
}

TEST_F(OSDCoreTest, BlockedGroupParksRequestsUntilUnblocked) {
  const FakeMap fm;
  const pg_t pg = *fm.pg_of(pg_t(hash_of("u"), 1));
  OSDCore& p = primary("u");
  const auto id = p.block_pg(pg);
  // Blocking a group twice is harmless and returns the existing id, which the parked requests
  // below carry too.
  EXPECT_EQ(p.block_pg(pg), id) << "one id while the group stays blocked";
  for (std::uint64_t tid = 1; tid <= 2; ++tid) {
    auto r = p.handle(received("u", {write_op("x")}, tid), peer);
    ASSERT_EQ(r.what, OSDCore::action::park);
    EXPECT_EQ(r.backoff_id, id);
    EXPECT_EQ(r.backoff_pg, pg);
  }
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "u"}).exists);
  // Lifts the blocks and returns them with the parked requests, which have not run yet; the loop
  // below has to hand them back to handle().
  auto u = p.unblock_all();
  ASSERT_EQ(u.blocks.size(), 1u);
  EXPECT_EQ(u.blocks[0], std::make_pair(id, pg));
  ASSERT_EQ(u.parked.size(), 2u);
  for (auto& w : u.parked) EXPECT_EQ(p.handle(w.op, w.peer).what, OSDCore::action::reply);
  EXPECT_EQ(data("u"), "xx");
  EXPECT_TRUE(p.unblock_all().blocks.empty());
  EXPECT_NE(p.block_pg(pg), id) << "a new block gets a new id";
}

TEST(MapHistoryTest, SharesIncrementalsOrTheNewestFullMapWhenSomeAreGone) {
  auto bytes = [](std::string s) {
    list b;
    b.append(s);
    return b;
  };
  auto map_of = [](std::uint32_t e) {
    std::shared_ptr<OSDMap> m(test_map::build_map(3, 1, 8).release());
    m->set_epoch(e);
    m->finalize();
    return m;
  };
  // Keeps three epochs, so after epochs 1 to 5 are added, 3, 4 and 5 remain.
  MapHistory h(3);
  const uuid_d fsid = uuid_d::generate_random();
  EXPECT_FALSE(h.share(0, 1)) << "nothing kept yet";
  for (std::uint32_t e = 1; e <= 5; ++e) {
    h.add(e, fsid, e == 1 ? list{} : bytes(fmt::format("inc{}", e)), map_of(e));
  }
  // If this replaced the kept entry, the rows that end at 5 would find "other" or the map of epoch
  // 4 instead of "inc5" and full5.
  h.add(5, fsid, bytes("other"), map_of(4));  // known: ignored
  list full5;
  map_of(5)->encode(full5);
  struct row {
    std::uint32_t have, want;
    std::vector<std::uint32_t> incs;  // empty: the full map of want
    bool none;
  };
  // Going from have to want takes each incremental from have + 1 to want: 2 to 5 needs 3, 4 and 5,
  // all kept. From 1 it needs 2 as well, so the full map is sent, provided want is the newest
  // epoch.
  const row rows[] = {
      {4, 5, {5}, false},
      {2, 5, {3, 4, 5}, false},
      {2, 4, {3, 4}, false},
      {1, 5, {}, false},  // inc 2 no longer kept
      {0, 5, {}, false},
      {5, 5, {}, true},
      {6, 5, {}, true},
      {1, 2, {}, true},   // epoch 2 no longer kept
      {1, 4, {}, true},   // inc 2 gone, and 4 is not the newest
      {4, 9, {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} -> {}", r.have, r.want));
    auto m = h.share(r.have, r.want);
    if (r.none) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fsid, fsid);
    EXPECT_EQ(m->oldest_epoch, 3u);
    // The message names the epoch asked for, not the newest one kept: for 2 to 4 it says 4
    // although 5 is there.
    EXPECT_EQ(m->newest_epoch, r.want);
    if (r.incs.empty()) {
      EXPECT_TRUE(m->incremental_maps.empty());
      ASSERT_EQ(m->full_maps.size(), 1u);
      EXPECT_TRUE(m->full_maps.at(r.want).contents_equal(full5));
    } else {
      EXPECT_TRUE(m->full_maps.empty());
      std::vector<std::uint32_t> got;
      for (auto& [e, bl] : m->incremental_maps) {
        got.push_back(e);
        EXPECT_EQ(bl.to_str(), fmt::format("inc{}", e));
      }
      EXPECT_EQ(got, r.incs);
    }
  }
}

}  // namespace
