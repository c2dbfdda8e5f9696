// Authenticating with monitors as a mount does (fetching the monitor map and
// the configuration): a handshake corrupted on the way is tried again, a
// wrong key still fails within about a second, and what a monitor sends
// reaches the log escaped.
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "mon/MonClient.h"
#include "msg/frames.h"
#include "test/mon/monc_test_peers.h"
#include "test/msg/msgr_test_util.h"
#include "test/support/frame_relay.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using monc_test::ClosedPort;
using monc_test::FakeMon;
using msgr_test::LogCapture;
using vesk::test::FrameRelay;
namespace wire = vesk::msgr::wire;

// The "ip:port" a client configuration names for a relay.
std::string host_of(const FrameRelay& r) {
  return fmt::format("127.0.0.1:{}", r.addrs().front().get_port());
}

class MonClientAuth : public testing::Test {
 protected:
  void SetUp() override {
    keyring = msgr_test::write_keyring(dir, "monc-auth", vesk::auth::generate_secret());
  }

  // A client context for `hosts` that holds the key of `ring`. A mount
  // timeout longer than the test's bounds: only the monitors' answers can
  // end a fetch in time.
  static msgr_test::context_ref client(const std::string& ring, const std::string& hosts) {
    return msgr_test::make_context(
        VESK_ENTITY_TYPE_CLIENT, ring,
        {{"mon_host", hosts}, {"client_mount_timeout", "20"}, {"debug_monc", "10"}});
  }

  vesk::test::TempDir dir;
  std::string keyring;
};

// One bit flipped on the way, in either end's hello or proof, makes the
// proofs differ once: the client hunts on and gets through on the next try.
TEST_F(MonClientAuth, AHandshakeCorruptedOnTheWayIsTriedAgain) {
  using W = FrameRelay::way;
  struct tc {
    const char* name;
    W way;
    std::size_t at;  // the byte of that direction's handshake
  };
  const tc cases[] = {
      {"the challenge in our hello", W::to_server, wire::hello_len - 1},
      {"our proof", W::to_server, wire::hello_len + 5},
      {"the challenge in the monitor's hello", W::to_client, wire::hello_len - 1},
      {"the monitor's proof", W::to_client, wire::hello_len + 1 + 5},
  };
  FakeMon mon(keyring, FakeMon::map_kind::good);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    FrameRelay relay(mon.entity_addr(), FrameRelay::attack::flip_handshake_bit, t.way, t.at);
    auto ctx = client(keyring, host_of(relay));
    boost::asio::io_context ioc;
    MonClient monc(ctx.get(), ioc);
    EXPECT_EQ(monc.get_monmap_and_config(), 0);
    EXPECT_TRUE(relay.attacked());
    EXPECT_GE(relay.connections(), 2) << "the corrupted handshake was not the one that failed";
  }
}

// A key that no monitor takes fails the fetch with EACCES and one clear line
// once every monitor turned it down a few times in a row (a monitor that
// cannot be reached does not hold that up), within about a second.
TEST_F(MonClientAuth, AWrongKeyFailsOnceEveryMonitorTurnedItDownAFewTimes) {
  struct tc {
    const char* name;
    int monitors;
    bool one_refuses_connections;
  };
  const tc cases[] = {
      {"one monitor", 1, false},
      {"three monitors", 3, false},
      {"a monitor, and another that refuses connections", 1, true},
  };
  const std::string wrong =
      msgr_test::write_keyring(dir, "monc-auth-wrong", vesk::auth::generate_secret());
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::unique_ptr<FakeMon>> mons;
    std::vector<std::unique_ptr<FrameRelay>> relays;  // count the attempts at each
    std::string hosts;
    for (int i = 0; i < t.monitors; ++i) {
      mons.push_back(std::make_unique<FakeMon>(keyring, FakeMon::map_kind::good));
      relays.push_back(std::make_unique<FrameRelay>(mons.back()->entity_addr(), FrameRelay::attack::none,
                                                    FrameRelay::way::to_server, 0));
      hosts += (hosts.empty() ? "" : ",") + host_of(*relays.back());
    }
    ClosedPort closed;
    if (t.one_refuses_connections) hosts += fmt::format(",127.0.0.1:{}", closed.port);
    auto ctx = client(wrong, hosts);
    LogCapture log(ctx.get(), dir.path().string(), "monc-auth-wrong");
    boost::asio::io_context ioc;
    MonClient monc(ctx.get(), ioc);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(monc.get_monmap_and_config(), -EACCES);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(took, 2s) << "a wrong key took " << took.count() << " ms to fail";
    for (const auto& r : relays) EXPECT_GE(r->connections(), 3) << "a monitor was given up on too soon";
    EXPECT_NE(log.text().find("authentication with the monitor failed: " +
                              make_error_code(vesk::msgr::errc::auth_rejected).message()),
              std::string::npos)
        << log.text();
    for (const auto& m : mons) EXPECT_EQ(m->auths.load(), 0);
  }
  std::remove(wrong.c_str());
}

// Strings a monitor sends (its refusal of the session, its name in its map,
// the configuration keys it hands out) reach the log with their control
// characters escaped.
TEST_F(MonClientAuth, WhatAMonitorSendsReachesTheLogEscaped) {
  const std::string hostile = "x\r\n0 monc: forged\x1b[2J\0"s;
  const std::string shown = "x\\x0d\\x0a0 monc: forged\\x1b[2J\\x00";
  struct tc {
    const char* name;
    std::string refusal, mon_name, config_key;  // what the monitor says; empty: as usual
    int want;
    std::string logged;
  };
  const tc cases[] = {
      {"its refusal of the session", hostile, "", "", -EPERM,
       "the monitor refused the session: " + shown + " ("},
      {"its name in its map", "", hostile, "", 0, "[" + shown + "=127.0.0.1:"},
      {"a configuration key it hands out", "", "", hostile, 0, "skipping key \"" + shown + "\""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    FakeMon::answers says;
    says.refusal = t.refusal;
    if (!t.mon_name.empty()) says.name = t.mon_name;
    if (!t.config_key.empty()) says.config = {{t.config_key, "1"}};
    FakeMon mon(keyring, says);
    auto ctx = client(keyring, mon.addr());
    LogCapture log(ctx.get(), dir.path().string(), "monc-auth-escaped");
    boost::asio::io_context ioc;
    MonClient monc(ctx.get(), ioc);
    EXPECT_EQ(monc.get_monmap_and_config(), t.want);
    const std::string text = log.text();
    EXPECT_NE(text.find(t.logged), std::string::npos) << text;
    EXPECT_EQ(msgr_test::unprintable_at(text), std::string::npos) << text;
  }
}

}  // namespace
