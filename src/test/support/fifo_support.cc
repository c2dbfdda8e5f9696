#include "test/support/fifo_support.h"

#include <unistd.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

namespace vesk::test {

std::string get_temp_pool_name(std::string_view prefix) {
  // A throwing initialiser leaves the static unset, so the next call looks
  // the name up again; the counter is only advanced once the name is known.
  static const std::string host = boost::asio::ip::host_name();
  static std::uint64_t counter = 1;
  return fmt::format("{}{}-{}-{}", prefix, host, ::getpid(), counter++);
}

vesk::buffer::list numbered_entry(std::uint32_t i, unsigned size) {
  const std::uint32_t le = boost::endian::native_to_little(i);
  vesk::buffer::list bl;
  bl.append(reinterpret_cast<const char*>(&le), sizeof(le));
  bl.append_zero(size - sizeof(le));
  return bl;
}

vesk::buffer::list aligned_copy(const vesk::buffer::list& bl) {
  // A new segment's bytes start on a 16-byte boundary.
  vesk::buffer::ptr p = vesk::buffer::create(bl.length());
  bl.begin().copy(bl.length(), p.c_str());
  vesk::buffer::list out;
  out.append(std::move(p));
  return out;
}

std::pair<std::uint32_t, std::string> entry_value_and_marker(
    const neotalvo::cls::fifo::list_entry& entry) {
  std::uint32_t value = 0;
  auto p = entry.data.begin();
  p.copy(sizeof(value), reinterpret_cast<char*>(&value));
  return {value, entry.marker};
}

}  // namespace vesk::test
