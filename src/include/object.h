// Object names and snapshot ids: the two smallest pieces of an object's
// identity, shared by the engine, the messages and the cluster daemon.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include/encoding.h"

// The reserved snapshot ids. VESK_NOSNAP names the live object ("head"),
// VESK_SNAPDIR the per-object snapshot directory.
inline constexpr uint64_t VESK_NOSNAP = static_cast<uint64_t>(-2);
inline constexpr uint64_t VESK_SNAPDIR = static_cast<uint64_t>(-1);

// A snapshot id: a plain 64-bit unsigned value with its own printer.
// Converts to and from uint64_t without change.
struct snapid_t {
  uint64_t val = 0;

  constexpr snapid_t(uint64_t v = 0) noexcept : val(v) {}  // NOLINT: implicit by design
  constexpr operator uint64_t() const noexcept { return val; }
  snapid_t& operator+=(snapid_t o) noexcept {
    val += o.val;
    return *this;
  }
  snapid_t& operator++() noexcept {
    ++val;
    return *this;
  }
  snapid_t& operator--() noexcept {
    --val;
    return *this;
  }
};

namespace vesk {
// Encoded as one u64. Vectors of snapshot ids are read from one contiguous
// span, like the other compact records.
template <>
struct denc_traits<snapid_t> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = true;
  static constexpr std::size_t fixed_size = 8;
  static constexpr std::size_t min_size = 8;
  static void bound_encode(const snapid_t&, std::size_t& p) { p += 8; }
  static void encode(const snapid_t& v, buffer::list::contiguous_appender& p) {
    denc_traits<uint64_t>::encode(v.val, p);
  }
  static void decode(snapid_t& v, buffer::ptr::const_iterator& p) {
    denc_traits<uint64_t>::decode(v.val, p);
  }
};
inline constexpr snapid_t head{VESK_NOSNAP};
inline constexpr snapid_t snapdir{VESK_SNAPDIR};
}  // namespace vesk

// "head" for VESK_NOSNAP, "snapdir" for VESK_SNAPDIR, otherwise lower-case
// hexadecimal without prefix. The stream is left in decimal mode.
std::ostream& operator<<(std::ostream& out, const snapid_t& s);
// "[" the ids as above separated by "," "]".
std::ostream& operator<<(std::ostream& out, const std::vector<snapid_t>& v);

// An object's name.
struct object_t {
  std::string name;

  object_t() = default;
  object_t(const char* s) : name(s) {}              // NOLINT: implicit by design
  object_t(std::string s) : name(std::move(s)) {}   // NOLINT: implicit by design
  object_t(std::string_view s) : name(s) {}         // NOLINT: implicit by design

  void swap(object_t& o) noexcept { name.swap(o.name); }
  void clear() noexcept { name.clear(); }
  bool empty() const noexcept { return name.empty(); }
  const char* c_str() const noexcept { return name.c_str(); }

  friend bool operator==(const object_t&, const object_t&) = default;
  friend std::strong_ordering operator<=>(const object_t& a, const object_t& b) noexcept {
    return a.name.compare(b.name) <=> 0;
  }
};

namespace vesk {
// Encoded as its name (u32 length, then the bytes).
template <>
struct denc_traits<object_t> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 4;
  static void bound_encode(const object_t& v, std::size_t& p) {
    denc_traits<std::string>::bound_encode(v.name, p);
  }
  static void encode(const object_t& v, buffer::list::contiguous_appender& p) {
    denc_traits<std::string>::encode(v.name, p);
  }
  template <class It>
  static void decode(object_t& v, It& p) {
    denc_traits<std::string>::decode(v.name, p);
  }
};
}  // namespace vesk

// The name, escaped (common/escaped.h): it may be an OSD's or another
// client's.
std::ostream& operator<<(std::ostream& out, const object_t& o);

template <>
struct std::hash<object_t> {
  std::size_t operator()(const object_t& o) const noexcept {
    return std::hash<std::string>{}(o.name);
  }
};

// An object name together with a snapshot id: one version of one object.
struct sobject_t {
  object_t oid;
  snapid_t snap;

  sobject_t() = default;
  sobject_t(object_t o, snapid_t s) : oid(std::move(o)), snap(s) {}

  friend bool operator==(const sobject_t&, const sobject_t&) = default;
  friend std::strong_ordering operator<=>(const sobject_t& a, const sobject_t& b) noexcept {
    if (auto c = a.oid <=> b.oid; c != 0) return c;
    return a.snap.val <=> b.snap.val;
  }
};

// The object name, then "/" and the snapshot id.
std::ostream& operator<<(std::ostream& out, const sobject_t& o);
