// Drives OSD requests the way bench_msg drives its ping-pongs, so that the
// figures compare like with like: each connection keeps its requests in
// flight (one, unless a depth is given), and each reply, on the client's I/O thread that received it, sends
// the next request on the same connection. The benchmark's thread only waits
// for a count of replies; nothing hands a request from one thread to another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "msg/Connection.h"

namespace osd_bench {

// Replies counted per benchmark iteration, as in bench_msg.
constexpr std::uint64_t replies_per_iteration = 2000;

class closed_loop {
 public:
  // send(c) sends one request on connection c; it is called from the
  // benchmark's thread to start, then from the replies' threads.
  explicit closed_loop(std::function<void(std::size_t)> send) : send_(std::move(send)) {}

  // Called for every reply, on the thread that received it.
  void on_reply(const Connection* con) {
    std::size_t c = 0;
    while (c < cons_.size() && cons_[c] != con) ++c;
    if (c == cons_.size()) return;
    // Sent before counting: a waiter woken by this count may stop the loop,
    // and a request sent after that would not be waited for.
    if (running_.load(std::memory_order_acquire)) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      send_(c);
    }
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == want_.load(std::memory_order_acquire)) {
      std::lock_guard l(lock_);
      cond_.notify_all();
    }
  }

  // Adds a connection and makes one round trip on it before returning, so
  // that connections are opened one after the other and both ends hand
  // them to their I/O threads in the same turn (as bench_msg does). Returns
  // false when the reply does not come in time.
  bool add(ConnectionRef con) {
    cons_.push_back(con.get());
    refs_.push_back(std::move(con));
    sent_.fetch_add(1, std::memory_order_relaxed);
    send_(cons_.size() - 1);
    return wait_until(sent_.load());
  }
  Connection& connection(std::size_t c) const { return *refs_[c]; }
  std::size_t size() const { return cons_.size(); }

  // Runs the benchmark's iterations with `depth` requests in flight on each
  // connection, then lets the last ones come back. Reports replies per
  // second and the mean round trip.
  void run(benchmark::State& state, int depth = 1) {
    const std::uint64_t start = done_.load();
    running_.store(true, std::memory_order_release);
    for (int d = 0; d < depth; ++d) {
      for (std::size_t c = 0; c < cons_.size(); ++c) {
        sent_.fetch_add(1, std::memory_order_relaxed);
        send_(c);
      }
    }
    std::uint64_t target = start;
    bool ok = true;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      target += replies_per_iteration;
      if (!wait_until(target)) {
        ok = false;
        break;
      }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    running_.store(false, std::memory_order_release);
    // A reply that saw the loop running counts its successor as sent before
    // it counts itself as done, so once every request counted as sent has
    // been answered and the count did not move, nothing is in flight.
    for (std::uint64_t n = sent_.load(); ok; n = sent_.load()) {
      ok = wait_until(n);
      if (sent_.load() == n) break;
    }
    if (!ok) {
      state.SkipWithError("no replies");
      return;
    }
    const auto total = static_cast<double>(target - start);
    state.SetItemsProcessed(static_cast<std::int64_t>(target - start));
    state.counters["rtt_us"] = secs / total * static_cast<double>(cons_.size() * depth) * 1e6;
  }

 private:
  bool wait_until(std::uint64_t n) {
    want_.store(n, std::memory_order_release);
    std::unique_lock l(lock_);
    return cond_.wait_for(l, std::chrono::seconds(30),
                          [&] { return done_.load(std::memory_order_acquire) >= n; });
  }

  std::function<void(std::size_t)> send_;
  std::vector<const Connection*> cons_;  // read by the replies' threads
  std::vector<ConnectionRef> refs_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> want_{0};
  std::mutex lock_;
  std::condition_variable cond_;
};

}  // namespace osd_bench
