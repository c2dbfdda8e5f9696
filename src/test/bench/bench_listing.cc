// Enumeration of a pool of 100000 objects through the OSD client engine (pages
// of 1000, group by group, against the running cluster daemon), beside the
// same walk over an in-process store (the OSD's listing path without the
// network) and a plain scan of that store's index. Figures: objects/s.
//   VESK_CONF=build/cluster/vesk.conf build/src/test/bench/bench_listing
// Without VESK_CONF the cluster benchmark reports an error and measures nothing.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "osd_server/OSDCore.h"
#include "osd_server/ObjectStore.h"
#include "osd_server/PGOps.h"
#include "test/osdc/engine_client.h"

namespace {

namespace bs = boost::system;
using namespace vesk::osd_server;
// Kept at or below a million, this fits the six digits of the object names; the counts of all the
// walks scale with it.
constexpr int kObjects = 100000;
constexpr std::uint32_t kPage = 1000;

// The cluster pool, filled once with kObjects objects.
struct ClusterEnv {
  ClusterEnv() {
    client = std::make_unique<vesk::test::EngineClient>();
    // The process id keeps two runs on one host from filling the same pool.
    pool_name = "bench-listing-" + std::to_string(::getpid());
    client->pool = client->create_pool(pool_name);
    std::atomic<int> done{0}, failed{0};
    std::promise<void> all;
    constexpr int kInFlight = 256;
    std::atomic<int> next{0};
    std::function<void()> issue = [&] {
      // The atomic increment hands each index to one chain of creates. A chain that draws 100000
      // or more ends, so next may run past kObjects.
      const int i = next++;
      if (i >= kObjects) return;
      ObjectOperation op;
      op.add_op(VESK_OSD_OP_CREATE);
      client->engine->submit_write(
          object_t(fmt::format("object-{:06}", i)), object_locator_t(client->pool),
          std::move(op), SnapContext(), vesk::real_clock::now(), 0,
          Objecter::OpCompletion::make(client->ioc.get_executor(), [&](bs::error_code ec) {
            // A failed create still counts as done, or the wait would never end. It is counted in
            // failed first, so that ok takes it into account.
            if (ec) ++failed;
            // Only one completion sees the count reach 100000, so the promise is set once; a
            // second set_value would throw.
            if (++done == kObjects) all.set_value();
            issue();
          }));
    };
    // Starts 256 chains; each completion submits at most one successor, so no more than 256
    // creates are in flight.
    for (int i = 0; i < kInFlight; ++i) issue();
    all.get_future().wait();
    ok = failed == 0;
  }
  ~ClusterEnv() {
    client->delete_pool(pool_name);
  }
  std::unique_ptr<vesk::test::EngineClient> client;
  std::string pool_name;
  bool ok = false;
};

ClusterEnv* cluster_env() {
  // Filled on the first call, before the timed loop, and reused when the library calls the
  // benchmark again to settle its iteration count.
  static ClusterEnv* env = std::getenv("VESK_CONF") ? new ClusterEnv : nullptr;
  return env;
}

void BM_EnumerateThroughEngine(benchmark::State& state) {
  ClusterEnv* env = cluster_env();
  if (!env || !env->ok) {
    state.SkipWithError("needs a cluster (VESK_CONF)");
    return;
  }
  Objecter& e = *env->client->engine;
  std::size_t total = 0;
  for (auto _ : state) {
    hobject_t pos = e.enumerate_objects_begin();
    const hobject_t end = e.enumerate_objects_end();
    std::size_t n = 0;
    while (!(pos == end)) {
      // A promise per page turns the asynchronous call into a blocking one: the next page is asked
      // for only once this one has given its cursor.
      std::promise<std::pair<std::size_t, hobject_t>> p;
      auto f = p.get_future();
      e.enumerate_objects<neotalvo::Entry>(
          env->client->pool, "", pos, end, kPage, {},
          [&p](bs::error_code ec, std::vector<neotalvo::Entry> v, hobject_t next) {
            // An error counts no entries and replaces the cursor with the maximum, so that page is
            // missing from n in the check against kObjects.
            p.set_value({ec ? 0 : v.size(), ec ? hobject_t::get_max() : std::move(next)});
          });
      auto [got, next] = f.get();
      n += got;
      pos = std::move(next);
    }
    if (n != static_cast<std::size_t>(kObjects)) state.SkipWithError("lost objects");
    total += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
// Wall time, because this thread mostly sleeps in f.get(); its CPU time would make the rate look
// far too high.
BENCHMARK(BM_EnumerateThroughEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pool of kObjects in a store of our own, and a map of 32 groups.
struct StoreEnv {
  class Map final : public MapView {
   public:
    std::uint32_t epoch() const override { return 1; }
    // The 32 and 31 here, in pg_num, in the fill and in the listing loop must change together, or
    // a page would be asked of a group other than the one its objects were stored under.
    std::optional<pg_t> pg_of(const pg_t& raw) const override {
      return pg_t(vesk_stable_mod(raw.ps(), 32, 31), raw.pool());
    }
    int primary_of(const pg_t&) const override { return 0; }
    bool is_blocklisted(const entity_addr_t&) const override { return false; }
    std::optional<std::uint32_t> pg_num(std::int64_t) const override { return 32; }
  };
  StoreEnv() {
    for (int i = 0; i < kObjects; ++i) {
      StoreRequest r;
      r.pool = 1;
      r.object.name = fmt::format("object-{:06}", i);
      // The hash is cut to 32 bits before the group is derived from it, so the stored hash and the
      // group agree.
      r.hash = static_cast<std::uint32_t>(std::hash<std::string>{}(r.object.name));
      r.pg = pg_t(vesk_stable_mod(r.hash, 32, 31), 1);
      OSDOp op(VESK_OSD_OP_CREATE);
      store.execute(r, std::span<OSDOp>(&op, 1));
    }
  }
  ObjectStore store;
  Map map;
};

// Both in-process benchmarks walk this one store, so the gap between their figures is the cost of
// building, serving and decoding requests.
StoreEnv& store_env() {
  static StoreEnv env;
  return env;
}

void BM_ListingPathInProcess(benchmark::State& state) {
  StoreEnv& env = store_env();
  std::size_t total = 0;
  for (auto _ : state) {
    hobject_t pos;
    std::size_t n = 0;
    while (!pos.is_max()) {
      // The cursor's own hash picks the group to ask, so the walk enters the next group once a
      // returned handle carries a hash belonging to it.
      const pg_t pg(vesk_stable_mod(pos.get_hash(), 32, 31), 1);
      auto m = vesk::make_message<MOSDOp>(1, 1, hobject_t(object_t(), "", vesk::head, pg.ps(), 1, ""),
                                          spg_t(pg), 1, VESK_OSD_FLAG_READ, 0);
      OSDOp op(VESK_OSD_OP_PGNLS);
      op.op.pgls.count = kPage;
      // The cursor travels as the op's input, so it must be encoded before the op is moved into
      // the message.
      pos.encode(op.indata);
      m->ops.push_back(std::move(op));
      auto reply = serve_pg_request(env.store, env.map, pg, *m, 1);
      pg_nls_response_template<neotalvo::Entry> resp;
      auto p = reply->ops[0].outdata.cbegin();
      resp.decode(p);
      n += resp.entries.size();
      // The handle becomes the next cursor; the walk ends only when it is the maximum.
      pos = std::move(resp.handle);
    }
    total += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ListingPathInProcess)->Unit(benchmark::kMillisecond);

void BM_PlainStoreScan(benchmark::State& state) {
  StoreEnv& env = store_env();
  std::size_t total = 0;
  for (auto _ : state) {
    hobject_t pos;
    std::size_t n = 0;
    while (!pos.is_max()) {
      auto page = env.store.index().list(1, pos, hobject_t::get_max(), std::nullopt, kPage);
      n += page.entries.size();
      // Keeps the compiler from dropping the page, whose entries are otherwise only counted.
      benchmark::DoNotOptimize(page.entries.data());
      pos = std::move(page.next);
    }
    total += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PlainStoreScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
