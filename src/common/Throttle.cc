/*
 * Limits how much may be held at once, with count as the amount taken and max as the limit (0 for
 * none). Requests that do not fit join one first-come queue shared by blocking callers and
 * callbacks, and only its head is ever tried, so a small request cannot overtake a large one.
 * Returning slots, changing the limit or cancelling the head calls _wake_first, which grants
 * callbacks directly or notifies a blocked thread. The lock guards count, max and the queue.
 */
#include "common/Throttle.h"

#include "common/perf_counters.h"
#include "common/vesk_context.h"
#include "include/vesk_assert.h"

namespace {

enum {
  // First and last only bound the range; new counters go between them.
  l_throttle_first = 532430,
  l_throttle_val,
  l_throttle_max,
  l_throttle_get_started,
  l_throttle_get,
  l_throttle_get_sum,
  l_throttle_get_or_fail_fail,
  l_throttle_get_or_fail_success,
  l_throttle_take,
  l_throttle_take_sum,
  l_throttle_put,
  l_throttle_put_sum,
  l_throttle_last,
};

}  // namespace

Throttle::Throttle(std::string n, std::int64_t m,
                   vesk::common::PerfCountersCollection* perf)
    : name(std::move(n)), collection(perf), max(m) {
  vesk_assert(m >= 0);
  if (collection) {
    // Uses the member name, because n has been moved from.
    vesk::common::PerfCountersBuilder b("throttle-" + name, l_throttle_first,
                                        l_throttle_last);
    b.add_u64(l_throttle_val, "val", "Currently taken slots");
    b.add_u64(l_throttle_max, "max", "Max allowed slots");
    b.add_u64_counter(l_throttle_get_started, "get_started",
                      "Number of get calls, increased before wait");
    b.add_u64_counter(l_throttle_get, "get", "Gets");
    b.add_u64_counter(l_throttle_get_sum, "get_sum", "Got data");
    b.add_u64_counter(l_throttle_get_or_fail_fail, "get_or_fail_fail",
                      "Get blocked during get_or_fail");
    b.add_u64_counter(l_throttle_get_or_fail_success, "get_or_fail_success",
                      "Successful get during get_or_fail");
    b.add_u64_counter(l_throttle_take, "take", "Takes");
    b.add_u64_counter(l_throttle_take_sum, "take_sum", "Taken data");
    b.add_u64_counter(l_throttle_put, "put", "Puts");
    b.add_u64_counter(l_throttle_put_sum, "put_sum", "Put data");
    logger.reset(b.create_perf_counters());
    logger->set(l_throttle_max, static_cast<std::uint64_t>(max));
    collection->add(logger.get());
  }
}

Throttle::Throttle(vesk::common::VeskContext* vct, std::string n,
                   std::int64_t m, bool use_perf)
    : Throttle(std::move(n), m,
               use_perf ? vct->get_perfcounters_collection() : nullptr) {}

Throttle::~Throttle() {
  {
    std::lock_guard l(lock);
    // Destroying a throttle someone still waits on would leave the waiter
    // blocked on freed memory.
    vesk_assert(waiters.empty());
  }
  if (collection) {
    // The collection was given a raw pointer, so it must drop it before logger is destroyed.
    collection->remove(logger.get());
  }
}

// Requires the lock. With max 10 and count 8, a request for 2 proceeds and one for 3 waits; one
// for 15 waits until count is 0.
bool Throttle::_should_wait(std::int64_t c) const {
  if (max == 0) {
    return false;
  }
  if (c <= max) {
    return count + c > max;
  }
  // Larger than the whole budget: goes alone, once nothing else is held.
  return count > 0;
}

// Requires the lock. A blocked thread at the head is only notified: it rechecks and takes its
// slots itself, then calls this again for the next in line. Callbacks are granted here in a loop
// until one does not fit.
void Throttle::_wake_first() {
  while (!waiters.empty()) {
    waiter& w = waiters.front();
    if (!w.on_ready) {
      w.cond.notify_one();
      return;
    }
    if (_should_wait(w.c)) {
      return;
    }
    count += w.c;
    _count_get(w.c);
    _update_gauges();
    // Moved out before pop_front destroys the waiter. The callback runs under the lock with its
    // slots already counted, so it must not wait for anything that needs this throttle.
    auto ready = std::move(w.on_ready);
    waiters.pop_front();
    ready();
  }
}

void Throttle::_count_get(std::int64_t c) {
  if (logger) {
    logger->inc(l_throttle_get);
    logger->inc(l_throttle_get_sum, static_cast<std::uint64_t>(c));
  }
}

void Throttle::_update_gauges() {
  if (logger) {
    logger->set(l_throttle_val, static_cast<std::uint64_t>(count));
  }
}

// Never waits and may push count above max; later gets then wait until enough is put back.
std::int64_t Throttle::take(std::int64_t c) {
  vesk_assert(c >= 0);
  std::lock_guard l(lock);
  count += c;
  if (logger) {
    logger->inc(l_throttle_take);
    logger->inc(l_throttle_take_sum, static_cast<std::uint64_t>(c));
  }
  _update_gauges();
  return count;
}

bool Throttle::get_or_fail(std::int64_t c) {
  vesk_assert(c >= 0);
  std::lock_guard l(lock);
  // Unlike get, a request above a nonzero max fails here even when nothing is held. Fitting is not
  // enough either: queued waiters go first.
  const bool fits = max == 0 || count + c <= max;
  if (!fits || !waiters.empty()) {
    if (logger) {
      logger->inc(l_throttle_get_or_fail_fail);
    }
    return false;
  }
  count += c;
  if (logger) {
    logger->inc(l_throttle_get_or_fail_success);
    logger->inc(l_throttle_get);
    logger->inc(l_throttle_get_sum, static_cast<std::uint64_t>(c));
  }
  _update_gauges();
  return true;
}

// A nonzero m replaces the limit before the request is judged. Returns whether the caller had to
// wait.
bool Throttle::get(std::int64_t c, std::int64_t m) {
  vesk_assert(c >= 0);
  vesk_assert(m >= 0);
  std::unique_lock l(lock);
  if (logger) {
    logger->inc(l_throttle_get_started);
  }
  if (m != 0 && m != max) {
    max = m;
    if (logger) {
      logger->set(l_throttle_max, static_cast<std::uint64_t>(max));
    }
    // Those already queued get the first chance at the new limit.
    _wake_first();
  }
  bool waited = false;
  if (!waiters.empty() || _should_wait(c)) {
    waited = true;
    auto me = waiters.emplace(waiters.end());
    me->c = c;
    // Both conditions are rechecked on each wakeup. With max 10, count 10 and waiters for 3 and 4,
    // put(8) leaves 2; the first takes count to 5, then wakes the second, which takes it to 9.
    me->cond.wait(l, [&] { return waiters.begin() == me && !_should_wait(c); });
    // Leaves the queue before the final _wake_first, so the next waiter is the head.
    waiters.erase(me);
  }
  count += c;
  _count_get(c);
  _update_gauges();
  // The next in line may fit in what is left.
  _wake_first();
  return waited;
}

// On true the slots are taken, on_ready is dropped uncalled and id is not written. on_ready must
// not be empty, since an empty one marks a blocking waiter.
bool Throttle::get_async(std::int64_t c, std::move_only_function<void()> on_ready, async_id* id) {
  vesk_assert(c >= 0);
  std::lock_guard l(lock);
  if (logger) {
    logger->inc(l_throttle_get_started);
  }
  if (waiters.empty() && !_should_wait(c)) {
    count += c;
    _count_get(c);
    _update_gauges();
    return true;
  }
  waiter& w = waiters.emplace_back();
  w.c = c;
  w.on_ready = std::move(on_ready);
  // The id is stored under the lock, so it is set before the callback can run.
  w.id = next_async_id++;
  *id = w.id;
  return false;
}

// False means no such request is queued. If it was already granted, its slots are counted and
// still have to be put back.
bool Throttle::cancel_async(async_id id) {
  std::lock_guard l(lock);
  for (auto i = waiters.begin(); i != waiters.end(); ++i) {
    if (i->on_ready && i->id == id) {
      // Read before erase invalidates the iterator. Removing a waiter behind the head frees
      // nobody.
      const bool head = i == waiters.begin();
      waiters.erase(i);
      // The next in line may fit where this one did not.
      if (head) {
        _wake_first();
      }
      return true;
    }
  }
  return false;
}

std::int64_t Throttle::put(std::int64_t c) {
  vesk_assert(c >= 0);
  std::lock_guard l(lock);
  // More than is held cannot be returned.
  vesk_assert(c <= count);
  count -= c;
  if (c > 0) {
    _wake_first();
  }
  if (logger) {
    logger->inc(l_throttle_put);
    logger->inc(l_throttle_put_sum, static_cast<std::uint64_t>(c));
  }
  _update_gauges();
  // Includes callbacks granted just above: with max 10, count 10 and a callback waiting for 4,
  // put(6) returns 8.
  return count;
}

// Lowering the limit takes nothing back; count may stay above it until puts bring it down.
void Throttle::reset_max(std::int64_t m) {
  vesk_assert(m >= 0);
  std::lock_guard l(lock);
  max = m;
  if (logger) {
    logger->set(l_throttle_max, static_cast<std::uint64_t>(max));
  }
  _wake_first();
}

std::int64_t Throttle::get_current() const {
  std::lock_guard l(lock);
  return count;
}

std::int64_t Throttle::get_max() const {
  std::lock_guard l(lock);
  return max;
}
