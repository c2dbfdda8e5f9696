// An OSD's answer to a command; the output travels in the data section.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "include/encoding.h"
#include "msg/Message.h"

// payload := i32 result, string status
// The header tid names the command.
class MCommandReply final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  // 0 or a negative errno.
  std::int32_t result = 0;
  std::string status;

  MCommandReply() : Message(VESK_MSG_COMMAND_REPLY, HEAD_VERSION, COMPAT_VERSION) {}
  MCommandReply(std::int32_t r, std::string s) : MCommandReply() {
    result = r;
    status = std::move(s);
  }

  void encode_payload(std::uint64_t) override {
    vesk::encode(result, payload);
    vesk::encode(status, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(result, p);
    vesk::decode(status, p);
  }
  std::string_view get_type_name() const override { return "command_reply"; }
  void print(std::ostream& out) const override {
    out << "command_reply(tid " << get_tid() << ": " << result << " " << status << ")";
  }
};
