// The monitors' answer to a pool statistics request.
#pragma once

#include <ostream>
#include <string>

#include <boost/container/flat_map.hpp>

#include "include/encoding.h"
#include "include/uuid.h"
#include "messages/PaxosServiceMessage.h"
#include "mon/stat_types.h"

// payload := paxos header, fsid (16 bytes),
//            pool_stats (u32 count, then string name + pool_stat_t), u8 per_pool
// The header tid names the request.
class MGetPoolStatsReply final : public PaxosServiceMessage {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  uuid_d fsid;
  boost::container::flat_map<std::string, pool_stat_t> pool_stats;
  // Whether the figures were collected per pool (the stored-bytes counters are
  // then meaningful).
  bool per_pool = false;

  MGetPoolStatsReply()
      : PaxosServiceMessage(VESK_MSG_GETPOOLSTATSREPLY, 0, HEAD_VERSION, COMPAT_VERSION) {}
  MGetPoolStatsReply(const uuid_d& f, std::uint64_t tid, std::uint64_t version)
      : PaxosServiceMessage(VESK_MSG_GETPOOLSTATSREPLY, version, HEAD_VERSION, COMPAT_VERSION),
        fsid(f) {
    set_tid(tid);
  }

  void encode_payload(std::uint64_t) override {
    paxos_encode();
    vesk::encode(fsid, payload);
    vesk::encode(pool_stats, payload);
    vesk::encode(per_pool, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    paxos_decode(p);
    vesk::decode(fsid, p);
    vesk::decode(pool_stats, p);
    vesk::decode(per_pool, p);
  }
  std::string_view get_type_name() const override { return "getpoolstatsreply"; }
  void print(std::ostream& out) const override {
    out << "getpoolstatsreply(" << get_tid() << " v" << paxos_version << ")";
  }
};
