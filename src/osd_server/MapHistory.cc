/*
 * Keeps a bounded window of incremental maps and the newest full map, and builds from them the
 * message that brings a client up to date.
 */
#include "osd_server/MapHistory.h"

#include <iterator>

namespace vesk::osd_server {

void MapHistory::add(std::uint32_t e, const uuid_d& fsid, vesk::buffer::list inc,
                     std::shared_ptr<const OSDMap> map) {
  std::lock_guard l(lock);
  if (!incs_.try_emplace(e, std::move(inc)).second) return;
  fsid_ = fsid;
  if (!newest_ || newest_->get_epoch() < e) {
    newest_ = std::move(map);
    // The cached encoding belongs to the previous map; kept, it would be sent under the new
    // epoch's number.
    newest_full_.clear();
  }
  while (incs_.size() > keep_) incs_.erase(incs_.begin());
}

boost::intrusive_ptr<MOSDMap> MapHistory::share(std::uint32_t have, std::uint32_t want) const {
  if (have >= want) return nullptr;
  std::lock_guard l(lock);
  auto last = incs_.find(want);
  if (last == incs_.end()) return nullptr;
  auto first = incs_.find(have + 1);
  // A gap shows as a short distance: from 4 to 7 needs epochs 5, 6 and 7, so 3 entries.
  bool whole = first != incs_.end() &&
               std::distance(first, std::next(last)) == std::ptrdiff_t(want - have);
  for (auto i = first; whole && i != std::next(last); ++i) {
    if (i->second.length() == 0) whole = false;
  }
  if (!whole && (!newest_ || newest_->get_epoch() != want)) return nullptr;
  auto m = vesk::make_message<MOSDMap>(fsid_);
  m->oldest_epoch = incs_.begin()->first;
  m->newest_epoch = want;
  if (whole) {
    for (auto i = first; i != std::next(last); ++i) m->incremental_maps.emplace(i->first, i->second);
  } else {
    // Encoded on first need, then reused until add brings a newer map.
    if (newest_full_.length() == 0) newest_->encode(newest_full_);
    m->full_maps.emplace(want, newest_full_);
  }
  return m;
}

}  // namespace vesk::osd_server
