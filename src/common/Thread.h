// A named thread that runs a subclass's entry(). create() starts it once;
// join() waits for it. Not copyable.
#pragma once

#include <string>
#include <thread>

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Starts the thread, named `name` (cut to 15 bytes). Requires: not started.
  void create(const char* name);
  // Waits for the thread to end. Requires: started.
  void join();
  bool is_started() const { return thread.joinable(); }
  // Returns true when called on this thread.
  bool am_self() const { return thread.get_id() == std::this_thread::get_id(); }

 protected:
  virtual void entry() = 0;

 private:
  std::thread thread;
};
