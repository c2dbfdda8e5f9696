// The monitors' answer to a monitor command.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "include/encoding.h"
#include "messages/PaxosServiceMessage.h"

inline constexpr int VESK_MSG_MON_COMMAND_ACK = 51;

// payload := paxos header, i32 r, string rs, cmd (u32 count, then strings)
// data    := the command's output
// The header tid names the command answered.
class MMonCommandAck final : public PaxosServiceMessage {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  // 0 or a negative errno.
  std::int32_t r = 0;
  // The status text.
  std::string rs;
  std::vector<std::string> cmd;

  MMonCommandAck() : PaxosServiceMessage(VESK_MSG_MON_COMMAND_ACK, 0, HEAD_VERSION, COMPAT_VERSION) {}
  MMonCommandAck(std::vector<std::string> c, std::int32_t rc, std::string s, std::uint64_t v)
      : PaxosServiceMessage(VESK_MSG_MON_COMMAND_ACK, v, HEAD_VERSION, COMPAT_VERSION),
        r(rc),
        rs(std::move(s)),
        cmd(std::move(c)) {}

  void encode_payload(std::uint64_t) override {
    paxos_encode();
    vesk::encode(r, payload);
    vesk::encode(rs, payload);
    vesk::encode(cmd, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    paxos_decode(p);
    vesk::decode(r, p);
    vesk::decode(rs, p);
    vesk::decode(cmd, p);
  }
  std::string_view get_type_name() const override { return "mon_command_ack"; }
  void print(std::ostream& out) const override {
    out << "mon_command_ack(tid " << get_tid() << " r=" << r << " " << rs << " v" << paxos_version
        << ")";
  }
};
