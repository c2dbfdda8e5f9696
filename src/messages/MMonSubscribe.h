// A client's subscriptions to the monitors' maps.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "include/encoding.h"
#include "msg/Message.h"

inline constexpr int VESK_MSG_MON_SUBSCRIBE = 15;

// One subscription: the first epoch wanted (0: the newest, as a full map) and
// the flags (VESK_SUBSCRIBE_ONETIME or 0 for continuous).
// payload := what (u32 count, then string name + u64 start + u8 flags)
class MMonSubscribe final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;
  static constexpr std::uint8_t ONETIME = 1;

  std::map<std::string, std::pair<std::uint64_t, std::uint8_t>> what;

  MMonSubscribe() : Message(VESK_MSG_MON_SUBSCRIBE, HEAD_VERSION, COMPAT_VERSION) {}

  void encode_payload(std::uint64_t) override { vesk::encode(what, payload); }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(what, p);
  }
  std::string_view get_type_name() const override { return "mon_subscribe"; }
  void print(std::ostream& out) const override {
    out << "mon_subscribe(";
    bool first = true;
    for (const auto& [name, s] : what) {
      out << (first ? "" : ",") << name << "=" << s.first << (s.second & ONETIME ? "" : "+");
      first = false;
    }
    out << ")";
  }
};
