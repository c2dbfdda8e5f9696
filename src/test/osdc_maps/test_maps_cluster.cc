// The engine's map intake, latest-map checks, monitor requests and backoffs
// against the test cluster (VESK_CONF names its client configuration). The
// tests mark OSDs down, pause the cluster and make many epochs, so they run
// alone.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/perf_counters.h"
#include "osdc/Objecter.h"
#include "test/osdc/engine_client.h"

namespace {

using namespace std::chrono_literals;
using vesk::test::EngineClient;
using vesk::test::op_result;
namespace bs = boost::system;

constexpr auto deadline = EngineClient::deadline;

std::string pool_name(const char* what) { return fmt::format("mapmon-{}-{}", ::getpid(), what); }

// Runs f at scope exit (undoes what a test did to the shared cluster).
struct on_exit {
  std::function<void()> f;
  ~on_exit() {
    try {
      if (f) f();
    } catch (const std::exception&) {
      // A clean-up that cannot finish must not hide the test's own failure.
    }
  }
};

// Blocking forms of the engine's monitor requests. Each returns the error and
// what the engine's map said when the completion ran.
struct pool_result {
  bs::error_code ec;
  bool in_map = false;  // the pool was in the engine's map at completion
};

std::future<pool_result> create_pool(EngineClient& c, const std::string& name) {
  auto p = std::make_shared<std::promise<pool_result>>();
  auto f = p->get_future();
  c.engine->create_pool(name, Objecter::PoolOpCompletion::make(
                                  c.ioc.get_executor(), [&c, p, name](bs::error_code ec, vesk::buffer::list) {
                                    const bool in = c.engine->with_osdmap(
                                        [&](const OSDMap& m) { return m.lookup_pg_pool_name(name) >= 0; });
                                    p->set_value({ec, in});
                                  }));
  return f;
}

std::future<pool_result> delete_pool(EngineClient& c, const std::string& name) {
  auto p = std::make_shared<std::promise<pool_result>>();
  auto f = p->get_future();
  c.engine->delete_pool(name, Objecter::PoolOpCompletion::make(
                                  c.ioc.get_executor(), [&c, p, name](bs::error_code ec, vesk::buffer::list) {
                                    const bool in = c.engine->with_osdmap(
                                        [&](const OSDMap& m) { return m.lookup_pg_pool_name(name) >= 0; });
                                    p->set_value({ec, in});
                                  }));
  return f;
}

template <class T>
T get(std::future<T>& f, std::chrono::milliseconds limit = deadline) {
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no completion");
  return f.get();
}

bs::error_code wait_for_latest_map(EngineClient& c) {
  auto p = std::make_shared<std::promise<bs::error_code>>();
  auto f = p->get_future();
  c.engine->wait_for_latest_map(Objecter::OpCompletion::make(
      c.ioc.get_executor(), [p](bs::error_code ec) { p->set_value(ec); }));
  return get(f);
}

// (newest, oldest) epochs the monitors hold.
std::pair<std::uint64_t, std::uint64_t> map_versions(EngineClient& c) {
  auto p = std::make_shared<std::promise<std::tuple<bs::error_code, std::uint64_t, std::uint64_t>>>();
  auto f = p->get_future();
  c.monc->get_version("osdmap", [p](bs::error_code ec, std::uint64_t n, std::uint64_t o) {
    p->set_value({ec, n, o});
  });
  auto [ec, newest, oldest] = get(f);
  if (ec) throw std::runtime_error("get_version: " + ec.message());
  return {newest, oldest};
}

epoch_t epoch_of(EngineClient& c) {
  return c.engine->with_osdmap([](const OSDMap& m) { return m.get_epoch(); });
}

std::future<op_result> write_async(EngineClient& c, std::int64_t pool, const std::string& oid,
                                   ObjectOperation&& op) {
  auto p = std::make_shared<std::promise<op_result>>();
  auto f = p->get_future();
  c.engine->submit_write(object_t(oid), object_locator_t(pool), std::move(op), SnapContext(),
                         vesk::real_clock::now(), 0, c.completion(p));
  return f;
}

ObjectOperation append_op(const std::string& data) {
  ObjectOperation op;
  OSDOp& o = op.add_op(VESK_OSD_OP_APPEND);
  o.op.extent.length = data.size();
  o.indata.append(data);
  return op;
}

// A test hook of our daemon answers -EINVAL "unknown command prefix" until
// it exists.
bool hook_missing(int r, const std::string& rs) {
  return r == -EINVAL && rs.starts_with("unknown command prefix");
}

class MapsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineClient::have_cluster()) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
  }
};

TEST_F(MapsCluster, PoolsAreCreatedAndDeletedOnceTheEngineHoldsTheirEpoch) {
  EngineClient c;
  const std::string name = pool_name("life");
  auto created = create_pool(c, name);
  auto r = get(created);
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.in_map);

  // The map has it now: a second creation fails at once, without the monitors.
  const auto tid = c.engine->get_last_tid();
  auto again = create_pool(c, name);
  EXPECT_EQ(get(again).ec, osdc_errc::pool_already_exists);
  EXPECT_EQ(c.engine->get_last_tid(), tid);

  auto deleted = delete_pool(c, name);
  r = get(deleted);
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_FALSE(r.in_map);
  auto gone = delete_pool(c, name);
  EXPECT_EQ(get(gone).ec, osdc_errc::pool_does_not_exist);

  // By id the same.
  auto p = std::make_shared<std::promise<bs::error_code>>();
  auto f = p->get_future();
  c.engine->delete_pool(std::int64_t{987654}, Objecter::PoolOpCompletion::make(
                                                  c.ioc.get_executor(),
                                                  [p](bs::error_code ec, vesk::buffer::list) { p->set_value(ec); }));
  EXPECT_EQ(get(f), osdc_errc::pool_does_not_exist);
}

TEST_F(MapsCluster, PoolCreationResentAfterADroppedMonitorSessionSucceedsOnce) {
  EngineClient c;
  std::string rs;
  const int held = c.command(R"({"prefix":"test mon hold replies"})", &rs);
  if (hook_missing(held, rs)) GTEST_SKIP() << "daemon lacks the monitor hold hook";
  ASSERT_EQ(held, 0) << rs;
  on_exit release{[&] { c.command(R"({"prefix":"test mon release replies"})"); }};

  const std::string name = pool_name("resent");
  auto created = create_pool(c, name);
  // The monitor runs the creation and holds its answer; then the session
  // drops, and the engine sends the request again on the new one.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(c.command(fmt::format(R"({{"prefix":"test drop session","global_id":{}}})", c.global_id())), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(c.command(R"({"prefix":"test mon release replies"})"), 0);
  auto r = get(created);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.in_map);
  auto deleted = delete_pool(c, name);
  EXPECT_FALSE(get(deleted).ec);
}

TEST_F(MapsCluster, MonitorRequestsTimeOutWhileTheMonitorWithholdsReplies) {
  EngineClient c(std::vector<std::pair<std::string, std::string>>{{"talvo_mon_op_timeout", "1"}});
  std::string rs;
  const int held = c.command(R"({"prefix":"test mon hold replies"})", &rs);
  if (hook_missing(held, rs)) GTEST_SKIP() << "daemon lacks the monitor hold hook";
  ASSERT_EQ(held, 0) << rs;
  const std::string name = pool_name("timeout");
  on_exit cleanup{[&] {
    c.command(R"({"prefix":"test mon release replies"})");
    // The withheld creation did run: remove its pool.
    if (!wait_for_latest_map(c)) {
      auto f = delete_pool(c, name);
      f.wait_for(deadline);
    }
  }};

  const auto t0 = std::chrono::steady_clock::now();
  auto stats = std::make_shared<std::promise<bs::error_code>>();
  auto fs = stats->get_future();
  c.engine->get_pool_stats({"anything"}, Objecter::PoolStatCompletion::make(
                                              c.ioc.get_executor(),
                                              [stats](bs::error_code ec, auto, bool) { stats->set_value(ec); }));
  auto statfs = std::make_shared<std::promise<bs::error_code>>();
  auto ff = statfs->get_future();
  c.engine->get_fs_stats(boost::none, Objecter::StatfsCompletion::make(
                                          c.ioc.get_executor(),
                                          [statfs](bs::error_code ec, vesk_statfs) { statfs->set_value(ec); }));
  auto created = create_pool(c, name);

  for (auto ec : {get(fs), get(ff), get(created).ec}) {
    EXPECT_EQ(ec, bs::error_code(ETIMEDOUT, osd_category())) << ec.message();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(MapsCluster, StatisticsAndStatfsAnswer) {
  EngineClient c;
  const std::string name = pool_name("stats");
  c.pool = c.create_pool(name);
  on_exit cleanup{[&] { c.delete_pool(name); }};
  ASSERT_FALSE(c.write("obj", EngineClient::write_op("hello")).ec);

  auto stats = std::make_shared<std::promise<std::pair<bs::error_code, bool>>>();
  auto fs = stats->get_future();
  c.engine->get_pool_stats(
      {name}, Objecter::PoolStatCompletion::make(
                  c.ioc.get_executor(),
                  [stats, name](bs::error_code ec, boost::container::flat_map<std::string, pool_stat_t> m,
                                bool) { stats->set_value({ec, m.contains(name)}); }));
  auto [sec, has] = get(fs);
  EXPECT_FALSE(sec) << sec.message();
  EXPECT_TRUE(has);

  for (boost::optional<std::int64_t> pool : {boost::optional<std::int64_t>(), boost::optional<std::int64_t>(c.pool)}) {
    auto statfs = std::make_shared<std::promise<std::pair<bs::error_code, vesk_statfs>>>();
    auto ff = statfs->get_future();
    c.engine->get_fs_stats(pool, Objecter::StatfsCompletion::make(
                                     c.ioc.get_executor(), [statfs](bs::error_code ec, vesk_statfs st) {
                                       statfs->set_value({ec, st});
                                     }));
    auto [ec, st] = get(ff);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST_F(MapsCluster, OperationsOnPoolsTheEngineDoesNotKnowWaitForTheLatestMap) {
  EngineClient a;
  EngineClient b;
  const std::string name = pool_name("other");
  // b creates a pool that a's map does not show yet: a's write asks the
  // monitors for the newest epoch, waits for it and then goes through.
  const std::int64_t pool = b.create_pool(name);
  on_exit cleanup{[&] { b.delete_pool(name); }};
  ASSERT_LT(a.engine->with_osdmap([&](const OSDMap& m) { return m.lookup_pg_pool_name(name); }), 0);
  auto w = write_async(a, pool, "obj", EngineClient::write_op("hello"));
  EXPECT_FALSE(get(w).ec);

  // b deletes it; a still holds a map with the pool. Its next write fails
  // with "pool does not exist", and only once a's map has the deletion.
  auto deleted = delete_pool(b, name);
  ASSERT_FALSE(get(deleted).ec);
  const epoch_t deletion = epoch_of(b);
  ASSERT_GE(a.engine->with_osdmap([&](const OSDMap& m) { return m.lookup_pg_pool_name(name); }), 0);
  auto p = std::make_shared<std::promise<std::pair<bs::error_code, bool>>>();
  auto f = p->get_future();
  const auto t0 = std::chrono::steady_clock::now();
  a.engine->submit_write(object_t("obj"), object_locator_t(pool), EngineClient::write_op("again"),
                         SnapContext(), vesk::real_clock::now(), 0,
                         Objecter::OpCompletion::make(a.ioc.get_executor(), [&a, p, deletion](bs::error_code ec) {
                           p->set_value({ec, a.engine->have_map(deletion)});
                         }));
  auto [ec, had_deletion] = get(f);
  EXPECT_EQ(ec, osdc_errc::pool_does_not_exist) << ec.message();
  EXPECT_TRUE(had_deletion);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // A pool that never existed: it fails once a's map is the monitors' newest.
  const auto [newest, oldest] = map_versions(a);
  auto p2 = std::make_shared<std::promise<std::pair<bs::error_code, bool>>>();
  auto f2 = p2->get_future();
  a.engine->submit_write(object_t("obj"), object_locator_t(987654), EngineClient::write_op("x"),
                         SnapContext(), vesk::real_clock::now(), 0,
                         Objecter::OpCompletion::make(a.ioc.get_executor(), [&a, p2, n = newest](bs::error_code ec) {
                           p2->set_value({ec, a.engine->have_map(static_cast<epoch_t>(n))});
                         }));
  auto [ec2, had_newest] = get(f2);
  EXPECT_EQ(ec2, osdc_errc::pool_does_not_exist) << ec2.message();
  EXPECT_TRUE(had_newest);
}

TEST_F(MapsCluster, OperationInFlightOnAnOSDMarkedDownCompletesOnceOnTheNewPrimary) {
  // A short tick: the engine notices the unanswered operation quickly and
  // asks for a map.
  EngineClient c(std::vector<std::pair<std::string, std::string>>{
      {"objecter_tick_interval", "0.1"}, {"objecter_timeout", "0.3"}});
  const std::string name = pool_name("down");
  c.pool = c.create_pool(name);
  on_exit cleanup{[&] { c.delete_pool(name); }};
  const int p = c.primary_of("moving");
  ASSERT_GE(p, 0);
  std::string rs;
  const int held = c.command(fmt::format(R"({{"prefix":"test hold replies","osd":{},"oid":"moving"}})", p), &rs);
  if (hook_missing(held, rs)) GTEST_SKIP() << "daemon lacks the reply hold hook";
  ASSERT_EQ(held, 0) << rs;
  on_exit restore{[&] {
    c.command(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", p));
    c.command(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", p));
  }};

  auto w = write_async(c, c.pool, "moving", append_op("x"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(w.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(c.command(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", p)), 0);
  auto r = get(w);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_NE(c.primary_of("moving"), p);

  // Executed once, although the first OSD ran it too before it went down.
  vesk::buffer::list out;
  EXPECT_FALSE(c.read("moving", EngineClient::read_op(0, 100, &out)).ec);
  EXPECT_EQ(out.to_str(), "x");
}

// Each row: a map flag, and whether it holds writes and reads.
TEST_F(MapsCluster, PauseAndFullFlagsHoldOperationsUntilCleared) {
  EngineClient c;
  const std::string name = pool_name("pause");
  c.pool = c.create_pool(name);
  on_exit cleanup{[&] { c.delete_pool(name); }};
  ASSERT_FALSE(c.write("obj", EngineClient::write_op("data")).ec);
  const std::vector<std::tuple<const char*, bool, bool>> rows{
      {"pause", true, true}, {"pausewr", true, false}, {"pauserd", false, true}, {"full", true, false}};
  for (const auto& [key, writes_held, reads_held] : rows) {
    SCOPED_TRACE(key);
    ASSERT_EQ(c.command(fmt::format(R"({{"prefix":"osd set","key":"{}"}})", key)), 0);
    on_exit unset{[&, key = key] { c.command(fmt::format(R"({{"prefix":"osd unset","key":"{}"}})", key)); }};
    ASSERT_FALSE(wait_for_latest_map(c));

    auto w = write_async(c, c.pool, "obj", EngineClient::write_op("more"));
    auto p = std::make_shared<std::promise<op_result>>();
    auto r = p->get_future();
    c.engine->read(object_t("obj"), object_locator_t(c.pool), EngineClient::read_op(0, 4), vesk::head,
                   nullptr, 0, c.completion(p));
    const auto limit = writes_held || reads_held ? 500ms : 0ms;
    EXPECT_EQ(w.wait_for(writes_held ? limit : deadline),
              writes_held ? std::future_status::timeout : std::future_status::ready);
    EXPECT_EQ(r.wait_for(reads_held ? limit : deadline),
              reads_held ? std::future_status::timeout : std::future_status::ready);
    // Clearing the flag sends what it held.
    ASSERT_EQ(c.command(fmt::format(R"({{"prefix":"osd unset","key":"{}"}})", key)), 0);
    EXPECT_FALSE(get(w).ec);
    EXPECT_FALSE(get(r).ec);
  }
}

TEST_F(MapsCluster, BackoffHoldsOperationsOnItsRangeUntilUnblocked) {
  EngineClient c;
  const std::string name = pool_name("backoff");
  c.pool = c.create_pool(name);
  on_exit cleanup{[&] { c.delete_pool(name); }};
  ASSERT_FALSE(c.write("blocked", EngineClient::write_op("a")).ec);  // opens the session
  auto pg_of = [&](const std::string& oid) {
    return c.engine->with_osdmap([&](const OSDMap& m) {
      pg_t raw;
      m.object_locator_to_pg(object_t(oid), object_locator_t(c.pool), raw);
      return m.raw_pg_to_pg(raw);
    });
  };
  const pg_t pg = pg_of("blocked");
  const int p = c.primary_of("blocked");
  // An object of another placement group is not held: on the same OSD when
  // the pool has such a group there.
  std::string other;
  for (int i = 0; i < 1000 && other.empty(); ++i) {
    auto o = fmt::format("free-{}", i);
    if (pg_of(o) != pg && c.primary_of(o) == p) other = o;
  }
  for (int i = 0; i < 1000 && other.empty(); ++i) {
    auto o = fmt::format("free-{}", i);
    if (pg_of(o) != pg) other = o;
  }
  ASSERT_FALSE(other.empty());
  ASSERT_FALSE(c.write(other, EngineClient::write_op("a")).ec);

  std::string rs;
  const int r = c.command(
      fmt::format(R"({{"prefix":"test backoff block","osd":{},"pgid":"{}.{:x}"}})", p, c.pool, pg.ps()),
      &rs);
  if (hook_missing(r, rs)) GTEST_SKIP() << "daemon lacks the backoff hook";
  ASSERT_EQ(r, 0) << rs;
  on_exit unblock{[&] { c.command(fmt::format(R"({{"prefix":"test backoff unblock","osd":{}}})", p)); }};
  std::this_thread::sleep_for(200ms);  // the block reaches the engine

  auto w = write_async(c, c.pool, "blocked", EngineClient::write_op("b"));
  EXPECT_FALSE(c.write(other, EngineClient::write_op("b")).ec);
  EXPECT_EQ(w.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(c.command(fmt::format(R"({{"prefix":"test backoff unblock","osd":{}}})", p)), 0);
  auto res = get(w);
  EXPECT_FALSE(res.ec) << res.ec.message();
}

TEST_F(MapsCluster, AnEngineBehindTheKeptEpochsCatchesUp) {
  EngineClient c;
  const epoch_t start = epoch_of(c);
  // The engine follows no maps while idle. Make epochs (each blocklist change
  // is one) until the monitors no longer keep the one after the engine's.
  const std::string add = R"({"prefix":"osd blocklist","blocklistop":"add","addr":"10.1.2.3:4567/89"})";
  const std::string rm = R"({"prefix":"osd blocklist","blocklistop":"rm","addr":"10.1.2.3:4567/89"})";
  for (int i = 0;; ++i) {
    const auto [newest, oldest] = map_versions(c);
    if (oldest > start + 1) break;
    ASSERT_LT(i, 200) << "the monitors keep more epochs than this test makes";
    for (int k = 0; k < 5; ++k) {
      ASSERT_EQ(c.command(add), 0);
      ASSERT_EQ(c.command(rm), 0);
    }
  }
  ASSERT_EQ(epoch_of(c), start);
  const auto [newest, oldest] = map_versions(c);
  const auto fulls = c.engine->logger->get(l_osdc_map_full);
  ASSERT_FALSE(wait_for_latest_map(c));
  EXPECT_GE(epoch_of(c), newest);
  // It jumped over the epochs no longer kept with a full map.
  EXPECT_GT(c.engine->logger->get(l_osdc_map_full), fulls);
}

TEST_F(MapsCluster, BlocklistSelfAddsAndRemovesTheClientsAddress) {
  EngineClient c;
  const auto addrs = c.msgr->get_myaddrs();
  ASSERT_FALSE(addrs.empty());
  const entity_addr_t me = addrs.front();
  auto listed = [&] {
    return c.engine->with_osdmap([&](const OSDMap& m) { return m.is_blocklisted(me); });
  };
  // The command has no answer to wait for: follow the maps until it shows.
  auto until = [&](bool want) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (listed() != want && std::chrono::steady_clock::now() < end) {
      if (wait_for_latest_map(c)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return listed() == want;
  };
  c.engine->blocklist_self(true);
  EXPECT_TRUE(until(true)) << me;
  c.engine->blocklist_self(false);
  EXPECT_TRUE(until(false)) << me;
}

}  // namespace
