// CRC32C (the Castagnoli polynomial, reflected) of the messenger's frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::msgr {

// Returns the CRC32C of [data, data + len) continued from `crc`, where `crc` is
// the value returned for the bytes before (0 for the first piece), so that
// crc32c(crc32c(0, a), b) == crc32c(0, a + b). Uses the processor's CRC32
// instruction when it has one and a table otherwise; both give the same value.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t len) noexcept;

// The table-driven form, always available; exposed so that tests and the
// benchmark can compare the two.
std::uint32_t crc32c_table(std::uint32_t crc, const void* data, std::size_t len) noexcept;

// Whether crc32c uses the processor instruction on this machine.
bool crc32c_is_accelerated() noexcept;

}  // namespace vesk::msgr
