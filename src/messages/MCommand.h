// A command to an OSD; its input travels in the data section.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "include/encoding.h"
#include "include/uuid.h"
#include "msg/Message.h"

// payload := fsid (16 bytes), cmd (u32 count, then strings)
class MCommand final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 0;

  uuid_d fsid;
  std::vector<std::string> cmd;

  MCommand() : Message(VESK_MSG_COMMAND, HEAD_VERSION, COMPAT_VERSION) {}
  explicit MCommand(const uuid_d& f) : MCommand() { fsid = f; }

  void encode_payload(std::uint64_t) override {
    vesk::encode(fsid, payload);
    vesk::encode(cmd, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(fsid, p);
    vesk::decode(cmd, p);
  }
  std::string_view get_type_name() const override { return "command"; }
  void print(std::ostream& out) const override {
    out << "command(tid " << get_tid() << ": ";
    for (std::size_t i = 0; i < cmd.size(); ++i) {
      if (i) out << ' ';
      out << cmd[i];
    }
    out << ")";
  }
};
