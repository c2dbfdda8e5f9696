/*
 * Validates and prints snapshot contexts.
 */
#include "common/snap_types.h"

#include <ostream>

bool SnapContext::is_valid() const noexcept {
  if (seq == VESK_NOSNAP || seq == VESK_SNAPDIR) return false;
  snapid_t bound = seq;
  bool first = true;
  for (snapid_t s : snaps) {
    if (s == 0 || s == VESK_NOSNAP || s == VESK_SNAPDIR) return false;
    // Only the first snapshot may equal seq: with seq 5, the list 5, 3 passes, while 6 or 5, 5
    // fails.
    if (first ? s > bound : s >= bound) return false;
    bound = s;
    first = false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const SnapContext& c) {
  return out << c.seq << '=' << c.snaps;
}
