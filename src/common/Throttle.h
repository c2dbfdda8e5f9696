// A budget shared by concurrent users: each takes some before it works and
// puts it back after.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace vesk::common {
class PerfCounters;
class PerfCountersCollection;
class VeskContext;
}  // namespace vesk::common

// Counts units in use against a maximum (0: no maximum). Blocked takers are
// served in the order they came, so a large request is not starved by a
// stream of small ones.
class Throttle {
 public:
  // With `perf` set, the throttle publishes counters named
  // "throttle-<name>" in that collection for its lifetime.
  Throttle(std::string name, std::int64_t max,
           vesk::common::PerfCountersCollection* perf = nullptr);
  // As above, publishing in the context's collection when `use_perf`.
  Throttle(vesk::common::VeskContext* vct, std::string name, std::int64_t max,
           bool use_perf = true);
  ~Throttle();

  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Adds c without blocking, even beyond the maximum; returns the new count.
  // Requires: c >= 0.
  std::int64_t take(std::int64_t c = 1);

  // Adds c and returns true if the count then stays within the maximum and
  // nobody is waiting ahead; otherwise adds nothing and returns false.
  // Requires: c >= 0.
  bool get_or_fail(std::int64_t c = 1);

  // Blocks until c can be added, then adds it; returns true if it had to
  // wait. A request larger than the maximum is admitted once nothing else is
  // held, instead of waiting forever. A nonzero m first replaces the
  // maximum. Requires: c >= 0, m >= 0.
  bool get(std::int64_t c = 1, std::int64_t m = 0);

  // The form of get for a thread that must not block (an I/O thread serving
  // other peers too). When get would not wait, adds c and returns true.
  // Otherwise queues on_ready behind the takers already waiting and returns
  // false; once its turn comes and c fits, c is added and on_ready is called
  // by the thread that made room (put, reset_max, cancel_async), with this
  // throttle's lock held: on_ready must only hand the work on (post it) and
  // must not call the throttle. `*id` names the waiter for cancel_async.
  // Requires: c >= 0.
  using async_id = std::uint64_t;
  bool get_async(std::int64_t c, std::move_only_function<void()> on_ready, async_id* id);
  // Withdraws a waiter of get_async. Returns true when it was still queued
  // (on_ready is never called); false when its budget was added already and
  // on_ready has returned. Either way the throttle holds no reference to it
  // any more.
  bool cancel_async(async_id id);

  // Subtracts c and wakes the first blocked taker; returns the new count.
  // Requires: 0 <= c <= the current count.
  std::int64_t put(std::int64_t c = 1);

  // Replaces the maximum and wakes the first blocked taker.
  void reset_max(std::int64_t m);

  std::int64_t get_current() const;
  std::int64_t get_max() const;
  const std::string& get_name() const noexcept { return name; }

 private:
  // A blocked taker: a thread waiting in get (on_ready empty), or a waiter
  // of get_async.
  struct waiter {
    std::condition_variable cond;
    std::int64_t c = 0;
    std::move_only_function<void()> on_ready;
    async_id id = 0;
  };

  bool _should_wait(std::int64_t c) const;
  // Serves the head of the queue: admits asynchronous waiters for as long as
  // they fit, then signals a blocked thread at the head.
  void _wake_first();
  void _count_get(std::int64_t c);
  void _update_gauges();

  const std::string name;
  vesk::common::PerfCountersCollection* const collection;
  std::unique_ptr<vesk::common::PerfCounters> logger;

  mutable std::mutex lock;
  std::int64_t count = 0;                    // guarded by lock
  std::int64_t max;                          // guarded by lock
  std::list<waiter> waiters;  // guarded by lock; FIFO
  async_id next_async_id = 1;  // guarded by lock
};
