// The interface of a component that reacts to configuration changes.
#pragma once

#include <set>
#include <string>

namespace vesk {

template <class ConfigProxy>
class md_config_obs_impl {
 public:
  virtual ~md_config_obs_impl() = default;
  // Returns the keys the observer tracks, as an array ending with nullptr.
  virtual const char** get_tracked_conf_keys() const = 0;
  // Called, without the proxy's lock held, with the tracked keys that changed.
  virtual void handle_conf_change(const ConfigProxy& conf,
                                  const std::set<std::string>& changed) = 0;
  // Called with the log subsystems whose gather level changed, when the
  // observer tracks their "debug_*" keys.
  virtual void handle_subsys_change(const ConfigProxy& /*conf*/,
                                    const std::set<int>& /*changed*/) {}
};

}  // namespace vesk
