// Asks the monitors for the statistics of named pools.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "include/encoding.h"
#include "include/uuid.h"
#include "messages/PaxosServiceMessage.h"

// payload := paxos header, fsid (16 bytes), pools (u32 count, then strings)
class MGetPoolStats final : public PaxosServiceMessage {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 0;

  uuid_d fsid;
  std::vector<std::string> pools;

  MGetPoolStats() : PaxosServiceMessage(VESK_MSG_GETPOOLSTATS, 0, HEAD_VERSION, COMPAT_VERSION) {}
  MGetPoolStats(const uuid_d& f, std::uint64_t tid, std::vector<std::string> p,
                std::uint64_t version)
      : PaxosServiceMessage(VESK_MSG_GETPOOLSTATS, version, HEAD_VERSION, COMPAT_VERSION),
        fsid(f),
        pools(std::move(p)) {
    // encode_payload does not write the tid; it stays with the message itself, and a
    // MGetPoolStatsReply uses it to name its request.
    set_tid(tid);
  }

  void encode_payload(std::uint64_t) override {
    // The fields go out without names or tags, so the order here must match decode_payload: paxos
    // header, then fsid, then pools. Swapping two on one side alone would misread everything after
    // them.
    paxos_encode();
    vesk::encode(fsid, payload);
    vesk::encode(pools, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    paxos_decode(p);
    vesk::decode(fsid, p);
    vesk::decode(pools, p);
  }
  std::string_view get_type_name() const override { return "getpoolstats"; }
  void print(std::ostream& out) const override {
    out << "getpoolstats(" << get_tid() << " [";
    // Tid 7, pools a and b and version 3 print as getpoolstats(7 [a,b] v3); no pools leaves empty
    // brackets.
    for (std::size_t i = 0; i < pools.size(); ++i) {
      if (i) out << ',';
      out << pools[i];
    }
    out << "] v" << paxos_version << ")";
  }
};
