/*
 * Checks a waiter that serves as a completion's handler: a delivery stores its values in the
 * waiter, and wait_and_take hands them out and clears the way for the next one. The cases deliver
 * before the wait, race it from another thread, and reuse one waiter in sequence. Where a single
 * thread does everything, run() has to come before wait_and_take, as nothing else would deliver.
 */
#include "common/async/waiter.h"

#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

#include "common/async/completion.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using vesk::async::Completion;
using vesk::async::waiter;
using ECWaiter = waiter<error_code>;

// Lets the tests see the flag the waiter keeps.
struct Probe : ECWaiter {
  bool holding() {
    // The flag can be set by a delivery on another thread, so it is read under the waiter's own
    // lock.
    std::lock_guard l(lock);
    return has_value;
  }
};

std::unique_ptr<Completion<void(error_code)>> completion_for(asio::io_context& ioc,
                                                             ECWaiter& w) {
  return Completion<void(error_code)>::make(ioc.get_executor(), w.ref());
}

TEST(Waiter, DeliveryBeforeTheWaitIsTakenAtOnce) {
  asio::io_context ioc;
  Probe w;
  Completion<void(error_code)>::post(completion_for(ioc, w),
                                     asio::error::timed_out);
  EXPECT_FALSE(w.holding());  // queued, not yet delivered
  ioc.run();
  EXPECT_TRUE(w.holding());
  auto [ec] = w.wait_and_take();
  EXPECT_EQ(ec, error_code(asio::error::timed_out));
  EXPECT_FALSE(w.holding());
}

TEST(Waiter, WakesAcrossThreads) {
  // The delivery runs on the io_context's thread, while this thread waits;
  // which of the two comes first varies from round to round.
  asio::io_context ioc;
  // Keeps run() from returning in the gaps between rounds, when no completion is pending.
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  for (int i = 1; i <= 200; ++i) {
    ECWaiter w;
    auto c = completion_for(ioc, w);
    // mutable is needed so that the captured c can be moved out.
    std::thread finisher([&, c = std::move(c)]() mutable {
      Completion<void(error_code)>::dispatch(std::move(c),
                                             error_code(i, boost::system::generic_category()));
    });
    auto [ec] = w.wait_and_take();
    EXPECT_EQ(ec.value(), i);
    // The thread reads i by reference, so it must end before the loop advances.
    finisher.join();
  }
  // Without this, run() would not return and the join would hang.
  guard.reset();
  runner.join();
}

TEST(Waiter, SequentialDeliveriesEachReturnTheirOwnValue) {
  asio::io_context ioc;
  waiter<error_code, int> w;
  for (int i : {1, 2}) {
    auto c = Completion<void(error_code, int)>::make(ioc.get_executor(), w.ref());
    Completion<void(error_code, int)>::defer(std::move(c), error_code{}, i);
    // The previous run() ended out of work and left ioc stopped. Without a restart the second
    // run() would deliver nothing and the wait would block.
    ioc.restart();
    ioc.run();
    auto [ec, v] = w.wait_and_take();
    EXPECT_FALSE(ec);
    EXPECT_EQ(v, i);
  }
}

TEST(WaiterDeathTest, SecondDeliveryWithoutAWaitStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ECWaiter w;
  w(error_code{});
  // A regular expression: the parentheses are escaped, and (.|\n)* spans the lines between.
  EXPECT_DEATH(w(error_code{}),
               "In function 'auto vesk::async::detail::base::exec_base\\(\\)'"
               "(.|\n)*FAILED vesk_assert\\(!has_value\\)");
}

}  // namespace
