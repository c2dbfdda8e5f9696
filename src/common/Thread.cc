#include "common/Thread.h"

#include <pthread.h>

#include "include/vesk_assert.h"

Thread::~Thread() {
  // A subclass must join before its own members die; a running thread here
  // would use a destroyed object.
  vesk_assert(!thread.joinable());
}

void Thread::create(const char* name) {
  vesk_assert(!thread.joinable());
  std::string n(name);
  if (n.size() > 15) n.resize(15);
  thread = std::thread([this, n] {
    ::pthread_setname_np(::pthread_self(), n.c_str());
    entry();
  });
}

void Thread::join() {
  vesk_assert(thread.joinable());
  thread.join();
}
