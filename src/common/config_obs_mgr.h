// The registry of configuration observers: which observers track which key.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "include/vesk_assert.h"

template <class ConfigObs>
class ObserverMgr {
 public:
  // Adds one entry per tracked key, after the entries already under that key.
  void add_observer(ConfigObs* observer) {
    const char** keys = observer->get_tracked_conf_keys();
    for (const char** k = keys; *k; ++k) {
      observers.emplace(*k, observer);
    }
  }

  // Removes every entry of the observer. Requires: it was added.
  void remove_observer(ConfigObs* observer) {
    [[maybe_unused]] bool found_obs = false;
    for (auto o = observers.begin(); o != observers.end();) {
      if (o->second == observer) {
        o = observers.erase(o);
        found_obs = true;
      } else {
        ++o;
      }
    }
    vesk_assert(found_obs);
  }

  // Calls f(observer, key) for each entry under one of `keys`; per key, in
  // the order the entries were added.
  template <typename F>
  void for_each_change(const std::set<std::string>& keys, F&& f) const {
    for (const auto& key : keys) {
      auto [first, last] = observers.equal_range(key);
      for (auto o = first; o != last; ++o) f(o->second, o->first);
    }
  }

  // Returns the observers under `key`, in the order they were added.
  std::vector<ConfigObs*> get_observers(const std::string& key) const {
    std::vector<ConfigObs*> out;
    auto [first, last] = observers.equal_range(key);
    for (auto o = first; o != last; ++o) out.push_back(o->second);
    return out;
  }
  std::size_t size() const { return observers.size(); }

 private:
  std::multimap<std::string, ConfigObs*> observers;
};
