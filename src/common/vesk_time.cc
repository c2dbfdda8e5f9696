/*
 * Prints time points: the two monotonic clocks share one format in seconds, and the wall clock
 * becomes a UTC date.
 */
#include "common/vesk_time.h"

#include <ostream>

#include <fmt/format.h>

namespace vesk {

namespace {

std::ostream& print_mono(std::ostream& out, std::uint64_t ns) {
  // Padding the fraction to nine digits keeps its value: 1500000 ns prints as "0.001500000s", not
  // "0.1500000s".
  return out << fmt::format("{}.{:09}s", ns / 1000000000ULL, ns % 1000000000ULL);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, coarse_mono_clock::time_point t) {
  return print_mono(out, t.time_since_epoch().count());
}

std::ostream& operator<<(std::ostream& out, mono_clock::time_point t) {
  return print_mono(out, t.time_since_epoch().count());
}

std::ostream& operator<<(std::ostream& out, real_clock::time_point t) {
  const std::uint64_t ns = t.time_since_epoch().count();
  const time_t secs = static_cast<time_t>(ns / 1000000000ULL);
  struct tm tm{};
  // If no calendar date can be made, the raw count is printed instead.
  if (::gmtime_r(&secs, &tm) == nullptr) {
    return out << ns << "ns";
  }
  // struct tm counts years from 1900 and months from 0.
  return out << fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z",
                            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec,
                            ns % 1000000000ULL);
}

}  // namespace vesk
