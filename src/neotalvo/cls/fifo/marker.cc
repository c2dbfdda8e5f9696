#include "neotalvo/cls/fifo/marker.h"

#include <charconv>

#include <fmt/format.h>

namespace neotalvo::cls::fifo {

std::string format_marker(std::int64_t part_num, std::uint64_t ofs) {
  return fmt::format("{:0>20}:{:0>20}", part_num, ofs);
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
