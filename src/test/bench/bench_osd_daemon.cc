// The same small writes and reads against the OSDs of a running cluster
// daemon (scripts/cluster.sh start; VESK_CONF names its client
// configuration), through 1 and 16 connections with one request in flight
// on each, and through one connection with 16 in flight, driven as in
// bench_osd.cc. Without VESK_CONF these
// benchmarks report an error and measure nothing.
//   VESK_CONF=build/cluster/vesk.conf build/src/test/bench/bench_osd --benchmark_filter=Daemon
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/vesk_context.h"
#include "include/osd_ops.h"
#include "messages/MOSDMap.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/op_names.h"
#include "mon/MonClient.h"
#include "msg/Connection.h"
#include "msg/Messenger.h"
#include "osd/OSDMap.h"
#include "test/bench/osd_loop.h"

namespace {

constexpr unsigned kPayload = 128;

// Takes the replies by fast dispatch and the maps and pool replies by the
// normal one.
class DaemonClient : public Dispatcher {
 public:
  DaemonClient(vesk::common::VeskContext* vct, osd_bench::closed_loop& loop)
      : Dispatcher(vct), loop(loop) {}
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override {
    return m->get_type() == VESK_MSG_OSD_OPREPLY;
  }
  void ms_fast_dispatch(Message* m) override {
    Message::ref r(m, false);
    loop.on_reply(r->get_connection().get());
  }
  bool ms_dispatch(Message* m) override {
    std::lock_guard l(lock);
    if (m->get_type() == VESK_MSG_OSD_MAP) {
      maps.emplace_back(static_cast<MOSDMap*>(m), false);
    } else if (m->get_type() == VESK_MSG_POOLOP_REPLY) {
      pool_epoch = static_cast<MPoolOpReply*>(m)->epoch;
      m->put();
    } else {
      return false;
    }
    cv.notify_all();
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

  template <class P>
  bool wait(P pred) {
    std::unique_lock l(lock);
    return cv.wait_for(l, std::chrono::seconds(30), pred);
  }

  osd_bench::closed_loop& loop;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<boost::intrusive_ptr<MOSDMap>> maps;     // guarded by lock
  std::uint32_t pool_epoch = 0;                        // guarded by lock
};

// A client of the daemon with a pool of its own and `conns` connections,
// each to the primary of its object.
struct Daemon {
  explicit Daemon(int conns) {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    vct->_conf.parse_config_files(nullptr, nullptr, 0);
    thread = std::thread([this] { ioc.run(); });
    monc = std::make_unique<MonClient>(vct, ioc);
    client = std::make_unique<DaemonClient>(vct, loop);
    if (monc->build_initial_monmap() < 0) return;
    msgr.reset(Messenger::create_client_messenger(vct, "bench_osd"));
    monc->set_messenger(msgr.get());
    msgr->add_dispatcher_tail(client.get());
    msgr->start();
    monc->init();
    if (monc->authenticate(10) < 0) return;
    {
      std::scoped_lock l(monc->monc_lock);
      monc->sub.want("osdmap", 0, 0);
      monc->_renew_subs();
    }
    if (!client->wait([&] { return !client->maps.empty(); })) return;
    {
      std::scoped_lock l(client->lock);
      map.decode(client->maps[0]->full_maps.rbegin()->second);
    }
    name = "bench-osd-" + std::to_string(::getpid());
    monc->send_mon_message(
        vesk::make_message<MPoolOp>(monc->get_fsid(), 1, 0, name, POOL_OP_CREATE, 0));
    if (!client->wait([&] { return client->pool_epoch != 0; })) return;
    if (!follow(client->pool_epoch)) return;
    pool = map.lookup_pg_pool_name(name);
    if (pool < 0) return;
    epoch = map.get_epoch();
    payload.append(std::string(kPayload, 'p'));
    for (int c = 0, n = 0; c < conns; ++c) {
      // Spread the objects over the OSDs in turn.
      std::string oid;
      int primary = -1;
      pg_t raw;
      do {
        oid = "bench." + std::to_string(n++);
        map.object_locator_to_pg(object_t(oid), object_locator_t(pool), raw);
        map.pg_to_up_acting_osds(map.raw_pg_to_pg(raw), nullptr, nullptr, nullptr, &primary);
      } while (primary < 0 || (n < 1000 && primary != c % map.get_num_up_osds()));
      names.push_back(oid);
      raws.push_back(raw);
      spgs.push_back(spg_t(map.raw_pg_to_pg(raw)));
      // The first round trip writes the object, which reads then find.
      if (!loop.add(msgr->connect_to_osd(map.get_addrs(primary)))) return;
    }
    ready = true;
  }
  ~Daemon() {
    if (pool >= 0) {
      monc->send_mon_message(vesk::make_message<MPoolOp>(monc->get_fsid(), 2,
                                                         static_cast<std::uint32_t>(pool), name,
                                                         POOL_OP_DELETE, 0));
    }
    monc->shutdown();
    if (msgr) {
      msgr->shutdown();
      msgr->wait();
    }
    work.reset();
    thread.join();
    monc.reset();
    msgr.reset();
    vct->put();
  }

  // Applies the received maps until the map reaches epoch `until`.
  bool follow(std::uint32_t until) {
    while (map.get_epoch() < until) {
      bool found = false;
      if (!client->wait([&] {
            for (auto& m : client->maps) {
              if (m->get_first() <= map.get_epoch() + 1 && m->get_last() > map.get_epoch()) {
                return true;
              }
            }
            return false;
          })) {
        return false;
      }
      std::scoped_lock l(client->lock);
      for (auto& m : client->maps) {
        if (auto f = m->full_maps.find(map.get_epoch() + 1); f != m->full_maps.end()) {
          map.decode(f->second);
          found = true;
          break;
        }
        if (auto i = m->incremental_maps.find(map.get_epoch() + 1); i != m->incremental_maps.end()) {
          OSDMap::Incremental inc(i->second);
          if (map.apply_incremental(inc) < 0) return false;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  void send(std::size_t c) {
    const bool write = writing.load(std::memory_order_relaxed);
    Connection& con = loop.connection(c);
    hobject_t ho(object_t(names[c]), "", vesk::head, raws[c].ps(), pool, "");
    const auto t = static_cast<long>(tid.fetch_add(1, std::memory_order_relaxed) + 1);
    auto m = vesk::make_message<MOSDOp>(1, t, ho, spgs[c], epoch,
                                        write ? VESK_OSD_FLAG_WRITE : VESK_OSD_FLAG_READ,
                                        con.get_features());
    OSDOp o(write ? VESK_OSD_OP_WRITE : VESK_OSD_OP_READ);
    o.op.extent.length = kPayload;
    if (write) o.indata = payload;
    m->ops.push_back(std::move(o));
    con.send_message2(std::move(m));
  }

  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  osd_bench::closed_loop loop{[this](std::size_t c) { send(c); }};
  std::unique_ptr<Messenger> msgr;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<DaemonClient> client;
  OSDMap map;
  std::int64_t pool = -1;
  std::string name;
  std::vector<std::string> names;
  std::vector<pg_t> raws;
  std::vector<spg_t> spgs;
  std::uint32_t epoch = 0;  // of the map, once the pool is in it
  vesk::buffer::list payload;
  std::atomic<std::uint64_t> tid{0};
  std::atomic<bool> writing{true};
  bool ready = false;
};

void run_daemon(benchmark::State& state, bool write) {
  if (!std::getenv("VESK_CONF")) {
    state.SkipWithError("needs a running cluster: set VESK_CONF");
    return;
  }
  Daemon d(static_cast<int>(state.range(0)));
  const int depth = static_cast<int>(state.range(1));
  if (!d.ready) {
    state.SkipWithError("cannot reach the cluster");
    return;
  }
  d.writing = write;
  d.loop.run(state, depth);
}

void BM_DaemonWrite(benchmark::State& state) { run_daemon(state, true); }
void BM_DaemonRead(benchmark::State& state) { run_daemon(state, false); }
// Arguments: connections, requests in flight on each. One connection with
// 16 in flight is what the OSD client engine does with 16 requests to one
// OSD: there one thread of the daemon serves them all.
BENCHMARK(BM_DaemonWrite)->Args({1, 1})->Args({16, 1})->Args({1, 16})->UseRealTime()->MinTime(2);
BENCHMARK(BM_DaemonRead)->Args({1, 1})->Args({16, 1})->Args({1, 16})->UseRealTime()->MinTime(2);

}  // namespace
