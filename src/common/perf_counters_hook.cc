/*
 * Serves two admin commands with one handler. Registration ties both names to the hook; each call
 * then checks the optional arguments and hands the formatter to the collection, which writes the
 * answer.
 */
#include "common/perf_counters_hook.h"

#include <cerrno>
#include <ostream>

namespace vesk::common {

namespace {

// Returns the string argument `name`, empty when absent; false if present
// with another type.
bool string_arg(const cmdmap_t& m, std::string_view name, std::string* out) {
  const auto i = m.find(name);
  if (i == m.end()) {
    out->clear();
    return true;
  }
  const auto* s = std::get_if<std::string>(&i->second);
  if (!s) {
    return false;
  }
  *out = *s;
  return true;
}

}  // namespace

int PerfCountersHook::register_with(AdminSocket* sock) {
  int r = sock->register_command("perf dump", this, "dump perf counters");
  if (r < 0) {
    return r;
  }
  r = sock->register_command("perf schema", this, "dump perf counter descriptions");
  // If this second registration fails, the first is withdrawn too, so a failed call leaves no
  // command bound to the hook.
  if (r < 0) {
    sock->unregister_commands(this);
  }
  return r;
}

int PerfCountersHook::call(std::string_view command, const cmdmap_t& cmdmap,
                           vesk::Formatter* f, std::ostream& errss,
                           vesk::buffer::list&) {
  std::string logger, counter;
  if (!string_arg(cmdmap, "logger", &logger) ||
      !string_arg(cmdmap, "counter", &counter)) {
    errss << "\"logger\" and \"counter\" must be strings";
    return -EINVAL;
  }
  // A missing argument arrives here as an empty string, exactly like one given empty.
  collection->dump_formatted(f, command == "perf schema", logger, counter);
  return 0;
}

}  // namespace vesk::common
