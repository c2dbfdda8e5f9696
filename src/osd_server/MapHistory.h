// The recent map epochs the daemon's OSDs hand to clients that are behind:
// a request stamped with an older epoch than the OSD's is answered first with
// the epochs its sender lacks, so that it retargets at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "include/buffer.h"
#include "include/uuid.h"
#include "messages/MOSDMap.h"

namespace vesk::osd_server {

class MapHistory {
 public:
  // Keeps the newest `keep` epochs (at least 1).
  explicit MapHistory(std::size_t keep) : keep_(keep ? keep : 1) {}

  // Records epoch e: its full map and the incremental from e - 1 (empty for
  // the first epoch). Epochs arrive in order; one already known is ignored.
  void add(std::uint32_t e, const uuid_d& fsid, vesk::buffer::list full, vesk::buffer::list inc);

  // Returns the maps that take a client from epoch `have` to `want`: the
  // incrementals have + 1 .. want when all are kept, else the full map of
  // `want` (followed by nothing). Null when have >= want or `want` is not
  // kept.
  boost::intrusive_ptr<MOSDMap> share(std::uint32_t have, std::uint32_t want) const;

 private:
  struct epoch_maps {
    vesk::buffer::list full;
    vesk::buffer::list inc;
  };
  const std::size_t keep_;
  mutable std::mutex lock;
  uuid_d fsid_;                                 // guarded by lock
  std::map<std::uint32_t, epoch_maps> epochs_;  // guarded by lock
};

}  // namespace vesk::osd_server
