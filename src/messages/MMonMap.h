// The monitor map, sent by the monitors to every new session.
#pragma once

#include <ostream>

#include "include/encoding.h"
#include "msg/Message.h"

inline constexpr int VESK_MSG_MON_MAP = 4;

// payload := the encoded MonMap (u32 length + bytes)
// Kept encoded so that the message layer does not depend on the map's record.
class MMonMap final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  vesk::buffer::list monmapbl;

  MMonMap() : Message(VESK_MSG_MON_MAP, HEAD_VERSION, COMPAT_VERSION) {}
  explicit MMonMap(vesk::buffer::list bl) : MMonMap() { monmapbl = std::move(bl); }

  void encode_payload(std::uint64_t) override { vesk::encode(monmapbl, payload); }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(monmapbl, p);
  }
  std::string_view get_type_name() const override { return "mon_map"; }
  void print(std::ostream& out) const override { out << "mon_map(" << monmapbl.length() << " bytes)"; }
};
