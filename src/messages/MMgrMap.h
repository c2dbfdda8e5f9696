// The manager map, sent to the subscribers of "mgrmap".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "include/encoding.h"
#include "msg/Message.h"

inline constexpr int VESK_MSG_MGR_MAP = 0x704;

// payload := u32 epoch, u8 available, string active name, string active address
// An unavailable map (no active manager) has empty name and address.
class MMgrMap final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  std::uint32_t epoch = 0;
  bool available = false;
  std::string active_name;
  std::string active_addr;

  MMgrMap() : Message(VESK_MSG_MGR_MAP, HEAD_VERSION, COMPAT_VERSION) {}

  void encode_payload(std::uint64_t) override {
    vesk::encode(epoch, payload);
    vesk::encode(available, payload);
    vesk::encode(active_name, payload);
    vesk::encode(active_addr, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(epoch, p);
    vesk::decode(available, p);
    vesk::decode(active_name, p);
    vesk::decode(active_addr, p);
  }
  std::string_view get_type_name() const override { return "mgrmap"; }
  void print(std::ostream& out) const override {
    out << "mgrmap(e " << epoch << (available ? " active " + active_name : " none") << ")";
  }
};
