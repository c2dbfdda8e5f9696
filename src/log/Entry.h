// A log entry: time stamp, creating thread, priority, subsystem and text.
// Callers build the text in a MutableEntry and hand it to Log::submit_entry,
// which copies what it needs before it returns.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "common/StackStringStream.h"

namespace vesk::logging {

// A wall-clock time point in nanoseconds since the Unix epoch, tagged with
// whether it was read from the coarse clock.
struct log_time {
  std::uint64_t ns = 0;
  bool coarse = false;
};

// The clock every entry reads its stamp from; one object program-wide.
class log_clock {
 public:
  using now_fn = log_time (*)();

  // Returns CLOCK_REALTIME_COARSE, tagged coarse.
  static log_time coarse_now();
  // Returns CLOCK_REALTIME, untagged.
  static log_time fine_now();

  log_time now() const { return fn.load(std::memory_order_relaxed)(); }
  // Chooses the clock later entries read (coarse by default).
  void use_coarse() { fn.store(&coarse_now, std::memory_order_relaxed); }
  void use_fine() { fn.store(&fine_now, std::memory_order_relaxed); }

 private:
  std::atomic<now_fn> fn{&coarse_now};
};

class Entry {
 public:
  Entry(short pr, short sub)
      : stamp(clock().now()), thread(::pthread_self()), prio(pr), subsys(sub) {}
  virtual ~Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Returns the entry's text.
  virtual std::string_view strv() const = 0;
  virtual std::size_t size() const = 0;

  // The shared log clock.
  static log_clock& clock() {
    static log_clock clock;
    return clock;
  }

  log_time stamp;
  pthread_t thread;
  short prio;
  short subsys;
};

// An entry whose text is written into a stream borrowed from the thread's
// cache; the stream goes back to the cache when the entry is destroyed.
class MutableEntry : public Entry {
 public:
  MutableEntry(short pr, short sub) : Entry(pr, sub) {}
  ~MutableEntry() override = default;

  std::ostream& get_ostream() { return *cached_stream; }
  std::string_view strv() const override { return cached_stream.strv(); }
  std::size_t size() const override { return strv().size(); }

 private:
  CachedStackStringStream cached_stream;
};

}  // namespace vesk::logging
