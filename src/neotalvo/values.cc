// Object, IOContext and the listing records.
#include <cerrno>
#include <functional>
#include <ostream>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "common/str_hash.h"
#include "neotalvo/TALVO.h"

namespace neotalvo {

Object::Object(const char* s) {
  // Assigning a null pointer to a std::string is undefined behaviour, so null is refused with an
  // exception first.
  if (!s) throw std::logic_error("neotalvo::Object: null object name");
  name = s;
}

std::ostream& operator<<(std::ostream& out, const Object& o) { return out << o.name; }

IOContext::IOContext(std::int64_t pool) { locator.pool = pool; }

IOContext::IOContext(std::int64_t pool, std::string ns) {
  locator.pool = pool;
  locator.name_space = std::move(ns);
}

IOContext::IOContext(std::int64_t pool, std::string_view ns) {
  locator.pool = pool;
  locator.name_space.assign(ns);
}

std::optional<std::string_view> IOContext::key() const noexcept {
  if (locator.key.empty()) return std::nullopt;
  return std::string_view(locator.key);
}

void IOContext::key(std::string key) {
  // Key and hash exclude each other in the locator: setting a key resets the hash to -1, which
  // hash() reports as unset, and setting a hash clears the key. The later call wins, so hash(7)
  // followed by key("a") leaves only the key.
  locator.hash = -1;
  locator.key = std::move(key);
}

void IOContext::key(std::string_view key) {
  locator.hash = -1;
  locator.key.assign(key);
}

void IOContext::clear_key() noexcept {
  locator.hash = -1;
  locator.key.clear();
}

std::optional<std::int64_t> IOContext::hash() const noexcept {
  // Any negative value reads as unset, not just -1: after hash(-5) this returns nullopt, though
  // the key has been cleared all the same.
  if (locator.hash < 0) return std::nullopt;
  return locator.hash;
}

void IOContext::hash(std::int64_t hash) noexcept {
  locator.hash = hash;
  locator.key.clear();
}

void IOContext::clear_hash() noexcept {
  locator.hash = -1;
  locator.key.clear();
}

std::optional<std::uint64_t> IOContext::read_snap() const noexcept {
  // head_snap is the stored form of "no snapshot": read_snap(nullopt) stores it, and setting
  // head_snap explicitly reads back as nullopt too.
  if (read_snapshot == head_snap) return std::nullopt;
  return read_snapshot;
}

void IOContext::read_snap(std::optional<std::uint64_t> snapid) noexcept {
  read_snapshot = snapid.value_or(head_snap);
}

std::optional<std::pair<std::uint64_t, std::vector<std::uint64_t>>>
IOContext::write_snap_context() const {
  if (snap_context.empty()) return std::nullopt;
  std::vector<std::uint64_t> snaps(snap_context.snaps.begin(), snap_context.snaps.end());
  return std::make_pair(std::uint64_t(snap_context.seq), std::move(snaps));
}

void IOContext::write_snap_context(
    std::optional<std::pair<std::uint64_t, std::vector<std::uint64_t>>> snapc) {
  if (!snapc) {
    snap_context.clear();
    return;
  }
  SnapContext n(snapc->first,
                std::vector<snapid_t>(snapc->second.begin(), snapc->second.end()));
  // Checked on a local object before snap_context is touched, so a rejected context throws and
  // leaves the previous one in force.
  if (!n.is_valid()) {
    throw boost::system::system_error(EINVAL, boost::system::system_category(),
                                      "Invalid snap context.");
  }
  snap_context = std::move(n);
}

// Pool, namespace and key alone decide equality; contexts that differ only in hash or snapshot
// settings compare equal. operator< and std::hash use the same three fields and must go on doing
// so, or ordered and unordered containers would disagree with ==.
bool operator==(const IOContext& a, const IOContext& b) noexcept {
  return a.locator.pool == b.locator.pool && a.locator.name_space == b.locator.name_space &&
         a.locator.key == b.locator.key;
}

bool operator<(const IOContext& a, const IOContext& b) noexcept {
  return std::tie(a.locator.pool, a.locator.name_space, a.locator.key) <
         std::tie(b.locator.pool, b.locator.name_space, b.locator.key);
}

std::ostream& operator<<(std::ostream& out, const IOContext& ioc) {
  return out << ioc.locator.pool << ":" << ioc.locator.name_space << ":" << ioc.locator.key;
}

std::ostream& operator<<(std::ostream& out, const ObjWatcher& w) {
  return out << "{address: " << w.address << ", client_id: " << w.client_id
             << ", cookie: " << w.cookie << ", timeout: " << w.timeout << "}";
}

}  // namespace neotalvo

std::size_t std::hash<neotalvo::Object>::operator()(const neotalvo::Object& o) const noexcept {
  return static_cast<std::size_t>(
      vesk_str_hash_linux(o.name.data(), static_cast<std::uint32_t>(o.name.size())));
}

std::size_t std::hash<neotalvo::IOContext>::operator()(
    const neotalvo::IOContext& ioc) const noexcept {
  const std::hash<std::string> h;
  // The different shifts keep equal strings from cancelling out: with namespace and key both "a",
  // h ^ h would be 0 and leave the pool alone, while (h << 1) ^ (h << 2) still mixes them in.
  return static_cast<std::size_t>(ioc.locator.pool) ^ (h(ioc.locator.name_space) << 1) ^
         (h(ioc.locator.key) << 2);
}
