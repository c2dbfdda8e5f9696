// Completion tokens that start an operation after the call that made it has
// returned (boost::asio::deferred, a parallel group of deferred operations, a
// stored awaitable), against the test cluster (VESK_CONF). Every argument of
// the call lives in a frame that is gone when the operation starts: under
// AddressSanitizer (scripts/run-tests.sh) an operation that still reads one is
// reported.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/vesk_context.h"
#include "neotalvo/TALVO.h"

#if defined(__SANITIZE_ADDRESS__)
// The arguments live in frames that have returned: have their memory
// poisoned as that of freed heap blocks is.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

using namespace std::literals;
using boost::asio::deferred;
using boost::asio::use_future;
using boost::system::error_code;
using neotalvo::IOContext;
using neotalvo::Object;
using neotalvo::ReadOp;
using neotalvo::TALVO;
using neotalvo::WriteOp;
using vesk::buffer::list;

namespace {

// Starts client operations after the frame that made their arguments has returned, and checks that
// they still act on the right values. Small helpers build the arguments and return the operation
// unstarted; the test then calls the result with use_future, or hands it to a parallel group or
// co_spawn, which starts it. The fixture runs the io_context on a thread of its own, so the test
// thread may block on the futures. Buffers for results belong to the test and must live until the
// operation has completed.
constexpr auto deadline = 30s;

// Longer than a string's inline buffer, so that the name's bytes are freed
// with its frame too.
constexpr std::string_view ns = "a-namespace-longer-than-an-inline-string";

list bl_of(std::string_view s) {
  list b;
  b.append(s);
  return b;
}

// Waits for f; an operation that has not completed by the deadline fails the
// test, naming what it waited for.
template <typename T>
T wait_for(std::future<T> f, std::string_view what) {
  // A timeout is thrown, which ends the test body at once and still lets the fixture clean up.
  if (f.wait_for(deadline) != std::future_status::ready) {
    throw std::runtime_error(
        fmt::format("{} did not complete within {} s", what, deadline.count()));
  }
  // An operation that failed rethrows its error here, because use_future turns a leading error
  // code into an exception. Callers therefore need no check of their own.
  return f.get();
}

// Each of these builds the arguments of one call in its own frame and returns
// the operation unstarted.

auto write_later(TALVO& r, std::int64_t pool, std::string_view name, std::string_view data) {
  const Object obj{std::string(name)};
  const IOContext io(pool, ns);
  WriteOp op;
  op.write_full(bl_of(data));
  // obj and io are locals passed as they are, and both end with this return. The returned
  // operation has to carry its own copies, since nothing starts until it is called with another
  // token.
  return r.execute(obj, io, std::move(op), deferred);
}

// out is the one argument that isn't local: it points into the caller's frame and is written on
// completion, so the caller has to keep it until then.
auto read_later(TALVO& r, std::int64_t pool, std::string_view name, list* out) {
  const Object obj{std::string(name)};
  const IOContext io(pool, ns);
  ReadOp op;
  op.read(0, 0, out);
  return r.execute(obj, io, std::move(op), nullptr, deferred);
}

// A plain function that passes on the awaitable from execute, with no co_await or co_return of its
// own. As a coroutine it would keep obj and io in its own frame until the end, and the test would
// no longer cover arguments that are gone.
boost::asio::awaitable<void> write_awaitable(TALVO& r, std::int64_t pool, std::string_view name,
                                             std::string_view data) {
  const Object obj{std::string(name)};
  const IOContext io(pool, ns);
  WriteOp op;
  op.write_full(bl_of(data));
  return r.execute(obj, io, std::move(op), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> read_awaitable(TALVO& r, std::int64_t pool, std::string_view name,
                                            list* out) {
  const Object obj{std::string(name)};
  const IOContext io(pool, ns);
  ReadOp op;
  op.read(0, 0, out);
  return r.execute(obj, io, std::move(op), nullptr, boost::asio::use_awaitable);
}

auto lookup_later(TALVO& r, std::string_view pool_name) {
  const std::string name(pool_name);
  return r.lookup_pool(name, deferred);
}

auto stat_later(TALVO& r, std::string_view pool_name) {
  const std::vector<std::string> pools{std::string(pool_name)};
  return r.stat_pools(pools, deferred);
}

auto enumerate_later(TALVO& r, std::int64_t pool) {
  const IOContext io(pool, ns);
  const auto begin = neotalvo::Cursor::begin();
  const auto end = neotalvo::Cursor::end();
  const list filter;
  return r.enumerate_objects(io, begin, end, 100, filter, deferred);
}

// What a watch was told: the payloads of the notifies it received.
struct Notified {
  // Guards payloads, which the watch callback fills while the test reads it from its own thread.
  std::mutex lock;
  std::vector<std::string> payloads;
};

// The callback acknowledges every notify with "ack".
auto watch_later(TALVO& r, std::int64_t pool, std::string_view name, Notified& seen) {
  const Object obj{std::string(name)};
  const IOContext io(pool, ns);
  // obj and io are captured by value because the callback runs long after this frame is gone. r
  // and seen are captured by reference, so both must outlive the watch. A call that carries an
  // error is dropped without an acknowledgement.
  TALVO::WatchCB cb = [&r, &seen, obj, io](error_code ec, std::uint64_t notify_id,
                                           std::uint64_t cookie, std::uint64_t, list&& bl) {
    if (ec) return;
    {
      std::scoped_lock l(seen.lock);
      seen.payloads.push_back(bl.to_str());
    }
    r.notify_ack(obj, io, notify_id, cookie, bl_of("ack"), [](error_code) {});
  };
  return r.watch(obj, io, std::nullopt, std::move(cb), deferred);
}

auto notify_later(TALVO& r, std::int64_t pool, std::string_view name, std::string_view payload) {
  const Object obj{std::string(name)};
  const IOContext io(pool, ns);
  // The notify's own limit of 10 s is shorter than the 30 s that wait_for allows.
  return r.notify(obj, io, bl_of(payload), 10000ms, deferred);
}

auto unwatch_later(TALVO& r, std::int64_t pool, std::uint64_t cookie) {
  const IOContext io(pool, ns);
  return r.unwatch(cookie, io, deferred);
}

// The builder ends with this frame, so its setting reaches the client only if the returned
// operation took it along; 17 is the value the test looks for.
auto build_later(boost::asio::io_context& ioc) {
  TALVO::Builder b;
  b.set_setting("client_notify_timeout", "17");
  return b.build(ioc, deferred);
}

// A handle and a temporary pool on an io_context run by a thread of its own.
class DeferredStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp still runs TearDown, which is why TearDown copes with a missing handle, a
    // pool id of -1 and a thread that was not started.
    if (!std::getenv("VESK_CONF")) {
      GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
    }
    // The thread has to run before the first wait below, because it completes the futures that
    // this thread blocks on.
    io_thread = std::thread([this] { ioc.run(); });
    r.emplace(wait_for(TALVO::Builder{}.build(ioc, use_future), "the handle's build"));
    pool_name = fmt::format("deferred-start-{}-{}", ::getpid(), counter++);
    wait_for(r->create_pool(pool_name, std::nullopt, use_future), "the pool's creation");
    pool = wait_for(r->lookup_pool(pool_name, use_future), "the pool's lookup");
  }
  void TearDown() override {
    if (r && pool >= 0) {
      // Waits without throwing, so that a deletion that hangs is recorded and the steps below
      // still join the thread. Destroying a thread that is still joinable would end the process.
      auto f = r->delete_pool(pool, use_future);
      EXPECT_EQ(std::future_status::ready, f.wait_for(deadline)) << "the pool's deletion";
    }
    // The handle goes while the io_context is still being run. Dropping the work guard then lets
    // run() return once its work is done, and the join can finish.
    r.reset();
    work.reset();
    if (io_thread.joinable()) io_thread.join();
  }

  boost::asio::io_context ioc;
  // Keeps run() from returning while no operation is pending, such as between two steps of a test.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io_thread;
  std::optional<TALVO> r;
  std::string pool_name;
  std::int64_t pool = -1;
  static inline std::atomic<int> counter{0};
};

TEST_F(DeferredStart, ExecuteWritesAndReadsBack) {
  const std::string name = "an-object-name-longer-than-an-inline-string";
  wait_for(write_later(*r, pool, name, "deferred payload")(use_future), "the deferred write");
  list out;
  wait_for(read_later(*r, pool, name, &out)(use_future), "the deferred read");
  EXPECT_EQ("deferred payload", out.to_str());

  auto [objects, next] =
      wait_for(enumerate_later(*r, pool)(use_future), "the deferred enumeration");
  // The pool is new, so the object written above is the one result. The cursor at the end shows
  // that the limit of 100 left nothing to fetch.
  ASSERT_EQ(1u, objects.size());
  EXPECT_EQ(name, objects[0].oid);
  EXPECT_EQ(ns, objects[0].nspace);
  EXPECT_EQ(neotalvo::Cursor::end(), next);
}

TEST_F(DeferredStart, PoolCallsTakeTheirNames) {
  EXPECT_EQ(pool, wait_for(lookup_later(*r, pool_name)(use_future), "the deferred lookup"));
  auto [stats, per_pool] =
      wait_for(stat_later(*r, pool_name)(use_future), "the deferred statistics");
  EXPECT_EQ(1u, stats.count(pool_name));
}

TEST_F(DeferredStart, WatchNotifyAndUnwatch) {
  const std::string name = "a-watched-object-name-longer-than-inline";
  wait_for(write_later(*r, pool, name, "")(use_future), "the object's creation");
  Notified seen;
  const std::uint64_t cookie =
      wait_for(watch_later(*r, pool, name, seen)(use_future), "the deferred watch");
  // The reply holds one acknowledgement with the text "ack", which ties it to the callback of the
  // watch set up above.
  const list replies =
      wait_for(notify_later(*r, pool, name, "a notify payload")(use_future), "the deferred notify");
  neotalvo::NotifyReplies decoded;
  ASSERT_FALSE(neotalvo::decode_notify_replies(replies, &decoded));
  ASSERT_EQ(1u, decoded.acks.size());
  EXPECT_EQ("ack", std::get<2>(decoded.acks[0]).to_str());
  {
    std::scoped_lock l(seen.lock);
    ASSERT_FALSE(seen.payloads.empty());
    EXPECT_EQ("a notify payload", seen.payloads.front());
  }
  // Ends the watch before seen goes out of scope, because the callback still refers to it.
  wait_for(unwatch_later(*r, pool, cookie)(use_future), "the deferred unwatch");
}

TEST_F(DeferredStart, BuildTakesTheBuildersSettings) {
  TALVO other = wait_for(build_later(ioc)(use_future), "the deferred build");
  EXPECT_EQ(17u, other.vct()->_conf.get_val<std::uint64_t>("client_notify_timeout"));
}

TEST_F(DeferredStart, ParallelGroupOfTwo) {
  namespace ex = boost::asio::experimental;
  const std::string a = "the-first-of-two-objects-written-together";
  const std::string b = "the-second-of-two-objects-written-together";
  // Neither write starts before async_wait. The group's result begins with the completion order
  // and not with an error code, so the two errors arrive as values and have to be checked here.
  auto [order, ec_a, ec_b] =
      wait_for(ex::make_parallel_group(write_later(*r, pool, a, "first"),
                                       write_later(*r, pool, b, "second"))
                   .async_wait(ex::wait_for_all(), use_future),
               "the group of two writes");
  EXPECT_FALSE(ec_a) << ec_a.message();
  EXPECT_FALSE(ec_b) << ec_b.message();

  list out_a, out_b;
  auto [read_order, read_a, read_b] =
      wait_for(ex::make_parallel_group(read_later(*r, pool, a, &out_a),
                                       read_later(*r, pool, b, &out_b))
                   .async_wait(ex::wait_for_all(), use_future),
               "the group of two reads");
  EXPECT_FALSE(read_a) << read_a.message();
  EXPECT_FALSE(read_b) << read_b.message();
  EXPECT_EQ("first", out_a.to_str());
  EXPECT_EQ("second", out_b.to_str());
}

TEST_F(DeferredStart, StoredAwaitable) {
  const std::string name = "an-object-written-by-a-stored-awaitable";
  auto write = write_awaitable(*r, pool, name, "awaited payload");
  // The awaitable is inert until co_spawn runs it on the io thread, by which time the frame of
  // write_awaitable is gone.
  wait_for(boost::asio::co_spawn(ioc, std::move(write), use_future), "the stored awaitable write");
  list out;
  auto read = read_awaitable(*r, pool, name, &out);
  wait_for(boost::asio::co_spawn(ioc, std::move(read), use_future), "the stored awaitable read");
  EXPECT_EQ("awaited payload", out.to_str());
}

}  // namespace
