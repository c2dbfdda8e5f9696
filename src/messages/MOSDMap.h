// OSD maps sent by the monitors: full maps and incremental changes, each still
// encoded, by epoch.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>

#include "include/encoding.h"
#include "include/uuid.h"
#include "msg/Message.h"

// payload := fsid (16 bytes),
//            incremental_maps (u32 count, then u32 epoch + u32 length + bytes),
//            full_maps (the same), u32 oldest_epoch, u32 newest_epoch
class MOSDMap final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  uuid_d fsid;
  std::map<std::uint32_t, vesk::buffer::list> full_maps;
  std::map<std::uint32_t, vesk::buffer::list> incremental_maps;
  // The oldest and newest epochs the monitors still hold.
  std::uint32_t oldest_epoch = 0;
  std::uint32_t newest_epoch = 0;

  MOSDMap() : Message(VESK_MSG_OSD_MAP, HEAD_VERSION, COMPAT_VERSION) {}
  explicit MOSDMap(const uuid_d& f) : MOSDMap() { fsid = f; }

  // The smallest epoch among both collections; 0 when both are empty.
  std::uint32_t get_first() const {
    std::uint32_t e = 0;
    if (!full_maps.empty()) e = full_maps.begin()->first;
    if (!incremental_maps.empty() && (e == 0 || incremental_maps.begin()->first < e)) {
      e = incremental_maps.begin()->first;
    }
    return e;
  }
  // The largest epoch among both collections; 0 when both are empty.
  std::uint32_t get_last() const {
    std::uint32_t e = 0;
    if (!full_maps.empty()) e = full_maps.rbegin()->first;
    if (!incremental_maps.empty() && (e == 0 || incremental_maps.rbegin()->first > e)) {
      e = incremental_maps.rbegin()->first;
    }
    return e;
  }

  void encode_payload(std::uint64_t) override {
    vesk::encode(fsid, payload);
    vesk::encode(incremental_maps, payload);
    vesk::encode(full_maps, payload);
    vesk::encode(oldest_epoch, payload);
    vesk::encode(newest_epoch, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(fsid, p);
    vesk::decode(incremental_maps, p);
    vesk::decode(full_maps, p);
    vesk::decode(oldest_epoch, p);
    vesk::decode(newest_epoch, p);
  }
  std::string_view get_type_name() const override { return "osdmap"; }
  void print(std::ostream& out) const override {
    out << "osd_map(" << get_first() << ".." << get_last() << " src has " << oldest_epoch
        << ".." << newest_epoch << ")";
  }
};
