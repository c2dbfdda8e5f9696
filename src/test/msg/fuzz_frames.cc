// Feeds hostile bytes to the frame reader and the hello decoder. The first
// input byte picks a mode: raw bytes as they come, or well-formed frames built
// from the input (so the checksums or tags pass and the deep paths are
// reached) with one byte of them damaged where the input says. It also picks
// the protection (checksum, integrity, encryption) that the frames are
// sealed with and the reader checks, under a fixed key. The chunk size and
// the maximum frame size come from the input too.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "msg/frames.h"

namespace {

using namespace vesk::msgr;

vesk::auth::direction_key fixed_key() {
  vesk::auth::direction_key k;
  k.key.fill(0x5a);
  k.iv.fill(0xa5);
  return k;
}

std::string build_frames(const std::uint8_t* data, std::size_t size, wire::protection mode) {
  wire::frame_protector tx;
  tx.arm(mode, fixed_key(), true);
  std::vector<unsigned char> sealed;
  std::string out;
  std::size_t i = 0;
  while (i + 6 <= size) {
    const std::size_t plen = data[i] % 100, mlen = data[i + 1] % 8;
    const std::size_t dlen = (std::size_t{data[i + 2]} << 8 | data[i + 3]) % 70000;
    wire::msg_header h;
    h.type = static_cast<std::uint16_t>(data[i + 4] | data[i + 5] << 8);
    i += 6;
    vesk::buffer::list sec[3];
    const std::size_t lens[3] = {plen, mlen, dlen};
    for (int s = 0; s < 3; ++s) {
      std::string bytes(lens[s], '\0');
      for (std::size_t k = 0; k < bytes.size() && i < size; ++k) bytes[k] = static_cast<char>(data[i++]);
      sec[s].append(bytes);
    }
    wire::frame_envelope env;
    sealed.resize(plen + mlen + dlen);
    unsigned char* ct = mode == wire::protection::encryption ? sealed.data() : nullptr;
    wire::encode_frame(h, sec[0], sec[1], sec[2], tx, env, ct);
    std::vector<boost::asio::const_buffer> iov;
    wire::gather_frame(env, sec[0], sec[1], sec[2], iov, ct);
    for (auto& b : iov) out.append(static_cast<const char*>(b.data()), b.size());
  }
  return out;
}

void feed(const std::uint8_t* data, std::size_t size, std::size_t chunk, std::size_t max_frame,
          wire::protection mode) {
  wire::frame_protector rx;
  rx.arm(mode, fixed_key(), false);
  wire::frame_reader r(max_frame);
  r.protect(&rx);
  std::size_t pos = 0;
  while (pos < size) {
    auto buf = r.prepare();
    const std::size_t n = std::min({buf.size(), chunk, size - pos});
    std::memcpy(buf.data(), data + pos, n);
    r.commit(n);
    pos += n;
    boost::system::error_code ec;
    while (auto f = r.next(ec)) (void)f->data.length();
    if (ec) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wire::hello h;
  (void)wire::decode_hello({data, std::min(size, wire::hello_len)}, h);
  if (size < 4) return 0;
  const bool built = data[0] & 1;
  const std::size_t max_frame = data[0] & 2 ? 1 << 20 : 256;
  const auto mode = static_cast<wire::protection>(std::min((data[0] >> 2) & 3, 2));
  const std::size_t chunk = 1 + data[1] % 64 * 97;
  const std::size_t damage_at = data[2] | data[3] << 8;
  data += 4;
  size -= 4;
  if (!built) {
    feed(data, size, chunk, max_frame, mode);
    return 0;
  }
  std::string s = build_frames(data, size, mode);
  if (!s.empty() && damage_at != 0xffff) s[damage_at % s.size()] ^= static_cast<char>(1 + damage_at % 255);
  feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), chunk, max_frame, mode);
  return 0;
}
