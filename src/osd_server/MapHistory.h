// The recent map epochs the daemon's OSDs hand to clients that are behind:
// a request stamped with an older epoch than the OSD's is answered first with
// the epochs its sender lacks, so that it retargets at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "include/buffer.h"
#include "include/uuid.h"
#include "messages/MOSDMap.h"
#include "osd/OSDMap.h"

namespace vesk::osd_server {

class MapHistory {
 public:
  // Keeps the newest `keep` epochs (at least 1).
  explicit MapHistory(std::size_t keep) : keep_(keep ? keep : 1) {}

  // Records epoch e: the incremental from e - 1 (empty for the first epoch)
  // and its map, which becomes the newest. Epochs arrive in order; one
  // already known is ignored.
  void add(std::uint32_t e, const uuid_d& fsid, vesk::buffer::list inc,
           std::shared_ptr<const OSDMap> map);

  // Returns the maps that take a client from epoch `have` to `want`: the
  // incrementals have + 1 .. want when all are kept, else the full map of
  // `want` when that is the newest epoch (followed by nothing). Null when
  // have >= want or neither can be given.
  boost::intrusive_ptr<MOSDMap> share(std::uint32_t have, std::uint32_t want) const;

 private:
  const std::size_t keep_;
  mutable std::mutex lock;
  uuid_d fsid_;                                         // guarded by lock
  std::map<std::uint32_t, vesk::buffer::list> incs_;    // guarded by lock
  // The newest epoch's map, and its full encoding once a client needed it:
  // only clients too far behind for the incrementals need one.
  std::shared_ptr<const OSDMap> newest_;                // guarded by lock
  mutable vesk::buffer::list newest_full_;              // guarded by lock
};

}  // namespace vesk::osd_server
