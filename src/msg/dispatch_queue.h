// The messenger's dispatch thread and its queue: messages that are not fast
// dispatched, and every connection event, reach the dispatchers here, one at
// a time and in the order they were queued, so that a connection's messages
// and events arrive in the order they happened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "msg/Connection.h"
#include "msg/Message.h"
#include "msg/connection_state.h"

class Messenger;

namespace vesk::msgr {

// One queued delivery. `state` belongs to `con`, which keeps it alive.
struct dispatch_item {
  enum class kind { message, connect, accept, reset, refused } what;
  ConnectionRef con;
  const connection_state* state = nullptr;
  Message::ref m;
};

class dispatch_queue {
 public:
  explicit dispatch_queue(Messenger& msgr) : msgr_(msgr) {}
  // Requires: stopped and joined, or never started.
  ~dispatch_queue() = default;
  dispatch_queue(const dispatch_queue&) = delete;
  dispatch_queue& operator=(const dispatch_queue&) = delete;

  // Starts the thread, once; not after stop().
  void start();
  // Queues an item; dropped after stop().
  void enqueue(dispatch_item item);
  // Delivery ends with the item in hand; the rest is released. Returns
  // without waiting.
  void stop();
  // Returns once the thread ended. Called on the dispatch thread itself (a
  // dispatcher that tears the messenger down) it detaches instead.
  void join();

 private:
  void loop();
  void deliver(dispatch_item& item);

  Messenger& msgr_;
  // The thread takes the whole queue at once, so the lock is held for a swap
  // per batch rather than per item, and the vectors' storage is reused from
  // batch to batch. It polls briefly before it sleeps, and a producer
  // signals only a thread that sleeps: with traffic flowing, most items cost
  // neither a wake-up nor a system call.
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<dispatch_item> queue_;      // guarded by lock_
  std::atomic<bool> pending_{false};      // queue_ is not empty; written under lock_
  std::atomic<bool> stop_{false};         // written under lock_
  bool sleeping_ = false;                 // guarded by lock_
  bool started_ = false;                  // guarded by lock_
  std::thread thread_;
};

}  // namespace vesk::msgr
