// Faults the daemon's OSDs inject on request of the test commands, shared by
// every OSD of the process: each fault answers the next request (or class
// call) it matches and is then spent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "osd/osd_types.h"

namespace vesk::osd_server {

class TestFaults {
 public:
  // The next request for the object named `oid` (any pool, any OSD) answers
  // -EAGAIN.
  void arm_eagain(std::string oid);
  // The next request for `oid` answers with a redirect to `where`.
  void arm_redirect(std::string oid, object_locator_t where);
  // The next `count` calls of method `method` of class `cls` answer `err`
  // (negative) without running; a count of 0 disarms.
  void fail_calls(std::string cls, std::string method, std::uint32_t count, int err);

  // Each returns the armed fault that matches, spending it.
  bool take_eagain(std::string_view oid);
  std::optional<object_locator_t> take_redirect(std::string_view oid);
  std::optional<int> take_call_failure(std::string_view cls, std::string_view method);

  // Whether any fault is armed; cheap, for the path of every request.
  bool armed() const noexcept { return armed_count_.load(std::memory_order_acquire) != 0; }

 private:
  struct call_fault {
    std::uint32_t left = 0;
    int err = 0;
  };
  void _recount();

  mutable std::mutex lock;
  std::map<std::string, int, std::less<>> eagain_;                     // guarded by lock
  std::map<std::string, object_locator_t, std::less<>> redirect_;       // guarded by lock
  std::map<std::pair<std::string, std::string>, call_fault> calls_;     // guarded by lock
  std::atomic<std::size_t> armed_count_{0};  // written under lock
};

}  // namespace vesk::osd_server
