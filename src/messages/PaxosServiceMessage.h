// Base of the requests to the monitors' map services.
#pragma once

#include <cstdint>

#include "include/encoding.h"
#include "include/vesk_assert.h"
#include "msg/Message.h"

// A monitor-service request. Every subclass starts its payload with the paxos
// header:
//    u64 paxos_version, i16 legacy_mon, u64 legacy_mon_tid   (18 bytes)
class PaxosServiceMessage : public Message {
 public:
  // The version of the service's map that the sender has seen.
  std::uint64_t paxos_version = 0;
  // Kept for peers that still read them: -1 and 0 in every message built here.
  std::int16_t legacy_mon = -1;
  std::uint64_t legacy_mon_tid = 0;
  // Never encoded.
  std::uint32_t election_epoch = 0;

  PaxosServiceMessage(int type, std::uint64_t version, int enc_version, int compat_enc_version)
      : Message(type, enc_version, compat_enc_version), paxos_version(version) {}

  // Only the subclasses encode and decode; the base never does.
  void encode_payload(std::uint64_t) override { vesk_abort(); }
  void decode_payload() override { vesk_abort(); }
  std::string_view get_type_name() const override { return "PaxosServiceMessage"; }

 protected:
  void paxos_encode() {
    vesk::encode(paxos_version, payload);
    vesk::encode(legacy_mon, payload);
    vesk::encode(legacy_mon_tid, payload);
  }
  void paxos_decode(vesk::buffer::list::const_iterator& p) {
    vesk::decode(paxos_version, p);
    vesk::decode(legacy_mon, p);
    vesk::decode(legacy_mon_tid, p);
  }
};
