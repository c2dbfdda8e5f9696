// A chain of random incrementals applied to a full map gives the full map of
// the last epoch. A plain model follows the changes; the expected map is built
// from the model alone, and the two are compared by their encodings.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "osd/OSDMap.h"
#include "test/osdmap/map_builder.h"

namespace {

// Holds the expected state in plain maps, so the expected result doesn't pass through
// apply_incremental. chain_generator::next writes each change both into an incremental and into
// this model; build_from then turns the model into a map through the setters. An OSD with no key
// in one of these maps gets no setter call for that field, so the built map keeps its default
// there.
struct model {
  uuid_d fsid;
  epoch_t epoch = 1;
  utime_t created{10, 0}, modified{10, 0};
  uint32_t flags = 0;
  int32_t pool_max = 0;
  uint8_t release = 0;
  int32_t max_osd = 0;
  std::map<int, uint32_t> state, weight, affinity;
  std::map<int, entity_addrvec_t> client, cluster;
  std::map<int, uuid_d> uuids;
  std::map<int, osd_xinfo_t> xinfo;
  std::map<int64_t, pg_pool_t> pools;
  std::map<int64_t, std::string> names;
  std::map<pg_t, std::vector<int32_t>> pg_temp;
  std::map<pg_t, int32_t> primary_temp;
  std::map<entity_addr_t, utime_t> blocklist;
  // new_removed and new_purged describe the latest epoch alone and are cleared at the start of
  // next. queue lives on across epochs: removals add to it and purges take away from it.
  std::map<int64_t, snap_interval_set_t> new_removed, new_purged, queue;
  std::string crush;  // encoded hierarchy

  // Used when an incremental takes away all the state bits of an OSD. Entries in pg_temp and
  // primary_temp that name the OSD stay as they are.
  void forget_osd(int o) {
    state.erase(o);
    weight.erase(o);
    affinity.erase(o);
    client.erase(o);
    cluster.erase(o);
    uuids.erase(o);
    xinfo.erase(o);
  }
  // The temporary entries are keyed by placement group, so they have to be searched for the pool's
  // id. pool_max stays where it is, which keeps the id from being given out again.
  void forget_pool(int64_t id) {
    pools.erase(id);
    names.erase(id);
    std::erase_if(pg_temp, [&](const auto& e) { return int64_t(e.first.pool()) == id; });
    std::erase_if(primary_temp, [&](const auto& e) { return int64_t(e.first.pool()) == id; });
    queue.erase(id);
  }
};

// The expected map, from the model alone.
std::string build_from(const model& md) {
  OSDMap m;
  m.set_fsid(md.fsid);
  m.set_epoch(md.epoch);
  m.set_created(md.created);
  m.set_modified(md.modified);
  m.set_flags(md.flags);
  m.set_pool_max(md.pool_max);
  m.set_require_osd_release(md.release);
  m.set_max_osd(md.max_osd);
  for (auto [o, s] : md.state) m.set_state(o, s);
  for (auto [o, w] : md.weight) m.set_weight(o, w);
  for (auto [o, a] : md.affinity) m.set_primary_affinity(o, a);
  // One call sets both addresses, so an OSD without a cluster address passes an empty one.
  for (auto& [o, a] : md.client) m.set_addrs(o, a, md.cluster.contains(o) ? md.cluster.at(o) : entity_addrvec_t());
  for (auto& [o, a] : md.cluster) {
    if (!md.client.contains(o)) m.set_addrs(o, entity_addrvec_t(), a);
  }
  for (auto& [o, u] : md.uuids) m.set_uuid(o, u);
  for (auto& [o, x] : md.xinfo) m.set_xinfo(o, x);
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // returns a string. Each pool needs an entry in names, or at() throws.
  for (auto& [id, p] : md.pools) EXPECT_EQ(m.set_pool(id, md.names.at(id), p), 0);
  for (auto& [pg, v] : md.pg_temp) m.set_pg_temp(pg, v);
  for (auto& [pg, o] : md.primary_temp) m.set_primary_temp(pg, o);
  for (auto& [a, t] : md.blocklist) m.blocklist_add(a, t);
  for (auto& [id, s] : md.new_removed) m.set_new_removed_snaps(id, s);
  for (auto& [id, s] : md.new_purged) m.set_new_purged_snaps(id, s);
  for (auto& [id, s] : md.queue) m.set_removed_snaps_queue(id, s);
  // The hierarchy is decoded from the same bytes the incremental carried, so both sides start from
  // one encoding.
  auto c = std::make_shared<CrushWrapper>();
  vesk::buffer::list cb;
  cb.append(md.crush);
  auto p = cb.cbegin();
  c->decode(p);
  m.set_crush(c);
  m.finalize();
  return test_map::encoded(m);
}

// All choices of operation and target come from one seeded generator, so the seed printed by a
// failing test identifies the chain to replay.
class chain_generator {
 public:
  explicit chain_generator(unsigned seed) : rng(seed) {}

  // Makes the next epoch's incremental and moves the model along with it.
  OSDMap::Incremental next(model& md) {
    // md.epoch stays at the previous epoch until the end of this method. On the first call it is
    // 1, so the incremental is for epoch 2 and its modified time is 10 + 1 = 11 seconds.
    OSDMap::Incremental inc(md.epoch + 1);
    inc.fsid = md.fsid;
    inc.modified = utime_t(10 + md.epoch, 0);
    // An incremental doesn't record the order in which its operations were drawn, while the model
    // changes in exactly that order. Letting each OSD and each pool be picked once per epoch
    // keeps, say, an up followed by a down of the same OSD from giving two different answers.
    std::set<int> osds_touched;
    std::set<int64_t> pools_touched;
    md.new_removed.clear();
    md.new_purged.clear();

    // Gives -1 when there are no OSDs or the drawn one is already taken. The OSD counts as taken
    // even if the caller then does nothing with it. A max_osd raised earlier in this epoch is
    // already in use here, so one incremental may both raise the limit and bring up an OSD above
    // the old one.
    auto pick_osd = [&]() -> int {
      if (md.max_osd == 0) return -1;
      int o = static_cast<int>(rng() % md.max_osd);
      return osds_touched.insert(o).second ? o : -1;
    };
    auto pick_pool = [&]() -> int64_t {
      if (md.pools.empty()) return -1;
      auto it = md.pools.begin();
      std::advance(it, rng() % md.pools.size());
      return pools_touched.insert(it->first).second ? it->first : -1;
    };

    // One to six draws. Some come to nothing, so an incremental may carry little more than its
    // epoch and time.
    const int nops = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < nops; ++k) {
      switch (rng() % 14) {
        case 0:
          inc.new_flags = static_cast<int32_t>(rng() & 0x8800e);
          md.flags = inc.new_flags;
          break;
        case 1:
          // A negative new_max_osd means it is not yet set, so the limit rises at most once per
          // epoch. It grows by 1 to 3 while below 40, which ends at 42 at the highest.
          if (inc.new_max_osd < 0 && md.max_osd < 40) {
            inc.new_max_osd = md.max_osd + 1 + static_cast<int>(rng() % 3);
            md.max_osd = inc.new_max_osd;
          }
          break;
        case 2: {  // an OSD comes up
          int o = pick_osd();
          if (o < 0) break;
          const bool existed = md.state.contains(o);
          inc.new_up_client[o] = test_map::osd_addr(o, md.epoch);
          // For an OSD not seen before, the state entry starts from zero. No weight is recorded
          // for it, so its weight is left at the map's default.
          md.state[o] |= VESK_OSD_EXISTS | VESK_OSD_UP;
          md.client[o] = test_map::osd_addr(o, md.epoch);
          // A new OSD gets a cluster address as well; a known one gets it about half the time and
          // otherwise must keep the one it had. The added 1000 makes the two nonces differ: at
          // epoch 5 they are 5 and 1005.
          if (!existed || rng() % 2) {
            inc.new_up_cluster[o] = test_map::osd_addr(o, md.epoch + 1000);
            md.cluster[o] = test_map::osd_addr(o, md.epoch + 1000);
          }
          break;
        }
        case 3: {  // an up OSD goes down, or an existing one goes away
          int o = pick_osd();
          if (o < 0 || !md.state.contains(o)) break;
          if (rng() % 3) {
            if (!(md.state[o] & VESK_OSD_UP)) break;
            // new_state names the bits that change, not the resulting state. UP on an up OSD
            // therefore takes it down, which is why a down OSD is passed over above.
            inc.new_state[o] = VESK_OSD_UP;
            md.state[o] &= ~VESK_OSD_UP;
          } else {
            // Naming every bit that is set clears them all, EXISTS included, so the whole record
            // of the OSD goes.
            inc.new_state[o] = md.state[o];
            md.forget_osd(o);
          }
          break;
        }
        case 4: {
          int o = pick_osd();
          if (o < 0 || !md.state.contains(o)) break;
          const uint32_t w = rng() % 2 ? VESK_OSD_IN : static_cast<uint32_t>(rng() % 0x10000);
          inc.new_weight[o] = w;
          md.weight[o] = w;
          if (rng() % 2) {
            const uint32_t a = rng() % 3 ? VESK_OSD_DEFAULT_PRIMARY_AFFINITY : rng() % 0x10000;
            inc.new_primary_affinity[o] = a;
            md.affinity[o] = a;
          }
          break;
        }
        case 5: {
          int o = pick_osd();
          if (o < 0 || !md.state.contains(o)) break;
          // The generator is not passed in here, so the seed doesn't choose this value. The chain
          // still matches because both sides get the same one.
          uuid_d u = uuid_d::generate_random();
          osd_xinfo_t x{utime_t(md.epoch, 1), rng()};
          inc.new_uuid[o] = u;
          inc.new_xinfo[o] = x;
          md.uuids[o] = u;
          md.xinfo[o] = x;
          break;
        }
        case 6: {  // a new pool
          const int64_t id = ++md.pool_max;
          inc.new_pool_max = md.pool_max;
          // Marks the new pool as taken, so no later operation in this epoch changes or deletes
          // it.
          pools_touched.insert(id);
          pg_pool_t p = test_map::make_pool(1u << (rng() % 7), 1 + rng() % 3);
          const std::string name = "pool-" + std::to_string(id);
          inc.new_pools[id] = p;
          inc.new_pool_names[id] = name;
          md.pools[id] = p;
          md.names[id] = name;
          break;
        }
        case 7: {  // a pool changes shape or name
          int64_t id = pick_pool();
          if (id < 0) break;
          pg_pool_t p = md.pools.at(id);
          p.set_pg_num(p.get_pg_num() * 2);
          // md.epoch has not moved yet, so this is the epoch of the incremental being made.
          p.last_force_op_resend = md.epoch + 1;
          inc.new_pools[id] = p;
          md.pools[id] = p;
          if (rng() % 2) {
            const std::string name = "renamed-" + std::to_string(id) + "-" + std::to_string(md.epoch);
            inc.new_pool_names[id] = name;
            md.names[id] = name;
          }
          break;
        }
        case 8: {  // a pool goes away
          int64_t id = pick_pool();
          if (id < 0) break;
          // The incremental names only the pool, yet applying it must also drop the pool's
          // temporary entries and its snapshot queue, as forget_pool does.
          inc.old_pools.insert(id);
          md.forget_pool(id);
          break;
        }
        case 9: {  // temporary sets and primaries
          int64_t id = pick_pool();
          if (id < 0 || md.max_osd == 0) break;
          const pg_t pg(static_cast<uint32_t>(rng() % 8), id);
          if (md.pg_temp.contains(pg) && rng() % 2) {
            // An empty set removes the entry, as -1 does for a temporary primary below.
            inc.new_pg_temp[pg] = {};
            md.pg_temp.erase(pg);
          } else {
            std::vector<int32_t> v{static_cast<int32_t>(rng() % md.max_osd),
                                   static_cast<int32_t>(rng() % md.max_osd)};
            inc.new_pg_temp[pg].assign(v.begin(), v.end());
            md.pg_temp[pg] = v;
          }
          if (md.primary_temp.contains(pg) && rng() % 2) {
            inc.new_primary_temp[pg] = -1;
            md.primary_temp.erase(pg);
          } else {
            const int32_t o = static_cast<int32_t>(rng() % md.max_osd);
            inc.new_primary_temp[pg] = o;
            md.primary_temp[pg] = o;
          }
          break;
        }
        case 10: {  // blocklist
          entity_addr_t a;
          a.parse("10.1.0." + std::to_string(rng() % 8) + ":" + std::to_string(rng() % 3) + "/0");
          // An address goes into one of the two lists at most once per epoch, since additions and
          // removals in an incremental have no order between them.
          if (inc.blocklist_additions.contains(a) ||
              std::find(inc.old_blocklist.begin(), inc.old_blocklist.end(), a) != inc.old_blocklist.end()) {
            break;
          }
          if (md.blocklist.contains(a) && rng() % 2) {
            inc.old_blocklist.push_back(a);
            md.blocklist.erase(a);
          } else {
            inc.blocklist_additions[a] = utime_t(md.epoch + 100, 0);
            md.blocklist[a] = utime_t(md.epoch + 100, 0);
          }
          break;
        }
        case 11: {  // snapshots removed, and some purged
          int64_t id = pick_pool();
          if (id < 0) break;
          snap_interval_set_t s;
          s.union_insert(1 + rng() % 20, 1 + rng() % 5);
          inc.new_removed_snaps[id] = s;
          md.new_removed[id] = s;
          md.queue[id].union_of(s);
          if (rng() % 2) {
            // The purged run is drawn without looking at the queue, so it may cover snapshots that
            // are not queued. With 3 to 6 queued and 5 to 7 purged, 3 and 4 remain. The removal
            // has to be queued first, or a snapshot removed and purged in one epoch would stay
            // behind.
            snap_interval_set_t purged;
            purged.union_insert(1 + rng() % 20, 1 + rng() % 5);
            inc.new_purged_snaps[id] = purged;
            md.new_purged[id] = purged;
            md.queue[id].subtract(purged);
            if (md.queue[id].empty()) md.queue.erase(id);
          }
          break;
        }
        case 12:
          inc.new_require_osd_release = static_cast<uint8_t>(rng() % 20);
          md.release = inc.new_require_osd_release;
          break;
        case 13: {  // a new hierarchy
          // Encoding appends to the buffer, so a second hierarchy in the same epoch would land
          // behind the first.
          if (inc.crush.length()) break;
          auto c = test_map::build_crush(std::max(md.max_osd, 1), 1 + static_cast<int>(rng() % 4));
          c->encode(inc.crush);
          md.crush = inc.crush.to_str();
          break;
        }
      }
    }
    md.epoch = inc.epoch;
    md.modified = inc.modified;
    return inc;
  }

 private:
  std::mt19937 rng;
};

// Each of the 40 seeds runs 30 incrementals, from epoch 1 to epoch 31. The encodings are compared
// once at the end of a chain, so a mismatch names the seed but not the epoch that caused it.
TEST(MapChain, IncrementalsGiveTheFullMapOfTheLastEpoch) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    model md;
    md.fsid.parse("11111111-2222-3333-4444-555555555555");
    md.max_osd = 4;
    for (int o = 0; o < 4; ++o) {
      md.state[o] = VESK_OSD_EXISTS | VESK_OSD_UP;
      md.weight[o] = VESK_OSD_IN;
      md.client[o] = test_map::osd_addr(o);
    }
    // Must be filled before the first build_from, which decodes it.
    md.crush = [] {
      vesk::buffer::list bl;
      test_map::build_crush(4)->encode(bl);
      return bl.to_str();
    }();

    // The chain starts from the decoded full map of epoch 1.
    OSDMap chain;
    {
      vesk::buffer::list bl;
      bl.append(build_from(md));
      chain.decode(bl);
    }
    chain_generator gen(seed);
    for (int e = 0; e < 30; ++e) {
      OSDMap::Incremental inc = gen.next(md);
      // Over the wire and back.
      vesk::buffer::list wire;
      inc.encode(wire);
      OSDMap::Incremental got(wire);
      // Stops the test at the first incremental that doesn't apply, since the later ones build on
      // its result.
      ASSERT_EQ(chain.apply_incremental(got), 0) << "seed " << seed << " epoch " << inc.epoch;
      ASSERT_EQ(chain.get_epoch(), inc.epoch);
    }
    // Compared as a condition: the encodings are long and unreadable.
    EXPECT_TRUE(test_map::encoded(chain) == build_from(md)) << "seed " << seed;
  }
}

}  // namespace
