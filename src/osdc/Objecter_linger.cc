// Linger operations: watches and notifies, registrations that outlive one
// reply. The engine keeps them in its registry, attaches them to the session
// of their OSD, registers them again after resets and map changes, pings
// registered watches from the tick and delivers events and errors on
// watch_strand.

#define dout_subsys vesk_subsys_objecter

#include <boost/asio/defer.hpp>

#include "common/dout.h"
#include "common/perf_counters.h"
#include "include/encoding.h"
#include "messages/MWatchNotify.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

namespace {

OSDOp watch_sub_op(std::uint64_t cookie, std::uint8_t op, std::uint32_t gen) {
  OSDOp o;
  o.op.op = VESK_OSD_OP_WATCH;
  o.op.watch.cookie = cookie;
  o.op.watch.ver = 0;
  o.op.watch.op = op;
  o.op.watch.gen = gen;
  o.op.watch.timeout = 0;
  return o;
}

}  // namespace

// Deliveries run on watch_strand, on the caller's executor, possibly after
// the engine has shut down and been destroyed: they hold the linger op, never
// the engine, and read `cancelled` under the linger op's own lock. A linger
// op that was cancelled, by its caller or by shutdown, delivers nothing more.

// An event for a watch. Creating one records a pending delivery (the caller
// holds the watch lock unique).
struct CB_DoWatchNotify {
  boost::intrusive_ptr<vesk::common::VeskContext> vct;
  entity_name_t me;
  boost::intrusive_ptr<Objecter::LingerOp> info;
  boost::intrusive_ptr<MWatchNotify> msg;

  CB_DoWatchNotify(vesk::common::VeskContext* vct, entity_name_t me, Objecter::LingerOp* i,
                   MWatchNotify* m)
      : vct(vct), me(me), info(i), msg(m) {
    info->watch_pending_async.push_back(vesk::coarse_mono_clock::now());
  }
  void operator()() {
    dout_impl(vct.get(), vesk_subsys_objecter, 10) *_dout << me << ".objecter _do_watch_notify "
                                                           << *msg;
    if (msg->get_header().version) *_dout << " v" << msg->get_header().version;
    *_dout << dendl;
    bool cancelled;
    {
      std::shared_lock wl(info->watch_lock);
      cancelled = info->cancelled;
    }
    if (!cancelled) {
      vesk_assert(info->is_watch);
      vesk_assert(info->handle);
      vesk_assert(msg->opcode != VESK_WATCH_EVENT_DISCONNECT);
      if (msg->opcode == VESK_WATCH_EVENT_NOTIFY) {
        info->handle(bs::error_code(), msg->notify_id, msg->cookie, msg->notifier_gid,
                     std::move(msg->bl));
      }
    }
    info->finished_async();
  }
};

// An error of a watch; records a pending delivery like CB_DoWatchNotify.
// With a gate, it is the error that ends the watch, which the engine cancels
// right after queueing it: it is delivered anyway, unless the engine has
// shut down meanwhile.
struct CB_DoWatchError {
  boost::intrusive_ptr<Objecter::LingerOp> info;
  bs::error_code ec;
  std::shared_ptr<Objecter::Gate> ending;

  CB_DoWatchError(Objecter::LingerOp* i, bs::error_code ec,
                  std::shared_ptr<Objecter::Gate> ending = nullptr)
      : info(i), ec(ec), ending(std::move(ending)) {
    info->watch_pending_async.push_back(vesk::coarse_mono_clock::now());
  }
  void operator()() {
    bool deliver;
    {
      std::shared_lock wl(info->watch_lock);
      deliver = !info->cancelled;
    }
    if (!deliver && ending) deliver = static_cast<bool>(Objecter::GatePass(ending));
    if (deliver) info->handle(ec, 0, info->get_cookie(), 0, vesk::buffer::list());
    info->finished_async();
  }
};

void Objecter::_watch_ends(LingerOp* info, bs::error_code ec) {
  if (!info->is_watch || !info->registered || !info->handle || info->last_error) return;
  info->last_error = ec;
  boost::asio::defer(watch_strand, CB_DoWatchError(info, ec, gate));
}

void Objecter::LingerOp::finished_async() {
  std::unique_lock l(watch_lock);
  vesk_assert(!watch_pending_async.empty());
  watch_pending_async.pop_front();
}

// ---------------------------------------------------------------------------
// Registration

Objecter::LingerOp* Objecter::linger_register(const object_t& oid, const object_locator_t& oloc,
                                              int flags) {
  unique_lock l(rwlock);
  auto* info = new LingerOp(this, ++max_linger_id);
  info->target.base_oid = oid;
  info->target.base_oloc = oloc;
  if (info->target.base_oloc.key == oid.name) info->target.base_oloc.key.clear();
  info->target.flags = flags;
  info->confirmed_at = vesk::coarse_mono_clock::now();
  ldout(vct, 10) << "linger_register info " << info << " linger_id " << info->linger_id
                 << " cookie " << info->get_cookie() << dendl;
  linger_ops[info->linger_id] = info;
  linger_ops_set.insert(info);
  vesk_assert(linger_ops.size() == linger_ops_set.size());
  info->get();  // the caller's reference
  return info;
}

std::uint64_t Objecter::linger_watch(LingerOp* info, ObjectOperation& op,
                                     const SnapContext& snapc, vesk::real_clock::time_point mtime,
                                     vesk::buffer::list& inbl,
                                     std::unique_ptr<LingerCompletion>&& ctx, version_t* objver) {
  shunique_lock sul(rwlock, vesk::acquire_unique);
  if (!initialized || info->cancelled) {
    ldout(vct, 1) << "linger_watch " << info->linger_id << " refused: "
                  << (initialized ? "cancelled" : "not running") << dendl;
    op.clear();
    return info->linger_id;
  }
  info->is_watch = true;
  info->snap_context = snapc;
  info->target.flags |= VESK_OSD_FLAG_WRITE;
  info->mtime = mtime;
  return _linger_start(info, op, inbl, std::move(ctx), objver, sul);
}

std::uint64_t Objecter::linger_notify(LingerOp* info, ObjectOperation& op, snapid_t snap,
                                      vesk::buffer::list& inbl,
                                      std::unique_ptr<LingerCompletion>&& onack,
                                      version_t* objver) {
  shunique_lock sul(rwlock, vesk::acquire_unique);
  if (!initialized || info->cancelled) {
    ldout(vct, 1) << "linger_notify " << info->linger_id << " refused: "
                  << (initialized ? "cancelled" : "not running") << dendl;
    op.clear();
    return info->linger_id;
  }
  info->target.flags |= VESK_OSD_FLAG_READ;
  info->snapid = snap;
  return _linger_start(info, op, inbl, std::move(onack), objver, sul);
}

// The part of a watch's or a notify's start that does not depend on which it
// is: its sub-operations and input, where its reply goes, its budget.
std::uint64_t Objecter::_linger_start(LingerOp* info, ObjectOperation& op, vesk::buffer::list& inbl,
                                      std::unique_ptr<LingerCompletion>&& done, version_t* objver,
                                      shunique_lock& sul) {
  info->ops = op.ops;
  info->input_data = inbl;
  {
    std::unique_lock wl(info->watch_lock);
    info->version_out = objver;
    info->on_register_done = std::move(done);
  }
  info->ctx_budget = take_linger_budget(info) ? 1 : -1;
  _linger_submit(info, sul);
  if (logger) logger->inc(l_osdc_linger_active);
  op.clear();
  return info->linger_id;
}

void Objecter::_linger_submit(LingerOp* info, shunique_lock& sul) {
  vesk_assert(sul.owns_lock() && sul.mutex() == &rwlock);
  vesk_assert(info->linger_id);
  vesk_assert(info->ctx_budget != -1);
  _calc_target(&info->target, nullptr, false);
  OSDSession* s = nullptr;
  const int r = _get_session(info->target.osd, &s, sul);
  vesk_assert(r == 0);
  {
    std::unique_lock sl(s->lock);
    _session_linger_op_assign(s, info);
  }
  put_session(s);
  _send_linger(info, sul);
}

// ---------------------------------------------------------------------------
// Sending

void Objecter::CB_Linger_Commit::operator()(bs::error_code ec) {
  GatePass pass(gate);
  if (!pass) return;
  engine->_linger_commit(info.get(), ec, reply_data);
}

void Objecter::CB_Linger_Reconnect::operator()(bs::error_code ec) {
  if (GatePass pass(gate); pass) engine->_linger_reconnect(info.get(), ec);
  info.reset();
}

void Objecter::CB_Linger_Ping::operator()(bs::error_code ec) {
  if (GatePass pass(gate); pass) engine->_linger_ping(info.get(), ec, sent, register_gen);
  info.reset();
}

void Objecter::_send_linger(LingerOp* info, shunique_lock& sul) {
  vesk_assert(sul.owns_lock() && sul.mutex() == &rwlock);
  boost::container::small_vector<OSDOp, 2> opv;
  Op::OpFunc oncommit;
  vesk::buffer::list* poutbl = nullptr;
  version_t* objver;
  {
    // Unique, not shared: register_gen and notify_id change here, and the
    // reply handlers read them holding only this lock.
    std::unique_lock wl(info->watch_lock);
    if (info->registered && info->is_watch) {
      ldout(vct, 15) << "send_linger " << info->linger_id << " reconnect" << dendl;
      opv.push_back(
          watch_sub_op(info->get_cookie(), VESK_OSD_WATCH_OP_RECONNECT, ++info->register_gen));
      oncommit = CB_Linger_Reconnect{this, info, gate};
    } else {
      ldout(vct, 15) << "send_linger " << info->linger_id << " register" << dendl;
      opv = info->ops;
      auto c = std::make_unique<CB_Linger_Commit>(CB_Linger_Commit{this, info, {}, gate});
      if (!info->is_watch) {
        info->notify_id = 0;
        poutbl = &c->reply_data;
      }
      oncommit = [c = std::move(c)](bs::error_code ec) mutable { (*c)(ec); };
    }
    objver = info->version_out;
  }

  Op* o = new Op(info->target.base_oid, info->target.base_oloc, std::move(opv),
                 info->target.flags | VESK_OSD_FLAG_READ, Op::OnFinish(std::move(oncommit)),
                 objver);
  o->outbl = poutbl;
  o->snapid = info->snapid;
  o->snapc = info->snap_context;
  o->mtime = info->mtime;
  o->target = info->target;
  o->tid = ++last_tid;
  o->should_resend = false;  // the linger op sends a new one instead
  o->ctx_budgeted = true;

  // The previous registration, and a ping of it still unanswered, end here:
  // the ping's reply would be of an older generation, and while it is
  // awaited the tick sends no ping for this registration.
  if (info->session) {
    std::unique_lock sl(info->session->lock);
    for (std::uint64_t* tid : {&info->register_op_tid, &info->ping_op_tid}) {
      if (!*tid) continue;
      if (auto i = info->session->ops.find(*tid); i != info->session->ops.end()) {
        Op* old = i->second;
        _op_cancel_map_check(old);
        _cancel_linger_op(old);
      }
    }
    info->ping_op_tid = 0;
  }

  _op_submit_with_budget(o, sul, &info->register_op_tid, &info->ctx_budget);
  if (logger) logger->inc(l_osdc_linger_send);
}

void Objecter::_cancel_linger_op(Op* op) {
  ldout(vct, 15) << "cancel_op " << op->tid << dendl;
  vesk_assert(!op->should_resend);
  if (op->has_completion()) {
    op->onfinish = Op::OnFinish();
    --num_in_flight;
  }
  _finish_op(op, 0);
}

// ---------------------------------------------------------------------------
// Replies

void Objecter::_linger_commit(LingerOp* info, bs::error_code ec, vesk::buffer::list& outbl) {
  std::unique_lock wl(info->watch_lock);
  ldout(vct, 10) << "_linger_commit " << info->linger_id << dendl;
  if (info->on_register_done) {
    LingerCompletion::defer(std::move(info->on_register_done), ec, vesk::buffer::list());
  }
  if (ec && info->on_notify_done) {
    LingerCompletion::defer(std::move(info->on_notify_done), ec, vesk::buffer::list());
  }
  info->registered = true;
  info->version_out = nullptr;
  if (!info->is_watch && outbl.length() >= sizeof(std::uint64_t)) {
    auto p = outbl.cbegin();
    try {
      vesk::decode(info->notify_id, p);
      ldout(vct, 10) << "_linger_commit  notify_id=" << info->notify_id << dendl;
    } catch (const vesk::buffer::error&) {
      // Keeps the id it had: the first completion event is then accepted.
    }
  }
}

bs::error_code Objecter::_normalize_watch_error(bs::error_code ec) {
  if (ec == bs::errc::no_such_file_or_directory) return {ENOTCONN, osd_category()};
  return ec;
}

void Objecter::_linger_reconnect(LingerOp* info, bs::error_code ec) {
  std::unique_lock wl(info->watch_lock);
  ldout(vct, 10) << "_linger_reconnect " << info->linger_id << " = " << ec << " (last_error "
                 << info->last_error << ")" << dendl;
  if (ec && !info->last_error) {
    ec = _normalize_watch_error(ec);
    if (info->handle) boost::asio::defer(watch_strand, CB_DoWatchError(info, ec));
  }
  info->last_error = ec;
}

void Objecter::_linger_ping(LingerOp* info, bs::error_code ec,
                            vesk::coarse_mono_clock::time_point sent, std::uint32_t register_gen) {
  std::unique_lock wl(info->watch_lock);
  ldout(vct, 10) << "_linger_ping " << info->linger_id << " sent " << sent << " gen "
                 << register_gen << " = " << ec << " (last_error " << info->last_error
                 << " register_gen " << info->register_gen << ")" << dendl;
  if (info->register_gen != register_gen) {
    ldout(vct, 20) << " ignoring old gen" << dendl;
    return;
  }
  if (!ec) {
    info->confirmed_at = sent;
  } else if (!info->last_error) {
    info->last_error = _normalize_watch_error(ec);
    if (info->handle) {
      boost::asio::defer(watch_strand, CB_DoWatchError(info, info->last_error));
    }
  }
}

// ---------------------------------------------------------------------------
// Pings and health

void Objecter::_send_linger_ping(LingerOp* info) {
  if (vct->_conf.get_val<bool>("objecter_inject_no_watch_ping")) {
    ldout(vct, 10) << "_send_linger_ping " << info->linger_id << " SKIPPING" << dendl;
    return;
  }
  if (osdmap->test_flag(VESK_OSDMAP_PAUSERD)) {
    ldout(vct, 10) << "_send_linger_ping PAUSERD" << dendl;
    return;
  }
  // One ping at a time: from an OSD that stays connected but does not answer,
  // a new ping every tick would pile up for ever. An unanswered one is left
  // to its reply, however late: it confirms the watch when it comes, while a
  // replacement would make that reply a stray and leave a watch on an OSD
  // slower than one tick never confirmed. A reset or a new registration ends
  // it.
  if (info->ping_op_tid && info->session->ops.contains(info->ping_op_tid)) {
    ldout(vct, 10) << "_send_linger_ping " << info->linger_id << " ping tid "
                   << info->ping_op_tid << " still unanswered" << dendl;
    return;
  }
  const auto now = vesk::coarse_mono_clock::now();
  ldout(vct, 10) << "_send_linger_ping " << info->linger_id << " now " << now << dendl;

  boost::container::small_vector<OSDOp, 2> opv;
  opv.push_back(watch_sub_op(info->get_cookie(), VESK_OSD_WATCH_OP_PING, info->register_gen));
  Op* o = new Op(info->target.base_oid, info->target.base_oloc, std::move(opv),
                 info->target.flags | VESK_OSD_FLAG_READ,
                 Op::OnFinish(
                     Op::OpFunc(CB_Linger_Ping{this, info, now, info->register_gen, gate})),
                 nullptr);
  o->target = info->target;
  o->should_resend = false;
  _send_op_account(o);
  o->tid = ++last_tid;
  const std::uint64_t tid = o->tid;
  _session_op_assign(info->session, o);
  _send_op(o);
  info->ping_op_tid = tid;
  if (logger) logger->inc(l_osdc_linger_ping);
}

bs::result<std::chrono::nanoseconds> Objecter::linger_check(LingerOp* info) {
  std::shared_lock wl(info->watch_lock);
  auto stamp = info->confirmed_at;
  if (!info->watch_pending_async.empty()) {
    stamp = std::min(stamp, info->watch_pending_async.front());
  }
  const auto age =
      std::chrono::duration_cast<std::chrono::nanoseconds>(vesk::coarse_mono_clock::now() - stamp);
  ldout(vct, 10) << "linger_check " << info->linger_id << " err " << info->last_error << " age "
                 << age.count() << dendl;
  if (info->last_error) return info->last_error;
  return age;
}

// ---------------------------------------------------------------------------
// Cancelling

void Objecter::linger_cancel(LingerOp* info) {
  unique_lock wl(rwlock);
  _linger_cancel(info);
  info->put();
}

void Objecter::_linger_cancel(LingerOp* info) {
  ldout(vct, 20) << "_linger_cancel linger_id=" << info->linger_id << dendl;
  if (info->cancelled) return;
  if (OSDSession* s = info->session) {
    std::unique_lock sl(s->lock);
    _session_linger_op_remove(s, info);
  }
  linger_ops.erase(info->linger_id);
  linger_ops_set.erase(info);
  vesk_assert(linger_ops.size() == linger_ops_set.size());
  {
    std::unique_lock wl(info->watch_lock);
    info->cancelled = true;
  }
  info->put();
  if (logger) logger->dec(l_osdc_linger_active);
}

Objecter::LingerOp* Objecter::_find_linger(std::uint64_t cookie) const {
  // The cookie is the linger id: a stale or forged one finds nothing.
  auto i = linger_ops.find(cookie);
  return i == linger_ops.end() ? nullptr : i->second;
}

boost::intrusive_ptr<Objecter::LingerOp> Objecter::linger_by_cookie(std::uint64_t cookie) {
  shared_lock rl(rwlock);
  return boost::intrusive_ptr<LingerOp>(_find_linger(cookie));
}

bool Objecter::linger_cancel_by_cookie(std::uint64_t cookie) {
  unique_lock wl(rwlock);
  LingerOp* info = _find_linger(cookie);
  if (!info) return false;
  _linger_cancel(info);
  return true;
}

// ---------------------------------------------------------------------------
// Retargeting

int Objecter::_recalc_linger_op_target(LingerOp* info, shunique_lock& sul) {
  const int r = _calc_target(&info->target, nullptr, true);
  if (r == target_need_resend) {
    ldout(vct, 10) << "recalc_linger_op_target tid " << info->linger_id << " pgid "
                   << info->target.pgid << " acting [";
    for (std::size_t i = 0; i < info->target.acting.size(); ++i) {
      *_dout << (i ? "," : "") << info->target.acting[i];
    }
    *_dout << "]" << dendl;
    OSDSession* s = nullptr;
    const int rs = _get_session(info->target.osd, &s, sul);
    vesk_assert(rs == 0);
    if (info->session != s) {
      std::unique_lock sl(s->lock);
      _session_linger_op_remove(info->session, info);
      _session_linger_op_assign(s, info);
    }
    put_session(s);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Events

void Objecter::handle_watch_notify(MWatchNotify* m) {
  shared_lock l(rwlock);
  if (!initialized) return;
  LingerOp* info = _find_linger(m->cookie);
  if (!info) {
    ldout(vct, 7) << "handle_watch_notify cookie " << m->cookie << " dne" << dendl;
    return;
  }
  std::unique_lock wl(info->watch_lock);
  if (m->opcode == VESK_WATCH_EVENT_DISCONNECT) {
    if (!info->last_error) {
      info->last_error = bs::error_code(ENOTCONN, osd_category());
      if (info->handle) {
        boost::asio::defer(watch_strand, CB_DoWatchError(info, info->last_error));
      }
    }
  } else if (info->is_watch) {
    boost::asio::defer(watch_strand, CB_DoWatchNotify(vct, messenger->get_myname(), info, m));
  } else if (info->notify_id && info->notify_id != m->notify_id) {
    ldout(vct, 10) << "handle_watch_notify reply notify " << m->notify_id
                   << " != " << info->notify_id << ", ignoring" << dendl;
  } else if (info->on_notify_done) {
    const bs::error_code ec =
        m->return_code < 0 ? bs::error_code(-m->return_code, osd_category()) : bs::error_code();
    vesk::buffer::list data;
    // The message gives its byte-throttle share back when it is destroyed.
    m->claim_data(data);
    LingerCompletion::defer(std::move(info->on_notify_done), ec, std::move(data));
  }
}
