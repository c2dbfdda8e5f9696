// The messenger's I/O threads: each runs an io_context of its own, on which
// the connections placed there do all their socket work and fast dispatch.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vesk::msgr {

class worker_pool {
 public:
  // `n` io_contexts, each kept running while there is no work until stop().
  explicit worker_pool(std::size_t n);
  // Requires: joined, or never started.
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  std::size_t size() const noexcept { return workers_.size(); }
  boost::asio::io_context& at(std::size_t i) { return workers_[i]->ioc; }
  // The next io_context, round robin.
  boost::asio::io_context& pick();

  // Starts one thread per io_context, named "<prefix><index>".
  void start(const std::string& prefix);
  // Lets each thread end once it ran the handlers queued before this call;
  // returns without waiting.
  void stop();
  // Returns once every thread has ended.
  void join();

 private:
  struct worker {
    boost::asio::io_context ioc{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<worker>> workers_;
  std::atomic<unsigned> next_{0};
};

}  // namespace vesk::msgr
