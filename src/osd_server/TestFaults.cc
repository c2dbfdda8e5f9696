/*
 * Keeps armed faults in three maps and hands them to the take_ calls that match. Arming and taking
 * both edit the maps under the lock and then call _recount, which refreshes the counter armed()
 * reads without the lock, so requests skip the mutex while nothing is armed.
 */
#include "osd_server/TestFaults.h"

namespace vesk::osd_server {

// Called with lock held. It counts map entries, not faults: three EAGAINs armed for one oid add 1,
// which is enough to tell zero from nonzero.
void TestFaults::_recount() {
  armed_count_.store(eagain_.size() + redirect_.size() + calls_.size(), std::memory_order_release);
}

void TestFaults::arm_eagain(std::string oid) {
  std::lock_guard l(lock);
  // Repeated arming adds up here, while a redirect or call fault armed again replaces the earlier
  // one.
  ++eagain_[std::move(oid)];
  _recount();
}

void TestFaults::arm_redirect(std::string oid, object_locator_t where) {
  std::lock_guard l(lock);
  redirect_.insert_or_assign(std::move(oid), std::move(where));
  _recount();
}

void TestFaults::fail_calls(std::string cls, std::string method, std::uint32_t count, int err) {
  std::lock_guard l(lock);
  auto key = std::make_pair(std::move(cls), std::move(method));
  if (count == 0) {
    calls_.erase(key);
  } else {
    calls_.insert_or_assign(std::move(key), call_fault{count, err});
  }
  _recount();
}

bool TestFaults::take_eagain(std::string_view oid) {
  if (!armed()) return false;
  std::lock_guard l(lock);
  auto i = eagain_.find(oid);
  if (i == eagain_.end()) return false;
  if (--i->second == 0) eagain_.erase(i);
  _recount();
  return true;
}

std::optional<object_locator_t> TestFaults::take_redirect(std::string_view oid) {
  if (!armed()) return std::nullopt;
  std::lock_guard l(lock);
  auto i = redirect_.find(oid);
  if (i == redirect_.end()) return std::nullopt;
  object_locator_t where = std::move(i->second);
  redirect_.erase(i);
  _recount();
  return where;
}

std::optional<int> TestFaults::take_call_failure(std::string_view cls, std::string_view method) {
  if (!armed()) return std::nullopt;
  std::lock_guard l(lock);
  auto i = calls_.find(std::make_pair(std::string(cls), std::string(method)));
  if (i == calls_.end()) return std::nullopt;
  // Copied first, since the entry may be erased on the next line.
  const int err = i->second.err;
  if (--i->second.left == 0) calls_.erase(i);
  _recount();
  return err;
}

}  // namespace vesk::osd_server
