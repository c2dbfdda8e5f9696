// Stackful coroutines on a strand of an io_context.
//
// spawn_coroutine runs a function as a coroutine. The function receives a
// yield context, which it passes as the completion token of any asynchronous
// operation: the call suspends the coroutine until the operation's handler
// has run, then returns the operation's result (nothing, its value, or a
// tuple of its values) or throws its error. Indexing the yield context with an
// error code makes calls report errors there instead of throwing.
//
// A coroutine only runs inside handlers of its strand, so it never runs on two
// threads at once. An exception that leaves the coroutine function is rethrown
// by whoever resumed the coroutine last, and so leaves that handler and the
// io_context's run(). A coroutine whose last pending handler is destroyed
// without running is unwound: its locals are destroyed and its stack freed.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/context/continuation.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

// AddressSanitizer keeps its own idea of the current stack: under it, every
// switch between a coroutine's stack and a thread's stack is announced, or
// it reports false errors. Other builds have no announcements.
#if defined(__SANITIZE_ADDRESS__)
#define SPAWN_ANNOTATE_SWITCHES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPAWN_ANNOTATE_SWITCHES 1
#endif
#endif
#if defined(SPAWN_ANNOTATE_SWITCHES)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace spawn {

namespace detail {

// The target of the spawn handler when the caller gives none.
void default_spawn_handler();

#if defined(SPAWN_ANNOTATE_SWITCHES)
// Where a stack lies, for the announcements.
struct stack_bounds {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

// Announces a switch to the stack b. Pass a null fake_stack when the current
// stack is about to be freed.
inline void start_switch(void** fake_stack, const stack_bounds& b) {
  __sanitizer_start_switch_fiber(fake_stack, b.bottom, b.size);
}
// Completes the announcement on the new stack and returns where the stack
// that switched here lies.
inline stack_bounds finish_switch(void* fake_stack) {
  stack_bounds from;
  __sanitizer_finish_switch_fiber(fake_stack, &from.bottom, &from.size);
  return from;
}

// Records where the coroutine's stack lies as it is allocated, and
// announces the first switch to it: Boost.Context allocates the stack just
// before it switches there, and the entry completes the announcement.
template <typename StackAllocator>
struct recording_stack_allocator {
  StackAllocator inner;
  stack_bounds* out;
  void** fake_stack;

  boost::context::stack_context allocate() {
    auto sctx = inner.allocate();
    out->bottom = static_cast<char*>(sctx.sp) - sctx.size;
    out->size = sctx.size;
    start_switch(fake_stack, *out);
    return sctx;
  }
  // Frames still live at the last switch leave their red zones poisoned;
  // clear them, or the next stack mapped at this address inherits them.
  void deallocate(boost::context::stack_context& sctx) noexcept {
    __asan_unpoison_memory_region(static_cast<char*>(sctx.sp) - sctx.size,
                                  sctx.size);
    inner.deallocate(sctx);
  }
};
#endif

// The switching state of one side of a coroutine.
class continuation_context {
 public:
  continuation_context() = default;
  continuation_context(const continuation_context&) = delete;
#if defined(SPAWN_ANNOTATE_SWITCHES)
  // Dropping a suspended coroutine unwinds it on its own stack.
  ~continuation_context() {
    if (context) {
      void* fake_stack = nullptr;
      start_switch(&fake_stack, stack);
      { auto doomed = std::move(context); }
      finish_switch(fake_stack);
    }
  }
#endif

  boost::context::continuation context;  // where to switch to; may be empty
  std::exception_ptr exception;          // stored by an ending coroutine
#if defined(SPAWN_ANNOTATE_SWITCHES)
  stack_bounds stack;  // where the held context's stack lies
#endif

  // Switches into the held context and returns when it switches back,
  // keeping the continuation of the context that did (empty once it has
  // ended). Rethrows, once, an exception stored meanwhile.
  void resume() {
#if defined(SPAWN_ANNOTATE_SWITCHES)
    void* fake_stack = nullptr;
    start_switch(&fake_stack, stack);
    try {
      context = std::move(context).resume();
    } catch (const boost::context::detail::forced_unwind&) {
      // This suspended coroutine is being unwound from another stack.
      stack = finish_switch(fake_stack);
      throw;
    }
    stack = finish_switch(fake_stack);
#else
    context = std::move(context).resume();
#endif
    if (exception) {
      std::rethrow_exception(std::exchange(exception, nullptr));
    }
  }
};

}  // namespace detail

// The completion token of a coroutine. Copies share the coroutine and carry
// the error slot. A yield context never keeps its coroutine alive, and is
// used only by code running inside that coroutine.
template <typename Handler>
class basic_yield_context {
 public:
  basic_yield_context(const std::weak_ptr<detail::continuation_context>& callee,
                      detail::continuation_context& caller, const Handler& handler)
      : callee(callee), caller(caller), handler(handler), ec(nullptr) {}

  // Converts between handler forms (the strand form to the polymorphic one),
  // keeping the coroutine and the error slot.
  template <typename OtherHandler>
  basic_yield_context(const basic_yield_context<OtherHandler>& other)
      : callee(other.callee),
        caller(other.caller),
        handler(other.handler),
        ec(other.ec) {}

  basic_yield_context(const basic_yield_context&) = default;
  basic_yield_context& operator=(const basic_yield_context&) = delete;

  // Returns a copy whose calls store their error code in e (success
  // included) instead of throwing.
  basic_yield_context operator[](boost::system::error_code& e) const {
    basic_yield_context tmp(*this);
    tmp.ec = &e;
    return tmp;
  }

  std::weak_ptr<detail::continuation_context> callee;
  detail::continuation_context& caller;
  Handler handler;  // its executor is where the coroutine is resumed
  boost::system::error_code* ec;
};

// The form every coroutine function receives and every call takes.
using yield_context = basic_yield_context<
    boost::asio::executor_binder<void (*)(), boost::asio::executor>>;

namespace detail {

template <typename... Ts>
struct value_of {
  using type = std::tuple<Ts...>;
};
template <typename T>
struct value_of<T> {
  using type = T;
};
template <>
struct value_of<> {
  using type = void;
};

// The handler made from a yield context for an operation that completes with
// an error code followed by the values Ts.
template <typename Handler, typename... Ts>
class coro_handler {
 public:
  using value_type = typename value_of<Ts...>::type;

  explicit coro_handler(const basic_yield_context<Handler>& ctx)
      : callee(ctx.callee.lock()), caller(ctx.caller), handler(ctx.handler),
        ec(ctx.ec) {}

  coro_handler(coro_handler&&) = default;
  coro_handler(const coro_handler&) = delete;

  // Stores the results and resumes the coroutine, unless it has not yet
  // suspended; then the suspending side returns at once instead.
  void operator()(boost::system::error_code e, Ts... vs) {
    *ec = e;
    if constexpr (sizeof...(Ts) > 0) {
      if (*value) {
        **value = value_type(std::move(vs)...);
      } else {
        value->emplace(std::move(vs)...);
      }
    }
    if (--*ready == 0) {
      // The coroutine may end in there; nothing of this call's frame is
      // touched afterwards but callee, which this handler still holds.
      callee->resume();
    }
  }

  using executor_type = typename Handler::executor_type;
  executor_type get_executor() const noexcept { return handler.get_executor(); }

  std::shared_ptr<continuation_context> callee;
  continuation_context& caller;
  Handler handler;
  std::atomic<long>* ready = nullptr;
  boost::system::error_code* ec;
  std::conditional_t<sizeof...(Ts) == 0, std::nullptr_t,
                     boost::optional<value_type>*>
      value = nullptr;
};

// The result side of one suspension, in the suspended coroutine's frame.
template <typename Handler, typename... Ts>
class coro_async_result {
 public:
  using completion_handler_type = coro_handler<Handler, Ts...>;
  using return_type = typename completion_handler_type::value_type;

  explicit coro_async_result(completion_handler_type& h)
      : handler(h), caller(h.caller), out_ec(h.ec) {
    h.ready = &ready;
    if (!out_ec) {
      h.ec = &ec;
    }
    if constexpr (sizeof...(Ts) > 0) {
      h.value = &value;
    }
  }
  coro_async_result(const coro_async_result&) = delete;

  // Suspends until the handler has run, unless it already has, then returns
  // its value. Throws boost::system::system_error for a failure when the
  // yield context has no error slot.
  return_type get() {
    // The operation's copy of the handler holds the coroutine; this frame
    // must not, or a coroutine whose handler is dropped could never unwind.
    handler.callee.reset();
    if (--ready != 0) {
      caller.resume();
    }
    if (!out_ec && ec) {
      throw boost::system::system_error(ec);
    }
    if constexpr (sizeof...(Ts) > 0) {
      return std::move(*value);
    }
  }

 private:
  completion_handler_type& handler;
  continuation_context& caller;
  std::atomic<long> ready{2};  // one per side: the completion and get()
  boost::system::error_code* out_ec;
  boost::system::error_code ec;
  std::conditional_t<sizeof...(Ts) == 0, std::nullptr_t,
                     boost::optional<return_type>>
      value{};
};

// The shared state of one spawned coroutine.
template <typename Handler, typename Function, typename StackAllocator>
struct spawn_data {
  template <typename H, typename F, typename S>
  spawn_data(H&& h, bool call_handler, F&& f, S&& s)
      : handler(std::forward<H>(h)), call_handler(call_handler),
        function(std::forward<F>(f)), stack_allocator(std::forward<S>(s)) {}
  spawn_data(const spawn_data&) = delete;

  Handler handler;
  bool call_handler;
  Function function;
  StackAllocator stack_allocator;
  continuation_context caller;  // where the coroutine goes when it suspends
};

template <typename Handler, typename Function, typename StackAllocator>
struct spawn_launcher;

template <typename Handler, typename Function, typename StackAllocator>
boost::context::continuation coroutine_entry(
    spawn_launcher<Handler, Function, StackAllocator>& launcher,
    boost::context::continuation&& c) {
  boost::context::continuation caller;
#if defined(SPAWN_ANNOTATE_SWITCHES)
  const stack_bounds launcher_stack = finish_switch(nullptr);
  stack_bounds caller_stack;
#endif
  {
    // The launcher is touched only until the first suspension.
    auto data = launcher.data;
    data->caller.context = std::move(c);
#if defined(SPAWN_ANNOTATE_SWITCHES)
    data->caller.stack = launcher_stack;
#endif
    const basic_yield_context<Handler> yield(launcher.callee, data->caller,
                                             data->handler);
    try {
      data->function(yield_context(yield));
      if (data->call_handler) {
        data->handler();
      }
    } catch (const boost::context::detail::forced_unwind&) {
      // The coroutine is being unwound; Boost.Context finishes it, freeing
      // this stack, and returns to the stack that unwinds it.
#if defined(SPAWN_ANNOTATE_SWITCHES)
      start_switch(nullptr, data->caller.stack);
#endif
      throw;
    } catch (...) {
      if (auto callee = yield.callee.lock()) {
        callee->exception = std::current_exception();
      }
    }
    caller = std::move(data->caller.context);
#if defined(SPAWN_ANNOTATE_SWITCHES)
    caller_stack = data->caller.stack;
#endif
  }
  // This stack is freed on the way out.
#if defined(SPAWN_ANNOTATE_SWITCHES)
  start_switch(nullptr, caller_stack);
#endif
  return caller;
}

// The strand handler that starts a coroutine.
template <typename Handler, typename Function, typename StackAllocator>
struct spawn_launcher {
  using data_type = spawn_data<Handler, Function, StackAllocator>;

  // Runs the coroutine until it first suspends or ends; rethrows an
  // exception it ended with.
  void operator()() {
    callee.reset(new continuation_context());
#if defined(SPAWN_ANNOTATE_SWITCHES)
    void* fake_stack = nullptr;
    callee->context = boost::context::callcc(
        std::allocator_arg,
        recording_stack_allocator<StackAllocator>{
            std::move(data->stack_allocator), &callee->stack, &fake_stack},
        [this](boost::context::continuation&& c) {
          return coroutine_entry(*this, std::move(c));
        });
    callee->stack = finish_switch(fake_stack);
#else
    callee->context = boost::context::callcc(
        std::allocator_arg, std::move(data->stack_allocator),
        [this](boost::context::continuation&& c) {
          return coroutine_entry(*this, std::move(c));
        });
#endif
    if (callee->exception) {
      std::rethrow_exception(std::exchange(callee->exception, nullptr));
    }
  }

  // Declared in this order so that data goes first, then callee.
  std::shared_ptr<continuation_context> callee;
  std::shared_ptr<data_type> data;
};

}  // namespace detail

// The default stack: 128 KiB usable, with an inaccessible guard page below
// it, so that an overflow faults at once instead of corrupting memory.
using default_stack_allocator = boost::context::protected_fixedsize_stack;

// Starts function, a callable taking a yield_context by value, as a
// coroutine on a new strand of ioc. Returns once the start is dispatched:
// from outside that strand (the rule) before the function runs. Failure to
// allocate the stack throws std::bad_alloc where the start runs.
template <typename Function, typename StackAllocator = default_stack_allocator>
void spawn_coroutine(boost::asio::io_context& ioc, Function&& function,
                     StackAllocator&& salloc = StackAllocator(
                         boost::context::stack_traits::default_size())) {
  using handler_type = boost::asio::executor_binder<
      void (*)(), boost::asio::strand<boost::asio::io_context::executor_type>>;
  using data_type = detail::spawn_data<handler_type, std::decay_t<Function>,
                                       std::decay_t<StackAllocator>>;
  auto strand = boost::asio::make_strand(ioc.get_executor());
  auto handler = boost::asio::bind_executor(strand, &detail::default_spawn_handler);
  auto data = std::allocate_shared<data_type>(
      std::allocator<data_type>(), std::move(handler), true,
      std::forward<Function>(function), std::forward<StackAllocator>(salloc));
  boost::asio::dispatch(
      strand, detail::spawn_launcher<handler_type, std::decay_t<Function>,
                                     std::decay_t<StackAllocator>>{
                  nullptr, std::move(data)});
}

}  // namespace spawn

namespace boost::asio {

// A yield context as the completion token of an operation completing with an
// error code and any number of values.
template <typename Handler, typename... Ts>
class async_result<spawn::basic_yield_context<Handler>,
                   void(boost::system::error_code, Ts...)>
    : public spawn::detail::coro_async_result<Handler, Ts...> {
 public:
  using spawn::detail::coro_async_result<Handler, Ts...>::coro_async_result;
};

}  // namespace boost::asio
