// Asks the monitors to create or delete a pool or a snapshot.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "include/encoding.h"
#include "include/uuid.h"
#include "messages/PaxosServiceMessage.h"
#include "messages/op_names.h"

// payload (version 4) :=
//    paxos header (18 bytes), fsid (16 bytes),
//    u32 pool, u32 op, u64 retired (0), u64 snapid,
//    string name, u8 pad (0), i16 crush_rule
// Older versions: 1 puts the name before op; 1 and 2 stop after the name
// (no crush rule, -1); 3 has only the pad byte, read as the rule.
class MPoolOp final : public PaxosServiceMessage {
 public:
  static constexpr int HEAD_VERSION = 4;
  static constexpr int COMPAT_VERSION = 2;

  uuid_d fsid;
  std::uint32_t pool = 0;
  // Pool or snapshot name.
  std::string name;
  // One of the POOL_OP_ codes.
  std::uint32_t op = 0;
  std::uint64_t snapid = 0;
  std::int16_t crush_rule = 0;

  MPoolOp() : PaxosServiceMessage(VESK_MSG_POOLOP, 0, HEAD_VERSION, COMPAT_VERSION) {}
  MPoolOp(const uuid_d& f, std::uint64_t tid, std::uint32_t p, std::string n, std::uint32_t o,
          std::uint64_t version)
      : PaxosServiceMessage(VESK_MSG_POOLOP, version, HEAD_VERSION, COMPAT_VERSION),
        fsid(f),
        pool(p),
        name(std::move(n)),
        op(o) {
    set_tid(tid);
  }

  void encode_payload(std::uint64_t) override {
    paxos_encode();
    vesk::encode(fsid, payload);
    vesk::encode(pool, payload);
    vesk::encode(op, payload);
    vesk::encode(std::uint64_t(0), payload);
    vesk::encode(snapid, payload);
    vesk::encode(name, payload);
    vesk::encode(std::uint8_t(0), payload);
    vesk::encode(crush_rule, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    paxos_decode(p);
    vesk::decode(fsid, p);
    vesk::decode(pool, p);
    if (header.version < 2) {
      vesk::decode(name, p);
    }
    vesk::decode(op, p);
    std::uint64_t retired;
    vesk::decode(retired, p);
    vesk::decode(snapid, p);
    if (header.version >= 2) {
      vesk::decode(name, p);
    }
    if (header.version >= 3) {
      std::uint8_t pad;
      vesk::decode(pad, p);
      if (header.version >= 4) {
        vesk::decode(crush_rule, p);
      } else {
        crush_rule = pad;
      }
    } else {
      crush_rule = -1;
    }
  }
  std::string_view get_type_name() const override { return "poolop"; }
  void print(std::ostream& out) const override {
    out << "pool_op(" << vesk_pool_op_name(op) << " pool " << pool << " tid " << get_tid()
        << " name " << name << " v" << paxos_version << ")";
  }
};
