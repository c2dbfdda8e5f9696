/*
 * Hashes byte strings with one of two functions chosen by a numeric type, in 32-bit unsigned
 * arithmetic that wraps on overflow.
 */
#include "common/str_hash.h"

uint32_t vesk_str_hash_linux(const char* s, unsigned len) noexcept {
  uint32_t hash = 0;
  for (unsigned i = 0; i < len; ++i) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed. For "a"
    // (97) the next line gives (0 + 1552 + 6) * 11 = 17138.
    uint32_t c = static_cast<unsigned char>(s[i]);
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  return hash;
}

uint32_t vesk_str_hash_fnv(const char* s, unsigned len) noexcept {
  uint32_t h = 2166136261u;
  for (unsigned i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 16777619u;
  }
  // Avalanche: FNV's low bits are weak on short inputs.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

uint32_t vesk_str_hash(int type, const char* s, unsigned len) noexcept {
  switch (type) {
    case VESK_STR_HASH_LINUX:
      return vesk_str_hash_linux(s, len);
    case VESK_STR_HASH_FNV:
      return vesk_str_hash_fnv(s, len);
    default:
      // Not an error mark: the linux hash of an empty string is 0 too.
      return 0;
  }
}

bool vesk_str_hash_valid(int type) noexcept {
  return type == VESK_STR_HASH_LINUX || type == VESK_STR_HASH_FNV;
}

const char* vesk_str_hash_name(int type) noexcept {
  switch (type) {
    case VESK_STR_HASH_LINUX:
      return "linux";
    case VESK_STR_HASH_FNV:
      return "fnv";
    default:
      return "unknown";
  }
}
