/*
 * Prints snapshot ids, lists of them and object names. An ordinary snapshot id comes out in
 * hexadecimal, so 26 reads 1a, and object names go through escaped first.
 */
#include "include/object.h"

#include <ios>
#include <ostream>

#include "common/escaped.h"

std::ostream& operator<<(std::ostream& out, const snapid_t& s) {
  // Decimal afterwards whatever the id, also when the caller's stream was in
  // hexadecimal before.
  if (s == VESK_NOSNAP) return out << "head" << std::dec;
  if (s == VESK_SNAPDIR) return out << "snapdir" << std::dec;
  return out << std::hex << s.val << std::dec;
}

std::ostream& operator<<(std::ostream& out, const std::vector<snapid_t>& v) {
  out << '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out << ',';
    out << v[i];
  }
  return out << ']';
}

std::ostream& operator<<(std::ostream& out, const object_t& o) {
  return out << vesk::escaped(o.name);
}

// The snapshot follows the slash, so a name with VESK_NOSNAP ends in "/head".
std::ostream& operator<<(std::ostream& out, const sobject_t& o) {
  return out << o.oid << '/' << o.snap;
}
