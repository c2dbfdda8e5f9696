#include "common/config_proxy.h"

#include <algorithm>

#include "include/vesk_assert.h"

namespace vesk::common {

vesk::option_value ConfigProxy::get_val_generic(std::string_view key) const {
  std::lock_guard l(lock);
  return config.get_val_generic(key);
}

std::optional<std::string> ConfigProxy::get_val_str(std::string_view key) const {
  std::lock_guard l(lock);
  return config.get_val_str(key);
}

int ConfigProxy::set_val(std::string_view key, std::string_view value, std::ostream* err) {
  std::lock_guard l(lock);
  return config.set_val(key, value, err);
}

int ConfigProxy::rm_val(std::string_view key) {
  std::lock_guard l(lock);
  return config.rm_val(key);
}

int ConfigProxy::parse_config_files(const char* conf_files, std::ostream* warnings, int flags) {
  std::lock_guard l(lock);
  return config.parse_config_files(conf_files, warnings, flags);
}

int ConfigProxy::parse_env(std::uint32_t module_type, const char* env_var, std::ostream* err) {
  std::lock_guard l(lock);
  return config.parse_env(module_type, env_var, err);
}

int ConfigProxy::parse_argv(const std::vector<std::string>& args, std::string_view origin,
                            std::ostream* err) {
  std::lock_guard l(lock);
  return config.parse_argv(args, origin, err);
}

int ConfigProxy::set_mon_vals(const std::map<std::string, std::string>& values,
                              std::ostream* err) {
  std::lock_guard l(lock);
  return config.set_mon_vals(values, err);
}

std::vector<std::string> ConfigProxy::get_parsed_files() const {
  std::lock_guard l(lock);
  return config.get_parsed_files();
}

void ConfigProxy::set_cluster(std::string_view cluster) {
  std::lock_guard l(lock);
  config.cluster = cluster;
}

std::string ConfigProxy::get_cluster() const {
  std::lock_guard l(lock);
  return config.cluster;
}

void ConfigProxy::set_name(const EntityName& name) {
  std::lock_guard l(lock);
  config.name = name;
}

EntityName ConfigProxy::get_name() const {
  std::lock_guard l(lock);
  return config.name;
}

void ConfigProxy::add_observer(md_config_obs_t* obs) {
  std::lock_guard l(lock);
  obs_mgr.add_observer(obs);
  auto gate = std::make_shared<CallGate>();
  gate->order = next_order++;
  obs_call_gate.emplace(obs, std::move(gate));
}

void ConfigProxy::call_gate_close(md_config_obs_t* obs) {
  auto p = obs_call_gate.find(obs);
  vesk_assert(p != obs_call_gate.end());
  p->second->close();
}

void ConfigProxy::remove_observer(md_config_obs_t* obs) {
  std::unique_lock l(lock);
  call_gate_close(obs);
  CallGate* gate = obs_call_gate.find(obs)->second.get();
  obs_mgr.remove_observer(obs);
  // Wait with the lock released: a running notification may read values,
  // which takes the lock. No new call can start: the gate is closed and the
  // observer is out of the registry. The gate itself stays in obs_call_gate
  // until the wait is over, so nothing else frees it meanwhile.
  l.unlock();
  gate->wait_idle();
  l.lock();
  auto p = obs_call_gate.find(obs);
  if (p != obs_call_gate.end() && p->second.get() == gate) obs_call_gate.erase(p);
}

void ConfigProxy::apply_changes(std::ostream* out) {
  struct call {
    std::uint64_t order;
    md_config_obs_t* obs;
    std::shared_ptr<CallGate> gate;
    std::set<std::string> keys;
    std::set<int> subsystems;
  };
  std::vector<call> calls;
  {
    std::lock_guard l(lock);
    std::set<std::string> changed = config.take_changed();
    if (changed.empty()) return;
    if (out) {
      for (auto& k : changed) *out << k << " = " << config.get_val_str(k).value_or("") << "\n";
    }
    std::map<md_config_obs_t*, std::set<std::string>> per_obs;
    obs_mgr.for_each_change(changed, [&](md_config_obs_t* o, const std::string& key) {
      per_obs[o].insert(key);
    });
    for (auto& [o, keys] : per_obs) {
      auto g = obs_call_gate.find(o);
      if (g == obs_call_gate.end()) continue;
      std::set<int> subs;
      for (auto& k : keys) {
        if (const vesk::Option* opt = vesk::find_option(k); opt && opt->subsys >= 0) {
          subs.insert(opt->subsys);
        }
      }
      calls.push_back(call{g->second->order, o, g->second, std::move(keys), std::move(subs)});
    }
  }
  std::sort(calls.begin(), calls.end(),
            [](const call& a, const call& b) { return a.order < b.order; });

  // A gate is entered only right before its observer's call, never for a
  // whole round: an observer that removes another of the same round would
  // otherwise wait for a call its own thread has yet to make. A gate closed
  // by then means the observer was removed, and it is skipped.
  for (call& c : calls) {
    if (!c.gate->enter()) continue;
    struct leave_on_exit {
      CallGate& g;
      ~leave_on_exit() { g.leave(); }
    } leave{*c.gate};
    c.obs->handle_conf_change(*this, c.keys);
    if (!c.subsystems.empty()) c.obs->handle_subsys_change(*this, c.subsystems);
  }
}

}  // namespace vesk::common
