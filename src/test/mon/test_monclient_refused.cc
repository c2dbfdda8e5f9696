// Fetching the monitor map and configuration when no monitor is there: the
// fetch fails as soon as every monitor refused, not after the mount timeout.
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "mon/MonClient.h"
#include "test/mon/monc_test_peers.h"
#include "test/msg/msgr_test_util.h"

namespace {

using monc_test::ClosedPort;
using monc_test::SilentPort;

// The fetch ends as soon as every monitor refused, and says so naming the
// monitor tried last, as the line for a silent one does.
TEST(MonClientRefused, FetchFailsOnceEveryMonitorRefused) {
  vesk::test::TempDir dir;
  for (int mons : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} monitor(s)", mons));
    std::vector<ClosedPort> ports(mons);
    std::string hosts;
    for (auto& p : ports) {
      ASSERT_NE(p.port, 0);
      hosts += fmt::format("{}127.0.0.1:{}", hosts.empty() ? "" : ",", p.port);
    }
    const std::string keyring =
        msgr_test::write_keyring(dir, "monc-refused", vesk::auth::generate_secret());
    // The mount timeout is longer than the test's own: only the refusals can
    // end the fetch in time.
    auto ctx = msgr_test::make_context(
        VESK_ENTITY_TYPE_CLIENT, keyring,
        {{"mon_host", hosts}, {"client_mount_timeout", "300"}, {"debug_monc", "10"}});
    msgr_test::LogCapture log(ctx.get(), dir.path().string(), "monc-refused");
    boost::asio::io_context ioc;
    MonClient monc(ctx.get(), ioc);
    EXPECT_EQ(monc.get_monmap_and_config(), -ECONNREFUSED);
    const std::string text = log.text();
    const auto line = text.find("every monitor refused the connection (the last, monitor ");
    ASSERT_NE(line, std::string::npos) << text;
    // "_reopen_session rank <rank> <address>", traced as each monitor is tried.
    const auto tried = text.rfind("_reopen_session rank ", line);
    ASSERT_NE(tried, std::string::npos) << text;
    std::istringstream words(text.substr(tried, text.find('\n', tried) - tried));
    std::string traced, rank_word, rank, addr;
    words >> traced >> rank_word >> rank >> addr;
    EXPECT_NE(text.substr(line, text.find('\n', line) - line).find(" at " + addr + ": "), std::string::npos)
        << "the line does not name " << addr << ", tried last:\n" << text;
  }
}

// A monitor that takes the connection and never answers is no refusal: the
// fetch ends after the handshake timeout with a timeout, and the log names
// that monitor's address.
TEST(MonClientRefused, SilentMonitorTimesOutAndIsNamed) {
  SilentPort silent;
  ClosedPort closed;
  ASSERT_NE(silent.port, 0);
  ASSERT_NE(closed.port, 0);
  const std::string silent_addr = fmt::format("127.0.0.1:{}", silent.port);
  vesk::test::TempDir dir;
  const std::string log = dir / "monc-silent.log";
  const std::string keyring = msgr_test::write_keyring(dir, "monc-silent", vesk::auth::generate_secret());
  auto ctx = msgr_test::make_context(
      VESK_ENTITY_TYPE_CLIENT, keyring,
      {{"mon_host", fmt::format("{},127.0.0.1:{}", silent_addr, closed.port)},
       {"client_mount_timeout", "300"},
       {"msgr_handshake_timeout", "0.5"},
       {"log_file", log},
       {"log_to_stderr", "false"}});
  ctx->_log->reopen_log_file();
  boost::asio::io_context ioc;
  MonClient monc(ctx.get(), ioc);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(monc.get_monmap_and_config(), -ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30))
      << "the handshake timeout, not the mount timeout, ends the fetch";
  ctx->_log->flush();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(silent_addr + " accepted the connection but did not answer"),
            std::string::npos)
      << text;
}

}  // namespace
