// The OSDs' watch table without sockets: what each watch-family op answers,
// which events it sends to whom, expiry of silent watches and late notifies,
// limits, and hostile inputs; what watches and events are charged; and the
// client's decoder of notify replies.
#include <malloc.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "include/encoding.h"
#include "include/osd_ops.h"
#include "neotalvo/TALVO.h"
#include "osd_server/Watch.h"
#include "test/support/recording_messenger.h"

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
  const Connection* to;
  std::uint8_t opcode;
  std::uint64_t cookie, notify_id, notifier;
  std::int32_t ret;
  std::string payload;
  list data;
};

class WatchTableTest : public ::testing::Test {
 protected:
  explicit WatchTableTest(WatchTable::Limits l = {}) : table(l, [this](const ConnectionRef& con, boost::intrusive_ptr<MWatchNotify> m) {
    sent.push_back({con.get(), m->opcode, m->cookie, m->notify_id, m->notifier_gid, m->return_code,
                    m->bl.to_str(), m->get_data()});
  }) {}

  // A caller on the connection `via` (none unless a test sets it).
  WatchTable::Caller client(std::int64_t id) const {
    return {entity_name_t(VESK_ENTITY_TYPE_CLIENT, id), entity_addr_t(), via};
  }

  // Runs one op on `on` and then what it asked to run after the reply.
  int run(const WatchTable::Caller& who, OSDOp& op, const WatchTable::Object* on = nullptr) {
    std::vector<std::function<void()>> after;
    const int r = table.run(on ? *on : obj, 7, who, op, after);
    for (auto& f : after) f();
    return r;
  }

  int watch_op(std::int64_t client_id, std::uint64_t cookie, std::uint8_t what,
               std::uint32_t timeout = 0, std::uint32_t gen = 0,
               const WatchTable::Object* on = nullptr) {
    OSDOp o;
    o.op.op = VESK_OSD_OP_WATCH;
    o.op.watch.cookie = cookie;
    o.op.watch.op = what;
    o.op.watch.gen = gen;
    o.op.watch.timeout = timeout;
    return run(client(client_id), o, on);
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
  ConnectionRef via;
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

// What pending notifies hold is bounded: a notify's fan-out (what its events
// hold times its watchers), the payloads of all pending notifies, the store
// quota they are charged to (besides the watches), and how long a client may
// ask one to wait; a notify whose watchers went, or whose notifier's
// connection closed, lets its payload go.
class WatchTableNotifyBounds : public WatchTableTest {
 protected:
  static WatchTable::Limits small() {
    WatchTable::Limits l;
    l.max_notify_timeout = 5s;
    l.max_notify_bytes = 10;
    l.max_notify_fanout_bytes = 2 * WatchTable::event_bytes(6);
    return l;
  }
  WatchTableNotifyBounds() : WatchTableTest(small()) { table.set_quota(&quota); }
  // What n watches of obj are charged.
  std::uint64_t watches(std::uint64_t n) const {
    return n * WatchTable::watch_charge() + WatchTable::object_charge(obj);
  }
  vesk::osd_server::StoreQuota quota{watches(2) + 8};
};

TEST_F(WatchTableNotifyBounds, PayloadsAreBoundedAndFreed) {
  constexpr std::uint32_t days49 = 49u * 24 * 3600 * 1000;
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH, 1));
  ASSERT_EQ(0, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH, 60));
  EXPECT_EQ(-E2BIG, notify(20, 200, "7 bytes")) << "two watchers: two events of 7 bytes";
  EXPECT_EQ(0u, table.notify_count());
  const auto first = notify(20, 201, "6bytes", days49);
  ASSERT_GT(first, 0);
  EXPECT_EQ(6u, table.notify_bytes());
  EXPECT_EQ(watches(2) + 6, quota.used());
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
  EXPECT_EQ(watches(1), quota.used());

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
  table.connection_closed(nullptr);  // the test's callers have no connection
  EXPECT_EQ(0u, table.notify_count());
  EXPECT_EQ(watches(1), quota.used());
}

// ---- what watches cost and how long they last -------------------------------------

ConnectionRef open_connection() {
  return ConnectionRef(new vesk::test::RecordingConnection(nullptr), false);
}

// A client whose connection closed has the default watch timeout (30 s) to
// come back on another one, or its own timeout when shorter; meanwhile its
// watches are sent nothing, and a notify waits for them and reaches them
// once they are back.
TEST_F(WatchTableTest, WatchesOfAClosedConnectionWaitForTheirClientThenGo) {
  const ConnectionRef a = open_connection(), b = open_connection();
  via = a;
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH, 0xffffffff));
  ASSERT_EQ(0, watch_op(10, 101, VESK_OSD_WATCH_OP_WATCH, 5));
  ASSERT_EQ(0, watch_op(10, 102, VESK_OSD_WATCH_OP_WATCH, 0xffffffff));
  via = b;
  ASSERT_EQ(0, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH, 60));
  table.connection_closed(a.get());

  via = nullptr;
  const auto nid = notify(20, 200, "while away", 60000);
  ASSERT_GT(nid, 0);
  ASSERT_EQ(1u, sent.size()) << "an event went to a closed connection";
  EXPECT_EQ(b.get(), sent[0].to);
  EXPECT_EQ(110u, sent[0].cookie);
  EXPECT_EQ(0, ack(11, nid, 110, ""));
  sent.clear();

  table.expire(WatchTable::clock::now() + 6s);
  EXPECT_EQ(3u, table.watcher_count(obj)) << "the 5 s watch waits no longer than its timeout";
  EXPECT_TRUE(sent.empty()) << "a disconnect went to a closed connection";

  // Cookie 100 comes back on b: the event it missed follows it there.
  via = b;
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_RECONNECT, 0, 1));
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(b.get(), sent[0].to);
  EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY, sent[0].opcode);
  EXPECT_EQ(static_cast<std::uint64_t>(nid), sent[0].notify_id);
  sent.clear();

  // Cookie 102 never comes back: it goes, and the notify no longer waits
  // for it.
  table.expire(WatchTable::clock::now() + 31s);
  EXPECT_EQ(2u, table.watcher_count(obj));
  EXPECT_EQ(1u, table.notify_count()) << "still waiting for cookie 100";
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(-ENOTCONN, watch_op(10, 102, VESK_OSD_WATCH_OP_RECONNECT, 0, 1));
  EXPECT_EQ(0, ack(10, nid, 100, ""));
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(VESK_WATCH_EVENT_NOTIFY_COMPLETE, sent[0].opcode);
  EXPECT_EQ(0, sent[0].ret);
}

// However long a timeout a client asks for, its watch lasts the longest
// timeout the table allows without a ping; listings show what was asked.
class WatchTableShortTimeouts : public WatchTableTest {
 protected:
  static WatchTable::Limits small() {
    WatchTable::Limits l;
    l.max_watch_timeout = 10s;
    return l;
  }
  WatchTableShortTimeouts() : WatchTableTest(small()) {}
};

TEST_F(WatchTableShortTimeouts, TimeoutsAreCappedButListedAsAsked) {
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH, 0xffffffff));
  ASSERT_EQ(0, watch_op(11, 110, VESK_OSD_WATCH_OP_WATCH, 4));
  const auto ws = list_watchers();
  ASSERT_EQ(2u, ws.entries.size());
  EXPECT_EQ(0xffffffffu, ws.entries.front().timeout_seconds);

  table.expire(WatchTable::clock::now() + 5s);
  EXPECT_EQ(1u, table.watcher_count(obj)) << "a timeout below the cap is kept";
  EXPECT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_PING));
  table.expire(WatchTable::clock::now() + 9s);
  EXPECT_EQ(1u, table.watcher_count(obj));
  sent.clear();
  table.expire(WatchTable::clock::now() + 11s);
  EXPECT_EQ(0u, table.watcher_count(obj));
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(VESK_WATCH_EVENT_DISCONNECT, sent[0].opcode);
  EXPECT_EQ(100u, sent[0].cookie);
}

// Watches are charged to the store quota while they exist, and an object's
// record with its first watch: a watch past the quota is refused with
// -ENOSPC, and unwatching, expiry and the window after a closed connection
// give the charge back. An object of a longer name costs more.
TEST_F(WatchTableTest, WatchesAreChargedToTheQuota) {
  const WatchTable::Object long_name{3, {"", "", std::string(2000, 'n')}};
  const std::uint64_t each = WatchTable::watch_charge(), first = each + WatchTable::object_charge(obj);
  EXPECT_GE(WatchTable::object_charge(long_name),
            WatchTable::object_charge(obj) + long_name.key.name.size() - obj.key.name.size());
  vesk::osd_server::StoreQuota quota{first + 2 * each};
  table.set_quota(&quota);
  via = open_connection();
  ASSERT_EQ(0, watch_op(10, 100, VESK_OSD_WATCH_OP_WATCH, 1));
  ASSERT_EQ(0, watch_op(10, 101, VESK_OSD_WATCH_OP_WATCH, 5));
  ASSERT_EQ(0, watch_op(10, 102, VESK_OSD_WATCH_OP_WATCH));
  EXPECT_EQ(first + 2 * each, quota.used());
  EXPECT_EQ(-ENOSPC, watch_op(10, 103, VESK_OSD_WATCH_OP_WATCH));
  EXPECT_EQ(0, watch_op(10, 102, VESK_OSD_WATCH_OP_WATCH, 60)) << "the same watch again costs nothing more";
  EXPECT_EQ(3u, table.watcher_count(obj));

  EXPECT_EQ(0, watch_op(10, 102, VESK_OSD_WATCH_OP_UNWATCH));
  EXPECT_EQ(first + each, quota.used());
  EXPECT_EQ(-ENOSPC, watch_op(10, 103, VESK_OSD_WATCH_OP_WATCH, 0, 0, &long_name));
  EXPECT_EQ(0, watch_op(10, 103, VESK_OSD_WATCH_OP_WATCH));
  table.expire(WatchTable::clock::now() + 2s);
  EXPECT_EQ(first + each, quota.used()) << "the 1 s watch expired";
  table.connection_closed(via.get());
  table.expire(WatchTable::clock::now() + 31s);
  EXPECT_EQ(0u, table.watch_count());
  EXPECT_EQ(0u, quota.used());
}

// What a watch is charged covers what the table holds for it on the heap,
// whether it shares its object and connection with many or has them alone.
TEST(WatchCharges, CoverWhatTheTableHolds) {
  struct Case {
    const char* name;
    int objects, per_object;
    std::size_t name_len;
    bool connection_each;
  };
  const Case cases[] = {
      {"many watchers of a few objects", 16, 1024, 8, false},
      {"one watch on each object of a long name", 8000, 1, 2000, false},
      {"one watch on each connection", 8000, 1, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WatchTable::Object> objs;
    for (int i = 0; i < c.objects; ++i) {
      std::string name = fmt::format("{:0{}}", i, c.name_len);
      objs.push_back({3, {"", "", std::move(name)}});
    }
    std::vector<ConnectionRef> cons;
    for (int i = 0; i < (c.connection_each ? c.objects * c.per_object : 1); ++i) cons.push_back(open_connection());
    vesk::osd_server::StoreQuota quota{~0ull};
    WatchTable table;
    table.set_quota(&quota);
    const auto heap = ::mallinfo2().uordblks;
    std::size_t n = 0;
    for (const auto& o : objs) {
      for (int w = 0; w < c.per_object; ++w, ++n) {
        OSDOp op;
        op.op.op = VESK_OSD_OP_WATCH;
        op.op.watch.cookie = n;
        op.op.watch.op = VESK_OSD_WATCH_OP_WATCH;
        std::vector<std::function<void()>> after;
        const WatchTable::Caller who{entity_name_t(VESK_ENTITY_TYPE_CLIENT, 10), entity_addr_t(),
                                     cons[c.connection_each ? n : 0]};
        ASSERT_EQ(0, table.run(o, 1, who, op, after));
      }
    }
    const auto held = ::mallinfo2().uordblks - heap;
    RecordProperty(c.name, fmt::format("{} bytes held, {} charged", held, quota.used()));
    EXPECT_GE(quota.used(), held) << "charged " << quota.used() << " for " << held << " held";
  }
}

// What an event is counted as, against the bound on bytes queued for peers
// and in a notify's fan-out, covers what it holds while queued: the message
// and its encoding, its payload shared with the other watchers' events.
TEST(WatchEvents, CountAtLeastWhatTheyHoldWhileQueued) {
  for (const std::size_t payload : {std::size_t{1}, std::size_t{1000}, std::size_t{100000}}) {
    SCOPED_TRACE(payload);
    const list shared = bl_of(std::string(payload, 'p'));
    std::vector<boost::intrusive_ptr<MWatchNotify>> queued;
    queued.reserve(4096);
    const auto heap = ::mallinfo2().uordblks;
    std::uint64_t counted = 0;
    for (int i = 0; i < 4096; ++i) {
      auto m = vesk::make_message<MWatchNotify>(i, 7, 9, VESK_WATCH_EVENT_NOTIFY, shared, 20);
      // A connection encodes what it queues.
      m->encode(~0ull);
      counted += WatchTable::event_bytes(*m);
      queued.push_back(std::move(m));
    }
    const auto held = ::mallinfo2().uordblks - heap;
    EXPECT_GE(counted, held) << "counted " << counted << " for " << held << " held";
  }
}

// Expiry follows deadlines: with many watches and none due it costs next to
// nothing, and when many are due it lets go of the table's lock between
// batches, so that pings and events go meanwhile.
TEST(WatchExpiry, FollowsDeadlinesAndLetsGoOfTheLockBetweenBatches) {
  std::size_t events = 0, left_at_first = 0;
  WatchTable* t = nullptr;
  WatchTable table({}, [&](const ConnectionRef&, boost::intrusive_ptr<MWatchNotify>) {
    if (events++ == 0) left_at_first = t->watch_count();
  });
  t = &table;
  auto watch = [&](int object, std::uint64_t cookie, std::uint32_t timeout) {
    OSDOp op;
    op.op.op = VESK_OSD_OP_WATCH;
    op.op.watch.cookie = cookie;
    op.op.watch.op = VESK_OSD_WATCH_OP_WATCH;
    op.op.watch.timeout = timeout;
    std::vector<std::function<void()>> after;
    const WatchTable::Caller who{entity_name_t(VESK_ENTITY_TYPE_CLIENT, 10), entity_addr_t(), ConnectionRef()};
    return table.run({3, {"", "", fmt::format("o{}", object)}}, 1, who, op, after);
  };
  // The last eight objects' watches are due first.
  constexpr int objects = 256, per_object = 1000, due = 8 * per_object;
  for (int o = 0; o < objects; ++o) {
    for (int w = 0; w < per_object; ++w) ASSERT_EQ(0, watch(o, w, o < objects - 8 ? 60 : 5));
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) table.expire(WatchTable::clock::now());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 50ms) << "100 expiries with none due among " << objects * per_object << " watches took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(0u, events);

  table.expire(WatchTable::clock::now() + 6s);
  EXPECT_EQ(static_cast<std::size_t>(objects * per_object - due), table.watch_count());
  EXPECT_EQ(static_cast<std::size_t>(due), events);
  EXPECT_GT(left_at_first, table.watch_count() + due / 2)
      << "the first disconnect went out only once every due watch had gone";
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
