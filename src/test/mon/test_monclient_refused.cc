// Fetching the monitor map and configuration when no monitor is there: the
// fetch fails as soon as every monitor refused, not after the mount timeout.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "mon/MonClient.h"
#include "test/msg/msgr_test_util.h"

namespace {

// A loopback port that is bound but does not listen: connecting to it is
// refused. Closed with the object.
struct ClosedPort {
  int fd = -1;
  int port = 0;
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() { ::close(fd); }
};

TEST(MonClientRefused, FetchFailsOnceEveryMonitorRefused) {
  for (int mons : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} monitor(s)", mons));
    std::vector<ClosedPort> ports(mons);
    std::string hosts;
    for (auto& p : ports) {
      ASSERT_NE(p.port, 0);
      hosts += fmt::format("{}127.0.0.1:{}", hosts.empty() ? "" : ",", p.port);
    }
    const std::string keyring =
        msgr_test::write_keyring(testing::TempDir(), "monc-refused", vesk::auth::generate_secret());
    // The mount timeout is longer than the test's own: only the refusals can
    // end the fetch in time.
    auto ctx = msgr_test::make_context(VESK_ENTITY_TYPE_CLIENT, keyring,
                                       {{"mon_host", hosts}, {"client_mount_timeout", "300"}});
    boost::asio::io_context ioc;
    MonClient monc(ctx.get(), ioc);
    EXPECT_EQ(monc.get_monmap_and_config(), -ECONNREFUSED);
  }
}

}  // namespace
