/*
 * Runs stackful coroutines on an io_context and checks how they suspend, resume, fail and end. A
 * coroutine passes its yield_context as the completion token to small test operations, which
 * complete inside the initiating call, through a queued completion, from another thread, or not
 * until the test drops them. Coroutine bodies record what happened in locals of the test, captured
 * by reference, so those locals must outlive the run of the io_context that drives them. The last
 * tests look at the coroutine's stack itself: its usable size, the guard page below it, and the
 * fault on overflow.
 */
#include "spawn/spawn.h"

#include <alloca.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "common/async/completion.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using spawn::yield_context;
using vesk::async::Completion;

const error_code timed_out = asio::error::timed_out;

// How the test operation completes.
enum class Mode {
  inline_call,  // the handler runs inside the initiating call
  queued,       // through a completion posted to the handler's executor
};

// An operation with the signature Sig that completes with ec and vals.
template <typename Sig, typename Token, typename... Vals>
auto async_result_of(asio::io_context& ioc, Mode mode, Token&& token,
                     error_code ec, Vals&&... vals) {
  // async_initiate turns the token into a handler and passes it to the lambda with ec and vals.
  // With a yield_context the call returns once the handler has run. In inline mode that happens
  // before the coroutine has suspended, so a completion that comes first must not be lost.
  return asio::async_initiate<Token, Sig>(
      [&ioc, mode](auto handler, error_code ec, auto... vals) {
        if (mode == Mode::inline_call) {
          std::move(handler)(ec, std::move(vals)...);
        } else {
          auto c = Completion<Sig>::make(ioc.get_executor(), std::move(handler));
          Completion<Sig>::post(std::move(c), ec, std::move(vals)...);
        }
      },
      token, ec, std::forward<Vals>(vals)...);
}

// An operation that never completes by itself: its completion is parked in
// slot for the test to consume or drop.
template <typename Token>
auto async_park(asio::io_context& ioc,
                std::unique_ptr<Completion<void(error_code)>>& slot, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&ioc, &slot](auto handler) {
        // The completion owns the handler and counts as outstanding work, so the io_context is not
        // idle while slot is filled.
        slot = Completion<void(error_code)>::make(ioc.get_executor(), std::move(handler));
      },
      token);
}

// An operation completed from a thread of its own.
template <typename Token>
auto async_from_thread(asio::io_context& ioc, std::vector<std::thread>& threads,
                       std::thread::id& completed_on, Token&& token) {
  return asio::async_initiate<Token, void(error_code, int)>(
      [&](auto handler) {
        auto c = Completion<void(error_code, int)>::make(ioc.get_executor(),
                                                         std::move(handler));
        threads.emplace_back([c = std::move(c), &completed_on]() mutable {
          // Must be written before the dispatch: completed_on is a local of the coroutine, which
          // may resume on the other thread right after it and leave that scope.
          completed_on = std::this_thread::get_id();
          Completion<void(error_code, int)>::dispatch(std::move(c), error_code{}, 42);
        });
      },
      token);
}

// Runs whatever is ready, then reports whether work is still outstanding, since poll() stops the
// context when none is left. The restart lets the caller run it again.
bool io_context_idle(asio::io_context& ioc) {
  ioc.poll();
  bool idle = ioc.stopped();
  ioc.restart();
  return idle;
}

TEST(Spawn, ErrorSlotIsSetAndResetAndThePlainFormThrowsTheCode) {
  for (Mode mode : {Mode::inline_call, Mode::queued}) {
    SCOPED_TRACE(mode == Mode::inline_call ? "inline" : "queued");
    asio::io_context ioc;
    bool done = false;
    spawn::spawn_coroutine(ioc, [&](yield_context y) {
      error_code ec;
      // The form with an error slot returns the value even when the operation failed.
      EXPECT_EQ(async_result_of<void(error_code, long)>(ioc, mode, y[ec], timed_out, 5L), 5);
      EXPECT_EQ(ec, timed_out);
      async_result_of<void(error_code)>(ioc, mode, y[ec], error_code{});
      EXPECT_FALSE(ec);
      try {
        async_result_of<void(error_code)>(ioc, mode, y, timed_out);
        ADD_FAILURE() << "no exception";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), timed_out);
        EXPECT_EQ(&e.code().category(), &timed_out.category());
      }
      EXPECT_NO_THROW(async_result_of<void(error_code)>(ioc, mode, y, error_code{}));
      done = true;
    });
    ioc.run();
    EXPECT_TRUE(done);
  }
}

// Result shapes: nothing, one value, a move-only value, several values as a
// tuple; each completing inline and queued, through both token forms.
TEST(Spawn, EveryResultShapeReturnsItsValues) {
  for (Mode mode : {Mode::inline_call, Mode::queued}) {
    SCOPED_TRACE(mode == Mode::inline_call ? "inline" : "queued");
    asio::io_context ioc;
    bool done = false;
    spawn::spawn_coroutine(ioc, [&](yield_context y) {
      error_code ec;
      async_result_of<void(error_code)>(ioc, mode, y, error_code{});
      EXPECT_EQ(async_result_of<void(error_code, long)>(ioc, mode, y, error_code{}, 7L), 7);
      auto p = async_result_of<void(error_code, std::unique_ptr<int>)>(
          ioc, mode, y[ec], error_code{}, std::make_unique<int>(3));
      // A single value comes back bare; several are wrapped in a tuple.
      static_assert(std::is_same_v<decltype(p), std::unique_ptr<int>>);
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, 3);
      auto t = async_result_of<void(error_code, std::vector<int>, bool)>(
          ioc, mode, y, error_code{}, std::vector<int>{1, 2}, true);
      static_assert(std::is_same_v<decltype(t), std::tuple<std::vector<int>, bool>>);
      EXPECT_EQ(std::get<0>(t), (std::vector<int>{1, 2}));
      EXPECT_TRUE(std::get<1>(t));
      done = true;
    });
    ioc.run();
    EXPECT_TRUE(done);
  }
}

TEST(Spawn, ValueDeliveredWithAnErrorIsDestroyedWhenThePlainFormThrows) {
  asio::io_context ioc;
  auto held = std::make_shared<int>(1);
  bool thrown = false;
  spawn::spawn_coroutine(ioc, [&](yield_context y) {
    try {
      async_result_of<void(error_code, std::shared_ptr<int>)>(ioc, Mode::queued, y,
                                                              timed_out, held);
    } catch (const boost::system::system_error&) {
      thrown = true;
      // The delivered copy is already gone when the exception reaches the coroutine, leaving held
      // as the one owner.
      EXPECT_EQ(held.use_count(), 1);
    }
  });
  ioc.run();
  EXPECT_TRUE(thrown);
}

// A handler bound to its arguments and queued on its own (no completion
// object) still runs on the coroutine's strand, is called with copies, and
// converts an error enum to the error code at the call.
TEST(Spawn, BoundHandlerQueuedOnItsOwnResumesTheCoroutine) {
  asio::io_context ioc;
  bool done = false;
  spawn::spawn_coroutine(ioc, [&](yield_context y) {
    error_code ec;
    auto token = y[ec];
    auto t = asio::async_initiate<yield_context&, void(error_code, std::vector<int>, bool)>(
        [](auto handler) {
          // post without an executor uses the one associated with the handler, so the bound
          // handler has to pass on the coroutine's strand. Otherwise it would run on asio's system
          // executor.
          asio::post(vesk::async::bind_handler(std::move(handler),
                                               asio::error::operation_aborted,
                                               std::vector<int>{}, false));
        },
        token);
    EXPECT_EQ(ec, error_code(asio::error::operation_aborted));
    EXPECT_TRUE(std::get<0>(t).empty());
    EXPECT_FALSE(std::get<1>(t));
    done = true;
  });
  ioc.run();
  EXPECT_TRUE(done);
}

// A stack allocator whose every allocation fails.
struct FailingStack {
  boost::context::stack_context allocate() { throw std::bad_alloc(); }
  void deallocate(boost::context::stack_context&) noexcept {}
};

TEST(Spawn, StackAllocationFailureLeavesRunAndStartsNothing) {
  asio::io_context ioc;
  bool started = false;
  // The stack is allocated when the start runs inside the io_context, so this call returns
  // normally and the failure comes out of run().
  spawn::spawn_coroutine(ioc, [&](yield_context) { started = true; }, FailingStack{});
  EXPECT_THROW(ioc.run(), std::bad_alloc);
  EXPECT_FALSE(started);
  EXPECT_TRUE(io_context_idle(ioc));
}

TEST(Spawn, WorksWithAsiosOwnOperations) {
  asio::io_context ioc;
  bool done = false;
  spawn::spawn_coroutine(ioc, [&](yield_context y) {
    asio::steady_timer t(ioc);
    t.expires_after(std::chrono::milliseconds(1));
    t.async_wait(y);
    done = true;
  });
  ioc.run();
  EXPECT_TRUE(done);
}

// The exception leaves the launcher when thrown before the first suspension,
// and the completion delivery that resumed the coroutine last otherwise.
TEST(Spawn, ExceptionLeavesRunWhereverTheCoroutineWasResumed) {
  for (int suspensions : {0, 1, 3}) {
    SCOPED_TRACE(suspensions);
    asio::io_context ioc;
    int steps = 0;
    spawn::spawn_coroutine(ioc, [&](yield_context y) {
      for (int i = 0; i < suspensions; ++i) {
        async_result_of<void(error_code)>(ioc, Mode::queued, y, error_code{});
        ++steps;
      }
      throw std::runtime_error("coroutine failed");
    });
    EXPECT_THROW(ioc.run(), std::runtime_error);
    EXPECT_EQ(steps, suspensions);
    EXPECT_TRUE(io_context_idle(ioc));  // nothing is left owed
  }
}

TEST(Spawn, CompletionFromAnotherThreadResumesOnTheStrand) {
  asio::io_context ioc;
  std::vector<std::thread> threads;
  const auto run_thread = std::this_thread::get_id();
  int resumed = 0;
  spawn::spawn_coroutine(ioc, [&](yield_context y) {
    for (int i = 0; i < 5; ++i) {
      std::thread::id completed_on;
      EXPECT_EQ(async_from_thread(ioc, threads, completed_on, y), 42);
      EXPECT_NE(completed_on, run_thread);
      EXPECT_EQ(std::this_thread::get_id(), run_thread);
      // target gives null if the handler's executor is not exactly this strand type.
      auto* strand = y.handler.get_executor()
                         .target<asio::strand<asio::io_context::executor_type>>();
      ASSERT_TRUE(strand);
      EXPECT_TRUE(strand->running_in_this_thread());
      ++resumed;
    }
  });
  ioc.run();
  // Threads are added from the coroutine alone, and run() returns after it has ended, so the list
  // is final here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(resumed, 5);
}

struct SetOnDestroy {
  bool* flag;
  ~SetOnDestroy() { *flag = true; }
};

TEST(Spawn, DroppingTheOnlyPendingCompletionUnwindsTheCoroutine) {
  asio::io_context ioc;
  std::unique_ptr<Completion<void(error_code)>> parked;
  bool local_destroyed = false, resumed = false, caught = false;
  spawn::spawn_coroutine(ioc, [&](yield_context y) {
    SetOnDestroy local{&local_destroyed};
    try {
      async_park(ioc, parked, y);
      resumed = true;
    } catch (const std::exception&) {
      caught = true;  // the unwinding is not an ordinary exception
    }
  });
  EXPECT_FALSE(io_context_idle(ioc));
  ASSERT_TRUE(parked);
  EXPECT_FALSE(local_destroyed);
  // Destroying the completion destroys the handler that keeps the coroutine, and its stack is
  // unwound inside this call. The flag is checked without running the context again.
  EXPECT_NO_THROW(parked.reset());
  EXPECT_TRUE(local_destroyed);
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(caught);
  EXPECT_TRUE(io_context_idle(ioc));
}

TEST(Spawn, StartsAtOnceOnlyFromInsideTheIoContext) {
  asio::io_context ioc;
  bool started = false;
  spawn::spawn_coroutine(ioc, [&](yield_context) { started = true; });
  EXPECT_FALSE(started);
  ioc.run();
  EXPECT_TRUE(started);

  // run() left the context stopped, and without a restart the next run() would return at once.
  ioc.restart();
  bool inner_started = false, started_inline = false;
  asio::post(ioc, [&] {
    spawn::spawn_coroutine(ioc, [&](yield_context) { inner_started = true; });
    // Copied right after the spawn, still inside the handler, to tell an immediate start from a
    // queued one.
    started_inline = inner_started;
  });
  ioc.run();
  EXPECT_TRUE(started_inline);
}

TEST(Spawn, ManyCoroutinesOnSeveralThreadsNeverRunConcurrentlyWithThemselves) {
  asio::io_context ioc;
  constexpr int coroutines = 16, rounds = 200;
  std::atomic<int> total{0};
  std::atomic<int> overlaps{0};
  for (int c = 0; c < coroutines; ++c) {
    spawn::spawn_coroutine(ioc, [&](yield_context y) {
      std::atomic<bool> inside{false};
      for (int i = 0; i < rounds; ++i) {
        // inside belongs to one coroutine, so finding it already true means that a second thread
        // is in the same body.
        if (inside.exchange(true)) ++overlaps;
        inside = false;
        error_code ec;
        async_result_of<void(error_code, int)>(ioc, Mode::queued, y[ec], error_code{}, i);
        ++total;
      }
    });
  }
  // Started after the coroutines are spawned, so a runner does not find an empty context and
  // return early.
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { ioc.run(); });
  for (auto& t : runners) t.join();
  EXPECT_EQ(total, coroutines * rounds);
  EXPECT_EQ(overlaps, 0);
}

// Takes the space in its own frame, which noinline keeps apart from the caller's. The volatile
// writes every 256 bytes reach each page of it.
[[gnu::noinline]] int touch_stack(std::size_t bytes) {
  auto* p = static_cast<volatile char*>(alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 256) p[i] = char(i);
  return p[bytes / 2];
}

// Uses at least 1 KiB of stack per level. The addition after the call keeps it from being a tail
// call that would reuse the frame.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = char(depth);
  if (depth == 0) return frame[0];
  return recurse(depth - 1) + frame[0];
}

TEST(Spawn, StackOffersItsFullUsableSize) {
  asio::io_context ioc;
  bool done = false;
  spawn::spawn_coroutine(ioc, [&](yield_context) {
    // 112 of the 128 KiB checked below, leaving 16 KiB for the coroutine's other frames.
    touch_stack(112 * 1024);
    done = true;
  });
  ioc.run();
  EXPECT_TRUE(done);
}

struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  std::string perms;
};

// Lines of the Linux maps file start with begin-end in hex and then the permissions; end is
// exclusive. They are sorted by address, so neighbours in the list are neighbours in memory.
std::vector<Mapping> read_mappings() {
  std::vector<Mapping> maps;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range;
    Mapping m;
    fields >> range >> m.perms;
    auto dash = range.find('-');
    m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    maps.push_back(m);
  }
  return maps;
}

// The coroutine's stack is a writable region of at least 128 KiB directly
// above an inaccessible guard page.
TEST(Spawn, StackSitsAboveAGuardPage) {
  asio::io_context ioc;
  std::uintptr_t local_at = 0;
  std::vector<Mapping> maps;
  spawn::spawn_coroutine(ioc, [&](yield_context) {
    volatile char local = 0;
    local_at = reinterpret_cast<std::uintptr_t>(&local);
    // Read from inside the coroutine, while its stack is still mapped.
    maps = read_mappings();
  });
  ioc.run();
  auto stack = std::find_if(maps.begin(), maps.end(), [&](const Mapping& m) {
    return m.begin <= local_at && local_at < m.end;
  });
  ASSERT_NE(stack, maps.end());
  EXPECT_EQ(stack->perms.substr(0, 2), "rw");
  EXPECT_GE(stack->end - stack->begin, 128u * 1024u);
  ASSERT_NE(stack, maps.begin());
  auto guard = std::prev(stack);
  EXPECT_EQ(guard->end, stack->begin);
  EXPECT_EQ(guard->perms.substr(0, 3), "---");
}

TEST(SpawnDeathTest, StackOverflowFaultsAtOnce) {
  // Makes the child re-execute the test binary instead of carrying on from a plain fork, which is
  // unreliable once threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A thousand frames of over 1 KiB need about 1 MiB. Each level writes to its frame, and the
  // steps are smaller than a page, so the guard page is hit and not jumped over.
  EXPECT_DEATH(
      {
        asio::io_context ioc;
        spawn::spawn_coroutine(ioc, [&](yield_context) { recurse(1000); });
        ioc.run();
      },
      "");
}

}  // namespace
