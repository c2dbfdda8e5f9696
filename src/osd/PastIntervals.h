// Interval tests: whether a change between two maps starts a new interval of
// a placement group (a period with the same OSDs, primaries and pool shape).
#pragma once

#include <cstdint>
#include <vector>

#include "osd/osd_types.h"

class PastIntervals {
 public:
  // Returns true when any of the pairs (old, new) differ: acting primary,
  // acting set, up primary, up set, size, min_size, the four peering values;
  // or when pgid splits or takes part in a merge between old_pg_num and
  // new_pg_num, or in a pending merge (pg_num_pending below pg_num) that
  // starts or ends. The sort and recovery flags count as well.
  static bool is_new_interval(int old_acting_primary, int new_acting_primary,
                              const std::vector<int>& old_acting,
                              const std::vector<int>& new_acting, int old_up_primary,
                              int new_up_primary, const std::vector<int>& old_up,
                              const std::vector<int>& new_up, int old_size, int new_size,
                              int old_min_size, int new_min_size, unsigned old_pg_num,
                              unsigned new_pg_num, unsigned old_pg_num_pending,
                              unsigned new_pg_num_pending, bool old_sort_bitwise,
                              bool new_sort_bitwise, bool old_recovery_deletes,
                              bool new_recovery_deletes, uint32_t old_crush_count,
                              uint32_t new_crush_count, uint32_t old_crush_target,
                              uint32_t new_crush_target, uint32_t old_crush_barrier,
                              uint32_t new_crush_barrier, int32_t old_crush_member,
                              int32_t new_crush_member, pg_t pgid);

  // Returns whether pgid is a source or the target of a merge from old_pg_num
  // down to new_pg_num.
  static bool is_merge(pg_t pgid, unsigned old_pg_num, unsigned new_pg_num);
};
