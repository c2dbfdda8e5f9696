// One object's contents as the OSDs keep them, and the transaction through
// which a request (and an object-class method) reads and changes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include/buffer.h"

namespace vesk::osd_server {

// Attribute and omap maps; looked up by string_view.
using AttrMap = std::map<std::string, vesk::buffer::list, std::less<>>;

// Bounds the OSDs put on what a request may ask for.
struct StoreLimits {
  std::uint32_t max_object_name_len = 2048;
  std::uint32_t max_namespace_len = 256;
  std::uint32_t max_attr_name_len = 100;
  std::uint64_t max_object_size = 128ull << 20;
  // Most entries one omap listing returns, whatever the caller asks for.
  std::uint64_t max_omap_entries_per_request = 1024;
  // Bounds of one request's work: its ops, and the bytes its ops produce
  // (write-same output, read and listing output, method output). Beyond
  // either the request fails with -E2BIG.
  std::uint64_t max_ops_per_request = 1024;
  std::uint64_t max_request_output = 256ull << 20;
  // Most bytes all objects together may hold (data outside holes, attributes,
  // omap); a write that would pass it fails with -ENOSPC.
  std::uint64_t max_store_bytes = 4ull << 30;
};

// The bytes held against the store's byte limit: by the objects, their
// snapshot clones and the payloads of pending notifies.
class StoreQuota {
 public:
  explicit StoreQuota(std::uint64_t max) noexcept : max_(max) {}
  // Takes n bytes; false (and nothing taken) when they do not fit.
  bool take(std::uint64_t n) noexcept {
    std::uint64_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > max_ || cur > max_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  // Returns n bytes taken before.
  void give_back(std::uint64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::uint64_t max() const noexcept { return max_; }

 private:
  const std::uint64_t max_;
  std::atomic<std::uint64_t> used_{0};
};

// Holes in object data (gaps a write leaves, truncation upwards, zeroed
// ranges) are segments of one shared read-only region of zeros: they cost no
// memory, whatever their length.
void append_hole(vesk::buffer::list& bl, std::uint64_t len);
bool is_hole(const vesk::buffer::ptr& p) noexcept;

// What one omap entry holds against the store's quota: its key and value and
// what keeping them costs besides (the tree's node, the value's buffer),
// so that many tiny entries are charged what they hold.
inline constexpr std::uint64_t omap_entry_overhead = 224;
constexpr std::uint64_t omap_entry_charge(std::uint64_t key_len, std::uint64_t value_len) noexcept {
  return key_len + value_len + omap_entry_overhead;
}

// The state of one object. Copying is cheap: data shares its segments, and the
// two maps are shared until one side changes them. omap_charge (the omap's
// entries, each as omap_entry_charge counts it) is kept up to date by every change made through
// an ObjectTxn.
struct ObjectState {
  bool exists = false;
  vesk::buffer::list data;
  std::shared_ptr<const AttrMap> xattrs;  // null when empty
  std::shared_ptr<const AttrMap> omap;    // null when empty
  vesk::buffer::list omap_header;
  std::uint64_t user_version = 0;
  std::uint64_t mtime_ns = 0;  // real-clock nanoseconds since the epoch
  std::uint32_t hash = 0;      // placement hash it was created under
  // What the committed object holds against the store's quota, and the omap's
  // part of it (recounted only when the omap changed); kept by the store.
  std::uint64_t charge = 0;
  std::uint64_t omap_charge = 0;
};

// Reads and changes one object's scratch state. Every operation returns 0 (or
// a count where said) on success and a negative errno on failure; a failing
// operation leaves the state as it found it. Nothing reaches the store until
// the owner of the transaction commits the state.
//
// An omap that nobody else holds is changed in place, each change logged so
// that a savepoint can take it back: a small write to an object with a large
// omap then costs what it changes, not a copy of the whole map. An omap that
// is shared (with a snapshot clone, a reader's copy) is copied once first.
class ObjectTxn {
 public:
  // `quota`, when given, is what the object's changes will be charged to
  // when committed; may_grow consults it.
  ObjectTxn(ObjectState& state, const StoreLimits& limits, const StoreQuota* quota = nullptr) noexcept
      : s_(state),
        limits_(limits),
        quota_(quota),
        start_charge_(state.charge),
        start_omap_charge_(state.omap_charge) {}

  const StoreLimits& limits() const noexcept { return limits_; }
  // Whether the object may still grow by `charge` more bytes of what the
  // quota counts (omap_entry_charge of each entry to add, say): false when
  // that and what this transaction added to the omap so far pass what the
  // quota has left plus what the object held when the transaction began
  // (all of which the request might free or replace). A change that adds
  // many small entries asks first, so that a request the quota refuses at
  // its commit anyway is refused before it has built them. Always true
  // without a quota.
  bool may_grow(std::uint64_t charge) const noexcept;
  const ObjectState& state() const noexcept { return s_; }
  // Whether any operation changed the state.
  bool modified() const noexcept { return modified_; }

  // Where to go back to when a later step fails on its own: the state apart
  // from its omap, and how far the omap's change log had come.
  struct Savepoint {
    ObjectState state;  // omap left null: the log restores it
    bool modified;
    std::size_t undo_pos;
  };
  Savepoint save() const;
  void restore(Savepoint&& sp);
  // Replaces the whole state (a rollback to a snapshot); a savepoint taken
  // before still restores what was there.
  void replace(ObjectState st);

  bool exists() const noexcept { return s_.exists; }
  std::uint64_t size() const noexcept { return s_.data.length(); }
  // The version of the last committed write of the object (0 for none).
  std::uint64_t user_version() const noexcept { return s_.user_version; }

  // Stores the size and modification time. -ENOENT when missing.
  int stat(std::uint64_t* size, std::uint64_t* mtime_ns) const;
  // Appends bytes [off, off + len) that exist (len 0: to the end) to out and
  // returns their count. -ENOENT when missing.
  int read(std::uint64_t off, std::uint64_t len, vesk::buffer::list& out) const;

  // Creates an empty object when missing; -EEXIST when exclusive and present.
  int create(bool exclusive);
  // -ENOENT when missing.
  int remove();
  // The writes create the object. -EFBIG past the largest object size.
  int write(std::uint64_t off, const vesk::buffer::list& bl);
  int write_full(const vesk::buffer::list& bl);
  int append(const vesk::buffer::list& bl);
  // Cuts or zero-extends the data to size; nothing for a missing object.
  int truncate(std::uint64_t size);
  // Zeroes the part of [off, off + len) inside the object; the size stays.
  int zero(std::uint64_t off, std::uint64_t len);

  // -ENOENT for a missing object, -ENODATA for a missing attribute.
  int getxattr(std::string_view name, vesk::buffer::list& out) const;
  int getxattrs(AttrMap& out) const;
  int setxattr(std::string_view name, const vesk::buffer::list& value);
  int rmxattr(std::string_view name);

  int omap_get_header(vesk::buffer::list& out) const;
  // Up to max keys after start_after (all when empty) that start with
  // prefix, in order; *more tells whether further matching keys exist.
  int omap_get_keys(std::string_view start_after, std::uint64_t max,
                    std::set<std::string>& out, bool* more) const;
  // capped: also bounded by the per-request listing limit.
  int omap_get_vals(std::string_view start_after, std::string_view prefix, std::uint64_t max,
                    AttrMap& out, bool* more, bool capped = true) const;
  int omap_get_vals_by_keys(const std::set<std::string>& keys, AttrMap& out) const;
  // The omap writes create the object, except clear and removal (-ENOENT).
  int omap_set_header(const vesk::buffer::list& bl);
  int omap_set(const AttrMap& vals);
  // The same, taking the keys and values over, in the order given (a key
  // given twice takes its last value); vals is left with unspecified contents.
  int omap_set(std::vector<std::pair<std::string, vesk::buffer::list>>& vals);
  int omap_rm_keys(const std::set<std::string>& keys);
  int omap_clear();
  // Removes the keys in [first, last). -ENOENT when missing.
  int omap_remove_range(std::string_view first, std::string_view last);

  // Asks that the changes made so far be committed although the current op
  // fails; cleared by the executor before each op.
  void keep_changes_on_error() noexcept { keep_on_error_ = true; }
  bool keeps_changes_on_error() const noexcept { return keep_on_error_; }
  void clear_keep_changes_on_error() noexcept { keep_on_error_ = false; }

 private:
  void touch() {
    if (!s_.exists) s_.exists = true;
    modified_ = true;
  }
  // Returns whether an extent ending at end is within the size limit.
  bool fits(std::uint64_t off, std::uint64_t len) const noexcept {
    return off <= limits_.max_object_size && len <= limits_.max_object_size - off;
  }
  // Merges many small segments so that reads stay cheap; holes stay holes.
  void compact();

  // One logged omap change, kept so that taking it back allocates nothing
  // (a request that ran out of memory must still be undone): the entry it
  // added, the earlier value of the entry it changed, the entry it removed,
  // or the whole map the state held before it was replaced or dropped.
  struct OmapUndo {
    enum class kind { whole_map, added, changed, removed } what = kind::whole_map;
    AttrMap::iterator it;
    vesk::buffer::list value;
    AttrMap::node_type node;
    std::shared_ptr<const AttrMap> map;
  };
  // The omap, ready to change in place.
  AttrMap& omap_for_write();
  // Sets s_.omap to m, logging the map it held.
  void swap_omap(std::shared_ptr<const AttrMap> m);
  void omap_put(AttrMap& m, const std::string& k, const vesk::buffer::list& v);
  void omap_put(AttrMap& m, std::string&& k, vesk::buffer::list&& v);
  void omap_erase(AttrMap& m, AttrMap::iterator it);
  void undo_to(std::size_t pos) noexcept;

  ObjectState& s_;
  const StoreLimits& limits_;
  const StoreQuota* const quota_;
  // The object's charge and its omap's part of it when the transaction
  // began.
  const std::uint64_t start_charge_;
  const std::uint64_t start_omap_charge_;
  bool modified_ = false;
  bool keep_on_error_ = false;
  std::vector<OmapUndo> undo_;
};

}  // namespace vesk::osd_server
