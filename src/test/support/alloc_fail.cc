// Replaces the test program's global operator new and delete (see
// alloc_fail.h).
#include "test/support/alloc_fail.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Allocations left before one fails; negative: none fails.
thread_local long countdown = -1;
thread_local bool only_one = false;
thread_local bool failed = false;
}  // namespace

namespace vesk::test {

void fail_allocations_after(long n, bool one) {
  countdown = n;
  only_one = one;
  failed = false;
}

bool stop_failing_allocations() {
  countdown = -1;
  return failed;
}

}  // namespace vesk::test

void* operator new(std::size_t n) {
  if (countdown == 0) {
    if (only_one) countdown = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (countdown > 0) --countdown;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Replaced too, so that what it allocates is freed by the delete above: a
// sanitizer's own would not match it.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
