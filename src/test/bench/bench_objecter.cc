// Small writes and class calls through the OSD client engine, 1, 16 and 64
// in flight, beside the same requests built by hand and sent on a bare
// messenger connection to the same OSD of the same running cluster daemon.
// The ratio engine/bare is the engine's cost. BM_Bare*/BM_Engine* keep their
// requests in flight all the time (each reply or completion sends the next);
// BM_Interleaved* send rounds of them in turns, bare then engine, and wait
// for each round whole, so that both see the same load.
//   VESK_CONF=build/cluster/vesk.conf build/src/test/bench/bench_objecter
// Without VESK_CONF the benchmarks report an error and measure nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

void refill_send(bool call);

// Takes the bare requests' replies by fast dispatch.
class BareDispatcher : public Dispatcher {
 public:
  explicit BareDispatcher(Counter& c) : Dispatcher(nullptr), c(c) {}
  // While set (kWrite or kCall), each reply sends the next request from the
  // connection's I/O thread, as a closed loop does.
  static constexpr int kNone = 0, kWrite = 1, kCall = 2;
  std::atomic<int> refill{kNone};
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override {
    return m->get_type() == VESK_MSG_OSD_OPREPLY;
  }
  void ms_fast_dispatch(Message* m) override {
    Message::ref r(m, false);
    if (const int r = refill.load(std::memory_order_acquire); r != kNone) refill_send(r == kCall);
    c.add();
  }
  bool ms_dispatch(Message*) override { return false; }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

 private:
  Counter& c;
};

// One engine client with a pool of kObjects objects, and a bare messenger
// connected to the primaries of those objects. Request n goes to object
// n % kObjects on both roads, so that many in flight spread over the OSDs as
// a program's requests to many objects do.
constexpr unsigned kObjects = 16;

struct Env {
  struct Target {
    std::string oid;
    pg_t raw;
    spg_t spg;
    ConnectionRef con;
  };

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
    targets.resize(kObjects);
    for (unsigned i = 0; i < kObjects; ++i) {
      targets[i].oid = "bench.meta." + std::to_string(i);
      ObjectOperation o;
      o.add_call(VESK_OSD_OP_CALL, "fifo", "create_meta", in,
                 [](bs::error_code, int, const vesk::buffer::list&) {});
      if (c.write(targets[i].oid, std::move(o)).ec) return;
    }
    talvo::cls::fifo::op::get_meta{}.encode(call_in);

    bare_msgr.reset(Messenger::create_client_messenger(c.vct, "bench_bare"));
    bare = std::make_unique<BareDispatcher>(bare_done);
    bare_msgr->add_dispatcher_tail(bare.get());
    bare_msgr->start();
    c.engine->with_osdmap([&](const OSDMap& m) {
      epoch = m.get_epoch();
      for (auto& t : targets) {
        m.object_locator_to_pg(object_t(t.oid), object_locator_t(c.pool), t.raw);
        int primary = -1;
        m.pg_to_up_acting_osds(m.raw_pg_to_pg(t.raw), nullptr, nullptr, nullptr, &primary);
        t.spg = spg_t(m.raw_pg_to_pg(t.raw));
        t.con = bare_msgr->connect_to_osd(m.get_addrs(primary));
      }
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
    const std::uint64_t tid = ++bare_tid;
    const Target& t = targets[tid % kObjects];
    hobject_t ho(object_t(t.oid), "", vesk::head, t.raw.ps(), engine_client->pool, "");
    const int flags = (call ? VESK_OSD_FLAG_READ : VESK_OSD_FLAG_WRITE) | VESK_OSD_FLAG_ONDISK;
    auto m = vesk::make_message<MOSDOp>(0, static_cast<long>(tid), ho, t.spg, epoch, flags,
                                        t.con->get_features());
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
    ++bare_sent;
    t.con->send_message2(std::move(m));
  }

  void engine_submit(bool call) {
    auto& c = *engine_client;
    ObjectOperation op;
    // The caller's executor is the benchmark thread's own io_context, as a
    // program's completions run on the thread that drives its io_context.
    auto done = Objecter::OpCompletion::make(caller.get_executor(), [this](bs::error_code) {
      ++engine_done.n;
      if (engine_refill) engine_submit(engine_refill_call);
    });
    const object_t oid(targets[engine_sent++ % kObjects].oid);
    if (call) {
      op.add_call(VESK_OSD_OP_CALL, "fifo", "get_meta", call_in,
                  [](bs::error_code, const vesk::buffer::list&) {});
      c.engine->read(oid, object_locator_t(c.pool), std::move(op), vesk::head, nullptr,
                     0, std::move(done));
    } else {
      OSDOp& o = op.add_op(VESK_OSD_OP_WRITE);
      o.op.extent.offset = kPayload;
      o.op.extent.length = kPayload;
      o.indata = payload;
      c.engine->submit_write(oid, object_locator_t(c.pool), std::move(op),
                             SnapContext(), vesk::real_clock::now(), 0, std::move(done));
    }
  }

  std::unique_ptr<vesk::test::EngineClient> engine_client;
  std::string pool_name;
  std::vector<Target> targets;
  vesk::buffer::list payload, call_in;
  std::unique_ptr<Messenger> bare_msgr;
  std::unique_ptr<BareDispatcher> bare;
  epoch_t epoch = 0;
  std::atomic<std::uint64_t> bare_tid{0};
  std::atomic<std::uint64_t> bare_sent{0};
  Counter bare_done, engine_done;
  // While set, each engine completion submits the next request.
  bool engine_refill = false, engine_refill_call = false;
  std::uint64_t engine_sent = 0;
  boost::asio::io_context caller;
  bool ready = false;
};

Env* env = nullptr;

void refill_send(bool call) { env->bare_send(call); }

bool check(benchmark::State& state) {
  if (!env || !env->ready) {
    state.SkipWithError("needs a running cluster: set VESK_CONF");
    return false;
  }
  return true;
}

// Keeps `depth` requests in flight all the time: each reply sends the next
// request from the connection's I/O thread (a closed loop, as bench_msg's
// ping-pong runs); an iteration is `depth` replies.
void run(benchmark::State& state, Counter& done, bool call) {
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t want;
  {
    std::lock_guard l(done.lock);
    want = done.n;
  }
  env->bare->refill = call ? BareDispatcher::kCall : BareDispatcher::kWrite;
  // Started from the first iteration, so that the set-up is not timed.
  bool started = false;
  for (auto _ : state) {
    if (!started) {
      started = true;
      for (int i = 0; i < depth; ++i) env->bare_send(call);
    }
    want += static_cast<std::uint64_t>(depth);
    if (!done.wait(want)) {
      state.SkipWithError("no replies");
      break;
    }
  }
  env->bare->refill = BareDispatcher::kNone;
  // What is still in flight is let in before the next benchmark counts.
  done.wait(env->bare_sent.load());
  state.SetItemsProcessed(state.iterations() * depth);
}

void BM_BareWrite(benchmark::State& state) {
  if (check(state)) run(state, env->bare_done, false);
}
// The same, with the completions run by this thread's io_context, each one
// submitting the next request.
void run_engine(benchmark::State& state, bool call) {
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t want = env->engine_done.n;
  auto& caller = env->caller;
  auto run_until = [&](std::uint64_t n) {
    while (env->engine_done.n < n) {
      if (caller.stopped()) caller.restart();
      if (!caller.run_one_for(std::chrono::seconds(30))) return false;
    }
    return true;
  };
  env->engine_refill = true;
  env->engine_refill_call = call;
  bool started = false;
  for (auto _ : state) {
    if (!started) {
      started = true;
      for (int i = 0; i < depth; ++i) env->engine_submit(call);
    }
    want += static_cast<std::uint64_t>(depth);
    if (!run_until(want)) {
      state.SkipWithError("no replies");
      break;
    }
  }
  env->engine_refill = false;
  run_until(env->engine_sent);
  state.SetItemsProcessed(state.iterations() * depth);
}

void BM_EngineWrite(benchmark::State& state) {
  if (check(state)) run_engine(state, false);
}
void BM_BareCall(benchmark::State& state) {
  if (check(state)) run(state, env->bare_done, true);
}
void BM_EngineCall(benchmark::State& state) {
  if (check(state)) run_engine(state, true);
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
