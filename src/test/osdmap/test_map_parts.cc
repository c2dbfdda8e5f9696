// The pieces the cluster map is built from: memory-pool accounting, interval
// sets, the placement hierarchy, pool records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crush/CrushLocation.h"
#include "crush/CrushWrapper.h"
#include "include/interval_set.h"
#include "include/mempool.h"
#include "osd/OSDMap.h"
#include "osd/pg_pool.h"
#include "test/osdmap/map_builder.h"

namespace {

// The tests share this pool with the other containers that charge it, so the accounting test
// compares against counts taken at its start.
mempool::pool_t& map_pool() { return mempool::get_pool(mempool::mempool_osdmap); }

// Puts back the former value, not simply false, and does so even when a failed ASSERT leaves the
// test early.
struct debug_mode_guard {
  explicit debug_mode_guard(bool on) : was(mempool::debug_mode) { mempool::debug_mode = on; }
  ~debug_mode_guard() { mempool::debug_mode = was; }
  bool was;
};

TEST(Mempool, ContainersAccountTheirStorageAndGiveItBack) {
  const auto bytes0 = map_pool().allocated_bytes();
  const auto items0 = map_pool().allocated_items();
  {
    mempool::osdmap::vector<uint64_t> v;
    v.reserve(100);
    // Storage is charged when it is reserved, not when elements are added: 100 elements of 8 bytes
    // make 800 bytes and 100 items while the vector is still empty.
    EXPECT_EQ(map_pool().allocated_bytes(), bytes0 + 800);
    EXPECT_EQ(map_pool().allocated_items(), items0 + 100);
    mempool::osdmap::map<int, std::string> m;
    for (int i = 0; i < 10; ++i) m[i] = "x";
    // Ten map nodes on top of the 100 reserved elements. Bytes are not checked here, because the
    // size of a node depends on the standard library.
    EXPECT_EQ(map_pool().allocated_items(), items0 + 110);
  }
  EXPECT_EQ(map_pool().allocated_bytes(), bytes0);
  EXPECT_EQ(map_pool().allocated_items(), items0);
}

TEST(Mempool, DebugModeCountsItemsPerType) {
  // A type local to this test, so no other container adds to its record and the count can be
  // checked exactly.
  struct only_here {
    char c[24];
  };
  mempool::osdmap::vector<only_here> plain;
  plain.reserve(3);  // built before debug mode: no per-type record
  EXPECT_EQ(plain.get_allocator().get_type_ptr(), nullptr);

  // Declared before v, so v is destroyed while debug mode is still on and the old mode returns
  // afterwards.
  debug_mode_guard on(true);
  mempool::osdmap::vector<only_here> v;
  v.reserve(5);
  mempool::type_t* t = v.get_allocator().get_type_ptr();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->item_size, sizeof(only_here));
  EXPECT_EQ(t->items.load(), 5);
  // The vector has room for five but holds nothing, so the whole storage goes back and the count
  // falls from 5 to 0. The standard makes shrink_to_fit a request only; the check relies on the
  // library honouring it.
  v.shrink_to_fit();
  EXPECT_EQ(t->items.load(), 0);
}

// The second call finds the record made by the first and ignores its own size, so 7 stays and 99
// is dropped. The sizes are arbitrary and need not match the type.
TEST(Mempool, GetTypeReturnsOneRecordPerTypeWithTheFirstSize) {
  struct probe {};
  mempool::type_t* a = map_pool().get_type(typeid(probe), 7);
  mempool::type_t* b = map_pool().get_type(typeid(probe), 99);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->item_size, 7u);
  EXPECT_NE(map_pool().get_type(typeid(int), 4), a);
}

// Spacing the shards 128 bytes apart keeps threads that update neighbouring shards from contending
// for one cache line.
TEST(Mempool, ShardsAreCacheLinesApart) {
  EXPECT_EQ(sizeof(mempool::shard_t), 128u);
  EXPECT_EQ(reinterpret_cast<char*>(&map_pool().shard[1]) -
                reinterpret_cast<char*>(&map_pool().shard[0]),
            128);
}

// ---- interval sets ----

using iset = interval_set<uint64_t, mempool::osdmap::flat_map>;

TEST(IntervalSet, UnionMergesTouchingAndOverlappingRuns) {
  iset s;
  s.union_insert(10, 5);  // [10,15)
  s.union_insert(20, 5);  // [20,25)
  // [15,20) closes the gap, leaving the single run [10,25) of 15 values.
  s.union_insert(15, 5);  // touches both
  EXPECT_EQ(s.num_intervals(), 1u);
  EXPECT_EQ(s.size(), 15u);
  s.union_insert(5, 30);  // covers everything
  EXPECT_EQ(s.num_intervals(), 1u);
  EXPECT_EQ(s.size(), 30u);
  EXPECT_TRUE(s.contains(5));
  EXPECT_TRUE(s.contains(34));
  EXPECT_FALSE(s.contains(35));
  // The arguments are a start and a length. After the last insert the set is [5,35), so [10,30)
  // lies inside while [30,40) runs out of it.
  EXPECT_TRUE(s.contains(10, 20));
  EXPECT_FALSE(s.contains(30, 10));
}

TEST(IntervalSet, SubtractSplitsRuns) {
  iset s;
  s.union_insert(0, 100);
  s.subtract(10, 10);
  // The first cut leaves [0,10) and [20,100). This one takes [50,110), of which only the part up
  // to 100 exists, leaving 10 + 30 = 40 values.
  s.subtract(50, 60);  // runs past the end
  EXPECT_EQ(s.num_intervals(), 2u);
  EXPECT_EQ(s.size(), 40u);
  EXPECT_TRUE(s.contains(9));
  EXPECT_FALSE(s.contains(10));
  EXPECT_TRUE(s.contains(20));
  EXPECT_FALSE(s.contains(50));
  iset o;
  o.union_insert(0, 5);
  o.union_insert(30, 5);
  // Cutting [0,5) and [30,35) leaves [5,10), [20,30) and [35,50), which is 5 + 10 + 15 = 30 values
  // in three runs.
  s.subtract(o);
  EXPECT_EQ(s.size(), 30u);
  EXPECT_EQ(s.num_intervals(), 3u);
}

// Each set has a single accepted encoding, which lets maps be compared by their bytes. Touching
// runs such as [1,3) and [3,4) are refused because they should have been written as one.
TEST(IntervalSet, DecodeAcceptsOnlyCanonicalRuns) {
  struct tcase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    bool ok;
  };
  const tcase cases[] = {
      {"sorted", {{1, 2}, {5, 1}}, true},
      {"empty run", {{1, 0}}, false},
      {"overlap", {{1, 5}, {3, 1}}, false},
      {"touching", {{1, 2}, {3, 1}}, false},
      {"out of order", {{10, 1}, {1, 1}}, false},
      {"wraps", {{~0ull, 2}}, false},
  };
  for (const auto& c : cases) {
    vesk::buffer::list bl;
    // Written by hand as a count followed by start and length pairs, since union_insert would
    // merge or order the runs that the decoder has to refuse.
    vesk::encode(static_cast<uint32_t>(c.runs.size()), bl);
    for (auto [s, l] : c.runs) {
      vesk::encode(s, bl);
      vesk::encode(l, bl);
    }
    iset s;
    auto p = bl.cbegin();
    if (c.ok) {
      EXPECT_NO_THROW(s.decode(p)) << c.name;
      vesk::buffer::list again;
      s.encode(again);
      EXPECT_EQ(again.to_str(), bl.to_str()) << c.name;
    } else {
      EXPECT_THROW(s.decode(p), vesk::buffer::malformed_input) << c.name;
    }
  }
}

// ---- placement hierarchy ----

TEST(Crush, CreateSetsTheDefaultTunables) {
  CrushWrapper c;
  c.create();
  ASSERT_NE(c.crush, nullptr);
  EXPECT_EQ(c.crush->choose_local_tries, 0u);
  EXPECT_EQ(c.crush->choose_local_fallback_tries, 0u);
  EXPECT_EQ(c.crush->choose_total_tries, 50u);
  EXPECT_EQ(c.crush->chooseleaf_descend_once, 1u);
  EXPECT_EQ(c.crush->chooseleaf_vary_r, 1);
  EXPECT_EQ(c.crush->chooseleaf_stable, 1);
  EXPECT_EQ(c.crush->straw_calc_version, 1);
  EXPECT_EQ(c.crush->allowed_bucket_algs, 54u);
  EXPECT_FALSE(c.have_rmaps);
}

TEST(Crush, ReleaseFreesEveryChooseArgsArray) {
  // Run under the address sanitizer, a leak or a double free here fails.
  auto c = std::make_unique<CrushWrapper>();
  c->create();
  // The wrapper takes over these arrays and has to release them. calloc zeroes the elements, so
  // the pointers not filled in below are null.
  auto* args = static_cast<crush_choose_arg*>(std::calloc(2, sizeof(crush_choose_arg)));
  args[0].ids = static_cast<int32_t*>(std::calloc(3, sizeof(int32_t)));
  args[0].ids_size = 3;
  args[0].weight_set = static_cast<crush_weight_set*>(std::calloc(2, sizeof(crush_weight_set)));
  args[0].weight_set_positions = 2;
  args[0].weight_set[0].weights = static_cast<uint32_t*>(std::calloc(4, sizeof(uint32_t)));
  args[0].weight_set[0].size = 4;
  // args[1] and weight_set[1] hold null arrays, which are skipped.
  c->choose_args[7] = crush_choose_arg_map{args, 2};
  c->choose_args[9] = crush_choose_arg_map{nullptr, 0};
  c.reset();
}

// The distance is the type number of the lowest bucket that holds both the OSD and the location:
// host 1, rack 2, root 3. With four hosts per rack, OSD 5 sits in rack 5 / 4 = 1 and shares only
// the root. No shared bucket, or an unknown OSD, gives a negative result.
TEST(Crush, CommonAncestorDistanceFollowsTheLocation) {
  auto c = test_map::build_crush(8, 4);  // racks: 0-3 rack0, 4-7 rack1
  std::multimap<std::string, std::string> loc{
      {"host", "host1"}, {"rack", "rack0"}, {"root", "default"}};
  EXPECT_EQ(c->get_common_ancestor_distance(nullptr, 1, loc), 1);  // same host
  EXPECT_EQ(c->get_common_ancestor_distance(nullptr, 2, loc), 2);  // same rack
  EXPECT_EQ(c->get_common_ancestor_distance(nullptr, 5, loc), 3);  // same root
  std::multimap<std::string, std::string> elsewhere{{"rack", "rack9"}};
  EXPECT_LT(c->get_common_ancestor_distance(nullptr, 5, elsewhere), 0);
  EXPECT_LT(c->get_common_ancestor_distance(nullptr, 99, loc), 0);
}

TEST(Crush, CodecRoundTripsAndRejectsBrokenHierarchies) {
  auto c = test_map::build_crush(6);
  vesk::buffer::list bl;
  c->encode(bl);
  CrushWrapper d;
  auto p = bl.cbegin();
  d.decode(p);
  vesk::buffer::list again;
  d.encode(again);
  EXPECT_EQ(again.to_str(), bl.to_str());
  std::vector<int> a, b;
  std::vector<uint32_t> w(6, 0x10000);
  // Equal bytes can't reveal a field that the codec leaves out on both passes, so placements from
  // the original and the decoded hierarchy are compared too.
  for (uint32_t x = 0; x < 50; ++x) {
    c->do_rule(0, x, a, 3, w);
    d.do_rule(0, x, b, 3, w);
    EXPECT_EQ(a, b);
  }

  // An item placed in two buckets, and a cycle, are refused.
  for (int fault = 0; fault < 2; ++fault) {
    CrushWrapper e;
    e.create();
    e.set_type_name(1, "host");
    int32_t h1, h2;
    e.add_bucket(1, "h1", &h1);
    e.add_bucket(1, "h2", &h2);
    // Makes device 0 a valid id, so that the first fault is the double placement and not an
    // unknown device.
    e.crush->max_devices = 1;
    auto& b1 = e.crush->buckets.at(h1);
    auto& b2 = e.crush->buckets.at(h2);
    if (fault == 0) {
      b1.items = {0};
      b2.items = {0};
      b1.item_weights = b2.item_weights = {0x10000};
    } else {
      // Each bucket holds the other, so a walk down from either one would not end.
      b1.items = {h2};
      b2.items = {h1};
      b1.item_weights = b2.item_weights = {0};
    }
    vesk::buffer::list ebl;
    e.encode(ebl);
    CrushWrapper f;
    auto q = ebl.cbegin();
    EXPECT_THROW(f.decode(q), vesk::buffer::malformed_input) << fault;
  }
}

TEST(CrushLocation, ParsesPairs) {
  std::multimap<std::string, std::string> m;
  EXPECT_EQ(vesk::crush::CrushLocation::parse_loc_multimap("host=a rack=b,root=c", &m), 0);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.find("rack")->second, "b");
  EXPECT_LT(vesk::crush::CrushLocation::parse_loc_multimap("host=", &m), 0);
  EXPECT_LT(vesk::crush::CrushLocation::parse_loc_multimap("nohost", &m), 0);
  // The two failed parses above left the pairs from the first call as they were.
  EXPECT_EQ(m.size(), 3u);
}

// ---- pool records ----

TEST(PgPool, CopyIsEqualAndSharesNothing) {
  pg_pool_t a = test_map::make_pool(64, 3, pg_pool_t::TYPE_ERASURE);
  // Long enough not to fit inside the string object itself, so the pointer comparisons below look
  // at separately allocated text.
  a.erasure_code_profile = std::string(64, 'p');
  a.add_snap(std::string(40, 's'), utime_t(1, 2));
  a.tiers = {5, 6};
  auto bp = std::make_unique<HitSet::BloomParams>();
  bp->target_size = 1000;
  a.hit_set_params = HitSet::Params(std::move(bp));

  pg_pool_t b(a);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.erasure_code_profile.data(), b.erasure_code_profile.data());
  EXPECT_NE(&*a.snaps.begin(), &*b.snaps.begin());
  EXPECT_NE(a.snaps.begin()->second.name.data(), b.snaps.begin()->second.name.data());
  EXPECT_NE(&*a.tiers.begin(), &*b.tiers.begin());
  EXPECT_NE(a.hit_set_params.impl.get(), b.hit_set_params.impl.get());
  b.erasure_code_profile[0] = 'q';
  EXPECT_NE(a, b);
}

TEST(PgPool, CodecRoundTripsAndRejectsNonsense) {
  pg_pool_t a = test_map::make_pool(12);
  a.add_snap("snap", utime_t(3, 4));
  vesk::buffer::list bl;
  a.encode(bl);
  pg_pool_t b;
  auto p = bl.cbegin();
  b.decode(p);
  EXPECT_EQ(a, b);
  // The mask is the next power of two at or above pg_num, less one: 12 gives 16 - 1 = 15.
  EXPECT_EQ(b.get_pg_num_mask(), 15u);

  struct tcase {
    const char* name;
    // Each function breaks one field of an otherwise valid record, writing it directly instead of
    // going through a setter. Encoding accepts the result, so it is decode that has to refuse it.
    void (*spoil)(pg_pool_t&);
  };
  const tcase cases[] = {
      {"type", [](pg_pool_t& x) { x.type = 2; }},
      {"hash", [](pg_pool_t& x) { x.object_hash = 77; }},
      {"size 0", [](pg_pool_t& x) { x.size = 0; }},
      {"min_size above size", [](pg_pool_t& x) { x.min_size = 9; }},
      {"pg_num 0", [](pg_pool_t& x) { x.pg_num = 0; }},
      {"pg_num huge", [](pg_pool_t& x) { x.pg_num = pg_pool_t::max_pg_num + 1; }},
      {"pending huge", [](pg_pool_t& x) { x.pg_num_pending = ~0u; }},
  };
  for (const auto& c : cases) {
    pg_pool_t x = a;
    c.spoil(x);
    vesk::buffer::list xb;
    x.encode(xb);
    // Starts out equal to a, so the comparison after the throw shows that a failed decode leaves
    // its target unchanged.
    pg_pool_t y = a;
    auto q = xb.cbegin();
    EXPECT_THROW(y.decode(q), vesk::buffer::malformed_input) << c.name;
    EXPECT_EQ(y, a) << c.name;
  }
}

TEST(PgPool, SnapshotsAndHashing) {
  pg_pool_t p = test_map::make_pool(12);
  EXPECT_FALSE(p.snap_exists("a"));
  snapid_t s = p.add_snap("a", utime_t());
  EXPECT_EQ(s, snapid_t(1));
  EXPECT_TRUE(p.snap_exists("a"));
  EXPECT_FALSE(p.snap_exists("b"));
  p.remove_snap(s);
  EXPECT_FALSE(p.snap_exists("a"));

  EXPECT_EQ(p.raw_hash_to_pg(11), 11u);
  // With pg_num 12 the mask is 15. 13 & 15 = 13 is not below 12, so the next smaller mask applies:
  // 13 & 7 = 5. 11 is below 12 and stays.
  EXPECT_EQ(p.raw_hash_to_pg(13), 5u);
  EXPECT_EQ(p.raw_pg_to_pg(pg_t(13, 4)), pg_t(5, 4));
  EXPECT_NE(p.hash_key("obj", ""), p.hash_key("obj", "ns"));
  // An empty namespace adds nothing to the hash, so the result is that of the object name alone.
  EXPECT_EQ(p.hash_key("obj", ""), vesk_str_hash(p.object_hash, "obj"));

  EXPECT_FALSE(p.requires_aligned_append());
  p.type = pg_pool_t::TYPE_ERASURE;
  p.stripe_width = 4096;
  EXPECT_TRUE(p.requires_aligned_append());
  EXPECT_EQ(p.required_alignment(), 4096u);
  // Appends need alignment to the stripe width in an erasure-coded pool only until overwrites are
  // enabled.
  p.set_flag(pg_pool_t::FLAG_EC_OVERWRITES);
  EXPECT_FALSE(p.requires_aligned_append());
}

}  // namespace
