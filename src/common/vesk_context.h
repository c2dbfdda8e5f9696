// The context of one client or daemon: its configuration and its log (and the
// services built on them). Reference counted; boost::intrusive_ptr works on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/config_proxy.h"
#include "common/entity_name.h"

enum code_environment_t {
  CODE_ENVIRONMENT_UTILITY = 0,
  CODE_ENVIRONMENT_DAEMON = 1,
  CODE_ENVIRONMENT_LIBRARY = 2,
  CODE_ENVIRONMENT_UTILITY_NODOUT = 3,
};

// What a context is created from: the entity's name and the cluster's.
struct VeskInitParameters {
  explicit VeskInitParameters(code_environment_t env = CODE_ENVIRONMENT_LIBRARY)
      : code_env(env) {
    name.set(VESK_ENTITY_TYPE_CLIENT, "admin");
  }
  code_environment_t code_env;
  EntityName name;
  std::string cluster = "vesk";
};

namespace vesk::logging {
class Log;
}

class AdminSocket;

namespace vesk::common {
class PerfCountersCollection;
class PerfCountersHook;
}  // namespace vesk::common

namespace vesk::common {

class VeskContext {
 public:
  // A context with one reference, held by the caller, and its log (not
  // started). `module_type` is the entity type (VESK_ENTITY_TYPE_*).
  explicit VeskContext(std::uint32_t module_type,
                       code_environment_t code_env = CODE_ENVIRONMENT_UTILITY,
                       int init_flags = 0);
  VeskContext(const VeskContext&) = delete;
  VeskContext& operator=(const VeskContext&) = delete;

  // Takes a reference; returns this.
  VeskContext* get() {
    nref.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  // Drops a reference; the last one destroys the context.
  void put();
  int get_nref() const { return nref.load(std::memory_order_relaxed); }

  std::uint32_t get_module_type() const { return module_type; }
  code_environment_t get_code_env() const { return code_env; }
  int get_init_flags() const { return init_flags; }
  // Returns true once common_init_finish has run.
  bool is_init_finished() const { return init_finished.load(std::memory_order_acquire); }
  // The work of common_init_finish.
  void finish_init();
  // Points the log at the configured file / standard error again.
  void apply_log_settings();

  // The perf counters published by the components of this context; never
  // null. Shown by the admin commands "perf dump" and "perf schema".
  PerfCountersCollection* get_perfcounters_collection() { return perf_collection.get(); }
  // The admin socket; never null. Commands may be registered at any time;
  // it serves from finish_init on, at the path of the option "admin_socket"
  // (when empty, "<run_dir>/<cluster>-<name>.<pid>.<n>.asok", n numbering
  // the contexts of the process), until the context is destroyed. A socket
  // that cannot be created is logged and the context goes on without it.
  AdminSocket* get_admin_socket() { return admin_socket.get(); }

  // The configuration (values, gather levels, observers).
  ConfigProxy _conf;
  // The log; owned by the context, never null.
  vesk::logging::Log* _log;

 private:
  class LogObserver;

  void start_admin_socket();

  ~VeskContext();

  std::atomic<int> nref{1};
  const std::uint32_t module_type;
  const code_environment_t code_env;
  const int init_flags;
  std::atomic<bool> init_finished{false};
  std::unique_ptr<LogObserver> log_observer;
  const unsigned context_number;
  std::unique_ptr<PerfCountersCollection> perf_collection;
  std::unique_ptr<AdminSocket> admin_socket;
  std::unique_ptr<PerfCountersHook> perf_hook;
  std::atomic<bool> admin_socket_tried{false};
};

inline void intrusive_ptr_add_ref(VeskContext* cct) { cct->get(); }
inline void intrusive_ptr_release(VeskContext* cct) { cct->put(); }

}  // namespace vesk::common

// Returns a new context (one reference, the caller's) for the entity and
// cluster of `iparams`, with default configuration values. `flags` are
// VESK_INIT_FLAG_* values; they are kept for parse_config_files.
vesk::common::VeskContext* common_preinit(const VeskInitParameters& iparams,
                                          code_environment_t code_env, int flags);
// Completes start-up once the configuration is read: applies the log settings
// and tells observers about the values read so far. Safe to call again.
void common_init_finish(vesk::common::VeskContext* cct);
