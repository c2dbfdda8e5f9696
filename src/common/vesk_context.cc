#include "common/vesk_context.h"

#include "log/Log.h"

namespace vesk::common {

// Reopens the log when its destination changes at run time.
class VeskContext::LogObserver : public ConfigProxy::md_config_obs_t {
 public:
  explicit LogObserver(VeskContext* c) : cct(c) {}
  const char** get_tracked_conf_keys() const override {
    static const char* keys[] = {"log_file", "log_to_stderr", nullptr};
    return keys;
  }
  void handle_conf_change(const ConfigProxy&, const std::set<std::string>&) override {
    cct->apply_log_settings();
  }

 private:
  VeskContext* cct;
};

VeskContext::VeskContext(std::uint32_t type, code_environment_t env, int flags)
    : _log(nullptr), module_type(type), code_env(env), init_flags(flags) {
  _log = new vesk::logging::Log(&_conf.subsys());
  _log->set_log_to_stderr(_conf.get_val<bool>("log_to_stderr"));
  log_observer = std::make_unique<LogObserver>(this);
  _conf.add_observer(log_observer.get());
}

VeskContext::~VeskContext() {
  _conf.remove_observer(log_observer.get());
  _log->stop();
  delete _log;
}

void VeskContext::put() {
  if (nref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void VeskContext::apply_log_settings() {
  _log->set_log_file(_conf.get_val<std::string>("log_file"));
  _log->set_log_to_stderr(_conf.get_val<bool>("log_to_stderr"));
  _log->reopen_log_file();
}

void VeskContext::finish_init() {
  apply_log_settings();
  _conf.apply_changes(nullptr);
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
