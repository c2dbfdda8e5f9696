// A handler bound to the arguments it will be called with.
#pragma once

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>

namespace vesk::async {

// Holds a handler and the tuple of its arguments, stored in the types in which
// they were given; conversions (an error enum to an error code, say) happen
// only at the call.
template <typename Handler, typename Tuple>
struct CompletionHandler {
  Handler handler;
  Tuple args;

  CompletionHandler(Handler&& h, Tuple&& a)
      : handler(std::move(h)), args(std::move(a)) {}

  // Calls the handler with the stored arguments moved out, in order. The
  // handler is called as an rvalue, so one-shot handlers work.
  void operator()() && {
    std::apply(
        [this](auto&&... a) {
          std::invoke(std::move(handler), std::move(a)...);
        },
        std::move(args));
  }

  // Calls the handler with copies of the stored arguments, which stay.
  void operator()() & {
    std::apply(
        [this](const auto&... a) {
          std::invoke(handler, std::decay_t<decltype(a)>(a)...);
        },
        args);
  }
};

// Returns a CompletionHandler of the handler and copies (lvalues) or moved
// values (rvalues) of the arguments.
template <typename Handler, typename... Args>
auto bind_handler(Handler&& h, Args&&... args) {
  using Tuple = std::tuple<std::decay_t<Args>...>;
  return CompletionHandler<std::decay_t<Handler>, Tuple>(
      std::decay_t<Handler>(std::forward<Handler>(h)),
      Tuple(std::forward<Args>(args)...));
}

}  // namespace vesk::async

namespace boost::asio {

// A bound handler runs where, and allocates as, the handler it wraps.
template <template <typename, typename> class Associator, typename Handler,
          typename Tuple, typename DefaultCandidate>
struct associator<Associator, vesk::async::CompletionHandler<Handler, Tuple>,
                  DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;

  static type get(const vesk::async::CompletionHandler<Handler, Tuple>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static type get(const vesk::async::CompletionHandler<Handler, Tuple>& h,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
