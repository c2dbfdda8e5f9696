// Asks the monitors for the newest and oldest versions of a map.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "include/encoding.h"
#include "msg/Message.h"

// payload := u64 handle, string what
class MMonGetVersion final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 0;

  // The request handle that the reply echoes.
  std::uint64_t handle = 0;
  // The map's name ("osdmap").
  std::string what;

  MMonGetVersion() : Message(VESK_MSG_MON_GET_VERSION, HEAD_VERSION, COMPAT_VERSION) {}

  void encode_payload(std::uint64_t) override {
    vesk::encode(handle, payload);
    vesk::encode(what, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(handle, p);
    vesk::decode(what, p);
  }
  std::string_view get_type_name() const override { return "mon_get_version"; }
  void print(std::ostream& out) const override {
    out << "mon_get_version(what=" << what << " handle=" << handle << ")";
  }
};
