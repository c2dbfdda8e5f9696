// Placement of objects on groups and of groups on OSDs, and the interval,
// split and merge tests built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "osd/OSDMap.h"
#include "osd/PastIntervals.h"
#include "test/osdmap/map_builder.h"

namespace {

// Collects the four results of a group lookup into one comparable value, so that whole pools can
// be compared before and after a change. place() fills it for one group and place_all() for each
// seed of a pool; the placement tests build a map, alter it and look at the difference. After
// changing states, weights, affinities or pools they call finalize() before placing, while
// temporary sets and primaries are read without it. The interval tests at the end need no map:
// they pass pairs of old and new values straight to is_new_interval().
struct placement {
  std::vector<int> up, acting;
  // -1 means no primary, so a default placement equals the answer for a group that does not exist.
  int up_primary = -1, acting_primary = -1;
  // Compares the vectors element by element, so the same OSDs in another order count as a
  // different placement.
  friend bool operator==(const placement&, const placement&) = default;
};

placement place(const OSDMap& m, pg_t pg) {
  placement r;
  m._pg_to_up_acting_osds(pg, &r.up, &r.up_primary, &r.acting, &r.acting_primary);
  return r;
}

std::vector<placement> place_all(const OSDMap& m, int64_t pool) {
  std::vector<placement> r;
  // The index in the result is the seed, which lets callers match two results group by group. The
  // pool must exist, as its pointer is used unchecked.
  for (uint32_t s = 0; s < m.get_pg_pool(pool)->get_pg_num(); ++s) {
    r.push_back(place(m, pg_t(s, pool)));
  }
  return r;
}

TEST(Placement, ObjectLocatorToPg) {
  auto m = test_map::build_map(3, 1, 12);
  const pg_pool_t& p = *m->get_pg_pool(1);
  pg_t pg;
  EXPECT_EQ(m->object_locator_to_pg(object_t("obj"), object_locator_t(9), pg), -ENOENT);

  ASSERT_EQ(m->object_locator_to_pg(object_t("obj"), object_locator_t(1), pg), 0);
  EXPECT_EQ(pg, pg_t(p.hash_key("obj", ""), 1));  // raw: not folded
  // The key replaces the name; the namespace joins the hash.
  ASSERT_EQ(m->object_locator_to_pg(object_t("obj"), object_locator_t(1, "k", ""), pg), 0);
  EXPECT_EQ(pg.ps(), p.hash_key("k", ""));
  ASSERT_EQ(m->object_locator_to_pg(object_t("obj"), object_locator_t(1, std::string("ns")), pg), 0);
  EXPECT_EQ(pg.ps(), p.hash_key("obj", "ns"));
  // An explicit hash wins.
  ASSERT_EQ(m->object_locator_to_pg(object_t("obj"), object_locator_t(1, "", 13), pg), 0);
  EXPECT_EQ(pg, pg_t(13, 1));
  // Folding is a separate step: with 12 groups, 13 is out of range and keeps only its low three
  // bits, giving 5.
  EXPECT_EQ(m->raw_pg_to_pg(pg), pg_t(5, 1));
}

TEST(Placement, IsDeterministicAndAgreesAfterEncoding) {
  auto a = test_map::build_map(7, 2, 256);
  auto b = test_map::build_map(7, 2, 256);
  OSDMap c;
  vesk::buffer::list bl;
  a->encode(bl);
  c.decode(bl);
  for (int64_t pool : {1, 2}) {
    auto pa = place_all(*a, pool);
    EXPECT_EQ(pa, place_all(*b, pool));
    EXPECT_EQ(pa, place_all(c, pool));
    EXPECT_EQ(pa, place_all(*a, pool));
  }
  // Folding: a raw seed lands where its folded seed does; unfolded seeds
  // beyond the count give nothing.
  EXPECT_EQ(place(*a, pg_t(256 + 17, 1)), place(*a, pg_t(17, 1)));
  placement none;
  // The final false turns folding off, so seed 300 is beyond the 256 groups and yields nothing.
  // With folding it would land on 300 - 256 = 44.
  a->_pg_to_up_acting_osds(pg_t(300, 1), &none.up, &none.up_primary, &none.acting,
                           &none.acting_primary, false);
  EXPECT_EQ(none, placement{});
  a->_pg_to_up_acting_osds(pg_t(0, 9), &none.up, &none.up_primary, &none.acting,
                           &none.acting_primary);
  EXPECT_EQ(none, placement{});
  // Different pools do not stack their groups on the same OSDs.
  EXPECT_NE(place_all(*a, 1), place_all(*a, 2));
}

TEST(Placement, OnlyUpOsdsDistinctHostsPrimaryFirst) {
  auto m = test_map::build_map(8, 1, 512);
  // Three ways to be unusable, each on its own OSD. Five of eight remain, so three replicas still
  // fit. osd.6 stays up, which is why is_up() alone cannot catch it below.
  m->set_state(2, VESK_OSD_EXISTS);  // down
  m->set_state(5, 0);                // gone
  m->set_weight(6, VESK_OSD_OUT);    // up but out
  m->finalize();
  for (const auto& p : place_all(*m, 1)) {
    ASSERT_EQ(p.up.size(), 3u);
    EXPECT_EQ(std::set<int>(p.up.begin(), p.up.end()).size(), 3u);
    for (int o : p.up) {
      EXPECT_TRUE(m->is_up(o)) << o;
      EXPECT_NE(o, 6);
    }
    EXPECT_EQ(p.up_primary, p.up[0]);
    EXPECT_EQ(p.acting, p.up);
    EXPECT_EQ(p.acting_primary, p.up_primary);
  }
}

// Over 1024 groups of a 3-replica pool, every OSD's share of primaries and of
// all replicas stays within 25% of the even share, for 3 to 10 OSDs.
TEST(Placement, SpreadsGroupsEvenly) {
  for (int n = 3; n <= 10; ++n) {
    auto m = test_map::build_map(n, 1, 1024);
    std::map<int, int> primaries, members;
    for (const auto& p : place_all(*m, 1)) {
      ASSERT_EQ(p.up.size(), 3u);
      ++primaries[p.up_primary];
      for (int o : p.up) ++members[o];
    }
    const double want_primary = 1024.0 / n, want_member = 3 * 1024.0 / n;
    // Goes over the ids, not the map entries, so an OSD that got nothing reads as 0 and fails. For
    // ten OSDs the primaries must lie within 102.4 plus or minus 25.6.
    for (int o = 0; o < n; ++o) {
      EXPECT_NEAR(primaries[o], want_primary, 0.25 * want_primary) << "n=" << n << " osd." << o;
      EXPECT_NEAR(members[o], want_member, 0.25 * want_member) << "n=" << n << " osd." << o;
    }
  }
}

TEST(Placement, WeightsShiftTheShare) {
  auto m = test_map::build_map(4, 1, 1024, 1);
  // The weights now sum to 3.25, so osd.0 is due 0.25 / 3.25 = 1/13 of the groups, about 79 of
  // 1024. The check allows 35% either way, about 28 groups.
  m->set_weight(0, VESK_OSD_IN / 4);
  m->finalize();
  std::map<int, int> count;
  for (const auto& p : place_all(*m, 1)) ++count[p.up_primary];
  // Weights 0.25 : 1 : 1 : 1 give osd.0 about 1024 / 13 groups.
  EXPECT_NEAR(count[0], 1024.0 / 13, 0.35 * 1024.0 / 13);
}

TEST(Placement, ADownOsdMovesOnlyItsOwnGroups) {
  for (int down : {0, 3, 6}) {
    auto m = test_map::build_map(7, 1, 1024);
    const auto before = place_all(*m, 1);
    m->set_state(down, VESK_OSD_EXISTS);
    m->finalize();
    const auto after = place_all(*m, 1);
    int moved = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      const auto& b = before[i].up;
      const auto& a = after[i].up;
      // Groups that never used the OSD must not move at all, neither in members nor in order.
      if (std::find(b.begin(), b.end(), down) == b.end()) {
        EXPECT_EQ(a, b) << "group " << i;
        continue;
      }
      ++moved;
      // The others keep their order; one newcomer takes the last place.
      std::vector<int> kept;
      // If osd.3 goes down, {3, 1, 5} must become {1, 5, x}: the survivors close the gap and x
      // joins at the end.
      std::copy_if(b.begin(), b.end(), std::back_inserter(kept), [&](int o) { return o != down; });
      ASSERT_EQ(a.size(), 3u);
      EXPECT_EQ(std::vector<int>(a.begin(), a.begin() + 2), kept) << "group " << i;
      EXPECT_NE(a[2], down);
    }
    EXPECT_GT(moved, 0);
  }
}

TEST(Placement, ErasureCodedPoolsKeepPositions) {
  auto m = test_map::build_map(8, 0, 8);
  m->set_pool(1, "ec", test_map::make_pool(256, 4, pg_pool_t::TYPE_ERASURE));
  m->finalize();
  const auto before = place_all(*m, 1);
  m->set_state(4, VESK_OSD_EXISTS);
  m->finalize();
  const auto after = place_all(*m, 1);
  for (std::size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(after[i].up.size(), 4u);
    for (std::size_t pos = 0; pos < 4; ++pos) {
      // Here the position matters, so the survivors must not close the gap: {6, 4, 0, 2} becomes
      // {6, x, 0, 2} when osd.4 goes down.
      if (before[i].up[pos] != 4) {
        EXPECT_EQ(after[i].up[pos], before[i].up[pos]) << i << "/" << pos;
      } else {
        EXPECT_NE(after[i].up[pos], 4);
        EXPECT_TRUE(m->is_up(after[i].up[pos]));
      }
    }
  }
  // With too few hosts, the empty slots stay in place.
  auto small = test_map::build_map(3, 0, 8);
  small->set_pool(1, "ec", test_map::make_pool(8, 4, pg_pool_t::TYPE_ERASURE));
  small->finalize();
  for (const auto& p : place_all(*small, 1)) {
    ASSERT_EQ(p.up.size(), 4u);
    // Three OSDs cannot fill four slots. The set keeps its length of 4 and marks one slot with
    // CRUSH_ITEM_NONE.
    EXPECT_EQ(std::count(p.up.begin(), p.up.end(), CRUSH_ITEM_NONE), 1);
  }
}

TEST(Placement, TemporarySetsAndPrimariesOverrideActing) {
  auto m = test_map::build_map(6, 1, 64);
  const pg_t pg(5, 1);
  const placement plain = place(*m, pg);
  m->set_pg_temp(pg, {4, 1, 2});
  placement p = place(*m, pg);
  EXPECT_EQ(p.up, plain.up);
  EXPECT_EQ(p.acting, (std::vector<int>{4, 1, 2}));
  EXPECT_EQ(p.acting_primary, 4);
  m->set_primary_temp(pg, 2);
  EXPECT_EQ(place(*m, pg).acting_primary, 2);
  // Down members of a temporary set drop out, and so does a down primary.
  m->set_state(2, VESK_OSD_EXISTS);
  m->finalize();
  p = place(*m, pg);
  EXPECT_EQ(p.acting, (std::vector<int>{4, 1}));
  // osd.2 was the temporary primary, but it is down, so the lead falls back to the first remaining
  // member.
  EXPECT_EQ(p.acting_primary, 4);
  // Raw seeds reach the temporary set of their folded group.
  EXPECT_EQ(place(*m, pg_t(64 + 5, 1)).acting, (std::vector<int>{4, 1}));
  m->set_pg_temp(pg, {});
  m->set_primary_temp(pg, -1);
  // An empty set and a primary of -1 remove the entries, so acting follows up again. The
  // comparison uses the current up set, not plain, because osd.2 has gone down since.
  EXPECT_EQ(place(*m, pg).acting, place(*m, pg).up);
}

TEST(Placement, PrimaryAffinityZeroAvoidsLeading) {
  auto m = test_map::build_map(5, 1, 512);
  m->set_primary_affinity(1, 0);
  m->finalize();
  int member = 0;
  for (const auto& p : place_all(*m, 1)) {
    EXPECT_NE(p.up_primary, 1);
    // The chosen primary must also stand first in the set, not merely be named as primary.
    EXPECT_EQ(p.up[0], p.up_primary);
    if (std::find(p.up.begin(), p.up.end(), 1) != p.up.end()) ++member;
  }
  EXPECT_GT(member, 0);  // still holds replicas
}

TEST(Placement, PrimaryChangedBroken) {
  using V = std::vector<int>;
  struct tcase {
    const char* name;
    int op;
    V oa;
    int np;
    V na;
    bool changed;
  };
  // The same primary still counts as changed when its position shifts: 1 leads {1, 2} but comes
  // second in {2, 1}. Another replica behind an unmoved primary, as in {1, 2, 3} to {1, 2, 4},
  // does not.
  const tcase cases[] = {
      {"both empty", -1, {}, -1, {}, false},
      {"became empty", 1, {1, 2}, -1, {}, true},
      {"same", 1, {1, 2, 3}, 1, {1, 2, 3}, false},
      {"replica changed", 1, {1, 2, 3}, 1, {1, 2, 4}, false},
      {"other primary", 1, {1, 2}, 2, {2, 1}, true},
      {"primary moved", 1, {1, 2}, 1, {2, 1}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OSDMap::primary_changed_broken(c.op, c.oa, c.np, c.na), c.changed) << c.name;
  }
}

// ---- split, merge, intervals ----

bool interval_pg(pg_t pg, unsigned old_n, unsigned new_n, unsigned old_pend, unsigned new_pend) {
  // The remaining old and new arguments are equal in pairs, so only the group counts and pending
  // counts can start an interval.
  const std::vector<int> s{1, 2, 3};
  return PastIntervals::is_new_interval(1, 1, s, s, 1, 1, s, s, 3, 3, 2, 2, old_n, new_n, old_pend,
                                        new_pend, true, true, false, false, 0, 0, 0, 0, 0, 0,
                                        CRUSH_ITEM_NONE, CRUSH_ITEM_NONE, pg);
}

TEST(Intervals, SplitAndMergeFollowPgCountChanges) {
  struct tcase {
    const char* name;
    uint32_t seed;
    unsigned old_n, new_n, old_pend, new_pend;
    bool fresh;
  };
  // Going from 12 to 16 groups creates seeds 12 to 15, which split off from 4 to 7; seed 1 has no
  // child and keeps its interval. Merging back folds 13 onto 5, and both ends start anew. A
  // pending merge counts as soon as the pending number drops, although the group count is still
  // 16.
  const tcase cases[] = {
      {"unchanged", 3, 8, 8, 8, 8, false},
      {"parent of a split 8->16", 3, 8, 16, 8, 16, true},
      {"parent of a split 12->16", 4, 12, 16, 12, 16, true},  // 12 folds onto 4
      {"no child in 12->16", 1, 12, 16, 12, 16, false},
      {"merge source 16->12", 13, 16, 12, 16, 12, true},
      {"merge target 16->12", 5, 16, 12, 16, 12, true},
      {"untouched by merge 16->12", 1, 16, 12, 16, 12, false},
      {"pending merge starts, source", 14, 16, 16, 16, 12, true},
      {"pending merge starts, target", 6, 16, 16, 16, 12, true},
      {"pending merge starts, bystander", 2, 16, 16, 16, 12, false},
  };
  for (const auto& c : cases) {
    const pg_t pg(c.seed, 1);
    EXPECT_EQ(interval_pg(pg, c.old_n, c.new_n, c.old_pend, c.new_pend), c.fresh) << c.name;
  }
  // The split children and the merge parent.
  std::set<pg_t> children;
  EXPECT_TRUE(pg_t(3, 1).is_split(8, 16, &children));
  EXPECT_EQ(children, (std::set<pg_t>{pg_t(11, 1)}));
  pg_t parent;
  EXPECT_TRUE(pg_t(13, 1).is_merge_source(16, 12, &parent));
  EXPECT_EQ(parent, pg_t(5, 1));
  // Seed 5 is below 12 and survives the merge, so it is a target and not a source. The parent
  // pointer may be null.
  EXPECT_FALSE(pg_t(5, 1).is_merge_source(16, 12, nullptr));
}

TEST(Intervals, AnyChangeOfTheInputsStartsAnInterval) {
  const std::vector<int> s{1, 2, 3}, t{1, 2, 4};
  const pg_t pg(1, 1);
  auto call = [&](int field) {
    // Picks the changed value for the one argument whose number equals field and the unchanged
    // value for the others, so a true result can be traced to that argument.
    auto pick = [&](int f, auto a, auto b) { return field == f ? b : a; };
    return PastIntervals::is_new_interval(
        1, pick(0, 1, 2), s, pick(1, s, t), 1, pick(2, 1, 2), s, pick(3, s, t), 3, pick(4, 3, 2),
        2, pick(5, 2, 1), 8, 8, 8, 8, true, pick(6, true, false), false, pick(7, false, true), 0,
        pick(8, 0u, 1u), 0, pick(9, 0u, 1u), 0, pick(10, 0u, 1u), CRUSH_ITEM_NONE,
        pick(11, CRUSH_ITEM_NONE, 4), pg);
  };
  // No argument has number -1, so nothing changes here. Without this check, the loop would also
  // pass for a function that returns true every time. Its bound must follow when another pick() is
  // added.
  EXPECT_FALSE(call(-1));
  for (int f = 0; f <= 11; ++f) EXPECT_TRUE(call(f)) << f;
}

}  // namespace
