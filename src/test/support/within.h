// Waiting in tests for something another thread does: every wait has a
// deadline and says what it waited for when it gives up.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::test {

// Waits, at most 5 s, until pred holds; says what it waited for when it
// gives up.
template <class Pred>
::testing::AssertionResult within_5s(const char* what, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return ::testing::AssertionFailure() << "gave up waiting for " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vesk::test
