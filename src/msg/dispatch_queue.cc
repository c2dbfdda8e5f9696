#include "msg/dispatch_queue.h"

#include <pthread.h>

#include <chrono>

#include "msg/Messenger.h"

namespace vesk::msgr {
namespace {

// Tells the core that this thread polls, so a sibling thread runs meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void dispatch_queue::start() {
  std::lock_guard l(lock_);
  if (started_ || stop_.load(std::memory_order_relaxed)) return;
  started_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ms_dispatch");
    loop();
  });
}

void dispatch_queue::enqueue(dispatch_item item) {
  bool wake;
  {
    std::lock_guard l(lock_);
    if (stop_.load(std::memory_order_relaxed)) return;  // item released outside the lock
    queue_.push_back(std::move(item));
    pending_.store(true, std::memory_order_release);
    wake = sleeping_;
    sleeping_ = false;  // one signal per sleep is enough
  }
  if (wake) cond_.notify_one();
}

void dispatch_queue::stop() {
  std::vector<dispatch_item> drop;
  {
    std::lock_guard l(lock_);
    stop_.store(true, std::memory_order_release);
    drop.swap(queue_);
  }
  cond_.notify_all();
}

void dispatch_queue::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void dispatch_queue::deliver(dispatch_item& item) {
  // A connection marked down delivers nothing more; what this check cannot
  // hold back is a delivery that passed it before mark_down (see
  // Connection::mark_down).
  if (item.state->is_silenced()) return;
  Connection* con = item.con.get();
  switch (item.what) {
    case dispatch_item::kind::message:
      msgr_.ms_deliver_dispatch(item.m);
      break;
    case dispatch_item::kind::connect:
      msgr_.ms_deliver_handle_connect(con);
      break;
    case dispatch_item::kind::accept:
      msgr_.ms_deliver_handle_accept(con);
      break;
    case dispatch_item::kind::reset:
      msgr_.ms_deliver_handle_reset(con);
      break;
    case dispatch_item::kind::refused:
      msgr_.ms_deliver_handle_refused(con);
      break;
  }
}

void dispatch_queue::loop() {
  // How long an idle dispatch thread polls before it sleeps: about a
  // loopback round trip, so a request/reply exchange keeps it awake.
  constexpr auto spin_for = std::chrono::microseconds(50);
  std::vector<dispatch_item> batch;
  while (true) {
    if (!pending_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire)) {
      const auto until = std::chrono::steady_clock::now() + spin_for;
      do {
        for (int i = 0; i < 64; ++i) {
          if (pending_.load(std::memory_order_acquire)) break;
          cpu_relax();
        }
      } while (!pending_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until);
    }
    {
      std::unique_lock l(lock_);
      while (!stop_.load(std::memory_order_relaxed) && queue_.empty()) {
        sleeping_ = true;
        cond_.wait(l);
      }
      sleeping_ = false;
      if (stop_.load(std::memory_order_relaxed)) break;
      batch.swap(queue_);
      pending_.store(false, std::memory_order_relaxed);
    }
    for (auto& item : batch) {
      // Shutdown stops delivery at the item in hand, as it did before the
      // batch was taken; what is left is released below.
      if (stop_.load(std::memory_order_acquire)) break;
      deliver(item);
      // Each reference goes right after its delivery, not with the batch.
      item = {};
    }
    batch.clear();
  }
  batch.clear();
}

}  // namespace vesk::msgr
