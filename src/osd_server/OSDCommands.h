// The administrative commands an OSD answers (MCommand). A command is one JSON
// object naming its "prefix" and its arguments, like the monitor's:
//   {"prefix":"status"}                      the OSD's id, map epoch and object count
//   {"prefix":"pg query","pgid":"P.S"}       a placement group's primary, acting set,
//                                            range and number of objects
//   {"prefix":"pg list_objects","pgid":"P.S"[,"max":N]}
//                                            its objects in listing order (at most N,
//                                            default and limit 1024), and whether more follow
//   {"prefix":"test mark inconsistent","pgid":"P.S","oid":"x"[,"nspace":"n"]
//    [,"snapset":true][,"errors":N]}         test hook: records a scrub inconsistency
// Anything else answers -EINVAL with a status text saying why.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/buffer.h"

namespace vesk::osd_server {

class MapView;
class ObjectStore;

struct command_reply {
  std::int32_t result = 0;
  std::string status;
  vesk::buffer::list output;
};

// Runs cmd (its words joined make the JSON text) on OSD whoami, whose newest
// map is map (null before the first).
command_reply run_osd_command(int whoami, const std::shared_ptr<const MapView>& map,
                              ObjectStore& store, const std::vector<std::string>& cmd,
                              const vesk::buffer::list& input);

}  // namespace vesk::osd_server
