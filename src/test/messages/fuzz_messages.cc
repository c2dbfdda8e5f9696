// Feeds arbitrary bytes to every message decoder through the registry, as the
// messenger does with what a peer sends: the first bytes choose the type, the
// header version and how the rest splits into the three sections. Every input
// must come back as a message or an error code (and a request's final decode
// as fields or a buffer error); a crash, an abort or a huge allocation is a
// failure.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <sstream>

#include "messages/MOSDOp.h"
#include "msg/Message.h"
#include "msg/message_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const auto& types = vesk::detail::builtin_message_types();
  vesk_msg_header h;
  h.type = static_cast<std::uint16_t>(types[data[0] % types.size()]);
  h.version = data[1] % 12;
  h.compat_version = data[2] % 3;
  std::size_t rest = size - 8;
  std::size_t front_len = std::min<std::size_t>(rest, data[3] | (data[4] << 8));
  std::size_t data_len = std::min<std::size_t>(rest - front_len, data[5] | (data[6] << 8));
  const char* p = reinterpret_cast<const char*>(data + 8);
  vesk::buffer::list front, middle, dl;
  // Cut the front in two segments when asked, so that decoders also meet
  // fields that straddle a segment boundary.
  std::size_t split = (data[7] & 1) ? front_len / 2 : front_len;
  front.append(p, split);
  front.append(p + split, front_len - split);
  dl.append(p + front_len, data_len);
  h.front_len = front.length();
  h.data_len = dl.length();
  boost::system::error_code ec;
  auto m = vesk::decode_message(h, {}, std::move(front), std::move(middle), std::move(dl), ec);
  if (m) {
    std::ostringstream ss;
    ss << *m;
    // The OSD's second step over the rest of a request.
    if (auto* op = dynamic_cast<MOSDOp*>(m.get())) {
      try {
        op->finish_decode();
        ss << *op;
      } catch (const vesk::buffer::error&) {
      }
    }
  }
  return 0;
}
