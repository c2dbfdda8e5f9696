// Type-erased, single-use completions.
//
// A completion holds one handler behind its call signature. The code that
// starts an operation makes it and hands it on as a std::unique_ptr; the code
// that finishes the operation consumes it exactly once with post, defer or
// dispatch, and the handler then runs on its own executor with the results
// moved into it. Until then the completion counts as outstanding work on the
// io_context it was made for and on the handler's executor, so run() does not
// return while a result is still owed.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/throw_exception.hpp>
#include <boost/asio/executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "common/async/bind_handler.h"
#include "common/async/forward_handler.h"
#include "include/vesk_assert.h"

namespace vesk::async {

namespace detail {

template <typename T>
struct UserData {
  T user_data;
};
template <>
struct UserData<void> {};

// Hands f to ex with the given allocator. Executors of the older interface get
// their own post/defer/dispatch; executors of the property interface get the
// equivalent blocking and relationship properties.
template <typename Executor, typename F, typename Alloc>
void exec_post(const Executor& ex, F&& f, const Alloc& a) {
  if constexpr (requires { ex.post(std::forward<F>(f), a); }) {
    ex.post(std::forward<F>(f), a);
  } else {
    namespace execution = boost::asio::execution;
    boost::asio::prefer(
        boost::asio::require(ex, execution::blocking.never),
        execution::relationship.fork, execution::allocator(a))
        .execute(std::forward<F>(f));
  }
}

template <typename Executor, typename F, typename Alloc>
void exec_defer(const Executor& ex, F&& f, const Alloc& a) {
  if constexpr (requires { ex.defer(std::forward<F>(f), a); }) {
    ex.defer(std::forward<F>(f), a);
  } else {
    namespace execution = boost::asio::execution;
    boost::asio::prefer(
        boost::asio::require(ex, execution::blocking.never),
        execution::relationship.continuation, execution::allocator(a))
        .execute(std::forward<F>(f));
  }
}

template <typename Executor, typename F, typename Alloc>
void exec_dispatch(const Executor& ex, F&& f, const Alloc& a) {
  if constexpr (requires { ex.dispatch(std::forward<F>(f), a); }) {
    ex.dispatch(std::forward<F>(f), a);
  } else {
    namespace execution = boost::asio::execution;
    boost::asio::prefer(ex, execution::blocking.possibly,
                        execution::allocator(a))
        .execute(std::forward<F>(f));
  }
}

[[noreturn]] inline void empty_completion(const char* how) {
  vesk_abort_msg(std::string("vesk::async::Completion::") + how +
                 ": the completion pointer is empty (never made, or already "
                 "consumed or discarded)");
}

template <typename Executor, typename Handler, typename T, typename... Args>
class CompletionImpl;

}  // namespace detail

template <typename Signature, typename T = void>
class Completion;

template <typename... Args, typename T>
class Completion<void(Args...), T> : public detail::UserData<T> {
 protected:
  // Each consumes the completion: frees it, then hands the handler with
  // these arguments to the handler's executor.
  virtual void destroy_defer(std::tuple<Args...>&& args) = 0;
  virtual void destroy_dispatch(std::tuple<Args...>&& args) = 0;
  virtual void destroy_post(std::tuple<Args...>&& args) = 0;

 public:
  // Discards the completion: the handler is destroyed without running and
  // the work it held is given back.
  virtual void destroy() = 0;
  virtual ~Completion() = default;

  // Deleting through the owning pointer discards, with the memory given back
  // through the handler's own allocator.
  static void operator delete(Completion* c, std::destroying_delete_t) {
    c->destroy();
  }

  // Returns a completion for the handler. ex is the executor of the
  // io_context the completion counts as work on; the handler runs on its
  // associated executor, or on ex if it has none. Throws
  // boost::asio::bad_executor for an empty handler executor, and takes no
  // work then.
  template <typename Executor, typename Handler>
  static std::unique_ptr<Completion> make(const Executor& ex, Handler&& handler);

  // Each consumes c (which is empty afterwards, also when this throws) with
  // the arguments, converted to Args...: lvalues are copied, rvalues moved.
  // post always queues the handler; defer queues it as a continuation of the
  // running handler; dispatch runs it at once when the calling thread runs
  // the handler's executor, and queues it otherwise. Requires c to hold a
  // completion: an empty pointer stops the program with a message.
  template <typename... Args2>
  static void defer(std::unique_ptr<Completion>&& c, Args2&&... args) {
    Completion* p = c.release();
    if (!p) detail::empty_completion("defer");
    p->destroy_defer(std::tuple<Args...>(std::forward<Args2>(args)...));
  }
  template <typename... Args2>
  static void dispatch(std::unique_ptr<Completion>&& c, Args2&&... args) {
    Completion* p = c.release();
    if (!p) detail::empty_completion("dispatch");
    p->destroy_dispatch(std::tuple<Args...>(std::forward<Args2>(args)...));
  }
  template <typename... Args2>
  static void post(std::unique_ptr<Completion>&& c, Args2&&... args) {
    Completion* p = c.release();
    if (!p) detail::empty_completion("post");
    p->destroy_post(std::tuple<Args...>(std::forward<Args2>(args)...));
  }
};

namespace detail {

template <typename Executor, typename Handler, typename T, typename... Args>
class CompletionImpl final : public Completion<void(Args...), T> {
  using HandlerExecutor = boost::asio::associated_executor_t<Handler, Executor>;
  using Work1 = boost::asio::executor_work_guard<Executor>;
  using Work2 = boost::asio::executor_work_guard<HandlerExecutor>;
  using Alloc = boost::asio::associated_allocator_t<Handler>;
  using Traits = std::allocator_traits<Alloc>;
  using RebindAlloc = typename Traits::template rebind_alloc<CompletionImpl>;
  using RebindTraits = std::allocator_traits<RebindAlloc>;

  // Declared in this order so that discarding destroys the handler, then
  // gives back the handler executor's work, then the io_context's.
  Work1 work1;
  Work2 work2;
  Handler handler;

  // The handler executor's guard is built first, by the public constructor
  // below, so that an empty executor throws before any work is taken on ex.
  CompletionImpl(Work2&& w2, const Executor& ex, Handler&& h)
      : work1(ex), work2(std::move(w2)), handler(std::move(h)) {}

  // Work guards may not throw, so an empty polymorphic executor is refused
  // here, before it is asked to count work.
  static Work2 take_work(const HandlerExecutor& e) {
    if constexpr (std::is_constructible_v<bool, const HandlerExecutor&>) {
      if (!e) {
        boost::asio::detail::throw_exception(boost::asio::bad_executor());
      }
    }
    return Work2(e);
  }

  template <typename Deliver>
  void consume(std::tuple<Args...>&& args, Deliver deliver) {
    // Locals are released in reverse order: the handler executor's work
    // first, the io_context's last, and only after the hand-off, so the
    // io_context never sees its work reach zero in between.
    auto w1 = std::move(work1);
    auto w2 = std::move(work2);
    auto f = ForwardingHandler{CompletionHandler<Handler, std::tuple<Args...>>{
        std::move(handler), std::move(args)}};
    RebindAlloc alloc2 = boost::asio::get_associated_allocator(f.handler.handler);
    RebindTraits::destroy(alloc2, this);
    RebindTraits::deallocate(alloc2, this, 1);
    auto ex2 = w2.get_executor();
    deliver(ex2, std::move(f), alloc2);
  }

  void destroy_defer(std::tuple<Args...>&& args) override {
    consume(std::move(args), [](const auto& ex, auto&& f, const auto& a) {
      exec_defer(ex, std::move(f), a);
    });
  }
  void destroy_dispatch(std::tuple<Args...>&& args) override {
    consume(std::move(args), [](const auto& ex, auto&& f, const auto& a) {
      exec_dispatch(ex, std::move(f), a);
    });
  }
  void destroy_post(std::tuple<Args...>&& args) override {
    consume(std::move(args), [](const auto& ex, auto&& f, const auto& a) {
      exec_post(ex, std::move(f), a);
    });
  }

 public:
  // Built only by create(), in memory from the rebound allocator.
  CompletionImpl(const Executor& ex, Handler&& h)
      : CompletionImpl(take_work(boost::asio::get_associated_executor(h, ex)),
                       ex, std::move(h)) {}

  void destroy() override {
    RebindAlloc alloc2 = boost::asio::get_associated_allocator(handler);
    RebindTraits::destroy(alloc2, this);
    RebindTraits::deallocate(alloc2, this, 1);
  }

  static std::unique_ptr<Completion<void(Args...), T>> create(
      const Executor& ex, Handler&& handler) {
    RebindAlloc alloc2 = boost::asio::get_associated_allocator(handler);
    CompletionImpl* p = RebindTraits::allocate(alloc2, 1);
    try {
      RebindTraits::construct(alloc2, p, ex, std::move(handler));
    } catch (...) {
      RebindTraits::deallocate(alloc2, p, 1);
      throw;
    }
    return std::unique_ptr<Completion<void(Args...), T>>(p);
  }

};

}  // namespace detail

template <typename... Args, typename T>
template <typename Executor, typename Handler>
std::unique_ptr<Completion<void(Args...), T>> Completion<void(Args...), T>::make(
    const Executor& ex, Handler&& handler) {
  using H = std::decay_t<Handler>;
  return detail::CompletionImpl<Executor, H, T, Args...>::create(
      ex, H(std::forward<Handler>(handler)));
}

}  // namespace vesk::async
