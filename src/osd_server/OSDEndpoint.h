// One OSD on the network: a messenger endpoint of its own that takes requests
// and answers them through OSDCore. It listens while its map shows it up and
// closes its listener and every connection while the map shows it down.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "msg/Dispatcher.h"
#include "msg/msg_types.h"
#include "osd_server/OSDCore.h"
#include "osd_server/ObjectStore.h"

class Messenger;

namespace vesk::osd_server {

class OSDEndpoint final : public Dispatcher {
 public:
  // vct must name the cluster's keyring and outlive the endpoint.
  OSDEndpoint(vesk::common::VeskContext* vct, int id, ObjectStore& store,
              std::size_t max_waiting = 4096);
  ~OSDEndpoint() override;

  int id() const noexcept { return id_; }

  // Listens on 127.0.0.1 at the address it had before, or at a free port
  // the first time. Returns 0 or a negative errno.
  int up();
  // Closes the listener and every connection, and drops the requests held
  // for newer maps. Returns once the endpoint's threads have stopped.
  void down();
  bool is_up() const;
  // The address it listens on (kept while down, so that it comes back there).
  entity_addrvec_t get_addrs() const;

  // Installs a newer map; self_up tells whether that map shows this OSD up,
  // which brings it up or down. Serves the requests that waited for it.
  void apply_map(std::shared_ptr<const MapView> map, bool self_up);

  // Dispatcher.
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override;
  void ms_fast_dispatch(Message* m) override;
  bool ms_dispatch(Message* m) override;
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

 private:
  void serve(const boost::intrusive_ptr<MOSDOp>& m, const entity_addr_t& peer);
  int _up();
  void _down();

  const int id_;
  OSDCore core_;
  const std::uint32_t nonce_;

  // Serialises bring-up, take-down and map installation; never taken by the
  // messenger's threads, so that take-down may wait for them.
  mutable std::mutex lock;
  std::unique_ptr<Messenger> msgr_;  // guarded by lock
  entity_addrvec_t addrs_;           // guarded by lock
};

}  // namespace vesk::osd_server
