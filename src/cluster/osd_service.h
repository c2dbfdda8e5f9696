// The seam through which the daemon runs its OSDs. The daemon asks the
// registered factory for one service per OSD id and starts each after the
// monitor: a service binds its own messenger, announces itself with
// Monitor::osd_boot (which marks it up with its address in a new map epoch),
// follows the maps through Monitor::add_map_listener (a pool missing from the
// newest map has been deleted: its objects go), and may report usage through
// Monitor::set_stats_source. Until a factory is registered the map holds the
// OSDs' entries, existing and down, without addresses.
#pragma once

#include <functional>
#include <memory>

namespace vesk::common {
class VeskContext;
}

namespace vesk::cluster {

class Monitor;

class OSDService {
 public:
  virtual ~OSDService() = default;
  // Starts the OSD and announces it to `mon`. Returns 0 or a negative errno.
  virtual int start(Monitor& mon) = 0;
  // Closes the OSD's connections and stops its threads; it has stopped when
  // this returns.
  virtual void shutdown() = 0;
};

using osd_service_factory =
    std::function<std::unique_ptr<OSDService>(vesk::common::VeskContext* vct, int id)>;

// The factory the daemon uses; empty unless one was registered.
osd_service_factory& registered_osd_service_factory();

}  // namespace vesk::cluster
