// A timer that runs scheduled functions, one at a time, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

#include <boost/intrusive/set.hpp>

#include "common/vesk_time.h"
#include "include/function2.h"
#include "include/vesk_assert.h"

namespace vesk {

// Runs functions at points in time of the clock TC on the thread "vesk_timer".
// Events run in time order, and in scheduling order for equal times, each with
// the timer's lock released: an event function may schedule and cancel events,
// and may take locks of its own. The timer's lock is a leaf: no foreign code,
// the destructors of scheduled callables included, runs while it is held, so
// callers may hold their own locks when they schedule or cancel.
//
// Event functions must not throw; nothing on the timer thread catches.
template <typename TC>
class timer {
 public:
  using time_point = typename TC::time_point;
  using duration = typename TC::duration;

 private:
  using sh = boost::intrusive::set_member_hook<
      boost::intrusive::link_mode<boost::intrusive::normal_link>>;

  // One scheduled call. Owned by the timer while pending or running; a
  // pending event is linked into both sets, a running one into neither.
  struct event {
    time_point time;
    std::uint64_t id;
    fu2::unique_function<void()> function;
    sh schedule_link;
    sh event_link;

    event(time_point time, std::uint64_t id, fu2::unique_function<void()> f)
        : time(time), id(id), function(std::move(f)) {}
  };

  // Due order: by time, then by id, so equal times run in scheduling order.
  struct schedule_compare {
    bool operator()(const event& a, const event& b) const noexcept {
      if (a.time == b.time) {
        return a.id < b.id;
      }
      return a.time < b.time;
    }
  };

 public:
  // Key extractor of the id-keyed set.
  struct id_key {
    using type = std::uint64_t;
    const type& operator()(const event& e) const noexcept { return e.id; }
  };

 private:
  using schedule_type = boost::intrusive::set<
      event,
      boost::intrusive::member_hook<event, sh, &event::schedule_link>,
      boost::intrusive::constant_time_size<false>,
      boost::intrusive::compare<schedule_compare>>;
  using event_set_type = boost::intrusive::set<
      event, boost::intrusive::member_hook<event, sh, &event::event_link>,
      boost::intrusive::constant_time_size<false>,
      boost::intrusive::key_of_value<id_key>>;

  schedule_type schedule;  // guarded by lock
  event_set_type events;   // guarded by lock
  std::mutex lock;
  std::condition_variable cond;
  event* running = nullptr;   // guarded by lock
  std::uint64_t next_id = 0;  // guarded by lock; the last id given out
  bool suspended = false;     // guarded by lock
  std::thread thread;

 public:
  // Starts the timer thread.
  timer() {
    thread = std::thread(&timer::timer_thread, this);
    (void)::pthread_setname_np(thread.native_handle(), "vesk_timer");
  }

  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  // Stops the thread, waiting for an event function that is running to
  // return, then frees every pending event without running it.
  ~timer() {
    {
      std::unique_lock l(lock);
      if (!suspended) {
        suspended = true;
        cond.notify_one();
        l.unlock();
        thread.join();
      }
    }
    // Unlink under the lock; destroy the callables after releasing it.
    event_set_type doomed;
    {
      std::lock_guard l(lock);
      doomed.swap(events);
      schedule.clear();
    }
    while (!doomed.empty()) {
      event& e = *doomed.begin();
      doomed.erase(doomed.begin());
      delete &e;
    }
  }

  // Schedules f(args...) to run at `when` and returns the event's id, unique
  // within this timer (the first is 1). A time already past runs on the
  // thread's next pass. Callable from any thread, event functions included.
  template <typename Callable, typename... Args>
  std::uint64_t schedule_event(time_point when, Callable&& f, Args&&... args) {
    fu2::unique_function<void()> fn = bind_call(std::forward<Callable>(f),
                                                std::forward<Args>(args)...);
    std::lock_guard l(lock);
    const std::uint64_t id = ++next_id;
    event* e = new event(when, id, std::move(fn));
    auto [it, inserted] = schedule.insert(*e);
    (void)inserted;
    events.insert(*e);
    if (it == schedule.begin()) {
      cond.notify_one();
    }
    return id;
  }

  // As above, due `dur` after now.
  template <typename Callable, typename... Args>
  std::uint64_t schedule_event(duration dur, Callable&& f, Args&&... args) {
    const time_point when = TC::now() + dur;
    return schedule_event(when, std::forward<Callable>(f),
                          std::forward<Args>(args)...);
  }

  // Returns true when the event `id` was pending: it is then freed and will
  // not run. Returns false when no pending event has that id: never
  // scheduled, already run, running now, or already cancelled.
  bool cancel_event(std::uint64_t id) {
    event* e = nullptr;
    {
      std::lock_guard l(lock);
      auto p = events.find(id);
      if (p == events.end()) {
        return false;
      }
      e = &*p;
      events.erase(p);
      schedule.erase(schedule.iterator_to(*e));
    }
    delete e;
    return true;
  }

  // Re-arms the event whose function is running, at `when`, under a new id,
  // which it returns; the function object is kept and runs again then.
  // Requires: called from inside the function of the running event.
  std::uint64_t reschedule_running_event(time_point when) {
    std::lock_guard l(lock);
    vesk_assert(running != nullptr);
    event* e = running;
    e->time = when;
    e->id = ++next_id;
    schedule.insert(*e);
    events.insert(*e);
    running = nullptr;
    return e->id;
  }

 private:
  template <typename Callable, typename... Args>
  static fu2::unique_function<void()> bind_call(Callable&& f, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return fu2::unique_function<void()>(std::forward<Callable>(f));
    } else {
      // The bound arguments are passed as lvalues: a re-armed event calls
      // its function again with the same arguments.
      return [f = std::forward<Callable>(f),
              ... args = std::forward<Args>(args)]() mutable {
        std::invoke(f, args...);
      };
    }
  }

  void timer_thread() {
    std::unique_lock l(lock);
    while (!suspended) {
      const time_point now = TC::now();
      while (!schedule.empty()) {
        auto p = schedule.begin();
        if (p->time > now) {
          break;
        }
        event& e = *p;
        schedule.erase(p);
        events.erase(events.iterator_to(e));
        running = &e;
        l.unlock();
        e.function();
        l.lock();
        if (running == &e) {
          running = nullptr;
          // Not re-armed: free it, running its destructors unlocked.
          l.unlock();
          delete &e;
          l.lock();
        }
      }
      if (suspended) {
        break;
      }
      if (schedule.empty()) {
        cond.wait(l);
      } else {
        // The first event may have become due while earlier ones ran: a
        // deadline already past means no wait at all, never an unsigned
        // wrap-around to an endless one. Very long waits are capped; the
        // loop recomputes after waking.
        const time_point due = schedule.begin()->time;
        const time_point cnow = TC::now();
        std::uint64_t ns = due > cnow ? (due - cnow).count() : 0;
        constexpr std::uint64_t max_wait = 3600ULL * 1000000000ULL;
        if (ns > max_wait) {
          ns = max_wait;
        }
        cond.wait_until(l, std::chrono::steady_clock::now() +
                               std::chrono::nanoseconds(ns));
      }
    }
  }
};

}  // namespace vesk
