#include "neotalvo/cls/fifo/marker.h"

#include <charconv>
#include <cstring>

namespace neotalvo::cls::fifo {

namespace {

constexpr std::size_t field = 20;  // the digits of any uint64, and int64 with its sign

// Writes v into field[0, 20) on the right, filled with '0' on the left. The
// fill comes before a minus sign: "000000000000000000-1" (a fill, not a
// numeric padding).
template <class T>
void put_field(char* out, T v) {
  char digits[field];
  const auto end = std::to_chars(digits, digits + field, v).ptr;
  const auto n = static_cast<std::size_t>(end - digits);
  std::memset(out, '0', field - n);
  std::memcpy(out + field - n, digits, n);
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
