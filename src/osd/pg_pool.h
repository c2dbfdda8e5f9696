// The pool record of the cluster map: how a pool places its objects (type,
// replica counts, placement-group count, rule, hash), its tiers, snapshots and
// flags.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include "common/str_hash.h"
#include "crush/crush.h"
#include "include/buffer.h"
#include "include/encoding.h"
#include "include/object.h"
#include "include/utime.h"
#include "osd/HitSet.h"
#include "osd/osd_types.h"

using epoch_t = uint32_t;

// A named pool snapshot.
//
// pool_snap_info_t := versioned struct v1, compat 1: u64 snapid, utime stamp,
//    string name
struct pool_snap_info_t {
  snapid_t snapid;
  utime_t stamp;
  std::string name;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const pool_snap_info_t&, const pool_snap_info_t&) = default;
};

struct pg_pool_t {
  static constexpr uint8_t TYPE_REPLICATED = 1;
  static constexpr uint8_t TYPE_ERASURE = 3;

  // Flag bits.
  static constexpr uint64_t FLAG_HASHPSPOOL = 0x1;   // seeds mixed with the pool id
  static constexpr uint64_t FLAG_FULL = 0x2;         // no writes accepted
  static constexpr uint64_t FLAG_EC_OVERWRITES = 0x4;  // erasure-coded, partial writes allowed

  // Upper bound of pg_num and pg_num_pending that a decoded record may carry.
  static constexpr uint32_t max_pg_num = 1 << 16;

  uint64_t flags = FLAG_HASHPSPOOL;
  uint8_t type = TYPE_REPLICATED;
  uint8_t size = 0;
  uint8_t min_size = 0;
  uint8_t object_hash = VESK_STR_HASH_FNV;
  int32_t crush_rule = 0;
  uint32_t pg_num = 0;
  // The smallest all-ones mask covering pg_num - 1; kept by set_pg_num.
  uint32_t pg_num_mask = 0;
  // The count the pool is moving to (equal to pg_num when none).
  uint32_t pg_num_pending = 0;
  epoch_t last_change = 0;
  // Clients resend requests of this pool when they see a map of this epoch.
  epoch_t last_force_op_resend = 0;
  snapid_t snap_seq = 0;
  epoch_t snap_epoch = 0;
  std::map<snapid_t, pool_snap_info_t> snaps;
  std::set<uint64_t> tiers;
  int64_t tier_of = -1;
  int64_t read_tier = -1;
  int64_t write_tier = -1;
  // Erasure-coded pools: bytes of one stripe, the alignment of appends.
  uint32_t stripe_width = 0;
  uint32_t peering_crush_bucket_count = 0;
  uint32_t peering_crush_bucket_target = 0;
  uint32_t peering_crush_bucket_barrier = 0;
  int32_t peering_crush_mandatory_member = CRUSH_ITEM_NONE;
  std::string erasure_code_profile;
  HitSet::Params hit_set_params;

  pg_pool_t() = default;
  // Member-wise: nothing is shared between a copy and its source.
  pg_pool_t(const pg_pool_t& o);
  pg_pool_t(pg_pool_t&&) noexcept = default;
  pg_pool_t& operator=(const pg_pool_t&) = default;
  pg_pool_t& operator=(pg_pool_t&&) noexcept = default;
  ~pg_pool_t();

  uint8_t get_type() const { return type; }
  bool is_replicated() const { return type == TYPE_REPLICATED; }
  bool is_erasure() const { return type == TYPE_ERASURE; }
  uint64_t get_flags() const { return flags; }
  bool has_flag(uint64_t f) const { return flags & f; }
  void set_flag(uint64_t f) { flags |= f; }
  void unset_flag(uint64_t f) { flags &= ~f; }
  unsigned get_size() const { return size; }
  unsigned get_min_size() const { return min_size; }
  int get_crush_rule() const { return crush_rule; }
  uint32_t get_pg_num() const { return pg_num; }
  uint32_t get_pg_num_mask() const { return pg_num_mask; }
  uint32_t get_pg_num_pending() const { return pg_num_pending; }
  // Sets pg_num and its mask; the pending count follows.
  void set_pg_num(uint32_t n) {
    pg_num = n;
    pg_num_pending = n;
    pg_num_mask = vesk_pg_mask(n);
  }
  void set_pg_num_pending(uint32_t n) { pg_num_pending = n; }
  epoch_t get_last_change() const { return last_change; }
  epoch_t get_last_force_op_resend() const { return last_force_op_resend; }
  snapid_t get_snap_seq() const { return snap_seq; }
  bool has_tiers() const { return !tiers.empty(); }
  bool is_tier() const { return tier_of >= 0; }
  bool has_read_tier() const { return read_tier >= 0; }
  bool has_write_tier() const { return write_tier >= 0; }
  uint32_t get_stripe_width() const { return stripe_width; }
  // Appends must be multiples of required_alignment() when this is true.
  bool requires_aligned_append() const { return is_erasure() && !has_flag(FLAG_EC_OVERWRITES); }
  uint64_t required_alignment() const { return stripe_width; }

  // Returns whether a pool snapshot has this name.
  bool snap_exists(std::string_view name) const;
  // Returns the id of the named snapshot, or 0 when there is none.
  snapid_t snap_exists_id(std::string_view name) const;
  // Adds a snapshot with the next id (snap_seq + 1) and returns it.
  snapid_t add_snap(std::string name, utime_t stamp);
  void remove_snap(snapid_t s) { snaps.erase(s); }

  // Returns the 32-bit hash that places an object: of key alone when ns is
  // empty, else of ns, the byte 0x1f, and key; by the pool's hash type.
  uint32_t hash_key(std::string_view key, std::string_view ns) const;
  // Returns the placement seed of a hash under the current pg_num.
  uint32_t raw_hash_to_pg(uint32_t v) const { return vesk_stable_mod(v, pg_num, pg_num_mask); }
  // Returns pg folded onto the pool's current placement groups.
  pg_t raw_pg_to_pg(pg_t pg) const {
    pg.set_ps(raw_hash_to_pg(pg.ps()));
    return pg;
  }
  // Returns the input of the placement choice for pg: its folded seed, mixed
  // with the pool id so that pools do not stack their groups on the same
  // devices.
  uint32_t raw_pg_to_pps(pg_t pg) const;

  // pg_pool_t := versioned struct v1, compat 1:
  //    u64 flags, u8 type, u8 size, u8 min_size, u8 object_hash,
  //    i32 crush_rule, u32 pg_num, u32 pg_num_pending, u32 last_change,
  //    u32 last_force_op_resend, u64 snap_seq, u32 snap_epoch,
  //    snaps (u32 n, n times (u64 id, pool_snap_info_t)),
  //    tiers (u32 n, n times u64), i64 tier_of, i64 read_tier, i64 write_tier,
  //    u32 stripe_width, u32 peering bucket count, target, barrier,
  //    i32 peering mandatory member, string erasure_code_profile,
  //    hit_set_params
  void encode(vesk::buffer::list& bl) const;
  // Throws malformed_input for an unknown type or hash, a size of 0, a
  // min_size above size, or a pg_num (or pending count) of 0 or above
  // max_pg_num.
  void decode(vesk::buffer::list::const_iterator& p);

  friend bool operator==(const pg_pool_t&, const pg_pool_t&) = default;
};

// "pool(" type " size " size " min_size " min_size " pg_num " n ... ")"
std::ostream& operator<<(std::ostream& out, const pg_pool_t& p);
