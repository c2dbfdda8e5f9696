/*
 * Serializes the monitor map as one versioned structure and prints it for logs. Encode and decode
 * walk the fields in the same order, so a change to one needs the matching change in the other.
 */
#include "mon/MonMap.h"

#include "common/escaped.h"
#include "include/encoding.h"

void MonMap::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(epoch, bl);
  vesk::encode(fsid, bl);
  vesk::encode(mons, bl);
  vesk::encode(persistent_features, bl);
  vesk::encode(optional_features, bl);
  ENCODE_FINISH(bl);
}

void MonMap::decode(vesk::buffer::list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(epoch, p);
  vesk::decode(fsid, p);
  mons.clear();
  vesk::decode(mons, p);
  vesk::decode(persistent_features, p);
  vesk::decode(optional_features, p);
  DECODE_FINISH(p);
}

std::ostream& operator<<(std::ostream& out, const MonMap& m) {
  out << "monmap(e" << m.epoch << " fsid " << m.fsid << " [";
  // Only entries after the first get a leading comma, so an empty map prints as "[]".
  for (std::size_t i = 0; i < m.mons.size(); ++i) {
    out << (i ? "," : "") << vesk::escaped(m.mons[i].first) << "=" << vesk::escaped(m.mons[i].second);
  }
  return out << "])";
}
