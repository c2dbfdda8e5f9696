// The daemon's OSDs: the OSD service the cluster daemon starts for each OSD
// id, over one object store and one set of object classes for all of them.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "cluster/mon_core.h"
#include "cluster/osd_service.h"
#include "objclass/objclass.h"
#include "osd_server/MapHistory.h"
#include "osd_server/OSDEndpoint.h"
#include "osd_server/OSDMapView.h"
#include "osd_server/StoreStats.h"
#include "osd_server/ObjectStore.h"
#include "osd_server/TestFaults.h"
#include "osd_server/Watch.h"

namespace vesk::osd_server {

// The monitor's test commands for the OSDs, handed to the OSDs of this
// process that run.
class OSDTestHooks final : public vesk::cluster::osd_test_hooks {
 public:
  explicit OSDTestHooks(TestFaults& faults) : faults_(faults) {}

  // An OSD that runs, and one that stops (before it goes down).
  void add(int id, OSDEndpoint* osd);
  void remove(int id);

  int hold_replies(int osd, std::optional<std::string> oid, std::string& rs) override;
  int release_replies(int osd, std::string& rs) override;
  int drop_connections(int osd, std::uint64_t global_id, std::string& rs) override;
  int next_eagain(std::string oid, std::string& rs) override;
  int next_redirect(std::string oid, std::int64_t pool, std::string key, std::string nspace,
                    std::string& rs) override;
  int fail_calls(std::string cls, std::string method, std::uint32_t count, int err,
                 std::string& rs) override;
  int backoff_block(int osd, std::int64_t pool, std::uint32_t seed, std::string& rs) override;
  int backoff_unblock(int osd, std::string& rs) override;
  int delay_ping_replies(int osd, std::int64_t ms, std::string& rs) override;

 private:
  // Runs fn on OSD id under lock; -ENOENT when it does not run here.
  template <class Fn>
  int with_osd(int id, std::string& rs, Fn&& fn);

  TestFaults& faults_;
  std::mutex lock;
  std::map<int, OSDEndpoint*> osds_;  // guarded by lock
};

// What the daemon's OSDs share: the objects, the object classes, the recent
// maps and the test hooks.
struct OSDShared {
  OSDShared(StoreLimits limits, std::size_t kept_epochs, WatchTable::Limits watch_limits = {},
            std::uint64_t max_queued_reply_bytes = 512ull << 20)
      : store(limits),
        history(kept_epochs),
        hooks(faults),
        backlog(max_queued_reply_bytes),
        watches(watch_limits, [this](const ConnectionRef& con, boost::intrusive_ptr<MWatchNotify> m) {
          const auto bytes = WatchTable::event_bytes(*m);
          backlog.send(con, std::move(m), bytes);
        }) {
    watches.set_quota(&store.quota());
  }
  ObjectStore store;
  // Registered before the first OSD starts, then only read.
  vesk::objclass::class_registry classes;
  MapHistory history;
  // Each epoch's map, built once for all the OSDs.
  MapFollower maps;
  TestFaults faults;
  OSDTestHooks hooks;
  // The replies and watch events queued for peers by all the OSDs.
  PeerBacklog backlog;
  // Watches outlive an OSD going down, as the objects do. Their events are
  // counted against the backlog like replies.
  WatchTable watches;
  // The figures the monitor reports, read from the store.
  StoreStats stats{store};
};

// Returns the store limits the configuration of vct sets.
StoreLimits store_limits_from(vesk::common::VeskContext* vct);
// Returns the watch and notify limits the configuration of vct sets.
WatchTable::Limits watch_limits_from(vesk::common::VeskContext* vct);

class OSD final : public vesk::cluster::OSDService {
 public:
  OSD(vesk::common::VeskContext* vct, int id, std::shared_ptr<OSDShared> shared);
  ~OSD() override;

  // Listens on a free loopback port, announces itself to mon and follows its
  // maps. Returns 0 or a negative errno.
  int start(vesk::cluster::Monitor& mon) override;
  void shutdown() override;

 private:
  void handle_map(std::uint32_t epoch, const vesk::buffer::list& full,
                  const vesk::buffer::list& inc);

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
