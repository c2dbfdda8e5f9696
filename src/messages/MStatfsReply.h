// The monitors' answer to a statfs request.
#pragma once

#include <cstdint>
#include <ostream>

#include "include/encoding.h"
#include "include/uuid.h"
#include "mon/stat_types.h"
#include "msg/Message.h"

// payload := fsid (16 bytes), vesk_statfs (32 bytes), u64 version
// The header tid names the request.
class MStatfsReply final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  uuid_d fsid;
  vesk_statfs st;
  // The version of the statistics map the figures come from.
  std::uint64_t version = 0;

  MStatfsReply() : Message(VESK_MSG_STATFS_REPLY, HEAD_VERSION, COMPAT_VERSION) {}
  MStatfsReply(const uuid_d& f, std::uint64_t tid, std::uint64_t v)
      : MStatfsReply() {
    fsid = f;
    version = v;
    set_tid(tid);
  }

  void encode_payload(std::uint64_t) override {
    vesk::encode(fsid, payload);
    vesk::encode(st, payload);
    vesk::encode(version, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(fsid, p);
    vesk::decode(st, p);
    vesk::decode(version, p);
  }
  std::string_view get_type_name() const override { return "statfs_reply"; }
  void print(std::ostream& out) const override {
    out << "statfs_reply(" << get_tid() << " v" << version << ")";
  }
};
