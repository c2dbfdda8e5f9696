// Watch and notify through the client API against the test cluster
// (VESK_CONF names its client configuration): events and replies, timeouts
// with the missing watchers, unwatch, watch health, event ordering, and
// watches that live through dropped connections, OSDs marked down and up, and
// a client that stops pinging.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "neotalvo/TALVO.h"
#include "osdc/osd_error.h"
#include "test/osdc/engine_client.h"

using namespace std::literals;
using boost::system::error_code;
using neotalvo::IOContext;
using neotalvo::Object;
using neotalvo::TALVO;
using vesk::buffer::list;
namespace be = boost::system::errc;

namespace {

constexpr auto deadline = 20s;

list bl_of(std::string_view s) {
  list b;
  b.append(s);
  return b;
}

template <typename T>
T get(std::future<T>& f) {
  if (f.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("no result in time");
  return f.get();
}

// Polls pred every 20 ms until it holds or the deadline passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = deadline) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What one watch saw: its events and errors, in order.
struct Seen {
  struct event {
    error_code ec;
    std::uint64_t notify_id, cookie, notifier;
    std::string payload;
  };
  std::mutex lock;
  std::vector<event> events;

  std::size_t size() {
    std::scoped_lock l(lock);
    return events.size();
  }
  event at(std::size_t i) {
    std::scoped_lock l(lock);
    return events.at(i);
  }
};

// Handles on one io_context run by two threads (a watch callback may block
// one of them), a temporary pool, an object in it, and a client of the
// engine for the monitor's commands and the map.
class WatchNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vesk::test::EngineClient::have_cluster()) {
      GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    admin = std::make_unique<vesk::test::EngineClient>();
    pool_name = fmt::format("watch-{}-{}", ::getpid(), counter++);
    a = build();
    a->create_pool(pool_name, std::nullopt, boost::asio::use_future).get();
    pool = a->lookup_pool(pool_name, boost::asio::use_future).get();
    io.emplace(pool);
    neotalvo::WriteOp w;
    w.create(false);
    a->execute(obj, *io, std::move(w), boost::asio::use_future).get();
    admin->pool = pool;
  }

  void TearDown() override {
    // Handles first: a watch still registered when its pool goes is told so
    // through its callback, which may refer to the test's own state.
    handles.clear();
    a = nullptr;
    if (admin && !pool_name.empty()) admin->delete_pool(pool_name);
    admin.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }

  // A handle that stays until the end of the test.
  TALVO* build(std::vector<std::pair<std::string, std::string>> settings = {}) {
    TALVO::Builder b;
    for (auto& [k, v] : settings) b.set_setting(k, v);
    handles.push_back(std::make_unique<TALVO>(b.build(ioc, boost::asio::use_future).get()));
    return handles.back().get();
  }

  // Watches obj through r; the callback records into seen and, when ack is
  // set, acknowledges with reply. Returns (registration result, cookie).
  std::pair<error_code, std::uint64_t> watch(TALVO* r, Seen& seen, bool ack,
                                             std::string reply = {},
                                             std::optional<std::chrono::seconds> timeout = {},
                                             std::chrono::milliseconds stall = 0ms) {
    TALVO::WatchCB cb = [this, r, &seen, ack, reply, stall](error_code ec, std::uint64_t nid,
                                                            std::uint64_t cookie,
                                                            std::uint64_t notifier, list&& bl) {
      if (stall.count()) std::this_thread::sleep_for(stall);
      {
        std::scoped_lock l(seen.lock);
        seen.events.push_back({ec, nid, cookie, notifier, bl.to_str()});
      }
      if (!ec && ack) r->notify_ack(obj, *io, nid, cookie, bl_of(reply), [](error_code) {});
    };
    auto p = std::make_shared<std::promise<std::pair<error_code, std::uint64_t>>>();
    auto f = p->get_future();
    r->watch(obj, *io, timeout, std::move(cb),
             [p](error_code ec, std::uint64_t cookie) { p->set_value({ec, cookie}); });
    return get(f);
  }

  std::pair<error_code, list> notify(TALVO* r, std::string_view payload,
                                     std::optional<std::chrono::milliseconds> timeout) {
    auto p = std::make_shared<std::promise<std::pair<error_code, list>>>();
    auto f = p->get_future();
    r->notify(obj, *io, bl_of(payload), timeout,
              [p](error_code ec, list bl) { p->set_value({ec, std::move(bl)}); });
    return get(f);
  }

  error_code unwatch(TALVO* r, std::uint64_t cookie) {
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    r->unwatch(cookie, *io, [p](error_code ec) { p->set_value(ec); });
    return get(f);
  }

  std::vector<neotalvo::ObjWatcher> watchers(TALVO* r) {
    std::vector<neotalvo::ObjWatcher> out;
    neotalvo::ReadOp op;
    op.list_watchers(&out);
    r->execute(obj, *io, std::move(op), nullptr, boost::asio::use_future).get();
    return out;
  }

  int command(const std::string& json) { return admin->command(json); }

  // The primary of obj, once the admin client's map has the pool.
  int primary() {
    int p = -1;
    eventually([&] {
      p = admin->primary_of(std::string(std::string_view(obj)));
      if (p < 0) admin->engine->wait_for_latest_map(Objecter::OpCompletion::make(
          admin->ioc.get_executor(), [](error_code) {}));
      return p >= 0;
    });
    return p;
  }

  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<TALVO>> handles;
  std::unique_ptr<vesk::test::EngineClient> admin;
  TALVO* a = nullptr;
  std::string pool_name;
  std::int64_t pool = -1;
  std::optional<IOContext> io;
  const Object obj{"watched"};
  static inline std::atomic<int> counter{0};
};

neotalvo::NotifyReplies decoded(const list& bl) {
  neotalvo::NotifyReplies r;
  const error_code ec = neotalvo::decode_notify_replies(bl, &r);
  EXPECT_FALSE(ec) << ec.message();
  return r;
}

TEST_F(WatchNotify, TwoWatchersReceiveAndBothRepliesReachTheNotifier) {
  TALVO* b = build();
  TALVO* c = build();
  Seen sa, sb;
  auto [eca, ca] = watch(a, sa, true, "from a");
  auto [ecb, cb] = watch(b, sb, true, "from b");
  ASSERT_FALSE(eca) << eca.message();
  ASSERT_FALSE(ecb) << ecb.message();
  // Cookies are each handle's own: the OSD tells watchers apart by client
  // and cookie.
  EXPECT_NE(std::make_pair(a->instance_id(), ca), std::make_pair(b->instance_id(), cb));

  auto ws = watchers(c);
  ASSERT_EQ(2u, ws.size());
  std::set<std::pair<std::int64_t, std::uint64_t>> listed, expected{{a->instance_id(), ca},
                                                                    {b->instance_id(), cb}};
  for (auto& w : ws) {
    listed.emplace(w.client_id, w.cookie);
    EXPECT_EQ(30u, w.timeout);  // the OSD's default
  }
  EXPECT_EQ(expected, listed);

  auto [ec, reply] = notify(c, "hello", 5000ms);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(1u, sa.size());
  ASSERT_EQ(1u, sb.size());
  const auto ea = sa.at(0), eb = sb.at(0);
  EXPECT_FALSE(ea.ec);
  EXPECT_EQ("hello", ea.payload);
  EXPECT_EQ(ca, ea.cookie);
  EXPECT_EQ(static_cast<std::uint64_t>(c->instance_id()), ea.notifier);
  EXPECT_EQ(cb, eb.cookie);
  EXPECT_EQ(ea.notify_id, eb.notify_id);
  EXPECT_NE(0u, ea.notify_id);

  auto r = decoded(reply);
  ASSERT_EQ(2u, r.acks.size());
  EXPECT_TRUE(r.missed.empty());
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> got;
  for (auto& [gid, cookie, bl] : r.acks) got[{gid, cookie}] = bl.to_str();
  EXPECT_EQ("from a", (got[{static_cast<std::uint64_t>(a->instance_id()), ca}]));
  EXPECT_EQ("from b", (got[{static_cast<std::uint64_t>(b->instance_id()), cb}]));

  EXPECT_FALSE(unwatch(a, ca));
  EXPECT_FALSE(unwatch(b, cb));
  EXPECT_TRUE(watchers(c).empty());
}

TEST_F(WatchNotify, PoolFormsAddressTheNamespaceGiven) {
  TALVO* b = build();
  IOContext nsio(pool, std::string("ns1"));
  {
    neotalvo::WriteOp w;
    w.create(false);
    a->execute(obj, nsio, std::move(w), boost::asio::use_future).get();
  }
  std::promise<std::string> got;
  auto gotf = got.get_future();
  std::promise<std::pair<error_code, std::uint64_t>> reg;
  auto regf = reg.get_future();
  a->watch(obj, pool, std::nullopt,
           [&, r = a](error_code ec, std::uint64_t nid, std::uint64_t cookie, std::uint64_t,
                      list&& bl) {
             if (ec) return;
             got.set_value(bl.to_str());
             r->notify_ack(obj, pool, nid, cookie, bl_of("ns ack"),
                           TALVO::SimpleOpComp::make(r->get_executor(), [](error_code) {}), "ns1");
           },
           TALVO::WatchComp::make(ioc.get_executor(),
                                  [&](error_code ec, std::uint64_t c) { reg.set_value({ec, c}); }),
           "ns1");
  auto [ecw, cookie] = get(regf);
  ASSERT_FALSE(ecw) << ecw.message();
  // The same name outside the namespace has no watcher.
  EXPECT_TRUE(watchers(b).empty());

  std::promise<std::pair<error_code, list>> done;
  auto donef = done.get_future();
  b->notify(obj, pool, bl_of("to ns1"), 5000ms,
            TALVO::NotifyComp::make(ioc.get_executor(),
                                    [&](error_code ec, list bl) { done.set_value({ec, std::move(bl)}); }),
            "ns1");
  auto [ec, reply] = get(donef);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ("to ns1", get(gotf));
  auto r = decoded(reply);
  ASSERT_EQ(1u, r.acks.size());
  EXPECT_EQ("ns ack", std::get<2>(r.acks[0]).to_str());

  std::promise<error_code> un;
  auto unf = un.get_future();
  a->unwatch(cookie, pool,
             TALVO::SimpleOpComp::make(ioc.get_executor(), [&](error_code e) { un.set_value(e); }),
             "ns1");
  EXPECT_FALSE(get(unf));
}

TEST_F(WatchNotify, TimeoutNamesTheWatcherThatDidNotAnswer) {
  TALVO* b = build();
  Seen sa, sb;
  auto [eca, ca] = watch(a, sa, true, "yes");
  auto [ecb, cb] = watch(b, sb, false);
  ASSERT_FALSE(eca);
  ASSERT_FALSE(ecb);
  const auto t0 = std::chrono::steady_clock::now();
  auto [ec, reply] = notify(b, "anyone?", 700ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_EQ(ec, be::timed_out) << ec.message();
  EXPECT_EQ(&ec.category(), &osd_category());
  auto r = decoded(reply);
  ASSERT_EQ(1u, r.acks.size());
  EXPECT_EQ(ca, std::get<1>(r.acks[0]));
  EXPECT_EQ("yes", std::get<2>(r.acks[0]).to_str());
  ASSERT_EQ(1u, r.missed.size());
  EXPECT_EQ(static_cast<std::uint64_t>(b->instance_id()), r.missed[0].first);
  EXPECT_EQ(cb, r.missed[0].second);
  EXPECT_EQ(1u, sb.size());  // b was told, it just did not answer
  EXPECT_FALSE(unwatch(a, ca));
  EXPECT_FALSE(unwatch(b, cb));
}

TEST_F(WatchNotify, NotifyWithoutWatchersCompletesAtOnceWithNoReplies) {
  auto [ec, reply] = notify(a, "nobody", 10000ms);
  ASSERT_FALSE(ec) << ec.message();
  auto r = decoded(reply);
  EXPECT_TRUE(r.acks.empty());
  EXPECT_TRUE(r.missed.empty());
}

TEST_F(WatchNotify, TheDefaultTimeoutIsMilliseconds) {
  // 300 ms from the configuration; read as seconds it would outlast the test.
  TALVO* b = build({{"client_notify_timeout", "300"}});
  Seen s;
  auto [ecw, cookie] = watch(a, s, false);
  ASSERT_FALSE(ecw);
  const auto t0 = std::chrono::steady_clock::now();
  auto [ec, reply] = notify(b, "x", std::nullopt);
  EXPECT_EQ(ec, be::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(1u, decoded(reply).missed.size());
  EXPECT_FALSE(unwatch(a, cookie));
}

TEST_F(WatchNotify, TimeoutsBeyond32BitsSaturateInsteadOfWrapping) {
  TALVO* b = build();
  Seen s;
  // 2^32 + 5 seconds would wrap to 5.
  auto [ecw, cookie] = watch(a, s, false, {}, std::chrono::seconds((1ull << 32) + 5));
  ASSERT_FALSE(ecw);
  auto ws = watchers(b);
  ASSERT_EQ(1u, ws.size());
  EXPECT_EQ(0xffffffffu, ws[0].timeout);

  // 2^32 + 100 ms would wrap to 100 ms and time out at once; saturated, the
  // notify waits for the silent watcher until it goes away.
  auto p = std::make_shared<std::promise<std::pair<error_code, list>>>();
  auto f = p->get_future();
  b->notify(obj, *io, bl_of("long"), std::chrono::milliseconds((1ull << 32) + 100),
            [p](error_code ec, list bl) { p->set_value({ec, std::move(bl)}); });
  EXPECT_EQ(std::future_status::timeout, f.wait_for(1s));
  EXPECT_FALSE(unwatch(a, cookie));
  auto [ec, reply] = get(f);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(decoded(reply).missed.empty());
}

TEST_F(WatchNotify, WatchOfAMissingObjectFailsWithItsCookie) {
  Seen s;
  auto p = std::make_shared<std::promise<std::pair<error_code, std::uint64_t>>>();
  auto f = p->get_future();
  a->watch(Object("nothing here"), *io, std::nullopt, [](auto&&...) {},
           [p](error_code ec, std::uint64_t c) { p->set_value({ec, c}); });
  auto [ec, cookie] = get(f);
  EXPECT_EQ(ec, be::no_such_file_or_directory);
  EXPECT_NE(0u, cookie);
  // The cookie is still the caller's to release.
  EXPECT_TRUE(a->watch_check(cookie).has_value());
  EXPECT_EQ(unwatch(a, cookie), be::no_such_file_or_directory);
  EXPECT_EQ(a->watch_check(cookie).error(), be::bad_file_descriptor);
}

TEST_F(WatchNotify, UnwatchStopsDeliveryAndReleasesTheCookie) {
  Seen s;
  auto [ecw, cookie] = watch(a, s, true);
  ASSERT_FALSE(ecw);
  ASSERT_TRUE(a->watch_check(cookie).has_value());
  EXPECT_FALSE(unwatch(a, cookie));
  auto [ec, reply] = notify(a, "after", 2000ms);
  EXPECT_FALSE(ec) << ec.message();
  auto r = decoded(reply);
  EXPECT_TRUE(r.acks.empty());
  EXPECT_TRUE(r.missed.empty());
  EXPECT_EQ(0u, s.size());
  // A released or made-up cookie is refused, not followed.
  EXPECT_EQ(a->watch_check(cookie).error(), be::bad_file_descriptor);
  EXPECT_EQ(unwatch(a, cookie), be::bad_file_descriptor);
  EXPECT_EQ(a->watch_check(0x1234).error(), be::bad_file_descriptor);
}

TEST_F(WatchNotify, AWatchWhosePoolIsDeletedIsToldAndLeavesNothing) {
  Seen s;
  auto [ecw, cookie] = watch(a, s, false);
  ASSERT_FALSE(ecw);
  a->delete_pool(pool, boost::asio::use_future).get();
  ASSERT_TRUE(eventually([&] { return s.size() > 0; }))
      << "the watch callback heard that its pool is gone";
  EXPECT_EQ(s.at(0).ec, osdc_errc::pool_does_not_exist);
  EXPECT_EQ(cookie, s.at(0).cookie);
  // The engine has cancelled it: the cookie names nothing any more, and
  // nothing of the watch is left for the caller to release.
  EXPECT_EQ(a->watch_check(cookie).error(), be::bad_file_descriptor);
  EXPECT_EQ(unwatch(a, cookie), be::bad_file_descriptor);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(1u, s.size()) << "told once";
}

TEST_F(WatchNotify, WatchCheckReportsTheAgeOfTheLastConfirmation) {
  Seen s;
  auto [ecw, cookie] = watch(a, s, true);
  ASSERT_FALSE(ecw);
  auto first = a->watch_check(cookie);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->count(), 0);
  std::this_thread::sleep_for(300ms);
  auto later = a->watch_check(cookie);
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(*later - *first, 250ms);
  EXPECT_LT(*later, 10s);
  EXPECT_FALSE(unwatch(a, cookie));
}

TEST_F(WatchNotify, PingsKeepTheWatchConfirmed) {
  TALVO* b = build({{"objecter_tick_interval", "0.2"}});
  Seen s;
  auto [ecw, cookie] = watch(b, s, true);
  ASSERT_FALSE(ecw);
  std::this_thread::sleep_for(1200ms);
  auto age = b->watch_check(cookie);
  ASSERT_TRUE(age.has_value()) << age.error().message();
  EXPECT_LT(*age, 800ms);  // a ping of the last few ticks was answered
  EXPECT_FALSE(unwatch(b, cookie));
}

// Makes an OSD answer watch pings late for the guard's life.
struct SlowPings {
  vesk::test::EngineClient& admin;
  int osd;
  SlowPings(vesk::test::EngineClient& admin, int osd, std::chrono::milliseconds late)
      : admin(admin), osd(osd) {
    EXPECT_EQ(0, admin.command(fmt::format(R"({{"prefix":"test delay pings","osd":{},"ms":{}}})",
                                           osd, late.count())));
  }
  ~SlowPings() {
    admin.command(fmt::format(R"({{"prefix":"test delay pings","osd":{},"ms":0}})", osd));
  }
};

// An OSD that answers every ping, but after the next tick: each answer still
// confirms the watch, so its age stays within a few ticks.
TEST_F(WatchNotify, AWatchOnAnOsdSlowerThanATickStaysConfirmed) {
  const int primary = this->primary();
  ASSERT_GE(primary, 0);
  SlowPings slow(*admin, primary, 80ms);
  TALVO* b = build({{"objecter_tick_interval", "0.05"}});
  Seen s;
  auto [ecw, cookie] = watch(b, s, true);
  ASSERT_FALSE(ecw);
  std::chrono::nanoseconds oldest{0};
  for (const auto until = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    auto age = b->watch_check(cookie);
    ASSERT_TRUE(age.has_value()) << age.error().message();
    oldest = std::max(oldest, *age);
  }
  // A ping goes out at the first tick after the last one was answered and is
  // answered 80 ms later: the age stays near 200 ms.
  EXPECT_LT(oldest, 600ms) << "the oldest age seen in 2 s of 50 ms ticks and 80 ms answers";
  EXPECT_FALSE(unwatch(b, cookie));
}

TEST_F(WatchNotify, FlushWatchCompletesAfterTheQueuedEvents) {
  // Nothing queued: still completed by a post, never inside the call.
  {
    // The io_context runs on other threads: a run inside the call would be
    // on this one.
    std::promise<std::thread::id> p;
    a->flush_watch([&] { p.set_value(std::this_thread::get_id()); });
    auto f = p.get_future();
    EXPECT_NE(std::this_thread::get_id(), get(f));
  }
  Seen s;
  auto [ecw, cookie] = watch(a, s, false, {}, std::nullopt, 400ms);
  ASSERT_FALSE(ecw);
  // The notify times out while the callback still stalls on the strand.
  auto [ec, reply] = notify(a, "slow", 100ms);
  EXPECT_EQ(ec, be::timed_out);
  std::promise<std::size_t> p;
  a->flush_watch([&] { p.set_value(s.size()); });
  auto f = p.get_future();
  EXPECT_EQ(1u, get(f));
  EXPECT_FALSE(unwatch(a, cookie));
}

TEST_F(WatchNotify, WatchReconnectsAfterItsConnectionIsDropped) {
  TALVO* c = build();
  Seen s;
  auto [ecw, cookie] = watch(a, s, true, "still here");
  ASSERT_FALSE(ecw);
  const int primary = this->primary();
  ASSERT_GE(primary, 0);
  std::string rs;
  ASSERT_EQ(0, admin->command(fmt::format(R"({{"prefix":"test drop connections","osd":{},"global_id":{}}})",
                                          primary, a->instance_id()),
                              &rs));
  EXPECT_EQ(std::string::npos, rs.find("closed 0 ")) << rs;
  // The engine resends the watch as a reconnect; the watch keeps its place.
  ASSERT_TRUE(eventually([&] {
    auto [ec, reply] = notify(c, "ping", 1000ms);
    return !ec && decoded(reply).acks.size() == 1;
  }));
  EXPECT_TRUE(a->watch_check(cookie).has_value());
  EXPECT_EQ(1u, watchers(c).size());
  EXPECT_FALSE(unwatch(a, cookie));
}

TEST_F(WatchNotify, SilentWatchTimesOutWithADisconnect) {
  TALVO* b = build({{"objecter_inject_no_watch_ping", "true"}});
  Seen s;
  auto [ecw, cookie] = watch(b, s, true, {}, 1s);
  ASSERT_FALSE(ecw);
  EXPECT_EQ(1u, watchers(a).size());
  ASSERT_TRUE(eventually([&] { return s.size() > 0; }, 10s));
  const auto e = s.at(0);
  EXPECT_EQ(e.ec, be::not_connected);
  EXPECT_EQ(&e.ec.category(), &osd_category());
  EXPECT_EQ(0u, e.notify_id);
  EXPECT_EQ(cookie, e.cookie);
  EXPECT_EQ(0u, e.notifier);
  EXPECT_EQ(b->watch_check(cookie).error(), be::not_connected);
  EXPECT_TRUE(watchers(a).empty());
  // Reported once only.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, s.size());
  EXPECT_FALSE(unwatch(b, cookie));
}

// Marks an OSD down for the guard's life.
struct OsdDown {
  vesk::test::EngineClient& admin;
  int osd;
  OsdDown(vesk::test::EngineClient& admin, int osd) : admin(admin), osd(osd) {
    EXPECT_EQ(0, admin.command(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", osd)));
  }
  ~OsdDown() { admin.command(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", osd)); }
};

TEST_F(WatchNotify, WatchLivesThroughItsOsdMarkedDownAndUp) {
  TALVO* c = build();
  Seen s;
  auto [ecw, cookie] = watch(a, s, true, "back");
  ASSERT_FALSE(ecw);
  const int primary = this->primary();
  ASSERT_GE(primary, 0);
  {
    OsdDown down(*admin, primary);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(eventually([&] {
    auto [ec, reply] = notify(c, "again", 1000ms);
    return !ec && decoded(reply).acks.size() == 1;
  }));
  EXPECT_TRUE(a->watch_check(cookie).has_value());
  EXPECT_FALSE(unwatch(a, cookie));
}

TEST_F(WatchNotify, WatchLostWhileItsOsdIsDownReportsAnError) {
  TALVO* b = build({{"objecter_inject_no_watch_ping", "true"}});
  Seen s;
  auto [ecw, cookie] = watch(b, s, true, {}, 1s);
  ASSERT_FALSE(ecw);
  const int primary = this->primary();
  ASSERT_GE(primary, 0);
  {
    OsdDown down(*admin, primary);
    std::this_thread::sleep_for(2500ms);
  }
  ASSERT_TRUE(eventually([&] { return s.size() > 0; }, 10s));
  EXPECT_EQ(s.at(0).ec, be::not_connected);
  EXPECT_EQ(b->watch_check(cookie).error(), be::not_connected);
  EXPECT_FALSE(unwatch(b, cookie));
}

}  // namespace
