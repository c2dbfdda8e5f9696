// Requests of arbitrary bytes, as a peer could send them, through one OSD's
// handling: decoding failures are refusals, never a crash.
//
// input := u8 header version, u16 payload length, payload bytes, the rest as
//          the data section
#include <cstdint>
#include <memory>
#include <optional>

#include "osd_server/OSDCore.h"

using namespace vesk::osd_server;

namespace {

// Every group is led by OSD 0 at epoch 5; pools 1 to 3 exist.
struct FuzzMap : MapView {
  std::uint32_t epoch() const override { return 5; }
  std::optional<pg_t> pg_of(const pg_t& raw) const override {
    if (raw.pool() < 1 || raw.pool() > 3) return std::nullopt;
    return pg_t(raw.ps() & 7, raw.pool());
  }
  int primary_of(const pg_t&) const override { return 0; }
  bool is_blocklisted(const entity_addr_t&) const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  StoreLimits limits;
  limits.max_object_size = 1 << 20;
  static ObjectStore* store = new ObjectStore(limits, 16);
  static OSDCore* osd = [] {
    auto* o = new OSDCore(0, *store, 4);
    o->set_map(std::make_shared<FuzzMap>());
    return o;
  }();
  const int version = data[0] % 10;
  std::size_t plen = data[1] | (data[2] << 8);
  std::size_t pos = 3;
  plen = std::min(plen, size - pos);
  auto m = vesk::make_message<MOSDOp>();
  vesk_msg_header h{};
  h.type = VESK_MSG_OSD_OP;
  h.version = static_cast<std::uint16_t>(version);
  m->set_header(h);
  vesk::buffer::list payload, rest;
  payload.append(reinterpret_cast<const char*>(data + pos), static_cast<unsigned>(plen));
  pos += plen;
  rest.append(reinterpret_cast<const char*>(data + pos), static_cast<unsigned>(size - pos));
  m->set_payload(payload);
  m->set_data(rest);
  try {
    m->decode_payload();
  } catch (const vesk::buffer::error&) {
    return 0;  // the messenger drops such a connection
  }
  auto out = osd->handle(m, entity_addr_t{});
  if (out.what == OSDCore::action::reply && !out.reply) __builtin_trap();
  return 0;
}
