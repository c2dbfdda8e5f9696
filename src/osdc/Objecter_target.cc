// Where a request goes: placement group and OSD from the current map, the
// pause rules, and the per-pool placement cache.

#define dout_subsys vesk_subsys_objecter

#include <cstdlib>

#include "common/dout.h"
#include "osd/PastIntervals.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace {
// Folds a raw seed onto a pool of n groups with mask m.
std::uint32_t fold(std::uint32_t x, std::uint32_t n, std::uint32_t m) {
  // A seed beyond the last group loses one more bit. With n = 12 and m = 15, seed 10 stays 10,
  // while 13 is too high and becomes 13 & 7 = 5. When n grows to 14, seed 13 gets its own group
  // and seed 10 does not move, so growth relocates only what the new groups take over.
  return (x & m) < n ? (x & m) : (x & (m >> 1));
}

constexpr std::uint8_t release_with_split_resend = 12;
// Two bits, and the test in _calc_target compares for equality with the whole mask, so an OSD with
// just one of them does not qualify.
constexpr std::uint64_t split_resend_features = 0x0200000000200000ULL;
}  // namespace

hobject_t Objecter::op_target_t::get_hobj() const {
  const std::string key = target_oloc.key == target_oid.name ? std::string() : target_oloc.key;
  // An explicit hash in the locator wins. Otherwise the seed of the raw group is used, not the
  // folded one, so the object keeps its full hash position whatever the pool's group count is.
  const std::uint32_t hash =
      target_oloc.hash >= 0 ? static_cast<std::uint32_t>(target_oloc.hash) : pgid.ps();
  return hobject_t(target_oid, key, vesk::head, hash, target_oloc.pool, target_oloc.name_space);
}

bool Objecter::op_target_t::contained_by(const hobject_t& begin, const hobject_t& end) const {
  const hobject_t h = get_hobj();
  // The range is half open: an object equal to begin is inside, one equal to end is not, so
  // adjacent ranges never both claim an object.
  return cmp(h, begin) >= 0 && cmp(h, end) < 0;
}

bool Objecter::is_pg_changed(int oldprimary, const std::vector<int>& oldacting, int newprimary,
                             const std::vector<int>& newacting, bool any_change) {
  if (OSDMap::primary_changed_broken(oldprimary, oldacting, newprimary, newacting)) return true;
  // Without any_change a difference among the other members does not count, as long as the primary
  // test above is satisfied.
  if (any_change && oldacting != newacting) return true;
  return false;
}

bool Objecter::_osdmap_full_flag() const {
  return osdmap->test_flag(VESK_OSDMAP_FULL) && honor_pool_full;
}

bool Objecter::osdmap_full_flag() const {
  shared_lock rl(rwlock);
  return _osdmap_full_flag();
}

bool Objecter::_osdmap_has_pool_full() const {
  if (!honor_pool_full) return false;
  for (const auto& [id, pool] : osdmap->get_pools()) {
    if (pool.has_flag(pg_pool_t::FLAG_FULL)) return true;
  }
  return false;
}

bool Objecter::_osdmap_pool_full(std::int64_t pool_id) const {
  const pg_pool_t* pool = osdmap->get_pg_pool(pool_id);
  // A pool missing from the map counts as not full; _calc_target reports its absence separately.
  if (!pool) {
    ldout(vct, 4) << "_osdmap_pool_full: DNE pool " << pool_id << dendl;
    return false;
  }
  return _osdmap_pool_full(*pool);
}

// Takes rwlock itself, so code already holding it has to use the underscored variants.
bool Objecter::osdmap_pool_full(std::int64_t pool_id) const {
  shared_lock rl(rwlock);
  if (_osdmap_full_flag()) return true;
  return _osdmap_pool_full(pool_id);
}

// Decides from the current map whether the op must wait. It looks at the pool the caller named,
// not at a tier, and that pool may be missing, hence the null test. The two FULL flags exempt a
// write from full conditions but not from PAUSEWR. The epoch barrier holds reads as well: with a
// barrier of 120, a map of epoch 118 pauses everything and one of epoch 120 does not.
bool Objecter::target_should_be_paused(op_target_t* t) {
  const pg_pool_t* pi = osdmap->get_pg_pool(t->base_oloc.pool);
  const bool pauserd = osdmap->test_flag(VESK_OSDMAP_PAUSERD);
  const bool respects_full =
      (t->flags & (VESK_OSD_FLAG_WRITE | VESK_OSD_FLAG_RWORDERED)) &&
      !(t->flags & (VESK_OSD_FLAG_FULL_TRY | VESK_OSD_FLAG_FULL_FORCE));
  const bool pausewr = osdmap->test_flag(VESK_OSDMAP_PAUSEWR) ||
                       (respects_full && (_osdmap_full_flag() || (pi && _osdmap_pool_full(*pi))));
  return ((t->flags & VESK_OSD_FLAG_READ) && pauserd) ||
         ((t->flags & VESK_OSD_FLAG_WRITE) && pausewr) || (osdmap->get_epoch() < epoch_barrier);
}

// Fits the cache to a map's pools: one slot per placement group, and no entry for a deleted pool.
// Surviving slots keep old results, which the epoch test in lookup_pg_mapping rejects.
void Objecter::prune_pg_mapping(const mempool::osdmap::map<std::int64_t, pg_pool_t>& pools) {
  std::unique_lock l(pg_mapping_lock);
  for (const auto& [id, pool] : pools) {
    pg_mappings[id].resize(pool.get_pg_num());
  }
  for (auto it = pg_mappings.begin(); it != pg_mappings.end();) {
    if (!pools.contains(it->first)) {
      it = pg_mappings.erase(it);
    } else {
      ++it;
    }
  }
}

void Objecter::update_pg_mapping(pg_t pg, pg_mapping_t&& pg_mapping) {
  std::unique_lock l(pg_mapping_lock);
  auto& mapping_array = pg_mappings[static_cast<std::int64_t>(pg.pool())];
  // The slot must exist already. prune_pg_mapping therefore has to run for a map before targets
  // are computed from it, or a new or grown pool ends up here with too small an array.
  vesk_assert(pg.ps() < mapping_array.size());
  mapping_array[pg.ps()] = std::move(pg_mapping);
}

bool Objecter::lookup_pg_mapping(const pg_t& pg, epoch_t epoch, std::vector<int>* up,
                                 int* up_primary, std::vector<int>* acting,
                                 int* acting_primary) {
  std::shared_lock l(pg_mapping_lock);
  auto it = pg_mappings.find(static_cast<std::int64_t>(pg.pool()));
  if (it == pg_mappings.end()) return false;
  const auto& mapping_array = it->second;
  if (pg.ps() >= mapping_array.size()) return false;
  const auto& m = mapping_array[pg.ps()];
  // A result counts only for the exact epoch it was computed in. On a miss the outputs are
  // untouched, and _calc_target computes the mapping and stores it over the stale slot.
  if (m.epoch != epoch) return false;
  *up = m.up;
  *up_primary = m.up_primary;
  *acting = m.acting;
  *acting_primary = m.acting_primary;
  return true;
}

// Recomputes where t goes under the current map and tells the caller whether the op must be sent
// again. Needs rwlock held, since it reads osdmap throughout. Epoch, target and pause state are
// refreshed on each run that finds the pool; the placement is replaced only when something
// relevant changed.
int Objecter::_calc_target(op_target_t* t, Connection*, bool any_change) {
  const bool is_read = t->flags & VESK_OSD_FLAG_READ;
  const bool is_write = t->flags & VESK_OSD_FLAG_WRITE;
  t->epoch = osdmap->get_epoch();
  ldout(vct, 20) << "_calc_target epoch " << t->epoch << " base " << t->base_oid << " "
                 << t->base_oloc << " precalc_pgid " << (int)t->precalc_pgid << " pgid "
                 << t->base_pgid << (is_read ? " is_read" : "") << (is_write ? " is_write" : "")
                 << dendl;

  const pg_pool_t* pi = osdmap->get_pg_pool(t->base_oloc.pool);
  if (!pi) {
    t->osd = -1;
    return target_pool_dne;
  }
  ldout(vct, 30) << "_calc_target  base pi " << pi << " pg_num " << pi->get_pg_num() << dendl;

  bool force_resend = false;
  // Forces one resend for such an epoch. With the pool's value and the map both at 50 and t at 0,
  // t moves to 50 and the op is resent; a second pass over the same map finds 50 and does not
  // force it again.
  if (osdmap->get_epoch() == pi->get_last_force_op_resend()) {
    if (t->last_force_resend < pi->get_last_force_op_resend()) {
      t->last_force_resend = pi->get_last_force_op_resend();
      force_resend = true;
    } else if (t->last_force_resend == 0) {
      force_resend = true;
    }
  }

  t->target_oid = t->base_oid;
  t->target_oloc = t->base_oloc;
  if (!(t->flags & VESK_OSD_FLAG_IGNORE_OVERLAY)) {
    if (is_read && pi->has_read_tier()) t->target_oloc.pool = pi->read_tier;
    // Comes after the read tier, so an op that both reads and writes goes to the write tier.
    if (is_write && pi->has_write_tier()) t->target_oloc.pool = pi->write_tier;
    // From here on pi describes the pool the op really goes to; size, group count and erasure
    // coding below must come from the tier and not from the base pool.
    pi = osdmap->get_pg_pool(t->target_oloc.pool);
    if (!pi) {
      t->osd = -1;
      return target_pool_dne;
    }
  }

  pg_t pgid;
  if (t->precalc_pgid) {
    // An op addressed to a placement group has no object name to hash, and an overlay would change
    // the pool under its fixed group.
    vesk_assert(t->flags & VESK_OSD_FLAG_IGNORE_OVERLAY);
    vesk_assert(t->base_oid.name.empty());
    vesk_assert(t->base_oloc.pool == (int64_t)t->base_pgid.pool());
    pgid = t->base_pgid;
  } else {
    const int ret = osdmap->object_locator_to_pg(t->target_oid, t->target_oloc, pgid);
    if (ret == -ENOENT) {
      t->osd = -1;
      return target_pool_dne;
    }
  }
  ldout(vct, 20) << "_calc_target target " << t->target_oid << " " << t->target_oloc
                 << " -> pgid " << pgid << dendl;
  ldout(vct, 30) << "_calc_target  target pi " << pi << " pg_num " << pi->get_pg_num() << dendl;
  t->pool_existed = true;

  const int size = static_cast<int>(pi->get_size());
  const int min_size = static_cast<int>(pi->get_min_size());
  const std::uint32_t pg_num = pi->get_pg_num();
  const std::uint32_t pg_num_mask = pi->get_pg_num_mask();
  const std::uint32_t pg_num_pending = pi->get_pg_num_pending();
  const pg_t actual(fold(pgid.ps(), pg_num, pg_num_mask), pgid.pool());

  std::vector<int> up, acting;
  int up_primary = -1, acting_primary = -1;
  if (!lookup_pg_mapping(actual, osdmap->get_epoch(), &up, &up_primary, &acting,
                         &acting_primary)) {
    osdmap->_pg_to_up_acting_osds(actual, &up, &up_primary, &acting, &acting_primary, true);
    update_pg_mapping(actual, pg_mapping_t(osdmap->get_epoch(), up, up_primary, acting,
                                           acting_primary));
  }
  const bool sort_bitwise = osdmap->test_flag(VESK_OSDMAP_SORTBITWISE);
  const bool recovery_deletes = osdmap->test_flag(VESK_OSDMAP_RECOVERY_DELETES);
  // The group the op belonged to under the group count of its last placement. For a target never
  // placed both values are 0 and the seed folds to 0; the split test below skips that case.
  const pg_t prev(fold(pgid.ps(), t->pg_num, t->pg_num_mask), pgid.pool());

  if (any_change &&
      PastIntervals::is_new_interval(
          t->acting_primary, acting_primary, t->acting, acting, t->up_primary, up_primary, t->up,
          up, t->size, size, t->min_size, min_size, t->pg_num, pg_num, t->pg_num_pending,
          pg_num_pending, t->sort_bitwise, sort_bitwise, t->recovery_deletes, recovery_deletes,
          t->peering_bucket_count, pi->peering_crush_bucket_count, t->peering_bucket_target,
          pi->peering_crush_bucket_target, t->peering_bucket_barrier,
          pi->peering_crush_bucket_barrier, t->peering_mandatory_member,
          pi->peering_crush_mandatory_member, prev)) {
    force_resend = true;
  }

  const bool should_pause = target_should_be_paused(t);
  const bool unpaused = t->paused && !should_pause;
  if (t->paused != should_pause) {
    ldout(vct, 10) << "_calc_target paused " << (int)t->paused << " -> " << (int)should_pause
                   << dendl;
    t->paused = should_pause;
  }

  // A read sent to a replica depends on more than the primary, so for it any change of the acting
  // set counts.
  const bool legacy_change =
      pgid != t->pgid ||
      is_pg_changed(t->acting_primary, t->acting, acting_primary, acting,
                    t->used_replica || any_change);

  bool split_or_merge = false;
  if (t->pg_num) {
    // The raw pgid stays the same when the group count changes, so this needs its own test. The
    // cases are: the old group splits, it is merged away, or it absorbs another, found by asking
    // whether going back would split it. From 8 to 16 groups, group 3 splits into 3 and 11; from
    // 16 to 8, 11 is merged away and 3 absorbs it.
    split_or_merge = prev.is_split(t->pg_num, pg_num, nullptr) ||
                     prev.is_merge_source(t->pg_num, pg_num, nullptr) ||
                     (prev.ps() < pg_num && prev.is_split(pg_num, t->pg_num, nullptr));
  }

  if (legacy_change || split_or_merge || force_resend) {
    t->pgid = pgid;
    t->acting = std::move(acting);
    t->acting_primary = acting_primary;
    t->up_primary = up_primary;
    t->up = std::move(up);
    t->size = size;
    t->min_size = min_size;
    t->pg_num = pg_num;
    t->pg_num_mask = pg_num_mask;
    t->pg_num_pending = pg_num_pending;
    t->sort_bitwise = sort_bitwise;
    t->recovery_deletes = recovery_deletes;
    t->peering_bucket_count = pi->peering_crush_bucket_count;
    t->peering_bucket_target = pi->peering_crush_bucket_target;
    t->peering_bucket_barrier = pi->peering_crush_bucket_barrier;
    t->peering_mandatory_member = pi->peering_crush_mandatory_member;

    shard_id_t shard = shard_id_t::NO_SHARD;
    // In an erasure coded pool the position in the acting set says which shard an OSD holds:
    // acting [4,7,2] with primary 7 gives shard 1. Other pools keep NO_SHARD.
    if (pi->is_erasure()) {
      for (std::size_t i = 0; i < t->acting.size(); ++i) {
        if (t->acting[i] == t->acting_primary) {
          shard = shard_id_t(static_cast<std::int8_t>(i));
          break;
        }
      }
    }
    t->actual_pgid = spg_t(actual, shard);
    ldout(vct, 10) << "_calc_target  raw pgid " << pgid << " -> actual " << t->actual_pgid
                   << " acting " << t->acting << " primary " << t->acting_primary << dendl;

    t->used_replica = false;
    // A primary-temp or primary affinity can make another member than the
    // first the acting primary; replica choice assumes the first, so such a
    // map sends the read to the acting primary instead.
    if ((t->flags & (VESK_OSD_FLAG_BALANCE_READS | VESK_OSD_FLAG_LOCALIZE_READS)) && !is_write &&
        pi->get_type() == pg_pool_t::TYPE_REPLICATED && t->acting.size() > 1 &&
        t->acting[0] == t->acting_primary) {
      int osd;
      if (t->flags & VESK_OSD_FLAG_BALANCE_READS) {
        const int p = std::rand() % static_cast<int>(t->acting.size());
        // acting[0] was checked to be the primary, so each p other than 0 means a replica.
        t->used_replica = p != 0;
        osd = t->acting[p];
        ldout(vct, 10) << " chose random osd." << osd << " of " << t->acting << dendl;
      } else {
        int best = -1;
        int best_locality = 0;
        const auto& crush = osdmap->get_crush();
        for (std::size_t i = 0; i < t->acting.size(); ++i) {
          const int locality =
              crush ? crush->get_common_ancestor_distance(vct, t->acting[i], crush_location) : -1;
          ldout(vct, 20) << "_calc_target localize: rank " << i << " osd." << t->acting[i]
                         << " locality " << locality << dendl;
          // Smaller is nearer and negative means unknown. Localities -1, 2, 1 select rank 0, then
          // 1, then 2. On a tie the earlier rank stays, and if none is known the primary is kept.
          if (i == 0 || (locality >= 0 && best_locality >= 0 && locality < best_locality) ||
              (best_locality < 0 && locality >= 0)) {
            best = static_cast<int>(i);
            best_locality = locality;
            if (i) t->used_replica = true;
          }
        }
        vesk_assert(best >= 0);
        osd = t->acting[best];
      }
      t->osd = osd;
    } else {
      t->osd = t->acting_primary;
    }
  }

  if (legacy_change || unpaused || force_resend) return target_need_resend;
  // The placement in t is already updated here. A split or merge alone asks for a resend only if
  // the map's required release or the primary's feature bits call for it; otherwise the op is left
  // as it was sent.
  if (split_or_merge) {
    const auto release = static_cast<std::int8_t>(osdmap->get_require_osd_release());
    if (release >= static_cast<std::int8_t>(release_with_split_resend)) return target_need_resend;
    if (t->acting_primary >= 0 && osdmap->exists(t->acting_primary) &&
        (osdmap->get_xinfo(t->acting_primary).features & split_resend_features) ==
            split_resend_features) {
      return target_need_resend;
    }
  }
  return target_no_action;
}
