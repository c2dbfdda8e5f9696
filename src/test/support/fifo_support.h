// Small helpers of the FIFO tests that need no cluster: names for temporary
// pools and the numbered entries the tests push and read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "include/buffer.h"
#include "neotalvo/cls/fifo/marker.h"

namespace vesk::test {

// Returns a pool name that no other test of this process and no other process
// on this host uses: the prefix, the host name, the process id and a counter
// that starts at 1, formatted "{prefix}{host}-{pid}-{counter}". The host name
// is looked up once; a failed look-up throws boost::system::system_error and
// is tried again by the next call. Not for concurrent callers: the counter is
// a plain integer.
std::string get_temp_pool_name(std::string_view prefix);

// Returns entry i of the tests that number their entries: size bytes (at
// least 4), i in the first 4 of them, little-endian, the rest zero.
vesk::buffer::list numbered_entry(std::uint32_t i, unsigned size);

// Returns a copy of bl's bytes in one segment of its own, whose start is
// aligned for any scalar type: the tests read an entry's first 4 bytes in
// place as an int, and a listed entry's bytes may start at any offset of the
// reply they came in.
vesk::buffer::list aligned_copy(const vesk::buffer::list& bl);

// Returns the value a test stored in the first 4 bytes of a listed entry
// (little-endian, as the tests write it) and the entry's marker. Throws the
// buffer library's end-of-buffer error when the entry holds fewer than 4
// bytes.
std::pair<std::uint32_t, std::string> entry_value_and_marker(
    const neotalvo::cls::fifo::list_entry& entry);

}  // namespace vesk::test
