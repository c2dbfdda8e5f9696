// Reference counting for objects shared between threads (messages, sessions,
// connections): one atomic count, born at 1 for the creator.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/intrusive_ptr.hpp>

namespace vesk::common {

// Base of every reference-counted object of the common layer. The count starts
// at 1: the creator holds the first reference and hands it on (for instance into
// a boost::intrusive_ptr adopting it). The last put() deletes the object through
// its virtual destructor.
class RefCountedObject {
 public:
  RefCountedObject() = default;
  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  // Takes one more reference; returns this object for chaining.
  const RefCountedObject* get() const noexcept {
    nref.fetch_add(1, std::memory_order_relaxed);
    return this;
  }
  RefCountedObject* get() noexcept {
    nref.fetch_add(1, std::memory_order_relaxed);
    return this;
  }

  // Drops one reference and deletes the object when it was the last.
  void put() const noexcept {
    if (nref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // The current count; only meaningful when no other thread changes it.
  std::uint64_t get_nref() const noexcept { return nref.load(std::memory_order_relaxed); }

 protected:
  virtual ~RefCountedObject() = default;

 private:
  mutable std::atomic<std::uint64_t> nref{1};
};

inline void intrusive_ptr_add_ref(const RefCountedObject* p) noexcept { p->get(); }
inline void intrusive_ptr_release(const RefCountedObject* p) noexcept { p->put(); }

}  // namespace vesk::common

namespace vesk {

template <class T>
using ref_t = boost::intrusive_ptr<T>;

// Returns a new T in a pointer that holds its only reference (the one it was
// born with, adopted rather than taken again).
template <class T, class... Args>
ref_t<T> make_ref(Args&&... args) {
  return ref_t<T>(new T(std::forward<Args>(args)...), false);
}

}  // namespace vesk
