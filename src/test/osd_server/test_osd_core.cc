// One OSD's decisions about received requests, without sockets: requests are
// encoded as a client sends them and decoded as the messenger hands them over.
#include <cerrno>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/str_hash.h"
#include "include/osd_ops.h"
#include "osd_server/OSDCore.h"

namespace {

using vesk::buffer::list;
using namespace vesk::osd_server;

constexpr std::uint64_t kAllFeatures = ~0ull;

// Pools with pg_num groups; the primary of group s is OSD s % 3.
struct FakeMap : MapView {
  std::uint32_t e = 1;
  std::map<std::int64_t, std::uint32_t> pools;
  FakeMap() { pools[1] = 8; }
  std::set<entity_addr_t> blocklist;
  std::uint32_t epoch() const override { return e; }
  std::optional<pg_t> pg_of(const pg_t& raw) const override {
    auto it = pools.find(static_cast<std::int64_t>(raw.pool()));
    if (it == pools.end()) return std::nullopt;
    return pg_t(vesk_stable_mod(raw.ps(), it->second, vesk_pg_mask(it->second)), raw.pool());
  }
  int primary_of(const pg_t& pg) const override { return static_cast<int>(pg.ps() % 3); }
  bool is_blocklisted(const entity_addr_t& a) const override { return blocklist.contains(a); }
};

std::uint32_t hash_of(const std::string& name) { return vesk_str_hash(2, name); }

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
  m->set_source(entity_name_t::CLIENT(4));
  for (auto& o : ops) m->ops.push_back(std::move(o));
  m->set_retry_attempt(attempt);
  m->encode_payload(kAllFeatures);

  auto r = vesk::make_message<MOSDOp>();
  r->set_header(m->get_header());
  r->set_payload(m->get_payload());
  r->set_data(m->get_data());
  r->decode_payload();
  return r;
}

OSDOp write_op(std::string_view s) {
  OSDOp o(VESK_OSD_OP_APPEND);
  o.op.extent.length = s.size();
  o.indata.append(s);
  return o;
}

class OSDCoreTest : public ::testing::Test {
 protected:
  ObjectStore store;
  std::shared_ptr<FakeMap> map = std::make_shared<FakeMap>();
  OSDCore osd[3] = {OSDCore(0, store), OSDCore(1, store), OSDCore(2, store)};
  entity_addr_t peer;

  OSDCoreTest() {
    for (auto& o : osd) o.set_map(map);
  }
  OSDCore& primary(const std::string& name) { return osd[primary_for(name)]; }
  OSDCore& other(const std::string& name) { return osd[(primary_for(name) + 1) % 3]; }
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
  EXPECT_EQ(r.reply->ops[1].outdata.length(), 16u);
  EXPECT_EQ(r.reply->get_user_version(), w.reply->get_user_version());
}

TEST_F(OSDCoreTest, RequestForAGroupItDoesNotLeadIsDropped) {
  auto r = other("b").handle(received("b", {write_op("x")}, 1), peer);
  EXPECT_EQ(r.what, OSDCore::action::drop);
  EXPECT_FALSE(r.reply);
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "b"}).exists);
  map->pools.clear();
  EXPECT_EQ(primary("b").handle(received("b", {write_op("x")}, 2), peer).what,
            OSDCore::action::drop);
}

TEST_F(OSDCoreTest, RequestFromANewerEpochWaitsForThatMap) {
  auto m = received("c", {write_op("x")}, 1, 3);
  EXPECT_EQ(primary("c").handle(m, peer).what, OSDCore::action::wait);
  auto e2 = std::make_shared<FakeMap>();
  e2->e = 2;
  EXPECT_TRUE(primary("c").set_map(e2).empty());
  auto e3 = std::make_shared<FakeMap>();
  e3->e = 3;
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
    EXPECT_EQ(small.handle(received("h", {write_op("x")}, tid, 0xffffffff), peer).what,
              tid <= 2 ? OSDCore::action::wait : OSDCore::action::drop);
  }
}

TEST_F(OSDCoreTest, BlocklistedClientIsRefused) {
  entity_addr_t bad;
  bad.set_type(entity_addr_t::TYPE_LEGACY);
  bad.set_nonce(77);
  map->blocklist.insert(bad);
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
  EXPECT_EQ(again.reply->get_retry_attempt(), 1);
  EXPECT_EQ(data("e"), "x");
}

TEST_F(OSDCoreTest, LengthBeyondInputFailsTheRequest) {
  auto m = received("f", {write_op("abc")}, 1);
  // Claim more input than the request carries.
  list d = m->get_data();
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
  cut->decode_payload();
  EXPECT_EQ(primary("g").handle(cut, peer).what, OSDCore::action::bad);
}

}  // namespace
