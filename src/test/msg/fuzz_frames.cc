// Feeds arbitrary bytes to the frame reader and the hello decoder, in chunk
// sizes taken from the input, so that every path of both sees hostile input.
#include <cstdint>
#include <cstring>

#include "msg/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::msgr;
  wire::hello h;
  (void)wire::decode_hello({data, std::min(size, wire::hello_len)}, h);
  if (size < 2) return 0;
  // The first bytes choose the chunking and a small maximum, so that the
  // size checks are reached as well.
  const std::size_t chunk = 1 + data[0] % 64 * 97;
  const std::size_t max_frame = data[1] & 1 ? 1 << 20 : 256;
  data += 2;
  size -= 2;
  wire::frame_reader r(max_frame);
  std::size_t pos = 0;
  while (pos < size) {
    auto buf = r.prepare();
    const std::size_t n = std::min({buf.size(), chunk, size - pos});
    std::memcpy(buf.data(), data + pos, n);
    r.commit(n);
    pos += n;
    boost::system::error_code ec;
    while (auto f = r.next(ec)) {
      (void)f->payload.length();
    }
    if (ec) break;
  }
  return 0;
}
