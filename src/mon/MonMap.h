// The monitor map: the cluster's id, its monitors and the features they
// require of each other.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "include/buffer.h"
#include "include/uuid.h"

// Monitor feature bits of the map's feature words.
inline constexpr std::uint64_t VESK_MON_FEATURE_LUMINOUS = 1ull << 1;

struct MonMap {
  std::uint32_t epoch = 0;
  uuid_d fsid;
  // Monitors by rank: name and address ("ip:port").
  std::vector<std::pair<std::string, std::string>> mons;
  std::uint64_t persistent_features = 0;
  std::uint64_t optional_features = 0;

  // The bitwise OR of the two feature words.
  std::uint64_t get_required_features() const noexcept {
    return persistent_features | optional_features;
  }
  std::size_t size() const noexcept { return mons.size(); }

  // monmap := versioned struct v1: u32 epoch, fsid (16 bytes),
  //           mons (u32 count, then string name + string address),
  //           u64 persistent features, u64 optional features
  void encode(vesk::buffer::list& bl) const;
  // Throws vesk::buffer::error on a short or malformed encoding.
  void decode(vesk::buffer::list::const_iterator& p);

  friend bool operator==(const MonMap&, const MonMap&) = default;
};

// Names and addresses come from a monitor: they are printed escaped.
std::ostream& operator<<(std::ostream& out, const MonMap& m);
