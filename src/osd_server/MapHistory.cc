#include "osd_server/MapHistory.h"

#include <iterator>

namespace vesk::osd_server {

void MapHistory::add(std::uint32_t e, const uuid_d& fsid, vesk::buffer::list full,
                     vesk::buffer::list inc) {
  std::lock_guard l(lock);
  fsid_ = fsid;
  epochs_.try_emplace(e, epoch_maps{std::move(full), std::move(inc)});
  while (epochs_.size() > keep_) epochs_.erase(epochs_.begin());
}

boost::intrusive_ptr<MOSDMap> MapHistory::share(std::uint32_t have, std::uint32_t want) const {
  if (have >= want) return nullptr;
  std::lock_guard l(lock);
  auto last = epochs_.find(want);
  if (last == epochs_.end()) return nullptr;
  auto m = vesk::make_message<MOSDMap>(fsid_);
  m->oldest_epoch = epochs_.begin()->first;
  m->newest_epoch = want;
  auto first = epochs_.find(have + 1);
  bool whole = first != epochs_.end() &&
               std::distance(first, std::next(last)) == std::ptrdiff_t(want - have);
  for (auto i = first; whole && i != std::next(last); ++i) {
    if (i->second.inc.length() == 0) whole = false;
  }
  if (whole) {
    for (auto i = first; i != std::next(last); ++i) m->incremental_maps.emplace(i->first, i->second.inc);
  } else {
    m->full_maps.emplace(want, last->second.full);
  }
  return m;
}

}  // namespace vesk::osd_server
