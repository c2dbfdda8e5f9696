// Small writes and reads per second against three OSD endpoints over
// loopback, through 1 and through 16 client connections (one request in
// flight on each, the reply sending the next one from the client's I/O
// thread, as bench_msg's ping-pongs do), beside two bare figures: the same requests answered by an
// echo server that executes nothing (what the messenger and the messages
// cost), and the same ops run on the store without the network.
//   build/src/test/bench/bench_osd
// Compare items_per_second of BM_Osd* with BM_Echo* (same connection count)
// and BM_StoreOnly*. BM_Daemon* (bench_osd_daemon.cc) run the same requests
// against the daemon that VESK_CONF names.
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/keyring.h"
#include "common/str_hash.h"
#include "include/osd_ops.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "msg/Connection.h"
#include "msg/Messenger.h"
#include "osd_server/OSDEndpoint.h"
#include "test/bench/osd_loop.h"
#include "test/msg/msgr_test_util.h"

namespace {

using namespace vesk::osd_server;
using namespace msgr_test;

constexpr std::uint64_t kFeatures = 0x3f01cfb9fffdffffull;
constexpr int kOSDs = 3;
constexpr unsigned kPayload = 128;

struct BenchMap : MapView {
  std::uint32_t epoch() const override { return 1; }
  std::optional<pg_t> pg_of(const pg_t& raw) const override {
    if (raw.pool() != 1) return std::nullopt;
    return pg_t(vesk_stable_mod(raw.ps(), 64, vesk_pg_mask(64)), 1);
  }
  int primary_of(const pg_t& pg) const override { return static_cast<int>(pg.ps() % kOSDs); }
  bool is_blocklisted(const entity_addr_t&) const override { return false; }
};

std::uint32_t hash_of(const std::string& n) { return vesk_str_hash(2, n); }

// Hands every reply to the loop that sends the next request.
class Replies : public Dispatcher {
 public:
  explicit Replies(osd_bench::closed_loop& loop) : Dispatcher(nullptr), loop(loop) {}
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override {
    return m->get_type() == VESK_MSG_OSD_OPREPLY;
  }
  void ms_fast_dispatch(Message* m) override {
    Message::ref r(m, false);
    loop.on_reply(r->get_connection().get());
  }
  bool ms_dispatch(Message*) override { return false; }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

 private:
  osd_bench::closed_loop& loop;
};

// Answers every request with an empty reply, executing nothing.
class Echo : public Dispatcher {
 public:
  Echo() : Dispatcher(nullptr) {}
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override {
    return m->get_type() == VESK_MSG_OSD_OP;
  }
  void ms_fast_dispatch(Message* m) override {
    boost::intrusive_ptr<MOSDOp> op(static_cast<MOSDOp*>(m), false);
    op->finish_decode();
    auto r = vesk::make_message<MOSDOpReply>(*op, 0, 1, VESK_OSD_FLAG_ONDISK);
    op->get_connection()->send_message2(std::move(r));
  }
  bool ms_dispatch(Message*) override { return false; }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }
};

// Three OSDs (or one echo server) and a client with `conns` connections,
// each with an object on its OSD. The client and the echo server run the
// messenger's default of three I/O threads, as bench_msg's ends do; each
// OSD runs one, as the cluster daemon's do, so that the OSDs have three in
// all.
struct Cluster {
  explicit Cluster(int conns, bool echo = false) {
    keyring = write_keyring(dir, "bench-osd", vesk::auth::generate_secret());
    sctx = make_context(VESK_ENTITY_TYPE_OSD, keyring);
    octx = make_context(VESK_ENTITY_TYPE_OSD, keyring, {{"msgr_worker_threads", "1"}});
    auto map = std::make_shared<BenchMap>();
    if (echo) {
      echo_msgr.reset(Messenger::create(sctx.get(), entity_name_t::OSD(0), "echo", 0));
      echo_msgr->set_default_policy(Messenger::Policy::stateless_server(0));
      echo_msgr->add_dispatcher_tail(&echo_server);
      entity_addr_t a;
      a.parse("127.0.0.1:0");
      echo_msgr->bind(a);
      echo_msgr->start();
    } else {
      for (int i = 0; i < kOSDs; ++i) {
        osds.push_back(std::make_unique<OSDEndpoint>(octx.get(), i, store));
        osds.back()->up();
        osds.back()->apply_map(map, true);
      }
    }
    cctx = make_context(VESK_ENTITY_TYPE_CLIENT, keyring);
    client.reset(Messenger::create_client_messenger(cctx.get(), "bench"));
    client->set_myname(entity_name_t::CLIENT(1));
    client->set_default_policy({true, false, false, false, true, nullptr, nullptr, kFeatures, 0});
    client->add_dispatcher_tail(&replies);
    client->start();
    payload.append(std::string(kPayload, 'p'));
    int n = 0;
    for (int c = 0; c < conns; ++c) {
      const int osd = c % kOSDs;
      std::string name;
      do {
        name = "bench." + std::to_string(n++);
      } while (map->primary_of(*map->pg_of(pg_t(hash_of(name), 1))) != osd);
      names.push_back(name);
      pgs.push_back(*map->pg_of(pg_t(hash_of(name), 1)));
      // The first round trip writes the object, which reads then find.
      ready = loop.add(client->connect_to_osd(echo ? echo_msgr->get_myaddrs()
                                                   : osds[osd]->get_addrs()));
      if (!ready) return;
    }
  }
  ~Cluster() {
    client->shutdown();
    client->wait();
    osds.clear();
    if (echo_msgr) {
      echo_msgr->shutdown();
      echo_msgr->wait();
    }
  }

  void send(std::size_t c) {
    const bool write = writing.load(std::memory_order_relaxed);
    hobject_t ho(object_t(names[c]), "", vesk::head, hash_of(names[c]), 1, "");
    const auto t = static_cast<long>(tid.fetch_add(1, std::memory_order_relaxed) + 1);
    auto m = vesk::make_message<MOSDOp>(1, t, ho, spg_t(pgs[c]), 1,
                                        write ? VESK_OSD_FLAG_WRITE : VESK_OSD_FLAG_READ, kFeatures);
    OSDOp o(write ? VESK_OSD_OP_WRITE : VESK_OSD_OP_READ);
    o.op.extent.length = kPayload;
    if (write) o.indata = payload;
    m->ops.push_back(std::move(o));
    loop.connection(c).send_message2(std::move(m));
  }

  vesk::test::TempDir dir;
  std::string keyring;
  context_ref sctx, octx, cctx;
  ObjectStore store;
  std::vector<std::unique_ptr<OSDEndpoint>> osds;
  Echo echo_server;
  std::unique_ptr<Messenger> echo_msgr;
  osd_bench::closed_loop loop{[this](std::size_t c) { send(c); }};
  Replies replies{loop};
  std::unique_ptr<Messenger> client;
  std::vector<std::string> names;
  std::vector<pg_t> pgs;
  vesk::buffer::list payload;
  std::atomic<std::uint64_t> tid{0};
  std::atomic<bool> writing{true};
  bool ready = false;
};

void run_osd(benchmark::State& state, bool write, bool echo = false) {
  Cluster cl(static_cast<int>(state.range(0)), echo);
  if (!cl.ready) {
    state.SkipWithError("no replies");
    return;
  }
  cl.writing = write;
  cl.loop.run(state);
}

void BM_OsdWrite(benchmark::State& state) { run_osd(state, true); }
void BM_OsdRead(benchmark::State& state) { run_osd(state, false); }
BENCHMARK(BM_OsdWrite)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OsdRead)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2);

void BM_EchoWrite(benchmark::State& state) { run_osd(state, true, true); }
BENCHMARK(BM_EchoWrite)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2);

// The same ops on the store alone: what the network and the messages add is
// the difference.
void run_store(benchmark::State& state, bool write) {
  ObjectStore store;
  vesk::buffer::list payload;
  payload.append(std::string(kPayload, 'p'));
  StoreRequest req;
  req.pool = 1;
  req.object.name = "bench";
  std::uint64_t tid = 0;
  auto one = [&](bool w) {
    std::vector<OSDOp> ops(1, OSDOp(w ? VESK_OSD_OP_WRITE : VESK_OSD_OP_READ));
    ops[0].op.extent.length = kPayload;
    if (w) ops[0].indata = payload;
    req.reqid = osd_reqid_t(entity_name_t::CLIENT(1), 1, ++tid);
    store.execute(req, ops);
  };
  one(true);
  for (auto _ : state) one(write);
  state.SetItemsProcessed(state.iterations());
}
void BM_StoreOnlyWrite(benchmark::State& state) { run_store(state, true); }
void BM_StoreOnlyRead(benchmark::State& state) { run_store(state, false); }
BENCHMARK(BM_StoreOnlyWrite);
BENCHMARK(BM_StoreOnlyRead);

}  // namespace

BENCHMARK_MAIN();
