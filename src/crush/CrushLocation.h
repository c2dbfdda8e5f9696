// The client's own place in the placement hierarchy, used to prefer near
// replicas for reads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::common {
class VeskContext;
}  // namespace vesk::common

namespace vesk::crush {

class CrushLocation {
 public:
  // Reads the option "crush_location"; when it is empty, the location is
  // host=<short host name> root=default.
  explicit CrushLocation(vesk::common::VeskContext* cct);

  // Re-reads the option. Returns 0, or -EINVAL (location unchanged) when it
  // does not parse.
  int update_from_conf();

  // Parses "type=name" pairs separated by blanks, commas or semicolons.
  // Returns -EINVAL for a pair without '=' or with an empty side.
  static int parse_loc_multimap(std::string_view s, std::multimap<std::string, std::string>* out);

  // Returns a copy of the location: bucket type -> bucket name.
  std::multimap<std::string, std::string> get_location() const;

 private:
  vesk::common::VeskContext* cct;
  mutable std::mutex lock;
  std::multimap<std::string, std::string> loc;  // guarded by lock
};

}  // namespace vesk::crush
