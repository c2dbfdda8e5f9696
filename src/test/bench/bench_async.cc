// Costs of the asynchronous core, each beside its bare baseline:
//   a completion made, posted and run   vs  a plain post of a lambda;
//   a coroutine suspend and resume      vs  a bare context switch there and back.
// Time per iteration is the cost of one operation, in nanoseconds.
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/continuation.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <benchmark/benchmark.h>

#include "common/async/completion.h"
#include "spawn/spawn.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using vesk::async::Completion;

void BM_CompletionPostRun(benchmark::State& state) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  long n = 0;
  for (auto _ : state) {
    auto c = Completion<void(error_code)>::make(ioc.get_executor(),
                                                [&n](error_code) { ++n; });
    Completion<void(error_code)>::post(std::move(c), error_code{});
    ioc.run_one();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_CompletionPostRun)->Unit(benchmark::kNanosecond);

void BM_BaselineAsioPostRun(benchmark::State& state) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  long n = 0;
  for (auto _ : state) {
    asio::post(ioc, [&n] { ++n; });
    ioc.run_one();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_BaselineAsioPostRun)->Unit(benchmark::kNanosecond);

using Handler = spawn::detail::coro_handler<
    asio::executor_binder<void (*)(), asio::executor>>;

template <typename Token>
void async_park(std::optional<Handler>& slot, Token&& token) {
  asio::async_initiate<Token, void(error_code)>(
      [&slot](Handler h) { slot.emplace(std::move(h)); }, token);
}

// One suspension through the yield context and one resumption through the
// handler, called directly so that only the coroutine machinery is measured.
void BM_CoroutineSuspendResume(benchmark::State& state) {
  asio::io_context ioc;
  std::optional<Handler> parked;
  bool stop = false;
  spawn::spawn_coroutine(ioc, [&](spawn::yield_context y) {
    while (!stop) async_park(parked, y);
  });
  ioc.poll();  // runs the coroutine to its first suspension
  for (auto _ : state) {
    Handler h = std::move(*parked);
    parked.reset();
    h(error_code{});
  }
  stop = true;
  Handler h = std::move(*parked);
  parked.reset();
  h(error_code{});
}
BENCHMARK(BM_CoroutineSuspendResume)->Unit(benchmark::kNanosecond);

void BM_BaselineContextSwitch(benchmark::State& state) {
  namespace ctx = boost::context;
  bool stop = false;
  auto c = ctx::callcc(std::allocator_arg, ctx::protected_fixedsize_stack(),
                       [&stop](ctx::continuation&& main) {
                         while (!stop) main = std::move(main).resume();
                         return std::move(main);
                       });
  for (auto _ : state) c = std::move(c).resume();
  stop = true;
  c = std::move(c).resume();
}
BENCHMARK(BM_BaselineContextSwitch)->Unit(benchmark::kNanosecond);

// For scale: the whole round trip of a coroutine's call, its completion
// posted to the strand and resumed from the io_context's run().
void BM_CoroutineCompletionRoundTrip(benchmark::State& state) {
  asio::io_context ioc;
  spawn::spawn_coroutine(ioc, [&](spawn::yield_context y) {
    for (auto _ : state) {
      asio::async_initiate<spawn::yield_context&, void(error_code)>(
          [&ioc](auto h) {
            auto c = Completion<void(error_code)>::make(ioc.get_executor(),
                                                        std::move(h));
            Completion<void(error_code)>::post(std::move(c), error_code{});
          },
          y);
    }
  });
  ioc.run();
}
BENCHMARK(BM_CoroutineCompletionRoundTrip)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
