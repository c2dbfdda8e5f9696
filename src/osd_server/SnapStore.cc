#include "osd_server/SnapStore.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <mutex>

#include "include/osd_ops.h"
#include "osd_server/ObjectStore.h"
#include "osd_server/ObjectTxn.h"
#include "osd_server/OpExecutor.h"

namespace vesk::osd_server {

namespace {

struct Clone {
  std::uint64_t id = 0;              // the snapshot sequence it was taken under
  std::vector<std::uint64_t> snaps;  // the snapshots it serves
  ObjectState state;
  std::uint64_t charge = 0;          // held against the quota
};
struct Record {
  std::uint64_t seq = 0;
  std::vector<Clone> clones;  // oldest first
  std::uint64_t charge = 0;   // the record's own upkeep, held against the quota
};

// What a record and a clone cost besides the object state a clone keeps
// (whose charge counts its name, data, attributes and omap).
constexpr std::uint64_t record_overhead = 192;
constexpr std::uint64_t clone_overhead = 128;
using Key = std::pair<std::int64_t, ObjectKey>;

}  // namespace

struct SnapStore::Impl {
  explicit Impl(StoreQuota* q) : quota(q) {}
  bool take(std::uint64_t n) { return !quota || quota->take(n); }
  void give_back(std::uint64_t n) {
    if (quota) quota->give_back(n);
  }
  void drop(const Record& r) {
    std::uint64_t n = r.charge;
    for (const auto& c : r.clones) n += c.charge;
    give_back(n);
  }

  StoreQuota* const quota;
  mutable std::mutex lock;
  std::map<Key, Record> records;  // guarded by lock
};

SnapStore::SnapStore(StoreQuota* quota) : impl_(std::make_unique<Impl>(quota)) {}
SnapStore::~SnapStore() = default;

int SnapStore::before_write(const ObjectStore& store, std::int64_t pool, const ObjectKey& key,
                            std::uint64_t seq, std::span<const snapid_t> snaps) {
  if (seq == 0) return 0;
  std::lock_guard l(impl_->lock);
  auto [it, added] = impl_->records.try_emplace(Key{pool, key});
  Record& r = it->second;
  if (added) {
    // Every object a client names with a sequence keeps a record, the
    // object or not: its name is charged too.
    r.charge = record_overhead + key.nspace.size() + key.key.size() + key.name.size();
    if (!impl_->take(r.charge)) {
      impl_->records.erase(it);
      return -ENOSPC;
    }
  }
  if (seq <= r.seq) return 0;
  ObjectState head = store.get(pool, key);
  if (head.exists) {
    Clone c;
    c.id = seq;
    for (auto s : snaps) {
      if (s.val > r.seq && s.val <= seq) c.snaps.push_back(s.val);
    }
    if (!c.snaps.empty()) {
      // Charged whole, though it shares the head's buffers until the head
      // changes: the write that follows is what makes them its own.
      c.charge = head.charge + clone_overhead + c.snaps.size() * sizeof(std::uint64_t);
      if (!impl_->take(c.charge)) return -ENOSPC;
      c.state = std::move(head);
      r.clones.push_back(std::move(c));
    }
  }
  r.seq = seq;
  return 0;
}

int SnapStore::state_at(const ObjectStore& store, std::int64_t pool, const ObjectKey& key,
                        std::uint64_t snap, ObjectState* out) {
  {
    std::lock_guard l(impl_->lock);
    auto it = impl_->records.find(Key{pool, key});
    if (it != impl_->records.end()) {
      // The oldest clone serving the snapshot holds what the object was then.
      for (const auto& c : it->second.clones) {
        if (std::find(c.snaps.begin(), c.snaps.end(), snap) != c.snaps.end()) {
          *out = c.state;
          return 0;
        }
      }
      // Written after the snapshot without a clone for it: the object did
      // not exist at the time.
      if (snap <= it->second.seq) return -ENOENT;
    }
  }
  *out = store.get(pool, key);
  return out->exists ? 0 : -ENOENT;
}

obj_list_snap_response_t SnapStore::list(const ObjectStore& store, std::int64_t pool,
                                         const ObjectKey& key) {
  obj_list_snap_response_t resp;
  std::lock_guard l(impl_->lock);
  auto it = impl_->records.find(Key{pool, key});
  if (it != impl_->records.end()) {
    for (const auto& c : it->second.clones) {
      clone_info ci;
      ci.cloneid = snapid_t(c.id);
      for (auto s : c.snaps) ci.snaps.push_back(snapid_t(s));
      ci.size = c.state.data.length();
      resp.clones.push_back(std::move(ci));
    }
    resp.seq = snapid_t(it->second.seq);
  } else {
    resp.seq = snapid_t(0);
  }
  (void)store;
  return resp;
}

void SnapStore::trim(std::int64_t pool, const std::function<bool(std::uint64_t)>& removed) {
  std::lock_guard l(impl_->lock);
  for (auto it = impl_->records.lower_bound(Key{pool, {}}); it != impl_->records.end() && it->first.first == pool;
       ++it) {
    auto& clones = it->second.clones;
    for (auto& c : clones) std::erase_if(c.snaps, [&](std::uint64_t s) { return removed(s); });
    std::erase_if(clones, [this](const Clone& c) {
      if (!c.snaps.empty()) return false;
      impl_->give_back(c.charge);
      return true;
    });
  }
}

void SnapStore::remove_pool(std::int64_t pool) {
  std::lock_guard l(impl_->lock);
  auto first = impl_->records.lower_bound(Key{pool, {}});
  auto last = first;
  while (last != impl_->records.end() && last->first.first == pool) ++last;
  for (auto i = first; i != last; ++i) impl_->drop(i->second);
  impl_->records.erase(first, last);
}

std::uint64_t SnapStore::clone_count(std::int64_t pool) const {
  std::lock_guard l(impl_->lock);
  std::uint64_t n = 0;
  for (auto it = impl_->records.lower_bound(Key{pool, {}}); it != impl_->records.end() && it->first.first == pool;
       ++it) {
    n += it->second.clones.size();
  }
  return n;
}

bool has_list_snaps(std::span<const OSDOp> ops) noexcept {
  return std::any_of(ops.begin(), ops.end(),
                     [](const OSDOp& o) { return o.op.op == VESK_OSD_OP_LIST_SNAPS; });
}

void answer_list_snaps(SnapStore& snaps, const ObjectStore& store, std::int64_t pool,
                       const ObjectKey& key, std::span<OSDOp> ops) {
  for (auto& o : ops) {
    if (o.op.op != VESK_OSD_OP_LIST_SNAPS) continue;
    o.outdata.clear();
    snaps.list(store, pool, key).encode(o.outdata);
    o.rval = 0;
  }
}

int execute_at_snap(SnapStore& snaps, const ObjectStore& store, std::int64_t pool,
                    const ObjectKey& key, std::uint64_t snap, std::span<OSDOp> ops) {
  for (auto& o : ops) {
    o.rval = 0;
    o.outdata.clear();
  }
  if (ops_may_write(std::span<const OSDOp>(ops.data(), ops.size()))) return -EROFS;
  if (has_list_snaps(std::span<const OSDOp>(ops.data(), ops.size()))) {
    // Only list_snaps makes sense beside the snapshot directory.
    for (const auto& o : ops) {
      if (o.op.op != VESK_OSD_OP_LIST_SNAPS) return -EINVAL;
    }
    answer_list_snaps(snaps, store, pool, key, ops);
    return 0;
  }
  ObjectState st;
  if (int r = snaps.state_at(store, pool, key, snap, &st); r < 0) return r;
  // Reads only: the copy is thrown away.
  ObjectTxn txn(st, store.limits());
  return execute_ops(txn, ops, false, nullptr);
}

namespace {
// The state the current request's rollback restores; set only while one
// runs on this thread.
thread_local std::optional<ObjectState> rollback_target;
}  // namespace

bool has_rollback(std::span<const OSDOp> ops) noexcept {
  return std::any_of(ops.begin(), ops.end(),
                     [](const OSDOp& o) { return o.op.op == VESK_OSD_OP_ROLLBACK; });
}

int prepare_rollback(SnapStore& snaps, const ObjectStore& store, std::int64_t pool,
                     const ObjectKey& key, std::span<OSDOp> ops) {
  std::optional<std::uint64_t> snap;
  for (const auto& o : ops) {
    if (o.op.op != VESK_OSD_OP_ROLLBACK) continue;
    const std::uint64_t s = o.op.snap.snapid;
    if (snap && *snap != s) return -EINVAL;
    snap = s;
  }
  if (!snap) return 0;
  ObjectState st;
  if (snaps.state_at(store, pool, key, *snap, &st) < 0) {
    st = ObjectState{};  // the object did not exist then: rolling back removes it
  }
  rollback_target = std::move(st);
  for (auto& o : ops) {
    if (o.op.op != VESK_OSD_OP_ROLLBACK) continue;
    const std::uint32_t flags = o.op.flags;
    o = OSDOp(VESK_OSD_OP_CALL);
    o.op.flags = flags;
    o.op.cls.class_len = static_cast<std::uint8_t>(rollback_class.size());
    o.op.cls.method_len = static_cast<std::uint8_t>(rollback_method.size());
    o.op.cls.indata_len = 0;
    o.indata.append(rollback_class);
    o.indata.append(rollback_method);
  }
  return 0;
}

void finish_rollback() noexcept { rollback_target.reset(); }

int rollback_call(ObjectTxn& txn) {
  if (!rollback_target) return -EINVAL;
  ObjectState st = *rollback_target;
  // The store gives the object its version and time when it commits.
  const bool existed = txn.state().exists;
  if (!st.exists && !existed) return 0;
  st.user_version = txn.state().user_version;
  st.hash = txn.state().hash;
  txn.replace(std::move(st));
  return 0;
}

}  // namespace vesk::osd_server
