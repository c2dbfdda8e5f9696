// Snapshot clones of the daemon's objects. A write whose snapshot context is
// newer than the object's keeps the object's state as a clone first; a read
// at a snapshot finds the clone that covers it; removed snapshots' clones go.
// Kept beside the store, shared by the daemon's OSDs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "osd/osd_types.h"

namespace vesk::osd_server {

struct ObjectKey;
struct ObjectState;
class ObjectStore;
class ObjectTxn;
class StoreQuota;

class SnapStore {
 public:
  // Clones and the records of snapshot sequences are charged to quota (when
  // given), which must outlive the store.
  explicit SnapStore(StoreQuota* quota = nullptr);
  ~SnapStore();
  SnapStore(const SnapStore&) = delete;
  SnapStore& operator=(const SnapStore&) = delete;

  // Before a write under (seq, snaps) to key runs: when seq is newer than
  // the object's sequence and the object exists, keeps its state as a clone
  // serving the snapshots of snaps newer than that sequence. Returns 0, or
  // -ENOSPC when the quota has no room for the clone or the record of the
  // sequence; then nothing is kept and the write must not run.
  int before_write(const ObjectStore& store, std::int64_t pool, const ObjectKey& key,
                    std::uint64_t seq, std::span<const snapid_t> snaps);

  // The object's state as of snapshot snap: the covering clone, or the head
  // when no write came after the snapshot. -ENOENT when the object did not
  // exist then.
  int state_at(const ObjectStore& store, std::int64_t pool, const ObjectKey& key,
               std::uint64_t snap, ObjectState* out);

  // The list_snaps answer for the object.
  obj_list_snap_response_t list(const ObjectStore& store, std::int64_t pool,
                                const ObjectKey& key);

  // Drops removed snapshots from the clones of pool, and the clones left
  // serving none.
  void trim(std::int64_t pool, const std::function<bool(std::uint64_t)>& removed);
  void remove_pool(std::int64_t pool);
  std::uint64_t clone_count(std::int64_t pool) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a request at a snapshot (snap is not head): reads against the state
// of that time, list_snaps at any snapshot. Writes are refused (-EROFS).
// Returns the request's result and fills the ops' rval and outdata.
int execute_at_snap(SnapStore& snaps, const ObjectStore& store, std::int64_t pool,
                    const ObjectKey& key, std::uint64_t snap, std::span<OSDOp> ops);

// Whether the ops hold a list_snaps, which is answered from the clones.
bool has_list_snaps(std::span<const OSDOp> ops) noexcept;
// Answers each list_snaps op of ops from the clones; other ops are left for
// the store. Returns 0.
void answer_list_snaps(SnapStore& snaps, const ObjectStore& store, std::int64_t pool,
                       const ObjectKey& key, std::span<OSDOp> ops);

// Rollback runs inside the store's transaction as a call of this internal
// class: prepare_rollback turns the request's rollback ops into such calls
// and fixes the state they restore; rollback_call (the class handler's part)
// puts that state in place. Returns 0, -EINVAL when the ops roll back to
// different snapshots.
inline constexpr std::string_view rollback_class = "\x01snap";
inline constexpr std::string_view rollback_method = "rollback";
bool has_rollback(std::span<const OSDOp> ops) noexcept;
int prepare_rollback(SnapStore& snaps, const ObjectStore& store, std::int64_t pool,
                     const ObjectKey& key, std::span<OSDOp> ops);
// Ends what prepare_rollback began on this thread.
void finish_rollback() noexcept;
int rollback_call(ObjectTxn& txn);

}  // namespace vesk::osd_server
