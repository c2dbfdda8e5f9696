// The engine's requests to the monitors: pool and snapshot operations, pool
// and space statistics, and blocklisting the client itself. Each request that
// expects an answer waits in its table by tid until the answer, its timeout or
// shutdown, and is sent again whenever a monitor connection comes back.
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "common/dout.h"
#include "common/perf_counters.h"
#include "common/vesk_context.h"
#include "include/vesk_assert.h"
#include "messages/MGetPoolStats.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MMonCommand.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfs.h"
#include "messages/MStatfsReply.h"
#include "messages/op_names.h"
#include "mon/MonClient.h"
#include "mon/mon_error.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_objecter
#undef dout_prefix
// The prefix uses messenger unqualified, so ldout compiles in this file only where that name
// resolves, as it does inside Objecter members.
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;
namespace vb = vesk::buffer;

namespace {

// Completes a self-managed snapshot allocation with the id the monitors
// returned.
struct CB_SelfmanagedSnap {
  // Owned until the call moves it into defer, so an instance can deliver one result and must not
  // be invoked twice.
  std::unique_ptr<Objecter::SnapCompletion> fin;

  // Runs as the completion of the pool operation built in allocate_selfmanaged_snap, so it sees
  // both monitor replies and cancellations. When ec is already set, bl is not read and the caller
  // gets that error with snapshot id 0.
  void operator()(bs::error_code ec, vb::list bl) {
    snapid_t snapid{0};
    if (!ec) {
      // A reply too short to hold the 64-bit id makes decode throw. The exception is turned into
      // ec here, so the caller still gets its completion, with id 0, instead of the exception
      // escaping into the executor.
      try {
        auto p = bl.cbegin();
        std::uint64_t id;
        vesk::decode(id, p);
        snapid = snapid_t(id);
      } catch (const vb::error& e) {
        ec = e.code();
      }
    }
    Objecter::SnapCompletion::defer(std::move(fin), ec, snapid);
  }
};

// Turns the negative errno given to a cancel function into the code its completion receives:
// -ETIMEDOUT becomes the positive ETIMEDOUT in osd_category. Zero or a positive r yields an empty
// code, which the completion would read as success.
bs::error_code cancel_code(int r) {
  return r < 0 ? bs::error_code(-r, osd_category()) : bs::error_code();
}

}  // namespace

// ---- pool operations ----------------------------------------------------------

void Objecter::create_pool(std::string_view name, std::unique_ptr<PoolOpCompletion> onfinish,
                           int crush_rule) {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "create_pool name=" << name << dendl;
  // A lookup result of zero or more is an existing pool's id. The failure goes through defer
  // rather than a direct call because rwlock is still held here.
  if (osdmap->lookup_pg_pool_name(name) >= 0) {
    PoolOpCompletion::defer(std::move(onfinish), osdc_errc::pool_already_exists, vb::list{});
    return;
  }
  auto* op = new PoolOp;
  op->tid = ++last_tid;
  // The new pool has no id yet, so the request identifies it by name alone.
  op->pool = 0;
  op->name = name;
  op->onfinish = std::move(onfinish);
  op->pool_op = POOL_OP_CREATE;
  op->crush_rule = static_cast<std::int16_t>(crush_rule);
  // The request must be in the table before pool_op_submit arms the timer, because the timeout
  // finds it again only by tid.
  pool_ops[op->tid] = op;
  pool_op_submit(op);
}

void Objecter::delete_pool(std::int64_t pool, std::unique_ptr<PoolOpCompletion> onfinish) {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "delete_pool " << pool << dendl;
  if (!osdmap->have_pg_pool(pool)) {
    PoolOpCompletion::defer(std::move(onfinish), osdc_errc::pool_does_not_exist, vb::list{});
    return;
  }
  _do_delete_pool(pool, std::move(onfinish));
}

void Objecter::delete_pool(std::string_view pool_name,
                           std::unique_ptr<PoolOpCompletion> onfinish) {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "delete_pool " << pool_name << dendl;
  const std::int64_t pool = osdmap->lookup_pg_pool_name(pool_name);
  if (pool < 0) {
    PoolOpCompletion::defer(std::move(onfinish), osdc_errc::pool_does_not_exist, vb::list{});
    return;
  }
  // Both overloads hold rwlock by now, so they share a helper that does not lock. Calling the
  // other overload instead would try to take rwlock twice on one thread.
  _do_delete_pool(pool, std::move(onfinish));
}

// Expects the caller to hold rwlock exclusively and to have found the pool in the current map.
// Takes over onfinish.
void Objecter::_do_delete_pool(std::int64_t pool, std::unique_ptr<PoolOpCompletion> onfinish) {
  auto* op = new PoolOp;
  op->tid = ++last_tid;
  op->pool = pool;
  // The name field carries a fixed word here. The pool to remove is given by its id.
  op->name = "delete";
  op->onfinish = std::move(onfinish);
  op->pool_op = POOL_OP_DELETE;
  pool_ops[op->tid] = op;
  pool_op_submit(op);
}

void Objecter::create_pool_snap(std::int64_t pool, std::string_view snap_name,
                                std::unique_ptr<PoolOpCompletion> onfinish) {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "create_pool_snap; pool: " << pool << "; snap: " << snap_name << dendl;
  const pg_pool_t* p = osdmap->get_pg_pool(pool);
  if (!p) {
    PoolOpCompletion::defer(std::move(onfinish), osdc_errc::pool_does_not_exist, vb::list{});
    return;
  }
  // Catches a duplicate name without a round trip, as far as the local map knows. A snapshot
  // created by another client after this map's epoch is caught only by the monitors.
  if (p->snap_exists(snap_name)) {
    PoolOpCompletion::defer(std::move(onfinish), osdc_errc::snapshot_already_exists, vb::list{});
    return;
  }
  auto* op = new PoolOp;
  op->tid = ++last_tid;
  op->pool = pool;
  op->name = snap_name;
  op->onfinish = std::move(onfinish);
  op->pool_op = POOL_OP_CREATE_SNAP;
  pool_ops[op->tid] = op;
  pool_op_submit(op);
}

void Objecter::delete_pool_snap(std::int64_t pool, std::string_view snap_name,
                                std::unique_ptr<PoolOpCompletion> onfinish) {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "delete_pool_snap; pool: " << pool << "; snap: " << snap_name << dendl;
  const pg_pool_t* p = osdmap->get_pg_pool(pool);
  if (!p) {
    PoolOpCompletion::defer(std::move(onfinish), osdc_errc::pool_does_not_exist, vb::list{});
    return;
  }
  if (!p->snap_exists(snap_name)) {
    PoolOpCompletion::defer(std::move(onfinish), osdc_errc::snapshot_does_not_exist, vb::list{});
    return;
  }
  auto* op = new PoolOp;
  op->tid = ++last_tid;
  op->pool = pool;
  op->name = snap_name;
  op->onfinish = std::move(onfinish);
  op->pool_op = POOL_OP_DELETE_SNAP;
  pool_ops[op->tid] = op;
  pool_op_submit(op);
}

// Unlike the named snapshot calls, this checks nothing against the local map, so an unknown pool
// is left for the monitors to report.
void Objecter::allocate_selfmanaged_snap(std::int64_t pool,
                                         std::unique_ptr<SnapCompletion> onfinish) {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "allocate_selfmanaged_snap; pool: " << pool << dendl;
  auto* op = new PoolOp;
  op->tid = ++last_tid;
  op->pool = pool;
  // The caller wants a snapshot id, but pool operations complete with a raw buffer. The wrapper
  // owns the caller's completion and decodes the buffer, and since it is the op's onfinish,
  // timeouts reach the caller through it too.
  op->onfinish = PoolOpCompletion::make(ioc.get_executor(), CB_SelfmanagedSnap{std::move(onfinish)});
  op->pool_op = POOL_OP_CREATE_UNMANAGED_SNAP;
  pool_ops[op->tid] = op;
  pool_op_submit(op);
}

void Objecter::delete_selfmanaged_snap(std::int64_t pool, snapid_t snap,
                                       std::unique_ptr<PoolOpCompletion> onfinish) {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "delete_selfmanaged_snap; pool: " << pool << "; snap: " << snap << dendl;
  auto* op = new PoolOp;
  op->tid = ++last_tid;
  op->pool = pool;
  op->onfinish = std::move(onfinish);
  op->pool_op = POOL_OP_DELETE_UNMANAGED_SNAP;
  // The snapshot is identified by id alone; name stays unset for this operation.
  op->snapid = snap;
  pool_ops[op->tid] = op;
  pool_op_submit(op);
}

// First submission only: arms the timeout, then sends. Resends go straight to _pool_op_submit, so
// a reconnect neither extends the original deadline nor leaves a second timer behind. The caller
// holds rwlock and has already put op in pool_ops.
void Objecter::pool_op_submit(PoolOp* op) {
  // mon_timeout counts nanoseconds, so 30000000000 gives 30 seconds. Zero or less arms no timer,
  // and the request then waits until it is answered or otherwise dropped.
  if (const auto t = mon_timeout.load(); t > 0) {
    // The lambda captures the tid and not op, because op may have been answered and deleted by the
    // time it runs. pool_op_cancel then finds no entry and returns -ENOENT.
    op->ontimeout = timer.schedule_event(std::chrono::nanoseconds(t),
                                         [this, tid = op->tid] { pool_op_cancel(tid, -ETIMEDOUT); });
  }
  _pool_op_submit(op);
}

// Builds a new message from op on each send, since sending gives the message away. op keeps the
// fields needed for another attempt, and the tid stays the same, so a reply to either attempt
// matches.
void Objecter::_pool_op_submit(PoolOp* op) {
  ldout(vct, 10) << "pool_op_submit " << op->tid << dendl;
  auto m = vesk::make_message<MPoolOp>(monitor_client->get_fsid(), op->tid,
                                       static_cast<std::uint32_t>(op->pool), op->name,
                                       op->pool_op, seen_osdmap_version);
  m->snapid = op->snapid;
  m->crush_rule = op->crush_rule;
  monitor_client->send_mon_message(std::move(m));
  op->last_submit = vesk::coarse_mono_clock::now();
  if (logger) logger->inc(l_osdc_poolop_send);
}

void Objecter::handle_pool_op_reply(MPoolOpReply* m) {
  const int rc = m->reply_code;
  // Errors decided by the monitors carry mon_category, while local cancellations use osd_category
  // through cancel_code. A positive reply code counts as success.
  const bs::error_code ec = rc < 0 ? bs::error_code(-rc, mon_category()) : bs::error_code();
  // Taken exclusively for the whole reply: the request may have to wait in
  // the wait-for-map list, and replies are rare.
  unique_lock wl(rwlock);
  // The handler must drop its reference to m on every path out, including this early one.
  if (!initialized) {
    wl.unlock();
    m->put();
    return;
  }
  ldout(vct, 10) << "handle_pool_op_reply " << *m
                 << (m->get_header().version ? " v" + std::to_string(m->get_header().version) : "")
                 << dendl;
  const std::uint64_t tid = m->get_tid();
  // A missing entry is normal: the request may have timed out, or a resend may have produced a
  // second reply after the first one finished it.
  if (auto it = pool_ops.find(tid); it == pool_ops.end()) {
    ldout(vct, 10) << "unknown request " << tid << dendl;
  } else {
    PoolOp* op = it->second;
    ldout(vct, 10) << "have request " << tid << " at " << op
                   << " Op: " << vesk_pool_op_name(op->pool_op) << dendl;
    vb::list bl = std::move(m->response_data);
    // Kept as a high-water mark, so replies arriving out of order cannot move it back: after 9, a
    // reply carrying 7 leaves it at 9. Later pool operations send it along.
    if (m->paxos_version > seen_osdmap_version) seen_osdmap_version = m->paxos_version;
    // Holds because the completion is moved out only under this lock, just before the entry is
    // erased.
    vesk_assert(op->onfinish);
    // With the local map at epoch 40, a reply for epoch 42 is parked until the map catches up,
    // while one for epoch 40 completes at once.
    if (osdmap->get_epoch() < m->epoch) {
      // The caller hears of the change only once the engine's map shows it.
      ldout(vct, 20) << "waiting for client to reach epoch " << m->epoch << " before calling back"
                     << dendl;
      // The completion and the data are moved into the waiter, so nothing in it refers to op,
      // which is deleted just below.
      _wait_for_new_map(OpCompletion::make(ioc.get_executor(),
                                           [fin = std::move(op->onfinish),
                                            bl = std::move(bl)](bs::error_code e) mutable {
                                             PoolOpCompletion::defer(std::move(fin), e,
                                                                     std::move(bl));
                                           }),
                        m->epoch, ec);
    } else {
      PoolOpCompletion::defer(std::move(op->onfinish), ec, std::move(bl));
    }
    // Ends the request even when its completion is still waiting for a map. The timer is cancelled
    // here, so mon_timeout does not limit that wait.
    _finish_pool_op(op, 0);
  }
  ldout(vct, 10) << "done" << dendl;
  wl.unlock();
  m->put();
}

// Fails a pending request with r, or returns -ENOENT if it is already gone. It takes rwlock
// itself, so the caller must not hold it. A reply and a timeout can race: whichever gets the lock
// first erases the entry, and the other finds nothing.
int Objecter::pool_op_cancel(std::uint64_t tid, int r) {
  // A timeout that fires while shutdown is under way finds nothing to do:
  // shutdown drops the request itself.
  if (!initialized) return -ENOENT;
  unique_lock wl(rwlock);
  auto it = pool_ops.find(tid);
  if (it == pool_ops.end()) {
    ldout(vct, 10) << "pool_op_cancel tid " << tid << " dne" << dendl;
    return -ENOENT;
  }
  ldout(vct, 10) << "pool_op_cancel tid " << tid << dendl;
  PoolOp* op = it->second;
  if (op->onfinish) PoolOpCompletion::defer(std::move(op->onfinish), cancel_code(r), vb::list{});
  _finish_pool_op(op, r);
  return 0;
}

// The single exit for a pool operation, called with rwlock held. op is invalid afterwards, so the
// completion must be moved out beforehand if it is to run.
void Objecter::_finish_pool_op(PoolOp* op, int r) {
  pool_ops.erase(op->tid);
  if (logger) logger->set(l_osdc_poolop_active, pool_ops.size());
  // -ETIMEDOUT comes from the timer's own callback, where the event is already running and there
  // is nothing left to cancel. For other results the event must go, or it would fire later for a
  // finished request.
  if (r != -ETIMEDOUT && op->ontimeout) timer.cancel_event(op->ontimeout);
  delete op;  // an onfinish still held is destroyed without running
}

// ---- pool statistics -----------------------------------------------------------

void Objecter::get_pool_stats(const std::vector<std::string>& pools,
                              std::unique_ptr<PoolStatCompletion> onfinish) {
  {
    std::ostringstream names;
    for (std::size_t i = 0; i < pools.size(); ++i) names << (i ? "," : "") << pools[i];
    ldout(vct, 10) << "get_pool_stats " << "[" << names.str() << "]" << dendl;
  }
  auto* op = new PoolStatOp;
  op->tid = ++last_tid;
  op->pools = pools;
  op->onfinish = std::move(onfinish);
  unique_lock wl(rwlock);
  poolstat_ops[op->tid] = op;
  if (logger) logger->set(l_osdc_poolstat_active, poolstat_ops.size());
  // Armed once the request is in its table, so that even a timeout that fires
  // at once finds it.
  if (const auto t = mon_timeout.load(); t > 0) {
    op->ontimeout = timer.schedule_event(
        std::chrono::nanoseconds(t), [this, tid = op->tid] { pool_stat_op_cancel(tid, -ETIMEDOUT); });
  }
  _poolstat_submit(op);
}

// Shared by the first send and by resend_mon_ops. It leaves the timer alone, so the deadline set
// in get_pool_stats still applies after a resend.
void Objecter::_poolstat_submit(PoolStatOp* op) {
  ldout(vct, 10) << "_poolstat_submit " << op->tid << dendl;
  monitor_client->send_mon_message(vesk::make_message<MGetPoolStats>(
      monitor_client->get_fsid(), op->tid, op->pools, seen_pgmap_version));
  op->last_submit = vesk::coarse_mono_clock::now();
  if (logger) logger->inc(l_osdc_poolstat_send);
}

void Objecter::handle_get_pool_stats_reply(MGetPoolStatsReply* m) {
  ldout(vct, 10) << "handle_get_pool_stats_reply " << *m
                 << (m->get_header().version ? " v" + std::to_string(m->get_header().version) : "")
                 << dendl;
  unique_lock wl(rwlock);
  if (!initialized) {
    wl.unlock();
    m->put();
    return;
  }
  const std::uint64_t tid = m->get_tid();
  if (auto it = poolstat_ops.find(tid); it != poolstat_ops.end()) {
    PoolStatOp* op = it->second;
    ldout(vct, 10) << "have request " << tid << " at " << op << dendl;
    // The pool and space statistics share this mark, so a newer version seen by either reply
    // handler goes out with the next request of both kinds.
    if (m->paxos_version > seen_pgmap_version) seen_pgmap_version = m->paxos_version;
    // This reply carries no result code, so an answer that arrives is reported as success. Errors
    // reach the caller only through pool_stat_op_cancel.
    PoolStatCompletion::defer(std::move(op->onfinish), bs::error_code{}, std::move(m->pool_stats),
                              m->per_pool);
    _finish_pool_stat_op(op, 0);
  } else {
    ldout(vct, 10) << "unknown request " << tid << dendl;
  }
  ldout(vct, 10) << "done" << dendl;
  m->put();
}

int Objecter::pool_stat_op_cancel(std::uint64_t tid, int r) {
  if (!initialized) return -ENOENT;
  unique_lock wl(rwlock);
  auto it = poolstat_ops.find(tid);
  if (it == poolstat_ops.end()) {
    ldout(vct, 10) << "pool_stat_op_cancel tid " << tid << " dne" << dendl;
    return -ENOENT;
  }
  ldout(vct, 10) << "pool_stat_op_cancel tid " << tid << dendl;
  PoolStatOp* op = it->second;
  // A cancelled request completes with an empty map and a false per-pool flag, so the caller must
  // look at the error code before the data.
  if (op->onfinish) {
    PoolStatCompletion::defer(std::move(op->onfinish), cancel_code(r),
                              boost::container::flat_map<std::string, pool_stat_t>{}, false);
  }
  _finish_pool_stat_op(op, r);
  return 0;
}

// Same contract as _finish_pool_op: rwlock is held, the entry is erased while op->tid is still
// readable, and op is gone on return.
void Objecter::_finish_pool_stat_op(PoolStatOp* op, int r) {
  poolstat_ops.erase(op->tid);
  if (logger) logger->set(l_osdc_poolstat_active, poolstat_ops.size());
  if (r != -ETIMEDOUT && op->ontimeout) timer.cancel_event(op->ontimeout);
  delete op;
}

// ---- space statistics ----------------------------------------------------------

void Objecter::get_fs_stats(boost::optional<std::int64_t> poolid,
                            std::unique_ptr<StatfsCompletion> onfinish) {
  ldout(vct, 10) << "get_fs_stats" << dendl;
  unique_lock wl(rwlock);
  auto* op = new StatfsOp;
  op->tid = ++last_tid;
  op->data_pool = poolid;
  op->onfinish = std::move(onfinish);
  // The lock is held from here through the send, so a reply or timeout handled on another thread
  // waits until the request is fully set up.
  statfs_ops[op->tid] = op;
  if (logger) logger->set(l_osdc_statfs_active, statfs_ops.size());
  if (const auto t = mon_timeout.load(); t > 0) {
    op->ontimeout = timer.schedule_event(
        std::chrono::nanoseconds(t), [this, tid = op->tid] { statfs_op_cancel(tid, -ETIMEDOUT); });
  }
  _fs_stats_submit(op);
}

void Objecter::_fs_stats_submit(StatfsOp* op) {
  ldout(vct, 10) << "fs_stats_submit" << op->tid << dendl;
  // The request stores a boost::optional but the message takes a std::optional, so the value is
  // carried over by hand. No pool stays no pool.
  std::optional<std::int64_t> pool;
  if (op->data_pool) pool = *op->data_pool;
  monitor_client->send_mon_message(
      vesk::make_message<MStatfs>(monitor_client->get_fsid(), op->tid, pool, seen_pgmap_version));
  op->last_submit = vesk::coarse_mono_clock::now();
  if (logger) logger->inc(l_osdc_statfs_send);
}

void Objecter::handle_fs_stats_reply(MStatfsReply* m) {
  unique_lock wl(rwlock);
  if (!initialized) {
    wl.unlock();
    m->put();
    return;
  }
  ldout(vct, 10) << "handle_fs_stats_reply " << *m << dendl;
  const std::uint64_t tid = m->get_tid();
  if (auto it = statfs_ops.find(tid); it != statfs_ops.end()) {
    StatfsOp* op = it->second;
    ldout(vct, 10) << "have request " << tid << " at " << op << dendl;
    if (m->version > seen_pgmap_version) seen_pgmap_version = m->version;
    StatfsCompletion::defer(std::move(op->onfinish), bs::error_code{}, m->st);
    _finish_statfs_op(op, 0);
  } else {
    ldout(vct, 10) << "unknown request " << tid << dendl;
  }
  // Released only after m->st has been handed to the completion, since the statistics live inside
  // the message.
  m->put();
  ldout(vct, 10) << "done" << dendl;
}

int Objecter::statfs_op_cancel(std::uint64_t tid, int r) {
  if (!initialized) return -ENOENT;
  unique_lock wl(rwlock);
  auto it = statfs_ops.find(tid);
  if (it == statfs_ops.end()) {
    ldout(vct, 10) << "statfs_op_cancel tid " << tid << " dne" << dendl;
    return -ENOENT;
  }
  ldout(vct, 10) << "statfs_op_cancel tid " << tid << dendl;
  StatfsOp* op = it->second;
  // The zeroed statistics only fill the argument; the code from cancel_code tells the caller that
  // they mean nothing.
  if (op->onfinish) StatfsCompletion::defer(std::move(op->onfinish), cancel_code(r), vesk_statfs{});
  _finish_statfs_op(op, r);
  return 0;
}

// Must run with rwlock held and as the last use of op. As in the other finish functions, only a
// timeout skips cancelling the timer.
void Objecter::_finish_statfs_op(StatfsOp* op, int r) {
  statfs_ops.erase(op->tid);
  if (logger) logger->set(l_osdc_statfs_active, statfs_ops.size());
  if (r != -ETIMEDOUT && op->ontimeout) timer.cancel_event(op->ontimeout);
  delete op;
}

// ---- resend on monitor reconnect -------------------------------------------------

void Objecter::resend_mon_ops() {
  unique_lock wl(rwlock);
  ldout(vct, 10) << "resend_mon_ops" << dendl;
  for (auto& [tid, op] : poolstat_ops) {
    _poolstat_submit(op);
    if (logger) logger->inc(l_osdc_poolstat_resend);
  }
  for (auto& [tid, op] : statfs_ops) {
    _fs_stats_submit(op);
    if (logger) logger->inc(l_osdc_statfs_resend);
  }
  for (auto& [tid, op] : pool_ops) {
    _pool_op_submit(op);
    if (logger) logger->inc(l_osdc_poolop_resend);
  }
  // Map version queries are asked again too. The new callbacks carry only the tid or linger id,
  // not the op pointer, so they do not depend on the op still existing when the answer comes.
  for (auto& [tid, op] : check_latest_map_ops) {
    monitor_client->get_version("osdmap", CB_Op_Map_Latest{this, tid});
  }
  for (auto& [id, op] : check_latest_map_lingers) {
    monitor_client->get_version("osdmap", CB_Linger_Map_Latest{this, id});
  }
  for (auto& [tid, c] : check_latest_map_commands) {
    monitor_client->get_version("osdmap", CB_Command_Map_Latest{this, tid});
  }
}

// ---- blocklisting ourselves --------------------------------------------------------

void Objecter::blocklist_self(bool set) {
  ldout(vct, 10) << "blocklist_self " << (set ? "add" : "rm") << dendl;
  std::vector<std::string> cmd;
  cmd.emplace_back("{\"prefix\":\"osd blocklist\", ");
  cmd.emplace_back(set ? "\"blocklistop\":\"add\"," : "\"blocklistop\":\"rm\",");
  const entity_addrvec_t addrs = messenger->get_myaddrs();
  // Only the first of our addresses is named. With no address bound yet, a default-constructed one
  // is used, which avoids calling front() on an empty list.
  const entity_addr_t addr = addrs.empty() ? entity_addr_t() : addrs.front();
  std::ostringstream ss;
  // The nonce tells this client instance apart from others at the same network address.
  ss << "\"addr\":\"" << addr.get_sockaddr() << "/" << addr.get_nonce() << "\"";
  cmd.emplace_back(ss.str());
  auto m = vesk::make_message<MMonCommand>(monitor_client->get_fsid());
  m->cmd = std::move(cmd);
  monitor_client->send_mon_message(std::move(m));
}

// ---- pool snapshot queries ---------------------------------------------------------

int Objecter::pool_snap_by_name(std::int64_t poolid, const char* snap_name,
                                snapid_t* snap) const {
  shared_lock rl(rwlock);
  const pg_pool_t* p = osdmap->get_pg_pool(poolid);
  if (!p) return -ENOENT;
  for (const auto& [id, info] : p->snaps) {
    if (info.name == snap_name) {
      *snap = id;
      return 0;
    }
  }
  return -ENOENT;
}

// Copies the entry out while the shared lock is held, so the caller's result stays valid after the
// map is replaced. *info is written only on success.
int Objecter::pool_snap_get_info(std::int64_t poolid, snapid_t snap,
                                 pool_snap_info_t* info) const {
  shared_lock rl(rwlock);
  const pg_pool_t* p = osdmap->get_pg_pool(poolid);
  if (!p) return -ENOENT;
  auto i = p->snaps.find(snap);
  if (i == p->snaps.end()) return -ENOENT;
  *info = i->second;
  return 0;
}

int Objecter::pool_snap_list(std::int64_t poolid, std::vector<std::uint64_t>* snaps) {
  shared_lock rl(rwlock);
  const pg_pool_t* p = osdmap->get_pg_pool(poolid);
  if (!p) return -ENOENT;
  // Appends without clearing first: a vector that already holds one id ends with three when the
  // pool has two snapshots. A pool without snapshots returns 0 and adds nothing.
  for (const auto& [id, info] : p->snaps) snaps->push_back(id.val);
  return 0;
}
