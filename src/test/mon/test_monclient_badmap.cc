// Fetching the monitor map and configuration from monitors that authenticate
// the client and then send a monitor map that is of no use: the client ends
// that session and tries the next monitor, and fails with -EBADMSG once every
// monitor did so, within seconds rather than after the mount timeout.
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "mon/MonClient.h"
#include "test/mon/monc_test_peers.h"

namespace {

using namespace msgr_test;
using monc_test::FakeMon;

TEST(MonClientBadMap, TheNextMonitorIsTriedAndTheFetchFailsOnceEveryMapWasBad) {
  using K = FakeMon::map_kind;
  struct tc {
    const char* name;
    std::vector<K> mons;
    int want;
  };
  const tc cases[] = {
      {"one monitor, undecodable map", {K::undecodable}, -EBADMSG},
      {"one monitor, map without monitors", {K::no_monitors}, -EBADMSG},
      {"two monitors, both undecodable", {K::undecodable, K::undecodable}, -EBADMSG},
      {"undecodable, then good", {K::undecodable, K::good}, 0},
      {"good, then undecodable", {K::good, K::undecodable}, 0},
  };
  vesk::test::TempDir dir;
  const std::string keyring = write_keyring(dir, "monc-badmap", vesk::auth::generate_secret());
  int bad_tried_before_good = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::unique_ptr<FakeMon>> mons;
    std::string hosts;
    for (auto k : t.mons) {
      mons.push_back(std::make_unique<FakeMon>(keyring, k));
      hosts += (hosts.empty() ? "" : ",") + mons.back()->addr();
    }
    // The mount timeout is far longer than the test's bound: only ending the
    // session on the bad map can finish the fetch in time.
    auto ctx = make_context(VESK_ENTITY_TYPE_CLIENT, keyring,
                            {{"mon_host", hosts}, {"client_mount_timeout", "300"}});
    boost::asio::io_context ioc;
    MonClient monc(ctx.get(), ioc);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(monc.get_monmap_and_config(), t.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the fetch took too long";
    if (t.want == 0) {
      for (auto& m : mons)
        if (m->kind == K::undecodable) bad_tried_before_good += m->auths.load();
    } else {
      for (auto& m : mons) EXPECT_GE(m->auths.load(), 1) << "a monitor was not tried";
    }
  }
  // Whichever monitor is tried first, one of the orders went through the
  // bad one to the good one.
  EXPECT_GE(bad_tried_before_good, 1);
}

}  // namespace
