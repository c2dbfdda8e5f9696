// Turning configured durations (seconds, as a double or a chrono duration)
// into the durations that clocks and timers take, without overflow.
#pragma once

#include <chrono>
#include <cmath>

namespace vesk::common {

// The longest duration a configured timeout or interval stands for: about 31
// years, which is "for ever" in practice. Options that hold durations take it
// as their upper bound, and durations reaching a clock are clamped to it, so
// that a clock's time point plus a configured duration cannot overflow (a
// 64-bit count of nanoseconds lasts about 292 years).
inline constexpr std::chrono::seconds max_config_duration{1'000'000'000};

// Returns `seconds` as a D, clamped to [0, max_config_duration]; a negative
// or NaN value gives 0 and an infinite one the maximum.
template <class D = std::chrono::steady_clock::duration>
D clamp_duration(double seconds) {
  constexpr double most = static_cast<double>(max_config_duration.count());
  if (!(seconds > 0)) return D::zero();
  if (seconds >= most) return std::chrono::duration_cast<D>(max_config_duration);
  return std::chrono::duration_cast<D>(std::chrono::duration<double>(seconds));
}

// The same for a duration already in chrono form.
template <class D = std::chrono::steady_clock::duration, class Rep, class Period>
D clamp_duration(std::chrono::duration<Rep, Period> d) {
  if (d <= d.zero()) return D::zero();
  if (std::chrono::duration_cast<std::chrono::duration<double>>(d) >= max_config_duration)
    return std::chrono::duration_cast<D>(max_config_duration);
  return std::chrono::duration_cast<D>(d);
}

}  // namespace vesk::common
