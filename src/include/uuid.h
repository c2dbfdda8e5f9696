// A 16-byte universally unique id (a cluster's fsid), encoded as its 16 raw
// bytes.
#pragma once

#include <compare>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "include/encoding.h"

struct uuid_d {
  boost::uuids::uuid uuid{};

  // Returns a new random id.
  static uuid_d generate_random();
  // Parses the text form of an id. Returns false (and leaves the id unchanged)
  // when s is not one.
  bool parse(std::string_view s);
  // The canonical lower-case text form.
  std::string to_string() const;
  bool is_zero() const noexcept { return uuid.is_nil(); }
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(uuid.data); }

  friend bool operator==(const uuid_d& a, const uuid_d& b) noexcept { return a.uuid == b.uuid; }
  friend std::strong_ordering operator<=>(const uuid_d& a, const uuid_d& b) noexcept {
    int c = std::memcmp(a.uuid.data, b.uuid.data, 16);
    return c <=> 0;
  }
};

std::ostream& operator<<(std::ostream& out, const uuid_d& u);

template <>
struct vesk::denc_traits<uuid_d> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = 16;
  static constexpr std::size_t min_size = 16;
  static void bound_encode(const uuid_d&, std::size_t& p) { p += 16; }
  static void encode(const uuid_d& v, buffer::list::contiguous_appender& p) { p.append(v.bytes(), 16); }
  template <class It>
  static void decode(uuid_d& v, It& p) {
    p.copy(16, reinterpret_cast<char*>(v.uuid.data));
  }
};
