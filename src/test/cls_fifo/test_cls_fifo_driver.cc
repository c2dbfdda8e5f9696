// The driver of the FIFO tests, with bodies that go wrong on purpose: the
// temporary pool is deleted on every way out of a body, a failure is recorded
// where it happens and ends only its own body, and the next body starts
// afresh. Also the temporary pool's creation, which never takes over a pool it
// did not create. Runs against the cluster that VESK_CONF names.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "neotalvo/TALVO.h"
#include "osdc/error_code.h"
#include "spawn/spawn.h"
#include "test/support/fifo_driver.h"
#include "test/support/fifo_support.h"
#include "test/support/temp_dir.h"

namespace {

namespace bs = boost::system;
using neotalvo::TALVO;
using namespace vesk::test;

// Whether a pool of that name exists, asked through a client of its own that
// first catches up with the cluster's newest map.
bool pool_exists(const std::string& name) {
  boost::asio::io_context c;
  bool exists = true;
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    bs::error_code ec;
    r.lookup_pool(name, y[ec]);
    EXPECT_TRUE(!ec || ec == osdc_errc::pool_does_not_exist) << ec;
    exists = !ec;
  });
  return exists;
}

// Deletes a pool by name, for the tests that leave one behind on purpose.
void delete_pool(const std::string& name) {
  boost::asio::io_context c;
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    r.delete_pool(name, y);
  });
}

enum class Ending {
  passes,             // every step succeeds
  fatal_check_fails,  // an ASSERT fails and returns from the body
  call_throws,        // a call with plain y fails and throws out of the body
  pool_gone,          // the body deletes the pool itself: the guard's deletion fails
  torn_down,          // the body's pending handler is dropped: it is unwound, never resumed
};

struct Case {
  const char* name;
  Ending ending;
  int fatal_failures;     // recorded while the body runs
  int nonfatal_failures;  // recorded while the body runs
  bool throws;            // out of run_coroutine
  bool pool_left;         // the guard could not delete the pool
  bool reaches_end;       // the body's last statement runs
};

const Case cases[] = {
    {"passes", Ending::passes, 0, 0, false, false, true},
    {"fatal check fails", Ending::fatal_check_fails, 1, 0, false, false, false},
    {"call throws", Ending::call_throws, 0, 0, true, false, false},
    {"pool deleted by the body", Ending::pool_gone, 0, 1, false, false, true},
    // A coroutine that is unwound without being resumed cannot wait for the
    // deletion: the guard records the pool it leaves behind.
    {"body torn down", Ending::torn_down, 0, 1, false, true, false},
};

// Each body in turn, on a fresh io_context, client and pool: whatever the
// ending, the pool is gone afterwards, only the body's own failures are
// recorded, and the next body runs.
TEST(FifoDriver, PoolDeletedOnEveryWayOut) {
  std::set<std::string> names;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string name;
    bool created = false;
    bool body_ended = false;
    bs::error_code thrown;
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      boost::asio::io_context c;
      try {
        run_coroutine(c, [&](spawn::yield_context y) {
          auto r = TALVO::Builder{}.build(c, y);
          name = get_temp_pool_name("");
          const std::int64_t pool = create_pool(r, name, y, &created);
          pool_guard guard(r, pool, y);
          switch (t.ending) {
            case Ending::passes:
              break;
            case Ending::fatal_check_fails:
              ASSERT_TRUE(false) << "failing on purpose";
              break;
            case Ending::call_throws:
              r.delete_pool(name + "-no-such-pool", y);
              break;
            case Ending::pool_gone:
              r.delete_pool(pool, y);
              break;
            case Ending::torn_down:
              boost::asio::async_initiate<spawn::yield_context, void(bs::error_code)>(
                  [](auto handler) { auto dropped = std::move(handler); }, y);
              break;
          }
          body_ended = true;
        });
      } catch (const bs::system_error& e) {
        thrown = e.code();
      }
    }
    ASSERT_TRUE(created) << name << ": " << thrown.message();
    EXPECT_TRUE(names.insert(name).second) << "pool name used twice: " << name;
    EXPECT_EQ(thrown, t.throws ? bs::error_code(osdc_errc::pool_does_not_exist) : bs::error_code());
    EXPECT_EQ(body_ended, t.reaches_end);
    int fatal = 0, nonfatal = 0;
    for (int i = 0; i < failures.size(); ++i) {
      (failures.GetTestPartResult(i).fatally_failed() ? fatal : nonfatal) += 1;
    }
    EXPECT_EQ(fatal, t.fatal_failures) << failures.size() << " failures recorded";
    EXPECT_EQ(nonfatal, t.nonfatal_failures) << failures.size() << " failures recorded";
    EXPECT_EQ(pool_exists(name), t.pool_left) << name;
    if (t.pool_left) delete_pool(name);
  }
}

// A body that does not finish in time fails its test by name, and its pool
// is deleted before the program stops.
TEST(FifoDriverDeathTest, HungBodyFailsAndLeavesNoPool) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Named here so that the child, a fork of this process, uses this name.
  const std::string name = get_temp_pool_name("");
  // The child stops with its handle open: its admin socket goes here, where
  // this process removes it.
  vesk::test::TempDir dir;
  EXPECT_EXIT(
      {
        boost::asio::io_context c;
        run_coroutine(
            c,
            [&](spawn::yield_context y) {
              auto r = TALVO::Builder{}.set_setting("run_dir", dir.path().string()).build(c, y);
              bool created = false;
              const std::int64_t pool = create_pool(r, name, y, &created);
              pool_guard guard(r, pool, y);
              if (!created) return;
              boost::asio::steady_timer never(c, std::chrono::hours(1));
              never.async_wait(y);
            },
            // The limit covers the build and the pool's creation too, which
            // share the cluster with the tests run beside this one (a first
            // map delayed by 800 ms, OSDs marked down): a pool not made
            // within it leaves nothing for the check below to find deleted.
            std::chrono::seconds(10));
      },
      testing::ExitedWithCode(EXIT_FAILURE),
      "FifoDriverDeathTest.HungBodyFailsAndLeavesNoPool did not finish within 10 s"
      "(.|\n)*temporary pool [0-9]+ deleted");
  EXPECT_FALSE(pool_exists(name)) << name;
}

// create_pool hands back an existing pool of the name, and says that it did
// not create it.
TEST(FifoDriver, CreatePoolOfAnExistingName) {
  boost::asio::io_context c;
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    const std::string name = get_temp_pool_name("");
    bool created = false;
    const std::int64_t pool = create_pool(r, name, y, &created);
    pool_guard guard(r, pool, y);
    ASSERT_TRUE(created);
    EXPECT_EQ(create_pool(r, name, y, &created), pool);
    EXPECT_FALSE(created);
  });
}

// A creation refused for another reason than the name being taken is the
// result: nothing is looked up.
TEST(FifoDriver, CreatePoolRefused) {
  boost::asio::io_context c;
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    bool created = true;
    bs::error_code ec;
    const std::int64_t pool = create_pool(r, std::string(1000, 'x'), y[ec], &created);
    EXPECT_TRUE(ec) << "pool " << pool;
    EXPECT_NE(ec, osdc_errc::pool_does_not_exist);
    EXPECT_NE(ec, osdc_errc::pool_already_exists);
    EXPECT_THROW(create_pool(r, "", y), bs::system_error);
  });
}

// The temporary pool of a test is never one that exists already: such a pool
// is refused, and left where it is.
TEST(FifoDriver, TempPoolLeftOverIsNotTouched) {
  // The next temporary pool name is this one with the counter one up.
  const std::string last = get_temp_pool_name("");
  const std::string next =
      last.substr(0, last.rfind('-') + 1) + std::to_string(std::stoull(last.substr(last.rfind('-') + 1)) + 1);
  boost::asio::io_context c;
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    bool created = false;
    create_pool(r, next, y, &created);
    ASSERT_TRUE(created);
    bs::error_code ec;
    try {
      make_temp_pool(r, y);
    } catch (const bs::system_error& e) {
      ec = e.code();
    }
    EXPECT_EQ(ec, osdc_errc::pool_already_exists);
  });
  EXPECT_TRUE(pool_exists(next));
  delete_pool(next);
}

}  // namespace
