#include "common/Throttle.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/perf_counters.h"

namespace {

// Returns once `n` calls of get() have entered `t` and every one of them
// that must wait is blocked: get() counts itself under the throttle's lock
// and releases that lock only by waiting or returning.
void await_gets(vesk::common::PerfCounters& perf, int idx, std::uint64_t n,
                Throttle& t) {
  while (perf.get(idx) < n) {
    std::this_thread::yield();
  }
  (void)t.get_current();
}

struct perf_throttle {
  vesk::common::PerfCountersCollection collection;
  Throttle t;
  vesk::common::PerfCounters* perf = nullptr;
  int get_started = -1;

  explicit perf_throttle(std::int64_t max) : t("test", max, &collection) {
    collection.with_counters([&](const vesk::common::PerfCounters& p) {
      perf = const_cast<vesk::common::PerfCounters*>(&p);
    });
    for (int i = perf->get_lower_bound() + 1; i < perf->get_upper_bound(); ++i) {
      if (perf->describe(i).name == "get_started") get_started = i;
    }
  }
  void await(std::uint64_t n) { await_gets(*perf, get_started, n, t); }
};

TEST(Throttle, TakeNeverBlocksAndGoesPastTheMaximum) {
  Throttle t("t", 10);
  EXPECT_EQ(8, t.take(8));
  EXPECT_EQ(13, t.take(5));
  EXPECT_FALSE(t.get_or_fail(1));
  EXPECT_EQ(3, t.put(10));
  EXPECT_TRUE(t.get_or_fail(7));
  EXPECT_EQ(10, t.get_current());
}

struct or_fail_case {
  std::int64_t max, held, want;
  bool ok;
};

TEST(Throttle, GetOrFailAddsOnlyWithinTheMaximum) {
  const or_fail_case cases[] = {
      {10, 0, 10, true}, {10, 5, 5, true},  {10, 5, 6, false},
      {10, 0, 11, false}, {10, 0, 0, true}, {0, 1000, 1000000, true},
  };
  for (const auto& c : cases) {
    Throttle t("t", c.max);
    t.take(c.held);
    EXPECT_EQ(c.ok, t.get_or_fail(c.want)) << c.max << " " << c.held << " " << c.want;
    EXPECT_EQ(c.held + (c.ok ? c.want : 0), t.get_current());
  }
}

TEST(Throttle, GetBlocksUntilPutMakesRoom) {
  perf_throttle p(10);
  EXPECT_FALSE(p.t.get(10));  // fits, no wait
  std::atomic<bool> got = false;
  bool waited = false;
  std::thread th([&] {
    waited = p.t.get(5);
    got = true;
  });
  p.await(2);
  EXPECT_FALSE(got);
  EXPECT_EQ(10, p.t.get_current());
  EXPECT_EQ(5, p.t.put(5));
  th.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(10, p.t.get_current());
}

TEST(Throttle, WaitersAreServedInArrivalOrder) {
  perf_throttle p(10);
  p.t.get(10);
  std::thread big([&] { p.t.get(8); });
  p.await(2);
  std::thread small([&] { p.t.get(5); });
  p.await(3);
  // Room for 2: nobody waiting fits, and get_or_fail does not pass the
  // waiters although 1 would fit.
  p.t.put(2);
  EXPECT_FALSE(p.t.get_or_fail(1));
  EXPECT_EQ(8, p.t.get_current());
  // Room for everything: the first in line (8) goes, after which the second
  // (5) no longer fits. Served the other way round, 5 would be held.
  p.t.put(8);
  big.join();
  EXPECT_EQ(8, p.t.get_current());
  p.t.put(8);
  small.join();
  EXPECT_EQ(5, p.t.get_current());
}

TEST(Throttle, OversizedGetIsAdmittedAloneInsteadOfWaitingForever) {
  perf_throttle p(10);
  EXPECT_FALSE(p.t.get(25));
  EXPECT_EQ(25, p.t.get_current());
  std::thread th([&] { p.t.get(30); });
  p.await(2);
  EXPECT_EQ(25, p.t.get_current());
  p.t.put(25);
  th.join();
  EXPECT_EQ(30, p.t.get_current());
}

TEST(Throttle, AsynchronousTakersQueueWithBlockedOnesAndCanWithdraw) {
  perf_throttle p(10);
  std::vector<int> ready;
  Throttle::async_id id = 0;
  // Room now: admitted at once, nothing queued.
  EXPECT_TRUE(p.t.get_async(6, [&] { ready.push_back(0); }, &id)) << "the callback is not called then";
  EXPECT_EQ(6, p.t.get_current());
  Throttle::async_id a = 0, b = 0, c = 0;
  EXPECT_FALSE(p.t.get_async(5, [&] { ready.push_back(1); }, &a));
  // A blocked thread behind it, then two more asynchronous takers.
  std::thread blocked([&] { p.t.get(3); });
  p.await(3);
  EXPECT_FALSE(p.t.get_async(1, [&] { ready.push_back(2); }, &b));
  EXPECT_FALSE(p.t.get_async(1, [&] { ready.push_back(3); }, &c));
  EXPECT_NE(a, b);
  EXPECT_FALSE(p.t.get_or_fail(1)) << "nobody passes the queue";
  // The second one withdraws; the others are served in order as room comes.
  EXPECT_TRUE(p.t.cancel_async(b));
  p.t.put(6);  // 5 goes, then the thread's 3 is signalled
  blocked.join();
  EXPECT_EQ(ready, (std::vector<int>{1, 3}));
  EXPECT_EQ(9, p.t.get_current());
  // Served already: too late to withdraw, and the budget stays taken.
  EXPECT_FALSE(p.t.cancel_async(a));
  EXPECT_FALSE(p.t.cancel_async(c));
  // Withdrawing the head lets the next one in when it fits.
  Throttle::async_id d = 0, e = 0;
  EXPECT_FALSE(p.t.get_async(5, [&] { ready.push_back(4); }, &d));
  EXPECT_FALSE(p.t.get_async(1, [&] { ready.push_back(5); }, &e));
  p.t.put(8);
  EXPECT_EQ(ready, (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(7, p.t.get_current());
  Throttle::async_id f = 0, g = 0;
  EXPECT_FALSE(p.t.get_async(10, [&] { ready.push_back(6); }, &f));
  EXPECT_FALSE(p.t.get_async(2, [&] { ready.push_back(7); }, &g));
  EXPECT_TRUE(p.t.cancel_async(f));
  EXPECT_EQ(ready.back(), 7);
  EXPECT_EQ(9, p.t.get_current());
}

TEST(Throttle, NewMaximumWakesWaiters) {
  perf_throttle p(10);
  p.t.get(10);
  std::thread th([&] { p.t.get(5); });
  p.await(2);
  p.t.reset_max(15);
  th.join();
  EXPECT_EQ(15, p.t.get_current());
  // get's second argument replaces the maximum too.
  EXPECT_FALSE(p.t.get(5, 20));
  EXPECT_EQ(20, p.t.get_max());
}

TEST(Throttle, PublishesItsCountersWhileItLives) {
  vesk::common::PerfCountersCollection c;
  std::vector<std::string> names;
  {
    Throttle t("objecter_bytes", 100, &c);
    t.take(3);
    t.put(1);
    c.with_counters([&](const vesk::common::PerfCounters& p) {
      names.push_back(p.get_name());
      for (int i = p.get_lower_bound() + 1; i < p.get_upper_bound(); ++i) {
        const auto& d = p.describe(i);
        if (d.name == "val") {
          EXPECT_EQ(2u, p.get(i));
        } else if (d.name == "max") {
          EXPECT_EQ(100u, p.get(i));
        } else if (d.name == "take_sum") {
          EXPECT_EQ(3u, p.get(i));
        }
      }
    });
  }
  EXPECT_EQ(std::vector<std::string>{"throttle-objecter_bytes"}, names);
  int left = 0;
  c.with_counters([&](const auto&) { ++left; });
  EXPECT_EQ(0, left);
}

TEST(Throttle, PuttingMoreThanHeldIsFatal) {
  Throttle t("t", 10);
  t.take(2);
  EXPECT_DEATH(t.put(3), "c <= count");
}

}  // namespace
