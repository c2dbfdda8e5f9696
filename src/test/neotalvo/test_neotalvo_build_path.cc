// The two ways a build ends: the engine already holds a cluster map, or the
// build waits for the first one (the monitor's "test delay first map" hook
// holds it back). The hook delays whichever new client subscribes next: when
// a client beside (a stress client) takes it, the test's own map comes at
// once, and the test arms the hook again and builds anew.
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "messages/MMgrMap.h"
#include "messages/MOSDMap.h"
#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "neotalvo/detail/TALVOImpl.h"
#include "test/support/cluster_fixture.h"

using namespace std::literals;
using boost::system::error_code;
using neotalvo::TALVO;
namespace be = boost::system::errc;

namespace {

constexpr auto test_deadline = 60s;

// Builds one handle through the bootstrap object and the final step of
// build, so that the test decides whether the engine has its map first.
struct BuildPath : vesk::test::ClusterTest {
  boost::intrusive_ptr<vesk::common::VeskContext> make_context() {
    VeskInitParameters ip;
    boost::intrusive_ptr<vesk::common::VeskContext> c(
        common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0), false);
    EXPECT_EQ(0, c->_conf.parse_config_files(nullptr, nullptr, 0));
    common_init_finish(c.get());
    return c;
  }
  static std::uint32_t epoch_of(Objecter* e) {
    return e->with_osdmap([](const OSDMap& m) { return m.get_epoch(); });
  }
};

TEST_F(BuildPath, MapAlreadyThere) {
  boost::asio::io_context ioc;
  auto boot = std::make_unique<neotalvo::detail::TALVO>(ioc, make_context());
  Objecter* engine = boot->engine.get();
  const auto until = std::chrono::steady_clock::now() + vesk::test::deadline;
  while (epoch_of(engine) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(0u, epoch_of(engine));
  {
    std::scoped_lock l(boot->monitor_client.monc_lock);
    EXPECT_EQ(static_cast<int>(boot->monitor_client.get_global_id()), boot->get_instance_id());
  }
  // As the last dispatcher it consumes cluster maps, and only them.
  auto map = vesk::make_message<MOSDMap>();
  auto mgr = vesk::make_message<MMgrMap>();
  EXPECT_TRUE(boot->ms_dispatch2(map));
  EXPECT_FALSE(boot->ms_dispatch2(mgr));
  EXPECT_EQ(1, map->get_nref());
  EXPECT_EQ(1, mgr->get_nref());
  std::optional<TALVO> r;
  bool inside = true, ran_inside = false;
  std::thread::id ran_on;
  neotalvo::detail::finish_build(
      std::make_unique<neotalvo::detail::NeoClient>(std::move(boot)),
      TALVO::BuildComp::make(ioc.get_executor(), [&](error_code ec, TALVO h) {
        ran_inside = inside;
        ran_on = std::this_thread::get_id();
        EXPECT_FALSE(ec);
        r.emplace(std::move(h));
      }));
  inside = false;
  ioc.run_for(test_deadline);
  EXPECT_FALSE(ran_inside);
  ASSERT_TRUE(r);
  // Reached through the system executor, then handed to the caller's.
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
}

// Tries this often before concluding that the hook does not hold the
// test's own first map.
constexpr int hook_attempts = 5;

TEST_F(BuildPath, WaitsForTheFirstMap) {
  std::chrono::steady_clock::duration took{};
  for (int attempt = 0; attempt < hook_attempts && took < 700ms; ++attempt) {
    if (command(R"({"prefix":"test delay first map","ms":800})") == -EINVAL) {
      GTEST_SKIP() << "the cluster has no \"test delay first map\" hook";
    }
    boost::asio::io_context ioc;
    const auto start = std::chrono::steady_clock::now();
    auto boot = std::make_unique<neotalvo::detail::TALVO>(ioc, make_context());
    Objecter* engine = boot->engine.get();
    std::optional<TALVO> r;
    neotalvo::detail::finish_build(
        std::make_unique<neotalvo::detail::NeoClient>(std::move(boot)),
        TALVO::BuildComp::make(ioc.get_executor(), [&](error_code ec, TALVO h) {
          EXPECT_FALSE(ec);
          EXPECT_NE(0u, epoch_of(engine)) << "the build ended before the first map";
          r.emplace(std::move(h));
        }));
    ioc.run_for(test_deadline);
    ASSERT_TRUE(r) << "the build did not end within " << test_deadline.count() << " s";
    took = std::chrono::steady_clock::now() - start;
  }
  EXPECT_GE(took, 700ms) << "no build waited for its held first map in " << hook_attempts
                         << " attempts";
}

TEST_F(BuildPath, AnErrorHandedToTheContinuationReachesTheCaller) {
  bool waited = false;
  for (int attempt = 0; attempt < hook_attempts && !waited; ++attempt) {
    if (command(R"({"prefix":"test delay first map","ms":800})") == -EINVAL) {
      GTEST_SKIP() << "the cluster has no \"test delay first map\" hook";
    }
    boost::asio::io_context ioc;
    auto boot = std::make_unique<neotalvo::detail::TALVO>(ioc, make_context());
    Objecter* engine = boot->engine.get();
    int calls = 0;
    error_code got;
    neotalvo::detail::finish_build(
        std::make_unique<neotalvo::detail::NeoClient>(std::move(boot)),
        TALVO::BuildComp::make(ioc.get_executor(), [&](error_code ec, TALVO) {
          ++calls;
          got = ec;
        }));
    {
      std::unique_lock l(engine->rwlock);
      // No waiter: the first map came at once, the hook went to another
      // client.
      waited = engine->waiting_for_map[0].size() == 1;
      if (waited) engine->waiting_for_map[0].back().second = make_error_code(be::io_error);
    }
    ioc.run_for(test_deadline);
    EXPECT_EQ(1, calls);
    if (waited) {
      EXPECT_TRUE(got == be::io_error) << got.message();
    }
  }
  EXPECT_TRUE(waited) << "no build waited for its held first map in " << hook_attempts
                      << " attempts";
}

}  // namespace
