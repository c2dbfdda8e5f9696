// Clocks of the program. Every clock counts nanoseconds in an unsigned 64-bit
// integer, so time points and durations can be stored, encoded and compared
// without conversions; arithmetic on them is unsigned.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>

namespace vesk {

namespace detail {

// Returns the reading of the given POSIX clock in nanoseconds.
inline std::uint64_t read_clock_ns(clockid_t id) noexcept {
  struct timespec ts;
  ::clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace detail

// Wall-clock time: nanoseconds since the Unix epoch. Every time stamp the
// client keeps (modification times, records written to objects) is one.
struct real_clock {
  using rep = std::uint64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<real_clock>;
  static constexpr bool is_steady = false;

  static time_point now() noexcept {
    return time_point(duration(detail::read_clock_ns(CLOCK_REALTIME)));
  }

  // Returns the time point of whole seconds and nanoseconds since the epoch.
  static constexpr time_point from_timespec(const struct timespec& ts) noexcept {
    return time_point(duration(static_cast<rep>(ts.tv_sec) * 1000000000ULL +
                               static_cast<rep>(ts.tv_nsec)));
  }
  static constexpr struct timespec to_timespec(time_point t) noexcept {
    const rep ns = t.time_since_epoch().count();
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ULL);
    return ts;
  }
  static constexpr time_t to_time_t(time_point t) noexcept {
    return static_cast<time_t>(t.time_since_epoch().count() / 1000000000ULL);
  }
  static constexpr time_point from_time_t(time_t t) noexcept {
    return time_point(duration(static_cast<rep>(t) * 1000000000ULL));
  }
};

// Monotonic time (CLOCK_MONOTONIC), for measuring intervals precisely.
struct mono_clock {
  using rep = std::uint64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<mono_clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(duration(detail::read_clock_ns(CLOCK_MONOTONIC)));
  }
};

// Monotonic time read from CLOCK_MONOTONIC_COARSE: as cheap as reading memory,
// precise only to the kernel's tick. Used for timers, laggy checks and send
// stamps, where a few milliseconds do not matter.
struct coarse_mono_clock {
  using rep = std::uint64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<coarse_mono_clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(duration(detail::read_clock_ns(CLOCK_MONOTONIC_COARSE)));
  }
};

// Print a monotonic time point as seconds since the clock's origin with
// nanoseconds ("12345.000000678s"), and a real-clock time point as a UTC date
// ("2026-12-17T19:28:00.123456789Z").
std::ostream& operator<<(std::ostream& out, coarse_mono_clock::time_point t);
std::ostream& operator<<(std::ostream& out, mono_clock::time_point t);
std::ostream& operator<<(std::ostream& out, real_clock::time_point t);

}  // namespace vesk
