// The monitor client against a running cluster (the one scripts/cluster.sh
// starts; VESK_CONF names its client configuration).
#include "mon/MonClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "common/vesk_context.h"
#include "messages/MGetPoolStats.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MMonSubscribe.h"
#include "messages/MOSDMap.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfs.h"
#include "messages/MStatfsReply.h"
#include "messages/op_names.h"
#include "mgr/MgrClient.h"
#include "msg/Messenger.h"
#include "osd/OSDMap.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
// Bounds each wait on the cluster, so a lost reply fails a test instead of hanging it.
constexpr auto deadline = 20s;

// Waits until pred holds, at most `deadline`; the caller asserts the result.
template <class Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, Pred pred) {
  // The caller must not hold m, which is not recursive. pred runs with m locked and is checked
  // once more at the timeout, so the result is its last value. m is free again on return, and
  // callers lock it anew before they read.
  std::unique_lock l(m);
  return cv.wait_for(l, deadline, pred);
}

// Collects what reaches the end of the dispatcher list.
class Collector : public Dispatcher {
 public:
  explicit Collector(vesk::common::VeskContext* vct) : Dispatcher(vct) {}
  bool ms_dispatch(Message* m) override {
    std::scoped_lock l(lock);
    if (m->get_type() == VESK_MSG_OSD_MAP) {
      // The false makes the pointer take over the reference that came with the call instead of
      // adding one, so the message lives as long as its vector entry. The type check above is what
      // makes the cast valid.
      maps.emplace_back(static_cast<MOSDMap*>(m), false);
    } else if (m->get_type() == VESK_MSG_POOLOP_REPLY) {
      replies.emplace_back(static_cast<MPoolOpReply*>(m), false);
    } else {
      others.emplace_back(m, false);
    }
    // One condition variable serves all the vectors and the counter; each waiter's predicate
    // decides whether the news concerns it.
    cv.notify_all();
    return true;
  }
  void ms_handle_connect(Connection* con) override {
    std::scoped_lock l(lock);
    // Counts each connection to a monitor, so a value of 2 shows that the client connected again.
    if (con->peer_is_mon()) ++mon_connects;
    cv.notify_all();
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

  // Guards the vectors and the counter, which the callbacks fill while the test thread reads them.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<boost::intrusive_ptr<MOSDMap>> maps;
  std::vector<boost::intrusive_ptr<MPoolOpReply>> replies;
  // Holds whatever is neither an OSD map nor a pool reply, in order of arrival.
  std::vector<Message::ref> others;
  int mon_connects = 0;
};

// One client: context, io_context on a thread, messenger, monitor client.
using settings_t = std::vector<std::pair<std::string, std::string>>;

// The constructor loads the configuration and starts the io thread, connect() wires up and starts
// the network side, and the destructor takes it down in a fixed order. Tests that need another
// order leave out connect() and do its steps by hand.
struct Client {
  explicit Client(const settings_t& settings = {}) {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    EXPECT_EQ(vct->_conf.parse_config_files(nullptr, nullptr, 0), 0);
    // Applied after the configuration files, so these values win, and before the monitor client is
    // built from the context.
    for (auto& [k, v] : settings) EXPECT_EQ(vct->_conf.set_val(k, v), 0) << k;
    // Started in the constructor's body, when ioc and work are already initialised; the work guard
    // keeps run() from returning while there is nothing to do.
    thread = std::thread([this] { ioc.run(); });
    monc = std::make_unique<MonClient>(vct, ioc);
    collector = std::make_unique<Collector>(vct);
  }
  // Builds the monitor map, starts the messenger and the client, and
  // authenticates. Returns authenticate's result.
  int connect() {
    // Returns before a messenger exists, which is why the destructor checks msgr for null.
    if (int r = monc->build_initial_monmap(); r < 0) return r;
    msgr.reset(Messenger::create_client_messenger(vct, "test_client"));
    monc->set_messenger(msgr.get());
    // At the tail, the collector sees only what the dispatchers before it did not consume.
    msgr->add_dispatcher_tail(collector.get());
    if (mgrc) {
      mgrc->set_messenger(msgr.get());
      // At the head, the manager client is offered messages before the collector, so a test cannot
      // expect manager maps in the collector.
      msgr->add_dispatcher_head(mgrc.get());
      mgrc->init();
    }
    msgr->start();
    monc->init();
    return monc->authenticate(10);
  }
  // The order matters. The clients shut down while the messenger and the io thread still run; then
  // the messenger stops, and wait() returns before anything it delivers to is destroyed. Releasing
  // the work guard lets run() return, so join() can finish. monc goes before msgr because it was
  // given a raw pointer to it.
  ~Client() {
    if (mgrc) mgrc->shutdown();
    // Also reached when a test has already called shutdown(), or never called init(), so it has to
    // cope with both.
    monc->shutdown();
    if (msgr) {
      msgr->shutdown();
      msgr->wait();
    }
    work.reset();
    thread.join();
    monc.reset();
    msgr.reset();
    vct->put();
  }
  std::uint64_t global_id() {
    std::scoped_lock l(monc->monc_lock);
    return monc->get_global_id();
  }
  // Runs a command and waits for its completion.
  struct result {
    boost::system::error_code ec;
    std::string rs;
    int completions = 0;
  };
  std::shared_ptr<result> command(std::string text) {
    // Shared with the callback, so that a second completion arriving after this method has
    // returned is still counted and the test can check for it later.
    auto r = std::make_shared<result>();
    std::promise<void> done;
    auto f = done.get_future();
    monc->start_mon_command({std::move(text)}, {},
                            [r, &done](boost::system::error_code ec, std::string rs,
                                       vesk::buffer::list) {
                              r->ec = ec;
                              r->rs = std::move(rs);
                              // Only the first completion touches the promise: a second set_value
                              // would throw, and done is a local that no longer exists once the
                              // method has returned.
                              if (++r->completions == 1) done.set_value();
                            });
    EXPECT_EQ(f.wait_for(deadline), std::future_status::ready);
    return r;
  }

  vesk::common::VeskContext* vct;
  boost::asio::io_context ioc;
  // Declared after ioc because its initialiser uses it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::unique_ptr<Messenger> msgr;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Collector> collector;
  // Null unless a test sets it, which must happen before connect() for the manager client to be
  // attached.
  std::unique_ptr<MgrClient> mgrc;
};

class MonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without a cluster these tests are
    // reported as skipped and do not fail.
    if (!std::getenv("VESK_CONF")) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
  }
};

TEST_F(MonClientTest, AuthenticatesWithOneGlobalIdPerSession) {
  Client a, b;
  ASSERT_EQ(a.connect(), 0);
  ASSERT_EQ(b.connect(), 0);
  EXPECT_NE(a.global_id(), 0u);
  EXPECT_NE(a.global_id(), b.global_id());
  EXPECT_FALSE(a.monc->get_fsid().is_zero());
  // monmap is read directly here, so the test takes the client's lock itself.
  std::scoped_lock l(a.monc->monc_lock);
  EXPECT_TRUE(a.monc->monmap.get_required_features() & 2);
}

TEST_F(MonClientTest, MonmapAndConfigWithoutARunningIoContext) {
  VeskInitParameters ip;
  auto* vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
  ASSERT_EQ(vct->_conf.parse_config_files(nullptr, nullptr, 0), 0);
  boost::asio::io_context ioc;  // never run
  {
    // The inner scope destroys the client before the context it uses is released.
    MonClient monc(vct, ioc);
    // Nothing runs ioc, so this call must finish without any handler posted there.
    EXPECT_EQ(monc.get_monmap_and_config(), 0);
    EXPECT_FALSE(monc.get_fsid().is_zero());
    EXPECT_EQ(monc.monmap.mons.size(), 1u);
  }
  vct->put();
}

TEST_F(MonClientTest, WrongKeyFailsAuthentication) {
  vesk::test::TempDir dir;
  // The entity name is the usual one and only the secret is new, so the refusal is about the key.
  // dir is declared before the client, so the file outlasts it.
  const std::string path = dir.write_file(
      "wrong.keyring", vesk::auth::format_keyring("client.admin", vesk::auth::generate_secret()));
  Client c(settings_t{{"keyring", path}});
  EXPECT_EQ(c.connect(), -EACCES);
}

TEST_F(MonClientTest, NoMonitorsConfigured) {
  Client c(settings_t{{"mon_host", ""}});
  EXPECT_EQ(c.monc->build_initial_monmap(), -ENOENT);
  Client d(settings_t{{"mon_host", "not-an-address"}});
  // Text that is not an address gives a different error from having no monitors at all. Neither
  // client gets as far as creating a messenger.
  EXPECT_EQ(d.monc->build_initial_monmap(), -EINVAL);
}

TEST_F(MonClientTest, UnreachableMonitorTimesOutAuthentication) {
  Client c(settings_t{{"mon_host", "127.0.0.1:1"}});
  // The address is well formed, so building the map succeeds and the failure shows only in
  // authenticate.
  ASSERT_EQ(c.monc->build_initial_monmap(), 0);
  c.msgr.reset(Messenger::create_client_messenger(c.vct, "test_client"));
  c.monc->set_messenger(c.msgr.get());
  c.msgr->start();
  c.monc->init();
  EXPECT_EQ(c.monc->authenticate(0.3), -ETIMEDOUT);
  EXPECT_FALSE(c.monc->is_authenticated());
}

TEST_F(MonClientTest, HugeTimeoutsDoNotExpireAtOnce) {
  // The longest timeout an option takes; authenticate takes any.
  Client c(settings_t{{"mon_host", "127.0.0.1:1"}, {"talvo_mon_op_timeout", "1000000000"}});
  // The steps of connect() are repeated by hand because its authenticate call has a fixed timeout.
  ASSERT_EQ(c.monc->build_initial_monmap(), 0);
  c.msgr.reset(Messenger::create_client_messenger(c.vct, "test_client"));
  c.monc->set_messenger(c.msgr.get());
  c.msgr->start();
  c.monc->init();
  std::promise<boost::system::error_code> cmd;
  // The callback may run on another thread, hence the atomic; only the first completion sets the
  // promise.
  std::atomic<int> completions{0};
  c.monc->start_mon_command({"{}"}, {}, [&](boost::system::error_code ec, std::string, vesk::buffer::list) {
    if (++completions == 1) cmd.set_value(ec);
  });
  auto fc = cmd.get_future();
  // authenticate blocks, so it gets a thread of its own. 1e10 seconds would be 1e19 nanoseconds,
  // more than the roughly 9.2e18 a signed 64-bit count holds, so a deadline computed that way
  // could wrap into the past.
  auto auth = std::async(std::launch::async, [&c] { return c.monc->authenticate(1e10); });
  // Here a timeout is the wanted outcome: the call is still waiting after half a second.
  EXPECT_EQ(auth.wait_for(500ms), std::future_status::timeout) << "authenticate gave up at once";
  EXPECT_EQ(fc.wait_for(0s), std::future_status::timeout) << "the command timed out at once";
  // Ends both waits, each with its own shutdown error; without it they would outlast the test.
  c.monc->shutdown();
  ASSERT_EQ(auth.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(auth.get(), -ESHUTDOWN);
  ASSERT_EQ(fc.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(fc.get(), monc_errc::shutting_down);
}

TEST_F(MonClientTest, FullMapThenIncrementalsAndPoolsInTheNextEpoch) {
  Client c;
  ASSERT_EQ(c.connect(), 0);
  auto& col = *c.collector;
  {
    // The subscription state and _renew_subs are used with monc_lock held.
    std::scoped_lock l(c.monc->monc_lock);
    EXPECT_TRUE(c.monc->sub.want("osdmap", 0, 0));
    // want returns true when the request is new and false when it repeats what is already wanted.
    EXPECT_FALSE(c.monc->sub.want("osdmap", 0, 0));
    c.monc->_renew_subs();
  }
  ASSERT_TRUE(wait_until(col.lock, col.cv, [&] { return !col.maps.empty(); }));
  OSDMap map;
  {
    std::scoped_lock l(col.lock);
    ASSERT_EQ(col.maps[0]->full_maps.size(), 1u);
    EXPECT_TRUE(col.maps[0]->incremental_maps.empty());
    EXPECT_EQ(col.maps[0]->fsid, c.monc->get_fsid());
    // The size was checked to be 1, so the last entry is the only full map; it is the base for the
    // incrementals that follow.
    map.decode(col.maps[0]->full_maps.rbegin()->second);
  }
  EXPECT_TRUE(map.test_flag(VESK_OSDMAP_SORTBITWISE));
  {
    std::scoped_lock l(c.monc->monc_lock);
    c.monc->sub.got("osdmap", map.get_epoch());
  }
  // Other tests change the map too: follow every epoch until the reply's.
  auto follow = [&](std::uint32_t until) {
    while (map.get_epoch() < until) {
      std::size_t next = 0;
      ASSERT_TRUE(wait_until(col.lock, col.cv, [&] {
        // Index 0 is the full map. A message fits if it covers the next epoch: at epoch 5, one
        // with epochs 4 to 7 does, since 4 <= 6 and 7 > 5. next is captured by reference and keeps
        // the match; it stays valid after the unlock because messages are only appended.
        for (next = 1; next < col.maps.size(); ++next) {
          if (col.maps[next]->get_first() <= map.get_epoch() + 1 &&
              col.maps[next]->get_last() > map.get_epoch()) {
            return true;
          }
        }
        return false;
      }));
      std::scoped_lock l(col.lock);
      const auto& m = col.maps[next];
      EXPECT_TRUE(m->full_maps.empty());
      for (auto& [e, bl] : m->incremental_maps) {
        // The epoch is read again on each pass because applying an incremental raises it. At epoch
        // 5, a message with 4 to 7 skips 4 and 5, then applies 6 and 7.
        if (e != map.get_epoch() + 1) continue;
        OSDMap::Incremental inc(bl);
        ASSERT_EQ(map.apply_incremental(inc), 0);
      }
    }
  };
  // The process id keeps pools of different test runs on the same cluster apart.
  const std::string name = fmt::format("monc-test-{}", ::getpid());
  auto pool_op = [&](std::uint32_t op, std::int64_t pool, std::uint64_t tid) {
    c.monc->send_mon_message(vesk::make_message<MPoolOp>(
        c.monc->get_fsid(), tid, static_cast<std::uint32_t>(pool), name, op, 0));
    // Requests go out one at a time, each with its own tid, so the newest reply is the one to
    // compare.
    EXPECT_TRUE(wait_until(col.lock, col.cv, [&] {
      return !col.replies.empty() && col.replies.back()->get_tid() == tid;
    }));
    std::scoped_lock l(col.lock);
    // Returns a counted pointer copied under the lock, so the reply stays valid if the vector
    // grows.
    return col.replies.back();
  };
  auto created = pool_op(POOL_OP_CREATE, 0, 1);
  ASSERT_EQ(created->reply_code, 0);
  // The pool appears in a later epoch than the map held here, so the lookup by name has to wait
  // for follow.
  EXPECT_GT(created->epoch, map.get_epoch());
  follow(created->epoch);
  const auto id = map.lookup_pg_pool_name(name);
  ASSERT_GE(id, 0);
  // The same name under a new tid: this has to be judged as a second request, not as a repeat of
  // the first.
  EXPECT_EQ(pool_op(POOL_OP_CREATE, 0, 2)->reply_code, -EEXIST);
  auto deleted = pool_op(POOL_OP_DELETE, id, 3);
  ASSERT_EQ(deleted->reply_code, 0);
  follow(deleted->epoch);
  EXPECT_LT(map.lookup_pg_pool_name(name), 0);
  // The id came from the first creation, and the pool is already gone, so a second deletion finds
  // nothing.
  EXPECT_EQ(pool_op(POOL_OP_DELETE, id, 4)->reply_code, -ENOENT);
}

TEST_F(MonClientTest, VersionQueriesAndCommandsCompleteOnce) {
  Client c;
  ASSERT_EQ(c.connect(), 0);
  // Safe to capture by reference only because the test waits for the future; a second call of the
  // callback would make set_value throw.
  std::promise<std::pair<std::uint64_t, std::uint64_t>> v;
  c.monc->get_version("osdmap", [&v](boost::system::error_code ec, std::uint64_t newest,
                                     std::uint64_t oldest) {
    EXPECT_FALSE(ec);
    v.set_value({newest, oldest});
  });
  auto f = v.get_future();
  ASSERT_EQ(f.wait_for(deadline), std::future_status::ready);
  auto [newest, oldest] = f.get();
  EXPECT_GE(newest, 1u);
  EXPECT_GE(newest, oldest);
  EXPECT_GE(oldest, 1u);

  auto bad = c.command(R"({"prefix":"no such command"})");
  EXPECT_EQ(bad->ec, boost::system::errc::invalid_argument);
  // The category shows that the error is one of the monitor's, since the comparison above also
  // matches equivalent codes of other categories.
  EXPECT_EQ(bad->ec.category(), mon_category());
  EXPECT_EQ(bad->rs, "unknown command prefix no such command");
  // The JSON ends before its value, so it fails in parsing and not in the lookup of a prefix.
  auto malformed = c.command(R"({"prefix":)");
  EXPECT_EQ(malformed->ec, boost::system::errc::invalid_argument);
  auto good = c.command(R"({"prefix":"osd unset","key":"pause"})");
  EXPECT_FALSE(good->ec) << good->rs;
  // A last round trip: nothing more arrived for the earlier commands.
  c.command(R"({"prefix":"osd unset","key":"full"})");
  EXPECT_EQ(bad->completions, 1);
  EXPECT_EQ(malformed->completions, 1);
  EXPECT_EQ(good->completions, 1);
}

TEST_F(MonClientTest, StatisticsAndTheManagerMap) {
  Client c;
  // Created before connect(), which attaches it only if it exists, and given the address of the
  // monitor client's own map.
  c.mgrc = std::make_unique<MgrClient>(c.vct, nullptr, &c.monc->monmap);
  ASSERT_EQ(c.connect(), 0);
  auto& col = *c.collector;
  c.monc->send_mon_message(vesk::make_message<MStatfs>(c.monc->get_fsid(), 7, std::nullopt, 0));
  c.monc->send_mon_message(vesk::make_message<MGetPoolStats>(
      c.monc->get_fsid(), 8, std::vector<std::string>{"no-such-pool"}, 0));
  ASSERT_TRUE(wait_until(col.lock, col.cv, [&] { return col.others.size() >= 2; }));
  {
    std::scoped_lock l(col.lock);
    // The replies are expected in the order of the requests, tid 7 and then 8; the type is
    // asserted before any field of the derived message is read.
    auto& st = static_cast<MStatfsReply&>(*col.others[0]);
    ASSERT_EQ(st.get_type(), VESK_MSG_STATFS_REPLY);
    EXPECT_EQ(st.get_tid(), 7u);
    EXPECT_GT(st.st.kb, 0u);
    auto& ps = static_cast<MGetPoolStatsReply&>(*col.others[1]);
    ASSERT_EQ(ps.get_type(), VESK_MSG_GETPOOLSTATSREPLY);
    EXPECT_EQ(ps.get_tid(), 8u);
    // An unknown pool name yields an empty result and still gets its reply.
    EXPECT_TRUE(ps.pool_stats.empty());
  }
  {
    std::scoped_lock l(c.monc->monc_lock);
    c.monc->sub.want("mgrmap", 0, 0);
    c.monc->_renew_subs();
  }
  // The manager client consumes the map; it says when it has one.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The collector's condition variable does not signal this change, so the test polls, with a time
  // limit.
  while (c.mgrc->get_map_epoch() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(c.mgrc->get_map_epoch(), 1u);
  EXPECT_FALSE(c.mgrc->have_active_mgr());
}

// A client whose monitor never answers: commands wait for a session.
TEST_F(MonClientTest, CommandTimesOutOrIsCancelled) {
  // The short operation timeout ends the first command, while the second is cancelled before that
  // can happen.
  Client c(settings_t{{"mon_host", "127.0.0.1:1"}, {"talvo_mon_op_timeout", "1"}});
  ASSERT_EQ(c.monc->build_initial_monmap(), 0);
  c.msgr.reset(Messenger::create_client_messenger(c.vct, "test_client"));
  c.monc->set_messenger(c.msgr.get());
  c.msgr->start();
  c.monc->init();

  std::atomic<int> n_timeout{0}, n_cancel{0};
  std::promise<boost::system::error_code> timed_out, cancelled;
  c.monc->start_mon_command({"{}"}, {}, [&](boost::system::error_code ec, std::string, vesk::buffer::list) {
    if (++n_timeout == 1) timed_out.set_value(ec);
  });
  c.monc->start_mon_command({"{}"}, {}, [&](boost::system::error_code ec, std::string, vesk::buffer::list) {
    if (++n_cancel == 1) cancelled.set_value(ec);
  });
  {
    std::scoped_lock l(c.monc->monc_lock);
    // Command ids count from 1 in starting order, so 2 is the second command. The call is made
    // with monc_lock held.
    c.monc->_cancel_mon_command(2, boost::system::errc::make_error_code(
                                       boost::system::errc::operation_canceled));
    c.monc->_cancel_mon_command(2);  // no longer pending: ignored
  }
  auto fc = cancelled.get_future();
  ASSERT_EQ(fc.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(fc.get(), boost::system::errc::operation_canceled);
  auto ft = timed_out.get_future();
  ASSERT_EQ(ft.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(ft.get(), boost::system::errc::timed_out);

  // Shutdown finishes what is pending, once.
  std::promise<boost::system::error_code> at_shutdown;
  std::atomic<int> n_shutdown{0};
  c.monc->start_mon_command({"{}"}, {}, [&](boost::system::error_code ec, std::string, vesk::buffer::list) {
    if (++n_shutdown == 1) at_shutdown.set_value(ec);
  });
  // This command was started just before, so shutdown comes ahead of its timeout and its error
  // tells the two apart.
  c.monc->shutdown();
  auto fs = at_shutdown.get_future();
  ASSERT_EQ(fs.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(fs.get(), monc_errc::shutting_down);
  // After shutdown a command completes at once with the same error.
  std::promise<boost::system::error_code> late;
  c.monc->start_mon_command({"{}"}, {}, [&](boost::system::error_code ec, std::string, vesk::buffer::list) {
    late.set_value(ec);
  });
  auto fl = late.get_future();
  ASSERT_EQ(fl.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(fl.get(), monc_errc::shutting_down);
  // The counts are read last, so a repeated completion during the later steps or the shutdown
  // would show here.
  EXPECT_EQ(n_timeout, 1);
  EXPECT_EQ(n_cancel, 1);
  EXPECT_EQ(n_shutdown, 1);
}

TEST_F(MonClientTest, ReconnectsAfterTheSessionDrops) {
  // The drop is requested through a second client, because the victim's own session would be gone
  // before the reply could reach it.
  Client victim, other;
  ASSERT_EQ(victim.connect(), 0);
  ASSERT_EQ(other.connect(), 0);
  auto& col = *victim.collector;
  {
    std::scoped_lock l(victim.monc->monc_lock);
    victim.monc->sub.want("osdmap", 0, 0);
    victim.monc->_renew_subs();
  }
  // Waits for the first full map, so that it is counted before the drop and the second one must
  // come from the renewal.
  ASSERT_TRUE(wait_until(col.lock, col.cv, [&] { return !col.maps.empty(); }));
  const auto old_id = victim.global_id();
  // Doubled braces print as single ones: for id 4100 the text is {"prefix":"test drop
  // session","global_id":4100}.
  auto r = other.command(fmt::format(R"({{"prefix":"test drop session","global_id":{}}})", old_id));
  ASSERT_FALSE(r->ec) << r->rs;
  // The dispatchers hear the new connection (so that requests are sent
  // again), the client authenticates anew and its subscription is renewed.
  // Other tests' changes also bring maps; only a renewed subscription from
  // epoch 0 brings a second full map.
  ASSERT_TRUE(wait_until(col.lock, col.cv, [&] {
    // The first connection counted 1, so 2 means a new one. This test never calls sub.got, so the
    // subscription still starts at epoch 0 when it is renewed.
    return col.mon_connects >= 2 &&
           std::count_if(col.maps.begin(), col.maps.end(),
                         [](auto& m) { return !m->full_maps.empty(); }) >= 2;
  }));
  // It keeps its global id, so that the monitor knows its resent requests.
  EXPECT_EQ(victim.global_id(), old_id);
  // Shows that the new session carries commands, not just that it was opened.
  auto after = victim.command(R"({"prefix":"osd unset","key":"pause"})");
  EXPECT_FALSE(after->ec) << after->rs;
}

}  // namespace
