// The operations a client addresses to a placement group rather than to an
// object: listing its objects and listing its scrub inconsistencies.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/intrusive_ptr.hpp>

#include "common/hobject.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "osd_server/ObjectStore.h"

namespace vesk::osd_server {

class MapView;

// The most entries one listing reply carries, whatever the client asks for.
inline constexpr std::uint64_t max_list_entries = 1024;

// Whether m holds a placement-group operation (then all of it is served here).
bool is_pg_request(const MOSDOp& m);

// The first id of pg's range in listing order, and the first id after it (the
// next group's lower bound, or the maximum id for the last group).
hobject_t pg_range_begin(const pg_t& pg);
hobject_t pg_range_end(const pg_t& pg, std::uint32_t pg_num);

// Serves the placement-group request m (already decoded) for pg, whose pool
// has pg_num groups; epoch is the OSD's map epoch.
boost::intrusive_ptr<MOSDOpReply> serve_pg_request(const ObjectStore& store, const MapView& map,
                                                   const pg_t& pg, MOSDOp& m,
                                                   std::uint32_t epoch);

}  // namespace vesk::osd_server
