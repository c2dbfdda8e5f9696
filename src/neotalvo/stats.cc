// Pool and cluster statistics: the engine's records turned into the API's
// figures.
#include <memory>

#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "neotalvo/detail/snaps_stats.h"
#include "osdc/Objecter.h"

namespace neotalvo {

namespace detail {

// per_pool chooses which counters make up the two byte totals; the other figures come from the
// same slots either way. The counters are picked by bare index, so the numbers here must stay in
// step with the slot order of pool_stat_t.
PoolStats to_pool_stats(const pool_stat_t& st, bool per_pool) {
  // A counter below zero would turn into an absurd unsigned figure.
  auto w = [&](std::size_t k) -> std::uint64_t {
    // Each counter is clamped by itself before any sum, so slots of -5 and 100 add up to 100, not
    // 95.
    const std::int64_t v = st[k];
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  };
  PoolStats p;
  p.num_bytes = per_pool ? w(41) + w(46) : w(0) + w(22) + w(35);
  // Rounds up to whole units of 1024 bytes: 1 byte gives 1024 >> 10 = 1, 1025 bytes give 2048 >>
  // 10 = 2, and 0 stays 0.
  p.num_kb = (p.num_bytes + 1023) >> 10;
  p.num_objects = w(1);
  p.num_object_clones = w(2);
  p.num_object_copies = w(3);
  p.num_objects_missing_on_primary = w(4);
  p.num_objects_unfound = w(6);
  p.num_objects_degraded = w(5);
  p.num_rd = w(7);
  p.num_rd_kb = w(8);
  p.num_wr = w(9);
  p.num_wr_kb = w(10);
  // Summed exactly: a detour through single precision loses everything
  // past 24 significant bits.
  p.num_user_bytes = per_pool ? w(42) + w(46) : p.num_bytes;
  p.compressed_bytes_orig = w(45);
  p.compressed_bytes = w(43);
  p.compressed_bytes_alloc = w(44);
  return p;
}

}  // namespace detail

void TALVO::stat_pools(const std::vector<std::string>& pools, std::unique_ptr<PoolStatComp> c) {
  impl->engine->get_pool_stats(
      pools, Objecter::PoolStatCompletion::make(
                 get_executor(),
                 [c = std::move(c)](boost::system::error_code ec,
                                    boost::container::flat_map<std::string, pool_stat_t> raw,
                                    bool per_pool) mutable {
                   boost::container::flat_map<std::string, PoolStats> out;
                   // raw iterates in key order, so each emplace lands at the end of the sorted
                   // storage, and with the room reserved no insertion has to reallocate.
                   out.reserve(raw.size());
                   for (const auto& [name, st] : raw) {
                     out.emplace(name, detail::to_pool_stats(st, per_pool));
                   }
                   // Reached on an error too: the caller then gets ec along with whatever records
                   // were delivered.
                   PoolStatComp::dispatch(std::move(c), ec, std::move(out), per_pool);
                 }));
}

void TALVO::stat_fs(std::optional<std::int64_t> pool, std::unique_ptr<StatFSComp> c) {
  boost::optional<std::int64_t> p;
  // The engine call takes a boost::optional, so the value is carried over by hand; without a pool
  // p stays empty.
  if (pool) p = *pool;
  impl->engine->get_fs_stats(
      p, Objecter::StatfsCompletion::make(
             get_executor(), [c = std::move(c)](boost::system::error_code ec, vesk_statfs s) mutable {
               StatFSComp::dispatch(std::move(c), ec,
                                    FSStats{s.kb, s.kb_used, s.kb_avail, s.num_objects});
             }));
}

}  // namespace neotalvo
