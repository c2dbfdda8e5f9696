// A command to the monitors, as the words of its JSON text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "include/encoding.h"
#include "include/uuid.h"
#include "messages/PaxosServiceMessage.h"

// payload := paxos header, fsid (16 bytes), cmd (u32 count, then strings)
class MMonCommand final : public PaxosServiceMessage {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 0;

  uuid_d fsid;
  std::vector<std::string> cmd;

  MMonCommand() : PaxosServiceMessage(VESK_MSG_MON_COMMAND, 0, HEAD_VERSION, COMPAT_VERSION) {}
  explicit MMonCommand(const uuid_d& f) : MMonCommand() { fsid = f; }

  void encode_payload(std::uint64_t) override {
    paxos_encode();
    vesk::encode(fsid, payload);
    vesk::encode(cmd, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    paxos_decode(p);
    vesk::decode(fsid, p);
    vesk::decode(cmd, p);
  }
  std::string_view get_type_name() const override { return "mon_command"; }
  // Never prints the value of a configuration setting or of a stored key, and
  // never throws: a field of an unexpected kind is printed around, not through.
  void print(std::ostream& out) const override;
};
