// Space and usage statistics that the monitors report to clients.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "include/encoding.h"

// Space figures of the cluster or of one pool.
// vesk_statfs := u64 kb, u64 kb_used, u64 kb_avail, u64 num_objects  (32 bytes)
struct vesk_statfs {
  std::uint64_t kb = 0;
  std::uint64_t kb_used = 0;
  std::uint64_t kb_avail = 0;
  std::uint64_t num_objects = 0;

  void encode(vesk::buffer::list& bl) const {
    vesk::encode(kb, bl);
    vesk::encode(kb_used, bl);
    vesk::encode(kb_avail, bl);
    vesk::encode(num_objects, bl);
  }
  void decode(vesk::buffer::list::const_iterator& p) {
    vesk::decode(kb, p);
    vesk::decode(kb_used, p);
    vesk::decode(kb_avail, p);
    vesk::decode(num_objects, p);
  }
  friend bool operator==(const vesk_statfs&, const vesk_statfs&) = default;
};

// Usage figures of one pool: a fixed sequence of 64-bit counters, read by the
// client API by position. The positions this layer gives a meaning to are named;
// the others are reserved and travel as they are.
// pool_stat_t := versioned struct v1: NUM_VALUES x i64
struct pool_stat_t {
  static constexpr std::size_t NUM_VALUES = 47;
  enum index : std::size_t {
    BYTES = 0,
    OBJECTS = 1,
    OBJECT_CLONES = 2,
    OBJECT_COPIES = 3,
    OBJECTS_MISSING_ON_PRIMARY = 4,
    OBJECTS_DEGRADED = 5,
    OBJECTS_UNFOUND = 6,
    READ_OPS = 7,
    READ_KB = 8,
    WRITE_OPS = 9,
    WRITE_KB = 10,
    ARCHIVE_BYTES = 22,
    OMAP_BYTES = 35,
    STORED_ALLOCATED = 41,
    STORED_DATA = 42,
    STORED_COMPRESSED = 43,
    STORED_COMPRESSED_ALLOCATED = 44,
    STORED_COMPRESSED_ORIGINAL = 45,
    STORED_OMAP_ALLOCATED = 46,
  };
  std::array<std::int64_t, NUM_VALUES> values{};

  std::int64_t& operator[](std::size_t i) noexcept { return values[i]; }
  std::int64_t operator[](std::size_t i) const noexcept { return values[i]; }

  void encode(vesk::buffer::list& bl) const {
    ENCODE_START(1, 1, bl);
    for (auto v : values) vesk::encode(v, bl);
    ENCODE_FINISH(bl);
  }
  void decode(vesk::buffer::list::const_iterator& p) {
    DECODE_START(1, p);
    for (auto& v : values) vesk::decode(v, p);
    DECODE_FINISH(p);
  }
  friend bool operator==(const pool_stat_t&, const pool_stat_t&) = default;
};
static_assert(sizeof(pool_stat_t) == pool_stat_t::NUM_VALUES * 8);
