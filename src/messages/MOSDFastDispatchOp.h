// Base of the OSD messages that the receiver may dispatch without queueing.
#pragma once

#include <cstdint>

#include "msg/Message.h"
#include "osd/osd_types.h"

class MOSDFastDispatchOp : public Message {
 public:
  MOSDFastDispatchOp(int type, int version, int compat_version)
      : Message(type, version, compat_version) {}

  // The OSD map epoch the sender used.
  virtual std::uint32_t get_map_epoch() const = 0;
  // The oldest epoch the receiver must have; by default the map epoch.
  virtual std::uint32_t get_min_epoch() const { return get_map_epoch(); }
  // The placement group the message addresses.
  virtual spg_t get_spg() const = 0;
};
