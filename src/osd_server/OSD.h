// The daemon's OSDs: the OSD service the cluster daemon starts for each OSD
// id, over one object store and one set of object classes for all of them.
#pragma once

#include <memory>
#include <mutex>

#include "cluster/osd_service.h"
#include "objclass/objclass.h"
#include "osd_server/OSDEndpoint.h"
#include "osd_server/OSDMapView.h"
#include "osd_server/ObjectStore.h"

namespace vesk::osd_server {

// What the daemon's OSDs share: the objects and the object classes.
struct OSDShared {
  explicit OSDShared(StoreLimits limits) : store(limits) {}
  ObjectStore store;
  // Registered before the first OSD starts, then only read.
  vesk::objclass::class_registry classes;
};

// Returns the store limits the configuration of vct sets.
StoreLimits store_limits_from(vesk::common::VeskContext* vct);

class OSD final : public vesk::cluster::OSDService {
 public:
  OSD(vesk::common::VeskContext* vct, int id, std::shared_ptr<OSDShared> shared);
  ~OSD() override;

  // Listens on a free loopback port, announces itself to mon and follows its
  // maps. Returns 0 or a negative errno.
  int start(vesk::cluster::Monitor& mon) override;
  void shutdown() override;

 private:
  void handle_map(const vesk::buffer::list& bl);

  std::shared_ptr<OSDShared> shared_;
  OSDEndpoint endpoint_;
  std::mutex lock;          // serialises map handling and shutdown
  PoolWatcher pools_;       // guarded by lock
  bool stopped_ = false;    // guarded by lock
};

// Registers the factory through which the daemon creates its OSDs, with the
// object class "fifo". Call once, before the daemon starts.
void register_osd_service();

}  // namespace vesk::osd_server
