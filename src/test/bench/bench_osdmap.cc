// Objects mapped to their primary OSD per second, on a map of 100 OSDs and 10
// pools of 1024 groups: name -> placement group -> up/acting sets -> primary.
// The baseline is the first step alone (hashing the name into a group), so
// the ratio shows what the placement choice costs on top of it.
//
// Run: build/src/test/bench/bench_osdmap
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "osd/OSDMap.h"
#include "test/osdmap/map_builder.h"

namespace {

const OSDMap& bench_map() {
  static std::unique_ptr<OSDMap> m = test_map::build_map(100, 10, 1024);
  return *m;
}

std::vector<object_t> names() {
  std::vector<object_t> v;
  for (int i = 0; i < 4096; ++i) v.emplace_back("object." + std::to_string(i));
  return v;
}

void BM_ObjectToPrimary(benchmark::State& state) {
  const OSDMap& m = bench_map();
  const auto objs = names();
  std::size_t i = 0;
  std::vector<int> up, acting;
  int up_primary, primary;
  for (auto _ : state) {
    const object_t& o = objs[i % objs.size()];
    object_locator_t loc(static_cast<int64_t>(1 + i % 10));
    pg_t raw;
    m.object_locator_to_pg(o, loc, raw);
    m._pg_to_up_acting_osds(m.raw_pg_to_pg(raw), &up, &up_primary, &acting, &primary);
    benchmark::DoNotOptimize(primary);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ObjectToPrimary);

// Baseline: only the name hash into a placement group.
void BM_ObjectToPgOnly(benchmark::State& state) {
  const OSDMap& m = bench_map();
  const auto objs = names();
  std::size_t i = 0;
  for (auto _ : state) {
    const object_t& o = objs[i % objs.size()];
    object_locator_t loc(static_cast<int64_t>(1 + i % 10));
    pg_t raw;
    m.object_locator_to_pg(o, loc, raw);
    benchmark::DoNotOptimize(raw);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ObjectToPgOnly);

}  // namespace

BENCHMARK_MAIN();
