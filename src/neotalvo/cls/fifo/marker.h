// Entry positions of a FIFO as text, and the entries a FIFO listing returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/vesk_time.h"
#include "include/buffer.h"

namespace neotalvo::cls::fifo {

// One entry as the FIFO client returns it from a listing. Never encoded.
struct list_entry {
  vesk::buffer::list data;
  std::string marker;  // the entry's position, see format_marker
  vesk::real_clock::time_point mtime{};
};

// Returns the marker of the entry at offset ofs of part part_num: both
// numbers in decimal, each filled on the left with 0 to 20 characters, joined
// by a colon ("00000000000000000003:00000000000000004096").
std::string format_marker(std::int64_t part_num, std::uint64_t ofs);

// Parses "<part>:<offset>": the part a signed 64-bit decimal (an optional
// minus, then one or more digits), the offset an unsigned 64-bit decimal (one
// or more digits), nothing else. Returns none for any other text, the empty
// one included (the FIFO, which knows its tail, handles that itself).
std::optional<std::pair<std::int64_t, std::uint64_t>> parse_marker(std::string_view s);

}  // namespace neotalvo::cls::fifo
