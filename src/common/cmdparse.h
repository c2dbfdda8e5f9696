// Commands as their parsed JSON map: the words of a command joined form one JSON
// object whose members are the command's arguments.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/variant.hpp>

namespace vesk::common {

using cmd_vartype = boost::variant<std::string, bool, std::int64_t, double,
                                   std::vector<std::string>, std::vector<std::int64_t>,
                                   std::vector<double>>;
using cmdmap_t = std::map<std::string, cmd_vartype, std::less<>>;

// Thrown when a command field holds another kind of value than the one asked for.
class bad_cmd_get : public std::exception {
 public:
  explicit bad_cmd_get(std::string_view key)
      : desc("bad or missing field '" + std::string(key) + "'") {}
  const char* what() const noexcept override { return desc.c_str(); }

 private:
  std::string desc;
};

// Parses the concatenation of the words as one JSON object into *mapp. Strings,
// booleans, integers, other numbers and arrays of one of these kinds are taken;
// an empty array is an empty list of strings. Returns false, with the reason
// written to ss, when the text is not such an object; *mapp then holds every
// member of a supported kind (none when the text is not a JSON object).
bool cmdmap_from_json(const std::vector<std::string>& cmd, cmdmap_t* mapp, std::ostream& ss);

// Returns false, leaving out untouched, when key is absent; otherwise stores the
// value in out and returns true. Throws bad_cmd_get when the value is of another
// kind than T.
template <typename T>
bool cmd_getval(const cmdmap_t& cmdmap, std::string_view key, T& out) {
  auto i = cmdmap.find(key);
  if (i == cmdmap.end()) {
    return false;
  }
  if (const T* v = boost::get<T>(&i->second)) {
    out = *v;
    return true;
  }
  throw bad_cmd_get(key);
}

}  // namespace vesk::common
