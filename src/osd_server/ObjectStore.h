// The objects of the cluster daemon, shared by all its OSDs, with the record
// of recent write results that makes resent writes harmless.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "osd/osd_types.h"
#include "osd_server/ObjectIndex.h"
#include "osd_server/ScrubMarks.h"
#include "osd_server/ObjectTxn.h"
#include "osd_server/OpExecutor.h"
#include "osd_server/SnapStore.h"

namespace vesk::osd_server {

// Names one object within a pool. The locator key is empty when it equals
// the name.
struct ObjectKey {
  std::string nspace;
  std::string key;
  std::string name;

  friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

// One request as the store needs it.
struct StoreRequest {
  std::int64_t pool = -1;
  ObjectKey object;
  pg_t pg;
  // The request id; writes with a set id are remembered for resends.
  osd_reqid_t reqid;
  // Request flags (returnvec, write).
  std::uint32_t flags = 0;
  // Modification time of writes; 0 for now.
  std::uint64_t mtime_ns = 0;
  // The object's placement hash, under which listings find it.
  std::uint32_t hash = 0;
};

struct StoreOutcome {
  // 0 or a negative errno: the first failure of the ops.
  std::int32_t result = 0;
  // The object's version after the request.
  std::uint64_t user_version = 0;
  // True when the answer was replayed from an earlier execution.
  bool replayed = false;
};

// How much each placement group remembers of the writes it ran, so that a
// resent write is answered instead of run again: at most `entries` results
// and `bytes` bytes of them, oldest forgotten first. A result keeps its
// ops' outputs only while they total at most `output_bytes`; beyond that a
// resend learns the write's result and each op's return value, and every
// op that had produced output answers -EOVERFLOW with none (the write is
// not run twice to produce it again).
struct DupLimits {
  std::size_t entries = 3000;
  std::size_t bytes = 1 << 20;
  std::size_t output_bytes = 4096;
};

class ObjectStore {
 public:
  using DupLimits = vesk::osd_server::DupLimits;
  explicit ObjectStore(StoreLimits limits = {}, DupLimits dups = {});
  // The same with only the number of results bounded differently.
  ObjectStore(StoreLimits limits, std::size_t dup_entries_per_pg)
      : ObjectStore(limits, DupLimits{dup_entries_per_pg}) {}

  const StoreLimits& limits() const noexcept { return limits_; }

  // Sets the object-class dispatcher. Requires that no request runs.
  void set_class_handler(ClassCallFn fn) { cls_ = std::move(fn); }

  // Runs ops against the object atomically: the object changes only when no
  // op failed (fail-ok ops excepted) or a failing class method asked to keep
  // the changes made so far, and then its user version advances.
  // Each op's rval and outdata are set. A write whose request id was
  // executed before in the same placement group is not run again: its stored
  // result, versions and op outputs are returned. Names longer than the
  // limits answer -ENAMETOOLONG, a deleted pool -ENOENT, with nothing run.
  StoreOutcome execute(const StoreRequest& req, std::span<OSDOp> ops);

  // Drops every object and remembered result of the pool, and refuses
  // requests for it from now on.
  void remove_pool(std::int64_t pool);

  // Test and statistics aids.
  std::size_t object_count(std::int64_t pool) const;
  // What the pool's objects hold, summed over the committed objects
  // (StoreStats.cc).
  struct PoolUsage {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;       // object data
    std::uint64_t omap_bytes = 0;  // omap keys, values and headers
    std::uint64_t clones = 0;      // snapshot clones kept beside the objects
  };
  PoolUsage usage(std::int64_t pool) const;
  // The same for every pool.
  PoolUsage usage() const;
  // What an object holds against the quota besides its name and contents:
  // its entries in the shard's map and the listing index, its state.
  static constexpr std::uint64_t object_overhead = 512;
  // The bytes held against the quota (limits().max_store_bytes): by the
  // objects, their clones, and whatever else charges quota().
  std::uint64_t used_bytes() const noexcept { return quota_.used(); }
  StoreQuota& quota() const noexcept { return quota_; }
  // A copy of the object's committed state; exists false when missing.
  ObjectState get(std::int64_t pool, const ObjectKey& key) const;
  // The objects in listing order.
  const ObjectIndex& index() const noexcept { return index_; }
  // The scrub inconsistencies known of the objects.
  ScrubMarks& scrub_marks() const noexcept { return scrub_marks_; }
  // The objects' snapshot clones.
  SnapStore& snaps() const noexcept { return snaps_; }
  // What the remembered write results of every placement group cost, in
  // bytes as they are counted against DupLimits::bytes.
  std::size_t remembered_bytes() const;

 private:
  struct FullKey {
    std::int64_t pool;
    ObjectKey object;
    friend auto operator<=>(const FullKey&, const FullKey&) = default;
  };
  struct Shard {
    mutable std::mutex lock;
    std::map<FullKey, ObjectState> objects;  // guarded by lock
  };
  // What a resend needs: the result, the version, every op's return value
  // and the outputs that were small enough to keep (by op index).
  struct DupEntry {
    std::int32_t result = 0;
    std::uint64_t user_version = 0;
    std::vector<std::int32_t> rvals;
    std::vector<std::pair<std::uint32_t, vesk::buffer::list>> outputs;
    std::size_t cost = 0;  // counted against DupLimits::bytes
  };
  struct PgDups {
    std::unordered_map<osd_reqid_t, DupEntry> entries;
    std::deque<osd_reqid_t> order;  // oldest first
    std::size_t bytes = 0;          // the entries' costs
  };
  static constexpr std::size_t kShards = 64;

  Shard& shard_of(std::int64_t pool, const ObjectKey& k) const;
  bool pool_deleted(std::int64_t pool) const;
  std::uint64_t next_version(std::int64_t pool);
  std::optional<DupEntry> find_dup(const pg_t& pg, const osd_reqid_t& id);
  void record_dup(const pg_t& pg, const osd_reqid_t& id, DupEntry e);
  // Sets s.charge from its name, its contents and its omap charge, which
  // its transaction kept up to date.
  static void count_charge(ObjectState& s, const FullKey& k);
  // Keeps the request's result for resends.
  void remember_result(const StoreRequest& req, std::span<const OSDOp> ops,
                       const StoreOutcome& out);

  const StoreLimits limits_;
  const DupLimits dup_limits_;
  mutable StoreQuota quota_;
  ClassCallFn cls_;
  mutable std::array<Shard, kShards> shards_;
  // Changed under the object's shard lock; its own lock is a leaf.
  ObjectIndex index_;
  mutable ScrubMarks scrub_marks_;
  mutable SnapStore snaps_;

  mutable std::mutex pools_lock;
  std::set<std::int64_t> deleted_pools_;                 // guarded by pools_lock
  std::map<std::int64_t, std::uint64_t> last_version_;  // guarded by pools_lock

  // The placement groups' records, in parts so that writes to different
  // groups do not wait on one lock. A part's lock is taken inside a shard
  // lock, never the other way round.
  struct DupShard {
    mutable std::mutex lock;
    std::map<pg_t, PgDups> pgs;  // guarded by lock
  };
  static constexpr std::size_t kDupShards = 64;
  DupShard& dup_shard(const pg_t& pg) const noexcept;
  mutable std::array<DupShard, kDupShards> dups_;
};

}  // namespace vesk::osd_server
