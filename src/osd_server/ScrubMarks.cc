/*
 * Keeps error bits by group and object id in two maps, and encodes them into records only when
 * they are listed. The snapset flag picks the map on marking and on listing alike, so a mark shows
 * up only in listings of its own kind. One mutex covers both maps.
 */
#include "osd_server/ScrubMarks.h"

#include <algorithm>

#include "osd/scrub_types.h"

namespace vesk::osd_server {

// Marking an id again replaces its bits: 1 and then 2 leaves 2, not 3.
void ScrubMarks::mark(const pg_t& pg, const libtalvo::object_id_t& id, bool snapset,
                      std::uint64_t errors) {
  std::lock_guard l(lock);
  (snapset ? snapsets_ : objects_)[pg][id] = errors;
}

std::vector<vesk::buffer::list> ScrubMarks::list(const pg_t& pg, bool snapsets,
                                                 const libtalvo::object_id_t& start_after,
                                                 std::uint64_t max) const {
  std::vector<vesk::buffer::list> out;
  std::lock_guard l(lock);
  const auto& all = snapsets ? snapsets_ : objects_;
  auto p = all.find(pg);
  if (p == all.end()) return out;
  // upper_bound skips start_after itself, so a caller can pass the last id it got to fetch the
  // next page.
  for (auto i = p->second.upper_bound(start_after); i != p->second.end() && out.size() < max;
       ++i) {
    vesk::buffer::list bl;
    if (snapsets) {
      inconsistent_snapset_wrapper w;
      w.errors = i->second;
      w.object = i->first;
      w.encode(bl);
    } else {
      inconsistent_obj_wrapper w;
      w.errors = i->second;
      w.union_errors = i->second;
      w.object = i->first;
      w.encode(bl);
    }
    out.push_back(std::move(bl));
  }
  return out;
}

void ScrubMarks::remove_pool(std::int64_t pool) {
  std::lock_guard l(lock);
  for (auto* m : {&objects_, &snapsets_}) {
    std::erase_if(*m, [pool](const auto& e) {
      return e.first.pool() == static_cast<std::uint64_t>(pool);
    });
  }
}

}  // namespace vesk::osd_server
