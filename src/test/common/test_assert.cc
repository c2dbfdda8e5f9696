/*
 * Checks that a failed assertion or an explicit abort ends the process with a readable message,
 * and that a move-only callable can be wrapped, moved and called.
 */
#include "include/function2.h"
#include "include/vesk_assert.h"

#include <memory>

#include <gtest/gtest.h>

namespace {

void fails_check(int x) { vesk_assert(x == 42); }

}  // namespace

TEST(Assert, FailureReportsConditionPlaceAndAborts) {
  EXPECT_DEATH(fails_check(1),
               "test_assert.cc: In function 'void .*fails_check\\(int\\)'"
               "(.|\n)*test_assert.cc: [0-9]+: FAILED vesk_assert\\(x == 42\\)");
}

TEST(Assert, AbortCarriesItsMessage) {
  EXPECT_DEATH(vesk_abort(), "abort\\(\\) called");
  EXPECT_DEATH(vesk_abort_msg("state is gone"), "state is gone");
}

TEST(Assert, PassingCheckDoesNothing) {
  fails_check(42);
  SUCCEED();
}

TEST(UniqueFunction, HoldsMoveOnlyCallables) {
  auto p = std::make_unique<int>(7);
  // The captured unique_ptr makes this lambda move-only, which std::function would refuse. After
  // the move g owns the 7, so g(1) is 8.
  fu2::unique_function<int(int)> f = [p = std::move(p)](int x) { return *p + x; };
  auto g = std::move(f);
  EXPECT_EQ(g(1), 8);
}
