// Allocation failures on demand, to walk an operation through each of its
// allocations failing in turn. A test program gets them by linking the
// object library test_alloc_fail, which replaces the program's global
// operator new and delete; it holds them in a translation unit of their own,
// so that the compiler pairs every new with its delete as the program does.
#pragma once

namespace vesk::test {

// The next `n` allocations on the calling thread succeed and the one after
// throws std::bad_alloc; so does every later one unless `only_one`, until
// stop_failing_allocations.
void fail_allocations_after(long n, bool only_one);

// Lets every allocation on the calling thread succeed again. Returns whether
// one failed since fail_allocations_after.
bool stop_failing_allocations();

}  // namespace vesk::test
