/*
 * Builds, starts and tears down a context. common_preinit creates it and sets name and cluster;
 * once the configuration is read, common_init_finish applies the log settings, notifies observers
 * and opens the admin socket. Changes to the log options reach the log through an observer that
 * the constructor registers, and the last put destroys the context.
 */
#include "common/vesk_context.h"

#include <unistd.h>

#include "common/admin_socket.h"
#include "common/dout.h"
#include "common/perf_counters.h"
#include "common/perf_counters_hook.h"
#include "log/Log.h"

namespace vesk::common {

// Reopens the log when its destination changes at run time.
class VeskContext::LogObserver : public ConfigProxy::md_config_obs_t {
 public:
  explicit LogObserver(VeskContext* c) : cct(c) {}
  const char** get_tracked_conf_keys() const override {
    // The null pointer ends the list. Each option here is read again by apply_log_settings.
    static const char* keys[] = {"log_file", "log_to_stderr", "log_repeat_limit", "log_repeat_window",
                                 "log_max_file_size", nullptr};
    return keys;
  }
  void handle_conf_change(const ConfigProxy&, const std::set<std::string>&) override {
    cct->apply_log_settings();
  }

 private:
  VeskContext* cct;
};

namespace {
std::atomic<unsigned> contexts_created{0};
}  // namespace

VeskContext::VeskContext(std::uint32_t type, code_environment_t env, int flags)
    : _log(nullptr),
      module_type(type),
      code_env(env),
      init_flags(flags),
      context_number(contexts_created.fetch_add(1, std::memory_order_relaxed)),
      perf_collection(std::make_unique<PerfCountersCollection>()),
      admin_socket(std::make_unique<AdminSocket>()),
      perf_hook(std::make_unique<PerfCountersHook>(perf_collection.get())) {
  perf_hook->register_with(admin_socket.get());
  // The log keeps using the configuration's subsystem table, so _conf has to be constructed before
  // it and outlive it.
  _log = new vesk::logging::Log(&_conf.subsys());
  _log->set_log_to_stderr(_conf.get_val<bool>("log_to_stderr"));
  log_observer = std::make_unique<LogObserver>(this);
  _conf.add_observer(log_observer.get());
}

// Order matters: the socket shuts down before its hook is withdrawn, and the observer is removed
// before the log it writes to is deleted.
VeskContext::~VeskContext() {
  admin_socket->shutdown();
  admin_socket->unregister_commands(perf_hook.get());
  _conf.remove_observer(log_observer.get());
  _log->stop();
  delete _log;
}

void VeskContext::put() {
  // fetch_sub returns the count before the drop, so 1 means this was the last reference. The
  // acquire-release order makes other holders' earlier writes visible to the destructor.
  if (nref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void VeskContext::apply_log_settings() {
  _log->set_log_file(_conf.get_val<std::string>("log_file"));
  _log->set_log_to_stderr(_conf.get_val<bool>("log_to_stderr"));
  _log->set_repeat_limit(static_cast<unsigned>(_conf.get_val<std::uint64_t>("log_repeat_limit")),
                         static_cast<unsigned>(_conf.get_val<std::chrono::seconds>("log_repeat_window").count()));
  _log->set_max_file_size(_conf.get_val<std::uint64_t>("log_max_file_size"));
  _log->reopen_log_file();
}

void VeskContext::start_admin_socket() {
  // exchange returns the old value, so one caller at most gets past this; a failed start is not
  // retried.
  if (admin_socket_tried.exchange(true)) {
    return;
  }
  std::string path = _conf.get_val<std::string>("admin_socket");
  if (path.empty()) {
    // The process id and context number keep default paths apart: the second context of process
    // 4711 ends in ".4711.1.asok".
    path = _conf.get_val<std::string>("run_dir") + "/" + _conf.get_cluster() +
           "-" + _conf.get_name().to_str() + "." + std::to_string(::getpid()) +
           "." + std::to_string(context_number) + ".asok";
  }
  std::string err;
  if (admin_socket->init(path, &err) < 0) {
    lderr(this) << "admin socket not started: " << err << dendl;
  }
}

void VeskContext::finish_init() {
  // The log is configured first, so that it is set up when observers run and when a socket failure
  // is reported.
  apply_log_settings();
  _conf.apply_changes(nullptr);
  start_admin_socket();
  // Pairs with the acquire load in is_init_finished: a thread that reads true also sees the work
  // above.
  init_finished.store(true, std::memory_order_release);
}

}  // namespace vesk::common

vesk::common::VeskContext* common_preinit(const VeskInitParameters& iparams,
                                          code_environment_t code_env, int flags) {
  auto* cct = new vesk::common::VeskContext(iparams.name.get_type(), code_env, flags);
  cct->_conf.set_name(iparams.name);
  cct->_conf.set_cluster(iparams.cluster);
  return cct;
}

void common_init_finish(vesk::common::VeskContext* cct) { cct->finish_init(); }
