/*
 * Adds up the objects, data bytes and omap bytes held in an ObjectStore and turns the sums into
 * pool and cluster figures. Each request walks the shards afresh through usage(), and the result
 * goes to to_pool_stat or statfs; nothing is cached between calls. Shards are locked one at a
 * time, so a total taken while writes run may mix moments.
 */
#include "osd_server/StoreStats.h"

#include <algorithm>
#include <mutex>

namespace vesk::osd_server {

namespace {

void add(ObjectStore::PoolUsage& u, const ObjectState& st) {
  if (!st.exists) return;
  ++u.objects;
  u.bytes += st.data.length();
  u.omap_bytes += st.omap_header.length();
  if (st.omap) {
    for (const auto& [k, v] : *st.omap) u.omap_bytes += k.size() + v.length();
  }
}

// Caps at INT64_MAX, since 2^63 cast as it is would come out negative.
std::int64_t clamp64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
}

}  // namespace

ObjectStore::PoolUsage ObjectStore::usage(std::int64_t pool) const {
  PoolUsage u;
  for (auto& sh : shards_) {
    std::lock_guard l(sh.lock);
    // Starts at the pool's smallest key and leaves the shard at the first key of another pool,
    // which relies on keys sorting by pool first.
    for (auto it = sh.objects.lower_bound(FullKey{pool, {}});
         it != sh.objects.end() && it->first.pool == pool; ++it) {
      add(u, it->second);
    }
  }
  u.clones = snaps_.clone_count(pool);
  return u;
}

ObjectStore::PoolUsage ObjectStore::usage() const {
  PoolUsage u;
  for (auto& sh : shards_) {
    std::lock_guard l(sh.lock);
    for (const auto& [k, st] : sh.objects) add(u, st);
  }
  return u;
}

pool_stat_t StoreStats::to_pool_stat(const ObjectStore::PoolUsage& u) {
  pool_stat_t s;
  s[pool_stat_t::BYTES] = clamp64(u.bytes);
  s[pool_stat_t::OBJECTS] = clamp64(u.objects);
  s[pool_stat_t::OBJECT_CLONES] = clamp64(u.clones);
  s[pool_stat_t::OBJECT_COPIES] = clamp64(u.objects);
  s[pool_stat_t::OMAP_BYTES] = clamp64(u.omap_bytes);
  s[pool_stat_t::STORED_ALLOCATED] = clamp64(u.bytes);
  s[pool_stat_t::STORED_DATA] = clamp64(u.bytes);
  s[pool_stat_t::STORED_OMAP_ALLOCATED] = clamp64(u.omap_bytes);
  return s;
}

pool_stat_t StoreStats::pool_stats(std::int64_t pool) { return to_pool_stat(store_.usage(pool)); }

vesk_statfs StoreStats::statfs(std::optional<std::int64_t> pool) {
  const auto u = pool ? store_.usage(*pool) : store_.usage();
  vesk_statfs st;
  st.kb = capacity_kb;
  // Rounds up to whole KiB, so 1 byte counts as 1 and 1025 bytes as 2; the cap keeps kb_avail from
  // wrapping below zero.
  st.kb_used = std::min(capacity_kb, (u.bytes + u.omap_bytes + 1023) >> 10);
  st.kb_avail = st.kb - st.kb_used;
  st.num_objects = u.objects;
  return st;
}

}  // namespace vesk::osd_server
