// The snapshot context that writes carry: the newest snapshot sequence the
// writer knows and the snapshots that exist, newest first.
#pragma once

#include <iosfwd>
#include <vector>

#include "include/encoding.h"
#include "include/object.h"

struct SnapContext {
  snapid_t seq;
  std::vector<snapid_t> snaps;

  SnapContext() = default;
  SnapContext(snapid_t s, std::vector<snapid_t> v) : seq(s), snaps(std::move(v)) {}

  // Returns true when seq is not a reserved id, every snapshot is a real id
  // (not 0, head or snapdir) no newer than seq, and the snapshots are
  // strictly decreasing. Sequence 0 without snapshots (no context) is valid.
  bool is_valid() const noexcept;

  bool empty() const noexcept { return seq == 0; }
  void clear() {
    seq = 0;
    snaps.clear();
  }

  // SnapContext := u64 seq, u32 count, count u64 snaps
  void encode(vesk::buffer::list& bl) const {
    vesk::encode(seq, bl);
    vesk::encode(snaps, bl);
  }
  void decode(vesk::buffer::list::const_iterator& bl) {
    vesk::decode(seq, bl);
    vesk::decode(snaps, bl);
  }

  friend bool operator==(const SnapContext&, const SnapContext&) = default;
};

// seq "=" "[" snaps "," "]", each id as the snapid printer writes it.
std::ostream& operator<<(std::ostream& out, const SnapContext& c);
