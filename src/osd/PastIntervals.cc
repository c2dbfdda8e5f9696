/*
 * Decides whether the differences between two maps end a placement group's interval.
 * is_new_interval compares the paired values first, then asks pg_t about splits and is_merge about
 * merges, for the current group counts and then for the pending ones. Both functions are static
 * and keep no state, so the answer depends on the arguments alone.
 */
#include "osd/PastIntervals.h"

bool PastIntervals::is_merge(pg_t pgid, unsigned old_pg_num, unsigned new_pg_num) {
  // Going from 8 groups to 6, seeds 6 and 7 fold into 2 and 3, so those four return true while 0,
  // 1, 4 and 5 return false.
  if (new_pg_num >= old_pg_num) return false;
  // A source: one of the groups that go away. A target: a group that one of
  // them folds into, which is a split seen the other way round.
  return pgid.is_merge_source(old_pg_num, new_pg_num, nullptr) ||
         (pgid.ps() < new_pg_num && pgid.is_split(new_pg_num, old_pg_num, nullptr));
}

bool PastIntervals::is_new_interval(
    int old_acting_primary, int new_acting_primary, const std::vector<int>& old_acting,
    const std::vector<int>& new_acting, int old_up_primary, int new_up_primary,
    const std::vector<int>& old_up, const std::vector<int>& new_up, int old_size, int new_size,
    int old_min_size, int new_min_size, unsigned old_pg_num, unsigned new_pg_num,
    unsigned old_pg_num_pending, unsigned new_pg_num_pending, bool old_sort_bitwise,
    bool new_sort_bitwise, bool old_recovery_deletes, bool new_recovery_deletes,
    uint32_t old_crush_count, uint32_t new_crush_count, uint32_t old_crush_target,
    uint32_t new_crush_target, uint32_t old_crush_barrier, uint32_t new_crush_barrier,
    int32_t old_crush_member, int32_t new_crush_member, pg_t pgid) {
  if (old_acting_primary != new_acting_primary || old_acting != new_acting ||
      old_up_primary != new_up_primary || old_up != new_up || old_size != new_size ||
      old_min_size != new_min_size || old_sort_bitwise != new_sort_bitwise ||
      old_recovery_deletes != new_recovery_deletes || old_crush_count != new_crush_count ||
      old_crush_target != new_crush_target || old_crush_barrier != new_crush_barrier ||
      old_crush_member != new_crush_member) {
    return true;
  }
  if (pgid.is_split(old_pg_num, new_pg_num, nullptr)) return true;
  if (is_merge(pgid, old_pg_num, new_pg_num)) return true;
  // A pending merge that starts or is called off.
  if (old_pg_num_pending != new_pg_num_pending) {
    // With pg_num at 8, the first call sees a merge start (pending 8 to 7) and the second sees it
    // called off (pending 7 to 8). Either way it concerns seeds 7 and 3 alone.
    if (is_merge(pgid, old_pg_num, new_pg_num_pending) ||
        is_merge(pgid, new_pg_num, old_pg_num_pending)) {
      return true;
    }
  }
  return false;
}
