/*
 * Answers placement, pool and blocklist questions from one immutable decoded cluster map, and
 * moves a daemon from map to map. A follower turns an epoch's full or incremental encoding into a
 * shared map, which is then wrapped in a view and handed to an endpoint. Views fill their cache of
 * primaries lazily through atomics, so lookups take no lock. A separate watcher compares
 * successive pool lists and has the store drop pools that vanished.
 */
#include "osd_server/OSDMapView.h"

#include <algorithm>
#include <cstring>

namespace vesk::osd_server {

namespace {

// Ports are left out of the comparison; addresses of different families, or of any family but IPv4
// and IPv6, never match.
bool same_ip(const entity_addr_t& a, const entity_addr_t& b) {
  if (a.get_family() != b.get_family()) return false;
  if (a.get_family() == AF_INET) return a.u.sin.sin_addr.s_addr == b.u.sin.sin_addr.s_addr;
  if (a.get_family() == AF_INET6) {
    return std::memcmp(&a.u.sin6.sin6_addr, &b.u.sin6.sin6_addr, sizeof(a.u.sin6.sin6_addr)) == 0;
  }
  return false;
}

}  // namespace

OSDMapView::OSDMapView(std::shared_ptr<const OSDMap> m) : m_(std::move(m)) {
  std::set<entity_addr_t> bl;
  m_->get_blocklist(&bl);
  for (const auto& a : bl) {
    if (a.get_nonce() != 0) instances_.push_back(a);
  }
  std::size_t slots = 0;
  pools_.reserve(m_->get_pools().size());
  for (const auto& [id, p] : m_->get_pools()) {
    const std::uint32_t n = p.get_pg_num();
    // A pool that does not fit is skipped, not the ones after it: with 1,000,000 slots taken,
    // 48,576 remain, so a pool of 60,000 groups is left out while a later one of 32 starts at slot
    // 1,000,000.
    if (n == 0 || n > max_cached_pgs - slots) continue;
    pools_.push_back({id, n, slots});
    slots += n;
  }
  // Value-initialised: every slot starts "not computed".
  primary_ = std::make_unique<std::atomic<std::int32_t>[]>(slots);
}

bool OSDMapView::is_blocklisted(const entity_addr_t& a) const {
  if (m_->is_blocklisted(a)) return true;
  // Nonce 0 names no particular instance, so only the map's own answer counts for it.
  if (a.get_nonce() == 0) return false;
  for (const auto& e : instances_) {
    if (e.get_nonce() == a.get_nonce() && same_ip(e, a)) return true;
  }
  return false;
}

std::optional<pg_t> OSDMapView::pg_of(const pg_t& raw) const {
  if (!m_->have_pg_pool(static_cast<std::int64_t>(raw.pool()))) return std::nullopt;
  return m_->raw_pg_to_pg(raw);
}

std::optional<std::uint32_t> OSDMapView::pg_num(std::int64_t pool) const {
  const pg_pool_t* p = m_->get_pg_pool(pool);
  if (!p) return std::nullopt;
  return p->get_pg_num();
}

std::uint32_t OSDMapView::pool_last_change(std::int64_t pool) const {
  const pg_pool_t* p = m_->get_pg_pool(pool);
  return p ? p->get_last_change() : 0;
}

int OSDMapView::compute_primary(const pg_t& pg) const {
  int primary = -1;
  // The -1 set above stands when the map reports no primary; it is cached as 1, distinct from the
  // 0 of an empty slot.
  m_->pg_to_up_acting_osds(pg, nullptr, nullptr, nullptr, &primary);
  return primary;
}

int OSDMapView::primary_of(const pg_t& pg) const {
  const auto pool = static_cast<std::int64_t>(pg.pool());
  const auto c = std::lower_bound(pools_.begin(), pools_.end(), pool,
                                  [](const pool_slots& s, std::int64_t id) { return s.pool < id; });
  // The bound on ps matters: a group number past pg_num would index into the next pool's slots.
  if (c == pools_.end() || c->pool != pool || pg.ps() >= c->pg_num) return compute_primary(pg);
  // Relaxed order is enough, since a slot is a whole result and publishes no other memory.
  auto& slot = primary_[c->first + pg.ps()];
  // Threads that race to fill a slot compute the same value.
  if (const std::int32_t v = slot.load(std::memory_order_relaxed); v != 0) return v - 2;
  const int primary = compute_primary(pg);
  slot.store(primary + 2, std::memory_order_relaxed);
  return primary;
}

bool OSDMapView::is_acting(const pg_t& pg, int osd) const {
  std::vector<int> acting;
  m_->pg_to_up_acting_osds(pg, nullptr, nullptr, &acting, nullptr);
  return std::find(acting.begin(), acting.end(), osd) != acting.end();
}

void apply_osdmap(OSDEndpoint& osd, std::shared_ptr<const OSDMap> m) {
  // Read before the move below, which leaves m null.
  const bool up = m->is_up(osd.id());
  osd.apply_map(std::make_shared<OSDMapView>(std::move(m)), up);
}

std::shared_ptr<const OSDMap> MapFollower::follow(std::uint32_t e, const vesk::buffer::list& full,
                                                  const vesk::buffer::list& inc) {
  // Held through decoding, so callers asking for the same epoch at once wait and then share one
  // map.
  std::lock_guard l(lock);
  if (current_ && current_->get_epoch() == e) return current_;
  // Only the direct successor can use the incremental: holding 41, a request for 42 may, one for
  // 43 needs the full map.
  if (current_ && current_->get_epoch() + 1 == e && inc.length() != 0) {
    try {
      vesk::buffer::list bl = inc;
      OSDMap::Incremental i(bl);
      // A copy of its own: the maps handed out are read by requests in
      // flight while this one changes.
      auto n = std::make_shared<OSDMap>();
      n->deepish_copy_from(*current_);
      // Failure here discards only the copy; current_ is untouched and the full map is tried next.
      if (i.epoch == e && n->apply_incremental(i) == 0) {
        current_ = std::move(n);
        return current_;
      }
    } catch (const vesk::buffer::error&) {
    }
  }
  if (full.length() == 0) return nullptr;
  auto m = std::make_shared<OSDMap>();
  try {
    m->decode(full);
  } catch (const vesk::buffer::error&) {
    return nullptr;
  }
  // A full map of another epoch is refused, and current_ stays as it was.
  if (m->get_epoch() != e) return nullptr;
  current_ = std::move(m);
  return current_;
}

void PoolWatcher::update(const OSDMap& m, ObjectStore& store) {
  std::vector<std::int64_t> now;
  now.reserve(m.get_pools().size());
  for (const auto& [id, p] : m.get_pools()) now.push_back(id);
  // Both ascending: one pass finds the pools that went.
  auto n = now.begin();
  for (auto id : known_) {
    while (n != now.end() && *n < id) ++n;
    // With 1, 3, 5 known and 1, 5, 6 now, n stops at 5 for id 3, so 3 is removed; 6 is merely
    // remembered. The first update knows no pools and removes none.
    if (n == now.end() || *n != id) store.remove_pool(id);
  }
  known_ = std::move(now);
}

}  // namespace vesk::osd_server
