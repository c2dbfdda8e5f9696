// The scrub inconsistencies the store knows of, per placement group. Nothing
// scrubs our store; tests mark objects (through an OSD command) so that the
// scrub listings have records to hand out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "include/buffer.h"
#include "include/talvo_types.h"
#include "osd/osd_types.h"

namespace vesk::osd_server {

class ScrubMarks {
 public:
  // Records id in pg as an inconsistent object, or as an object with an
  // inconsistent snapshot set, with the given error bits.
  void mark(const pg_t& pg, const libtalvo::object_id_t& id, bool snapset, std::uint64_t errors);
  // The encoded records of pg after start_after in id order, at most max.
  std::vector<vesk::buffer::list> list(const pg_t& pg, bool snapsets,
                                       const libtalvo::object_id_t& start_after,
                                       std::uint64_t max) const;
  void remove_pool(std::int64_t pool);

 private:
  using Records = std::map<libtalvo::object_id_t, std::uint64_t>;  // id -> errors
  mutable std::mutex lock;
  std::map<pg_t, Records> objects_;   // guarded by lock
  std::map<pg_t, Records> snapsets_;  // guarded by lock
};

}  // namespace vesk::osd_server
