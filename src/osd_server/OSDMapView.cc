#include "osd_server/OSDMapView.h"

namespace vesk::osd_server {

std::optional<pg_t> OSDMapView::pg_of(const pg_t& raw) const {
  if (!m_->have_pg_pool(static_cast<std::int64_t>(raw.pool()))) return std::nullopt;
  return m_->raw_pg_to_pg(raw);
}

int OSDMapView::primary_of(const pg_t& pg) const {
  int primary = -1;
  m_->pg_to_up_acting_osds(pg, nullptr, nullptr, nullptr, &primary);
  return primary;
}

void apply_osdmap(OSDEndpoint& osd, std::shared_ptr<const OSDMap> m) {
  const bool up = m->is_up(osd.id());
  osd.apply_map(std::make_shared<OSDMapView>(std::move(m)), up);
}

void PoolWatcher::update(const OSDMap& m, ObjectStore& store) {
  std::set<std::int64_t> now;
  for (const auto& [id, p] : m.get_pools()) now.insert(id);
  for (auto id : known_) {
    if (!now.contains(id)) store.remove_pool(id);
  }
  known_ = std::move(now);
}

}  // namespace vesk::osd_server
