// A budget shared by concurrent users: each takes some before it works and
// puts it back after.
#pragma once

#include <condition_variable>
#include <cstdint>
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

  // Subtracts c and wakes the first blocked taker; returns the new count.
  // Requires: 0 <= c <= the current count.
  std::int64_t put(std::int64_t c = 1);

  // Replaces the maximum and wakes the first blocked taker.
  void reset_max(std::int64_t m);

  std::int64_t get_current() const;
  std::int64_t get_max() const;
  const std::string& get_name() const noexcept { return name; }

 private:
  bool _should_wait(std::int64_t c) const;
  void _wake_first();
  void _update_gauges();

  const std::string name;
  vesk::common::PerfCountersCollection* const collection;
  std::unique_ptr<vesk::common::PerfCounters> logger;

  mutable std::mutex lock;
  std::int64_t count = 0;                    // guarded by lock
  std::int64_t max;                          // guarded by lock
  std::list<std::condition_variable> waiters;  // guarded by lock; FIFO
};
