// A keep-alive with nothing in it.
#pragma once

#include "msg/Message.h"

class MPing final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 0;

  MPing() : Message(VESK_MSG_PING, HEAD_VERSION, COMPAT_VERSION) {}

  // Empty payload both ways.
  void encode_payload(std::uint64_t) override {}
  void decode_payload() override {}
  std::string_view get_type_name() const override { return "ping"; }
};
