// An OSD blocks or unblocks a range of objects of a placement group; the client
// acknowledges a block with the same message.
#pragma once

#include <cstdint>
#include <ostream>

#include "common/hobject.h"
#include "include/encoding.h"
#include "include/osd_ops.h"
#include "messages/MOSDFastDispatchOp.h"
#include "messages/op_names.h"

// payload := pgid (spg_t, 24 bytes), u32 map_epoch, u8 op, u64 id,
//            begin (hobject_t), end (hobject_t)
class MOSDBackoff final : public MOSDFastDispatchOp {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  spg_t pgid;
  std::uint32_t map_epoch = 0;
  // VESK_OSD_BACKOFF_OP_BLOCK, _ACK_BLOCK or _UNBLOCK.
  std::uint8_t op = 0;
  std::uint64_t id = 0;
  // The blocked range [begin, end).
  hobject_t begin, end;

  MOSDBackoff() : MOSDFastDispatchOp(VESK_MSG_OSD_BACKOFF, HEAD_VERSION, COMPAT_VERSION) {}
  MOSDBackoff(const spg_t& pg, std::uint32_t e, std::uint8_t o, std::uint64_t i, hobject_t b,
              hobject_t en)
      : MOSDFastDispatchOp(VESK_MSG_OSD_BACKOFF, HEAD_VERSION, COMPAT_VERSION),
        pgid(pg),
        map_epoch(e),
        op(o),
        id(i),
        begin(std::move(b)),
        end(std::move(en)) {}

  std::uint32_t get_map_epoch() const override { return map_epoch; }
  spg_t get_spg() const override { return pgid; }

  void encode_payload(std::uint64_t) override {
    vesk::encode(pgid, payload);
    vesk::encode(map_epoch, payload);
    vesk::encode(op, payload);
    vesk::encode(id, payload);
    vesk::encode(begin, payload);
    vesk::encode(end, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(pgid, p);
    vesk::decode(map_epoch, p);
    vesk::decode(op, p);
    vesk::decode(id, p);
    vesk::decode(begin, p);
    vesk::decode(end, p);
  }
  std::string_view get_type_name() const override { return "osd_backoff"; }
  void print(std::ostream& out) const override {
    out << "osd_backoff(" << pgid << " " << vesk_osd_backoff_op_name(op) << " id " << id
        << " [" << begin << "," << end << ")"
        << " e" << map_epoch << ")";
  }
};
