// The context's configuration: the values (md_config_t) behind one lock, and
// the observers that are told when tracked values change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/config_obs.h"
#include "common/config_obs_mgr.h"

namespace vesk::common {

class ConfigProxy {
 public:
  using md_config_obs_t = vesk::md_config_obs_impl<ConfigProxy>;

  ConfigProxy() = default;
  ConfigProxy(const ConfigProxy&) = delete;
  ConfigProxy& operator=(const ConfigProxy&) = delete;

  // Values. Each call takes the lock for its own duration; see md_config_t.
  template <typename T>
  T get_val(std::string_view key) const {
    std::lock_guard l(lock);
    return config.get_val<T>(key);
  }
  vesk::option_value get_val_generic(std::string_view key) const;
  std::optional<std::string> get_val_str(std::string_view key) const;
  int set_val(std::string_view key, std::string_view value, std::ostream* err = nullptr);
  int rm_val(std::string_view key);
  int parse_config_files(const char* conf_files, std::ostream* warnings, int flags);
  int parse_env(std::uint32_t module_type, const char* env_var = "VESK_ARGS",
                std::ostream* err = nullptr);
  int parse_argv(const std::vector<std::string>& args, std::string_view origin,
                 std::ostream* err = nullptr);
  int set_mon_vals(const std::map<std::string, std::string>& values,
                   std::ostream* err = nullptr);
  std::vector<std::string> get_parsed_files() const;

  void set_cluster(std::string_view cluster);
  std::string get_cluster() const;
  void set_name(const EntityName& name);
  EntityName get_name() const;

  // The log gather levels; read without the lock.
  const vesk::logging::SubsystemMap& subsys() const { return config.subsys; }

  // Registers an observer for the keys it tracks. Observers of one key are
  // notified in the order they registered.
  void add_observer(md_config_obs_t* obs);
  // Unregisters an observer. Once this returns, no notification to it is
  // running or will start, so it may be destroyed. Requires: registered, and
  // not called from the observer's own notification.
  void remove_observer(md_config_obs_t* obs);
  // Tells each observer which of its keys changed since the last call (and
  // writes "key = value" lines for the changed keys to `out` when given).
  // Observers are called without the lock held, in registration order. An
  // observer removed meanwhile (by another observer's notification, say) is
  // skipped: its gate is entered only just before its own call.
  void apply_changes(std::ostream* out);

 private:
  // Counts the notification calls in progress for one observer.
  struct CallGate {
    std::uint32_t active_calls = 0;  // guarded by lock
    std::mutex lock;
    std::condition_variable cond;
    bool closed = false;       // guarded by lock; no call may start once set
    std::uint64_t order = 0;   // registration order

    // Returns false when the gate is closed.
    bool enter() {
      std::lock_guard l(lock);
      if (closed) return false;
      ++active_calls;
      return true;
    }
    void leave() {
      std::lock_guard l(lock);
      if (--active_calls == 0) cond.notify_all();
    }
    void close() {
      std::lock_guard l(lock);
      closed = true;
    }
    void wait_idle() {
      std::unique_lock l(lock);
      cond.wait(l, [this] { return active_calls == 0; });
    }
  };

  // Stops new notification calls to `obs`. Requires the lock held and `obs`
  // registered.
  void call_gate_close(md_config_obs_t* obs);

  mutable std::mutex lock;
  md_config_t config;                                                   // guarded by lock
  ObserverMgr<md_config_obs_t> obs_mgr;                                 // guarded by lock
  // Shared with the notification rounds that are about to call the observer,
  // so that a gate removed meanwhile stays readable (and closed) for them.
  std::map<md_config_obs_t*, std::shared_ptr<CallGate>> obs_call_gate;  // guarded by lock
  std::uint64_t next_order = 0;                                         // guarded by lock
};

}  // namespace vesk::common
