#include "common/random_string.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

std::string gen_rand_alphanumeric_plain(vesk::common::VeskContext*, std::size_t len) {
  static constexpr char alphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr unsigned n = sizeof(alphabet) - 1;  // 62
  // Bytes at or above the largest multiple of 62 are dropped, so every
  // character is equally likely.
  constexpr unsigned limit = 256 / n * n;
  std::string out;
  out.reserve(len);
  std::array<unsigned char, 64> pool;
  while (out.size() < len) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      throw std::runtime_error("random source failed");
    }
    for (unsigned char b : pool) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % n]);
      if (out.size() == len) break;
    }
  }
  return out;
}
