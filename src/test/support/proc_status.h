// Figures of a process read from /proc, for tests that bound what a process
// holds.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace vesk::test {

// A field of /proc/<pid>/status ("VmRSS", "VmHWM", "VmSize") in bytes; 0
// when the process or the field is not there. `pid` "self" names the calling
// process.
inline std::uint64_t proc_status_bytes(std::string_view pid, std::string_view field) {
  std::ifstream in("/proc/" + std::string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace vesk::test
