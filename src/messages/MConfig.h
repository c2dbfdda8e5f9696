// The configuration values the monitors hand to a client.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "include/encoding.h"
#include "msg/Message.h"

inline constexpr int VESK_MSG_CONFIG = 62;

// payload := config (u32 count, then string key + string value)
class MConfig final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  std::map<std::string, std::string> config;

  MConfig() : Message(VESK_MSG_CONFIG, HEAD_VERSION, COMPAT_VERSION) {}
  explicit MConfig(std::map<std::string, std::string> c) : MConfig() { config = std::move(c); }

  void encode_payload(std::uint64_t) override { vesk::encode(config, payload); }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(config, p);
  }
  std::string_view get_type_name() const override { return "config"; }
  void print(std::ostream& out) const override { out << "config(" << config.size() << " keys)"; }
};
