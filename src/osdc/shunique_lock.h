// A lock object that holds a shared mutex in unique mode, in shared mode, or
// not at all, so that one function can hand the engine lock to another
// without saying in its type which mode it is held in.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace vesk {

struct acquire_unique_t {
  explicit acquire_unique_t() = default;
};
struct acquire_shared_t {
  explicit acquire_shared_t() = default;
};
inline constexpr acquire_unique_t acquire_unique{};
inline constexpr acquire_shared_t acquire_shared{};

template <typename Mutex>
class shunique_lock {
 public:
  enum class ownership : unsigned char { none, unique, shared };
  using mutex_type = Mutex;

  shunique_lock() noexcept = default;
  // Associates the mutex without locking it.
  shunique_lock(Mutex& m, std::defer_lock_t) noexcept : m(&m) {}
  shunique_lock(Mutex& m, acquire_unique_t) : m(&m) { lock(); }
  shunique_lock(Mutex& m, acquire_shared_t) : m(&m) { lock_shared(); }
  // Takes over a lock held in unique mode.
  explicit shunique_lock(std::unique_lock<Mutex>&& ul) noexcept
      : m(ul.mutex()), o(ul.owns_lock() ? ownership::unique : ownership::none) {
    ul.release();
  }
  explicit shunique_lock(std::shared_lock<Mutex>&& sl) noexcept
      : m(sl.mutex()), o(sl.owns_lock() ? ownership::shared : ownership::none) {
    sl.release();
  }

  shunique_lock(const shunique_lock&) = delete;
  shunique_lock& operator=(const shunique_lock&) = delete;
  shunique_lock(shunique_lock&& l) noexcept : m(l.m), o(l.o) {
    l.m = nullptr;
    l.o = ownership::none;
  }
  shunique_lock& operator=(shunique_lock&& l) noexcept {
    release_if_held();
    m = std::exchange(l.m, nullptr);
    o = std::exchange(l.o, ownership::none);
    return *this;
  }
  ~shunique_lock() { release_if_held(); }

  // Takes the mutex exclusively. Throws operation_not_permitted without a
  // mutex and resource_deadlock_would_occur when this lock already holds it.
  void lock() {
    check_lockable();
    m->lock();
    o = ownership::unique;
  }
  void lock_shared() {
    check_lockable();
    m->lock_shared();
    o = ownership::shared;
  }
  // Releases the mutex in whichever mode it is held; throws
  // resource_deadlock_would_occur when it is not held.
  void unlock() {
    switch (o) {
      case ownership::unique:
        m->unlock();
        break;
      case ownership::shared:
        m->unlock_shared();
        break;
      case ownership::none:
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    o = ownership::none;
  }

  // Gives the unique hold to a std::unique_lock; requires unique mode.
  std::unique_lock<Mutex> release_to_unique() {
    std::unique_lock<Mutex> ul(*m, std::adopt_lock);
    m = nullptr;
    o = ownership::none;
    return ul;
  }

  bool owns_lock() const noexcept { return o == ownership::unique; }
  bool owns_lock_shared() const noexcept { return o == ownership::shared; }
  explicit operator bool() const noexcept { return o != ownership::none; }
  ownership owns() const noexcept { return o; }
  Mutex* mutex() const noexcept { return m; }

 private:
  void check_lockable() const {
    if (!m) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    if (o != ownership::none)
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  void release_if_held() noexcept {
    if (o == ownership::unique) {
      m->unlock();
    } else if (o == ownership::shared) {
      m->unlock_shared();
    }
    o = ownership::none;
  }

  Mutex* m = nullptr;
  ownership o = ownership::none;
};

}  // namespace vesk
