#include "msg/crc32c.h"

#include <cstring>

#include <boost/crc.hpp>

namespace vesk::msgr {
namespace {

// The continuation value is the finished CRC of the bytes so far. Boost.CRC's
// initial remainder is the register before the final xor and before the output
// reflection, so both are undone on the way in.
using castagnoli = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

std::uint32_t reflect32(std::uint32_t v) noexcept {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(std::uint32_t crc, const void* data,
                                                          std::size_t len) noexcept {
  auto p = static_cast<const unsigned char*>(data);
  std::uint64_t c = ~crc;
  while (len >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    len -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (len > 0) {
    c32 = __builtin_ia32_crc32qi(c32, *p++);
    --len;
  }
  return ~c32;
}

const bool have_sse42 = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t crc32c_table(std::uint32_t crc, const void* data, std::size_t len) noexcept {
  castagnoli c(reflect32(~crc));
  c.process_bytes(data, len);
  return c.checksum();
}

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t len) noexcept {
#if defined(__x86_64__)
  if (have_sse42) return crc32c_hw(crc, data, len);
#endif
  return crc32c_table(crc, data, len);
}

bool crc32c_is_accelerated() noexcept {
#if defined(__x86_64__)
  return have_sse42;
#else
  return false;
#endif
}

}  // namespace vesk::msgr
