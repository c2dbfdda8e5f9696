// How a messenger treats the connections to one kind of peer.
#pragma once

#include <cstdint>
#include <ostream>

class Throttle;

namespace vesk::msgr {

// The connection policy record. Members in this order, so that the record can
// be written as {lossy, server, standby, resetcheck, register_lossy_clients,
// bytes throttle, messages throttle, supported, required}.
//
// This messenger keeps only lossy connections: a failed connection is reset
// and its owner opens a new one, whatever `lossy` says; `standby`,
// `resetcheck` and `register_lossy_clients` are recorded for callers that set
// them and change nothing here.
struct Policy {
  bool lossy = false;
  // Accepts connections rather than opening them.
  bool server = false;
  bool standby = false;
  bool resetcheck = true;
  bool register_lossy_clients = true;
  // When set, every received message holds its byte length at receipt
  // (resp. 1) of this throttle until it is destroyed, and gives back exactly
  // that whatever became of its sections. While a throttle has no room, the
  // connection stops reading until it has; the I/O thread, which serves
  // other connections too, never waits. A throttle must outlive the messages
  // holding it, and the messenger.
  Throttle* throttler_bytes = nullptr;
  Throttle* throttler_messages = nullptr;
  // Feature bits this end offers; the connection's features are those both
  // ends offer.
  std::uint64_t features_supported = ~std::uint64_t{0};
  // Feature bits the peer must offer, or the connection is refused.
  std::uint64_t features_required = 0;

  static Policy lossy_client(std::uint64_t req) {
    return {true, false, false, false, true, nullptr, nullptr, ~std::uint64_t{0}, req};
  }
  static Policy stateless_server(std::uint64_t req) {
    return {true, true, false, false, true, nullptr, nullptr, ~std::uint64_t{0}, req};
  }
};

std::ostream& operator<<(std::ostream& out, const Policy& p);

}  // namespace vesk::msgr
