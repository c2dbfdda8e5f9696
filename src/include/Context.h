// One-shot callbacks: a Context is completed once and deletes itself.
#pragma once

#include <memory>

// A callback object completed exactly once. complete(r) runs finish(r) and then
// deletes the object, so a Context must live on the heap and must not be used
// after it was completed.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 protected:
  virtual void finish(int r) = 0;
  // A subclass that can finish on the completing thread without deferring
  // overrides this and returns true when it did; the default never does.
  virtual bool sync_finish(int /*r*/) { return false; }

 public:
  virtual ~Context() = default;

  // Runs finish(r), then deletes this object, also when finish throws.
  virtual void complete(int r) {
    std::unique_ptr<Context> self(this);
    finish(r);
  }

  // Returns true, and deletes this object, when sync_finish(r) handled the
  // result; returns false and leaves the object alive otherwise.
  virtual bool sync_complete(int r) {
    if (sync_finish(r)) {
      delete this;
      return true;
    }
    return false;
  }
};
