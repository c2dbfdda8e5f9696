// The cost of a log line: skipped below the gather level (against a bare
// relaxed atomic load), and built in a recycled entry (against a fresh
// std::ostringstream building the same text).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <sstream>

#define dout_subsys vesk_subsys_objecter
#include "common/dout.h"

namespace {

boost::intrusive_ptr<vesk::common::VeskContext> context() {
  VeskInitParameters ip;
  // Made on the first call only. The false makes the pointer adopt the reference it is given
  // instead of adding another.
  static boost::intrusive_ptr<vesk::common::VeskContext> cct(
      common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE), false);
  return cct;
}

void BM_bare_level_load(benchmark::State& state) {
  std::atomic<int> level{0};
  for (auto _ : state) {
    // With the level at 0 this is 10 <= 0, so the skipped case is the one timed.
    bool gather = 10 <= level.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(gather);
  }
}
BENCHMARK(BM_bare_level_load);

void BM_ldout_below_gather_level(benchmark::State& state) {
  auto cct = context();
  // Taken outside the loop so that no reference counting is timed.
  auto* raw = cct.get();
  int n = 0;
  for (auto _ : state) {
    ldout(raw, 10) << "tick " << ++n << dendl;
    // Makes the compiler assume memory has changed, so work cannot be carried over from one pass
    // to the next.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ldout_below_gather_level);

void BM_bare_ostringstream_line(benchmark::State& state) {
  for (auto _ : state) {
    // Built anew each pass, so the stream's construction and the copy made by str() are part of
    // the figure.
    std::ostringstream out;
    out << "talvoclient.objecter op_submit tid " << 12345 << " osd." << 3 << " pg 1.2f";
    benchmark::DoNotOptimize(out.str().size());
  }
}
BENCHMARK(BM_bare_ostringstream_line);

void BM_entry_line(benchmark::State& state) {
  for (auto _ : state) {
    // Lives for one pass, so its construction and destruction are timed too. The text must stay
    // the same as in the ostringstream benchmark for the two to compare.
    vesk::logging::MutableEntry e(10, vesk_subsys_objecter);
    e.get_ostream() << "talvoclient.objecter op_submit tid " << 12345 << " osd." << 3
                    << " pg 1.2f" << std::flush;
    benchmark::DoNotOptimize(e.size());
  }
}
BENCHMARK(BM_entry_line);

}  // namespace

BENCHMARK_MAIN();
