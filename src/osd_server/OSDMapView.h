// The OSDs' view of decoded cluster maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "osd/OSDMap.h"
#include "osd_server/OSDCore.h"
#include "osd_server/OSDEndpoint.h"
#include "osd_server/ObjectStore.h"

namespace vesk::osd_server {

class OSDMapView final : public MapView {
 public:
  explicit OSDMapView(std::shared_ptr<const OSDMap> m);
  std::uint32_t epoch() const override { return m_->get_epoch(); }
  std::optional<pg_t> pg_of(const pg_t& raw) const override;
  int primary_of(const pg_t& pg) const override;
  bool is_acting(const pg_t& pg, int osd) const override;
  std::optional<std::uint32_t> pg_num(std::int64_t pool) const override;
  std::uint32_t pool_last_change(std::int64_t pool) const override;
  // As the map says, and also when an entry names the same IP and client
  // instance (nonce) on another port: a client's connections to the OSDs
  // come from other ports than the address it announces.
  bool is_blocklisted(const entity_addr_t& a) const override;
  const OSDMap& map() const noexcept { return *m_; }

  // The most placement groups whose primaries one view remembers.
  static constexpr std::size_t max_cached_pgs = 1u << 20;

 private:
  int compute_primary(const pg_t& pg) const;

  std::shared_ptr<const OSDMap> m_;
  std::vector<entity_addr_t> instances_;  // blocklist entries with a nonce
  // The primary of each group, computed on first use: the map never changes,
  // and computing it runs the placement rule for every request otherwise.
  // A slot holds the primary + 2 (0: not computed yet). Pools past
  // max_cached_pgs in all are computed each time. One array for all pools,
  // so that a view costs two allocations however many pools there are.
  struct pool_slots {
    std::int64_t pool;
    std::uint32_t pg_num;
    std::size_t first;  // index of the pool's group 0 in primary_
  };
  std::vector<pool_slots> pools_;  // ascending pool ids
  std::unique_ptr<std::atomic<std::int32_t>[]> primary_;
};

// Installs m into osd: it goes up or down as m shows it.
void apply_osdmap(OSDEndpoint& osd, std::shared_ptr<const OSDMap> m);

// Builds each epoch's map for the daemon's OSDs, once for all of them: from
// the previous epoch's map and the incremental when it has the previous
// epoch, so that a map change costs what changed, else from the full map.
class MapFollower {
 public:
  // Returns the map of epoch e, or null when neither the incremental `inc`
  // (into e) applies to the map it has nor `full` (maybe empty) decodes.
  // Returns the map it has when that is already epoch e.
  std::shared_ptr<const OSDMap> follow(std::uint32_t e, const vesk::buffer::list& full,
                                       const vesk::buffer::list& inc);

 private:
  std::mutex lock;
  std::shared_ptr<const OSDMap> current_;  // guarded by lock
};

// Follows the pools from map to map and drops the objects of each pool that
// disappears (pool ids are never reused, so a pool missing from a later map
// was deleted). Feed it the maps in epoch order.
class PoolWatcher {
 public:
  void update(const OSDMap& m, ObjectStore& store);

 private:
  std::vector<std::int64_t> known_;  // ascending
};

}  // namespace vesk::osd_server
