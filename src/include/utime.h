// A wall-clock time stamp as the cluster records carry it: seconds and
// nanoseconds since the epoch, 32 bits each.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include "include/encoding.h"

// Holds a time stamp as two separate 32-bit counts and gives it an ordering, a text form and an
// 8-byte encoding, each taking seconds before nanoseconds. Nothing here normalises the pair, so a
// nanosecond count of a billion or more stays as given.
struct utime_t {
  uint32_t tv_sec = 0;
  uint32_t tv_nsec = 0;

  constexpr utime_t() noexcept = default;
  constexpr utime_t(uint32_t s, uint32_t ns) noexcept : tv_sec(s), tv_nsec(ns) {}

  uint32_t sec() const noexcept { return tv_sec; }
  uint32_t nsec() const noexcept { return tv_nsec; }
  bool is_zero() const noexcept { return tv_sec == 0 && tv_nsec == 0; }

  friend bool operator==(const utime_t&, const utime_t&) = default;
  // Members compare in declaration order, so {1, 999999999} sorts before {2, 0}.
  friend auto operator<=>(const utime_t&, const utime_t&) = default;
};

// seconds "." nanoseconds (nine digits)
inline std::ostream& operator<<(std::ostream& out, const utime_t& t) {
  char buf[32];
  // Zero padding keeps the fraction's place value: 5 s and 42 ns print as 5.000000042.
  std::snprintf(buf, sizeof(buf), "%u.%09u", t.tv_sec, t.tv_nsec);
  return out << buf;
}

// utime_t := u32 seconds, u32 nanoseconds
template <>
struct vesk::denc_traits<utime_t> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = 8;
  static constexpr std::size_t min_size = 8;
  static void bound_encode(const utime_t&, std::size_t& p) { p += 8; }
  static void encode(const utime_t& v, buffer::list::contiguous_appender& p) {
    // decode must read the two fields in this same order.
    denc_traits<uint32_t>::encode(v.tv_sec, p);
    denc_traits<uint32_t>::encode(v.tv_nsec, p);
  }
  template <class It>
  static void decode(utime_t& v, It& p) {
    denc_traits<uint32_t>::decode(v.tv_sec, p);
    denc_traits<uint32_t>::decode(v.tv_nsec, p);
  }
};
