// Support of the FIFO client's tests on the cluster that scripts/run-tests.sh
// starts: each test body runs as a coroutine with its own client handle and a
// pool of its own, deleted afterwards; a body that hangs ends the test
// process after a deadline instead of eating CI's time.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "neotalvo/TALVO.h"
#include "neotalvo/cls/fifo/fifo.h"
#include "spawn/spawn.h"
#include "test/support/cluster_fixture.h"

namespace fifo_test {

namespace fifo = talvo::cls::fifo;
namespace nf = neotalvo::cls::fifo;
namespace bs = boost::system;
using vesk::buffer::list;

// Ends the process when not disarmed within `limit`: a FIFO operation whose
// completion never runs would otherwise leave run() waiting for ever.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread([this, limit] {
          std::unique_lock l(lock);
          if (!cv.wait_for(l, limit, [this] { return done; })) {
            std::fprintf(stderr, "test body still running after %lld s: giving up\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::scoped_lock l(lock);
      done = true;
    }
    cv.notify_all();
    thread.join();
  }

 private:
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

// Entry i of the tests: len bytes, the first four holding i little-endian.
inline list entry(std::uint32_t i, std::size_t len = 128) {
  std::string s(len, 'x');
  for (std::size_t b = 0; b < 4 && b < len; ++b) s[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  list bl;
  bl.append(s);
  return bl;
}

inline std::uint32_t value_of(const list& bl) {
  const std::string s = bl.to_str();
  std::uint32_t v = 0;
  for (std::size_t b = 0; b < 4 && b < s.size(); ++b) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[b])) << (8 * b);
  }
  return v;
}

inline std::vector<std::uint32_t> values_of(const std::vector<nf::list_entry>& es) {
  std::vector<std::uint32_t> v;
  for (const auto& e : es) v.push_back(value_of(e.data));
  return v;
}

// [first, first + n)
inline std::vector<std::uint32_t> iota(std::uint32_t first, std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

// The small FIFO of the tests: parts of 2048 bytes, entries of 128.
inline constexpr std::uint64_t small_part = 2048;
inline constexpr std::uint64_t small_entry = 128;

// Entries of 128 bytes one part of f holds.
inline std::uint32_t entries_per_part(const nf::FIFO& f) {
  return static_cast<std::uint32_t>((small_part - f.part_header_size) /
                                    (small_entry + f.part_entry_overhead));
}

class FifoClusterTest : public vesk::test::ClusterTest {
 protected:
  // Runs body(r, ioc, y) in a coroutine with a new client handle and an I/O
  // context on a new pool, which is deleted when the body ends.
  template <class Body>
  void run(Body&& body, std::chrono::seconds limit = std::chrono::seconds(90)) {
    if (IsSkipped() || HasFatalFailure()) return;
    Watchdog dog(limit);
    boost::asio::io_context ioctx;
    std::exception_ptr failure;
    spawn::spawn_coroutine(ioctx, [&](spawn::yield_context y) {
      auto r = neotalvo::TALVO::Builder{}.build(ioctx, y);
      static std::atomic<int> counter{0};
      const auto name =
          fmt::format("fifo-client-{}-{}-{}", ::getpid(),
                      testing::UnitTest::GetInstance()->current_test_info()->name(), ++counter);
      bs::error_code ec;
      r.create_pool(name, std::nullopt, y[ec]);
      const std::int64_t pool_id = r.lookup_pool(name, y);
      neotalvo::IOContext ioc(pool_id);
      try {
        body(r, ioc, y);
      } catch (...) {
        failure = std::current_exception();
      }
      r.delete_pool(pool_id, y[ec]);
      EXPECT_FALSE(ec) << "deleting the pool: " << ec.message();
    });
    ioctx.run();
    if (failure) std::rethrow_exception(failure);
  }

  // Sends a test command to the monitor; returns its result (-EINVAL when
  // the daemon does not know it yet).
  int test_command(const std::string& json) { return command(json); }
};

}  // namespace fifo_test
