#include "neotalvo/cls/fifo/marker.h"

#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>

namespace neotalvo::cls::fifo {

namespace {

constexpr std::size_t field = 20;  // the digits of any uint64, and int64 with its sign

// The two digits of each number below 100, "00" to "99".
constexpr auto digit_pairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes the decimal digits of v to end at out + field, two at a time,
// then fills what is left of the field on the left with '0'. A minus sign
// comes after the fill: "000000000000000000-1" (a fill, not a numeric
// padding).
template <class T>
void put_field(char* out, T v) {
  char* p = out + field;
  std::uint64_t u = static_cast<std::uint64_t>(v);
  bool negative = false;
  if constexpr (std::is_signed_v<T>) negative = v < 0;
  if (negative) u = 0 - u;
  while (u >= 100) {
    p -= 2;
    std::memcpy(p, &digit_pairs[2 * (u % 100)], 2);
    u /= 100;
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, &digit_pairs[2 * u], 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  if (negative) *--p = '-';
  std::memset(out, '0', static_cast<std::size_t>(p - out));
}

}  // namespace

// A listing makes one marker per entry: written in place into the one
// string it returns, without formatting machinery or a temporary.
std::string format_marker(std::int64_t part_num, std::uint64_t ofs) {
  std::string m(2 * field + 1, ':');
  put_field(m.data(), part_num);
  put_field(m.data() + field + 1, ofs);
  return m;
}

namespace {

// Parses all of s as a number of type T: from_chars takes no plus sign, no
// blanks, and a minus sign only for signed types.
template <class T>
std::optional<T> parse_whole(std::string_view s) {
  T v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::uint64_t>> parse_marker(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto part = parse_whole<std::int64_t>(s.substr(0, colon));
  auto ofs = parse_whole<std::uint64_t>(s.substr(colon + 1));
  if (!part || !ofs) return std::nullopt;
  return std::pair{*part, *ofs};
}

}  // namespace neotalvo::cls::fifo
