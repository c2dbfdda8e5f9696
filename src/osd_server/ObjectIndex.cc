/*
 * Keeps a sorted set of object keys per pool and serves listings from it in pages. Additions,
 * removals and lookups build the same kind of key, so an object is found again only under the
 * hash, namespace, key and name it was added with. One mutex guards all pools and is held for a
 * whole page, but not between pages.
 */
#include "osd_server/ObjectIndex.h"

namespace vesk::osd_server {

ObjectIndex::Key ObjectIndex::key_of(std::uint32_t hash, const std::string& nspace,
                                     const std::string& key, const std::string& name) {
  // Reversal puts the low hash bits first: hashes 1 and 5, alike in their low two bits, become
  // 0x80000000 and 0xA0000000, with no hash of other low bits between them.
  return Key{reverse_bits(hash), nspace, key.empty() ? name : key, name};
}

hobject_t ObjectIndex::id_of(std::int64_t pool, const Key& k) {
  // Undoes key_of: reversing twice restores the hash, and a key equal to the name goes back to
  // empty.
  return hobject_t(object_t(k.name), k.ekey == k.name ? std::string() : k.ekey, vesk::head,
                   reverse_bits(k.rev_hash), pool, k.nspace);
}

void ObjectIndex::add(std::int64_t pool, std::uint32_t hash, const std::string& nspace,
                      const std::string& key, const std::string& name) {
  Key k = key_of(hash, nspace, key, name);
  std::lock_guard l(lock);
  // Adding an object already present changes nothing.
  pools_[pool].insert(std::move(k));
}

void ObjectIndex::remove(std::int64_t pool, std::uint32_t hash, const std::string& nspace,
                         const std::string& key, const std::string& name) {
  const Key k = key_of(hash, nspace, key, name);
  std::lock_guard l(lock);
  auto p = pools_.find(pool);
  if (p == pools_.end()) return;
  p->second.erase(k);
  // A pool's set goes with its last object, so emptied pools leave no entry behind.
  if (p->second.empty()) pools_.erase(p);
}

void ObjectIndex::remove_pool(std::int64_t pool) {
  std::lock_guard l(lock);
  pools_.erase(pool);
}

std::size_t ObjectIndex::size(std::int64_t pool) const {
  std::lock_guard l(lock);
  auto p = pools_.find(pool);
  return p == pools_.end() ? 0 : p->second.size();
}

std::size_t ObjectIndex::size() const {
  std::lock_guard l(lock);
  std::size_t n = 0;
  for (const auto& [pool, objects] : pools_) n += objects.size();
  return n;
}

ObjectIndex::Page ObjectIndex::list(std::int64_t pool, const hobject_t& start,
                                    const hobject_t& end, std::optional<std::string_view> nspace,
                                    std::size_t max) const {
  Page page;
  page.next = end;
  // Nothing of this pool can lie in such a range; next is already end, which tells the caller it
  // is finished.
  if (start.is_max() || start.pool > pool || !(start < end)) return page;

  std::lock_guard l(lock);
  auto p = pools_.find(pool);
  if (p == pools_.end()) return page;
  const std::set<Key>& objects = p->second;

  std::set<Key>::const_iterator i;
  // A start in a lower pool precedes every object here, so the walk begins at the first.
  if (start.pool < pool) {
    i = objects.begin();
  } else {
    const Key from{start.get_bitwise_key(), start.name_space, start.get_effective_key(),
                   start.oid.name};
    // Only heads are listed; a start past the head of its object skips it.
    i = start.snap > vesk::head ? objects.upper_bound(from) : objects.lower_bound(from);
  }
  for (; i != objects.end(); ++i) {
    hobject_t id = id_of(pool, *i);
    // Stopping at the first id not below end relies on the set's order agreeing with that of
    // hobject_t.
    if (!(id < end)) break;
    // Filtered before the size test, so skipped objects use up no room and never become next.
    if (nspace && i->nspace != *nspace) continue;
    // Tested before adding: with max 2 and three matches, the third becomes next; with exactly
    // two, the loop runs out and next stays end.
    if (page.entries.size() == max) {
      page.next = std::move(id);
      return page;
    }
    page.entries.push_back(
        Entry{i->nspace, i->name, i->ekey == i->name ? std::string() : i->ekey,
              reverse_bits(i->rev_hash)});
  }
  return page;
}

}  // namespace vesk::osd_server
