/*
 * Keeps the cluster map of OSDs, pools and placement overrides, and works out from it which OSDs
 * serve a placement group. A map gets its contents by decoding a full map, through the setters, or
 * by applying incrementals that carry it from one epoch to the next. The per-OSD tables are
 * indexed by OSD id and share the length max_osd. _calc_derived turns status and weight into the
 * counts, weight vectors and up mask that the placement code reads, so it has to run after changes
 * to either. Placement hashes an object to a raw pg, lets crush pick OSDs, adjusts the primary by
 * affinity and lays the temporary overrides on top.
 */
#include "osd/OSDMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/endian/conversion.hpp>

#include "include/vesk_assert.h"

namespace {

[[noreturn]] void malformed(const char* what) { throw vesk::buffer::malformed_input(what); }

// Decodes a vector of exactly n elements.
template <class V>
void decode_sized(V& v, int32_t n, vesk::buffer::list::const_iterator& p, const char* what) {
  // The vector carries its own count, so the length can be compared after decoding. A table
  // shorter than max_osd would later be indexed past its end, since readers check an OSD id
  // against max_osd and not against the table.
  vesk::decode(v, p);
  if (v.size() != static_cast<std::size_t>(n)) malformed(what);
}

}  // namespace

// ---- small records --------------------------------------------------------------

void osd_info_t::encode(vesk::buffer::list& bl) const {
  // The order of the fields is the wire format: decode reads them back in this same order, so a
  // change to one needs the same change in the other.
  ENCODE_START(1, 1, bl);
  vesk::encode(up_from, bl);
  vesk::encode(up_thru, bl);
  vesk::encode(down_at, bl);
  ENCODE_FINISH(bl);
}

// Decodes straight into the members, so a throw midway leaves the record partly overwritten.
// OSDMap::decode absorbs that by working on a scratch map.
void osd_info_t::decode(vesk::buffer::list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(up_from, p);
  vesk::decode(up_thru, p);
  vesk::decode(down_at, p);
  DECODE_FINISH(p);
}

void osd_xinfo_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(down_stamp, bl);
  vesk::encode(features, bl);
  ENCODE_FINISH(bl);
}

void osd_xinfo_t::decode(vesk::buffer::list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(down_stamp, p);
  vesk::decode(features, p);
  DECODE_FINISH(p);
}

// ---- PGTempMap ------------------------------------------------------------------

std::vector<int32_t> PGTempMap::read(const char* p) {
  // A record is a little-endian u32 count followed by that many little-endian i32 OSD ids: the
  // list [3, 7] takes 12 bytes, holding 2, 3 and 7. Records are packed into data without regard to
  // alignment, hence memcpy instead of a cast pointer.
  uint32_t n;
  std::memcpy(&n, p, 4);
  n = boost::endian::little_to_native(n);
  std::vector<int32_t> r(n);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t v;
    std::memcpy(&v, p + 4 + 4 * i, 4);
    r[i] = boost::endian::little_to_native(v);
  }
  return r;
}

// A pg without an entry gives an empty list. That is unambiguous because set turns an empty list
// into a removal, so no stored record is empty.
std::vector<int32_t> PGTempMap::get(pg_t pg) const {
  auto i = map.find(pg);
  return i == map.end() ? std::vector<int32_t>{} : read(i->second);
}

void PGTempMap::set(pg_t pg, const std::vector<int32_t>& osds) {
  if (osds.empty()) {
    erase(pg);
    return;
  }
  // Takes the old record's bytes out of live_bytes before the new ones are counted. The old record
  // itself stays in data as dead space until a compaction.
  erase(pg);
  const unsigned len = static_cast<unsigned>(4 + 4 * osds.size());
  char* p = data.obtain_contiguous_space(len);
  uint32_t n = boost::endian::native_to_little(static_cast<uint32_t>(osds.size()));
  std::memcpy(p, &n, 4);
  for (std::size_t i = 0; i < osds.size(); ++i) {
    int32_t v = boost::endian::native_to_little(osds[i]);
    std::memcpy(p + 4 + 4 * i, &v, 4);
  }
  data.commit_contiguous_space(len);
  // The map keeps a bare pointer into data, so a committed record must stay where it is for as
  // long as its entry exists.
  map[pg] = p;
  live_bytes += len;
  // Must come last: a compaction replaces the whole object, after which p no longer points at the
  // current record.
  maybe_compact();
}

void PGTempMap::erase(pg_t pg) {
  auto i = map.find(pg);
  if (i == map.end()) return;
  // The length is read back from the record itself: a list of 3 OSDs gives back 4 + 4 * 3 = 16
  // bytes. Nothing is compacted here; that waits for the next set.
  uint32_t n;
  std::memcpy(&n, i->second, 4);
  live_bytes -= 4 + 4 * boost::endian::little_to_native(n);
  map.erase(i);
}

void PGTempMap::erase_pool(int64_t pool) {
  // Bounded by the pool, not by pool + 1, which wraps for the largest id.
  std::vector<pg_t> gone;
  // Keys sort by pool first, so the pool's entries form one run starting at placement seed 0. They
  // are collected before erasing because erase removes the very entry the loop's iterator would
  // stand on.
  for (auto i = map.lower_bound(pg_t(0, static_cast<uint64_t>(pool)));
       i != map.end() && i->first.pool() == static_cast<uint64_t>(pool); ++i) {
    gone.push_back(i->first);
  }
  for (pg_t pg : gone) erase(pg);
}

void PGTempMap::clear() {
  map.clear();
  data.clear();
  live_bytes = 0;
}

void PGTempMap::maybe_compact() {
  // Compacts once data holds at least 4096 bytes and at least half of them are dead. With 5000
  // bytes in data, 2400 live bytes lead to a compaction (5000 >= 4800) and 2600 do not (5000 <
  // 5200).
  if (data.length() < 4096 || data.length() < 2 * live_bytes) return;
  PGTempMap n;
  // Copies the live records into a fresh object. The set calls made here cannot compact in turn: n
  // has no dead space, so its data stays below twice its live bytes.
  for (const auto& [pg, p] : map) n.set(pg, read(p));
  *this = std::move(n);
}

void PGTempMap::encode(vesk::buffer::list& bl) const {
  vesk::encode(static_cast<uint32_t>(map.size()), bl);
  for (const auto& [pg, p] : map) {
    pg.encode(bl);
    uint32_t n;
    std::memcpy(&n, p, 4);
    // A stored record already has the encoded form of a vector of i32, which is how decode reads
    // it, so its bytes go out unchanged. Changing the layout in memory would therefore change the
    // wire format.
    bl.append(p, 4 + 4 * boost::endian::little_to_native(n));
  }
}

void PGTempMap::decode(vesk::buffer::list::const_iterator& p) {
  uint32_t n;
  vesk::decode(n, p);
  vesk::check_decode_count(n, p.get_remaining(), 21);
  // Filled aside and moved in at the end, so a throw leaves the current entries as they were.
  PGTempMap r;
  while (n--) {
    pg_t pg;
    pg.decode(p);
    std::vector<int32_t> v;
    vesk::decode(v, p);
    // set would quietly drop an empty list and let a repeated pg replace the earlier one, so the
    // result would no longer match the encoded entries. Both are refused instead.
    if (v.empty() || r.contains(pg)) malformed("pg_temp: empty or repeated entry");
    r.set(pg, v);
  }
  *this = std::move(r);
}

// Compares the decoded lists and not the pointers or data, because two equal maps may hold their
// records in another order or with different dead space. The size check up front lets j advance
// without a bound of its own.
bool operator==(const PGTempMap& a, const PGTempMap& b) {
  if (a.map.size() != b.map.size()) return false;
  for (auto i = a.map.begin(), j = b.map.begin(); i != a.map.end(); ++i, ++j) {
    if (i->first != j->first || PGTempMap::read(i->second) != PGTempMap::read(j->second)) {
      return false;
    }
  }
  return true;
}

// ---- Incremental ------------------------------------------------------------------

OSDMap::Incremental::Incremental(vesk::buffer::list& bl) {
  auto p = std::as_const(bl).cbegin();
  decode(p);
}

OSDMap::Incremental::~Incremental() = default;

void OSDMap::Incremental::encode(vesk::buffer::list& bl) const {
  // decode reads these fields in the same order. Some scalars have a value that means no change,
  // which apply_incremental tests for: a negative new_max_osd, new_flags or new_pool_max, and 255
  // for new_require_osd_release.
  ENCODE_START(1, 1, bl);
  vesk::encode(fsid, bl);
  vesk::encode(epoch, bl);
  vesk::encode(modified, bl);
  vesk::encode(new_pool_max, bl);
  vesk::encode(new_flags, bl);
  vesk::encode(new_require_osd_release, bl);
  vesk::encode(fullmap, bl);
  vesk::encode(crush, bl);
  vesk::encode(new_max_osd, bl);
  vesk::encode(new_pools, bl);
  vesk::encode(new_pool_names, bl);
  vesk::encode(old_pools, bl);
  vesk::encode(new_up_client, bl);
  vesk::encode(new_up_cluster, bl);
  vesk::encode(new_state, bl);
  vesk::encode(new_weight, bl);
  vesk::encode(new_pg_temp, bl);
  vesk::encode(new_primary_temp, bl);
  vesk::encode(new_primary_affinity, bl);
  vesk::encode(new_uuid, bl);
  vesk::encode(new_info, bl);
  vesk::encode(new_xinfo, bl);
  vesk::encode(blocklist_additions, bl);
  vesk::encode(old_blocklist, bl);
  vesk::encode(new_hb_back_up, bl);
  vesk::encode(new_hb_front_up, bl);
  vesk::encode(new_removed_snaps, bl);
  vesk::encode(new_purged_snaps, bl);
  ENCODE_FINISH(bl);
}

void OSDMap::Incremental::decode(vesk::buffer::list::const_iterator& p) {
  // Fields are decoded in place, so after a throw the object holds a mix of old and new values and
  // should be dropped. Whether the values make sense for a given map is checked later, by
  // _validate_incremental.
  DECODE_START(1, p);
  vesk::decode(fsid, p);
  vesk::decode(epoch, p);
  vesk::decode(modified, p);
  vesk::decode(new_pool_max, p);
  vesk::decode(new_flags, p);
  vesk::decode(new_require_osd_release, p);
  vesk::decode(fullmap, p);
  vesk::decode(crush, p);
  vesk::decode(new_max_osd, p);
  vesk::decode(new_pools, p);
  vesk::decode(new_pool_names, p);
  vesk::decode(old_pools, p);
  vesk::decode(new_up_client, p);
  vesk::decode(new_up_cluster, p);
  vesk::decode(new_state, p);
  vesk::decode(new_weight, p);
  vesk::decode(new_pg_temp, p);
  vesk::decode(new_primary_temp, p);
  vesk::decode(new_primary_affinity, p);
  vesk::decode(new_uuid, p);
  vesk::decode(new_info, p);
  vesk::decode(new_xinfo, p);
  vesk::decode(blocklist_additions, p);
  vesk::decode(old_blocklist, p);
  vesk::decode(new_hb_back_up, p);
  vesk::decode(new_hb_front_up, p);
  vesk::decode(new_removed_snaps, p);
  vesk::decode(new_purged_snaps, p);
  DECODE_FINISH(p);
}

// ---- construction and copy --------------------------------------------------------

OSDMap::OSDMap()
    : osd_addresses(std::make_shared<addrs_s>()),
      pg_temp_map(std::make_shared<PGTempMap>()),
      temp_primaries(std::make_shared<mempool::osdmap::map<pg_t, int32_t>>()),
      osd_uuids(std::make_shared<mempool::osdmap::vector<uuid_d>>()),
      blocklist(1),
      crush(std::make_shared<CrushWrapper>()) {
  // The shared tables created above exist from the start, and the other methods dereference them
  // without a null check. osd_primary_affinity is left null, which stands for the default affinity
  // on every OSD.
  blocklist.max_load_factor(1.0);
  crush->create();
}

OSDMap::~OSDMap() = default;

// Makes this map a copy of o whose tables can be changed through the setters without o seeing it.
// The assignment brings the members over, then the tables held by pointer are replaced with copies
// of their own. Two things stay shared: the individual address vectors, which addr_ptr replaces
// and does not edit, and crush, which apply_incremental swaps for a new object instead of
// modifying.
void OSDMap::deepish_copy_from(const OSDMap& o) {
  vesk_assert(o.temp_primaries);
  vesk_assert(o.pg_temp_map);
  vesk_assert(o.osd_uuids);
  vesk_assert(o.osd_addresses);
  *this = o;
  temp_primaries.reset(new mempool::osdmap::map<pg_t, int32_t>(*o.temp_primaries));
  pg_temp_map.reset(new PGTempMap(*o.pg_temp_map));
  osd_uuids.reset(new mempool::osdmap::vector<uuid_d>(*o.osd_uuids));
  // A null table has to stay null, as it means default affinity everywhere.
  if (o.osd_primary_affinity) {
    osd_primary_affinity.reset(new mempool::osdmap::vector<uint32_t>(*o.osd_primary_affinity));
  }
  osd_addresses.reset(new addrs_s(*o.osd_addresses));
}

// ---- derived state ----------------------------------------------------------------

void OSDMap::_calc_derived() {
  // Rebuilt from nothing on every call. Example with weight w on two OSDs: if osd 0 is up, osd 1
  // exists but is down, and osd 2 does not exist, in_weights is {w, w, 0}, up_weights is {w, 0,
  // 0}, and the counts are 2 existing, 1 up and 2 in. A down OSD thus still counts as in, and an
  // up bit without the exists bit is ignored.
  num_osd = num_up_osd = num_in_osd = 0;
  in_weights.assign(max_osd, 0);
  up_weights.assign(max_osd, 0);
  up_mask.assign(max_osd, false);
  for (int i = 0; i < max_osd; ++i) {
    if (!(osd_status[i] & VESK_OSD_EXISTS)) continue;
    ++num_osd;
    in_weights[i] = osd_weight[i];
    if (osd_weight[i] != VESK_OSD_OUT) ++num_in_osd;
    if (osd_status[i] & VESK_OSD_UP) {
      ++num_up_osd;
      up_mask[i] = true;
      up_weights[i] = osd_weight[i];
    }
  }
  // All-default affinities are the same as none; keep one form of each map.
  if (osd_primary_affinity &&
      std::all_of(osd_primary_affinity->begin(), osd_primary_affinity->end(),
                  [](uint32_t a) { return a == VESK_OSD_DEFAULT_PRIMARY_AFFINITY; })) {
    osd_primary_affinity.reset();
  }
}

void OSDMap::finalize() { _calc_derived(); }

// ---- setters ------------------------------------------------------------------------

void OSDMap::set_max_osd(int32_t n) {
  // Growing adds OSDs that do not exist and are out; shrinking drops the records of the highest
  // ids. All per-OSD tables have to change length together, because one id indexes them all.
  vesk_assert(n >= 0 && n <= max_osd_limit);
  const std::size_t m = static_cast<std::size_t>(n);
  osd_status.resize(m, 0);
  osd_weight.resize(m, VESK_OSD_OUT);
  osd_info.resize(m);
  osd_xinfo.resize(m);
  osd_uuids->resize(m);
  if (osd_primary_affinity) osd_primary_affinity->resize(m, VESK_OSD_DEFAULT_PRIMARY_AFFINITY);
  osd_addresses->client_addrs.resize(m);
  osd_addresses->cluster_addrs.resize(m);
  osd_addresses->hb_back_addrs.resize(m);
  osd_addresses->hb_front_addrs.resize(m);
  // Set before the recalculation, which sizes the derived vectors by max_osd and reads the tables
  // up to it.
  max_osd = n;
  _calc_derived();
}

// Puts an OSD back to the state of one that has never existed, so a later OSD with this id
// inherits nothing. The caller checks the range and runs _calc_derived afterwards.
void OSDMap::_reset_osd(int osd) {
  osd_status[osd] = 0;
  osd_weight[osd] = VESK_OSD_OUT;
  osd_info[osd] = osd_info_t{};
  osd_xinfo[osd] = osd_xinfo_t{};
  (*osd_uuids)[osd] = uuid_d{};
  if (osd_primary_affinity) (*osd_primary_affinity)[osd] = VESK_OSD_DEFAULT_PRIMARY_AFFINITY;
  osd_addresses->client_addrs[osd].reset();
  osd_addresses->cluster_addrs[osd].reset();
  osd_addresses->hb_back_addrs[osd].reset();
  osd_addresses->hb_front_addrs[osd].reset();
}

// state replaces the whole status word, unlike the new_state of an incremental, which flips bits.
// Without the exists bit the other bits are ignored, and the weight, addresses, uuid and remaining
// records are wiped too.
void OSDMap::set_state(int osd, uint32_t state) {
  vesk_assert(osd >= 0 && osd < max_osd);
  if (!(state & VESK_OSD_EXISTS)) {
    _reset_osd(osd);
  } else {
    osd_status[osd] = state;
  }
  _calc_derived();
}

void OSDMap::set_weight(int osd, uint32_t w) {
  vesk_assert(osd >= 0 && osd < max_osd);
  osd_weight[osd] = w;
  _calc_derived();
}

void OSDMap::set_primary_affinity(int osd, uint32_t a) {
  vesk_assert(osd >= 0 && osd < max_osd);
  // The table is created on the first affinity that differs from the default; before that, setting
  // the default has nothing to record.
  if (!osd_primary_affinity) {
    if (a == VESK_OSD_DEFAULT_PRIMARY_AFFINITY) return;
    osd_primary_affinity = std::make_shared<mempool::osdmap::vector<uint32_t>>(
        max_osd, VESK_OSD_DEFAULT_PRIMARY_AFFINITY);
  }
  (*osd_primary_affinity)[osd] = a;
  // Also drops the table again when this call has put the last differing OSD back to the default.
  _calc_derived();
}

namespace {
// An empty vector is kept as null, which get_addrs reports as blank_address and encode writes as
// an empty vector. A fresh object is made each time, so maps that share the old address vector
// keep seeing it unchanged.
std::shared_ptr<entity_addrvec_t> addr_ptr(const entity_addrvec_t& a) {
  return a.empty() ? nullptr : std::make_shared<entity_addrvec_t>(a);
}
}  // namespace

// Addresses play no part in the derived state, so no recalculation is needed here or in the
// heartbeat, uuid, info and xinfo setters.
void OSDMap::set_addrs(int osd, const entity_addrvec_t& client, const entity_addrvec_t& cluster) {
  vesk_assert(osd >= 0 && osd < max_osd);
  osd_addresses->client_addrs[osd] = addr_ptr(client);
  osd_addresses->cluster_addrs[osd] = addr_ptr(cluster);
}

void OSDMap::set_hb_addrs(int osd, const entity_addrvec_t& back, const entity_addrvec_t& front) {
  vesk_assert(osd >= 0 && osd < max_osd);
  osd_addresses->hb_back_addrs[osd] = addr_ptr(back);
  osd_addresses->hb_front_addrs[osd] = addr_ptr(front);
}

void OSDMap::set_uuid(int osd, const uuid_d& u) {
  vesk_assert(osd >= 0 && osd < max_osd);
  (*osd_uuids)[osd] = u;
}

void OSDMap::set_info(int osd, const osd_info_t& i) {
  vesk_assert(osd >= 0 && osd < max_osd);
  osd_info[osd] = i;
}

void OSDMap::set_xinfo(int osd, const osd_xinfo_t& x) {
  vesk_assert(osd >= 0 && osd < max_osd);
  osd_xinfo[osd] = x;
}

int OSDMap::set_pool(int64_t id, const std::string& name, const pg_pool_t& p) {
  // Both refusals come before the first change, so a failed call leaves the map as it was.
  if (id < 0) return -EINVAL;
  if (auto i = pool_by_name.find(name); i != pool_by_name.end() && i->second != id) return -EEXIST;
  // Frees the pool's former name first. When pool 3 goes from "a" to "b", pool_by_name loses "a"
  // and gains "b"; without this step "a" would still lead to pool 3.
  if (auto n = pool_name.find(id); n != pool_name.end()) pool_by_name.erase(n->second);
  pg_pool_t& slot = pools.insert_or_assign(id, p).first->second;
  // The mask always follows the count, whoever filled in the record.
  slot.pg_num_mask = vesk_pg_mask(slot.pg_num);
  pool_name.insert_or_assign(id, name);
  pool_by_name.insert_or_assign(name, id);
  return 0;
}

// Clears everything filed under the id, including overrides and snapshot sets, which would
// otherwise attach to a later pool with the same id. An unknown id is not an error.
void OSDMap::remove_pool(int64_t id) {
  if (auto n = pool_name.find(id); n != pool_name.end()) {
    pool_by_name.erase(n->second);
    pool_name.erase(n);
  }
  pools.erase(id);
  pg_temp_map->erase_pool(id);
  // The pool's overrides are one run in key order, as in PGTempMap::erase_pool; here erase hands
  // back the next iterator, so no list has to be collected.
  auto t = temp_primaries->lower_bound(pg_t(0, static_cast<uint64_t>(id)));
  while (t != temp_primaries->end() && t->first.pool() == static_cast<uint64_t>(id)) {
    t = temp_primaries->erase(t);
  }
  removed_snaps_queue.erase(id);
  new_removed_snaps.erase(id);
  new_purged_snaps.erase(id);
}

void OSDMap::set_pg_temp(pg_t pg, const std::vector<int32_t>& osds) { pg_temp_map->set(pg, osds); }

void OSDMap::set_primary_temp(pg_t pg, int32_t osd) {
  // -1 means no override and removes the entry.
  if (osd == -1) {
    temp_primaries->erase(pg);
  } else {
    (*temp_primaries)[pg] = osd;
  }
}

namespace {
// Having nothing to report is stored as no entry, not as an empty set; apply_incremental keeps the
// maps in the same form.
void set_or_erase(mempool::osdmap::map<int64_t, snap_interval_set_t>& m, int64_t pool,
                  const snap_interval_set_t& s) {
  if (s.empty()) {
    m.erase(pool);
  } else {
    m[pool] = s;
  }
}
}  // namespace

void OSDMap::set_new_removed_snaps(int64_t pool, const snap_interval_set_t& s) {
  set_or_erase(new_removed_snaps, pool, s);
}
void OSDMap::set_new_purged_snaps(int64_t pool, const snap_interval_set_t& s) {
  set_or_erase(new_purged_snaps, pool, s);
}
void OSDMap::set_removed_snaps_queue(int64_t pool, const snap_interval_set_t& s) {
  set_or_erase(removed_snaps_queue, pool, s);
}

// ---- queries ------------------------------------------------------------------------

uint32_t OSDMap::get_primary_affinity(int osd) const {
  // An id out of range gets the default too, so callers need not check it first.
  if (!osd_primary_affinity || osd < 0 || osd >= max_osd) return VESK_OSD_DEFAULT_PRIMARY_AFFINITY;
  return (*osd_primary_affinity)[osd];
}

// The OSD must exist. The reference points into the map's own record and must not be kept past a
// change of that OSD's addresses.
const entity_addrvec_t& OSDMap::get_addrs(int osd) const {
  vesk_assert(exists(osd));
  const auto& a = osd_addresses->client_addrs[osd];
  return a ? *a : blank_address;
}

const entity_addrvec_t& OSDMap::get_cluster_addrs(int osd) const {
  vesk_assert(exists(osd));
  const auto& a = osd_addresses->cluster_addrs[osd];
  return a ? *a : blank_address;
}

const osd_xinfo_t& OSDMap::get_xinfo(int osd) const {
  vesk_assert(osd >= 0);
  vesk_assert(osd < max_osd);
  return osd_xinfo[osd];
}

const osd_info_t& OSDMap::get_info(int osd) const {
  vesk_assert(osd >= 0);
  vesk_assert(osd < max_osd);
  return osd_info[osd];
}

const uuid_d& OSDMap::get_uuid(int osd) const {
  vesk_assert(osd >= 0);
  vesk_assert(osd < max_osd);
  return (*osd_uuids)[osd];
}

int OSDMap::identify_osd(const entity_addr_t& addr) const {
  // Looks at client and cluster addresses but not at the heartbeat ones. The scan is linear over
  // the OSDs, the lowest matching id wins, and -1 means that no existing OSD has the address.
  auto has = [&](const std::shared_ptr<entity_addrvec_t>& av) {
    return av && std::find(av->v.begin(), av->v.end(), addr) != av->v.end();
  };
  for (int i = 0; i < max_osd; ++i) {
    if (!exists(i)) continue;
    if (has(osd_addresses->client_addrs[i]) || has(osd_addresses->cluster_addrs[i])) return i;
  }
  return -1;
}

bool OSDMap::is_blocklisted(const entity_addr_t& addr) const {
  if (blocklist.empty()) return false;
  if (blocklist.contains(addr)) return true;
  // Widens the search step by step. For port 6800 and nonce 42 the lookups are 6800/42, then
  // 6800/0, then 0/0, so an entry with nonce 0 covers every instance on that port and one with
  // both zero covers the whole host address. The time stored with an entry is not consulted: it
  // counts until it is removed.
  entity_addr_t any_nonce = addr;
  any_nonce.set_nonce(0);
  if (blocklist.contains(any_nonce)) return true;
  entity_addr_t any_port = any_nonce;
  any_port.set_port(0);
  return blocklist.contains(any_port);
}

void OSDMap::get_blocklist(std::list<std::pair<entity_addr_t, utime_t>>* bl) const {
  // The blocklist is a hash table with no useful order, so it is sorted by address first. This
  // overload replaces what bl held; the one taking a set adds to it.
  std::map<entity_addr_t, utime_t> sorted(blocklist.begin(), blocklist.end());
  bl->assign(sorted.begin(), sorted.end());
}

void OSDMap::get_blocklist(std::set<entity_addr_t>* bl) const {
  for (const auto& [a, t] : blocklist) bl->insert(a);
}

// Pool ids are never negative, so a negative result can only be the error.
int64_t OSDMap::lookup_pg_pool_name(std::string_view name) const {
  auto i = pool_by_name.find(name);
  return i == pool_by_name.end() ? -ENOENT : i->second;
}

const std::string& OSDMap::get_pool_name(int64_t p) const {
  auto i = pool_name.find(p);
  vesk_assert(i != pool_name.end());
  return i->second;
}

// ---- placement ----------------------------------------------------------------------

int OSDMap::object_locator_to_pg(const object_t& oid, const object_locator_t& loc, pg_t& pg) const {
  const pg_pool_t* pool = get_pg_pool(loc.get_pool());
  if (!pool) return -ENOENT;
  uint32_t ps;
  // A hash of 0 or more is taken as the placement seed itself. Otherwise the locator key, when
  // there is one, is hashed in place of the object name, which puts objects with the same key and
  // namespace in the same pg.
  if (loc.hash >= 0) {
    ps = static_cast<uint32_t>(loc.hash);
  } else {
    ps = pool->hash_key(loc.key.empty() ? std::string_view(oid.name) : std::string_view(loc.key),
                        loc.name_space);
  }
  // This is a raw pg: the seed is not yet reduced to the pool's pg_num. raw_pg_to_pg does that,
  // and _pg_to_up_acting_osds accepts a raw pg when fold is set.
  pg = pg_t(ps, static_cast<uint64_t>(loc.get_pool()));
  return 0;
}

// The pool must exist; an unknown one fails the assertion instead of returning an error.
pg_t OSDMap::raw_pg_to_pg(pg_t pg) const {
  auto p = pools.find(static_cast<int64_t>(pg.pool()));
  vesk_assert(p != pools.end());
  return p->second.raw_pg_to_pg(pg);
}

void OSDMap::_pg_to_raw_osds(const pg_pool_t& pool, pg_t pg, std::vector<int>* osds,
                             uint32_t* ppps) const {
  const uint32_t pps = pool.raw_pg_to_pps(pg);
  // In an erasure pool a member's position matters, so the weights include down OSDs and the up
  // mask is passed separately. In a replicated pool down OSDs simply have weight zero, which keeps
  // crush from choosing them.
  if (pool.is_erasure()) {
    crush->do_rule(pool.crush_rule, pps, *osds, pool.size, in_weights, &up_mask);
  } else {
    crush->do_rule(pool.crush_rule, pps, *osds, pool.size, up_weights);
  }
  if (ppps) *ppps = pps;
}

void OSDMap::_apply_primary_affinity(uint32_t seed, const pg_pool_t& pool, std::vector<int>* osds,
                                     int* primary) const {
  if (!osd_primary_affinity) return;
  const auto& aff = *osd_primary_affinity;
  auto affinity = [&](int o) {
    return o >= 0 && o < max_osd ? aff[o] : VESK_OSD_DEFAULT_PRIMARY_AFFINITY;
  };
  // With no member off the default, the first member leads anyway, and the caller has already set
  // that.
  if (std::none_of(osds->begin(), osds->end(), [&](int o) {
        return o != CRUSH_ITEM_NONE && affinity(o) != VESK_OSD_DEFAULT_PRIMARY_AFFINITY;
      })) {
    return;
  }
  // Each member passes with probability affinity / 1.0; the first that
  // passes leads. When none passes, the first member still does.
  int pos = -1;
  int fallback = -1;
  for (std::size_t i = 0; i < osds->size(); ++i) {
    const int o = (*osds)[i];
    if (o == CRUSH_ITEM_NONE) continue;
    if (fallback < 0) fallback = static_cast<int>(i);
    const uint32_t a = affinity(o);
    // The top 16 bits of the hash, 0 to 65535, are compared with the affinity: at 0x4000 an OSD
    // passes for about a quarter of the seeds, and at 0 for none, so it then leads only as the
    // fallback. The hash depends just on the pg's seed and the OSD id, so everyone holding the
    // same map arrives at the same primary.
    if (a < VESK_OSD_DEFAULT_PRIMARY_AFFINITY &&
        (crush_hash32_2(seed, static_cast<uint32_t>(o)) >> 16) >= a) {
      continue;
    }
    pos = static_cast<int>(i);
    break;
  }
  if (pos < 0) pos = fallback;
  if (pos < 0) return;
  *primary = (*osds)[pos];
  // Moves the new primary to the front and shifts those before it by one: [4, 7, 9] with position
  // 2 becomes [9, 4, 7]. Erasure pools keep their order, since each position has its own role, and
  // report the primary through *primary alone.
  if (pool.is_replicated() && pos > 0) {
    std::rotate(osds->begin(), osds->begin() + pos, osds->begin() + pos + 1);
  }
}

void OSDMap::_get_temp_osds(const pg_pool_t& pool, pg_t pg, std::vector<int>* temp_pg,
                            int* temp_primary) const {
  // The overrides are looked up by the reduced pg, so a raw one has to be folded first.
  pg = pool.raw_pg_to_pg(pg);
  temp_pg->clear();
  *temp_primary = -1;
  if (!pg_temp_map->empty()) {
    // Down OSDs are skipped. If [3, 5, 8] is stored and 5 is down, a replicated pool gets [3, 8],
    // while an erasure pool gets a hole in the middle so that 8 keeps its position.
    for (int32_t o : pg_temp_map->get(pg)) {
      if (is_up(o)) {
        temp_pg->push_back(o);
      } else if (pool.is_erasure()) {
        temp_pg->push_back(CRUSH_ITEM_NONE);
      }
    }
  }
  // An explicit primary override counts only while its OSD is up, and it works without a temporary
  // member list. Failing that, the first real member of the temporary list leads; with neither,
  // the result stays -1.
  if (auto p = temp_primaries->find(pg); p != temp_primaries->end() && is_up(p->second)) {
    *temp_primary = p->second;
  } else {
    for (int o : *temp_pg) {
      if (o != CRUSH_ITEM_NONE) {
        *temp_primary = o;
        break;
      }
    }
  }
}

void OSDMap::_pg_to_up_acting_osds(const pg_t& pg, std::vector<int>* up, int* up_primary,
                                   std::vector<int>* acting, int* acting_primary, bool fold) const {
  const pg_pool_t* pool = get_pg_pool(static_cast<int64_t>(pg.pool()));
  // Without fold, the seed must already be below pg_num: in a pool of 8 pgs, seed 12 yields empty
  // results, whereas with fold it is treated as a raw pg. An unknown pool yields the same empty
  // results, not an error.
  if (!pool || (!fold && pg.ps() >= pool->get_pg_num())) {
    if (up) up->clear();
    if (up_primary) *up_primary = -1;
    if (acting) acting->clear();
    if (acting_primary) *acting_primary = -1;
    return;
  }
  std::vector<int> raw;
  uint32_t pps = 0;
  _pg_to_raw_osds(*pool, pg, &raw, &pps);
  // The first member that is not a hole is the primary unless affinity picks another below.
  int _up_primary = -1;
  for (int o : raw) {
    if (o != CRUSH_ITEM_NONE) {
      _up_primary = o;
      break;
    }
  }
  _apply_primary_affinity(pps, *pool, &raw, &_up_primary);
  std::vector<int> temp;
  int temp_primary = -1;
  _get_temp_osds(*pool, pg, &temp, &temp_primary);
  // An empty temporary list means there is no override, so the acting set is the up set. raw must
  // be copied here, before it is moved into up at the end.
  if (acting) *acting = temp.empty() ? raw : temp;
  if (acting_primary) *acting_primary = temp_primary != -1 ? temp_primary : _up_primary;
  if (up_primary) *up_primary = _up_primary;
  if (up) *up = std::move(raw);
}

// Decides whether the primary counts as changed between two acting sets. Two empty sets are no
// change; going from empty to filled or back is one.
bool OSDMap::primary_changed_broken(int oldprimary, const std::vector<int>& oldacting,
                                    int newprimary, const std::vector<int>& newacting) {
  if (oldacting.empty() && newacting.empty()) return false;
  if (oldacting.empty() != newacting.empty()) return true;
  if (oldprimary != newprimary) return true;
  auto rank = [](int p, const std::vector<int>& v) {
    auto i = std::find(v.begin(), v.end(), p);
    return i == v.end() ? -1 : static_cast<int>(i - v.begin());
  };
  // The same primary at another position also counts as a change: with primary 1, going from [1,
  // 2] to [2, 1] moves it from rank 0 to rank 1. A primary missing from its set has rank -1.
  return rank(oldprimary, oldacting) != rank(newprimary, newacting);
}

// ---- full-map codec ---------------------------------------------------------------

void OSDMap::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(fsid, bl);
  vesk::encode(epoch, bl);
  vesk::encode(created, bl);
  vesk::encode(modified, bl);
  vesk::encode(flags, bl);
  vesk::encode(pool_max, bl);
  // Precedes the per-OSD tables because decode checks the length of each of them against it.
  vesk::encode(max_osd, bl);
  vesk::encode(require_osd_release, bl);
  vesk::encode(osd_status, bl);
  vesk::encode(osd_weight, bl);
  for (const auto* v : {&osd_addresses->client_addrs, &osd_addresses->cluster_addrs,
                        &osd_addresses->hb_back_addrs, &osd_addresses->hb_front_addrs}) {
    vesk::encode(static_cast<uint32_t>(v->size()), bl);
    for (const auto& a : *v) {
      if (a) {
        a->encode(bl);
      } else {
        // Written for a null entry so that the table keeps one element per OSD; decode turns the
        // empty vector back into null.
        entity_addrvec_t().encode(bl);
      }
    }
  }
  vesk::encode(osd_info, bl);
  vesk::encode(osd_xinfo, bl);
  vesk::encode(*osd_uuids, bl);
  vesk::encode(static_cast<bool>(osd_primary_affinity), bl);
  if (osd_primary_affinity) vesk::encode(*osd_primary_affinity, bl);
  vesk::encode(pools, bl);
  vesk::encode(pool_name, bl);
  pg_temp_map->encode(bl);
  vesk::encode(*temp_primaries, bl);
  // Sorted because the order of a hash table may differ between equal maps, and equal maps should
  // encode to the same bytes.
  std::map<entity_addr_t, utime_t> sorted(blocklist.begin(), blocklist.end());
  vesk::encode(sorted, bl);
  vesk::encode(removed_snaps_queue, bl);
  vesk::encode(new_removed_snaps, bl);
  vesk::encode(new_purged_snaps, bl);
  // The derived vectors, the counts and pool_by_name are not encoded; decode rebuilds them from
  // the fields above.
  crush->encode(bl);
  ENCODE_FINISH(bl);
}

void OSDMap::decode(const vesk::buffer::list& bl) {
  if (bl.get_num_buffers() > 1) {
    // Decoded from one contiguous copy: spread over segments (as it comes
    // off the wire), every pool would gather the rest of the map to read its
    // snapshots, and a map would cost the square of its pools.
    vesk::buffer::list whole = bl;
    whole.rebuild();
    auto p = std::as_const(whole).cbegin();
    decode(p);
    return;
  }
  auto p = bl.cbegin();
  decode(p);
}

void OSDMap::decode(vesk::buffer::list::const_iterator& p) {
  // Everything lands in a scratch map first, so that a failure leaves this
  // one untouched; then the members move over.
  OSDMap n;
  std::map<entity_addr_t, utime_t> blocked;
  DECODE_START(1, p);
  vesk::decode(n.fsid, p);
  vesk::decode(n.epoch, p);
  vesk::decode(n.created, p);
  vesk::decode(n.modified, p);
  vesk::decode(n.flags, p);
  vesk::decode(n.pool_max, p);
  vesk::decode(n.max_osd, p);
  // Checked before any table is read, because it is the expected length of all of them and bounds
  // the resize of the address tables below.
  if (n.max_osd < 0 || n.max_osd > max_osd_limit) malformed("osdmap: max_osd out of range");
  vesk::decode(n.require_osd_release, p);
  decode_sized(n.osd_status, n.max_osd, p, "osdmap: osd_status size");
  decode_sized(n.osd_weight, n.max_osd, p, "osdmap: osd_weight size");
  for (auto* v : {&n.osd_addresses->client_addrs, &n.osd_addresses->cluster_addrs,
                  &n.osd_addresses->hb_back_addrs, &n.osd_addresses->hb_front_addrs}) {
    uint32_t c;
    vesk::decode(c, p);
    if (c != static_cast<uint32_t>(n.max_osd)) malformed("osdmap: address table size");
    v->resize(c);
    for (auto& a : *v) {
      entity_addrvec_t av;
      av.decode(p);
      if (!av.empty()) a = std::make_shared<entity_addrvec_t>(std::move(av));
    }
  }
  decode_sized(n.osd_info, n.max_osd, p, "osdmap: osd_info size");
  decode_sized(n.osd_xinfo, n.max_osd, p, "osdmap: osd_xinfo size");
  decode_sized(*n.osd_uuids, n.max_osd, p, "osdmap: osd_uuids size");
  bool has_affinity;
  vesk::decode(has_affinity, p);
  if (has_affinity) {
    n.osd_primary_affinity = std::make_shared<mempool::osdmap::vector<uint32_t>>();
    decode_sized(*n.osd_primary_affinity, n.max_osd, p, "osdmap: primary affinity size");
  }
  vesk::decode(n.pools, p);
  vesk::decode(n.pool_name, p);
  n.pg_temp_map->decode(p);
  vesk::decode(*n.temp_primaries, p);
  vesk::decode(blocked, p);
  vesk::decode(n.removed_snaps_queue, p);
  vesk::decode(n.new_removed_snaps, p);
  vesk::decode(n.new_purged_snaps, p);
  n.crush->decode(p);
  DECODE_FINISH(p);

  // Every pool has exactly one name, and names are unique.
  if (n.pools.size() != n.pool_name.size()) malformed("osdmap: pools and names differ");
  // With equal sizes and unique ids on both sides, finding every named id among the pools proves
  // that every pool has a name. The same loop rebuilds pool_by_name, where a failed emplace
  // reveals a name used twice.
  for (const auto& [id, name] : n.pool_name) {
    if (id < 0 || !n.pools.contains(id)) malformed("osdmap: name of a missing pool");
    if (!n.pool_by_name.emplace(name, id).second) malformed("osdmap: pool name used twice");
  }
  n.blocklist.insert(blocked.begin(), blocked.end());
  // Needs the status and weight tables complete. It also drops an affinity table that holds
  // nothing but defaults, so such a map ends up in the same form as one without the table.
  n._calc_derived();

  // Hand the decoded members over; the scratch map takes the old ones.
  std::swap(fsid, n.fsid);
  // Swapping happens after the last step that can reject the input. A member added to the class
  // needs a line here as well, or it would keep its old value after a decode.
  std::swap(epoch, n.epoch);
  std::swap(created, n.created);
  std::swap(modified, n.modified);
  std::swap(pool_max, n.pool_max);
  std::swap(flags, n.flags);
  std::swap(num_osd, n.num_osd);
  std::swap(num_up_osd, n.num_up_osd);
  std::swap(num_in_osd, n.num_in_osd);
  std::swap(max_osd, n.max_osd);
  osd_status.swap(n.osd_status);
  osd_addresses.swap(n.osd_addresses);
  osd_weight.swap(n.osd_weight);
  osd_info.swap(n.osd_info);
  pg_temp_map.swap(n.pg_temp_map);
  temp_primaries.swap(n.temp_primaries);
  osd_primary_affinity.swap(n.osd_primary_affinity);
  pools.swap(n.pools);
  pool_name.swap(n.pool_name);
  pool_by_name.swap(n.pool_by_name);
  osd_uuids.swap(n.osd_uuids);
  osd_xinfo.swap(n.osd_xinfo);
  blocklist.swap(n.blocklist);
  removed_snaps_queue.swap(n.removed_snaps_queue);
  new_removed_snaps.swap(n.new_removed_snaps);
  new_purged_snaps.swap(n.new_purged_snaps);
  std::swap(require_osd_release, n.require_osd_release);
  crush.swap(n.crush);
  // The derived vectors are handed over with the tables they were computed from, so nothing has to
  // be recalculated on this side.
  in_weights.swap(n.in_weights);
  up_mask.swap(n.up_mask);
  up_weights.swap(n.up_weights);
}

// ---- incremental application ------------------------------------------------------

int OSDMap::_validate_incremental(const Incremental& inc) const {
  // Incrementals apply strictly in sequence: a map at epoch 41 takes epoch 42 and nothing else. At
  // epoch 0 the map has no cluster yet, so any fsid is accepted and apply_incremental adopts it.
  if (inc.epoch != epoch + 1) return -EINVAL;
  if (epoch > 0 && inc.fsid != fsid) return -EINVAL;
  if (inc.new_max_osd < -1 || inc.new_max_osd > max_osd_limit) return -EINVAL;
  // Ids are checked against the size the map will have afterwards, because the resize is applied
  // first. When max_osd goes from 10 to 5, a new weight for osd 7 is refused.
  const int32_t m = inc.new_max_osd >= 0 ? inc.new_max_osd : max_osd;
  auto in_range = [m](const auto& table) {
    return std::all_of(table.begin(), table.end(),
                       [m](const auto& e) { return e.first >= 0 && e.first < m; });
  };
  if (!in_range(inc.new_up_client) || !in_range(inc.new_up_cluster) ||
      !in_range(inc.new_state) || !in_range(inc.new_weight) ||
      !in_range(inc.new_primary_affinity) || !in_range(inc.new_uuid) ||
      !in_range(inc.new_info) || !in_range(inc.new_xinfo) || !in_range(inc.new_hb_back_up) ||
      !in_range(inc.new_hb_front_up)) {
    return -EINVAL;
  }
  auto at_most_one = [](const auto& table) {
    return std::all_of(table.begin(), table.end(),
                       [](const auto& e) { return e.second <= VESK_OSD_IN; });
  };
  if (!at_most_one(inc.new_weight) || !at_most_one(inc.new_primary_affinity)) return -EINVAL;

  // Pools: ids not negative, none both removed and added, each new pool
  // named, every name for a pool that exists afterwards, names unique.
  std::map<int64_t, std::string> names(pool_name.begin(), pool_name.end());
  for (int64_t id : inc.old_pools) {
    if (inc.new_pools.contains(id)) return -EINVAL;
    // names is a working copy that ends up as the name table after the change, so the checks below
    // judge the outcome and not the steps in between.
    names.erase(id);
  }
  for (const auto& [id, p] : inc.new_pools) {
    if (id < 0) return -EINVAL;
    if (p.pg_num == 0 || p.pg_num > pg_pool_t::max_pg_num || p.pg_num_pending == 0 ||
        p.pg_num_pending > pg_pool_t::max_pg_num || p.size == 0) {
      return -EINVAL;
    }
    // A record for an existing pool may come without a name, as the pool keeps the one it has; a
    // pool that is new must bring one.
    if (!names.contains(id) && !inc.new_pool_names.contains(id)) return -EINVAL;
  }
  for (const auto& [id, name] : inc.new_pool_names) {
    if (!inc.new_pools.contains(id) && (!pools.contains(id) || inc.old_pools.contains(id))) {
      return -EINVAL;
    }
    names[id] = name;
  }
  std::set<std::string_view> seen;
  // Checked on the final table, so two pools may trade names in one incremental, and a new pool
  // may take the name of one being removed.
  for (const auto& [id, name] : names) {
    if (!seen.insert(name).second) return -EINVAL;
  }
  return 0;
}

// Moves the map on by one epoch. It returns 0, or -EINVAL when the incremental does not fit this
// map, and throws a buffer error when an embedded map or crush map does not decode. In both
// failing cases the map is unchanged, because checking and decoding come before the first change.
int OSDMap::apply_incremental(const Incremental& inc) {
  // An embedded full map takes the place of everything else in the incremental; of the other
  // fields only the epoch is looked at.
  if (inc.fullmap.length()) {
    // The embedded map must be the very epoch this incremental stands for,
    // of this cluster: adopting any other would move the map backwards,
    // skip epochs or swap clusters under its users.
    if (inc.epoch != epoch + 1) return -EINVAL;
    OSDMap n;
    n.decode(inc.fullmap);
    if (n.epoch != inc.epoch || (epoch > 0 && n.fsid != fsid)) return -EINVAL;
    *this = n;
    return 0;
  }
  if (int r = _validate_incremental(inc); r < 0) return r;
  std::shared_ptr<CrushWrapper> new_crush;
  // Decoded into a new object ahead of the changes, since this can still throw. Installing it
  // replaces the pointer, so other maps that share the old crush map are not affected.
  if (inc.crush.length()) {
    new_crush = std::make_shared<CrushWrapper>();
    auto p = inc.crush.cbegin();
    new_crush->decode(p);
  }
  // Nothing below fails.
  if (epoch == 0) fsid = inc.fsid;
  // Comes before the per-OSD changes, whose ids were checked against the new size and index the
  // resized tables.
  if (inc.new_max_osd >= 0) set_max_osd(inc.new_max_osd);
  if (inc.new_flags >= 0) flags = static_cast<uint32_t>(inc.new_flags);
  if (inc.new_pool_max >= 0) pool_max = static_cast<int32_t>(inc.new_pool_max);
  if (inc.new_require_osd_release != 255) require_osd_release = inc.new_require_osd_release;
  if (new_crush) crush = std::move(new_crush);

  // Removal goes first because a pool added below may reuse the name: done afterwards, remove_pool
  // would erase the new pool's entry from pool_by_name.
  for (int64_t id : inc.old_pools) remove_pool(id);
  for (const auto& [id, p] : inc.new_pools) {
    pg_pool_t& slot = pools.insert_or_assign(id, p).first->second;
    slot.pg_num_mask = vesk_pg_mask(slot.pg_num);
  }
  // All former names are released before any new one is entered. If pools 1 "a" and 2 "b" trade
  // names in a single pass, pool 1 enters "b", and releasing pool 2's old name "b" then deletes
  // that entry.
  for (const auto& [id, name] : inc.new_pool_names) {
    if (auto n = pool_name.find(id); n != pool_name.end()) pool_by_name.erase(n->second);
  }
  for (const auto& [id, name] : inc.new_pool_names) {
    pool_name.insert_or_assign(id, name);
    pool_by_name.insert_or_assign(name, id);
  }

  for (const auto& [osd, s] : inc.new_state) {
    // The given bits are flipped, not assigned: the up bit alone takes an up OSD down, or a down
    // one up. If the exists bit ends up clear, the whole record is wiped.
    const uint32_t ns = osd_status[osd] ^ s;
    if (!(ns & VESK_OSD_EXISTS)) {
      _reset_osd(osd);
    } else {
      osd_status[osd] = ns;
    }
  }
  // Follows the state changes, as do the other per-OSD tables below, because a reset there would
  // wipe what they set. An OSD removed and brought up in one incremental therefore starts from a
  // blank record with its new address.
  for (const auto& [osd, a] : inc.new_up_client) {
    osd_status[osd] |= VESK_OSD_EXISTS | VESK_OSD_UP;
    osd_addresses->client_addrs[osd] = addr_ptr(a);
  }
  for (const auto& [osd, a] : inc.new_up_cluster) osd_addresses->cluster_addrs[osd] = addr_ptr(a);
  for (const auto& [osd, a] : inc.new_hb_back_up) osd_addresses->hb_back_addrs[osd] = addr_ptr(a);
  for (const auto& [osd, a] : inc.new_hb_front_up) osd_addresses->hb_front_addrs[osd] = addr_ptr(a);
  for (const auto& [osd, w] : inc.new_weight) osd_weight[osd] = w;
  for (const auto& [osd, a] : inc.new_primary_affinity) {
    // Created even if the values turn out to be the default; the recalculation at the end drops
    // such a table.
    if (!osd_primary_affinity) {
      osd_primary_affinity = std::make_shared<mempool::osdmap::vector<uint32_t>>(
          max_osd, VESK_OSD_DEFAULT_PRIMARY_AFFINITY);
    }
    (*osd_primary_affinity)[osd] = a;
  }
  for (const auto& [osd, u] : inc.new_uuid) (*osd_uuids)[osd] = u;
  for (const auto& [osd, i] : inc.new_info) osd_info[osd] = i;
  for (const auto& [osd, x] : inc.new_xinfo) osd_xinfo[osd] = x;

  // An empty list removes the pg's entry, and -1 does the same for a primary override below.
  for (const auto& [pg, v] : inc.new_pg_temp) {
    pg_temp_map->set(pg, std::vector<int32_t>(v.begin(), v.end()));
  }
  for (const auto& [pg, o] : inc.new_primary_temp) set_primary_temp(pg, o);

  // Additions come before removals, so an address found in both ends up off the blocklist.
  for (const auto& [a, t] : inc.blocklist_additions) blocklist[a] = t;
  for (const auto& a : inc.old_blocklist) blocklist.erase(a);

  // These two describe the latest epoch alone, so they are emptied even when the incremental
  // brings nothing for them. removed_snaps_queue is the one that accumulates.
  new_removed_snaps.clear();
  new_purged_snaps.clear();
  for (const auto& [pool, s] : inc.new_removed_snaps) {
    if (s.empty()) continue;
    new_removed_snaps[pool] = s;
    removed_snaps_queue[pool].union_of(s);
  }
  // Runs after the removals have joined the queue, so a snapshot both removed and purged in this
  // epoch does not stay queued. With 1 to 5 queued, 8 newly removed and 1 to 5 purged, only 8
  // remains. A queue that becomes empty loses its entry.
  for (const auto& [pool, s] : inc.new_purged_snaps) {
    if (s.empty()) continue;
    new_purged_snaps[pool] = s;
    if (auto q = removed_snaps_queue.find(pool); q != removed_snaps_queue.end()) {
      q->second.subtract(s);
      if (q->second.empty()) removed_snaps_queue.erase(q);
    }
  }

  epoch = inc.epoch;
  modified = inc.modified;
  // The loops above write status, weight and affinity directly, so one recalculation covers them
  // all; until it runs, the counts and weight vectors are out of date.
  _calc_derived();
  return 0;
}

// Prints one line such as "osdmap e42: 3 osds: 2 up, 3 in; 5 pools", with the OSD numbers coming
// from the derived counts.
std::ostream& operator<<(std::ostream& out, const OSDMap& m) {
  return out << "osdmap e" << m.get_epoch() << ": " << m.get_num_osds() << " osds: "
             << m.get_num_up_osds() << " up, " << m.get_num_in_osds() << " in; "
             << m.get_pools().size() << " pools";
}
