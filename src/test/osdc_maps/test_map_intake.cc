// The engine's map intake fed with hand-built map messages: which epochs it
// applies, what it asks the monitors for next, and how it treats maps that are
// not ours or do not decode. No network: the monitor client never opens a
// session, so the subscriptions it is asked for stay readable in its "new"
// set.
#include <chrono>
#include <future>

#include <boost/asio/error.hpp>

#include "test/osdc_maps/engine_unit.h"

namespace {

using namespace osdc_maps_test;
using namespace std::chrono_literals;
namespace bs = boost::system;

using MapIntake = EngineUnit;


TEST_F(MapIntake, StartAsksForAFullMap) {
  EXPECT_EQ(epoch(), 0u);
  EXPECT_EQ(wanted(), onetime(0));
}

TEST_F(MapIntake, FirstFullMapIsTakenWithoutCountingIt) {
  feed({.fulls = {{5, full(5)}, {7, full(7)}}});
  EXPECT_EQ(epoch(), 7u);
  EXPECT_EQ(counter(l_osdc_map_full), 0u);
  EXPECT_EQ(counter(l_osdc_map_epoch), 0u);
  EXPECT_EQ(wanted(), std::nullopt);  // the one-time subscription is satisfied
}

TEST_F(MapIntake, FirstMessageWithoutFullMapAsksForOne) {
  feed({.incs = {{3, inc(3)}}});
  EXPECT_EQ(epoch(), 0u);
  EXPECT_EQ(wanted(), onetime(0));
}

// Each row: engine at `from`, a message, the epoch reached, the counters'
// growth, and the subscription left wanted.
struct IntakeCase {
  const char* name;
  epoch_t from;
  std::function<map_msg()> msg;
  epoch_t reached;
  std::uint64_t incs, fulls;
  std::optional<MonSub::item> sub;
};

class IntakeTable : public MapIntake, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(IntakeTable, AppliesWhatFollows) {
  const IntakeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_at(c.from));
  const auto inc0 = counter(l_osdc_map_inc);
  const auto full0 = counter(l_osdc_map_full);
  feed(c.msg());
  EXPECT_EQ(epoch(), c.reached);
  EXPECT_EQ(counter(l_osdc_map_inc) - inc0, c.incs);
  EXPECT_EQ(counter(l_osdc_map_full) - full0, c.fulls);
  EXPECT_EQ(wanted(), c.sub);
  EXPECT_EQ(engine->with_osdmap([](const OSDMap& m) { return m.get_fsid(); }), cluster_fsid());
  if (c.reached > c.from) {
    EXPECT_EQ(counter(l_osdc_map_epoch), c.reached);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeTable,
    ::testing::Values(
        IntakeCase{"IncrementalsFollow", 10,
                   [] { return map_msg{.incs = {{11, inc(11)}, {12, inc(12)}}}; }, 12, 2, 0,
                   std::nullopt},
        IntakeCase{"OldEpochsIgnored", 10,
                   [] { return map_msg{.incs = {{9, inc(9)}, {10, inc(10)}}}; }, 10, 0, 0,
                   std::nullopt},
        IntakeCase{"FullMapWhereIncrementalMissing", 10,
                   [] { return map_msg{.fulls = {{11, full(11)}}, .incs = {{12, inc(12)}}}; }, 12,
                   1, 1, std::nullopt},
        // A gap the monitors could fill: ask again from the next epoch.
        IntakeCase{"GapRequested", 10,
                   [] { return map_msg{.fulls = {{15, full(15)}}, .oldest = 13}; }, 10, 0, 0,
                   onetime(11)},
        IntakeCase{"GapInsideMessage", 10,
                   [] { return map_msg{.incs = {{11, inc(11)}, {13, inc(13)}}}; }, 11, 1, 0,
                   onetime(12)},
        // Epochs older than the monitors keep: jump to the oldest full map.
        IntakeCase{"JumpToOldest", 10,
                   [] { return map_msg{.fulls = {{12, full(12)}, {13, full(13)}}, .oldest = 12}; },
                   13, 0, 2, std::nullopt},
        IntakeCase{"JumpThenIncrementals", 10,
                   [] {
                     return map_msg{.fulls = {{20, full(20)}},
                                    .incs = {{21, inc(21)}, {22, inc(22)}},
                                    .oldest = 20};
                   },
                   22, 2, 1, std::nullopt},
        // Maps that do not decode stop the intake where they are, and the
        // next epoch is asked for again.
        IntakeCase{"UndecodableIncremental", 10,
                   [] { return map_msg{.incs = {{11, inc(11)}, {12, garbage()}, {13, inc(13)}}}; },
                   11, 1, 0, onetime(12)},
        IntakeCase{"UndecodableFullMap", 10,
                   [] { return map_msg{.fulls = {{11, garbage()}}}; }, 10, 0, 0, onetime(11)},
        IntakeCase{"FullMapOfAnotherEpoch", 10,
                   [] { return map_msg{.fulls = {{11, full(14)}}}; }, 10, 0, 0, onetime(11)},
        IntakeCase{"IncrementalOfAnotherEpoch", 10,
                   [] { return map_msg{.incs = {{11, inc(12)}}}; }, 10, 0, 0, onetime(11)},
        IntakeCase{"IncrementalThatDoesNotApply", 10,
                   [] {
                     return map_msg{.incs = {{11, inc(11, [](OSDMap::Incremental& i) {
                                                 i.new_max_osd = OSDMap::max_osd_limit + 1;
                                               })}}};
                   },
                   10, 0, 0, onetime(11)},
        // An incremental may carry the whole map of its epoch instead of the
        // changes; any other epoch or cluster leaves the map as it was.
        IntakeCase{"IncrementalCarryingItsFullMap", 10,
                   [] { return map_msg{.incs = {{11, inc_carrying(full(11))}}}; }, 11, 1, 0,
                   std::nullopt},
        IntakeCase{"IncrementalCarryingALaterFullMap", 10,
                   [] { return map_msg{.incs = {{11, inc_carrying(full(15))}}}; }, 10, 0, 0,
                   onetime(11)},
        IntakeCase{"IncrementalCarryingAnEarlierFullMap", 10,
                   [] { return map_msg{.incs = {{11, inc_carrying(full(9))}}}; }, 10, 0, 0,
                   onetime(11)},
        IntakeCase{"IncrementalCarryingAnotherClustersMap", 10,
                   [] { return map_msg{.incs = {{11, inc_carrying(foreign_full(11))}}}; }, 10, 0,
                   0, onetime(11)},
        IntakeCase{"IncrementalCarryingGarbage", 10,
                   [] { return map_msg{.incs = {{11, inc_carrying(garbage())}}}; }, 10, 0, 0,
                   onetime(11)},
        IntakeCase{"EmptyMessage", 10, [] { return map_msg{}; }, 10, 0, 0, std::nullopt},
        // The last epoch a map can have ends the intake instead of wrapping it.
        IntakeCase{"LastPossibleEpoch", 10,
                   [] { return map_msg{.fulls = {{0xffffffff, full(0xffffffff)}}, .oldest = 0xffffffff}; },
                   0xffffffff, 0, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MapIntake, MapOfAnotherClusterIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_at(10));
  uuid_d other;
  other.parse("00000000-0000-0000-0000-000000000001");
  std::promise<void> waited;
  {
    std::unique_lock l(engine->rwlock);
    engine->_wait_for_new_map(
        Objecter::OpCompletion::make(ioc.get_executor(), [&](bs::error_code) { waited.set_value(); }),
        11);
  }
  ASSERT_EQ(wanted(), onetime(11));
  feed({.incs = {{11, inc(11)}}, .fsid = other});
  EXPECT_EQ(epoch(), 10u);
  // Not even the subscription bookkeeping runs for it.
  EXPECT_EQ(wanted(), onetime(11));
  feed({.incs = {{11, inc(11)}}});
  EXPECT_EQ(waited.get_future().wait_for(5s), std::future_status::ready);
}

// The client handle waits under epoch 0 for the first map: messages that
// bring none must not release it.
TEST_F(MapIntake, WaiterForAnyMapWaitsForARealOne) {
  std::promise<bs::error_code> p;
  {
    std::unique_lock l(engine->rwlock);
    engine->waiting_for_map[0].emplace_back(
        Objecter::OpCompletion::make(ioc.get_executor(), [&](bs::error_code ec) { p.set_value(ec); }),
        bs::error_code{});
  }
  auto f = p.get_future();
  feed({.incs = {{3, inc(3)}}});
  feed({.fulls = {{4, garbage()}}});
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  feed({.fulls = {{4, full(4)}}});
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST_F(MapIntake, UndecodableFirstMapLeavesTheEngineWithoutAMap) {
  feed({.fulls = {{4, garbage()}}});
  EXPECT_EQ(epoch(), 0u);
  EXPECT_EQ(wanted(), onetime(0));
  feed({.fulls = {{4, full(4)}}});
  EXPECT_EQ(epoch(), 4u);
}

// What the engine subscribes to after a map, by the map's state.
struct SubCase {
  const char* name;
  std::uint32_t flags;
  bool pool_full;
  epoch_t barrier;
  std::optional<MonSub::item> sub;
};

class SubscriptionRules : public MapIntake, public ::testing::WithParamInterface<SubCase> {};

TEST_P(SubscriptionRules, AfterAMap) {
  const SubCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_at(10));
  if (c.barrier) {
    engine->set_epoch_barrier(c.barrier);
    EXPECT_EQ(wanted(), onetime(11));
  }
  feed({.incs = {{11, inc(11, [&](OSDMap::Incremental& i) {
                   if (c.flags) i.new_flags = static_cast<std::int32_t>(VESK_OSDMAP_SORTBITWISE | c.flags);
                   if (c.pool_full) {
                     pg_pool_t p = test_map::make_pool(8);
                     p.flags |= pg_pool_t::FLAG_FULL;
                     i.new_pools[1] = p;
                   }
                 })}}});
  ASSERT_EQ(epoch(), 11u);
  EXPECT_EQ(wanted(), c.sub);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionRules,
    ::testing::Values(SubCase{"Nothing", 0, false, 0, std::nullopt},
                      SubCase{"PauseReads", VESK_OSDMAP_PAUSERD, false, 0, continuous(12)},
                      SubCase{"PauseWrites", VESK_OSDMAP_PAUSEWR, false, 0, continuous(12)},
                      SubCase{"ClusterFull", VESK_OSDMAP_FULL, false, 0, continuous(12)},
                      SubCase{"PoolFull", 0, true, 0, onetime(12)},
                      SubCase{"BarrierAhead", 0, false, 13, onetime(12)},
                      SubCase{"BarrierReached", 0, false, 11, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MapIntake, PauseClearedStillAsksOnce) {
  ASSERT_NO_FATAL_FAILURE(start_at(10, VESK_OSDMAP_PAUSEWR));
  feed({.incs = {{11, inc(11, [](OSDMap::Incremental& i) {
                   i.new_flags = VESK_OSDMAP_SORTBITWISE;
                 })}}});
  // Writes were paused before this map: one more map is asked for, one-time.
  EXPECT_EQ(wanted(), onetime(12));
}

TEST_F(MapIntake, WaitersRunWhenTheirEpochArrives) {
  ASSERT_NO_FATAL_FAILURE(start_at(10));
  std::promise<bs::error_code> at10, at12;
  {
    std::unique_lock l(engine->rwlock);
    engine->_wait_for_new_map(Objecter::OpCompletion::make(
                                  ioc.get_executor(), [&](bs::error_code ec) { at10.set_value(ec); }),
                              10);
    engine->_wait_for_new_map(
        Objecter::OpCompletion::make(ioc.get_executor(),
                                     [&](bs::error_code ec) { at12.set_value(ec); }),
        12, osdc_errc::pool_does_not_exist);
  }
  auto f10 = at10.get_future();
  auto f12 = at12.get_future();
  // A message of old epochs still completes the waiters it already satisfies.
  feed({.incs = {{10, inc(10)}}});
  ASSERT_EQ(f10.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f10.get());
  EXPECT_EQ(wanted(), onetime(11));
  feed({.incs = {{11, inc(11)}}});
  EXPECT_EQ(f12.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(wanted(), onetime(12));
  feed({.incs = {{12, inc(12)}}});
  ASSERT_EQ(f12.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f12.get(), osdc_errc::pool_does_not_exist);
}

TEST_F(MapIntake, WaitForOsdMapBlocksUntilTheEpoch) {
  ASSERT_NO_FATAL_FAILURE(start_at(10));
  engine->wait_for_osd_map(10);  // held already: returns at once
  auto waiting = std::async(std::launch::async, [&] { engine->wait_for_osd_map(11); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  feed({.incs = {{11, inc(11)}}});
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(engine->have_map(11));
  EXPECT_FALSE(engine->have_map(12));
}

TEST_F(MapIntake, ShutdownReleasesMapWaiters) {
  ASSERT_NO_FATAL_FAILURE(start_at(10));
  std::promise<bs::error_code> p;
  {
    std::unique_lock l(engine->rwlock);
    engine->_wait_for_new_map(Objecter::OpCompletion::make(
                                  ioc.get_executor(), [&](bs::error_code ec) { p.set_value(ec); }),
                              20);
  }
  auto blocked = std::async(std::launch::async, [&] { engine->wait_for_osd_map(30); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  engine->shutdown();
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), boost::asio::error::operation_aborted);
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
}

TEST_F(MapIntake, EpochBarrierOnlyRises) {
  ASSERT_NO_FATAL_FAILURE(start_at(10));
  engine->set_epoch_barrier(12);
  EXPECT_EQ(engine->get_epoch_barrier(), 12u);
  engine->set_epoch_barrier(11);
  EXPECT_EQ(engine->get_epoch_barrier(), 12u);
}

TEST_F(MapIntake, BlocklistEventsFromIncrementalsAndFullMaps) {
  ASSERT_NO_FATAL_FAILURE(start_at(10));
  entity_addr_t a, b, c;
  a.parse("127.0.0.1:7000/1");
  b.parse("127.0.0.1:7001/2");
  c.parse("127.0.0.1:7002/3");
  // Nothing is collected before the events are enabled.
  feed({.incs = {{11, inc(11, [&](OSDMap::Incremental& i) { i.blocklist_additions[c] = {}; })}}});
  engine->enable_blocklist_events();
  feed({.incs = {{12, inc(12, [&](OSDMap::Incremental& i) { i.blocklist_additions[a] = {}; })}}});
  auto m = map_at(14);
  m->blocklist_add(a, {});
  m->blocklist_add(b, {});
  m->blocklist_add(c, {});
  vesk::buffer::list bl;
  m->encode(bl);
  // Epoch 13 is older than the monitors keep: the full map 14 follows 12.
  feed({.fulls = {{14, bl}}, .oldest = 14});
  ASSERT_EQ(epoch(), 14u);
  std::set<entity_addr_t> got;
  engine->consume_blocklist_events(&got);
  // a came with incremental 12; of the full map's entries only b is new, since
  // c came with map 11, before the events were enabled.
  EXPECT_EQ(got, (std::set<entity_addr_t>{a, b}));
  std::set<entity_addr_t> again{c};
  engine->consume_blocklist_events(&again);
  EXPECT_EQ(again, std::set<entity_addr_t>{c});
}

TEST_F(MapIntake, PruneSnapcUsesTheOperationsOwnPool) {
  auto* op = new Objecter::Op(object_t("o"), object_locator_t(2), {}, 0,
                              Objecter::Op::OnFinish{}, nullptr);
  op->snapc.seq = 9;
  op->snapc.snaps = {snapid_t(9), snapid_t(5), snapid_t(3)};
  mempool::osdmap::map<std::int64_t, snap_interval_set_t> removed;
  removed[0].insert(snapid_t(9));  // another pool's removals change nothing
  engine->_prune_snapc(removed, op);
  EXPECT_EQ(op->snapc.snaps.size(), 3u);
  removed[2].insert(snapid_t(5));
  engine->_prune_snapc(removed, op);
  EXPECT_EQ(op->snapc.snaps, (std::vector<snapid_t>{snapid_t(9), snapid_t(3)}));
  op->put();
}

}  // namespace
