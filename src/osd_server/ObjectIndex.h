// The objects of each pool in the order listings walk them: by bit-reversed
// placement hash (so that one placement group is one contiguous range), then
// namespace, effective key and name. A page of a listing costs in proportion
// to what it walks, not to the size of the pool.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/hobject.h"

namespace vesk::osd_server {

class ObjectIndex {
 public:
  struct Entry {
    std::string nspace;
    std::string name;
    std::string key;  // empty when it equals the name
    std::uint32_t hash = 0;
  };
  struct Page {
    std::vector<Entry> entries;
    // Where a following page starts: the next object of the range (in any
    // namespace), or end when the range holds nothing more.
    hobject_t next;
  };

  void add(std::int64_t pool, std::uint32_t hash, const std::string& nspace,
           const std::string& key, const std::string& name);
  void remove(std::int64_t pool, std::uint32_t hash, const std::string& nspace,
              const std::string& key, const std::string& name);
  void remove_pool(std::int64_t pool);

  // Up to max objects of pool at or after start and before end (head
  // objects: an id with a snapshot past the head orders after its object),
  // only those of nspace when it is set. end must not order before start.
  Page list(std::int64_t pool, const hobject_t& start, const hobject_t& end,
            std::optional<std::string_view> nspace, std::size_t max) const;

  std::size_t size(std::int64_t pool) const;
  // Objects of every pool.
  std::size_t size() const;

 private:
  struct Key {
    std::uint32_t rev_hash;
    std::string nspace;
    std::string ekey;  // the key, or the name when there is no key
    std::string name;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  static Key key_of(std::uint32_t hash, const std::string& nspace, const std::string& key,
                    const std::string& name);
  static hobject_t id_of(std::int64_t pool, const Key& k);

  mutable std::mutex lock;
  std::map<std::int64_t, std::set<Key>> pools_;  // guarded by lock
};

}  // namespace vesk::osd_server
