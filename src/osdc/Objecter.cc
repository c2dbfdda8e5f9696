// The engine's life (construction, configuration, tick, shutdown), its OSD
// sessions, the dispatcher, reset recovery and the reply path.

#define dout_subsys vesk_subsys_objecter

#include "osdc/Objecter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "common/Formatter.h"
#include "common/admin_socket.h"
#include "common/dout.h"
#include "common/perf_counters.h"
#include "common/str_hash.h"
#include "crush/CrushLocation.h"
#include "messages/MCommandReply.h"
#include "messages/MOSDBackoff.h"
#include "messages/MOSDMap.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MPing.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfsReply.h"
#include "messages/MWatchNotify.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"

#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

namespace {
// Marks a request that follows an OSD's redirect.
constexpr int osd_flag_redirected = 0x200000;

std::uint64_t secs_to_ns(double s) {
  return s > 0 ? static_cast<std::uint64_t>(s * 1000000000.0) : 0;
}

// The gates this thread is inside, once per pass.
thread_local std::vector<const Objecter::Gate*> gates_entered;
}  // namespace

// ---------------------------------------------------------------------------
// The gate of handlers that run after the engine may have gone

bool Objecter::Gate::enter() {
  std::scoped_lock l(lock);
  if (closed) return false;
  ++inside;
  gates_entered.push_back(this);
  return true;
}

void Objecter::Gate::leave() {
  {
    std::scoped_lock l(lock);
    --inside;
  }
  left.notify_all();
  auto i = std::find(gates_entered.rbegin(), gates_entered.rend(), this);
  if (i != gates_entered.rend()) gates_entered.erase(std::next(i).base());
}

void Objecter::Gate::close() {
  const auto own = std::count(gates_entered.begin(), gates_entered.end(), this);
  std::unique_lock l(lock);
  closed = true;
  left.wait(l, [&] { return inside <= own; });
}

// Answers "objecter_requests" with every request in flight (Objecter_dump.cc).
class Objecter::RequestStateHook : public AdminSocketHook {
 public:
  explicit RequestStateHook(Objecter* o) : objecter(o) {}
  int call(std::string_view, const cmdmap_t&, vesk::Formatter* f, std::ostream&,
           vesk::buffer::list&) override {
    shared_lock rl(objecter->rwlock);
    objecter->dump_requests(f);
    return 0;
  }

 private:
  Objecter* objecter;
};

// ---------------------------------------------------------------------------
// Sessions

Objecter::OSDSession::OSDSession(vesk::common::VeskContext* vct, int o)
    : osd(o),
      completion_lock_count(static_cast<int>(
          std::max<std::uint64_t>(1, vct->_conf.get_val<std::uint64_t>(
                                         "objecter_completion_locks_per_session")))),
      completion_mutexes(new std::mutex[static_cast<std::size_t>(completion_lock_count)]),
      completion_queues(new CompletionQueue[static_cast<std::size_t>(completion_lock_count)]) {}

Objecter::OSDSession::~OSDSession() {
  vesk_assert(ops.empty());
  vesk_assert(linger_ops.empty());
  vesk_assert(command_ops.empty());
}

std::unique_lock<std::mutex> Objecter::OSDSession::get_lock(const object_t& oid) {
  if (oid.name.empty()) return {};
  static constexpr std::uint32_t HASH_PRIME = 1021;
  const std::uint32_t h =
      vesk_str_hash_linux(oid.name.data(), static_cast<unsigned>(oid.name.size())) % HASH_PRIME;
  return std::unique_lock<std::mutex>(
      completion_mutexes[h % static_cast<std::uint32_t>(completion_lock_count)], std::defer_lock);
}

// ---------------------------------------------------------------------------
// Lifecycle

Objecter::Objecter(vesk::common::VeskContext* vct_, Messenger* m, MonClient* mc,
                   boost::asio::io_context& ioc_)
    : Dispatcher(vct_),
      messenger(m),
      monitor_client(mc),
      ioc(ioc_),
      watch_strand(ioc_),
      osdmap(new OSDMap()),
      homeless_session(new OSDSession(vct_, -1)),
      op_throttle_bytes(vct_, "objecter_bytes",
                        static_cast<std::int64_t>(
                            vct_->_conf.get_val<std::uint64_t>("objecter_inflight_op_bytes")),
                        true),
      op_throttle_ops(vct_, "objecter_ops",
                      static_cast<std::int64_t>(
                          vct_->_conf.get_val<std::uint64_t>("objecter_inflight_ops")),
                      true),
      retry_writes_after_first_reply(
          vct_->_conf.get_val<bool>("objecter_retry_writes_after_first_reply")),
      inject_relock_delay(vct_->_conf.get_val<bool>("objecter_debug_inject_relock_delay")),
      client_op_priority(
          static_cast<unsigned>(vct_->_conf.get_val<std::uint64_t>("osd_client_op_priority"))) {
  mon_timeout = static_cast<std::uint64_t>(
                    vct->_conf.get_val<std::chrono::seconds>("talvo_mon_op_timeout").count()) *
                1000000000ull;
  osd_timeout = static_cast<std::uint64_t>(
                    vct->_conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout").count()) *
                1000000000ull;
}

Objecter::~Objecter() {
  gate->close();  // for an engine that was never started
  vesk_assert(homeless_session->get_nref() == 1);
  vesk_assert(num_homeless_ops == 0);
  homeless_session->put();
  vesk_assert(osd_sessions.empty());
  vesk_assert(poolstat_ops.empty());
  vesk_assert(statfs_ops.empty());
  vesk_assert(pool_ops.empty());
  vesk_assert(linger_ops.empty());
  vesk_assert(check_latest_map_lingers.empty());
  vesk_assert(check_latest_map_ops.empty());
  vesk_assert(check_latest_map_commands.empty());
  vesk_assert(!m_request_state_hook);
  vesk_assert(!logger);
  // Completions still waiting for a map that never came are discarded: the
  // work they hold on the io_context is given back without running them.
  waiting_for_map.clear();
}

const char** Objecter::get_tracked_conf_keys() const {
  static const char* keys[] = {"crush_location",
                               "talvo_mon_op_timeout",
                               "talvo_osd_op_timeout",
                               "osd_client_op_priority",
                               "objecter_debug_inject_relock_delay",
                               nullptr};
  return keys;
}

void Objecter::handle_conf_change(const vesk::common::ConfigProxy& conf,
                                  const std::set<std::string>& changed) {
  if (changed.contains("crush_location")) update_crush_location();
  if (changed.contains("talvo_mon_op_timeout")) {
    mon_timeout = static_cast<std::uint64_t>(
                      conf.get_val<std::chrono::seconds>("talvo_mon_op_timeout").count()) *
                  1000000000ull;
  }
  if (changed.contains("talvo_osd_op_timeout")) {
    osd_timeout = static_cast<std::uint64_t>(
                      conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout").count()) *
                  1000000000ull;
  }
  if (changed.contains("osd_client_op_priority")) {
    client_op_priority =
        static_cast<unsigned>(conf.get_val<std::uint64_t>("osd_client_op_priority"));
  }
  if (changed.contains("objecter_debug_inject_relock_delay")) {
    inject_relock_delay = conf.get_val<bool>("objecter_debug_inject_relock_delay");
  }
}

void Objecter::update_crush_location() {
  vesk::crush::CrushLocation loc(vct);
  auto l = loc.get_location();
  unique_lock wl(rwlock);
  crush_location = std::move(l);
}

namespace {
void build_perf_counters(vesk::common::PerfCountersBuilder& pcb) {
  using vesk::common::UNIT_BYTES;
  pcb.add_u64(l_osdc_op_active, "op_active", "Operations active", "actv", 10);
  pcb.add_u64(l_osdc_op_laggy, "op_laggy", "Laggy operations");
  pcb.add_u64_counter(l_osdc_op_send, "op_send", "Sent operations");
  pcb.add_u64_counter(l_osdc_op_send_bytes, "op_send_bytes", "Sent data", nullptr, 0, UNIT_BYTES);
  pcb.add_u64_counter(l_osdc_op_resend, "op_resend", "Resent operations");
  pcb.add_u64_counter(l_osdc_op_reply, "op_reply", "Operation reply");
  pcb.add_u64_avg(l_osdc_oplen_avg, "oplen_avg", "Average length of operation vector");
  pcb.add_u64_counter(l_osdc_op, "op", "Operations");
  pcb.add_u64_counter(l_osdc_op_r, "op_r", "Read operations", "rd", 10);
  pcb.add_u64_counter(l_osdc_op_w, "op_w", "Write operations", "wr", 10);
  pcb.add_u64_counter(l_osdc_op_rmw, "op_rmw", "Read-modify-write operations", "rdwr", 8);
  pcb.add_u64_counter(l_osdc_op_pg, "op_pg", "PG operation");
  pcb.add_u64_counter(l_osdc_osdop_stat, "osdop_stat", "Stat operations");
  pcb.add_u64_counter(l_osdc_osdop_create, "osdop_create", "Create object operations");
  pcb.add_u64_counter(l_osdc_osdop_read, "osdop_read", "Read operations");
  pcb.add_u64_counter(l_osdc_osdop_write, "osdop_write", "Write operations");
  pcb.add_u64_counter(l_osdc_osdop_writefull, "osdop_writefull", "Write full object operations");
  pcb.add_u64_counter(l_osdc_osdop_writesame, "osdop_writesame", "Write same operations");
  pcb.add_u64_counter(l_osdc_osdop_append, "osdop_append", "Append operation");
  pcb.add_u64_counter(l_osdc_osdop_zero, "osdop_zero", "Set object to zero operations");
  pcb.add_u64_counter(l_osdc_osdop_truncate, "osdop_truncate", "Truncate object operations");
  pcb.add_u64_counter(l_osdc_osdop_delete, "osdop_delete", "Delete object operations");
  pcb.add_u64_counter(l_osdc_osdop_mapext, "osdop_mapext", "Map extent operations");
  pcb.add_u64_counter(l_osdc_osdop_sparse_read, "osdop_sparse_read", "Sparse read operations");
  pcb.add_u64_counter(l_osdc_osdop_clonerange, "osdop_clonerange", "Clone range operations");
  pcb.add_u64_counter(l_osdc_osdop_getxattr, "osdop_getxattr", "Get xattr operations");
  pcb.add_u64_counter(l_osdc_osdop_setxattr, "osdop_setxattr", "Set xattr operations");
  pcb.add_u64_counter(l_osdc_osdop_cmpxattr, "osdop_cmpxattr", "Xattr comparison operations");
  pcb.add_u64_counter(l_osdc_osdop_rmxattr, "osdop_rmxattr", "Remove xattr operations");
  pcb.add_u64_counter(l_osdc_osdop_resetxattrs, "osdop_resetxattrs", "Reset xattr operations");
  pcb.add_u64_counter(l_osdc_osdop_call, "osdop_call", "Call (execute) operations");
  pcb.add_u64_counter(l_osdc_osdop_watch, "osdop_watch", "Watch by object operations");
  pcb.add_u64_counter(l_osdc_osdop_notify, "osdop_notify", "Notify about object operations");
  pcb.add_u64_counter(l_osdc_osdop_src_cmpxattr, "osdop_src_cmpxattr",
                      "Extended attribute comparison in multi operations");
  pcb.add_u64_counter(l_osdc_osdop_pgls, "osdop_pgls");
  pcb.add_u64_counter(l_osdc_osdop_pgls_filter, "osdop_pgls_filter");
  pcb.add_u64_counter(l_osdc_osdop_other, "osdop_other", "Other operations");
  pcb.add_u64(l_osdc_linger_active, "linger_active", "Active lingering operations");
  pcb.add_u64_counter(l_osdc_linger_send, "linger_send", "Sent lingering operations");
  pcb.add_u64_counter(l_osdc_linger_resend, "linger_resend", "Resent lingering operations");
  pcb.add_u64_counter(l_osdc_linger_ping, "linger_ping", "Sent pings to lingering operations");
  pcb.add_u64(l_osdc_poolop_active, "poolop_active", "Active pool operations");
  pcb.add_u64_counter(l_osdc_poolop_send, "poolop_send", "Sent pool operations");
  pcb.add_u64_counter(l_osdc_poolop_resend, "poolop_resend", "Resent pool operations");
  pcb.add_u64(l_osdc_poolstat_active, "poolstat_active", "Active get pool stat operations");
  pcb.add_u64_counter(l_osdc_poolstat_send, "poolstat_send", "Pool stat operations sent");
  pcb.add_u64_counter(l_osdc_poolstat_resend, "poolstat_resend", "Resent pool stats");
  pcb.add_u64(l_osdc_statfs_active, "statfs_active", "Statfs operations");
  pcb.add_u64_counter(l_osdc_statfs_send, "statfs_send", "Sent FS stats");
  pcb.add_u64_counter(l_osdc_statfs_resend, "statfs_resend", "Resent FS stats");
  pcb.add_u64(l_osdc_command_active, "command_active", "Active commands");
  pcb.add_u64_counter(l_osdc_command_send, "command_send", "Sent commands");
  pcb.add_u64_counter(l_osdc_command_resend, "command_resend", "Resent commands");
  pcb.add_u64(l_osdc_map_epoch, "map_epoch", "OSD map epoch");
  pcb.add_u64_counter(l_osdc_map_full, "map_full", "Full OSD maps received");
  pcb.add_u64_counter(l_osdc_map_inc, "map_inc", "Incremental OSD maps received");
  pcb.add_u64(l_osdc_osd_sessions, "osd_sessions", "Open sessions");
  pcb.add_u64_counter(l_osdc_osd_session_open, "osd_session_open", "Sessions opened");
  pcb.add_u64_counter(l_osdc_osd_session_close, "osd_session_close", "Sessions closed");
  pcb.add_u64(l_osdc_osd_laggy, "osd_laggy", "Laggy OSD sessions");
  pcb.add_u64_counter(l_osdc_osdop_omap_wr, "omap_wr", "OSD OMAP write operations");
  pcb.add_u64_counter(l_osdc_osdop_omap_rd, "omap_rd", "OSD OMAP read operations");
  pcb.add_u64_counter(l_osdc_osdop_omap_del, "omap_del", "OSD OMAP delete operations");
}
}  // namespace

void Objecter::init() {
  vesk_assert(!initialized);
  if (!logger) {
    vesk::common::PerfCountersBuilder pcb(vct, "objecter", l_osdc_first, l_osdc_last);
    build_perf_counters(pcb);
    logger = pcb.create_perf_counters();
    vct->get_perfcounters_collection()->add(logger);
  }
  m_request_state_hook = new RequestStateHook(this);
  const int ret = vct->get_admin_socket()->register_command(
      "objecter_requests", m_request_state_hook, "show in-progress osd requests");
  if (ret < 0 && ret != -EEXIST) {
    lsubdout(vct, general, -1) << messenger->get_myname() << ".objecter "
                               << "error registering admin socket command: "
                               << std::strerror(-ret) << dendl;
  }
  // Shutdown lifts the limits to wake blocked submitters; an engine started
  // again gets them back.
  op_throttle_bytes.reset_max(
      static_cast<std::int64_t>(vct->_conf.get_val<std::uint64_t>("objecter_inflight_op_bytes")));
  op_throttle_ops.reset_max(
      static_cast<std::int64_t>(vct->_conf.get_val<std::uint64_t>("objecter_inflight_ops")));
  update_crush_location();
  vct->_conf.add_observer(this);
  {
    // Handlers left from before a shutdown keep the closed gate, and so
    // keep out of an engine started again.
    unique_lock wl(rwlock);
    gate = std::make_shared<Gate>();
  }
  initialized = true;
}

void Objecter::start(const OSDMap* o) {
  shared_lock rl(rwlock);
  start_tick();
  if (o) {
    osdmap->deepish_copy_from(*o);
    prune_pg_mapping(osdmap->get_pools());
  } else if (osdmap->get_epoch() == 0) {
    _maybe_request_map();
  }
}

void Objecter::start_tick() {
  vesk_assert(tick_event == 0);
  const auto interval =
      std::chrono::nanoseconds(secs_to_ns(vct->_conf.get_val<double>("objecter_tick_interval")));
  tick_event = timer.schedule_event(interval, &Objecter::tick, this);
}

void Objecter::tick() {
  shared_lock rl(rwlock);
  ldout(vct, 10) << "tick" << dendl;
  tick_event = 0;
  if (!initialized) {
    ldout(vct, 10) << "tick raced with shutdown" << dendl;
    return;
  }
  const auto cutoff =
      vesk::coarse_mono_clock::now() -
      std::chrono::nanoseconds(secs_to_ns(vct->_conf.get_val<double>("objecter_timeout")));
  std::set<OSDSession*> toping;
  unsigned laggy_ops = 0;
  for (auto& [osd, s] : osd_sessions) {
    std::unique_lock sl(s->lock);
    bool found = false;
    for (auto& [tid, op] : s->ops) {
      vesk_assert(op->session);
      if (op->stamp < cutoff) {
        ldout(vct, 2) << " tid " << tid << " on osd." << op->session->osd << " is laggy" << dendl;
        ++laggy_ops;
        found = true;
      }
    }
    for (auto& [id, op] : s->linger_ops) {
      std::unique_lock wl(op->watch_lock);
      vesk_assert(op->session);
      ldout(vct, 10) << " pinging osd that serves lingering tid " << id << " (osd."
                     << op->session->osd << ")" << dendl;
      found = true;
      if (op->is_watch && op->registered && !op->last_error) _send_linger_ping(op);
    }
    for (auto& [tid, c] : s->command_ops) {
      vesk_assert(c->session);
      ldout(vct, 10) << " pinging osd that serves command tid " << tid << " (osd."
                     << c->session->osd << ")" << dendl;
      found = true;
    }
    if (found) toping.insert(s);
  }
  if (num_homeless_ops || !toping.empty()) _maybe_request_map();
  if (logger) {
    logger->set(l_osdc_op_laggy, laggy_ops);
    logger->set(l_osdc_osd_laggy, toping.size());
  }
  for (OSDSession* s : toping) {
    if (s->con) s->con->send_message(new MPing());
  }
  if (initialized) {
    const auto interval = std::chrono::nanoseconds(
        secs_to_ns(vct->_conf.get_val<double>("objecter_tick_interval")));
    tick_event = timer.reschedule_running_event(vesk::coarse_mono_clock::now() + interval);
  }
}

void Objecter::shutdown() {
  vesk_assert(initialized);
  // First, and under no lock of ours: a handler inside may be waiting for
  // one, and it still finds the engine running, so that what it submits is
  // dropped below like any request in flight.
  gate->close();
  {
    unique_lock wl(rwlock);
    initialized = false;
  }
  // A submitter blocked for budget would wait for a give-back that never
  // comes (dropped requests keep theirs) and the throttles would be
  // destroyed under it. Without a limit every waiter goes on, and finds the
  // engine shut down.
  op_throttle_bytes.reset_max(0);
  op_throttle_ops.reset_max(0);
  vct->_conf.remove_observer(this);
  unique_lock wl(rwlock);

  while (!osd_sessions.empty()) close_session(osd_sessions.begin()->second);

  for (auto& [id, op] : check_latest_map_lingers) op->put();
  check_latest_map_lingers.clear();
  for (auto& [tid, op] : check_latest_map_ops) op->put();
  check_latest_map_ops.clear();
  for (auto& [tid, op] : check_latest_map_commands) op->put();
  check_latest_map_commands.clear();

  for (auto& [tid, op] : poolstat_ops) {
    if (op->ontimeout) timer.cancel_event(op->ontimeout);
    delete op;
  }
  poolstat_ops.clear();
  for (auto& [tid, op] : statfs_ops) {
    if (op->ontimeout) timer.cancel_event(op->ontimeout);
    delete op;
  }
  statfs_ops.clear();
  for (auto& [tid, op] : pool_ops) {
    if (op->ontimeout) timer.cancel_event(op->ontimeout);
    delete op;
  }
  pool_ops.clear();
  _shutdown_waiting_for_map();

  ldout(vct, 20) << "shutdown clearing up homeless session..." << dendl;
  // A watch or notify still waiting for its registration or its completion
  // event would keep its caller waiting for ever: each pending completion
  // ends here, once, with the shutdown error. Marked cancelled, the linger
  // op takes no more events and delivers no more errors, and a caller's
  // later cancel only drops its own reference.
  std::vector<std::unique_ptr<LingerCompletion>> ended;
  std::vector<Context*> ended_contexts;
  auto end_linger = [&](LingerOp* lop) {
    {
      std::unique_lock lwl(lop->watch_lock);
      lop->cancelled = true;
      if (lop->on_register_done) ended.push_back(std::move(lop->on_register_done));
      if (lop->on_notify_done) ended.push_back(std::move(lop->on_notify_done));
    }
    linger_ops.erase(lop->linger_id);
    linger_ops_set.erase(lop);
    lop->put();
  };
  while (!homeless_session->linger_ops.empty()) {
    auto i = homeless_session->linger_ops.begin();
    ldout(vct, 10) << " linger_op " << i->first << dendl;
    LingerOp* lop = i->second;
    {
      std::unique_lock sl(homeless_session->lock);
      _session_linger_op_remove(homeless_session, lop);
    }
    end_linger(lop);
  }
  // Registered but never started (or started after a session was lost):
  // attached to no session, still in the registry.
  while (!linger_ops.empty()) end_linger(linger_ops.begin()->second);
  while (!homeless_session->ops.empty()) {
    auto i = homeless_session->ops.begin();
    ldout(vct, 10) << " op " << i->first << dendl;
    Op* op = i->second;
    {
      std::unique_lock sl(homeless_session->lock);
      _session_op_remove(homeless_session, op);
    }
    if (op->ontimeout) timer.cancel_event(op->ontimeout);
    // A Context is a bare pointer that the op would neither run nor free, and
    // a listing waits on it: it ends with the shutdown error instead.
    if (auto* c = std::get_if<Context*>(&op->onfinish); c && *c) {
      ended_contexts.push_back(std::exchange(*c, nullptr));
    }
    // Budgets are not given back: the throttles go with the engine.
    --inflight_ops;
    op->put();
  }
  while (!homeless_session->command_ops.empty()) {
    auto i = homeless_session->command_ops.begin();
    ldout(vct, 10) << " command_op " << i->first << dendl;
    CommandOp* cop = i->second;
    {
      std::unique_lock sl(homeless_session->lock);
      _session_command_op_remove(homeless_session, cop);
    }
    if (cop->ontimeout) timer.cancel_event(cop->ontimeout);
    cop->put();
  }

  for (auto& [osd, e] : pending_reopens) timer.cancel_event(e.event);
  pending_reopens.clear();

  if (tick_event) {
    if (timer.cancel_event(tick_event)) ldout(vct, 10) << " successfully canceled tick" << dendl;
    tick_event = 0;
  }
  if (logger) {
    vct->get_perfcounters_collection()->remove(logger);
    delete logger;
    logger = nullptr;
  }
  wl.unlock();

  if (m_request_state_hook) {
    vct->get_admin_socket()->unregister_commands(m_request_state_hook);
    delete m_request_state_hook;
    m_request_state_hook = nullptr;
  }

  // Caller code last, once the engine is shut down whatever that code does.
  for (auto& c : ended) LingerCompletion::defer(std::move(c), shutdown_error(), vesk::buffer::list());
  FirstException error;
  for (Context* c : ended_contexts) error.run([c] { c->complete(-ESHUTDOWN); });
  error.rethrow();
}

// ---------------------------------------------------------------------------
// Sessions

int Objecter::_get_session(int osd, OSDSession** session, shunique_lock& sul) {
  vesk_assert(sul && sul.mutex() == &rwlock);
  if (osd < 0) {
    *session = homeless_session;
    ldout(vct, 20) << "_get_session osd=" << osd << " returning homeless" << dendl;
    return 0;
  }
  if (auto p = osd_sessions.find(osd); p != osd_sessions.end()) {
    OSDSession* s = p->second;
    s->get();
    *session = s;
    ldout(vct, 20) << "_get_session s=" << s << " osd=" << osd << " " << s->get_nref() << dendl;
    return 0;
  }
  if (!sul.owns_lock()) return -EAGAIN;
  OSDSession* s = new OSDSession(vct, osd);
  osd_sessions[osd] = s;
  s->con = messenger->connect_to_osd(osdmap->get_addrs(osd));
  s->con->set_priv(Connection::priv_ref(s));
  if (logger) {
    logger->inc(l_osdc_osd_session_open);
    logger->set(l_osdc_osd_sessions, osd_sessions.size());
  }
  s->get();
  *session = s;
  ldout(vct, 20) << "_get_session s=" << s << " osd=" << osd << " " << s->get_nref() << dendl;
  return 0;
}

void Objecter::get_session(OSDSession* s) {
  vesk_assert(s != __null);
  if (!s->is_homeless()) {
    ldout(vct, 20) << "get_session s=" << s << " osd=" << s->osd << " " << s->get_nref() << dendl;
    s->get();
  }
}

void Objecter::put_session(OSDSession* s) {
  if (s && !s->is_homeless()) {
    ldout(vct, 20) << "put_session s=" << s << " osd=" << s->osd << " " << s->get_nref() << dendl;
    s->put();
  }
}

void Objecter::_reopen_session(OSDSession* s) {
  const auto& addrs = osdmap->get_addrs(s->osd);
  ldout(vct, 10) << "reopen_session osd." << s->osd << " session, addr now " << addrs << dendl;
  if (s->con) {
    s->con->set_priv(nullptr);
    s->con->mark_down();
    if (logger) logger->inc(l_osdc_osd_session_close);
  }
  s->con = messenger->connect_to_osd(addrs);
  s->con->set_priv(Connection::priv_ref(s));
  s->reopen_count++;
  if (logger) logger->inc(l_osdc_osd_session_open);
}

void Objecter::close_session(OSDSession* s) {
  ldout(vct, 10) << "close_session for osd." << s->osd << dendl;
  if (auto e = pending_reopens.find(s->osd); e != pending_reopens.end()) {
    timer.cancel_event(e->second.event);
    pending_reopens.erase(e);
  }
  if (s->con) {
    s->con->set_priv(nullptr);
    s->con->mark_down();
    if (logger) logger->inc(l_osdc_osd_session_close);
  }
  std::unique_lock sl(s->lock);
  std::list<LingerOp*> homeless_lingers;
  std::list<CommandOp*> homeless_commands;
  std::list<Op*> homeless_ops;
  while (!s->linger_ops.empty()) {
    auto i = s->linger_ops.begin();
    ldout(vct, 10) << " linger_op " << i->first << dendl;
    homeless_lingers.push_back(i->second);
    _session_linger_op_remove(s, i->second);
  }
  while (!s->ops.empty()) {
    auto i = s->ops.begin();
    ldout(vct, 10) << " op " << i->first << dendl;
    homeless_ops.push_back(i->second);
    _session_op_remove(s, i->second);
  }
  while (!s->command_ops.empty()) {
    auto i = s->command_ops.begin();
    ldout(vct, 10) << " command_op " << i->first << dendl;
    homeless_commands.push_back(i->second);
    _session_command_op_remove(s, i->second);
  }
  osd_sessions.erase(s->osd);
  sl.unlock();
  put_session(s);

  {
    std::unique_lock hsl(homeless_session->lock);
    for (auto* op : homeless_lingers) _session_linger_op_assign(homeless_session, op);
    for (auto* op : homeless_ops) _session_op_assign(homeless_session, op);
    for (auto* op : homeless_commands) _session_command_op_assign(homeless_session, op);
  }
  if (logger) logger->set(l_osdc_osd_sessions, osd_sessions.size());
}

int Objecter::_map_session(op_target_t* target, OSDSession** s, shunique_lock& sul) {
  _calc_target(target, nullptr);
  return _get_session(target->osd, s, sul);
}

void Objecter::_session_op_assign(OSDSession* to, Op* op) {
  vesk_assert(op->session == __null);
  vesk_assert(op->tid);
  get_session(to);
  op->session = to;
  to->ops[op->tid] = op;
  if (to->is_homeless()) ++num_homeless_ops;
  ldout(vct, 15) << "_session_op_assign " << to->osd << " " << op->tid << dendl;
}

void Objecter::_session_op_remove(OSDSession* from, Op* op) {
  vesk_assert(op->session == from);
  if (from->is_homeless()) --num_homeless_ops;
  from->ops.erase(op->tid);
  put_session(from);
  op->session = nullptr;
  ldout(vct, 15) << "_session_op_remove " << from->osd << " " << op->tid << dendl;
}

void Objecter::_session_linger_op_assign(OSDSession* to, LingerOp* op) {
  vesk_assert(op->session == __null);
  if (to->is_homeless()) ++num_homeless_ops;
  get_session(to);
  op->session = to;
  to->linger_ops[op->linger_id] = op;
  ldout(vct, 15) << "_session_linger_op_assign " << to->osd << " " << op->linger_id << dendl;
}

void Objecter::_session_linger_op_remove(OSDSession* from, LingerOp* op) {
  vesk_assert(from == op->session);
  if (from->is_homeless()) --num_homeless_ops;
  from->linger_ops.erase(op->linger_id);
  put_session(from);
  op->session = nullptr;
  ldout(vct, 15) << "_session_linger_op_remove " << from->osd << " " << op->linger_id << dendl;
}

void Objecter::_session_command_op_assign(OSDSession* to, CommandOp* op) {
  vesk_assert(op->session == __null);
  vesk_assert(op->tid);
  if (to->is_homeless()) ++num_homeless_ops;
  get_session(to);
  op->session = to;
  to->command_ops[op->tid] = op;
  ldout(vct, 15) << "_session_command_op_assign " << to->osd << " " << op->tid << dendl;
}

void Objecter::_session_command_op_remove(OSDSession* from, CommandOp* op) {
  vesk_assert(from == op->session);
  if (from->is_homeless()) --num_homeless_ops;
  from->command_ops.erase(op->tid);
  put_session(from);
  op->session = nullptr;
  ldout(vct, 15) << "_session_command_op_remove " << from->osd << " " << op->tid << dendl;
}

// ---------------------------------------------------------------------------
// Dispatch

bool Objecter::ms_dispatch(Message* m) {
  ldout(vct, 10) << "ms_dispatch " << vct << " " << *m;
  if (m->get_header().version) *_dout << " v" << m->get_header().version;
  *_dout << dendl;
  switch (m->get_type()) {
    case VESK_MSG_STATFS_REPLY:
      handle_fs_stats_reply(static_cast<MStatfsReply*>(m));
      return true;
    case VESK_MSG_OSD_MAP:
      handle_osd_map(static_cast<MOSDMap*>(m));
      return false;
    case VESK_MSG_OSD_OPREPLY:
      handle_osd_op_reply(static_cast<MOSDOpReply*>(m));
      return true;
    case VESK_MSG_PING:
      // An OSD's answer to the tick's ping: its arrival alone is what counts
      // (a lost reply before it shows as a gap in the connection's frames).
      if (m->get_source().is_osd()) {
        m->put();
        return true;
      }
      return false;
    case VESK_MSG_WATCH_NOTIFY:
      handle_watch_notify(static_cast<MWatchNotify*>(m));
      m->put();
      return true;
    case VESK_MSG_POOLOP_REPLY:
      handle_pool_op_reply(static_cast<MPoolOpReply*>(m));
      return true;
    case VESK_MSG_GETPOOLSTATSREPLY:
      handle_get_pool_stats_reply(static_cast<MGetPoolStatsReply*>(m));
      return true;
    case VESK_MSG_OSD_BACKOFF:
      handle_osd_backoff(static_cast<MOSDBackoff*>(m));
      return true;
    case VESK_MSG_COMMAND_REPLY:
      if (m->get_source().type == VESK_ENTITY_TYPE_OSD) {
        handle_command_reply(static_cast<MCommandReply*>(m));
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool Objecter::ms_can_fast_dispatch(const Message* m) const {
  switch (m->get_type()) {
    case VESK_MSG_OSD_OPREPLY:
    case VESK_MSG_WATCH_NOTIFY:
      return true;
    default:
      return false;
  }
}

void Objecter::ms_fast_dispatch(Message* m) {
  if (!ms_dispatch(m)) m->put();
}

void Objecter::ms_handle_connect(Connection* con) {
  ldout(vct, 10) << "ms_handle_connect " << con << dendl;
  if (!initialized) return;
  if (con->get_peer_type() == VESK_ENTITY_TYPE_MON) resend_mon_ops();
}

bool Objecter::ms_handle_reset(Connection* con) {
  if (!initialized) return false;
  if (con->get_peer_type() != VESK_ENTITY_TYPE_OSD) return false;
  unique_lock wl(rwlock);
  auto priv = con->get_priv();
  auto* session = static_cast<OSDSession*>(priv.get());
  if (!session) return true;
  ldout(vct, 1) << "ms_handle_reset " << con << " session " << session << " osd." << session->osd
                << dendl;
  const int osd = session->osd;
  if (!(initialized && osd >= 0 && osd < osdmap->get_max_osd() && osdmap->is_up(osd))) {
    ldout(vct, 1) << "ms_handle_reset aborted,initialized=" << (initialized ? 1 : 0) << dendl;
    return false;
  }
  // A reopen that waits already replaces this connection.
  if (!pending_reopens.contains(osd)) {
    if (const auto delay = _reconnect_delay(session, false); delay.count() == 0) {
      _reset_session(session, wl);
    } else {
      _reopen_after(session, ConnectionRef(con), delay);
    }
  }
  wl.unlock();
  maybe_request_map();
  return true;
}

void Objecter::_reset_session(OSDSession* session, unique_lock& wl) {
  if (auto e = pending_reopens.find(session->osd); e != pending_reopens.end()) {
    timer.cancel_event(e->second.event);
    pending_reopens.erase(e);
  }
  std::map<std::uint64_t, LingerOp*> lresend;
  {
    std::unique_lock sl(session->lock);
    _reopen_session(session);
    _kick_requests(session, lresend);
  }
  _linger_ops_resend(lresend, wl);
}

void Objecter::ms_handle_remote_reset(Connection* con) { ms_handle_reset(con); }

namespace {
// The first delay of the reconnect backoff; it doubles with every failure
// in a row up to the tick interval.
constexpr std::chrono::milliseconds first_reconnect_delay{100};

// A delay drawn between half of base and base, so that the clients of an
// OSD that failed them all together do not come back all together.
std::chrono::milliseconds jittered(std::chrono::milliseconds base) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> d(base.count() / 2, base.count());
  return std::chrono::milliseconds(d(rng));
}
}  // namespace

std::chrono::milliseconds Objecter::_reconnect_delay(OSDSession* s, bool refused) {
  using std::chrono::milliseconds;
  if (s->replied.exchange(false)) s->reconnect_backoff = milliseconds(0);
  milliseconds base = s->reconnect_backoff;
  // A healthy session whose connection was reset reconnects at once: one
  // dropped connection is no storm, a second without a reply between may be.
  // A refused connect means the OSD does not listen yet, so its reopen waits
  // also the first time.
  if (base.count() == 0 && !refused) {
    s->reconnect_backoff = first_reconnect_delay;
    return milliseconds(0);
  }
  const milliseconds cap = std::max(
      first_reconnect_delay,
      std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(
          secs_to_ns(vct->_conf.get_val<double>("objecter_tick_interval")))));
  base = std::clamp(base, first_reconnect_delay, cap);
  s->reconnect_backoff = std::min(2 * base, cap);
  return jittered(base);
}

void Objecter::_reopen_after(OSDSession* s, ConnectionRef con, std::chrono::milliseconds delay) {
  ldout(vct, 5) << "reopening session of osd." << s->osd << " in " << delay.count() << " ms"
                << dendl;
  const int osd = s->osd;
  const std::uint64_t event = timer.schedule_event(
      delay, [this, osd, con]() mutable { _reopen_later(osd, std::move(con)); });
  pending_reopens[osd] = PendingReopen{event, std::move(con)};
}

bool Objecter::ms_handle_refused(Connection* con) {
  if (con->get_peer_type() != VESK_ENTITY_TYPE_OSD || !initialized) return false;
  unique_lock wl(rwlock);
  if (osdmap->get_epoch()) {
    const auto addrs = con->get_peer_addrs();
    const int osd = osdmap->identify_osd(addrs.v.empty() ? entity_addr_t() : addrs.v.front());
    if (osd >= 0) ldout(vct, 1) << "ms_handle_refused on osd." << osd << dendl;
  }
  // A refused connect is closed for good and only this event follows: unless
  // the session is reopened, its requests would wait for a map that moves
  // them, which may never come.
  auto priv = con->get_priv();
  auto* session = static_cast<OSDSession*>(priv.get());
  if (!initialized || !session || session->con.get() != con ||
      pending_reopens.contains(session->osd)) {
    return false;
  }
  _reopen_after(session, ConnectionRef(con), _reconnect_delay(session, true));
  return false;
}

void Objecter::_reopen_later(int osd, ConnectionRef con) {
  unique_lock wl(rwlock);
  // A reopen that was cancelled, but had started already, finds no entry; a
  // run that comes that late may also find the entry of a newer connection
  // of the session, which is not its to take.
  auto e = pending_reopens.find(osd);
  if (e == pending_reopens.end() || e->second.con != con) return;
  pending_reopens.erase(e);
  if (!initialized) return;
  auto p = osd_sessions.find(osd);
  // Map intake replaced the connection meanwhile, or the OSD is down now and
  // the next map moves the session's requests.
  if (p == osd_sessions.end() || p->second->con != con || !osdmap->is_up(osd)) return;
  ldout(vct, 1) << "reopening session of osd." << osd << " after its connection failed" << dendl;
  _reset_session(p->second, wl);
}

void Objecter::_kick_requests(OSDSession* session, std::map<std::uint64_t, LingerOp*>& lresend) {
  session->backoffs.clear();
  session->backoff_ids.clear();

  std::map<std::uint64_t, Op*> resend;
  for (auto p = session->ops.begin(); p != session->ops.end();) {
    Op* op = p->second;
    ++p;
    if (op->should_resend) {
      if (!op->target.paused) resend[op->tid] = op;
    } else {
      _op_cancel_map_check(op);
      _cancel_linger_op(op);
    }
  }
  if (logger) logger->inc(l_osdc_op_resend, resend.size());
  for (auto& [tid, op] : resend) _send_op(op);

  if (logger) logger->inc(l_osdc_linger_resend, session->linger_ops.size());
  for (auto j = session->linger_ops.begin(); j != session->linger_ops.end(); ++j) {
    j->second->get();
    vesk_assert(lresend.count(j->first) == 0);
    lresend[j->first] = j->second;
  }

  if (logger) logger->inc(l_osdc_command_resend, session->command_ops.size());
  std::map<std::uint64_t, CommandOp*> cresend(session->command_ops);
  for (auto& [tid, c] : cresend) _send_command(c);
}

void Objecter::_linger_ops_resend(std::map<std::uint64_t, LingerOp*>& lresend, unique_lock& ul) {
  vesk_assert(ul.owns_lock());
  shunique_lock sul(std::move(ul));
  while (!lresend.empty()) {
    LingerOp* op = lresend.begin()->second;
    if (!op->cancelled) _send_linger(op, sul);
    op->put();
    lresend.erase(lresend.begin());
  }
  ul = sul.release_to_unique();
}

// ---------------------------------------------------------------------------
// Replies

void Objecter::_prepare_resubmit(Op* op) {
  // _op_submit accounts the op again; without this the in-flight count and
  // the active gauge would never return to zero.
  --inflight_ops;
  if (logger) logger->dec(l_osdc_op_active);
  // The op travels under a new tid from here on, so its timeout must name
  // that tid, or it could never fire; it keeps the deadline of its first
  // submission, or an OSD answering EAGAIN for ever would keep it alive.
  if (op->tid == 0) op->tid = ++last_tid;
  if (op->ontimeout) {
    timer.cancel_event(op->ontimeout);
    const std::uint64_t tid = op->tid;
    op->ontimeout = timer.schedule_event(op->deadline, [this, tid] { _op_timeout(tid); });
  }
}

void Objecter::handle_osd_op_reply(MOSDOpReply* m) {
  ldout(vct, 10) << "in handle_osd_op_reply" << dendl;
  const std::uint64_t tid = m->get_tid();
  // What a resubmission leaves to send, and to complete, once every lock
  // below is released.
  PendingSend later;
  shunique_lock sul(rwlock, vesk::acquire_shared);
  if (!initialized) {
    m->put();
    return;
  }

  ConnectionRef con = m->get_connection();
  auto priv = con ? con->get_priv() : Connection::priv_ref();
  auto* s = static_cast<OSDSession*>(priv.get());
  if (!s || s->con != con) {
    ldout(vct, 7) << "handle_osd_op_reply no session on con " << con.get() << dendl;
    m->put();
    return;
  }

  s->replied.store(true, std::memory_order_relaxed);

  std::unique_lock sl(s->lock);
  auto iter = s->ops.find(tid);
  auto ack_kind = [m] {
    return m->is_ondisk() ? " ondisk" : (m->is_onnvram() ? " onnvram" : " ack");
  };
  if (iter == s->ops.end()) {
    ldout(vct, 7) << "handle_osd_op_reply " << tid << ack_kind() << " ... stray" << dendl;
    sl.unlock();
    m->put();
    return;
  }
  ldout(vct, 7) << "handle_osd_op_reply " << tid << ack_kind() << " uv " << m->get_user_version()
                << " in " << m->get_pg() << " attempt " << m->get_retry_attempt() << dendl;
  Op* op = iter->second;

  // A write retried after its first reply, a redirect and an EAGAIN all send
  // the op again under a new tid. _op_submit may let go of rwlock and take it
  // again; it re-checks that the engine still runs each time, and ends the
  // op if it does not. The send itself waits until rwlock is released.
  auto resubmit = [&](auto&& retarget) {
    if (op->has_completion()) --num_in_flight;
    _session_op_remove(s, op);
    sl.unlock();
    op->tid = 0;
    _prepare_resubmit(op);
    retarget(op->target);
    _op_submit(op, sul, nullptr, &later);
    m->put();
    sul.unlock();
    later.send();
  };

  if (retry_writes_after_first_reply && op->attempts == 1 &&
      (op->target.flags & VESK_OSD_FLAG_WRITE)) {
    ldout(vct, 7) << "retrying write after first reply: " << tid << dendl;
    resubmit([](op_target_t&) {});
    return;
  }

  if (m->get_retry_attempt() >= 0 && m->get_retry_attempt() != op->attempts - 1) {
    ldout(vct, 7) << " ignoring reply from attempt " << m->get_retry_attempt() << " from "
                  << m->get_source_inst() << "; last attempt " << (op->attempts - 1)
                  << " sent to "
                  << (op->session->con && !op->session->con->get_peer_addrs().v.empty()
                          ? op->session->con->get_peer_addrs().v.front()
                          : entity_addr_t())
                  << dendl;
    m->put();
    sl.unlock();
    return;
  }

  const int rc = m->get_result();

  if (m->is_redirect_reply()) {
    ldout(vct, 5) << " got redirect reply; redirecting" << dendl;
    resubmit([m](op_target_t& t) {
      t.target_oloc = m->redirect_locator;
      if (!m->redirect_oid.name.empty()) t.target_oid = m->redirect_oid;
      // The redirect names the place for this request: later calculations
      // must start from it, not from the pool's own placement.
      t.base_oloc = m->redirect_locator;
      if (!m->redirect_oid.name.empty()) t.base_oid = m->redirect_oid;
      t.flags |= osd_flag_redirected | VESK_OSD_FLAG_IGNORE_CACHE | VESK_OSD_FLAG_IGNORE_OVERLAY;
    });
    return;
  }

  if (rc == -EAGAIN) {
    ldout(vct, 7) << " got -EAGAIN, resubmitting" << dendl;
    resubmit([](op_target_t& t) {
      t.flags &= ~(VESK_OSD_FLAG_BALANCE_READS | VESK_OSD_FLAG_LOCALIZE_READS);
      t.pgid = pg_t();
    });
    return;
  }

  // Checked while rwlock, which guards the table, is still held.
  vesk_assert(!check_latest_map_ops.contains(tid));
  std::shared_ptr<Gate> engine_gate = gate;
  sul.unlock();

  if (op->objver) *op->objver = m->get_user_version();
  if (op->reply_epoch) *op->reply_epoch = m->get_map_epoch();
  if (op->data_offset) *op->data_offset = static_cast<int>(m->get_data_off());

  if (op->outbl) {
    vesk::buffer::list& data = m->get_data();
    if (op->outbl->length() == data.length() && data.get_num_buffers() <= 1) {
      ldout(vct, 10) << "handle_osd_op_reply copying resulting " << data.length()
                     << " into existing vesk::buffer of length " << op->outbl->length() << dendl;
      if (data.length()) {
        char* dst = op->outbl->c_str();
        data.copy(0, data.length(), dst);
      }
    } else {
      // The message gives its byte-throttle share back itself when it is
      // destroyed, whatever it holds by then.
      m->claim_data(*op->outbl);
    }
    op->outbl = nullptr;
  }

  std::vector<OSDOp> out_ops;
  m->claim_ops(out_ops);
  if (out_ops.size() != op->ops.size()) {
    ldout(vct, 0) << "WARNING: tid " << op->tid << " reply ops [";
    for (std::size_t i = 0; i < out_ops.size(); ++i) *_dout << (i ? "," : "") << out_ops[i];
    *_dout << "] != request ops " << op->ops << " from " << m->get_source_inst() << dendl;
  }
  vesk_assert(op->ops.size() == op->out_bl.size());
  vesk_assert(op->ops.size() == op->out_rval.size());
  vesk_assert(op->ops.size() == op->out_ec.size());
  vesk_assert(op->ops.size() == op->out_handler.size());

  const std::size_t replied = std::min(out_ops.size(), op->out_handler.size());
  for (std::size_t i = 0; i < replied; ++i) {
    ldout(vct, 10) << " op " << i << " rval " << out_ops[i].rval << " len "
                   << out_ops[i].outdata.length() << dendl;
  }

  // The result slots, the handlers and the completion are the caller's: they
  // are taken out of the op here and run with no lock held at all, so that
  // they may call the engine, in the order in which the replies of the
  // object took its completion mutex under the session lock.
  Op::OnFinish onfinish;
  if (op->has_completion()) {
    --num_in_flight;
    onfinish = std::move(op->onfinish);
    op->onfinish = Op::OnFinish();
  }
  if (logger) logger->inc(l_osdc_op_reply);

  // Queued behind the completion of another reply for the same object, this
  // may run after that completion shut the engine down and destroyed it: it
  // holds what it needs by value and reaches the engine (to log) only through
  // the gate. A handler or a completion that throws stops none of the others.
  auto finish = [this, gate = std::move(engine_gate), tid, rc, replied,
                 m = boost::intrusive_ptr<MOSDOpReply>(m, false), out_ops = std::move(out_ops),
                 out_bl = std::move(op->out_bl), out_handler = std::move(op->out_handler),
                 out_rval = std::move(op->out_rval), out_ec = std::move(op->out_ec),
                 onfinish = std::move(onfinish)]() mutable {
    FirstException error;
    for (std::size_t i = 0; i < replied; ++i) {
      const OSDOp& r = out_ops[i];
      if (out_bl[i]) *out_bl[i] = r.outdata;
      if (out_rval[i]) *out_rval[i] = r.rval;
      const bs::error_code ec = osd_error_code(r.rval);
      if (out_ec[i]) *out_ec[i] = ec;
      if (!out_handler[i]) continue;
      // Result handlers decode what the OSD sent; bytes that do not decode
      // fail that sub-op, never the process.
      error.run([&] {
        try {
          std::move(out_handler[i])(ec, r.rval, r.outdata);
        } catch (const vesk::buffer::error& e) {
          if (GatePass pass(gate); pass) {
            ldout(vct, 0) << "handle_osd_op_reply tid " << tid << " op " << i
                          << " reply does not decode: " << e.what() << dendl;
          }
          if (out_rval[i]) *out_rval[i] = -EIO;
          if (out_ec[i]) *out_ec[i] = e.code();
        }
      });
      out_handler[i] = nullptr;
    }
    error.run([&] { Op::complete(std::move(onfinish), osd_error_code(rc), rc); });
    m.reset();
    error.rethrow();
  };

  auto cl = s->get_lock(op->target.base_oid);
  ldout(vct, 15) << "handle_osd_op_reply completed tid " << tid << dendl;
  _finish_op(op, 0);
  op = nullptr;
  ldout(vct, 5) << num_in_flight << " in flight" << dendl;
  s->complete_in_order(cl, std::move(finish), [&sl] { sl.unlock(); });
}
