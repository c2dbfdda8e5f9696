// How a FIFO test body runs against the cluster: as a coroutine on an
// io_context of its own, in a temporary pool that it creates first and that a
// guard deletes on every way out of the body.
//
//   boost::asio::io_context c;
//   run_coroutine(c, [&](spawn::yield_context y) {
//     auto r = neotalvo::TALVO::Builder{}.build(c, y);
//     auto pool = make_temp_pool(r, y);
//     pool_guard guard(r, pool, y);
//     neotalvo::IOContext ioc(pool);
//     ...
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/async/completion.h"
#include "neotalvo/TALVO.h"
#include "osdc/error_code.h"
#include "spawn/spawn.h"
#include "test/support/fifo_support.h"

namespace vesk::test {

// How long one test body may take.
inline constexpr std::chrono::seconds body_deadline{30};

namespace detail {

// The temporary pools whose guards are alive on this thread: what a body
// that hangs leaves to delete.
inline std::vector<std::int64_t>& live_temp_pools() {
  thread_local std::vector<std::int64_t> pools;
  return pools;
}

// Ends the run after a body that did not finish within limit: records a
// failure that names the test, deletes the body's pools through a client of
// its own, and stops the program. The hung body's client lives on the
// body's stack and waits for a completion that never comes: it can neither
// be shut down from outside nor outlive its io_context, which the test
// destroys on return, so no later test may run in this process.
[[noreturn]] inline void body_hung(std::chrono::seconds limit) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test =
      info ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : std::string("?");
  ADD_FAILURE() << test << " did not finish within " << limit.count() << " s";
  std::fprintf(stderr, "%s did not finish within %lld s\n", test.c_str(),
               static_cast<long long>(limit.count()));
  for (const std::int64_t pool : live_temp_pools()) {
    boost::asio::io_context c;
    boost::system::error_code ec;
    bool deleted = false;
    spawn::spawn_coroutine(c, [&](spawn::yield_context y) {
      auto r = neotalvo::TALVO::Builder{}.build(c, y[ec]);
      if (ec) return;
      r.delete_pool(pool, y[ec]);
      deleted = !ec;
    });
    c.run_for(body_deadline);
    if (deleted) {
      std::fprintf(stderr, "%s: temporary pool %lld deleted\n", test.c_str(),
                   static_cast<long long>(pool));
    } else {
      ADD_FAILURE() << test << ": temporary pool " << pool << " left behind: "
                    << (c.stopped() ? ec.message() : std::string("its deletion hung too"));
    }
    // A deletion that hangs leaves c waiting as well: nothing here returns.
    if (!c.stopped()) break;
  }
  std::fprintf(stderr, "[  FAILED  ] %s (hung; stopping the run)\n", test.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace detail

// Runs body, a callable taking a spawn::yield_context, as a coroutine on a
// strand of ioc with the default 128 KiB stack, and runs ioc on this thread
// until the body has ended and nothing is left to do. An exception that leaves
// the body leaves this call after the body's locals are destroyed. A body
// still running after limit fails its test, has its pool deleted and ends
// the program (see detail::body_hung).
template <typename Body>
void run_coroutine(boost::asio::io_context& ioc, Body&& body,
                   std::chrono::seconds limit = body_deadline) {
  spawn::spawn_coroutine(ioc, std::forward<Body>(body));
  ioc.run_for(limit);
  if (!ioc.stopped()) detail::body_hung(limit);
}

// Creates the pool `name` and looks it up; completes with (error, pool id).
// A pool of that name that already exists is looked up and returned too, with
// *created false; any other creation failure completes with that failure and
// looks nothing up. *created (when given) is true only for a pool this call
// created, and must stay valid until the call completes.
template <typename CompletionToken>
auto create_pool(neotalvo::TALVO& r, std::string_view name, CompletionToken&& token,
                 bool* created = nullptr) {
  using Sig = void(boost::system::error_code, std::int64_t);
  return boost::asio::async_initiate<CompletionToken, Sig>(
      [&r, name, created](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler, r.get_executor());
        auto next = [&r, name = std::string(name), created,
                     handler = std::move(handler)](boost::system::error_code ec) mutable {
          if (ec && ec != osdc_errc::pool_already_exists) {
            std::move(handler)(ec, std::int64_t{-1});
            return;
          }
          if (created) *created = !ec;
          r.lookup_pool(name, neotalvo::TALVO::LookupPoolComp::make(r.get_executor(),
                                                                    std::move(handler)));
        };
        r.create_pool(name, std::nullopt,
                      neotalvo::TALVO::SimpleOpComp::make(
                          r.get_executor(), boost::asio::bind_executor(ex, std::move(next))));
      },
      token);
}

// Creates a fresh temporary pool (see get_temp_pool_name) and returns its id.
// Throws boost::system::system_error when the pool cannot be created, and also
// when a pool of that name exists already: it is left over from another run
// and is neither used nor deleted.
inline std::int64_t make_temp_pool(neotalvo::TALVO& r, spawn::yield_context y) {
  const std::string name = get_temp_pool_name("");
  bool created = false;
  const std::int64_t pool = create_pool(r, name, y, &created);
  if (!created) {
    throw boost::system::system_error(make_error_code(osdc_errc::pool_already_exists),
                                      fmt::format("temporary pool {} exists already", name));
  }
  return pool;
}

// Deletes a pool the test created when it goes out of scope: after the body's
// last step, after a failed fatal check, and while an exception leaves the
// body. It may run while an exception unwinds, so a failed deletion is
// recorded as a test failure instead of thrown.
class pool_guard {
 public:
  pool_guard(neotalvo::TALVO& r, std::int64_t pool, spawn::yield_context y)
      : r(r), pool(pool), y(y) {
    detail::live_temp_pools().push_back(pool);
  }
  pool_guard(const pool_guard&) = delete;
  pool_guard& operator=(const pool_guard&) = delete;

  ~pool_guard() {
    std::erase(detail::live_temp_pools(), pool);
    // A coroutine torn down without being resumed (its pending handler was
    // destroyed) can no longer wait for anything.
    if (y.callee.expired()) {
      ADD_FAILURE() << "temporary pool " << pool << " left behind: the test was torn down";
      return;
    }
    try {
      boost::system::error_code ec;
      r.delete_pool(pool, y[ec]);
      if (ec) {
        ADD_FAILURE() << "deleting temporary pool " << pool << ": " << ec.message() << " ("
                      << ec << ")";
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "deleting temporary pool " << pool << ": " << e.what();
    }
  }

 private:
  neotalvo::TALVO& r;
  const std::int64_t pool;
  spawn::yield_context y;
};

}  // namespace vesk::test
