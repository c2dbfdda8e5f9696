// A wrapper that calls the handler it holds as an rvalue.
#pragma once

#include <utility>

#include <boost/asio/associator.hpp>

namespace vesk::async {

// Executors call their function objects as lvalues; this wrapper turns that
// call into an rvalue call of the held handler (always a CompletionHandler),
// so the bound arguments are moved into the final handler, never copied.
template <typename Handler>
struct ForwardingHandler {
  Handler handler;

  explicit ForwardingHandler(Handler&& h) : handler(std::move(h)) {}

  void operator()() { std::move(handler)(); }
};

template <typename Handler>
ForwardingHandler(Handler&&) -> ForwardingHandler<Handler>;

}  // namespace vesk::async

namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, vesk::async::ForwardingHandler<Handler>,
                  DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;

  static type get(const vesk::async::ForwardingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static type get(const vesk::async::ForwardingHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
