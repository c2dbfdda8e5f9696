// A handler wrapper that carries an allocator.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>

namespace vesk::async {

// Wraps a handler with an allocator. Boost.Asio sees the carried allocator as
// the handler's associated allocator and the wrapped handler's executor as its
// associated executor; calling it calls the wrapped handler.
template <typename Target, typename Alloc>
class allocator_binder {
 public:
  using target_type = Target;
  using allocator_type = Alloc;

  template <typename T>
  allocator_binder(const Alloc& a, T&& t)
      : target(std::forward<T>(t)), alloc(a) {}

  target_type& get() noexcept { return target; }
  const target_type& get() const noexcept { return target; }
  allocator_type get_allocator() const noexcept { return alloc; }

  template <typename... Args>
  decltype(auto) operator()(Args&&... args) {
    return target(std::forward<Args>(args)...);
  }
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) const {
    return target(std::forward<Args>(args)...);
  }

 private:
  Target target;
  Alloc alloc;
};

// Returns the handler wrapped with the allocator.
template <typename Alloc, typename Target>
auto bind_allocator(const Alloc& a, Target&& t) {
  return allocator_binder<std::decay_t<Target>, Alloc>(a, std::forward<Target>(t));
}

}  // namespace vesk::async

namespace boost::asio {

template <typename Target, typename Alloc, typename Executor>
struct associated_executor<vesk::async::allocator_binder<Target, Alloc>, Executor> {
  using type = typename associated_executor<Target, Executor>::type;

  static type get(const vesk::async::allocator_binder<Target, Alloc>& b,
                  const Executor& ex = Executor()) noexcept {
    return associated_executor<Target, Executor>::get(b.get(), ex);
  }
};

}  // namespace boost::asio
