// The usage figures the monitor reports to clients, read from the store
// when asked, so they follow every write and removal.
#pragma once

#include <cstdint>
#include <optional>

#include "cluster/mon_core.h"
#include "osd_server/ObjectStore.h"

namespace vesk::osd_server {

class StoreStats final : public vesk::cluster::stats_source {
 public:
  // The capacity reported as the cluster's, in KiB (100 GiB).
  static constexpr std::uint64_t capacity_kb = std::uint64_t(100) << 20;

  explicit StoreStats(const ObjectStore& store) : store_(store) {}

  pool_stat_t pool_stats(std::int64_t pool) override;
  vesk_statfs statfs(std::optional<std::int64_t> pool) override;

  // The record of a pool holding u.
  static pool_stat_t to_pool_stat(const ObjectStore::PoolUsage& u);

 private:
  const ObjectStore& store_;
};

}  // namespace vesk::osd_server
