// What the monitor keeps of the cluster: the content of one OSD map epoch in
// the monitor's own terms, and the seam through which it is turned into the
// encoded maps the clients decode.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "include/buffer.h"
#include "include/uuid.h"

namespace vesk::cluster {

// Cluster-wide map flags the monitor sets.
inline constexpr std::uint32_t FLAG_FULL = 1u << 1;
inline constexpr std::uint32_t FLAG_PAUSERD = 1u << 2;
inline constexpr std::uint32_t FLAG_PAUSEWR = 1u << 3;
inline constexpr std::uint32_t FLAG_SORTBITWISE = 1u << 15;

// Pool flags the monitor sets.
inline constexpr std::uint64_t POOL_FLAG_FULL = 1u << 1;
// The pool's snapshots are the clients' own (self-managed), not pool snapshots.
inline constexpr std::uint64_t POOL_FLAG_SELFMANAGED_SNAPS = 1u << 3;
inline constexpr std::uint64_t POOL_FLAG_POOL_SNAPS = 1u << 14;

struct pool_snap_record {
  std::uint64_t snapid = 0;
  std::string name;
  std::uint64_t stamp_sec = 0;
  friend bool operator==(const pool_snap_record&, const pool_snap_record&) = default;
};

struct pool_record {
  std::int64_t id = 0;
  std::string name;
  std::uint8_t type = 1;  // replicated
  std::uint32_t size = 3;
  std::uint32_t min_size = 2;
  std::uint32_t pg_num = 8;
  std::uint32_t pgp_num = 8;
  std::int16_t crush_rule = 0;
  std::uint64_t flags = 0;
  std::uint64_t snap_seq = 0;
  std::uint32_t snap_epoch = 0;
  std::map<std::uint64_t, pool_snap_record> snaps;
  // Snapshot ids deleted so far (pool and self-managed alike).
  std::set<std::uint64_t> removed_snaps;
  // Application name -> its key/value metadata.
  std::map<std::string, std::map<std::string, std::string>> applications;
  std::uint32_t last_change = 0;
  friend bool operator==(const pool_record&, const pool_record&) = default;
};

struct osd_record {
  bool exists = true;
  bool up = false;
  // "ip:port/nonce" once the OSD has booted, else empty.
  std::string addr;
  std::uint32_t up_from = 0;
  friend bool operator==(const osd_record&, const osd_record&) = default;
};

// The content of one epoch.
struct cluster_state {
  std::uint32_t epoch = 0;
  uuid_d fsid;
  std::uint32_t flags = FLAG_SORTBITWISE;
  std::int64_t pool_max = 0;  // the highest pool id ever given out
  std::map<std::int64_t, pool_record> pools;
  std::vector<osd_record> osds;
  // Blocklisted client address ("ip:port/nonce") -> expiry, seconds since the
  // Unix epoch.
  std::map<std::string, double> blocklist;
  // Snapshots removed in this epoch, by pool.
  std::map<std::int64_t, std::set<std::uint64_t>> new_removed_snaps;

  const pool_record* pool_by_name(std::string_view name) const;
  friend bool operator==(const cluster_state&, const cluster_state&) = default;
};

// Turns cluster states into the encoded OSD maps that travel in MOSDMap.
class map_codec {
 public:
  virtual ~map_codec() = default;
  // Returns the full map of `s`.
  virtual vesk::buffer::list encode_full(const cluster_state& s) = 0;
  // Returns the incremental map that takes `prev` (epoch e - 1) to `cur`
  // (epoch e).
  virtual vesk::buffer::list encode_incremental(const cluster_state& prev,
                                                const cluster_state& cur) = 0;
};

}  // namespace vesk::cluster
