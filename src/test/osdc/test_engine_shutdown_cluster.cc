// A client handle shut down and destroyed with requests of every kind in
// flight, against OSDs and a monitor that hold their replies: from the
// caller's thread, from inside one of the handle's completions, and from
// another thread. Every completion ends exactly once (run, or destroyed
// unrun), the caller's io_context::run() returns, and the handle leaves no
// thread and no descriptor behind.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mon/MonClient.h"
#include "neotalvo/TALVO.h"
#include "test/osdc/engine_client.h"

using namespace std::literals;
using boost::system::error_code;
using neotalvo::IOContext;
using neotalvo::Object;
using neotalvo::TALVO;
using vesk::buffer::list;
using vesk::test::EngineClient;

namespace {

constexpr auto deadline = 20s;

std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// How one request ended: its handler ran, or was destroyed without running.
struct Ending {
  std::string what;
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  error_code ec;
};

// A handler for any signature that records how its request ended. Moved-from
// copies count for nothing.
class Ender {
 public:
  explicit Ender(std::shared_ptr<Ending> e) : e(std::move(e)) {}
  Ender(Ender&& o) noexcept : e(std::move(o.e)) {}
  Ender& operator=(Ender&&) = delete;
  ~Ender() {
    if (e) ++e->dropped;
  }
  template <typename... Args>
  void operator()(error_code ec, Args&&...) {
    auto mine = std::move(e);
    mine->ec = ec;
    ++mine->ran;
  }

 private:
  std::shared_ptr<Ending> e;
};

// An io_context run by a thread of its own until finish(); the destructor
// finishes for a test that leaves early.
class IoThread {
 public:
  IoThread() : thread([this] {
    ioc.run();
    returned.set_value();
  }) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() {
    if (thread.joinable()) finish();
  }

  // Lets run() return once the context has no work left and joins the
  // thread. Returns false, having stopped the context, when run() had not
  // returned by the deadline.
  bool finish() {
    work.reset();
    const bool in_time = returned.get_future().wait_for(deadline) == std::future_status::ready;
    if (!in_time) ioc.stop();
    thread.join();
    return in_time;
  }

  // A client handle on the io_context; throws when its build has not
  // completed by the deadline.
  std::unique_ptr<TALVO> build_handle() {
    auto built = TALVO::Builder{}.build(ioc, boost::asio::use_future);
    if (built.wait_for(deadline) != std::future_status::ready) {
      throw std::runtime_error("the handle's build did not complete by the deadline");
    }
    return std::make_unique<TALVO>(built.get());
  }

  boost::asio::io_context ioc;

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      std::in_place, ioc.get_executor()};
  std::promise<void> returned;
  std::thread thread;
};

enum class Destroyer { caller, completion, other_thread };

std::ostream& operator<<(std::ostream& os, Destroyer d) {
  switch (d) {
    case Destroyer::caller: return os << "the caller's thread";
    case Destroyer::completion: return os << "inside a completion";
    case Destroyer::other_thread: return os << "another thread";
  }
  return os;
}

// A pool with the object "held" in it, an admin client of the engine for the
// monitor's test hooks, and every hold released when the test ends.
class HeldCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineClient::have_cluster()) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
    admin = std::make_unique<EngineClient>();
    pool_name = fmt::format("shutdown-{}-{}", ::getpid(), counter++);
    admin->pool = admin->create_pool(pool_name);
    ASSERT_FALSE(admin->write("held", EngineClient::write_op("x")).ec);
    max_osd = admin->engine->with_osdmap([](const OSDMap& m) { return m.get_max_osd(); });
    // Process-wide services start once (the system executor's threads).
    std::promise<void> started;
    boost::asio::post(boost::asio::system_executor(), [&] { started.set_value(); });
    started.get_future().wait();
  }
  void TearDown() override {
    if (!admin) return;
    release();
    admin->delete_pool(pool_name);
    admin.reset();
  }

  void hold_mon() {
    std::string rs;
    const int r = admin->command(R"({"prefix":"test mon hold replies"})", &rs);
    ASSERT_EQ(0, r) << rs;
    held_mon = true;
  }
  void release_mon() {
    ASSERT_EQ(0, admin->command(R"({"prefix":"test mon release replies"})"));
    held_mon = false;
  }
  void hold() {
    std::string rs;
    hold_mon();
    for (int osd = 0; osd < max_osd; ++osd) {
      ASSERT_EQ(0, admin->command(fmt::format(R"({{"prefix":"test hold replies","osd":{}}})", osd),
                                  &rs))
          << rs;
      held_osds = osd + 1;
    }
  }
  void release() {
    if (held_mon) admin->command(R"({"prefix":"test mon release replies"})");
    held_mon = false;
    for (int osd = 0; osd < held_osds; ++osd) {
      admin->command(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", osd));
    }
    held_osds = 0;
  }

  std::shared_ptr<Ending> ending(std::string what) {
    endings.push_back(std::make_shared<Ending>());
    endings.back()->what = std::move(what);
    return endings.back();
  }

  std::unique_ptr<EngineClient> admin;
  std::string pool_name;
  int max_osd = 0;
  bool held_mon = false;
  int held_osds = 0;
  std::vector<std::shared_ptr<Ending>> endings;
  static inline std::atomic<int> counter{0};
};

class EngineShutdown : public HeldCluster, public ::testing::WithParamInterface<Destroyer> {};

TEST_P(EngineShutdown, EveryRequestEndsOnceAndNothingIsLeftBehind) {
  const std::size_t threads_before = count_dir("/proc/self/task");
  const std::size_t fds_before = count_dir("/proc/self/fd");

  std::optional<IoThread> io(std::in_place);
  auto handle = io->build_handle();
  TALVO& h = *handle;
  const IOContext io_ctx(admin->pool);
  const Object obj("held");
  // Known to the handle's map, so that the lookup below answers without the
  // monitor.
  auto looked_up = h.lookup_pool(pool_name, boost::asio::use_future);
  ASSERT_EQ(std::future_status::ready, looked_up.wait_for(deadline)) << "the pool's lookup";
  ASSERT_EQ(admin->pool, looked_up.get());

  hold();
  // Requests of every kind, none of which can be answered now.
  list read_out;
  neotalvo::ReadOp r;
  r.read(0, 1, &read_out);
  h.execute(obj, io_ctx, std::move(r), nullptr, Ender(ending("read")));
  neotalvo::WriteOp w;
  w.write_full(list());
  h.execute(obj, io_ctx, std::move(w), Ender(ending("write")));
  h.watch(obj, io_ctx, std::nullopt,
          [](error_code, std::uint64_t, std::uint64_t, std::uint64_t, list&&) {},
          Ender(ending("watch")));
  h.notify(obj, io_ctx, list(), 5000ms, Ender(ending("notify")));
  h.enumerate_objects(io_ctx, neotalvo::Cursor::begin(), neotalvo::Cursor::end(), 100, {},
                      Ender(ending("enumeration")));
  h.osd_command(max_osd + 7, {R"({"prefix":"version"})"}, {}, Ender(ending("osd command")));
  h.mon_command({R"({"prefix":"osd pool ls"})"}, {}, nullptr, nullptr, Ender(ending("mon command")));
  h.wait_for_latest_osd_map(Ender(ending("wait for latest map")));
  // Let them reach the OSDs and the monitor.
  std::this_thread::sleep_for(300ms);

  std::promise<void> destroyed;
  switch (GetParam()) {
    case Destroyer::caller:
      handle.reset();
      destroyed.set_value();
      break;
    case Destroyer::completion:
      // lookup_pool answers from the local map, by a post: a completion that
      // runs while the rest are still held.
      h.lookup_pool(pool_name, [&](error_code, std::int64_t) {
        handle.reset();
        destroyed.set_value();
      });
      break;
    case Destroyer::other_thread:
      std::thread([&] {
        handle.reset();
        destroyed.set_value();
      }).detach();
      break;
  }
  ASSERT_EQ(std::future_status::ready, destroyed.get_future().wait_for(deadline))
      << "the handle was destroyed from " << GetParam();
  EXPECT_TRUE(io->finish()) << "io_context::run() returned once the handle was gone";
  io.reset();

  for (auto& e : endings) {
    EXPECT_EQ(1, e->ran + e->dropped)
        << e->what << " ended exactly once (ran " << e->ran << ", dropped " << e->dropped << ")";
  }
  // Threads that were joined may still be listed for a moment.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while ((count_dir("/proc/self/task") > threads_before ||
          count_dir("/proc/self/fd") > fds_before) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(count_dir("/proc/self/task"), threads_before) << "no thread left behind";
  EXPECT_LE(count_dir("/proc/self/fd"), fds_before) << "no descriptor left behind";
}

INSTANTIATE_TEST_SUITE_P(FromEveryThread, EngineShutdown,
                         ::testing::Values(Destroyer::caller, Destroyer::completion,
                                           Destroyer::other_thread),
                         [](const auto& info) {
                           switch (info.param) {
                             case Destroyer::caller: return std::string("CallersThread");
                             case Destroyer::completion: return std::string("InsideACompletion");
                             case Destroyer::other_thread: return std::string("AnotherThread");
                           }
                           return std::string("unknown");
                         });

// What each kind of request in flight sees when its handle is destroyed, as
// the client API's header promises: watch registrations, notifies and pool
// lookups that wait for the monitors complete with the shutdown error,
// monitor commands and map queries with the monitor client's; the rest are
// dropped, their handlers destroyed without running, so that a use_future
// caller gets broken_promise. (A coroutine whose handler is dropped is
// unwound: the coroutine library's own tests show it, and this program also
// runs under ThreadSanitizer, which cannot follow a coroutine's stack.)
TEST_F(HeldCluster, RequestsInFlightWhenTheHandleGoes) {
  IoThread io;
  auto handle = io.build_handle();
  TALVO& h = *handle;
  const IOContext io_ctx(admin->pool);
  const Object obj("held");

  hold();
  const error_code dropped;
  const error_code shut_down = Objecter::shutdown_error();
  const error_code monitor_client_stopped = monc_errc::shutting_down;
  std::vector<std::pair<std::shared_ptr<Ending>, error_code>> want;
  auto end = [&](std::string what, error_code ec) {
    want.emplace_back(ending(std::move(what)), ec);
    return Ender(want.back().first);
  };
  list read_out;
  neotalvo::ReadOp r;
  r.read(0, 1, &read_out);
  h.execute(obj, io_ctx, std::move(r), nullptr, end("read", dropped));
  neotalvo::WriteOp w;
  w.write_full(list());
  h.execute(obj, io_ctx, std::move(w), end("write", dropped));
  h.notify_ack(obj, io_ctx, 1, 1, list(), end("notify acknowledgement", dropped));
  h.enumerate_objects(io_ctx, neotalvo::Cursor::begin(), neotalvo::Cursor::end(), 100, {},
                      end("enumeration", dropped));
  h.osd_command(0, {R"({"prefix":"version"})"}, {}, end("OSD command", dropped));
  h.create_pool(pool_name + "-never", std::nullopt, end("pool creation", dropped));
  h.create_pool_snap(admin->pool, "a-snap", end("pool snapshot", dropped));
  h.stat_pools({pool_name}, end("pool statistics", dropped));
  h.stat_fs(std::nullopt, end("cluster statistics", dropped));
  h.watch(obj, io_ctx, std::nullopt,
          [](error_code, std::uint64_t, std::uint64_t, std::uint64_t, list&&) {},
          end("watch", shut_down));
  h.notify(obj, io_ctx, list(), 5000ms, end("notify", shut_down));
  h.lookup_pool("no such pool", end("lookup of an unknown pool", shut_down));
  h.mon_command({R"({"prefix":"osd pool ls"})"}, {}, nullptr, nullptr,
                end("monitor command", monitor_client_stopped));
  h.blocklist_add("127.0.0.1:0/1", std::nullopt, end("blocklist", monitor_client_stopped));
  h.wait_for_latest_osd_map(end("wait for latest map", monitor_client_stopped));

  neotalvo::ReadOp fr;
  fr.read(0, 1, nullptr);
  auto future = h.execute(obj, io_ctx, std::move(fr), nullptr, boost::asio::use_future);
  std::this_thread::sleep_for(300ms);  // the requests reach the OSDs and the monitor

  handle.reset();
  EXPECT_TRUE(io.finish()) << "io_context::run() returned once the handle was gone";

  for (const auto& [e, ec] : want) {
    if (ec == dropped) {
      EXPECT_EQ(0, e->ran) << e->what << " was dropped, not run (" << e->ec.message() << ")";
      EXPECT_EQ(1, e->dropped) << e->what << " was dropped once";
    } else {
      EXPECT_EQ(1, e->ran) << e->what << " ran once";
      EXPECT_EQ(ec, e->ec) << e->what << " ended with " << ec.message();
    }
  }
  ASSERT_EQ(std::future_status::ready, future.wait_for(0s))
      << "the future of a dropped read is ready once the handle is gone";
  try {
    future.get();
    ADD_FAILURE() << "the future of a dropped read holds a result";
  } catch (const std::future_error& x) {
    EXPECT_EQ(std::future_errc::broken_promise, x.code());
  }
}

// Answers of the monitor that reach the handle while the caller's thread is
// busy wait on its io_context; the handle is destroyed before they run. They
// used to run on the freed engine, or send on its freed monitor client.
TEST_F(HeldCluster, MonitorAnswersQueuedBehindABusyCallerRunWithoutTheEngine) {
  IoThread io;
  auto handle = io.build_handle();

  hold_mon();
  handle->wait_for_latest_osd_map(Ender(ending("wait for latest map")));
  handle->osd_command(max_osd + 7, {R"({"prefix":"version"})"}, {}, Ender(ending("osd command")));
  handle->lookup_pool("no such pool", Ender(ending("lookup of an unknown pool")));
  // Refused in both wordings: the answer to the first asks for the second.
  handle->blocklist_add("not an address", std::nullopt,
                        Ender(ending("blocklist retried in the older wording")));
  std::this_thread::sleep_for(300ms);
  std::promise<void> unblock;
  boost::asio::post(io.ioc,
                    [held = unblock.get_future().share()] { (void)held.wait_for(deadline); });
  release_mon();
  std::this_thread::sleep_for(300ms);  // the answers arrive and queue up
  handle.reset();
  unblock.set_value();
  EXPECT_TRUE(io.finish()) << "io_context::run() returned once the handle was gone";
  for (auto& e : endings) {
    EXPECT_EQ(1, e->ran + e->dropped)
        << e->what << " ended exactly once (ran " << e->ran << ", dropped " << e->dropped << ")";
  }
}

// The engine's own listing, which waits on a bare Context: held by the OSDs
// when the engine shuts down, it ends once with the shutdown error.
TEST_F(HeldCluster, AContextListingHeldAtShutdownEndsOnce) {
  struct Done : Context {
    std::atomic<int> calls{0};
    std::promise<int> first;
    std::atomic<int>* alive;
    explicit Done(std::atomic<int>* alive) : alive(alive) { ++*alive; }
    ~Done() override { --*alive; }
    void finish(int r) override {
      if (calls++ == 0) first.set_value(r);
    }
  };
  auto lister = std::make_unique<EngineClient>();
  hold();
  Objecter::NListContext ctx;
  ctx.pool_id = admin->pool;
  ctx.max_entries = 10;
  std::atomic<int> alive{0};
  auto* done = new Done(&alive);
  auto result = done->first.get_future();
  lister->engine->list_nobjects(&ctx, done);
  std::this_thread::sleep_for(300ms);  // the first step reaches an OSD
  lister->engine->shutdown();
  ASSERT_EQ(std::future_status::ready, result.wait_for(deadline)) << "the listing ended";
  EXPECT_EQ(-ESHUTDOWN, result.get());
  lister.reset();
  EXPECT_EQ(0, alive.load()) << "ended once and freed";
}

}  // namespace
