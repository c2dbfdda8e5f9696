// The manager client: follows the manager map that the monitors send to the
// subscribers of "mgrmap". Our cluster runs no manager, so the map it hears
// names none; the client keeps it and goes no further.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "msg/Dispatcher.h"

class Messenger;
struct MonMap;

namespace vesk::common {
class VeskContext;
}

class MgrClient : public Dispatcher {
 public:
  // `monmap` is the monitor client's map (read only, under its lock); the
  // messenger may come later through set_messenger.
  MgrClient(vesk::common::VeskContext* vct, Messenger* msgr, const MonMap* monmap);
  ~MgrClient() override;

  void set_messenger(Messenger* m) { msgr = m; }
  // Whether the client may go on without a manager (the monitors do not
  // require one).
  void set_mgr_optional(bool optional) { mgr_optional = optional; }
  bool get_mgr_optional() const { return mgr_optional; }
  void init();
  void shutdown();

  // The epoch of the newest manager map received, 0 before the first.
  std::uint32_t get_map_epoch() const;
  // Whether that map names an active manager.
  bool have_active_mgr() const;

  // Consumes the manager map; leaves every other message to later
  // dispatchers.
  bool ms_dispatch(Message* m) override;
  bool ms_handle_reset(Connection* con) override;
  void ms_handle_remote_reset(Connection* con) override;
  bool ms_handle_refused(Connection* con) override;

 private:
  Messenger* msgr;
  const MonMap* monmap;
  bool mgr_optional = false;
  mutable std::mutex lock;
  bool initialized = false;        // guarded by lock
  std::uint32_t map_epoch = 0;     // guarded by lock
  bool available = false;          // guarded by lock
  std::string active_name;         // guarded by lock
};
