// The admin commands "perf dump" and "perf schema" over a collection.
#pragma once

#include "common/admin_socket.h"
#include "common/perf_counters.h"

namespace vesk::common {

// Answers "perf dump" (current values) and "perf schema" (descriptions) for
// every set of the collection; the optional string arguments "logger" and
// "counter" narrow the output to one set and one counter.
class PerfCountersHook final : public AdminSocketHook {
 public:
  explicit PerfCountersHook(PerfCountersCollection* collection)
      : collection(collection) {}

  // Registers both commands; returns the first failure of register_command.
  int register_with(AdminSocket* sock);

  int call(std::string_view command, const cmdmap_t& cmdmap,
           vesk::Formatter* f, std::ostream& errss,
           vesk::buffer::list& out) override;

 private:
  PerfCountersCollection* collection;
};

}  // namespace vesk::common
