#include "common/vesk_timer.h"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

using clock_type = vesk::coarse_mono_clock;
using timer_type = vesk::timer<clock_type>;
using namespace std::chrono_literals;

// Far enough ahead that nothing a test schedules there can run during it.
clock_type::time_point far_future() { return clock_type::now() + clock_type::duration(3600s); }
clock_type::time_point past() { return clock_type::time_point(clock_type::duration(1)); }

// Holds the timer thread inside an event function until released, so a test
// can arrange the schedule while nothing else runs.
struct thread_blocker {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};

  std::uint64_t arm(timer_type& t) {
    return t.schedule_event(past(), [this] {
      entered.set_value();
      released.wait();
    });
  }
};

// Records the order in which events ran.
struct journal {
  std::mutex m;
  std::vector<int> ran;
  void add(int i) {
    std::lock_guard l(m);
    ran.push_back(i);
  }
  std::vector<int> get() {
    std::lock_guard l(m);
    return ran;
  }
};

// Returns once every event scheduled before it, at or before `when`, has run.
void drain(timer_type& t, clock_type::time_point when = past()) {
  std::promise<void> done;
  t.schedule_event(when, [&] { done.set_value(); });
  done.get_future().wait();
}

TEST(Timer, IdsStartAtOneAndIncreaseByOne) {
  timer_type t;
  EXPECT_EQ(1u, t.schedule_event(far_future(), [] {}));
  EXPECT_EQ(2u, t.schedule_event(far_future(), [] {}));
  EXPECT_EQ(3u, t.schedule_event(clock_type::duration(3600s), [] {}));
}

TEST(Timer, EqualTimesRunInSchedulingOrderAndEarlierTimesFirst) {
  timer_type t;
  thread_blocker b;
  b.arm(t);
  b.entered.get_future().wait();
  journal j;
  const auto when = clock_type::now();
  const auto earlier = when - clock_type::duration(1000);
  for (int i = 0; i < 5; ++i) {
    t.schedule_event(when, [&j, i] { j.add(i); });
  }
  t.schedule_event(earlier, [&j] { j.add(-1); });
  b.release.set_value();
  drain(t, when);
  EXPECT_EQ((std::vector<int>{-1, 0, 1, 2, 3, 4}), j.get());
}

TEST(Timer, BoundArgumentsArePassed) {
  timer_type t;
  std::promise<int> p;
  t.schedule_event(past(), [&p](int a, int b) { p.set_value(a * b); }, 6, 7);
  EXPECT_EQ(42, p.get_future().get());
}

TEST(Timer, EarlierEventWakesTheThread) {
  // The thread sleeps until the first event, an hour ahead; a new first
  // event must wake it, or this test hangs until ctest's timeout.
  timer_type t;
  std::atomic<bool> late_ran = false;
  t.schedule_event(far_future(), [&] { late_ran = true; });
  std::promise<void> ran;
  t.schedule_event(clock_type::duration(1ms), [&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_FALSE(late_ran);
}

TEST(Timer, CancelReportsOnlyPendingEvents) {
  timer_type t;
  journal j;

  // Pending: true, and it never runs.
  const auto pending = t.schedule_event(far_future(), [&j] { j.add(1); });
  EXPECT_TRUE(t.cancel_event(pending));
  // Cancelled twice: false the second time.
  EXPECT_FALSE(t.cancel_event(pending));

  // Already run: false.
  std::promise<void> ran;
  const auto done = t.schedule_event(past(), [&] { ran.set_value(); });
  ran.get_future().wait();
  drain(t);
  EXPECT_FALSE(t.cancel_event(done));

  // Never scheduled: false, 0 included.
  EXPECT_FALSE(t.cancel_event(0));
  EXPECT_FALSE(t.cancel_event(12345));

  // Running now: false, and its function completes normally.
  thread_blocker b;
  const auto running = b.arm(t);
  b.entered.get_future().wait();
  EXPECT_FALSE(t.cancel_event(running));
  b.release.set_value();
  drain(t);
  EXPECT_TRUE(j.get().empty());
}

TEST(Timer, EventMaySchedulePendingAndCancelFromInside) {
  timer_type t;
  journal j;
  const auto victim = t.schedule_event(far_future(), [&j] { j.add(99); });
  std::promise<bool> cancelled;
  std::promise<void> second;
  t.schedule_event(past(), [&] {
    cancelled.set_value(t.cancel_event(victim));
    t.schedule_event(past(), [&] {
      j.add(2);
      second.set_value();
    });
    j.add(1);
  });
  EXPECT_TRUE(cancelled.get_future().get());
  second.get_future().wait();
  EXPECT_EQ((std::vector<int>{1, 2}), j.get());
}

TEST(Timer, RunningEventReArmsItselfUnderNewIds) {
  timer_type t;
  // The re-armed ids are written only on the timer thread; the first id is
  // kept apart, since the event may run before schedule_event has returned.
  std::vector<std::uint64_t> rearmed;
  std::promise<void> done;
  int runs = 0;
  const auto first = t.schedule_event(past(), [&] {
    if (++runs < 4) {
      rearmed.push_back(t.reschedule_running_event(past()));
    } else {
      done.set_value();
    }
  });
  done.get_future().wait();
  EXPECT_EQ(1u, first);
  EXPECT_EQ((std::vector<std::uint64_t>{2, 3, 4}), rearmed);
  // The last run was not re-armed: nothing is left to cancel.
  EXPECT_FALSE(t.cancel_event(4));
}

TEST(Timer, ReArmedEventCanBeCancelled) {
  timer_type t;
  std::promise<std::uint64_t> rearmed;
  std::atomic<int> runs = 0;
  t.schedule_event(past(), [&] {
    ++runs;
    rearmed.set_value(t.reschedule_running_event(far_future()));
  });
  const auto id = rearmed.get_future().get();
  EXPECT_TRUE(t.cancel_event(id));
  EXPECT_EQ(1, runs);
}

TEST(Timer, DestructionFreesPendingEventsUnrun) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> runs = 0;
  {
    timer_type t;
    for (int i = 0; i < 10; ++i) {
      t.schedule_event(far_future(), [token, &runs] { ++runs; });
    }
    EXPECT_EQ(11, token.use_count());
  }
  EXPECT_EQ(0, runs);
  EXPECT_EQ(1, token.use_count());
}

TEST(Timer, DestructionWaitsForTheRunningEvent) {
  std::atomic<bool> finished = false;
  thread_blocker b;
  std::thread releaser;
  {
    timer_type t;
    t.schedule_event(past(), [&] {
      b.entered.set_value();
      b.released.wait();
      finished = true;
    });
    b.entered.get_future().wait();
    // Released from another thread, possibly while the destructor joins.
    releaser = std::thread([&] { b.release.set_value(); });
  }
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(Timer, CancellingFromADestructorOfACancelledCallableDoesNotDeadlock) {
  // A callable's destructor may use the timer: destruction of cancelled
  // callables happens with the timer's lock released.
  timer_type t;
  const auto other = t.schedule_event(far_future(), [] {});
  struct canceller {
    timer_type* t;
    std::uint64_t id;
    std::shared_ptr<bool> result = std::make_shared<bool>(false);
    ~canceller() {
      if (t) *result = t->cancel_event(id);
    }
    canceller(timer_type* t, std::uint64_t id) : t(t), id(id) {}
    canceller(canceller&& o) noexcept : t(std::exchange(o.t, nullptr)), id(o.id), result(o.result) {}
    void operator()() {}
  };
  canceller c(&t, other);
  auto result = c.result;
  const auto id = t.schedule_event(far_future(), std::move(c));
  EXPECT_TRUE(t.cancel_event(id));
  EXPECT_TRUE(*result);
}

}  // namespace
