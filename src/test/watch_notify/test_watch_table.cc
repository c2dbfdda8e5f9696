// The OSDs' watch table without sockets: what each watch-family op answers,
// which events it sends to whom, expiry of silent watches and late notifies,
// limits, and hostile inputs; and the client's decoder of notify replies.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/encoding.h"
#include "include/osd_ops.h"
#include "neotalvo/TALVO.h"
#include "osd_server/Watch.h"

using namespace std::literals;
using vesk::buffer::list;
using vesk::osd_server::WatchTable;

namespace {

list bl_of(std::string_view s) {
  list b;
  b.append(s);
  return b;
}

struct Sent {
  std::uint8_t opcode;
  std::uint64_t cookie, notify_id, notifier;
  std::int32_t ret;
  std::string payload;
  list data;
};

class WatchTableTest : public ::testing::Test {
 protected:
  explicit WatchTableTest(WatchTable::Limits l = {}) : table(l, [this](const ConnectionRef&, boost::intrusive_ptr<MWatchNotify> m) {
    sent.push_back({m->opcode, m->cookie, m->notify_id, m->notifier_gid, m->return_code,
                    m->bl.to_str(), m->get_data()});
  }) {}

  static WatchTable::Caller client(std::int64_t id) {
    return {entity_name_t(VESK_ENTITY_TYPE_CLIENT, id), entity_addr_t(), ConnectionRef()};
  }

  // Runs one op and then what it asked to run after the reply.
  int run(const WatchTable::Caller& who, OSDOp& op) {
    std::vector<std::function<void()>> after;
    const int r = table.run(obj, 7, who, op, after);
    for (auto& f : after) f();
    return r;
  }

  int watch_op(std::int64_t client_id, std::uint64_t cookie, std::uint8_t what,
               std::uint32_t timeout = 0, std::uint32_t gen = 0) {
    OSDOp o;
    o.op.op = VESK_OSD_OP_WATCH;
    o.op.watch.cookie = cookie;
    o.op.watch.op = what;
    o.op.watch.gen = gen;
    o.op.watch.timeout = timeout;
    return run(client(client_id), o);
  }

  // Returns the notify id (or the error, negative).
  std::int64_t notify(std::int64_t client_id, std::uint64_t cookie, std::string_view payload,
                      std::uint32_t timeout_ms = 1000) {
    OSDOp o;
    o.op.op = VESK_OSD_OP_NOTIFY;
    o.op.notify.cookie = cookie;
    vesk::encode(std::uint32_t{1}, o.indata);
    vesk::encode(timeout_ms, o.indata);
    vesk::encode(bl_of(payload), o.indata);
    const int r = run(client(client_id), o);
    if (r < 0) return r;
    auto p = o.outdata.cbegin();
    std::uint64_t id;
    vesk::decode(id, p);
    return static_cast<std::int64_t>(id);
  }

  int ack(std::int64_t client_id, std::uint64_t nid, std::uint64_t cookie, std::string_view reply) {
    OSDOp o;
    o.op.op = VESK_OSD_OP_NOTIFY_ACK;
    vesk::encode(nid, o.indata);
    vesk::encode(cookie, o.indata);
    vesk::encode(bl_of(reply), o.indata);
    return run(client(client_id), o);
  }

  obj_list_watch_response_t list_watchers() {
    OSDOp o;
    o.op.op = VESK_OSD_OP_LIST_WATCHERS;
    EXPECT_EQ(0, run(client(1), o));
    obj_list_watch_response_t resp;
    auto p = o.outdata.cbegin();
    resp.decode(p);
    return resp;
  }

  std::vector<Sent> sent;
  WatchTable table;
  const WatchTable::Object obj{3, {"", "", "obj"}};
};

TEST_F(WatchTableTest, NotifyReachesEveryWatcherAndCompletesWithTheirReplies) {
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH));
  ASSERT_EQ(0, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH, 45));
  auto ws = list_watchers();
  ASSERT_EQ(2u, ws.entries.size());
  EXPECT_EQ(30u, ws.entries.front().timeout_seconds);
  EXPECT_EQ(45u, ws.entries.back().timeout_seconds);
  EXPECT_EQ(110u, ws.entries.back().cookie);

  const auto nid = notify(20, 200, "hi");
  ASSERT_GT(nid, 0);
  ASSERT_EQ(2u, sent.size());
  for (const auto& s : sent) {
    EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY, s.opcode);
    EXPECT_EQ(static_cast<std::uint64_t>(nid), s.notify_id);
    EXPECT_EQ(20u, s.notifier);
    EXPECT_EQ("hi", s.payload);
  }
  EXPECT_EQ(100u, sent[0].cookie);
  EXPECT_EQ(110u, sent[1].cookie);

  EXPECT_EQ(0, ack(11, nid, 110, "b"));
  EXPECT_EQ(2u, sent.size());  // still waiting for client 10
  EXPECT_EQ(0, ack(11, nid, 110, "b"));  // a repeated ack changes nothing
  EXPECT_EQ(-ENOENT, ack(12, nid, 110, "x"));  // not a watcher of this notify
  EXPECT_EQ(0, ack(10, nid, 100, "a"));
  ASSERT_EQ(3u, sent.size());
  const Sent& done = sent.back();
  EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY_COMPLETE, done.opcode);
  EXPECT_EQ(200u, done.cookie);
  EXPECT_EQ(0, done.ret);
  neotalvo::NotifyReplies r;
  ASSERT_FALSE(neotalvo::decode_notify_replies(done.data, &r));
  ASSERT_EQ(2u, r.acks.size());
  EXPECT_EQ(10u, std::get<0>(r.acks[0]));
  EXPECT_EQ("a", std::get<2>(r.acks[0]).to_str());
  EXPECT_EQ("b", std::get<2>(r.acks[1]).to_str());
  EXPECT_TRUE(r.missed.empty());
  EXPECT_EQ(0u, table.notify_count());
  EXPECT_EQ(-ENOENT, ack(10, nid, 100, "late"));
}

TEST_F(WatchTableTest, NotifyWithoutWatchersCompletesAfterTheReply) {
  const auto nid = notify(20, 200, "alone");
  ASSERT_GT(nid, 0);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY_COMPLETE, sent[0].opcode);
  neotalvo::NotifyReplies r;
  ASSERT_FALSE(neotalvo::decode_notify_replies(sent[0].data, &r));
  EXPECT_TRUE(r.acks.empty());
  EXPECT_TRUE(r.missed.empty());
}

TEST_F(WatchTableTest, ExpiryDropsSilentWatchesAndTimesOutNotifies) {
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH, 1));
  ASSERT_EQ(0, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH, 60));
  const auto nid = notify(20, 200, "x", 500);
  ASSERT_EQ(0, ack(11, nid, 110, "ok"));
  sent.clear();

  table.expire(WatchTable::clock::now() + 700ms);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY_COMPLETE, sent[0].opcode);
  EXPECT_EQ(-ETIMEDOUT, sent[0].ret);
  neotalvo::NotifyReplies r;
  ASSERT_FALSE(neotalvo::decode_notify_replies(sent[0].data, &r));
  ASSERT_EQ(1u, r.acks.size());
  ASSERT_EQ(1u, r.missed.size());
  EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>(10, 100)), r.missed[0]);

  sent.clear();
  table.expire(WatchTable::clock::now() + 1500ms);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(VESK_WATCH_EVENT_DISCONNECT, sent[0].opcode);
  EXPECT_EQ(100u, sent[0].cookie);
  EXPECT_EQ(1u, table.watcher_count(obj));
  EXPECT_EQ(-ENOTCONN, watch_op(10, 100, VESK_OSD_WATCH_OP_PING));
  EXPECT_EQ(-ENOTCONN, watch_op(10, 100, VESK_OSD_WATCH_OP_RECONNECT, 0, 1));
}

TEST_F(WatchTableTest, PingsAndReconnectsKeepAWatchAndReconnectResendsPendingEvents) {
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH, 1));
  const auto nid = notify(20, 200, "again", 5000);
  sent.clear();
  // A ping a moment before expiry moves it out by the timeout again.
  EXPECT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_PING));
  table.expire(WatchTable::clock::now() + 900ms);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_RECONNECT, 0, 1));
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY, sent[0].opcode);
  EXPECT_EQ(static_cast<std::uint64_t>(nid), sent[0].notify_id);
  EXPECT_EQ("again", sent[0].payload);
  // Unwatch ends the notify that waited only for it.
  sent.clear();
  EXPECT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_UNWATCH));
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY_COMPLETE, sent[0].opcode);
  EXPECT_EQ(0, sent[0].ret);
  EXPECT_EQ(0u, table.watcher_count(obj));
  EXPECT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_UNWATCH));  // unknown: nothing to do
}

TEST_F(WatchTableTest, HostileInputsFailTheirOpOnly) {
  struct Case {
    const char* name;
    int op;
    list in;
    int want;
  };
  auto enc = [](auto... v) {
    list b;
    (vesk::encode(v, b), ...);
    return b;
  };
  const Case cases[] = {
      {"notify without input", VESK_OSD_OP_NOTIFY, list(), -EINVAL},
      {"notify cut in its header", VESK_OSD_OP_NOTIFY, enc(std::uint32_t{1}, std::uint16_t{5}), -EINVAL},
      {"notify payload longer than the input", VESK_OSD_OP_NOTIFY,
       enc(std::uint32_t{1}, std::uint32_t{100}, std::uint32_t{0xffffffff}), -EINVAL},
      {"ack without input", VESK_OSD_OP_NOTIFY_ACK, list(), -EINVAL},
      {"ack cut in its cookie", VESK_OSD_OP_NOTIFY_ACK, enc(std::uint64_t{1}, std::uint32_t{2}), -EINVAL},
      {"ack reply longer than the input", VESK_OSD_OP_NOTIFY_ACK,
       enc(std::uint64_t{1}, std::uint64_t{2}, std::uint32_t{1000}), -EINVAL},
      {"ack of an unknown notify", VESK_OSD_OP_NOTIFY_ACK, enc(std::uint64_t{99}, std::uint64_t{2}),
       -ENOENT},
  };
  for (const auto& c : cases) {
    OSDOp o;
    o.op.op = static_cast<std::uint16_t>(c.op);
    o.indata = c.in;
    EXPECT_EQ(c.want, run(client(5), o)) << c.name;
  }
  EXPECT_EQ(-EINVAL, watch_op(10, 100, 42)) << "unknown watch op byte";
  EXPECT_EQ(0u, table.notify_count());
  EXPECT_TRUE(sent.empty());
}

class WatchTableLimits : public WatchTableTest {
 protected:
  static WatchTable::Limits small() {
    WatchTable::Limits l;
    l.max_watchers_per_object = 1;
    l.max_notifies = 1;
    return l;
  }
  WatchTableLimits() : WatchTableTest(small()) {}
};

TEST_F(WatchTableLimits, BoundsWatchersAndNotifies) {
  EXPECT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH));
  EXPECT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH));  // the same watch again
  EXPECT_EQ(-ENOSPC, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH));
  EXPECT_EQ(1u, table.watcher_count(obj));
  EXPECT_GT(notify(20, 200, "one"), 0);
  EXPECT_EQ(-EBUSY, notify(20, 201, "two"));
}

// What pending notifies hold is bounded: a notify's fan-out (payload times
// watchers), the payloads of all pending notifies, the store quota they are
// charged to, and how long a client may ask one to wait; a notify whose
// watchers went, or whose notifier's connection closed, lets its payload go.
class WatchTableNotifyBounds : public WatchTableTest {
 protected:
  static WatchTable::Limits small() {
    WatchTable::Limits l;
    l.max_notify_timeout = 5s;
    l.max_notify_bytes = 10;
    l.max_notify_fanout_bytes = 12;
    return l;
  }
  WatchTableNotifyBounds() : WatchTableTest(small()) { table.set_quota(&quota); }
  vesk::osd_server::StoreQuota quota{8};
};

TEST_F(WatchTableNotifyBounds, PayloadsAreBoundedAndFreed) {
  constexpr std::uint32_t days49 = 49u * 24 * 3600 * 1000;
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH, 1));
  ASSERT_EQ(0, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH, 60));
  EXPECT_EQ(-E2BIG, notify(20, 200, "7 bytes")) << "two watchers: 14 bytes sent";
  EXPECT_EQ(0u, table.notify_count());
  const auto first = notify(20, 201, "6bytes", days49);
  ASSERT_GT(first, 0);
  EXPECT_EQ(6u, table.notify_bytes());
  EXPECT_EQ(6u, quota.used());
  EXPECT_EQ(-EBUSY, notify(20, 202, "5byte")) << "11 bytes pending";
  EXPECT_EQ(-ENOSPC, notify(20, 203, "3by")) << "9 bytes charged";
  EXPECT_EQ(1u, table.notify_count());

  // Watcher 10 goes silent: once its watch expired, the notify waits only
  // for 11.
  EXPECT_EQ(0, ack(11, first, 110, ""));
  sent.clear();
  table.expire(WatchTable::clock::now() + 1500ms);
  EXPECT_EQ(0u, table.notify_count()) << "a notify waited for a watch that is gone";
  EXPECT_EQ(0u, table.notify_bytes());
  EXPECT_EQ(0u, quota.used());

  // Asked for 49 days, a notify waits 5 s at most.
  const auto second = notify(20, 204, "abc", days49);
  ASSERT_GT(second, 0);
  table.expire(WatchTable::clock::now() + 4s);
  EXPECT_EQ(1u, table.notify_count());
  sent.clear();
  table.expire(WatchTable::clock::now() + 6s);
  EXPECT_EQ(0u, table.notify_count());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(-ETIMEDOUT, sent.back().ret);

  // The notifier's connection closed: its notify goes with it.
  ASSERT_EQ(0, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH, 60));
  ASSERT_GT(notify(20, 205, "abc", days49), 0);
  EXPECT_EQ(1u, table.notify_count());
  table.forget_notifier(nullptr);  // the test's callers have no connection
  EXPECT_EQ(0u, table.notify_count());
  EXPECT_EQ(0u, quota.used());
}

// ---- the client's decoder of notify replies ---------------------------------------

TEST(NotifyReplies, DecodesWholeAndRefusesEveryCut) {
  list good;
  vesk::encode(std::uint32_t{2}, good);
  vesk::encode(std::uint64_t{4}, good);
  vesk::encode(std::uint64_t{40}, good);
  vesk::encode(bl_of("r4"), good);
  vesk::encode(std::uint64_t{5}, good);
  vesk::encode(std::uint64_t{50}, good);
  vesk::encode(list(), good);
  vesk::encode(std::uint32_t{1}, good);
  vesk::encode(std::uint64_t{6}, good);
  vesk::encode(std::uint64_t{60}, good);

  neotalvo::NotifyReplies r;
  ASSERT_FALSE(neotalvo::decode_notify_replies(good, &r));
  ASSERT_EQ(2u, r.acks.size());
  EXPECT_EQ(40u, std::get<1>(r.acks[0]));
  EXPECT_EQ("r4", std::get<2>(r.acks[0]).to_str());
  EXPECT_EQ(0u, std::get<2>(r.acks[1]).length());
  ASSERT_EQ(1u, r.missed.size());
  EXPECT_EQ(60u, r.missed[0].second);

  const std::string bytes = good.to_str();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    neotalvo::NotifyReplies cut;
    cut.missed.emplace_back(1, 1);
    EXPECT_TRUE(neotalvo::decode_notify_replies(bl_of(bytes.substr(0, n)), &cut)) << n;
    EXPECT_TRUE(cut.acks.empty() && cut.missed.empty()) << n;
  }
}

TEST(NotifyReplies, CountsBeyondTheBufferAreRefusedBeforeAllocating) {
  for (std::uint32_t first : {0xffffffffu, 3u}) {
    list bl;
    vesk::encode(first, bl);
    if (first == 3u) {
      vesk::encode(std::uint32_t{0}, bl);  // not even one entry follows
    }
    neotalvo::NotifyReplies r;
    EXPECT_TRUE(neotalvo::decode_notify_replies(bl, &r)) << first;
  }
  list bl;
  vesk::encode(std::uint32_t{0}, bl);
  vesk::encode(std::uint32_t{0x10000000}, bl);
  neotalvo::NotifyReplies r;
  EXPECT_TRUE(neotalvo::decode_notify_replies(bl, &r));
}

}  // namespace
