// Small writes and class calls through the OSD client engine, 1, 16 and 64
// in flight, beside the same requests built by hand and sent on a bare
// messenger connection to the same OSD of the same running cluster daemon.
// The ratio engine/bare is the engine's cost.
//   VESK_CONF=build/cluster/vesk.conf build/src/test/bench/bench_objecter
// Without VESK_CONF the benchmarks report an error and measure nothing.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "cls/fifo/cls_fifo_types.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "test/osdc/engine_client.h"

namespace {

namespace bs = boost::system;
constexpr unsigned kPayload = 128;

// Counts events and lets the benchmark loop wait for a number of them.
struct Counter {
  std::mutex lock;
  std::condition_variable cv;
  std::uint64_t n = 0;  // guarded by lock
  void add() {
    {
      std::lock_guard l(lock);
      ++n;
    }
    cv.notify_one();
  }
  bool wait(std::uint64_t want) {
    std::unique_lock l(lock);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return n >= want; });
  }
};

// Takes the bare requests' replies by fast dispatch.
class BareDispatcher : public Dispatcher {
 public:
  explicit BareDispatcher(Counter& c) : Dispatcher(nullptr), c(c) {}
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override {
    return m->get_type() == VESK_MSG_OSD_OPREPLY;
  }
  void ms_fast_dispatch(Message* m) override {
    Message::ref r(m, false);
    c.add();
  }
  bool ms_dispatch(Message*) override { return false; }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

 private:
  Counter& c;
};

// One engine client with a pool, and a bare messenger connected to the
// primary of the benchmark's object.
struct Env {
  Env() {
    engine_client = std::make_unique<vesk::test::EngineClient>();
    pool_name = "bench-objecter-" + std::to_string(::getpid());
    engine_client->pool = engine_client->create_pool(pool_name);
    auto& c = *engine_client;
    payload.append(std::string(kPayload, 'p'));

    // The metadata object the class calls read.
    talvo::cls::fifo::op::create_meta cm;
    cm.id = "bench";
    cm.max_part_size = 1 << 20;
    cm.max_entry_size = 1 << 10;
    vesk::buffer::list in;
    cm.encode(in);
    ObjectOperation op;
    op.add_call(VESK_OSD_OP_CALL, "fifo", "create_meta", in,
                [](bs::error_code, int, const vesk::buffer::list&) {});
    if (c.write(oid, std::move(op)).ec) return;
    talvo::cls::fifo::op::get_meta{}.encode(call_in);

    bare_msgr.reset(Messenger::create_client_messenger(c.vct, "bench_bare"));
    bare = std::make_unique<BareDispatcher>(bare_done);
    bare_msgr->add_dispatcher_tail(bare.get());
    bare_msgr->start();
    c.engine->with_osdmap([&](const OSDMap& m) {
      m.object_locator_to_pg(object_t(oid), object_locator_t(c.pool), raw);
      int primary = -1;
      m.pg_to_up_acting_osds(m.raw_pg_to_pg(raw), nullptr, nullptr, nullptr, &primary);
      spg = spg_t(m.raw_pg_to_pg(raw));
      epoch = m.get_epoch();
      con = bare_msgr->connect_to_osd(m.get_addrs(primary));
    });
    ready = true;
  }
  ~Env() {
    if (bare_msgr) {
      bare_msgr->shutdown();
      bare_msgr->wait();
    }
    if (engine_client) engine_client->delete_pool(pool_name);
  }

  void bare_send(bool call) {
    hobject_t ho(object_t(oid), "", vesk::head, raw.ps(), engine_client->pool, "");
    const int flags = (call ? VESK_OSD_FLAG_READ : VESK_OSD_FLAG_WRITE) | VESK_OSD_FLAG_ONDISK;
    auto m = vesk::make_message<MOSDOp>(0, static_cast<long>(++bare_tid), ho, spg, epoch, flags,
                                        con->get_features());
    if (call) {
      OSDOp o(VESK_OSD_OP_CALL);
      o.op.cls.class_len = 4;
      o.op.cls.method_len = 8;
      o.op.cls.indata_len = call_in.length();
      o.indata.append(std::string_view("fifoget_meta"));
      o.indata.append(call_in);
      m->ops.push_back(std::move(o));
    } else {
      OSDOp o(VESK_OSD_OP_WRITE);
      o.op.extent.offset = kPayload;
      o.op.extent.length = kPayload;
      o.indata = payload;
      m->ops.push_back(std::move(o));
    }
    m->set_mtime(vesk::real_clock::now());
    con->send_message2(std::move(m));
  }

  void engine_submit(bool call) {
    auto& c = *engine_client;
    ObjectOperation op;
    // The caller's executor is the benchmark thread's own io_context, as a
    // program's completions run on the thread that drives its io_context.
    auto done = Objecter::OpCompletion::make(caller.get_executor(),
                                             [this](bs::error_code) { ++engine_done.n; });
    if (call) {
      op.add_call(VESK_OSD_OP_CALL, "fifo", "get_meta", call_in,
                  [](bs::error_code, const vesk::buffer::list&) {});
      c.engine->read(object_t(oid), object_locator_t(c.pool), std::move(op), vesk::head, nullptr,
                     0, std::move(done));
    } else {
      OSDOp& o = op.add_op(VESK_OSD_OP_WRITE);
      o.op.extent.offset = kPayload;
      o.op.extent.length = kPayload;
      o.indata = payload;
      c.engine->submit_write(object_t(oid), object_locator_t(c.pool), std::move(op),
                             SnapContext(), vesk::real_clock::now(), 0, std::move(done));
    }
  }

  std::unique_ptr<vesk::test::EngineClient> engine_client;
  std::string pool_name;
  std::string oid = "bench.meta";
  vesk::buffer::list payload, call_in;
  std::unique_ptr<Messenger> bare_msgr;
  std::unique_ptr<BareDispatcher> bare;
  ConnectionRef con;
  pg_t raw;
  spg_t spg;
  epoch_t epoch = 0;
  std::uint64_t bare_tid = 0;
  Counter bare_done, engine_done;
  boost::asio::io_context caller;
  bool ready = false;
};

Env* env = nullptr;

bool check(benchmark::State& state) {
  if (!env || !env->ready) {
    state.SkipWithError("needs a running cluster: set VESK_CONF");
    return false;
  }
  return true;
}

// Keeps `depth` requests in flight: each round sends depth and waits for
// them all.
template <class Send>
void run(benchmark::State& state, Counter& done, Send send) {
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t want;
  {
    std::lock_guard l(done.lock);
    want = done.n;
  }
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) send();
    want += static_cast<std::uint64_t>(depth);
    if (!done.wait(want)) {
      state.SkipWithError("no replies");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
}

void BM_BareWrite(benchmark::State& state) {
  if (check(state)) run(state, env->bare_done, [] { env->bare_send(false); });
}
// The same, with the completions run by this thread's io_context.
template <class Send>
void run_engine(benchmark::State& state, Send send) {
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t want = env->engine_done.n;
  auto& caller = env->caller;
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) send();
    want += static_cast<std::uint64_t>(depth);
    while (env->engine_done.n < want) {
      if (caller.stopped()) caller.restart();
      if (!caller.run_one_for(std::chrono::seconds(30))) {
        state.SkipWithError("no replies");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
}

void BM_EngineWrite(benchmark::State& state) {
  if (check(state)) run_engine(state, [] { env->engine_submit(false); });
}
void BM_BareCall(benchmark::State& state) {
  if (check(state)) run(state, env->bare_done, [] { env->bare_send(true); });
}
void BM_EngineCall(benchmark::State& state) {
  if (check(state)) run_engine(state, [] { env->engine_submit(true); });
}

// Bare and engine batches taken in turns, so that both see the same load on a
// shared machine: the counters give each one's mean time per batch and the
// ratio engine/bare (for 64 in flight, its inverse is the relative rate).
void interleaved(benchmark::State& state, bool call) {
  if (!check(state)) return;
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t bare_want;
  {
    std::lock_guard l(env->bare_done.lock);
    bare_want = env->bare_done.n;
  }
  std::uint64_t engine_want = env->engine_done.n;
  auto& caller = env->caller;
  std::chrono::nanoseconds bare{0}, engine{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < depth; ++i) env->bare_send(call);
    bare_want += static_cast<std::uint64_t>(depth);
    if (!env->bare_done.wait(bare_want)) {
      state.SkipWithError("no replies");
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < depth; ++i) env->engine_submit(call);
    engine_want += static_cast<std::uint64_t>(depth);
    while (env->engine_done.n < engine_want) {
      if (caller.stopped()) caller.restart();
      if (!caller.run_one_for(std::chrono::seconds(30))) {
        state.SkipWithError("no replies");
        return;
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    bare += t1 - t0;
    engine += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["engine_us"] = std::chrono::duration<double, std::micro>(engine).count() / n;
  state.counters["ratio"] =
      static_cast<double>(engine.count()) / static_cast<double>(std::max<std::int64_t>(1, bare.count()));
}
void BM_InterleavedWrite(benchmark::State& state) { interleaved(state, false); }
void BM_InterleavedCall(benchmark::State& state) { interleaved(state, true); }

BENCHMARK(BM_InterleavedWrite)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_InterleavedCall)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_BareWrite)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_EngineWrite)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_BareCall)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_EngineCall)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::getenv("VESK_CONF")) {
    try {
      env = new Env();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_objecter: %s\n", e.what());
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  delete env;
  benchmark::Shutdown();
  return 0;
}
