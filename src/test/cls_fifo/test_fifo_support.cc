// The FIFO tests' helpers that need no cluster.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/host_name.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "include/buffer.h"
#include "test/support/fifo_support.h"

namespace {

using namespace vesk::test;

// The counter belongs to the process: a fresh one starts at 1.
TEST(TempPoolName, FirstOfAProcessEndsInOne) {
  // The "threadsafe" style runs the test binary again for the child, so the child's counter is
  // untouched. A plain fork would inherit the count of names this process has already drawn, and
  // the result would depend on test order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The wanted name is built inside the child because its process id differs from the parent's.
  // The exit code carries the comparison back.
  EXPECT_EXIT(
      {
        const std::string want = fmt::format("{}-{}-1", boost::asio::ip::host_name(), ::getpid());
        std::exit(get_temp_pool_name("") == want ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TempPoolName, PrefixHostPidCounter) {
  const std::string stem = fmt::format("{}-{}-", boost::asio::ip::host_name(), ::getpid());
  const std::string first = get_temp_pool_name("");
  ASSERT_TRUE(first.starts_with(stem)) << first;
  // The counter is read from the first name, since other tests in this process may have drawn
  // names before. The next two must then end in n + 1 and n + 2.
  const unsigned long long n = std::stoull(first.substr(stem.size()));
  EXPECT_EQ(get_temp_pool_name(""), fmt::format("{}{}", stem, n + 1));
  // The prefix comes first, with nothing between it and the host name.
  EXPECT_EQ(get_temp_pool_name("p"), fmt::format("p{}{}", stem, n + 2));
}

TEST(NumberedEntry, ValueInFirstFourBytesLittleEndian) {
  const auto bl = numbered_entry(0x01020305, 128);
  ASSERT_EQ(bl.length(), 128u);
  std::string bytes = bl.to_str();
  // The four bytes all differ, so a wrong byte order cannot pass. The explicit lengths here and
  // below keep zero bytes in the string.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x05\x03\x02\x01", 4));
  EXPECT_EQ(bytes.substr(4), std::string(124, '\0'));
  EXPECT_EQ(numbered_entry(7, 4).to_str(), std::string("\x07\0\0\0", 4));
}

TEST(AlignedCopy, SameBytesAlignedStart) {
  vesk::buffer::list whole;
  whole.append(std::string_view("xyz\x01\x02\x03\x04\x05"));
  // Of four consecutive start addresses at most one can be aligned, so a copy that kept its
  // source's alignment would fail.
  for (unsigned off = 0; off < 4; ++off) {
    vesk::buffer::list part;
    part.substr_of(whole, off, whole.length() - off);
    const auto copy = aligned_copy(part);
    EXPECT_EQ(copy.to_str(), part.to_str()) << off;
    // The address check below sees the first buffer alone, so the copy has to be in one piece.
    ASSERT_EQ(copy.get_num_buffers(), 1u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.front().c_str()) % alignof(std::max_align_t), 0u);
  }
}

TEST(EntryValueAndMarker, ValueAndMarkerOfAListedEntry) {
  neotalvo::cls::fifo::list_entry e;
  // The fifth byte lies past the value: a result of 5 shows that it is not read.
  e.data.append(std::string_view("\x05\x00\x00\x00\xff", 5));
  e.marker = "00000000000000000003:00000000000000004096";
  const auto [value, marker] = entry_value_and_marker(e);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(marker, e.marker);
}

TEST(EntryValueAndMarker, ShortEntryThrowsEndOfBuffer) {
  for (std::size_t len = 0; len < 4; ++len) {
    neotalvo::cls::fifo::list_entry e;
    e.data.append(std::string_view("\x05\x00\x00", len));
    EXPECT_THROW(entry_value_and_marker(e), vesk::buffer::end_of_buffer) << len << " bytes";
  }
}

}  // namespace
