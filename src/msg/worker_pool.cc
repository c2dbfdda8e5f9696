/*
 * Gives each io_context its own thread: a work guard keeps run() from returning while idle, stop()
 * ends it, and join() waits for it.
 */
#include "msg/worker_pool.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace vesk::msgr {

worker_pool::worker_pool(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<worker>());
    workers_.back()->guard.emplace(workers_.back()->ioc.get_executor());
  }
}

worker_pool::~worker_pool() = default;

boost::asio::io_context& worker_pool::pick() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->ioc;
}

void worker_pool::start(const std::string& prefix) {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    worker* w = workers_[i].get();
    // Linux limits a thread name to 15 characters plus the terminator; pthread_setname_np fails on
    // a longer one.
    const std::string name = (prefix + std::to_string(i)).substr(0, 15);
    w->thread = std::thread([w, name] {
      pthread_setname_np(pthread_self(), name.c_str());
      w->ioc.run();
    });
  }
}

void worker_pool::stop() {
  for (auto& w : workers_) {
    // Dropping the guard alone would let run() go on while timers or socket operations are
    // outstanding; the posted stop ends it regardless.
    w->guard.reset();
    // Queued behind what is already there, so those handlers run first.
    boost::asio::post(w->ioc, [&ioc = w->ioc] { ioc.stop(); });
  }
}

void worker_pool::join() {
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace vesk::msgr
