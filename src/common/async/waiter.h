// A blocking waiter: lets a thread wait for a completion's result.
//
// The waiting code keeps a waiter in its own frame, makes a completion whose
// handler is a reference to it (see ref()), hands the completion on, and
// blocks in wait_and_take(). Every completion made for a waiter must be
// consumed, with an error when the awaited event cannot come, and the
// io_context must keep running until the delivery has run: the waiter learns
// of the end of the operation only through the delivery, and waits without a
// time limit. The waiting thread must not be the only one running that
// io_context, nor hold a lock the delivering path needs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <tuple>
#include <utility>

#include "include/vesk_assert.h"

namespace vesk::async {

namespace detail {

class base {
 protected:
  std::mutex lock;
  std::condition_variable cond;
  bool has_value = false;  // guarded by lock

  // The first half of a delivery: returns the lock, still held, after
  // marking a result present and waking the waiting thread. The caller
  // stores the result before releasing the lock, so the woken thread never
  // sees the flag without the values. A second delivery while a result is
  // still untaken is a contract violation and stops the program.
  auto exec_base() {
    std::unique_lock l(lock);
    vesk_assert(!has_value);
    has_value = true;
    cond.notify_one();
    return l;
  }

  // Blocks until a result is present, clears the flag and returns the lock,
  // still held, so the caller can take the result.
  std::unique_lock<std::mutex> wait_base() {
    std::unique_lock l(lock);
    cond.wait(l, [this] { return has_value; });
    has_value = false;
    return l;
  }
};

// A movable reference to a callable: the waiter never moves, and a
// completion made for it stores only this pointer.
template <typename T>
class rvalue_reference_wrapper {
 public:
  explicit rvalue_reference_wrapper(T& r) noexcept : p(&r) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    (*p)(std::forward<Args>(args)...);
  }

 private:
  T* p;
};

}  // namespace detail

template <typename... S>
class waiter : public detail::base {
 public:
  waiter() = default;
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;

  // The delivery. Requires that no result is waiting untaken.
  void operator()(S... s) {
    auto l = exec_base();
    ret = std::tuple<S...>(std::move(s)...);
  }

  // Blocks until a result has been delivered, then takes it; the waiter is
  // then ready for another delivery.
  std::tuple<S...> wait_and_take() {
    auto l = wait_base();
    return std::move(ret);
  }

  // Returns the handler to make this waiter's completion from.
  detail::rvalue_reference_wrapper<waiter> ref() noexcept {
    return detail::rvalue_reference_wrapper<waiter>(*this);
  }

 private:
  std::tuple<S...> ret;  // guarded by lock
};

}  // namespace vesk::async
