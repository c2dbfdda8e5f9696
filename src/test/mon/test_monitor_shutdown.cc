// The monitor on the network, in this process: shutting it down while its
// periodic tick runs.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "cluster/monitor.h"
#include "cluster/osdmap_codec.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "test/msg/msgr_test_util.h"

namespace {

using namespace std::chrono_literals;

bool on_timer_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return std::strcmp(name, "vesk_timer") == 0;
}

// A map listener that holds the timer thread, once, until released.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;  // guarded by lock
  bool open = false;     // guarded by lock

  void pass() {
    if (!on_timer_thread()) return;
    std::unique_lock l(lock);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool wait_entered(std::chrono::seconds d) {
    std::unique_lock l(lock);
    return cv.wait_for(l, d, [&] { return entered; });
  }
  void release() {
    std::scoped_lock l(lock);
    open = true;
    cv.notify_all();
  }
};

// A tick that publishes a map (a blocklist entry expired) calls the map
// listeners on the timer thread; shutting down meanwhile used to take the
// timer away under the running tick, which then re-armed through it.
TEST(MonitorShutdown, WhileTickRuns) {
  vesk::test::TempDir dir;
  const std::string keyring = msgr_test::write_keyring(dir, "mon-shutdown", vesk::auth::generate_secret());
  auto server = msgr_test::make_context(VESK_ENTITY_TYPE_MON, keyring);
  vesk::cluster::MonitorCore::options opts;
  opts.fsid = uuid_d::generate_random();
  opts.num_osds = 1;
  vesk::cluster::Monitor mon(server.get(), opts, vesk::cluster::make_osdmap_codec());
  ASSERT_EQ(mon.start(0), 0);
  Gate gate;
  mon.add_map_listener(
      [&gate](std::uint32_t, const vesk::buffer::list&, const vesk::buffer::list&) { gate.pass(); });

  // A client adds a blocklist entry that has expired by the next tick.
  auto client = msgr_test::make_context(VESK_ENTITY_TYPE_CLIENT, keyring, {{"mon_host", mon.get_addr()}});
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  auto monc = std::make_unique<MonClient>(client.get(), ioc);
  std::unique_ptr<Messenger> msgr(Messenger::create_client_messenger(client.get(), "mon_shutdown_test"));
  ASSERT_EQ(monc->build_initial_monmap(), 0);
  monc->set_messenger(msgr.get());
  msgr->start();
  monc->init();
  ASSERT_EQ(monc->authenticate(10), 0);
  std::promise<int> done;
  monc->start_mon_command(
      {R"({"prefix":"osd blocklist","blocklistop":"add","addr":"127.0.0.1:1/1","expire":0.0})"}, {},
      [&done](boost::system::error_code ec, std::string, vesk::buffer::list) {
        done.set_value(ec ? -ec.value() : 0);
      });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(f.get(), 0);
  monc->shutdown();
  msgr->shutdown();
  msgr->wait();
  work.reset();
  io.join();

  ASSERT_TRUE(gate.wait_entered(10s));
  std::thread stopper([&] { mon.shutdown(); });
  // Gives shutdown the time to reach the timer; it must then wait for the
  // tick, whatever the order.
  std::this_thread::sleep_for(300ms);
  gate.release();
  stopper.join();
}

}  // namespace
