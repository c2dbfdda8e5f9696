// Memory pools: allocators that account every allocation of the containers
// bound to them, so that the memory held by one kind of data (the cluster maps,
// for one) can be measured at any time without walking it.
//
// Each pool counts bytes and items in 32 shards, one picked per thread, so the
// allocation path is two relaxed atomic adds and no lock. When debug_mode is
// set at the moment a container is built, its allocator also counts items per
// element type, in a record the pool keeps for that type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <pthread.h>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>

namespace vesk {
// log2 of the system page size.
extern const unsigned _page_shift;
}  // namespace vesk

namespace mempool {

// Pool indices. The indices below mempool_osdmap are reserved for other kinds
// of data; only the cluster maps account through a pool today.
enum pool_index_t : int {
  mempool_osdmap = 23,
  num_pools = 24,
};

inline constexpr std::size_t num_shards = 32;

// When set, allocators built from then on keep per-type item counts as well.
extern bool debug_mode;

// One shard of a pool's counters; shards sit 128 bytes apart so that threads
// counting in different shards do not share cache lines.
struct alignas(128) shard_t {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> items{0};
};

// The per-type record of a pool.
struct type_t {
  const char* type_name = nullptr;
  std::size_t item_size = 0;
  std::atomic<int64_t> items{0};
};

class pool_t {
 public:
  pool_t() = default;
  pool_t(const pool_t&) = delete;
  pool_t& operator=(const pool_t&) = delete;

  // Returns the shard of the calling thread.
  shard_t* pick_a_shard() noexcept {
    std::size_t me = static_cast<std::size_t>(pthread_self());
    return &shard[(me >> vesk::_page_shift) & (num_shards - 1)];
  }

  // Returns the record of type ti, creating it with the given item size on
  // first use. Types are told apart by the address of their name, so the
  // same type always gets the same record; the size of the first call stays.
  type_t* get_type(const std::type_info& ti, std::size_t size);

  // Sums over the shards; never negative.
  std::size_t allocated_bytes() const noexcept;
  std::size_t allocated_items() const noexcept;

  // Returns the per-type records: type name -> (item size, items).
  std::map<std::string, std::pair<std::size_t, int64_t>> get_type_stats() const;

  shard_t shard[num_shards];

 private:
  mutable std::mutex lock;
  std::unordered_map<const char*, type_t> type_map;  // guarded by lock
};

// Returns the pool of index ix. Requires ix < num_pools.
pool_t& get_pool(pool_index_t ix);

// Returns the pool's name ("osdmap" for the map pool).
const char* get_pool_name(pool_index_t ix);

template <pool_index_t pool_ix, typename T>
class pool_allocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using is_always_equal = std::true_type;
  template <typename U>
  struct rebind {
    using other = pool_allocator<pool_ix, U>;
  };

  pool_allocator() noexcept { init(); }
  pool_allocator(const pool_allocator& o) noexcept = default;
  template <typename U>
  pool_allocator(const pool_allocator<pool_ix, U>&) noexcept {  // NOLINT: implicit by design
    init();
  }
  pool_allocator& operator=(const pool_allocator&) noexcept = default;

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t total = n * sizeof(T);
    // The memory first: a failed allocation must leave the counters alone.
    T* r;
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      r = static_cast<T*>(::operator new[](total, std::align_val_t(alignof(T))));
    } else {
      r = reinterpret_cast<T*>(new char[total]);
    }
    shard_t* s = pool->pick_a_shard();
    s->bytes.fetch_add(static_cast<int64_t>(total), std::memory_order_relaxed);
    s->items.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    if (type) type->items.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    return r;
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t total = n * sizeof(T);
    shard_t* s = pool->pick_a_shard();
    s->bytes.fetch_sub(static_cast<int64_t>(total), std::memory_order_relaxed);
    s->items.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
    if (type) type->items.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete[](p, std::align_val_t(alignof(T)));
    } else {
      delete[] reinterpret_cast<char*>(p);
    }
  }

  pool_t* get_pool_ptr() const noexcept { return pool; }
  type_t* get_type_ptr() const noexcept { return type; }

  template <typename U>
  friend bool operator==(const pool_allocator&, const pool_allocator<pool_ix, U>&) noexcept {
    return true;
  }

 private:
  template <pool_index_t, typename>
  friend class pool_allocator;

  void init() noexcept {
    pool = &get_pool(pool_ix);
    type = debug_mode ? pool->get_type(typeid(T), sizeof(T)) : nullptr;
  }

  pool_t* pool;
  type_t* type;
};

// The map pool's container aliases.
namespace osdmap {
template <typename T>
using pool_allocator = mempool::pool_allocator<mempool_osdmap, T>;
template <typename K, typename V, typename Cmp = std::less<K>>
using map = std::map<K, V, Cmp, pool_allocator<std::pair<const K, V>>>;
template <typename K, typename Cmp = std::less<K>>
using set = std::set<K, Cmp, pool_allocator<K>>;
template <typename T>
using vector = std::vector<T, pool_allocator<T>>;
template <typename T>
using list = std::list<T, pool_allocator<T>>;
template <typename K, typename V, typename H = std::hash<K>, typename Eq = std::equal_to<K>>
using unordered_map = std::unordered_map<K, V, H, Eq, pool_allocator<std::pair<const K, V>>>;
template <typename K, typename V, typename Cmp = std::less<K>>
using flat_map = boost::container::flat_map<K, V, Cmp, pool_allocator<std::pair<K, V>>>;
template <typename K, typename Cmp = std::less<K>>
using flat_set = boost::container::flat_set<K, Cmp, pool_allocator<K>>;
}  // namespace osdmap

}  // namespace mempool

// In a class body: operator new and delete that account the class's objects
// in the given pool. Neither is inlined, so that the compiler's check of
// new/delete pairs sees the class's own pair at every call, never the pool's
// new[] behind one of them against a call of the other.
#define MEMPOOL_CLASS_HELPERS(pool)                                               \
  [[gnu::noinline]] static void* operator new(std::size_t size) {                \
    return ::mempool::pool_allocator<::mempool::mempool_##pool, char>().allocate(size); \
  }                                                                              \
  [[gnu::noinline]] static void operator delete(void* p, std::size_t size) noexcept { \
    ::mempool::pool_allocator<::mempool::mempool_##pool, char>().deallocate(     \
        static_cast<char*>(p), size);                                            \
  }
