// Per-subsystem gather levels: a line is gathered when its priority is at most
// its subsystem's level. Reads are a relaxed atomic load, so the test is all a
// line below the level costs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>

// The subsystem numbers, for `#define dout_subsys vesk_subsys_<name>`.
#define SUBSYS(name, num, level) inline constexpr int vesk_subsys_##name = num;
#include "log/subsys.h"
#undef SUBSYS

namespace vesk::logging {

inline constexpr std::size_t subsys_max = 64;

// Returns the subsystem's name, or an empty view for an unused number.
constexpr std::string_view subsys_name(int sub) {
  switch (sub) {
#define SUBSYS(name, num, level) \
  case num:                      \
    return #name;
#include "log/subsys.h"
#undef SUBSYS
    default:
      return {};
  }
}

class SubsystemMap {
 public:
  SubsystemMap() {
    for (auto& l : levels) l.store(0, std::memory_order_relaxed);
#define SUBSYS(name, num, level) \
  levels[num].store(level, std::memory_order_relaxed);
#include "log/subsys.h"
#undef SUBSYS
  }

  // Returns true when a line of priority `level` in `sub` is to be written.
  // An out-of-range subsystem gathers only what subsystem 0 gathers.
  bool should_gather(unsigned sub, int level) const {
    if (sub >= subsys_max) sub = 0;
    return level <= levels[sub].load(std::memory_order_relaxed);
  }
  int get_gather_level(unsigned sub) const {
    return sub < subsys_max ? levels[sub].load(std::memory_order_relaxed) : 0;
  }
  void set_gather_level(unsigned sub, int level) {
    if (sub < subsys_max) levels[sub].store(level, std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<int>, subsys_max> levels;
};

}  // namespace vesk::logging

