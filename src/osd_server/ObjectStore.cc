#include "osd_server/ObjectStore.h"

#include <cerrno>
#include <new>
#include <functional>
#include <limits>

#include "common/vesk_time.h"
#include "include/osd_ops.h"

namespace vesk::osd_server {

ObjectStore::ObjectStore(StoreLimits limits, DupLimits dups)
    : limits_(limits), dup_limits_(dups), quota_(limits.max_store_bytes), snaps_(&quota_) {}

ObjectStore::Shard& ObjectStore::shard_of(std::int64_t pool, const ObjectKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.name);
  h ^= std::hash<std::string>{}(k.nspace) * 31 + static_cast<std::size_t>(pool);
  return shards_[h % kShards];
}

bool ObjectStore::pool_deleted(std::int64_t pool) const {
  std::lock_guard l(pools_lock);
  return deleted_pools_.contains(pool);
}

std::uint64_t ObjectStore::next_version(std::int64_t pool) {
  std::lock_guard l(pools_lock);
  return ++last_version_[pool];
}

ObjectStore::DupShard& ObjectStore::dup_shard(const pg_t& pg) const noexcept {
  return dups_[(pg.ps() * 31u + pg.pool()) % kDupShards];
}

std::optional<ObjectStore::DupEntry> ObjectStore::find_dup(const pg_t& pg,
                                                            const osd_reqid_t& id) {
  DupShard& ds = dup_shard(pg);
  std::lock_guard l(ds.lock);
  auto p = ds.pgs.find(pg);
  if (p == ds.pgs.end()) return std::nullopt;
  auto e = p->second.entries.find(id);
  if (e == p->second.entries.end()) return std::nullopt;
  return e->second;
}

void ObjectStore::record_dup(const pg_t& pg, const osd_reqid_t& id, DupEntry e) {
  if (dup_limits_.entries == 0) return;
  DupShard& ds = dup_shard(pg);
  std::lock_guard l(ds.lock);
  auto& d = ds.pgs[pg];
  auto [it, added] = d.entries.try_emplace(id);
  if (added) {
    d.order.push_back(id);
  } else {
    d.bytes -= it->second.cost;
  }
  d.bytes += e.cost;
  it->second = std::move(e);
  // The newest entry stays even when it alone is over the byte bound: a
  // write is never run twice for want of room to remember it.
  while (d.order.size() > dup_limits_.entries || (d.bytes > dup_limits_.bytes && d.order.size() > 1)) {
    auto old = d.entries.find(d.order.front());
    d.bytes -= old->second.cost;
    d.entries.erase(old);
    d.order.pop_front();
  }
}

std::size_t ObjectStore::remembered_bytes() const {
  std::size_t n = 0;
  for (const auto& ds : dups_) {
    std::lock_guard l(ds.lock);
    for (const auto& [pg, d] : ds.pgs) n += d.bytes;
  }
  return n;
}

void ObjectStore::count_charge(ObjectState& s, const FullKey& k) {
  // The name is kept three times: in the shard's map and twice in the
  // listing index (as the name and as the placement key it orders by).
  const auto& o = k.object;
  std::uint64_t n = object_overhead + 2 * o.nspace.size() + 2 * o.name.size() + o.key.size() +
                    (o.key.empty() ? o.name.size() : o.key.size()) + s.omap_header.length();
  for (const auto& p : s.data.buffers()) {
    if (!is_hole(p)) n += p.length();
  }
  if (s.xattrs) {
    for (const auto& [name, v] : *s.xattrs) n += name.size() + v.length();
  }
  s.charge = n + s.omap_charge;
}

StoreOutcome ObjectStore::execute(const StoreRequest& req, std::span<OSDOp> ops) {
  StoreOutcome out;
  for (auto& o : ops) {
    o.rval = 0;
    o.outdata.clear();
  }
  if (req.object.name.size() > limits_.max_object_name_len ||
      req.object.key.size() > limits_.max_object_name_len ||
      req.object.nspace.size() > limits_.max_namespace_len) {
    out.result = -ENAMETOOLONG;
    return out;
  }
  const bool returnvec = req.flags & VESK_OSD_FLAG_RETURNVEC;
  // Writes are remembered; reads (class calls of a read request included)
  // simply run again when resent.
  const bool remember = req.reqid.is_set() &&
                        ((req.flags & VESK_OSD_FLAG_WRITE) || ops_may_write(ops));

  Shard& sh = shard_of(req.pool, req.object);
  std::lock_guard l(sh.lock);
  if (pool_deleted(req.pool)) {
    out.result = -ENOENT;
    return out;
  }
  if (remember) {
    if (auto d = find_dup(req.pg, req.reqid)) {
      out.result = d->result;
      out.user_version = d->user_version;
      out.replayed = true;
      if (d->rvals.size() == ops.size()) {
        for (std::size_t i = 0; i < ops.size(); ++i) ops[i].rval = d->rvals[i];
        for (auto& [i, bl] : d->outputs) ops[i].outdata = std::move(bl);
      }
      return out;
    }
  }

  FullKey fk{req.pool, req.object};
  auto it = sh.objects.find(fk);
  // The committed state is worked on in place (the shard lock keeps everyone
  // else out) and put back as it was when the request does not commit, so
  // that a change costs what it changes.
  ObjectState scratch;
  if (it != sh.objects.end()) scratch = std::move(it->second);
  ObjectTxn txn(scratch, limits_, &quota_);
  std::optional<ObjectTxn::Savepoint> before;
  const std::uint64_t was = it == sh.objects.end() ? 0 : scratch.charge;
  auto put_back = [&] {
    if (before) txn.restore(std::move(*before));
    if (it != sh.objects.end()) it->second = std::move(scratch);
  };
  bool commit = false;
  std::uint64_t reserved = 0;  // taken from the quota for this change
  auto added = sh.objects.end();
  try {
    before.emplace(txn.save());
    out.result = execute_ops(txn, ops, returnvec, cls_ ? &cls_ : nullptr);
    commit = (out.result == 0 || txn.keeps_changes_on_error()) && txn.modified();
    if (commit) {
      // The change must fit the quota; what it frees is returned after it.
      if (scratch.exists) count_charge(scratch, fk);
      const std::uint64_t now = scratch.exists ? scratch.charge : 0;
      if (now > was && !quota_.take(now - was)) {
        out.result = -ENOSPC;
        for (auto& o : ops) o.outdata.clear();
        commit = false;
      } else if (now > was) {
        reserved = now - was;
      }
    }
    // Every step that may allocate comes before the first that cannot be
    // taken back.
    if (commit) {
      out.user_version = next_version(req.pool);
      if (scratch.exists && it == sh.objects.end()) {
        added = sh.objects.emplace(fk, ObjectState{}).first;
        try {
          index_.add(req.pool, req.hash, req.object.nspace, req.object.key, req.object.name);
        } catch (...) {
          sh.objects.erase(std::exchange(added, sh.objects.end()));
          throw;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // A request that runs out of memory fails alone, its object as it was.
    quota_.give_back(reserved);
    put_back();
    for (auto& o : ops) {
      o.rval = 0;
      o.outdata.clear();
    }
    out.result = -ENOMEM;
    out.user_version = before ? before->state.user_version : 0;
    return out;
  } catch (...) {
    quota_.give_back(reserved);
    put_back();
    throw;
  }
  if (commit) {
    if (scratch.charge < was && scratch.exists) {
      quota_.give_back(was - scratch.charge);
    } else if (!scratch.exists) {
      quota_.give_back(was);
    }
    scratch.user_version = out.user_version;
    scratch.mtime_ns = req.mtime_ns ? req.mtime_ns
                                    : real_clock::now().time_since_epoch().count();
    if (scratch.exists) {
      if (it == sh.objects.end()) {
        scratch.hash = req.hash;
        added->second = std::move(scratch);
      } else {
        it->second = std::move(scratch);
      }
    } else if (it != sh.objects.end()) {
      index_.remove(req.pool, before->state.hash, req.object.nspace, req.object.key,
                    req.object.name);
      sh.objects.erase(it);
    }
  } else {
    out.user_version = before->state.user_version;
    put_back();
  }

  if (remember) {
    // Out of memory here, the write stands and only its record is lost: a
    // resend would run it again rather than crash the daemon.
    try {
      remember_result(req, ops, out);
    } catch (const std::bad_alloc&) {
    }
  }
  return out;
}

void ObjectStore::remember_result(const StoreRequest& req, std::span<const OSDOp> ops,
                                  const StoreOutcome& out) {
  {
    DupEntry e;
    e.result = out.result;
    e.user_version = out.user_version;
    e.rvals.reserve(ops.size());
    std::size_t output = 0;
    for (const auto& o : ops) {
      e.rvals.push_back(o.rval);
      output += o.outdata.length();
    }
    const bool keep_output = output <= dup_limits_.output_bytes;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].outdata.length() == 0) continue;
      if (keep_output) {
        // Copied: the output may be a slice of a large buffer (a read of
        // the object's data), which a shared reference would keep whole.
        vesk::buffer::list copy;
        for (const auto& seg : ops[i].outdata.buffers()) copy.append(seg.c_str(), seg.length());
        e.outputs.emplace_back(static_cast<std::uint32_t>(i), std::move(copy));
      } else {
        e.rvals[i] = -EOVERFLOW;
      }
    }
    // The entry, its map and queue slots, each op's value and output.
    e.cost = sizeof(DupEntry) + 2 * sizeof(osd_reqid_t) + e.rvals.size() * sizeof(std::int32_t) +
             e.outputs.size() * sizeof(e.outputs[0]) + (keep_output ? output : 0);
    record_dup(req.pg, req.reqid, std::move(e));
  }
}

void ObjectStore::remove_pool(std::int64_t pool) {
  {
    std::lock_guard l(pools_lock);
    deleted_pools_.insert(pool);
    last_version_.erase(pool);
  }
  index_.remove_pool(pool);
  scrub_marks_.remove_pool(pool);
  snaps_.remove_pool(pool);
  for (auto& sh : shards_) {
    std::lock_guard l(sh.lock);
    auto first = sh.objects.lower_bound(FullKey{pool, {}});
    auto last = sh.objects.lower_bound(FullKey{pool + 1, {}});
    if (pool == std::numeric_limits<std::int64_t>::max()) last = sh.objects.end();
    std::uint64_t freed = 0;
    for (auto i = first; i != last; ++i) freed += i->second.charge;
    sh.objects.erase(first, last);
    quota_.give_back(freed);
  }
  for (auto& ds : dups_) {
    std::lock_guard l(ds.lock);
    std::erase_if(ds.pgs,
                  [pool](const auto& e) { return e.first.pool() == static_cast<uint64_t>(pool); });
  }
}

std::size_t ObjectStore::object_count(std::int64_t pool) const {
  std::size_t n = 0;
  for (auto& sh : shards_) {
    std::lock_guard l(sh.lock);
    auto first = sh.objects.lower_bound(FullKey{pool, {}});
    for (auto it = first; it != sh.objects.end() && it->first.pool == pool; ++it) ++n;
  }
  return n;
}

ObjectState ObjectStore::get(std::int64_t pool, const ObjectKey& key) const {
  Shard& sh = shard_of(pool, key);
  std::lock_guard l(sh.lock);
  auto it = sh.objects.find(FullKey{pool, key});
  return it == sh.objects.end() ? ObjectState{} : it->second;
}

}  // namespace vesk::osd_server
