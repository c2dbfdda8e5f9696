// The cluster map: the OSDs with their states, weights and addresses, the
// pools, the temporary placement overrides, the blocklist and the placement
// hierarchy; its full and incremental encodings; and the placement of objects
// on placement groups and of placement groups on OSDs.
//
// Client and cluster daemon use this one implementation, so that both always
// agree on where a placement group lives.
//
// A map has no lock of its own: its owner serialises changes against reads.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "crush/CrushWrapper.h"
#include "include/buffer.h"
#include "include/encoding.h"
#include "include/interval_set.h"
#include "include/mempool.h"
#include "include/object.h"
#include "include/utime.h"
#include "include/uuid.h"
#include "msg/msg_types.h"
#include "osd/osd_types.h"
#include "osd/pg_pool.h"

// Map-wide flag bits.
inline constexpr uint32_t VESK_OSDMAP_NEARFULL = 0x1;
inline constexpr uint32_t VESK_OSDMAP_FULL = 0x2;
inline constexpr uint32_t VESK_OSDMAP_PAUSERD = 0x4;
inline constexpr uint32_t VESK_OSDMAP_PAUSEWR = 0x8;
inline constexpr uint32_t VESK_OSDMAP_SORTBITWISE = 0x8000;
inline constexpr uint32_t VESK_OSDMAP_RECOVERY_DELETES = 0x80000;

// Per-OSD state bits.
inline constexpr uint32_t VESK_OSD_EXISTS = 0x1;
inline constexpr uint32_t VESK_OSD_UP = 0x2;

// Weights are 16.16 fixed point: in-weight 1.0 means fully in, 0 means out;
// primary affinity 1.0 is the default.
inline constexpr uint32_t VESK_OSD_IN = 0x10000;
inline constexpr uint32_t VESK_OSD_OUT = 0;
inline constexpr uint32_t VESK_OSD_DEFAULT_PRIMARY_AFFINITY = 0x10000;

// Removed snapshot ids of one pool.
using snap_interval_set_t = interval_set<snapid_t, mempool::osdmap::flat_map>;

// Epochs of an OSD's life.
//
// osd_info_t := versioned struct v1, compat 1: u32 up_from, u32 up_thru,
//    u32 down_at
struct osd_info_t {
  epoch_t up_from = 0;
  epoch_t up_thru = 0;
  epoch_t down_at = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const osd_info_t&, const osd_info_t&) = default;
};

// What an OSD announced about itself.
//
// osd_xinfo_t := versioned struct v1, compat 1: utime down_stamp,
//    u64 features
struct osd_xinfo_t {
  utime_t down_stamp;
  uint64_t features = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const osd_xinfo_t&, const osd_xinfo_t&) = default;
};

// The temporary acting sets: placement group -> OSD ids. The values are kept
// encoded (u32 count, then i32 ids) in one buffer list, which copies of the
// table share; a change appends a new value and never writes over old bytes,
// so a copy keeps seeing its own values.
class PGTempMap {
 public:
  PGTempMap() = default;
  PGTempMap(const PGTempMap&) = default;
  PGTempMap& operator=(const PGTempMap&) = default;

  bool empty() const noexcept { return map.empty(); }
  std::size_t size() const noexcept { return map.size(); }
  bool contains(pg_t pg) const { return map.contains(pg); }
  // Returns the OSDs of pg (empty when it has none).
  std::vector<int32_t> get(pg_t pg) const;
  // Sets pg's OSDs; an empty vector removes the entry.
  void set(pg_t pg, const std::vector<int32_t>& osds);
  void erase(pg_t pg);
  // Removes the entries of one pool.
  void erase_pool(int64_t pool);
  void clear();
  // Calls f(pg, osds) in placement-group order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [pg, p] : map) f(pg, read(p));
  }
  // Where the encoded value of pg lives (for tests of sharing).
  const char* value_address(pg_t pg) const {
    auto i = map.find(pg);
    return i == map.end() ? nullptr : i->second;
  }

  // pg_temp := u32 n, n times (pg_t, u32 m, m times i32)
  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);

  friend bool operator==(const PGTempMap& a, const PGTempMap& b);

 private:
  static std::vector<int32_t> read(const char* p);
  // Copies the live values into fresh storage once dead ones dominate.
  void maybe_compact();

  vesk::buffer::list data;
  absl::btree_map<pg_t, const char*> map;
  std::size_t live_bytes = 0;
};

class OSDMap {
 public:
  MEMPOOL_CLASS_HELPERS(osdmap)

  // Per-OSD address vectors, indexed by OSD id; null entries have no
  // address.
  struct addrs_s {
    mempool::osdmap::vector<std::shared_ptr<entity_addrvec_t>> client_addrs;
    mempool::osdmap::vector<std::shared_ptr<entity_addrvec_t>> cluster_addrs;
    mempool::osdmap::vector<std::shared_ptr<entity_addrvec_t>> hb_back_addrs;
    mempool::osdmap::vector<std::shared_ptr<entity_addrvec_t>> hb_front_addrs;
  };

  // The changes from one epoch to the next.
  class Incremental {
   public:
    // The only required field is epoch (the map's epoch + 1); fsid must be
    // the map's except for the first epoch.
    uuid_d fsid;
    epoch_t epoch = 0;
    utime_t modified;
    int64_t new_pool_max = -1;          // -1: unchanged
    int32_t new_flags = -1;             // -1: unchanged
    uint8_t new_require_osd_release = 255;  // 255: unchanged
    // A whole map replacing the map (the other fields are then ignored),
    // and a placement hierarchy replacing the map's; empty when absent.
    vesk::buffer::list fullmap;
    vesk::buffer::list crush;
    int32_t new_max_osd = -1;  // -1: unchanged
    mempool::osdmap::map<int64_t, pg_pool_t> new_pools;
    // Names of new pools (every new pool needs one) and renames.
    mempool::osdmap::map<int64_t, std::string> new_pool_names;
    mempool::osdmap::set<int64_t> old_pools;
    // OSDs coming up, with their client addresses; they become EXISTS|UP.
    mempool::osdmap::map<int32_t, entity_addrvec_t> new_up_client;
    mempool::osdmap::map<int32_t, entity_addrvec_t> new_up_cluster;
    // State bits XORed into the OSD's state; an OSD left without EXISTS
    // loses its addresses, weight, uuid and information.
    mempool::osdmap::map<int32_t, uint32_t> new_state;
    mempool::osdmap::map<int32_t, uint32_t> new_weight;
    // An empty vector removes the group's temporary set.
    mempool::osdmap::map<pg_t, mempool::osdmap::vector<int32_t>> new_pg_temp;
    // -1 removes the group's temporary primary.
    mempool::osdmap::map<pg_t, int32_t> new_primary_temp;
    mempool::osdmap::map<int32_t, uint32_t> new_primary_affinity;
    mempool::osdmap::map<int32_t, uuid_d> new_uuid;
    mempool::osdmap::map<int32_t, osd_info_t> new_info;
    mempool::osdmap::map<int32_t, osd_xinfo_t> new_xinfo;
    // Addresses newly blocklisted, with the time the entry expires.
    mempool::osdmap::map<entity_addr_t, utime_t> blocklist_additions;
    mempool::osdmap::vector<entity_addr_t> old_blocklist;
    mempool::osdmap::map<int32_t, entity_addrvec_t> new_hb_back_up;
    mempool::osdmap::map<int32_t, entity_addrvec_t> new_hb_front_up;
    // Snapshots removed and purged in this epoch, by pool.
    mempool::osdmap::map<int64_t, snap_interval_set_t> new_removed_snaps;
    mempool::osdmap::map<int64_t, snap_interval_set_t> new_purged_snaps;

    Incremental() = default;
    explicit Incremental(epoch_t e) : epoch(e) {}
    // Decodes bl from its start; bl is not consumed. Throws what decode
    // throws.
    explicit Incremental(vesk::buffer::list& bl);
    ~Incremental();

    // incremental := versioned struct v1, compat 1:
    //    uuid fsid, u32 epoch, utime modified, i64 new_pool_max,
    //    i32 new_flags, u8 new_require_osd_release, buffer fullmap,
    //    buffer crush, i32 new_max_osd, new_pools (map i64 -> pg_pool_t),
    //    new_pool_names (map i64 -> string), old_pools (set i64),
    //    new_up_client, new_up_cluster (map i32 -> addrvec),
    //    new_state, new_weight (map i32 -> u32),
    //    new_pg_temp (map pg_t -> vector i32), new_primary_temp
    //    (map pg_t -> i32), new_primary_affinity (map i32 -> u32),
    //    new_uuid (map i32 -> uuid), new_info (map i32 -> osd_info_t),
    //    new_xinfo (map i32 -> osd_xinfo_t), blocklist_additions
    //    (map addr -> utime), old_blocklist (vector addr),
    //    new_hb_back_up, new_hb_front_up (map i32 -> addrvec),
    //    new_removed_snaps, new_purged_snaps (map i64 -> interval set)
    void encode(vesk::buffer::list& bl) const;
    // Throws buffer errors on malformed input.
    void decode(vesk::buffer::list::const_iterator& p);
  };

  // An empty map: epoch 0, no OSDs, no pools, a hierarchy with the default
  // tunables.
  OSDMap();
  ~OSDMap();
  OSDMap(OSDMap&&) = delete;
  OSDMap& operator=(OSDMap&&) = delete;

  // Makes this map a copy of o that owns its temporary placement tables,
  // uuid vector, primary affinities and address table; the placement
  // hierarchy and the individual address vectors stay shared.
  void deepish_copy_from(const OSDMap& o);

  // ---- codec ----
  // full map := versioned struct v1, compat 1:
  //    uuid fsid, u32 epoch, utime created, utime modified, u32 flags,
  //    i32 pool_max, i32 max_osd, u8 require_osd_release,
  //    osd_status, osd_weight (each u32 max_osd, then max_osd u32),
  //    client, cluster, heartbeat back and front addresses (each u32
  //    max_osd, then max_osd addrvecs; an empty one means none),
  //    osd_info, osd_xinfo, osd_uuids (each u32 max_osd, then the records),
  //    u8 has primary affinity, then (u32 max_osd, max_osd u32),
  //    pools (map i64 -> pg_pool_t), pool names (map i64 -> string),
  //    pg_temp, primary_temp (map pg_t -> i32),
  //    blocklist (u32 n, n times (addr, utime), in address order),
  //    removed_snaps_queue, new_removed_snaps, new_purged_snaps
  //    (each map i64 -> interval set), the placement hierarchy
  void encode(vesk::buffer::list& bl) const;
  // Replaces the map by the full map in bl. Throws buffer errors on
  // malformed or inconsistent input; the map is unchanged then.
  void decode(const vesk::buffer::list& bl);
  void decode(vesk::buffer::list::const_iterator& p);

  // Advances the map by one epoch. Returns 0, or -EINVAL (map unchanged) when
  // inc, or the full map it carries, does not follow this map (wrong epoch or
  // fsid) or names OSDs, pools or values it cannot hold. Throws buffer errors (map unchanged) when the
  // embedded full map or hierarchy does not decode.
  int apply_incremental(const Incremental& inc);

  // ---- plain queries ----
  const uuid_d& get_fsid() const { return fsid; }
  epoch_t get_epoch() const { return epoch; }
  const utime_t& get_created() const { return created; }
  const utime_t& get_modified() const { return modified; }
  uint32_t get_flags() const { return flags; }
  bool test_flag(uint32_t f) const { return flags & f; }
  int32_t get_pool_max() const { return pool_max; }
  uint8_t get_require_osd_release() const { return require_osd_release; }

  // Exclusive upper bound of OSD ids.
  int32_t get_max_osd() const { return max_osd; }
  int32_t get_num_osds() const { return num_osd; }
  int32_t get_num_up_osds() const { return num_up_osd; }
  int32_t get_num_in_osds() const { return num_in_osd; }
  bool exists(int osd) const {
    return osd >= 0 && osd < max_osd && (osd_status[osd] & VESK_OSD_EXISTS);
  }
  bool is_up(int osd) const { return exists(osd) && (osd_status[osd] & VESK_OSD_UP); }
  bool is_down(int osd) const { return !is_up(osd); }
  bool is_in(int osd) const { return exists(osd) && osd_weight[osd] != VESK_OSD_OUT; }
  // State bits of osd; 0 for ids out of range.
  uint32_t get_state(int osd) const {
    return osd >= 0 && osd < max_osd ? osd_status[osd] : 0;
  }
  uint32_t get_weight(int osd) const { return osd >= 0 && osd < max_osd ? osd_weight[osd] : 0; }
  uint32_t get_primary_affinity(int osd) const;
  const std::vector<uint32_t>& get_osd_status() const { return osd_status; }
  // The client addresses of osd, or an empty vector when it has none.
  // Requires exists(osd).
  const entity_addrvec_t& get_addrs(int osd) const;
  const entity_addrvec_t& get_cluster_addrs(int osd) const;
  // Requires 0 <= osd < max_osd.
  const osd_xinfo_t& get_xinfo(int osd) const;
  const osd_info_t& get_info(int osd) const;
  const uuid_d& get_uuid(int osd) const;
  // The OSD whose client or cluster addresses include addr, or -1.
  int identify_osd(const entity_addr_t& addr) const;

  // Whether addr is blocklisted: exactly, for every incarnation on its IP and
  // port (an entry with nonce 0), or for its whole IP (port and nonce 0).
  bool is_blocklisted(const entity_addr_t& addr) const;
  void get_blocklist(std::list<std::pair<entity_addr_t, utime_t>>* bl) const;
  void get_blocklist(std::set<entity_addr_t>* bl) const;

  // ---- pools ----
  const mempool::osdmap::map<int64_t, pg_pool_t>& get_pools() const { return pools; }
  const mempool::osdmap::map<int64_t, std::string>& get_pool_names() const { return pool_name; }
  bool have_pg_pool(int64_t p) const { return pools.contains(p); }
  // The pool record, or null.
  const pg_pool_t* get_pg_pool(int64_t p) const {
    auto i = pools.find(p);
    return i == pools.end() ? nullptr : &i->second;
  }
  // Returns the pool id stored under name, or -2 (-ENOENT).
  int64_t lookup_pg_pool_name(std::string_view name) const;
  // Requires the pool to exist.
  const std::string& get_pool_name(int64_t p) const;
  const mempool::osdmap::map<int64_t, snap_interval_set_t>& get_new_removed_snaps() const {
    return new_removed_snaps;
  }
  const mempool::osdmap::map<int64_t, snap_interval_set_t>& get_new_purged_snaps() const {
    return new_purged_snaps;
  }
  // Snapshots removed and not yet purged, by pool.
  const mempool::osdmap::map<int64_t, snap_interval_set_t>& get_removed_snaps_queue() const {
    return removed_snaps_queue;
  }

  // ---- placement ----
  // The placement group of an object: its locator's hash when that is 0 or
  // more, else the pool's hash of the key (or the name when the key is
  // empty) and namespace. Returns 0, or -2 (-ENOENT) when the pool is
  // missing.
  int object_locator_to_pg(const object_t& oid, const object_locator_t& loc, pg_t& pg) const;
  // pg folded onto its pool's current groups. Requires the pool to exist.
  pg_t raw_pg_to_pg(pg_t pg) const;
  // The up set and primary (the hierarchy's choice over up OSDs, with
  // primary affinity applied) and the acting set and primary (the temporary
  // set and primary when the map has them). With fold set pg is folded onto
  // the pool's groups first; without it, a seed beyond the pool's count (or a
  // missing pool) gives empty sets and primaries -1. Any output may be null.
  // Replicated pools list their primary first; erasure-coded pools keep
  // positions, with CRUSH_ITEM_NONE for empty slots.
  void _pg_to_up_acting_osds(const pg_t& pg, std::vector<int>* up, int* up_primary,
                             std::vector<int>* acting, int* acting_primary,
                             bool fold = true) const;
  void pg_to_up_acting_osds(const pg_t& pg, std::vector<int>* up, int* up_primary,
                            std::vector<int>* acting, int* acting_primary) const {
    _pg_to_up_acting_osds(pg, up, up_primary, acting, acting_primary, true);
  }
  // Returns whether the primary moved between two acting sets: one set empty
  // and the other not, a different primary, or the primary at another
  // position.
  static bool primary_changed_broken(int oldprimary, const std::vector<int>& oldacting,
                                     int newprimary, const std::vector<int>& newacting);

  const PGTempMap& get_pg_temp_map() const { return *pg_temp_map; }
  const mempool::osdmap::map<pg_t, int32_t>& get_primary_temp() const { return *temp_primaries; }

  // ---- building (by the cluster, and tests) ----
  void set_fsid(const uuid_d& f) { fsid = f; }
  void set_epoch(epoch_t e) { epoch = e; }
  void set_created(utime_t t) { created = t; }
  void set_modified(utime_t t) { modified = t; }
  void set_flags(uint32_t f) { flags = f; }
  void set_flag(uint32_t f) { flags |= f; }
  void clear_flag(uint32_t f) { flags &= ~f; }
  void set_pool_max(int32_t m) { pool_max = m; }
  void set_require_osd_release(uint8_t r) { require_osd_release = r; }
  // Grows or shrinks the OSD tables; new OSDs do not exist. Requires
  // 0 <= n <= max_osd_limit.
  void set_max_osd(int32_t n);
  // The setters below require 0 <= osd < max_osd.
  void set_state(int osd, uint32_t state);
  void set_weight(int osd, uint32_t w);
  void set_primary_affinity(int osd, uint32_t a);
  void set_addrs(int osd, const entity_addrvec_t& client, const entity_addrvec_t& cluster);
  void set_hb_addrs(int osd, const entity_addrvec_t& back, const entity_addrvec_t& front);
  void set_uuid(int osd, const uuid_d& u);
  void set_info(int osd, const osd_info_t& i);
  void set_xinfo(int osd, const osd_xinfo_t& x);
  // Adds or replaces pool id with its name. Returns -EEXIST when another pool
  // has the name, -EINVAL for a negative id.
  int set_pool(int64_t id, const std::string& name, const pg_pool_t& p);
  void remove_pool(int64_t id);
  // An empty vector removes the entry.
  void set_pg_temp(pg_t pg, const std::vector<int32_t>& osds);
  // -1 removes the entry.
  void set_primary_temp(pg_t pg, int32_t osd);
  void blocklist_add(const entity_addr_t& a, utime_t until) { blocklist[a] = until; }
  void blocklist_remove(const entity_addr_t& a) { blocklist.erase(a); }
  void set_new_removed_snaps(int64_t pool, const snap_interval_set_t& s);
  void set_new_purged_snaps(int64_t pool, const snap_interval_set_t& s);
  void set_removed_snaps_queue(int64_t pool, const snap_interval_set_t& s);
  // Replaces the hierarchy; it must be finalized and is shared, not copied.
  void set_crush(std::shared_ptr<CrushWrapper> c) { crush = std::move(c); }
  const std::shared_ptr<CrushWrapper>& get_crush() const { return crush; }
  // Rebuilds the counts and the placement caches; call after setters.
  void finalize();

  // Largest max_osd a decoded map or incremental may set.
  static constexpr int32_t max_osd_limit = 1 << 16;

  // For tests of the copy: the shared structures.
  const std::shared_ptr<addrs_s>& get_osd_addresses() const { return osd_addresses; }
  const std::shared_ptr<PGTempMap>& get_pg_temp_ptr() const { return pg_temp_map; }
  const std::shared_ptr<mempool::osdmap::map<pg_t, int32_t>>& get_primary_temp_ptr() const {
    return temp_primaries;
  }
  const std::shared_ptr<mempool::osdmap::vector<uuid_d>>& get_uuids_ptr() const { return osd_uuids; }
  const std::shared_ptr<mempool::osdmap::vector<uint32_t>>& get_primary_affinity_ptr() const {
    return osd_primary_affinity;
  }

 private:
  OSDMap(const OSDMap&) = default;
  OSDMap& operator=(const OSDMap&) = default;

  void _calc_derived();
  // The hierarchy's choice for pg, and the choice's input.
  void _pg_to_raw_osds(const pg_pool_t& pool, pg_t pg, std::vector<int>* osds,
                       uint32_t* ppps) const;
  void _apply_primary_affinity(uint32_t seed, const pg_pool_t& pool, std::vector<int>* osds,
                               int* primary) const;
  void _get_temp_osds(const pg_pool_t& pool, pg_t pg, std::vector<int>* temp_pg,
                      int* temp_primary) const;
  void _reset_osd(int osd);
  int _validate_incremental(const Incremental& inc) const;

  uuid_d fsid;
  epoch_t epoch = 0;
  utime_t created;
  utime_t modified;
  int32_t pool_max = 0;
  uint32_t flags = 0;
  int32_t num_osd = 0;
  int32_t num_up_osd = 0;
  int32_t num_in_osd = 0;
  int32_t max_osd = 0;
  std::vector<uint32_t> osd_status;
  std::shared_ptr<addrs_s> osd_addresses;
  entity_addrvec_t blank_address;
  mempool::osdmap::vector<uint32_t> osd_weight;
  mempool::osdmap::vector<osd_info_t> osd_info;
  std::shared_ptr<PGTempMap> pg_temp_map;
  std::shared_ptr<mempool::osdmap::map<pg_t, int32_t>> temp_primaries;
  std::shared_ptr<mempool::osdmap::vector<uint32_t>> osd_primary_affinity;
  mempool::osdmap::map<int64_t, pg_pool_t> pools;
  mempool::osdmap::map<int64_t, std::string> pool_name;
  mempool::osdmap::map<std::string, int64_t, std::less<>> pool_by_name;
  std::shared_ptr<mempool::osdmap::vector<uuid_d>> osd_uuids;
  mempool::osdmap::vector<osd_xinfo_t> osd_xinfo;
  mempool::osdmap::unordered_map<entity_addr_t, utime_t> blocklist;
  mempool::osdmap::map<int64_t, snap_interval_set_t> removed_snaps_queue;
  mempool::osdmap::map<int64_t, snap_interval_set_t> new_removed_snaps;
  mempool::osdmap::map<int64_t, snap_interval_set_t> new_purged_snaps;
  uint8_t require_osd_release = 0;

 public:
  // The placement hierarchy; shared by deepish copies and never changed in
  // place once a map holds it.
  std::shared_ptr<CrushWrapper> crush;

 private:
  // Derived by _calc_derived: per OSD, the in-weight when it exists (0
  // otherwise), and whether it is up.
  std::vector<uint32_t> in_weights;
  std::vector<bool> up_mask;
  std::vector<uint32_t> up_weights;
};

std::ostream& operator<<(std::ostream& out, const OSDMap& m);
