// The monitor on the network: a server messenger whose connections are the
// monitor core's sessions, timers for delayed maps and blocklist expiry, and
// the in-process interface through which the daemon's OSDs join the cluster.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/mon_core.h"
#include "common/vesk_time.h"
#include "common/vesk_timer.h"
#include "msg/Dispatcher.h"
#include "msg/msg_types.h"

class Messenger;

namespace vesk::common {
class VeskContext;
}

namespace vesk::cluster {

class Monitor : public Dispatcher {
 public:
  // Called with (epoch, encoded full map, encoded incremental map into that
  // epoch) for the newest published map when registered and for every later
  // publication, outside the monitor's lock, in epoch order. The incremental
  // is empty for the first epoch. The full map is given when registered and
  // when an epoch since the last call is no longer kept; else it is empty,
  // and the listener builds the epoch from the one before.
  using map_listener = std::function<void(std::uint32_t, const vesk::buffer::list&,
                                          const vesk::buffer::list&)>;

  // `vct` must name the cluster's keyring; the monitor does not own it.
  Monitor(vesk::common::VeskContext* vct, MonitorCore::options opts,
          std::unique_ptr<map_codec> codec);
  ~Monitor() override;

  // Listens on 127.0.0.1:`port` (0: a free port) and starts serving. Returns
  // 0 or a negative errno.
  int start(int port);
  // Closes every session and stops the messenger and the timers.
  void shutdown();

  // "127.0.0.1:port", once started.
  std::string get_addr() const;
  const uuid_d& get_fsid() const noexcept { return opts.fsid; }

  // For the daemon's OSDs: the OSD came up at `addrs`; see MonitorCore.
  int osd_boot(int id, const entity_addrvec_t& addrs);
  int osd_mark(int id, bool up);
  // The listener hears the current epoch at once and every later one before
  // any subscriber is sent it, in order, with no monitor lock held; it must
  // not call back into the monitor.
  void add_map_listener(map_listener l);
  // Where pool statistics and space figures come from; null for none. The
  // source must outlive the monitor or be replaced first.
  void set_stats_source(stats_source* s);
  // Where the test commands for the OSDs go; see MonitorCore. The hooks must
  // outlive the monitor or be replaced first.
  void set_osd_test_hooks(osd_test_hooks* h);

  // Dispatcher.
  bool ms_dispatch(Message* m) override;
  void ms_handle_accept(Connection* con) override;
  bool ms_handle_reset(Connection* con) override;
  void ms_handle_remote_reset(Connection* con) override;
  bool ms_handle_refused(Connection* con) override;
  int ms_handle_authentication(Connection* con) override;

 private:
  std::uint64_t session_of(Connection* con);
  // Sends what the core returned, closes the sessions it dropped, arms a
  // publication it asked to delay and calls the map listeners (before the
  // sends, with `lock` released).
  // Requires `lock` held through l; releases it while sending.
  void deliver(outbox&& out, std::unique_lock<std::mutex>& l);
  void tick();

  MonitorCore::options opts;
  std::unique_ptr<map_codec> codec;
  stats_source* stats = nullptr;  // guarded by lock
  osd_test_hooks* hooks = nullptr;  // guarded by lock
  std::unique_ptr<Messenger> msgr;

  mutable std::mutex lock;
  std::unique_ptr<vesk::timer<vesk::mono_clock>> timer;  // guarded by lock
  std::unique_ptr<MonitorCore> core;                   // guarded by lock
  std::uint64_t next_sid = 1;                          // guarded by lock
  std::map<std::uint64_t, ConnectionRef> connections;  // guarded by lock
  std::vector<map_listener> listeners;                 // guarded by lock
  std::uint32_t listened_epoch = 0;                    // guarded by lock
  // Taken before `lock` is released to send, so that what the core answered
  // goes out in the order it was decided.
  std::mutex send_lock;
  bool stopping = false;     // guarded by lock
};

}  // namespace vesk::cluster
