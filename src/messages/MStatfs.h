// Asks the monitors for the space statistics of the cluster or of one pool.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "include/encoding.h"
#include "include/uuid.h"
#include "messages/PaxosServiceMessage.h"

// payload := paxos header, fsid (16 bytes), data_pool (u8 presence, i64 pool)
// Version 1 carries no pool.
class MStatfs final : public PaxosServiceMessage {
 public:
  static constexpr int HEAD_VERSION = 2;
  static constexpr int COMPAT_VERSION = 1;

  uuid_d fsid;
  // Empty: the whole cluster.
  std::optional<std::int64_t> data_pool;

  MStatfs() : PaxosServiceMessage(VESK_MSG_STATFS, 0, HEAD_VERSION, COMPAT_VERSION) {}
  MStatfs(const uuid_d& f, std::uint64_t tid, std::optional<std::int64_t> pool,
          std::uint64_t version)
      : PaxosServiceMessage(VESK_MSG_STATFS, version, HEAD_VERSION, COMPAT_VERSION),
        fsid(f),
        data_pool(pool) {
    set_tid(tid);
  }

  void encode_payload(std::uint64_t) override {
    paxos_encode();
    vesk::encode(fsid, payload);
    vesk::encode(data_pool, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    paxos_decode(p);
    vesk::decode(fsid, p);
    if (header.version > 1) {
      vesk::decode(data_pool, p);
    } else {
      data_pool.reset();
    }
  }
  std::string_view get_type_name() const override { return "statfs"; }
  void print(std::ostream& out) const override {
    out << "statfs(" << get_tid() << " pool " << (data_pool ? *data_pool : -1) << " v"
        << paxos_version << ")";
  }
};
