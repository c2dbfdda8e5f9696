#include "crush/crush.h"

#include <new>

crush_map* crush_create() noexcept { return new (std::nothrow) crush_map(); }

void crush_destroy(crush_map* map) noexcept { delete map; }

namespace {
// A 64-bit finaliser with full avalanche: every input bit flips each output
// bit with probability one half.
inline uint64_t mix64(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}
}  // namespace

uint32_t crush_hash32_2(uint32_t a, uint32_t b) noexcept {
  uint64_t x = mix64((uint64_t(a) << 32 | b) + 0x9e3779b97f4a7c15ull);
  return static_cast<uint32_t>(x ^ (x >> 32));
}

uint32_t crush_hash32_3(uint32_t a, uint32_t b, uint32_t c) noexcept {
  // (a, b) fill the 64-bit input; c moves it by an odd multiple, so distinct
  // triples collide only by chance before the finaliser.
  uint64_t x = mix64((uint64_t(a) << 32 | b) + (uint64_t(c) + 1) * 0x9e3779b97f4a7c15ull);
  return static_cast<uint32_t>(x ^ (x >> 32));
}
