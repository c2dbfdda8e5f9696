// Three OSD endpoints over loopback, driven with hand-built requests through
// a client messenger. The map is a test map, installed into every endpoint as
// the monitor's maps would be.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "common/str_hash.h"
#include "include/osd_ops.h"
#include "messages/MOSDBackoff.h"
#include "messages/MOSDMap.h"
#include "messages/MOSDOp.h"
#include "messages/MPing.h"
#include "messages/op_names.h"
#include "messages/MOSDOpReply.h"
#include "msg/Connection.h"
#include "msg/Messenger.h"
#include "osd_server/OSDEndpoint.h"
#include "osd_server/Watch.h"
#include "test/msg/msgr_test_util.h"
#include "test/support/raw_peer.h"

namespace {

using vesk::buffer::list;

// A request of the OSD op type whose payload is whatever the test puts there.
class RawOSDOp final : public Message {
 public:
  explicit RawOSDOp(list bytes, int version) : Message(VESK_MSG_OSD_OP, version, 3) {
    payload = std::move(bytes);
  }
  void encode_payload(std::uint64_t) override {}
  void decode_payload() override {}
  std::string_view get_type_name() const override { return "raw_osd_op"; }
};
using namespace vesk::osd_server;
using namespace msgr_test;

constexpr std::uint64_t kClientFeatures = 0x3f01cfb9fffdffffull;
constexpr int kOSDs = 3;

// Pool 1 with 8 groups. The primary of group s is the first OSD that is up,
// starting at s % 3.
struct TestMap : MapView {
  std::uint32_t e = 1;
  std::set<int> down;
  std::uint32_t epoch() const override { return e; }
  std::optional<pg_t> pg_of(const pg_t& raw) const override {
    if (raw.pool() != 1) return std::nullopt;
    return pg_t(vesk_stable_mod(raw.ps(), 8, vesk_pg_mask(8)), 1);
  }
  int primary_of(const pg_t& pg) const override {
    for (int i = 0; i < kOSDs; ++i) {
      const int o = static_cast<int>((pg.ps() + i) % kOSDs);
      if (!down.contains(o)) return o;
    }
    return -1;
  }
  bool is_blocklisted(const entity_addr_t&) const override { return false; }
};

std::uint32_t hash_of(const std::string& name) { return vesk_str_hash(2, name); }

OSDOp op_with(int code, std::string_view in = {}, std::uint64_t off = 0) {
  OSDOp o(code);
  o.op.extent.offset = off;
  o.op.extent.length = in.size();
  o.indata.append(in);
  return o;
}

class OSDNetwork : public testing::Test {
 protected:
  // Configuration of both ends, for fixtures that need more than defaults.
  std::vector<std::pair<std::string, std::string>> settings;
  // Bounds of the requests each OSD holds for newer maps.
  OSDCore::waiting_limits waiting;

  void SetUp() override {
    register_test_messages();
    key = vesk::auth::generate_secret();
    keyring = write_keyring(dir, "osd-test", key);
    server_ctx = make_context(VESK_ENTITY_TYPE_OSD, keyring, settings);
    for (int i = 0; i < kOSDs; ++i) {
      osds.push_back(std::make_unique<OSDEndpoint>(server_ctx.get(), i, store, waiting));
      osds.back()->set_map_history(&history);
      configure(*osds.back());
      ASSERT_EQ(osds.back()->up(), 0);
    }
    install(std::make_shared<TestMap>());
    client_ctx = make_context(VESK_ENTITY_TYPE_CLIENT, keyring, settings);
    client.reset(Messenger::create_client_messenger(client_ctx.get(), "client"));
    client->set_myname(entity_name_t::CLIENT(4100));
    client->set_default_policy(
        {true, false, false, false, true, nullptr, nullptr, kClientFeatures, 0});
    client->add_dispatcher_tail(&rec);
    client->start();
  }
  void TearDown() override {
    client->shutdown();
    client->wait();
    osds.clear();
  }

  // Sets an endpoint up before it comes up; fixtures that need more than
  // the defaults override it.
  virtual void configure(OSDEndpoint&) {}

  void install(std::shared_ptr<TestMap> m) {
    map = m;
    for (auto& o : osds) o->apply_map(m, !m->down.contains(o->id()));
  }
  int primary_for(const std::string& name) { return map->primary_of(*map->pg_of(pg_t(hash_of(name), 1))); }
  ConnectionRef con_to(int osd) {
    auto& c = cons[osd];
    if (!c) c = client->connect_to_osd(osds[osd]->get_addrs());
    return c;
  }

  // The messages of a type received so far.
  template <class M>
  std::vector<boost::intrusive_ptr<M>> received(int type) {
    std::lock_guard l(rec.lock);
    std::vector<boost::intrusive_ptr<M>> v;
    for (auto& m : rec.messages) {
      if (m->get_type() == type) v.emplace_back(static_cast<M*>(m.get()));
    }
    return v;
  }
  // Sends ops on name to osd with tid; returns the reply, or null when none.
  boost::intrusive_ptr<MOSDOp> request(const std::string& name, std::vector<OSDOp> ops,
                                       std::uint64_t tid, int flags = VESK_OSD_FLAG_WRITE,
                                       std::uint32_t epoch = 0) {
    hobject_t ho(object_t(name), "", vesk::head, hash_of(name), 1, "");
    auto m = vesk::make_message<MOSDOp>(1, static_cast<long>(tid), ho,
                                              spg_t(*map->pg_of(pg_t(hash_of(name), 1))), epoch ? epoch : map->e,
                                              flags, kClientFeatures);
    for (auto& o : ops) m->ops.push_back(std::move(o));
    m->set_mtime(vesk::real_clock::now());
    return m;
  }
  void send(int osd, boost::intrusive_ptr<MOSDOp> m) { con_to(osd)->send_message2(std::move(m)); }
  boost::intrusive_ptr<MOSDOpReply> reply_for(std::uint64_t tid) {
    boost::intrusive_ptr<MOSDOpReply> r;
    rec.wait([&] {
      for (auto& m : rec.messages) {
        if (m->get_type() == VESK_MSG_OSD_OPREPLY && m->get_tid() == tid) {
          r = static_cast<MOSDOpReply*>(m.get());
          return true;
        }
      }
      return false;
    });
    return r;
  }
  bool has_reply(std::uint64_t tid) {
    std::lock_guard l(rec.lock);
    for (auto& m : rec.messages) {
      if (m->get_type() == VESK_MSG_OSD_OPREPLY && m->get_tid() == tid) return true;
    }
    return false;
  }
  // Sends and waits for the reply at the object's primary.
  boost::intrusive_ptr<MOSDOpReply> call(const std::string& name, std::vector<OSDOp> ops,
                                         int flags = VESK_OSD_FLAG_WRITE) {
    const std::uint64_t tid = next_tid++;
    send(primary_for(name), request(name, std::move(ops), tid, flags));
    return reply_for(tid);
  }
  std::string data(const std::string& name) {
    return store.get(1, ObjectKey{{}, {}, name}).data.to_str();
  }

  vesk::auth::secret_key key;
  vesk::test::TempDir dir;
  std::string keyring;
  context_ref server_ctx, client_ctx;
  ObjectStore store;
  MapHistory history{10};
  std::shared_ptr<TestMap> map;
  Recorder rec{nullptr, "client"};
  std::vector<std::unique_ptr<OSDEndpoint>> osds;
  std::unique_ptr<Messenger> client;
  std::map<int, ConnectionRef> cons;
  std::uint64_t next_tid = 1;
};

TEST_F(OSDNetwork, WriteThenReadAndStat) {
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "hello world"));
  auto wr = call("obj", std::move(w));
  ASSERT_TRUE(wr);
  EXPECT_EQ(wr->get_result(), 0);

  std::vector<OSDOp> r;
  r.push_back(op_with(VESK_OSD_OP_READ));
  r.push_back(op_with(VESK_OSD_OP_STAT));
  auto rr = call("obj", std::move(r), VESK_OSD_FLAG_READ);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->get_result(), 0);
  std::vector<OSDOp> out;
  rr->claim_ops(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].outdata.to_str(), "hello world");
  auto p = out[1].outdata.cbegin();
  std::uint64_t size;
  vesk::decode(size, p);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(rr->get_user_version(), wr->get_user_version());
}

TEST_F(OSDNetwork, ExclusiveCreateOverExistingFailsAndChangesNothing) {
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "keep"));
  ASSERT_EQ(call("x", std::move(w))->get_result(), 0);
  std::vector<OSDOp> c;
  c.push_back(op_with(VESK_OSD_OP_CREATE));
  c.back().op.flags = VESK_OSD_OP_FLAG_EXCL;
  c.push_back(op_with(VESK_OSD_OP_WRITEFULL, "lost"));
  EXPECT_EQ(call("x", std::move(c))->get_result(), -EEXIST);
  EXPECT_EQ(data("x"), "keep");
}

TEST_F(OSDNetwork, CompoundWriteWhoseSecondOpFailsLeavesNothing) {
  std::vector<OSDOp> ops;
  ops.push_back(op_with(VESK_OSD_OP_WRITEFULL, "partial"));
  ops.push_back(op_with(VESK_OSD_OP_DELETE));
  ops.push_back(op_with(VESK_OSD_OP_DELETE));  // the object is gone by now
  auto r = call("y", std::move(ops));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_result(), -ENOENT);
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "y"}).exists);
}

TEST_F(OSDNetwork, ResentWriteIsNotExecutedTwice) {
  const int p = primary_for("z");
  auto first = request("z", [] {
    std::vector<OSDOp> v;
    v.push_back(op_with(VESK_OSD_OP_APPEND, "a"));
    return v;
  }(), 100);
  send(p, first);
  auto r1 = reply_for(100);
  ASSERT_TRUE(r1);
  auto again = request("z", [] {
    std::vector<OSDOp> v;
    v.push_back(op_with(VESK_OSD_OP_APPEND, "a"));
    return v;
  }(), 100, VESK_OSD_FLAG_WRITE);
  again->set_retry_attempt(1);
  {
    std::lock_guard l(rec.lock);
    rec.messages.clear();
  }
  send(p, again);
  auto r2 = reply_for(100);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->get_result(), 0);
  EXPECT_EQ(r2->get_user_version(), r1->get_user_version());
  EXPECT_EQ(data("z"), "a");
}

// A second client whose write carries the first one's request id (its own
// tid, and even the first client's name in the request): the OSD remembers
// writes by the authenticated sender, so each gets its own result and both
// writes are done.
TEST_F(OSDNetwork, TwoClientsReusingOneRequestIdEachGetTheirOwnResult) {
  const int p = primary_for("shared");
  auto append = [](const char* what) {
    std::vector<OSDOp> v;
    v.push_back(op_with(VESK_OSD_OP_APPEND, what));
    return v;
  };
  auto first = request("shared", append("a"), 100);
  send(p, first);
  auto r1 = reply_for(100);
  ASSERT_TRUE(r1);

  struct tc {
    const char* name;
    std::int64_t client;
    bool claims_first;  // the request names client 4100 as its sender
    const char* data;
  };
  const tc cases[] = {
      {"same tid", 4200, false, "b"},
      {"same tid and the first client's name in the request", 4300, true, "c"},
  };
  std::string want = "a";
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Recorder other_rec{nullptr, "other client"};
    auto other_ctx = make_context(VESK_ENTITY_TYPE_CLIENT, keyring, settings);
    std::unique_ptr<Messenger> other(Messenger::create_client_messenger(other_ctx.get(), "other"));
    other->set_myname(entity_name_t::CLIENT(t.client));
    other->set_default_policy({true, false, false, false, true, nullptr, nullptr, kClientFeatures, 0});
    other->add_dispatcher_tail(&other_rec);
    other->start();
    auto second = request("shared", append(t.data), 100);
    if (t.claims_first) second->set_reqid(first->get_reqid());
    other->connect_to_osd(osds[p]->get_addrs())->send_message2(second);
    boost::intrusive_ptr<MOSDOpReply> r2;
    const bool answered = other_rec.wait([&] {
      for (auto& m : other_rec.messages)
        if (m->get_type() == VESK_MSG_OSD_OPREPLY && m->get_tid() == 100) r2 = static_cast<MOSDOpReply*>(m.get());
      return r2 != nullptr;
    });
    other->shutdown();
    other->wait();
    ASSERT_TRUE(answered) << "no reply to the second client";
    EXPECT_EQ(r2->get_result(), 0);
    EXPECT_GT(r2->get_user_version(), r1->get_user_version()) << "the first client's answer was replayed";
    want += t.data;
    EXPECT_EQ(data("shared"), want);
  }
}

TEST_F(OSDNetwork, RequestToTheWrongOSDGetsNoAnswer) {
  const int p = primary_for("w");
  const int wrong = (p + 1) % kOSDs;
  auto mk = [] {
    std::vector<OSDOp> v;
    v.push_back(op_with(VESK_OSD_OP_WRITEFULL, "v"));
    return v;
  };
  send(wrong, request("w", mk(), 200));
  // A request the wrong OSD does lead, behind it on the same connection: once
  // its answer is here, the first one would have been answered before it.
  std::string other;
  for (int i = 0; other.empty(); ++i) {
    if (primary_for("o" + std::to_string(i)) == wrong) other = "o" + std::to_string(i);
  }
  send(wrong, request(other, mk(), 201));
  ASSERT_TRUE(reply_for(201));
  EXPECT_FALSE(has_reply(200));
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "w"}).exists);

  send(p, request("w", mk(), 200));
  auto r = reply_for(200);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_result(), 0);
}

TEST_F(OSDNetwork, UndecodableRequestDropsItsConnectionOnly) {
  const int p = primary_for("u");
  // A head that is cut short, and a head whose rest is garbage.
  auto good = request("u", {}, 1);
  good->encode_payload(kClientFeatures);
  list head;
  head.substr_of(good->get_payload(), 0, 70);
  list short_head;
  short_head.append(std::string_view("\x01\x02\x03"));
  for (auto* bytes : {&short_head, &head}) {
    ConnectionRef c = client->connect_to_osd(osds[p]->get_addrs());
    c->send_message2(vesk::make_message<RawOSDOp>(*bytes, 8));
    ASSERT_TRUE(rec.wait([&] { return rec.count_events("reset", c.get()) > 0; }));
  }
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "fine"));
  auto r = call("u", std::move(w));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_result(), 0);
}

TEST_F(OSDNetwork, OSDMarkedDownDropsConnectionsAndItsGroupsMove) {
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "moved"));
  ASSERT_EQ(call("m", std::move(w))->get_result(), 0);
  const int old = primary_for("m");
  ConnectionRef c = con_to(old);

  auto next = std::make_shared<TestMap>(*map);
  next->e = 2;
  next->down.insert(old);
  install(next);
  EXPECT_FALSE(osds[old]->is_up());
  ASSERT_TRUE(rec.wait([&] { return rec.count_events("reset", c.get()) > 0; }));

  EXPECT_NE(primary_for("m"), old);
  std::vector<OSDOp> r;
  r.push_back(op_with(VESK_OSD_OP_READ));
  auto rr = call("m", std::move(r), VESK_OSD_FLAG_READ);
  ASSERT_TRUE(rr);
  std::vector<OSDOp> out;
  rr->claim_ops(out);
  EXPECT_EQ(out.at(0).outdata.to_str(), "moved");

  // Marked up again, it listens where it did before.
  const auto addrs = osds[old]->get_addrs();
  auto back = std::make_shared<TestMap>(*next);
  back->e = 3;
  back->down.clear();
  install(back);
  EXPECT_TRUE(osds[old]->is_up());
  EXPECT_EQ(osds[old]->get_addrs(), addrs);
  cons.erase(old);
  std::vector<OSDOp> r2;
  r2.push_back(op_with(VESK_OSD_OP_READ));
  auto rr2 = call("m", std::move(r2), VESK_OSD_FLAG_READ);
  ASSERT_TRUE(rr2);
  EXPECT_EQ(rr2->get_result(), 0);
}

TEST_F(OSDNetwork, RequestFromAnOlderEpochGetsTheEpochsItLacksFirst) {
  const uuid_d fsid = uuid_d::generate_random();
  auto bytes = [](std::string_view s) {
    list b;
    b.append(s);
    return b;
  };
  history.add(1, fsid, {}, nullptr);
  history.add(2, fsid, bytes("inc2"), nullptr);
  history.add(3, fsid, bytes("inc3"), nullptr);
  auto m3 = std::make_shared<TestMap>();
  m3->e = 3;
  install(m3);
  const int p = primary_for("old");
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "x"));
  send(p, request("old", std::move(w), 1, VESK_OSD_FLAG_WRITE, 1));
  ASSERT_TRUE(reply_for(1));
  auto maps = received<MOSDMap>(VESK_MSG_OSD_MAP);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0]->fsid, fsid);
  EXPECT_TRUE(maps[0]->full_maps.empty());
  ASSERT_EQ(maps[0]->incremental_maps.size(), 2u);
  EXPECT_EQ(maps[0]->incremental_maps.at(2).to_str(), "inc2");
  EXPECT_EQ(maps[0]->incremental_maps.at(3).to_str(), "inc3");
  {
    // The map went out before the reply.
    std::lock_guard l(rec.lock);
    ASSERT_GE(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[0]->get_type(), VESK_MSG_OSD_MAP);
  }
  // Sent once per connection: a second old request brings nothing new.
  std::vector<OSDOp> r;
  r.push_back(op_with(VESK_OSD_OP_READ));
  send(p, request("old", std::move(r), 2, VESK_OSD_FLAG_READ, 2));
  ASSERT_TRUE(reply_for(2));
  EXPECT_EQ(received<MOSDMap>(VESK_MSG_OSD_MAP).size(), 1u);
}

TEST_F(OSDNetwork, HeldRepliesPingsAndDroppedConnections) {
  const int p = primary_for("h");
  con_to(p)->send_message2(vesk::make_message<MPing>());
  // Answered, so that a reply lost before the answer shows as a gap.
  EXPECT_TRUE(rec.wait([&] {
    return std::ranges::count_if(rec.messages, [](auto& m) { return m->get_type() == VESK_MSG_PING; }) == 1;
  }))
      << "the OSD's answer to a ping";
  osds[p]->hold_replies(std::nullopt);
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "x"));
  send(p, request("h", std::move(w), 1));
  std::vector<OSDOp> r;
  r.push_back(op_with(VESK_OSD_OP_READ));
  send(p, request("h", std::move(r), 2, VESK_OSD_FLAG_READ));
  // The read ran after the write (its reply is held too).
  for (int i = 0; i < 500 && data("h") != "x"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(data("h"), "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(has_reply(1));
  EXPECT_EQ(osds[p]->release_replies(), 2u);
  ASSERT_TRUE(reply_for(2));
  {
    auto replies = received<MOSDOpReply>(VESK_MSG_OSD_OPREPLY);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]->get_tid(), 1u);
  }
  // Another client's id closes nothing; ours closes our connection.
  EXPECT_EQ(osds[p]->drop_connections(4101), 0u);
  EXPECT_EQ(osds[p]->drop_connections(4100), 1u);
  ConnectionRef c = con_to(p);
  EXPECT_TRUE(rec.wait([&] { return rec.count_events("reset", c.get()) > 0; }));
}

TEST_F(OSDNetwork, BackoffBlocksTheGroupAndUnblockServesWhatWasParked) {
  const int p = primary_for("b");
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "1"));
  ASSERT_TRUE(call("b", std::move(w)));
  const pg_t pg = *map->pg_of(pg_t(hash_of("b"), 1));
  const auto id = osds[p]->backoff_block(pg);
  ASSERT_TRUE(rec.wait([&] {
    return std::any_of(rec.messages.begin(), rec.messages.end(),
                       [](auto& m) { return m->get_type() == VESK_MSG_OSD_BACKOFF; });
  }));
  auto block = received<MOSDBackoff>(VESK_MSG_OSD_BACKOFF).at(0);
  EXPECT_EQ(block->op, VESK_OSD_BACKOFF_OP_BLOCK);
  EXPECT_EQ(block->id, id);
  EXPECT_EQ(block->pgid, spg_t(pg));
  EXPECT_TRUE(block->begin.is_min());
  EXPECT_TRUE(block->end.is_max());
  // The client acknowledges; the OSD takes that quietly.
  con_to(p)->send_message2(vesk::make_message<MOSDBackoff>(
      block->pgid, block->map_epoch, VESK_OSD_BACKOFF_OP_ACK_BLOCK, id, block->begin, block->end));
  std::vector<OSDOp> a;
  a.push_back(op_with(VESK_OSD_OP_APPEND, "2"));
  send(p, request("b", std::move(a), 50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(has_reply(50));
  EXPECT_EQ(data("b"), "1");
  EXPECT_EQ(osds[p]->backoff_unblock(), 1u);
  ASSERT_TRUE(reply_for(50));
  EXPECT_EQ(data("b"), "12");
  auto all = received<MOSDBackoff>(VESK_MSG_OSD_BACKOFF);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->op, VESK_OSD_BACKOFF_OP_UNBLOCK);
  EXPECT_EQ(all[1]->id, id);
  EXPECT_EQ(osds[p]->backoff_unblock(), 0u);
}

TEST_F(OSDNetwork, AnOSDWhoseAddressIsTakenKeepsTryingToListenThere) {
  const int victim = 1;
  const auto addrs = osds[victim]->get_addrs();
  auto next = std::make_shared<TestMap>(*map);
  next->e = 2;
  next->down.insert(victim);
  install(next);
  ASSERT_FALSE(osds[victim]->is_up());
  // Someone else listens at its address meanwhile.
  auto squatter = std::make_unique<boost::asio::io_context>();
  auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(*squatter);
  {
    boost::asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), addrs.front().get_sockaddr(), addrs.front().get_sockaddr_len());
    ep.resize(addrs.front().get_sockaddr_len());
    taken->open(ep.protocol());
    taken->bind(ep);
    taken->listen();
  }
  auto back = std::make_shared<TestMap>(*next);
  back->e = 3;
  back->down.clear();
  map = back;
  EXPECT_EQ(osds[victim]->apply_map(back, true), -EADDRINUSE);
  for (auto& o : osds)
    if (o->id() != victim) o->apply_map(back, true);
  EXPECT_FALSE(osds[victim]->is_up());
  // Once the address is free, it listens there again by itself.
  taken.reset();
  for (int i = 0; i < 100 && !osds[victim]->is_up(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(osds[victim]->is_up());
  EXPECT_EQ(osds[victim]->get_addrs(), addrs);
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, "back"));
  std::string name;
  for (int i = 0; name.empty(); ++i)
    if (primary_for("o" + std::to_string(i)) == victim) name = "o" + std::to_string(i);
  auto r = call(name, std::move(w));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_result(), 0);
}

// Both ends take frames of at most 1 MiB.
class OSDNetworkSmallFrames : public OSDNetwork {
 protected:
  OSDNetworkSmallFrames() { settings = {{"msgr_max_frame_size", "1M"}}; }
};

TEST_F(OSDNetworkSmallFrames, AReplyLargerThanAFrameIsAnErrorNotALostConnection) {
  // An object of 1.5 MiB, built by writes that each fit a frame.
  const std::string piece(512 << 10, 'p');
  for (int i = 0; i < 3; ++i) {
    std::vector<OSDOp> w;
    w.push_back(op_with(VESK_OSD_OP_WRITE, piece, static_cast<std::uint64_t>(i) * piece.size()));
    auto r = call("big", std::move(w));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->get_result(), 0);
  }
  const int osd = primary_for("big");
  ConnectionRef con = con_to(osd);
  struct tc {
    const char* name;
    std::uint64_t length;  // 0: the whole object
    int flags;
    std::int32_t result, read_rval;
  };
  const tc cases[] = {
      {"whole object", 0, VESK_OSD_FLAG_READ, -EMSGSIZE, -EMSGSIZE},
      {"a part that fits", 256 << 10, VESK_OSD_FLAG_READ, 0, 0},
      // The write is done; only the read's output is refused.
      {"write and read", 0, VESK_OSD_FLAG_WRITE, 0, -EMSGSIZE},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<OSDOp> ops;
    if (t.flags & VESK_OSD_FLAG_WRITE) ops.push_back(op_with(VESK_OSD_OP_WRITE, "w", 0));
    OSDOp rd = op_with(VESK_OSD_OP_READ);
    rd.op.extent.length = t.length;
    ops.push_back(std::move(rd));
    auto r = call("big", std::move(ops), t.flags);
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->get_result(), t.result);
    std::vector<OSDOp> out;
    r->claim_ops(out);
    EXPECT_EQ(out.back().rval, t.read_rval);
    EXPECT_EQ(out.back().outdata.length(), t.read_rval < 0 ? 0u : t.length);
  }
  EXPECT_TRUE(con->is_connected());
  std::lock_guard l(rec.lock);
  EXPECT_EQ(rec.count_events("reset"), 0u);
}

// Whether freed memory goes back to the system as the test expects: the
// sanitizers' allocators keep it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeFollowsFrees = false;
#else
constexpr bool kResidentSizeFollowsFrees = true;
#endif

// The resident size of this process in bytes, from /proc.
std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Requests stamped with a map epoch the OSD has not seen are held, bounded by
// the bytes they hold (64 MiB by default), and go when their connection
// closes: sixteen requests of 16 MiB used to be held whole after their client
// had left.
TEST_F(OSDNetwork, ParkedRequestsAreBoundedAndGoWithTheirConnection) {
  // Large blocks straight from and back to the system, so that the resident
  // size follows what is held.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  const std::string name = "parked";
  const int osd = primary_for(name);
  const std::uint64_t before = resident_bytes();
  for (int i = 0; i < 16; ++i) {
    std::vector<OSDOp> w;
    w.push_back(op_with(VESK_OSD_OP_WRITEFULL, std::string(16u << 20, 'p')));
    send(osd, request(name, std::move(w), next_tid++, VESK_OSD_FLAG_WRITE, map->e + 10));
  }
  // A request of the current map behind them on the same connection: its
  // answer tells that the OSD has taken all of them.
  std::vector<OSDOp> st;
  st.push_back(op_with(VESK_OSD_OP_CREATE));
  ASSERT_TRUE(call(name, std::move(st)));
  EXPECT_LE(osds[osd]->waiting_bytes(), 64u << 20);
  EXPECT_GT(osds[osd]->waiting_count(), 0u);
  if (kResidentSizeFollowsFrees) {
    EXPECT_LT(resident_bytes(), before + (128u << 20));
  }

  cons[osd]->mark_down();
  cons.erase(osd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (osds[osd]->waiting_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(osds[osd]->waiting_count(), 0u);
  EXPECT_EQ(osds[osd]->waiting_bytes(), 0u);
  if (kResidentSizeFollowsFrees) {
    EXPECT_LT(resident_bytes(), before + (32u << 20));
  }
}

// A request held for a newer map that never comes is dropped once its
// timeout ran out, though nothing else reaches the OSD after it.
class OSDNetworkShortWait : public OSDNetwork {
 protected:
  OSDNetworkShortWait() { waiting.timeout = std::chrono::milliseconds(200); }
};

TEST_F(OSDNetworkShortWait, HeldRequestsExpireWithoutFurtherTraffic) {
  const std::string name = "held";
  const int osd = primary_for(name);
  std::vector<OSDOp> w;
  w.push_back(op_with(VESK_OSD_OP_WRITEFULL, std::string(1u << 20, 'h')));
  send(osd, request(name, std::move(w), next_tid++, VESK_OSD_FLAG_WRITE, map->e + 10));
  // Its answer tells that the OSD took the one before.
  std::vector<OSDOp> st;
  st.push_back(op_with(VESK_OSD_OP_CREATE));
  ASSERT_TRUE(call(name, std::move(st)));
  EXPECT_EQ(osds[osd]->waiting_count(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (osds[osd]->waiting_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(osds[osd]->waiting_count(), 0u) << "still held 5 s after its 200 ms timeout";
  EXPECT_EQ(osds[osd]->waiting_bytes(), 0u);
}

// Watch events count against the bound on bytes queued for peers as replies
// do: a watcher whose peer reads none of them is closed as a slow peer once
// the bound is passed, its watches wait for its client to come back, and the
// notifier, which reads, is served on.
class OSDNetworkWatches : public OSDNetwork {
 protected:
  void configure(OSDEndpoint& e) override {
    e.set_watches(&table);
    e.set_backlog(&backlog);
  }
  PeerBacklog backlog{8u << 20};
  WatchTable table{{}, [this](const ConnectionRef& con, boost::intrusive_ptr<MWatchNotify> m) {
                     const auto bytes = WatchTable::event_bytes(*m);
                     backlog.send(con, std::move(m), bytes);
                   }};
};

TEST_F(OSDNetworkWatches, AWatcherThatReadsNoEventsIsClosedAsASlowPeer) {
  const std::string name = "watched";
  std::vector<OSDOp> create;
  create.push_back(op_with(VESK_OSD_OP_CREATE));
  ASSERT_TRUE(call(name, std::move(create)));
  const int osd = primary_for(name);
  constexpr int watches = 16;
  vesk::test::RawPeer peer(osds[osd]->get_addrs().front(), key, true);
  std::vector<OSDOp> ws;
  for (int i = 0; i < watches; ++i) {
    OSDOp w(VESK_OSD_OP_WATCH);
    w.op.watch.cookie = i + 1;
    w.op.watch.op = VESK_OSD_WATCH_OP_WATCH;
    ws.push_back(std::move(w));
  }
  peer.send(peer.frame_of(request(name, std::move(ws), next_tid++), kClientFeatures));
  const WatchTable::Object obj{1, {"", "", name}};
  const auto registered_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (table.watcher_count(obj) < watches && std::chrono::steady_clock::now() < registered_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(static_cast<std::size_t>(watches), table.watcher_count(obj)) << "the watches were not registered";

  // Each notify queues 16 events of 64 KiB for the watcher: 64 of them are
  // eight times the bound, more than the sockets' buffers take besides.
  list payload;
  payload.append(std::string(64u << 10, 'e'));
  std::uint64_t most = 0;
  for (int i = 0; i < 64; ++i) {
    std::vector<OSDOp> n;
    OSDOp o(VESK_OSD_OP_NOTIFY);
    vesk::encode(std::uint32_t{1}, o.indata);
    vesk::encode(std::uint32_t{60000}, o.indata);
    vesk::encode(payload, o.indata);
    n.push_back(std::move(o));
    const auto r = call(name, std::move(n), VESK_OSD_FLAG_READ);
    ASSERT_TRUE(r) << "the notifier was not answered";
    EXPECT_EQ(0, r->get_result());
    most = std::max(most, backlog.bytes.load());
  }
  EXPECT_LE(most, backlog.max_bytes);
  EXPECT_TRUE(vesk::test::ends_by(peer.socket(), std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                  256u << 20))
      << "the watcher that read nothing was not closed";
  EXPECT_EQ(static_cast<std::size_t>(watches), table.watcher_count(obj))
      << "its watches wait for their client to reconnect";
  std::vector<OSDOp> st;
  st.push_back(op_with(VESK_OSD_OP_STAT));
  ASSERT_TRUE(call(name, std::move(st), VESK_OSD_FLAG_READ)) << "the notifier was closed too";
}

}  // namespace
