// OSD endpoints following real cluster maps: placement by the hierarchy, an
// OSD marked down in a later epoch, and a pool deleted from the map.
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "include/osd_ops.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "msg/Connection.h"
#include "msg/Messenger.h"
#include "cluster/osdmap_codec.h"
#include "osd_server/OSDMapView.h"
#include "test/msg/msgr_test_util.h"
#include "test/osdmap/map_builder.h"

namespace {

using namespace vesk::osd_server;
using namespace msgr_test;
using list = vesk::buffer::list;

constexpr std::uint64_t kClientFeatures = 0x3f01cfb9fffdffffull;
constexpr int kOSDs = 3;

// Epoch e of a three-OSD cluster with pool 1 (and pool 2 unless dropped),
// the OSDs in `down` marked down.
std::shared_ptr<const OSDMap> cluster_map(std::uint32_t e, std::set<int> down = {},
                                          bool with_pool2 = true) {
  // The map is edited through a pointer to non-const, with finalize after the last edit, and is
  // handed out as const, so the endpoints and the fixture can share one object that nobody changes
  // afterwards.
  std::shared_ptr<OSDMap> m(test_map::build_map(kOSDs, 2, 8).release());
  m->set_epoch(e);
  // The new state has the exists flag without the up flag: the OSD is down but still a member of
  // the cluster.
  for (int o : down) m->set_state(o, VESK_OSD_EXISTS);
  if (!with_pool2) m->remove_pool(2);
  m->finalize();
  return m;
}

// Runs three OSD endpoints and one client messenger in a single process. The endpoints share one
// ObjectStore, so an object written through one primary can be read through another without any
// copying between OSDs. Tests change the cluster only through install, and call picks its target
// from the map installed last.
class OSDRealMap : public testing::Test {
 protected:
  void SetUp() override {
    register_test_messages();
    keyring = write_keyring(dir, "osd-map-test", vesk::auth::generate_secret());
    sctx = make_context(VESK_ENTITY_TYPE_OSD, keyring);
    for (int i = 0; i < kOSDs; ++i) {
      osds.push_back(std::make_unique<OSDEndpoint>(sctx.get(), i, store));
      ASSERT_EQ(osds.back()->up(), 0);
    }
    // Needs the endpoints built above, since install hands the map to those already in osds. It
    // also sets the map that raw_pg and call dereference.
    install(cluster_map(1));
    cctx = make_context(VESK_ENTITY_TYPE_CLIENT, keyring);
    client.reset(Messenger::create_client_messenger(cctx.get(), "client"));
    client->set_myname(entity_name_t::CLIENT(4200));
    client->set_default_policy({true, false, false, false, true, nullptr, nullptr, kClientFeatures, 0});
    client->add_dispatcher_tail(&rec);
    client->start();
  }
  void TearDown() override {
    // The client stops first and wait returns once its messenger has finished, so no reply reaches
    // rec while the fixture is taken apart. The endpoints go next, while the context and the store
    // they were built on still exist.
    client->shutdown();
    client->wait();
    osds.clear();
  }
  void install(std::shared_ptr<const OSDMap> m) {
    map = m;
    // The store is brought in line with the new pool set before any endpoint gets the map. Both
    // happen within this call, so a test can check object counts as soon as install returns.
    pools.update(*m, store);
    for (auto& o : osds) apply_osdmap(*o, m);
  }
  pg_t raw_pg(const std::string& name, std::int64_t pool) {
    pg_t pg;
    // EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(map->object_locator_to_pg(object_t(name), object_locator_t(pool), pg), 0);
    return pg;
  }
  int primary_for(const std::string& name, std::int64_t pool = 1) {
    // A view is built for each question, so no primary remembered under an earlier map can leak
    // into the answer.
    return OSDMapView(map).primary_of(map->raw_pg_to_pg(raw_pg(name, pool)));
  }
  // Sends one operation to the object's current primary and blocks for the reply. The result is
  // null if the wait ends without a matching reply, so callers check it before use.
  boost::intrusive_ptr<MOSDOpReply> call(const std::string& name, int code, std::string_view in,
                                         std::int64_t pool = 1) {
    // rec keeps the replies of earlier calls too, and the scan below starts at the oldest, so a
    // fresh tid is what ties a reply to this request.
    const std::uint64_t tid = next_tid++;
    const pg_t raw = raw_pg(name, pool);
    // The object carries the raw placement seed, while the request's spg_t carries the group after
    // raw_pg_to_pg has mapped it into the pool.
    hobject_t ho(object_t(name), "", vesk::head, raw.ps(), pool, "");
    auto m = vesk::make_message<MOSDOp>(1, static_cast<long>(tid), ho,
                                              spg_t(map->raw_pg_to_pg(raw)), map->get_epoch(),
                                              VESK_OSD_FLAG_WRITE, kClientFeatures);
    OSDOp o(code);
    o.op.extent.length = in.size();
    o.indata.append(in);
    m->ops.push_back(std::move(o));
    const int p = primary_for(name, pool);
    // Taken by reference, so a new connection is stored in cons and reused by later calls to the
    // same OSD.
    auto& c = cons[p];
    if (!c) c = client->connect_to_osd(osds[p]->get_addrs());
    c->send_message2(m);
    boost::intrusive_ptr<MOSDOpReply> r;
    rec.wait([&] {
      for (auto& msg : rec.messages) {
        if (msg->get_type() == VESK_MSG_OSD_OPREPLY && msg->get_tid() == tid) {
          // The type check above makes the cast valid, and assigning to r takes a reference of its
          // own, so the reply doesn't depend on rec keeping it.
          r = static_cast<MOSDOpReply*>(msg.get());
          return true;
        }
      }
      return false;
    });
    return r;
  }

  vesk::test::TempDir dir;
  std::string keyring;
  context_ref sctx, cctx;
  ObjectStore store;
  PoolWatcher pools;
  std::shared_ptr<const OSDMap> map;
  Recorder rec{nullptr, "client"};
  // Indexed by OSD id: SetUp creates them in the order 0, 1, 2.
  std::vector<std::unique_ptr<OSDEndpoint>> osds;
  std::unique_ptr<Messenger> client;
  std::map<int, ConnectionRef> cons;
  std::uint64_t next_tid = 1;
};

TEST_F(OSDRealMap, DownOSDsGroupsMoveAndKeepTheirObjects) {
  ASSERT_EQ(call("obj", VESK_OSD_OP_WRITEFULL, "data")->get_result(), 0);
  const int old = primary_for("obj");
  install(cluster_map(2, {old}));
  EXPECT_FALSE(osds[old]->is_up());
  const int now = primary_for("obj");
  // Fatal, because call would use a negative primary as an index into osds.
  ASSERT_GE(now, 0);
  EXPECT_NE(now, old);
  auto r = call("obj", VESK_OSD_OP_READ, "");
  ASSERT_TRUE(r);
  std::vector<OSDOp> out;
  r->claim_ops(out);
  EXPECT_EQ(out.at(0).outdata.to_str(), "data");
  // Shows that the new primary answered under the second map, not the one the object was written
  // under.
  EXPECT_EQ(r->get_map_epoch(), 2u);
}

TEST_F(OSDRealMap, DeletedPoolLosesItsObjects) {
  ASSERT_EQ(call("a", VESK_OSD_OP_WRITEFULL, "x", 2)->get_result(), 0);
  // The object in pool 1 is the control: it must outlive the removal of pool 2.
  ASSERT_EQ(call("b", VESK_OSD_OP_WRITEFULL, "y", 1)->get_result(), 0);
  EXPECT_EQ(store.object_count(2), 1u);
  install(cluster_map(2, {}, false));
  EXPECT_EQ(store.object_count(2), 0u);
  EXPECT_EQ(store.object_count(1), 1u);
}

}  // namespace

namespace {

TEST(OSDMapViewTest, BlocklistedInstanceOnAnyPortOfItsAddress) {
  std::shared_ptr<OSDMap> m(test_map::build_map(3, 1, 8).release());
  auto addr = [](const char* s) {
    entity_addr_t a;
    EXPECT_TRUE(a.parse(s));
    return a;
  };
  // The cases below expect a match on host and on the number after the slash, with the port
  // ignored. That number must be equal: 0 doesn't act as a wildcard.
  m->blocklist_add(addr("127.0.0.1:5000/77"), utime_t());
  m->finalize();
  OSDMapView v(m);
  struct {
    const char* peer;
    bool refused;
  } cases[] = {
      {"127.0.0.1:5000/77", true},   // the entry itself
      {"127.0.0.1:6123/77", true},   // the same client on another connection
      {"127.0.0.1:6123/78", false},  // another client
      {"127.0.0.2:6123/77", false},  // another host
      {"127.0.0.1:6123/0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(v.is_blocklisted(addr(c.peer)), c.refused) << c.peer;
}

// The view remembers primaries; asked twice (computing, then remembering)
// and from several threads at once, it answers what the map computes, with
// every OSD up and with one down, and for a group past the pool's count.
TEST(OSDMapViewTest, RemembersPrimariesAsTheMapComputesThem) {
  for (const std::set<int>& down : {std::set<int>{}, std::set<int>{1}}) {
    auto m = cluster_map(2, down);
    OSDMapView v(m);
    auto expected = [&](const pg_t& pg) {
      int p = -1;
      m->pg_to_up_acting_osds(pg, nullptr, nullptr, nullptr, &p);
      return p;
    };
    std::vector<pg_t> pgs;
    for (std::int64_t pool : {1, 2}) {
      // Each pool has 8 groups, so seeds 0 to 7 exist and 8 is the one past the end. Two pools
      // give 18 groups to ask about.
      for (std::uint32_t ps = 0; ps < 9; ++ps) pgs.emplace_back(ps, pool);
    }
    std::vector<std::thread> threads;
    // The threads only count mismatches, and one assertion after the join reports them.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < 2; ++round) {
          for (const auto& pg : pgs) {
            if (v.primary_of(pg) != expected(pg)) ++wrong;
          }
        }
      });
    }
    // The threads hold v, m and pgs by reference, so they must end before this iteration's locals
    // go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << down.size() << " down";
    for (const auto& pg : pgs) {
      EXPECT_EQ(v.primary_of(pg), expected(pg)) << pg;
      if (!down.empty()) {
        EXPECT_NE(v.primary_of(pg), 1) << pg;
      }
    }
  }
}

// The cluster as the monitor changes it, one step an epoch: every kind of
// change it makes, some several in one epoch.
std::vector<vesk::cluster::cluster_state> cluster_history() {
  using namespace vesk::cluster;
  std::vector<cluster_state> h;
  cluster_state s;
  s.epoch = 1;
  s.fsid = uuid_d::generate_random();
  s.osds.resize(3);
  h.push_back(s);
  // Moves the running state one epoch on and stores a copy, so h[i] has epoch i + 1. The epoch
  // rises before the change runs because changes record s.epoch, and new_removed_snaps is emptied
  // because it lists one epoch's removals only.
  auto next = [&](auto&& change) {
    ++s.epoch;
    s.new_removed_snaps.clear();
    change();
    h.push_back(s);
  };
  auto pool = [&](std::int64_t id, std::string name) {
    pool_record p;
    p.id = id;
    p.name = std::move(name);
    p.last_change = s.epoch;
    s.pools[id] = p;
    // Only ever grows, so deleting a pool doesn't free its id: pool 4 follows 3 although 2 is gone
    // by then.
    s.pool_max = std::max(s.pool_max, id);
  };
  next([&] {
    for (int i = 0; i < 3; ++i) {
      s.osds[i].up = true;
      s.osds[i].addr = fmt::format("127.0.0.1:{}/{}", 6800 + i, 100 + i);
    }
  });
  next([&] { pool(1, "a"); });
  next([&] {
    pool(2, "b");
    pool(3, "c");
  });
  next([&] {
    auto& p = s.pools[1];
    p.snap_seq = 2;
    p.snap_epoch = s.epoch;
    p.snaps[1] = {1, "s1", 1000};
    p.snaps[2] = {2, "s2", 2000};
  });
  next([&] {
    auto& p = s.pools[1];
    // Snapshot 1 leaves snaps, joins the lasting removed_snaps and is listed as new for this epoch
    // alone.
    p.snaps.erase(1);
    p.removed_snaps.insert(1);
    s.new_removed_snaps[1].insert(1);
    s.pools[2].flags |= POOL_FLAG_SELFMANAGED_SNAPS;
    s.pools[2].snap_seq = 7;
    s.pools[2].removed_snaps.insert({5, 6});
    s.new_removed_snaps[2] = {5, 6};
  });
  next([&] { s.blocklist["127.0.0.1:0/55"] = 2e9; });
  next([&] {
    s.blocklist["127.0.0.1:0/56"] = 2.5e9;
    // Changes the value of an existing entry in the same epoch that adds another, so the
    // incremental must carry both.
    s.blocklist["127.0.0.1:0/55"] = 2.1e9;
    s.flags |= FLAG_FULL | FLAG_PAUSEWR;
    s.pools[3].flags |= POOL_FLAG_FULL;
  });
  next([&] {
    s.osds[1].up = false;
    s.blocklist.erase("127.0.0.1:0/55");
  });
  next([&] { s.pools.erase(2); });
  next([&] {
    s.osds[1].up = true;
    s.osds[1].addr = "127.0.0.1:6900/300";
    s.flags &= ~(FLAG_FULL | FLAG_PAUSEWR);
    s.pools[3].flags = 0;
  });
  next([&] {
    s.osds.resize(4);
    s.osds[3].up = true;
    s.osds[3].addr = "127.0.0.1:6803/400";
    pool(4, "d");
  });
  next([&] {
    // The slot stays in the vector, so the other OSDs keep their ids.
    s.osds[0].exists = false;
    s.osds[0].up = false;
    s.pools.erase(1);
  });
  // An epoch in which nothing but the number changes.
  next([] {});
  return h;
}

// An OSD following the incrementals holds, at every epoch, the very map the
// full map of that epoch gives.
TEST(MapFollowerTest, IncrementalsBuildWhatTheFullMapsGive) {
  auto codec = vesk::cluster::make_osdmap_codec();
  const auto h = cluster_history();
  MapFollower by_inc;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const std::uint32_t e = h[i].epoch;
    SCOPED_TRACE(fmt::format("epoch {}", e));
    const list full = codec->encode_full(h[i]);
    const list inc = i == 0 ? list{} : codec->encode_incremental(h[i - 1], h[i]);
    // Only the first epoch gets a full map; after that the follower has just its own previous map
    // and the incremental.
    auto m = by_inc.follow(e, i == 0 ? full : list{}, inc);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get_epoch(), e);
    list got;
    m->encode(got);
    EXPECT_TRUE(got.contents_equal(full)) << "built from the incremental: " << *m;
    // Compares pointers, so the follower must return the same object, not an equal copy.
    EXPECT_EQ(by_inc.follow(e, {}, {}), m) << "asked again, the same map";
    // Placement agrees too (the primaries the OSDs serve by).
    MapFollower by_full;
    auto f = by_full.follow(e, full, {});
    ASSERT_TRUE(f);
    for (const auto& [id, p] : f->get_pools()) {
      for (std::uint32_t ps = 0; ps < p.get_pg_num(); ++ps) {
        EXPECT_EQ(OSDMapView(m).primary_of(pg_t(ps, id)), OSDMapView(f).primary_of(pg_t(ps, id)));
      }
    }
  }
}

// Without the previous epoch, or with an incremental that does not apply,
// the full map is used, and nothing is built without one.
TEST(MapFollowerTest, FallsBackToTheFullMap) {
  auto codec = vesk::cluster::make_osdmap_codec();
  const auto h = cluster_history();
  auto full = [&](std::size_t i) { return codec->encode_full(h[i]); };
  // Leads from epoch i into epoch i + 1, so inc(2) takes epoch 2 to 3; i must be at least 1.
  auto inc = [&](std::size_t i) { return codec->encode_incremental(h[i - 1], h[i]); };
  list junk;
  junk.append(std::string_view("not a map"));
  MapFollower f;
  EXPECT_FALSE(f.follow(1, {}, {})) << "no map and no full map";
  EXPECT_FALSE(f.follow(1, junk, {})) << "a malformed full map";
  ASSERT_TRUE(f.follow(1, full(0), {}));
  EXPECT_FALSE(f.follow(3, {}, inc(2))) << "epoch 2 missing";
  // The same incremental still can't apply to epoch 1, but the full map lets the follower jump
  // straight to 3.
  auto m3 = f.follow(3, full(2), inc(2));
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->get_epoch(), 3u);
  EXPECT_FALSE(f.follow(4, {}, junk)) << "a malformed incremental";
  EXPECT_FALSE(f.follow(4, {}, inc(4))) << "the incremental into epoch 5";
  auto m4 = f.follow(4, full(3), junk);
  ASSERT_TRUE(m4);
  EXPECT_EQ(m4->get_epoch(), 4u);
  EXPECT_FALSE(f.follow(6, full(4), {})) << "a full map of another epoch";
  // Works without a full map only if the refused call for epoch 6 left epoch 4 in place, since
  // inc(4) starts from there.
  ASSERT_TRUE(f.follow(5, {}, inc(4)));
}


}  // namespace
