// The string hashes that place objects. Client and cluster must agree on them
// bit for bit: a changed hash moves every object to another placement group.
#pragma once

#include <cstdint>
#include <string_view>

// Hash types, as a pool records them.
inline constexpr int VESK_STR_HASH_LINUX = 0x1;
inline constexpr int VESK_STR_HASH_FNV = 0x2;

// The classic kernel name hash: for each byte c,
// h = (h + (c << 4) + (c >> 4)) * 11, starting from 0. Cheap, and used where
// only spreading over a few buckets matters (completion locks, std::hash of
// object names).
uint32_t vesk_str_hash_linux(const char* s, unsigned len) noexcept;

// 32-bit FNV-1a followed by a final avalanche, so that the low bits (which
// pick the placement group) depend on every input byte.
uint32_t vesk_str_hash_fnv(const char* s, unsigned len) noexcept;

// Returns the hash of the given type. Requires a valid type
// (vesk_str_hash_valid); an unknown type yields 0.
uint32_t vesk_str_hash(int type, const char* s, unsigned len) noexcept;

inline uint32_t vesk_str_hash(int type, std::string_view s) noexcept {
  return vesk_str_hash(type, s.data(), static_cast<unsigned>(s.size()));
}

bool vesk_str_hash_valid(int type) noexcept;
// "linux", "fnv", or "unknown".
const char* vesk_str_hash_name(int type) noexcept;
