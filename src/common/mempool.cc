/*
 * Keeps the memory accounts of a fixed set of pools. Each pool has signed byte and item counts
 * spread over shards, and a locked table with an entry per element type. Totals are summed over
 * the shards without the lock, while registering a type and listing the types take it.
 */
#include "include/mempool.h"

#include <unistd.h>

#include <bit>

namespace vesk {
const unsigned _page_shift =
    static_cast<unsigned>(std::countr_zero(static_cast<unsigned long>(::sysconf(_SC_PAGESIZE))));
}  // namespace vesk

namespace mempool {

bool debug_mode = false;

// Built on first use, so that containers of other translation units' static
// objects can account from their own construction on.
pool_t& get_pool(pool_index_t ix) {
  static pool_t pools[num_pools];
  return pools[ix];
}

const char* get_pool_name(pool_index_t ix) {
  return ix == mempool_osdmap ? "osdmap" : "reserved";
}

type_t* pool_t::get_type(const std::type_info& ti, std::size_t size) {
  std::lock_guard l(lock);
  const char* key = ti.name();
  if (*key == '*') ++key;
  auto [it, inserted] = type_map.try_emplace(key);
  if (inserted) {
    it->second.type_name = key;
    it->second.item_size = size;
  }
  // The pointer is used after the lock is released, so type_map must not move its entries as it
  // grows.
  return &it->second;
}

std::size_t pool_t::allocated_bytes() const noexcept {
  int64_t r = 0;
  for (const auto& s : shard) r += s.bytes.load(std::memory_order_relaxed);
  // The shards are read one after another while others may change them, so a sum can come out
  // negative; it then counts as 0.
  return r < 0 ? 0 : static_cast<std::size_t>(r);
}

std::size_t pool_t::allocated_items() const noexcept {
  int64_t r = 0;
  for (const auto& s : shard) r += s.items.load(std::memory_order_relaxed);
  return r < 0 ? 0 : static_cast<std::size_t>(r);
}

std::map<std::string, std::pair<std::size_t, int64_t>> pool_t::get_type_stats() const {
  std::map<std::string, std::pair<std::size_t, int64_t>> r;
  std::lock_guard l(lock);
  for (const auto& [k, t] : type_map) {
    r[t.type_name] = {t.item_size, t.items.load(std::memory_order_relaxed)};
  }
  return r;
}

}  // namespace mempool
