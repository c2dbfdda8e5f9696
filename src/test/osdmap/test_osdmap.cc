// The cluster map itself: construction, pool names, the deepish copy, the
// codecs and the handling of hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "include/mempool.h"
#include "osd/OSDMap.h"
#include "test/osdmap/map_builder.h"

namespace {

using test_map::encoded;

// Judges maps chiefly by their encoded bytes: a case builds a map with test_map, changes it
// through setters, decode() or apply_incremental(), then compares encoded() strings, so a change
// in an encoded field shows without being named. Cases of refused input compare with the string
// from before the call, which catches a half-applied change. Two cases read the counters of the
// process-wide pool behind map_pool() instead; they take a baseline first, as other live objects
// may be counted there.
mempool::pool_t& map_pool() { return mempool::get_pool(mempool::mempool_osdmap); }

// The address, temporary and uuid tables exist from the start, only empty. Primary affinity
// differs: its pointer stays null until an affinity is set. The ASSERT lines stop the test before
// a null pointer would be followed.
TEST(OSDMap, FreshMapIsEmpty) {
  OSDMap m;
  EXPECT_EQ(m.get_epoch(), 0u);
  EXPECT_TRUE(m.get_fsid().is_zero());
  EXPECT_EQ(m.get_flags(), 0u);
  EXPECT_EQ(m.get_max_osd(), 0);
  EXPECT_TRUE(m.get_pools().empty());
  EXPECT_EQ(m.get_require_osd_release(), 0);
  ASSERT_TRUE(m.get_osd_addresses());
  EXPECT_TRUE(m.get_osd_addresses()->client_addrs.empty());
  EXPECT_TRUE(m.get_osd_addresses()->cluster_addrs.empty());
  EXPECT_TRUE(m.get_osd_addresses()->hb_back_addrs.empty());
  EXPECT_TRUE(m.get_osd_addresses()->hb_front_addrs.empty());
  ASSERT_TRUE(m.get_primary_temp_ptr());
  EXPECT_TRUE(m.get_primary_temp_ptr()->empty());
  ASSERT_TRUE(m.get_pg_temp_ptr());
  EXPECT_TRUE(m.get_pg_temp_ptr()->empty());
  ASSERT_TRUE(m.get_uuids_ptr());
  EXPECT_TRUE(m.get_uuids_ptr()->empty());
  EXPECT_FALSE(m.get_primary_affinity_ptr());
  ASSERT_TRUE(m.crush && m.crush->crush);
  EXPECT_EQ(m.crush->crush->choose_total_tries, 50u);
  EXPECT_EQ(m.crush->crush->allowed_bucket_algs, 54u);
}

TEST(OSDMap, MapObjectsAreAccountedInTheMapPool) {
  const auto items0 = map_pool().allocated_items();
  auto* m = new OSDMap;
  EXPECT_GT(map_pool().allocated_items(), items0);
  delete m;
  EXPECT_EQ(map_pool().allocated_items(), items0);
}

TEST(OSDMap, PoolNameLookup) {
  OSDMap m;
  for (const char* n : {"", "x", "pool"}) EXPECT_EQ(m.lookup_pg_pool_name(n), -2) << n;
  ASSERT_EQ(m.set_pool(3, "x", test_map::make_pool(8)), 0);
  EXPECT_EQ(m.lookup_pg_pool_name("x"), 3);
  EXPECT_EQ(m.lookup_pg_pool_name("xy"), -2);
  EXPECT_EQ(m.lookup_pg_pool_name("X"), -2);
  EXPECT_EQ(m.lookup_pg_pool_name(""), -2);
  EXPECT_EQ(m.get_pool_name(3), "x");
  // Names stay unique; renaming frees the old name.
  EXPECT_EQ(m.set_pool(4, "x", test_map::make_pool(8)), -EEXIST);
  // Setting an existing id with a new name is a rename. The lookup by name must drop "x" as well
  // as gain "y", or a stale entry would still answer 3.
  ASSERT_EQ(m.set_pool(3, "y", test_map::make_pool(8)), 0);
  EXPECT_EQ(m.lookup_pg_pool_name("x"), -2);
  EXPECT_EQ(m.lookup_pg_pool_name("y"), 3);
  m.remove_pool(3);
  EXPECT_EQ(m.lookup_pg_pool_name("y"), -2);
}

// The second argument is a regular expression searched for in the dying child's stderr, so these
// patterns tie the test to the text of the failed assertions: rewording a condition there breaks
// the match here.
TEST(OSDMapDeathTest, GettersAssertTheirPreconditions) {
  auto m = test_map::build_map(3, 1, 8);
  EXPECT_DEATH(m->get_pool_name(9), "i != pool_name.end()");
  EXPECT_DEATH(m->raw_pg_to_pg(pg_t(0, 9)), "p != pools.end()");
  EXPECT_DEATH(m->get_xinfo(3), "osd < max_osd");
  m->set_state(1, 0);
  // State 0 lacks the exists bit, while 7 lies beyond the three OSDs. Both must end in the same
  // assertion, so exists() has to answer false for an id out of range.
  EXPECT_DEATH(m->get_addrs(1), "exists\\(osd\\)");
  EXPECT_DEATH(m->get_addrs(7), "exists\\(osd\\)");
}

TEST(OSDMap, DeepishCopyOwnsItsTablesAndSharesTheHierarchy) {
  auto a = test_map::build_map(4, 2, 16);
  a->set_pg_temp(pg_t(1, 1), {2, 3});
  a->set_primary_temp(pg_t(1, 1), 3);
  const std::string before = encoded(*a);

  OSDMap b;
  b.deepish_copy_from(*a);
  EXPECT_EQ(encoded(b), before);
  EXPECT_EQ(b.crush, a->crush);
  EXPECT_NE(b.get_pg_temp_ptr(), a->get_pg_temp_ptr());
  EXPECT_NE(b.get_primary_temp_ptr(), a->get_primary_temp_ptr());
  EXPECT_NE(b.get_uuids_ptr(), a->get_uuids_ptr());
  EXPECT_NE(b.get_osd_addresses(), a->get_osd_addresses());
  // The encoded temporary sets and the address vectors themselves are shared.
  EXPECT_EQ(b.get_pg_temp_map().value_address(pg_t(1, 1)),
            a->get_pg_temp_map().value_address(pg_t(1, 1)));
  EXPECT_EQ(b.get_osd_addresses()->client_addrs[0], a->get_osd_addresses()->client_addrs[0]);
  EXPECT_FALSE(b.get_primary_affinity_ptr());

  // Since the encoded sets and address vectors are shared, these setters must put new values into
  // b's own tables. Writing into the shared values would change a along with b.
  b.set_pg_temp(pg_t(1, 1), {0, 1});
  b.set_pg_temp(pg_t(2, 1), {0});
  b.set_primary_temp(pg_t(1, 1), 0);
  b.set_uuid(0, uuid_d::generate_random());
  b.set_addrs(0, test_map::osd_addr(0, 9), test_map::osd_addr(0, 10));
  EXPECT_EQ(encoded(*a), before);
  EXPECT_EQ(a->get_pg_temp_map().get(pg_t(1, 1)), (std::vector<int32_t>{2, 3}));
  EXPECT_NE(encoded(b), before);

  // Applying an incremental to the copy does not reach the original either.
  OSDMap::Incremental inc(2);
  // Epoch 2 follows the builder's epoch 1, and the cluster id must match; otherwise the call
  // returns -EINVAL and shows nothing about sharing.
  inc.fsid = a->get_fsid();
  inc.new_pg_temp[pg_t(1, 1)] = {};
  inc.new_primary_temp[pg_t(1, 1)] = -1;
  inc.new_up_client[1] = test_map::osd_addr(1, 77);
  inc.new_state[2] = VESK_OSD_UP;
  inc.new_uuid[3] = uuid_d::generate_random();
  inc.new_primary_affinity[0] = 0;
  inc.old_pools.insert(2);
  // The copy still shares its hierarchy with a. The new one must therefore arrive as a separate
  // object that replaces b's pointer, as decoding into the shared object would change a too.
  test_map::build_crush(4, 1)->encode(inc.crush);
  ASSERT_EQ(b.apply_incremental(inc), 0);
  EXPECT_EQ(encoded(*a), before);
  EXPECT_NE(b.crush, a->crush);
}

TEST(OSDMap, PoolMaskFollowsTheCount) {
  OSDMap m;
  pg_pool_t p = test_map::make_pool(8);
  p.pg_num = 12;  // filled in by hand, mask left stale
  ASSERT_EQ(m.set_pool(1, "p", p), 0);
  // The stale mask must not survive set_pool(): 12 groups need four bits, so the mask is 15.
  // Folding takes 13 & 15 = 13, which is not below 12, and so falls back to 13 & 7 = 5.
  EXPECT_EQ(m.get_pg_pool(1)->get_pg_num_mask(), 15u);
  EXPECT_EQ(m.raw_pg_to_pg(pg_t(13, 1)), pg_t(5, 1));
}

TEST(OSDMap, DeepishCopyGivesPresentAffinitiesTheirOwnVector) {
  auto a = test_map::build_map(4, 1, 8);
  a->set_primary_affinity(2, 0x8000);
  OSDMap b;
  b.deepish_copy_from(*a);
  ASSERT_TRUE(b.get_primary_affinity_ptr());
  EXPECT_NE(b.get_primary_affinity_ptr(), a->get_primary_affinity_ptr());
  EXPECT_EQ(*b.get_primary_affinity_ptr(), *a->get_primary_affinity_ptr());
  b.set_primary_affinity(2, 0);
  EXPECT_EQ(a->get_primary_affinity(2), 0x8000u);
}

TEST(OSDMap, FullMapRoundTrips) {
  auto a = test_map::build_map(5, 3, 32);
  a->set_pg_temp(pg_t(3, 2), {4, 0});
  a->set_primary_temp(pg_t(3, 2), 0);
  a->set_primary_affinity(1, 0x4000);
  entity_addr_t x;
  x.parse("10.0.0.1:0/0");
  a->blocklist_add(x, utime_t(100, 0));
  snap_interval_set_t s;
  s.union_insert(4, 2);
  a->set_new_removed_snaps(1, s);
  a->set_removed_snaps_queue(1, s);
  const std::string bytes = encoded(*a);
  OSDMap b;
  vesk::buffer::list bl;
  bl.append(bytes);
  b.decode(bl);
  // Encoding again shows that no encoded field was lost. The queries after it check what the bytes
  // cannot: that counts and lookups work on a decoded map without a further call.
  EXPECT_EQ(encoded(b), bytes);
  EXPECT_EQ(b.get_num_up_osds(), 5);
  EXPECT_EQ(b.lookup_pg_pool_name("pool2"), 2);
  EXPECT_TRUE(b.is_blocklisted(x));
}

// A full map arrives as it came off the wire, in many segments: it decodes
// to the same map, with every pool's snapshots, and in time linear in its
// size (the test's own run time shows it: 3000 pools in 4 KiB segments).
TEST(OSDMap, FullMapInManySegmentsDecodesAsInOne) {
  auto a = test_map::build_map(3, 3000, 8);
  for (int64_t id = 1; id <= 3000; ++id) {
    pg_pool_t p = *a->get_pg_pool(id);
    p.snap_seq = 2;
    p.snaps[snapid_t(2)] = pool_snap_info_t{snapid_t(2), utime_t(7, 0), "s" + std::to_string(id)};
    a->set_pool(id, "pool" + std::to_string(id), p);
  }
  a->finalize();
  const std::string bytes = test_map::encoded(*a);
  for (std::size_t seg : {std::size_t{4096}, std::size_t{65536}}) {
    vesk::buffer::list bl;
    for (std::size_t at = 0; at < bytes.size(); at += seg) {
      // std::min shortens the last piece: 10000 bytes in segments of 4096 become 4096, 4096 and
      // 1808.
      bl.append(vesk::buffer::copy(bytes.data() + at, static_cast<unsigned>(std::min(seg, bytes.size() - at))));
    }
    ASSERT_GT(bl.get_num_buffers(), 1u);
    OSDMap b;
    b.decode(bl);
    EXPECT_EQ(test_map::encoded(b), bytes) << seg << "-byte segments";
    EXPECT_EQ(b.get_pg_pool(3000)->snaps.at(snapid_t(2)).name, "s3000");
    // Division rounded up, so 10000 bytes at 4096 give (10000 + 4095) / 4096 = 3 buffers. Fewer
    // would mean that decode() had merged the caller's list.
    EXPECT_EQ(bl.get_num_buffers(), (bytes.size() + seg - 1) / seg) << "the input is left as it was";
  }
}

TEST(OSDMap, TruncatedFullMapThrowsAndLeavesTheMapAlone) {
  auto a = test_map::build_map(3, 2, 8);
  const std::string bytes = encoded(*a);
  // Differs from the source in its OSD and pool counts, so parts taken over from a cut map would
  // alter its encoding. It is reused for each cut, and one comparison at the end covers them
  // together.
  auto target = test_map::build_map(4, 1, 8);
  const std::string kept = encoded(*target);
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    vesk::buffer::list bl;
    bl.append(std::string_view(bytes).substr(0, cut));
    EXPECT_THROW(target->decode(bl), vesk::buffer::error) << cut;
  }
  EXPECT_EQ(encoded(*target), kept);
}

TEST(OSDMap, IncrementalFromGarbageThrowsAndGivesTheMemoryBack) {
  // A valid incremental cut at every length, and random bytes behind a
  // plausible header.
  OSDMap::Incremental inc(2);
  inc.new_pools[5] = test_map::make_pool(8);
  inc.new_pool_names[5] = "five";
  inc.new_up_client[0] = test_map::osd_addr(0);
  inc.new_pg_temp[pg_t(1, 5)] = {0, 1};
  inc.new_max_osd = 3;
  vesk::buffer::list good;
  inc.encode(good);
  const std::string bytes = good.to_str();

  const auto bytes0 = map_pool().allocated_bytes();
  const auto items0 = map_pool().allocated_items();
  std::vector<std::string> inputs;
  // Stops short of the full length, because the complete bytes would decode and the loop below
  // expects a throw for each input.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) inputs.push_back(bytes.substr(0, cut));
  // The fixed seed gives the same inputs on each run. That matters because all 200 random bodies
  // must throw, and one that happened to decode would fail the test.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string g = bytes.substr(0, 6);
    for (int j = 0; j < 300; ++j) g.push_back(static_cast<char>(rng()));
    inputs.push_back(g);
  }
  for (const auto& in : inputs) {
    vesk::buffer::list bl;
    bl.append(in);
    // No object remains after the throw that could free leftovers later, so members filled before
    // the bad byte must give their memory back during unwinding.
    EXPECT_THROW(OSDMap::Incremental bad(bl), vesk::buffer::error);
    EXPECT_EQ(bl.length(), in.size());  // read, not consumed
  }
  EXPECT_EQ(map_pool().allocated_bytes(), bytes0);
  EXPECT_EQ(map_pool().allocated_items(), items0);

  OSDMap::Incremental back(good);
  vesk::buffer::list again;
  back.encode(again);
  EXPECT_EQ(again.to_str(), bytes);
}

TEST(OSDMap, InconsistentIncrementalsAreRefusedWithoutChange) {
  auto m = test_map::build_map(3, 2, 8);
  const std::string kept = encoded(*m);
  struct tcase {
    const char* name;
    void (*make)(OSDMap::Incremental&);
  };
  const tcase cases[] = {
      {"skips an epoch", [](OSDMap::Incremental& i) { i.epoch = 3; }},
      {"repeats the epoch", [](OSDMap::Incremental& i) { i.epoch = 1; }},
      {"other cluster", [](OSDMap::Incremental& i) { i.fsid = uuid_d::generate_random(); }},
      {"osd out of range", [](OSDMap::Incremental& i) { i.new_weight[3] = 0; }},
      {"negative osd", [](OSDMap::Incremental& i) { i.new_state[-1] = 1; }},
      {"weight above one", [](OSDMap::Incremental& i) { i.new_weight[0] = 0x10001; }},
      {"max_osd huge", [](OSDMap::Incremental& i) { i.new_max_osd = OSDMap::max_osd_limit + 1; }},
      {"unnamed pool", [](OSDMap::Incremental& i) { i.new_pools[9] = test_map::make_pool(8); }},
      {"name clash",
       [](OSDMap::Incremental& i) {
         i.new_pools[9] = test_map::make_pool(8);
         i.new_pool_names[9] = "pool1";
       }},
      {"name for missing pool", [](OSDMap::Incremental& i) { i.new_pool_names[9] = "nine"; }},
      {"removed and added",
       [](OSDMap::Incremental& i) {
         i.old_pools.insert(1);
         i.new_pools[1] = test_map::make_pool(8);
       }},
      {"pool without groups",
       [](OSDMap::Incremental& i) {
         i.new_pools[1] = test_map::make_pool(8);
         i.new_pools[1].pg_num = 0;
       }},
  };
  for (const auto& c : cases) {
    OSDMap::Incremental inc(2);
    // Set before make(), so that the other-cluster case can overwrite it. All cases share m, which
    // must stay at epoch 1, or later ones would be refused for the wrong reason.
    inc.fsid = m->get_fsid();
    c.make(inc);
    EXPECT_EQ(m->apply_incremental(inc), -EINVAL) << c.name;
    EXPECT_EQ(encoded(*m), kept) << c.name;
  }
  OSDMap::Incremental bad_crush(2);
  bad_crush.fsid = m->get_fsid();
  // The length is explicit because the bytes include zeros, where a plain C string would end. A
  // broken hierarchy surfaces as an exception, not as -EINVAL, and must leave the map unchanged
  // too.
  bad_crush.crush.append(std::string_view("\x01\x01\xff\xff\x00\x00", 6));
  EXPECT_THROW(m->apply_incremental(bad_crush), vesk::buffer::error);
  EXPECT_EQ(encoded(*m), kept);
}

// Found by the fuzz target: removing the pool with the largest or a negative
// id must not run over the neighbouring pools' temporary entries.
TEST(OSDMap, RemovingPoolsAtTheEndsOfTheIdRangeKeepsOtherEntries) {
  auto m = test_map::build_map(3, 1, 8);
  m->set_pg_temp(pg_t(1, 1), {1, 2});
  m->set_primary_temp(pg_t(1, 1), 2);
  OSDMap::Incremental inc(2);
  inc.fsid = m->get_fsid();
  // None of these pools exists, and removing them is not an error. A range that ends at id + 1
  // would overflow for INT64_MAX; the entries of pool 1 show whether such a range went astray.
  inc.old_pools = {-1, INT64_MAX, INT64_MIN};
  ASSERT_EQ(m->apply_incremental(inc), 0);
  EXPECT_EQ(m->get_pg_temp_map().get(pg_t(1, 1)), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(m->get_primary_temp().at(pg_t(1, 1)), 2);
}

TEST(OSDMap, IncrementalCarryingAFullMapReplacesTheMap) {
  auto m = test_map::build_map(3, 1, 8);
  auto other = test_map::build_map(6, 4, 16);
  other->set_epoch(2);
  OSDMap::Incremental inc(2);
  other->encode(inc.fullmap);
  ASSERT_EQ(m->apply_incremental(inc), 0);
  EXPECT_EQ(encoded(*m), encoded(*other));
}

TEST(OSDMap, AddressesIdentityAndBlocklist) {
  auto m = test_map::build_map(3, 1, 8);
  EXPECT_EQ(m->get_addrs(1), test_map::osd_addr(1));
  EXPECT_EQ(m->identify_osd(test_map::osd_addr(2).front()), 2);
  EXPECT_EQ(m->identify_osd(test_map::osd_addr(2, 2).front()), 2);  // cluster address
  EXPECT_EQ(m->identify_osd(test_map::osd_addr(7).front()), -1);
  // An OSD that exists may have no addresses: get_addrs() then returns an empty vector and does
  // not assert.
  m->set_addrs(0, entity_addrvec_t(), entity_addrvec_t());
  EXPECT_TRUE(m->get_addrs(0).empty());

  entity_addr_t exact, port_wide, ip_wide, probe;
  exact.parse("10.0.0.1:6800/5");
  port_wide.parse("10.0.0.2:6800/0");
  ip_wide.parse("10.0.0.3:0/0");
  m->blocklist_add(exact, utime_t(1, 0));
  m->blocklist_add(port_wide, utime_t(1, 0));
  m->blocklist_add(ip_wide, utime_t(1, 0));
  struct tcase {
    const char* addr;
    bool listed;
  };
  const tcase cases[] = {{"10.0.0.1:6800/5", true}, {"10.0.0.1:6800/6", false},
                         {"10.0.0.2:6800/77", true}, {"10.0.0.2:6801/77", false},
                         {"10.0.0.3:1234/9", true},  {"10.0.0.4:1234/9", false}};
  for (const auto& c : cases) {
    // Stops on a parse failure, because probe is reused and might still hold the previous address.
    ASSERT_TRUE(probe.parse(c.addr));
    EXPECT_EQ(m->is_blocklisted(probe), c.listed) << c.addr;
  }
  std::set<entity_addr_t> all;
  m->get_blocklist(&all);
  EXPECT_EQ(all.size(), 3u);
}

}  // namespace
