// The engine's reconnects against peers on loopback that never let a request
// through: one that refuses every connect, and one whose every connection is
// tampered with, so that each ends at its first frame. The engine's only OSD
// is the peer; the tests count the sessions it opens.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/perf_counters.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"
#include "test/msg/msgr_test_util.h"
#include "test/osdmap/map_builder.h"
#include "test/support/frame_relay.h"
#include "test/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using msgr_test::context_ref;

// A loopback port that refuses every connect: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr.parse(("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))).c_str());
  }
  ~RefusingPort() { ::close(fd); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  const int fd;
  entity_addr_t addr;
};

class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring = msgr_test::write_keyring(dir, "reconnect",
                                       vesk::auth::generate_secret());
    io = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    if (engine && engine->initialized) engine->shutdown();
    for (Messenger* m : {client.get(), server.get()}) {
      if (!m) continue;
      m->shutdown();
      m->wait();
    }
    engine.reset();
    monc.reset();
    client.reset();
    server.reset();
    work.reset();
    io.join();
  }

  // A messenger that speaks for OSD 0 and drops whatever reaches it.
  entity_addr_t start_server() {
    server_ctx = msgr_test::make_context(VESK_ENTITY_TYPE_OSD, keyring);
    server.reset(Messenger::create(server_ctx.get(), entity_name_t::OSD(0), "osd", 0));
    server->set_default_policy(Messenger::Policy::stateless_server(0));
    entity_addr_t a;
    EXPECT_TRUE(a.parse("127.0.0.1:0"));
    EXPECT_EQ(server->bind(a), 0);
    server->add_dispatcher_tail(&sink);
    server->start();
    return server->get_myaddr();
  }

  // An engine whose map has one OSD, at osd_addr, that holds every object,
  // with one write in flight to it.
  void start_engine(const entity_addr_t& osd_addr) {
    client_ctx = msgr_test::make_context(VESK_ENTITY_TYPE_CLIENT, keyring);
    client.reset(Messenger::create_client_messenger(client_ctx.get(), "reconnect"));
    ASSERT_TRUE(client);
    client->set_myname(entity_name_t::CLIENT(4100));
    monc = std::make_unique<MonClient>(client_ctx.get(), ioc);
    monc->set_messenger(client.get());
    engine = std::make_unique<Objecter>(client_ctx.get(), client.get(), monc.get(), ioc);
    engine->init();
    client->add_dispatcher_tail(engine.get());
    client->start();
    auto m = test_map::build_map(1, 1, 8, 1);
    m->set_addrs(0, entity_addrvec_t(osd_addr), entity_addrvec_t(osd_addr));
    m->finalize();
    engine->start(m.get());
    ObjectOperation op;
    OSDOp& w = op.add_op(VESK_OSD_OP_WRITE);
    w.op.extent.length = 4;
    w.indata.append(std::string_view("data"));
    engine->submit_write(object_t("obj"), object_locator_t(1), std::move(op), SnapContext(),
                         vesk::real_clock::now(), 0,
                         Objecter::OpCompletion::make(ioc.get_executor(), [](auto) {}));
  }

  std::uint64_t opens() { return engine->logger->get(l_osdc_osd_session_open); }

  // The sessions opened during `window` (the first included), or as many
  // as were opened when they passed `most`, which ends the watch early.
  std::uint64_t opens_within(std::chrono::milliseconds window, std::uint64_t most) {
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until && opens() <= most) {
      std::this_thread::sleep_for(10ms);
    }
    return opens();
  }

  vesk::test::TempDir dir;
  std::string keyring;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io;
  context_ref server_ctx, client_ctx;
  msgr_test::Recorder sink{nullptr, "osd"};
  std::unique_ptr<Messenger> server;
  std::unique_ptr<Messenger> client;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Objecter> engine;
};

// Without a backoff the engine opened a session every 100 ms for ever; with
// it, the waits double from 100 ms: at most 7 opens in 3 s.
TEST_F(Reconnect, AnOsdThatRefusesIsTriedAgainLessAndLessOften) {
  RefusingPort port;
  start_engine(port.addr);
  const std::uint64_t n = opens_within(3s, 12);
  EXPECT_GE(n, 3u) << "the session keeps trying";
  EXPECT_LE(n, 10u) << "sessions opened in 3 s against a refusing OSD";
}

// Without a backoff every reset reconnected at once, some hundreds of times
// a second; with it, the first reconnect is at once and the next ones wait
// from 100 ms up.
TEST_F(Reconnect, AnOsdWhoseEveryFrameIsForgedIsReconnectedLessAndLessOften) {
  using vesk::test::FrameRelay;
  FrameRelay relay(start_server(), FrameRelay::attack::change, FrameRelay::way::to_server, 0);
  relay.tamper_with_every_connection();
  start_engine(relay.addrs().v.front());
  const std::uint64_t n = opens_within(3s, 12);
  EXPECT_TRUE(relay.attacked());
  EXPECT_GE(n, 3u) << "the session keeps trying";
  EXPECT_LE(n, 10u) << "sessions opened in 3 s against an OSD whose frames are all forged";
}

}  // namespace
