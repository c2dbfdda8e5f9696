// The monitors' answer to a version query.
#pragma once

#include <cstdint>
#include <ostream>

#include "include/encoding.h"
#include "msg/Message.h"

// payload := u64 handle, u64 version, u64 oldest_version
class MMonGetVersionReply final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  // The handle of the request answered.
  std::uint64_t handle = 0;
  // The newest and oldest versions of the map the monitors hold.
  std::uint64_t version = 0;
  std::uint64_t oldest_version = 0;

  MMonGetVersionReply() : Message(VESK_MSG_MON_GET_VERSION_REPLY, HEAD_VERSION, COMPAT_VERSION) {}

  void encode_payload(std::uint64_t) override {
    vesk::encode(handle, payload);
    vesk::encode(version, payload);
    vesk::encode(oldest_version, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(handle, p);
    vesk::decode(version, p);
    vesk::decode(oldest_version, p);
  }
  std::string_view get_type_name() const override { return "mon_get_version_reply"; }
  void print(std::ostream& out) const override {
    out << "mon_get_version_reply(handle=" << handle << " version=" << version << ")";
  }
};
