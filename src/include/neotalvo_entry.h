// One listed object as the client API hands it out. Kept apart from the rest
// of the client API so that the listing reply decoder can fill it directly.
#pragma once

#include <iosfwd>
#include <string>

namespace neotalvo {

struct Entry {
  std::string nspace;   // namespace
  std::string oid;      // object name
  std::string locator;  // locator key; empty when the object has none

  friend bool operator==(const Entry&, const Entry&) = default;
  friend auto operator<=>(const Entry&, const Entry&) = default;
};

// nspace "/" (when not empty), oid, "@" locator (when not empty).
std::ostream& operator<<(std::ostream& out, const Entry& e);

}  // namespace neotalvo
