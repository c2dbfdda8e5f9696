// The OSD protocol's object id: name, snapshot, placement hash, pool,
// namespace and locator key, with the total order that listings, backoff
// ranges and cursors use.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>

#include "include/encoding.h"
#include "include/object.h"

// Returns v with the order of its eight nibbles reversed.
constexpr uint32_t reverse_nibbles(uint32_t v) noexcept {
  v = ((v & 0x0f0f0f0fu) << 4) | ((v & 0xf0f0f0f0u) >> 4);
  v = ((v & 0x00ff00ffu) << 8) | ((v & 0xff00ff00u) >> 8);
  return (v << 16) | (v >> 16);
}

// Returns v with the order of its 32 bits reversed.
constexpr uint32_t reverse_bits(uint32_t v) noexcept {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  return reverse_nibbles(v);
}

// Invariants: the two caches always follow hash; key is empty whenever it
// would equal oid.name; max is set only on the maximum id (get_max), which is
// a default id with max set.
//
// Ordering (cmp): the maximum id after everything; then pool; then the
// bit-reversed hash, so that the objects of one placement group (the low bits
// of the hash) form one contiguous range; then namespace; then the effective
// key (key, or the name when key is empty); then the name; then snapshot.
struct hobject_t {
  object_t oid;
  snapid_t snap;

 private:
  uint32_t hash = 0;
  bool max = false;
  uint32_t nibble_reversed_hash = 0;
  uint32_t bit_reversed_hash = 0;

 public:
  int64_t pool = std::numeric_limits<int64_t>::min();
  std::string name_space;

 private:
  std::string key;

 public:
  hobject_t() = default;
  hobject_t(object_t oid, const std::string& key, snapid_t snap, uint32_t hash, int64_t pool,
            std::string name_space);
  hobject_t(const hobject_t&) = default;
  hobject_t(hobject_t&&) noexcept = default;
  hobject_t& operator=(const hobject_t&) = default;
  hobject_t& operator=(hobject_t&&) noexcept = default;

  // The maximum id: a default id with max set; orders after every other id.
  static hobject_t get_max() {
    hobject_t h;
    h.max = true;
    return h;
  }

  // Returns max. Asserts that an id with max set is exactly the maximum id;
  // the decoder never lets a broken one in from the wire.
  bool is_max() const;
  // The minimum id: the default id.
  bool is_min() const noexcept;

  uint32_t get_hash() const noexcept { return hash; }
  // Sets the hash and both caches.
  void set_hash(uint32_t h) noexcept {
    hash = h;
    nibble_reversed_hash = reverse_nibbles(h);
    bit_reversed_hash = reverse_bits(h);
  }
  uint32_t get_nibblewise_key() const noexcept { return nibble_reversed_hash; }
  uint32_t get_bitwise_key() const noexcept { return bit_reversed_hash; }

  const std::string& get_key() const noexcept { return key; }
  // Stores k, or empty when k equals the name.
  void set_key(const std::string& k) {
    if (k == oid.name) {
      key.clear();
    } else {
      key = k;
    }
  }
  // The string the placement hash is computed from: the key, or the name.
  const std::string& get_effective_key() const noexcept { return key.empty() ? oid.name : key; }
  const std::string& get_namespace() const noexcept { return name_space; }
  int64_t get_pool() const noexcept { return pool; }
  snapid_t get_snap() const noexcept { return snap; }

  bool is_head() const noexcept { return snap == VESK_NOSNAP; }

  // A text form that parse reads back exactly, for every id including the
  // maximum ("MAX"). Fields are escaped so that any bytes round-trip.
  std::string to_str() const;
  // Parses to_str's form into *this. Returns false (and leaves *this as it
  // was) when s is not such a text.
  bool parse(std::string_view s);

  // hobject_t :=
  //    versioned struct v1, compat 1:
  //      string name, string key, u64 snap, u32 hash, u8 max,
  //      i64 pool, string namespace
  void encode(vesk::buffer::list& bl) const;
  // Throws end_of_buffer or malformed_input; an id with max set and any other
  // field differing from the maximum id is rejected as malformed.
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const hobject_t& a, const hobject_t& b) noexcept {
    return a.hash == b.hash && a.oid == b.oid && a.key == b.key && a.snap == b.snap &&
           a.pool == b.pool && a.max == b.max && a.name_space == b.name_space;
  }
  friend int cmp(const hobject_t& l, const hobject_t& r) noexcept;
  friend bool operator<(const hobject_t& l, const hobject_t& r) noexcept { return cmp(l, r) < 0; }
  friend bool operator<=(const hobject_t& l, const hobject_t& r) noexcept { return cmp(l, r) <= 0; }
  friend bool operator>(const hobject_t& l, const hobject_t& r) noexcept { return cmp(l, r) > 0; }
  friend bool operator>=(const hobject_t& l, const hobject_t& r) noexcept { return cmp(l, r) >= 0; }

  void swap(hobject_t& o) noexcept;
};

// Negative, zero or positive as l orders before, with or after r.
int cmp(const hobject_t& l, const hobject_t& r) noexcept;

// The printed form is to_str's.
std::ostream& operator<<(std::ostream& out, const hobject_t& o);

template <>
struct std::hash<hobject_t> {
  std::size_t operator()(const hobject_t& o) const noexcept;
};
