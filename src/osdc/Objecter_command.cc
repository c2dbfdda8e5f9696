// Administrative commands to one OSD, or to a placement group's primary:
// targeting through the map, sessions, resends, timeouts and replies.

#define dout_subsys vesk_subsys_objecter

#include <cerrno>

#include <boost/system/errc.hpp>

#include "common/dout.h"
#include "common/escaped.h"
#include "common/perf_counters.h"
#include "messages/MCommand.h"
#include "messages/MCommandReply.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

namespace {
// Joins the words for the log line only: {"osd", "df"} becomes "[osd,df]", and an empty command
// becomes "[]".
std::string words(const std::vector<std::string>& cmd) {
  std::string out = "[";
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ',';
    out += cmd[i];
  }
  return out + "]";
}
}  // namespace

// The negative ids have to be turned away here: _calc_command_target reads a target_osd below zero
// as "aimed at a placement group" and would work out a target from a group that was not given.
void Objecter::osd_command(int osd, std::vector<std::string> cmd, vesk::buffer::list inbl,
                           std::uint64_t* ptid, std::unique_ptr<CommandCompletion> onfinish) {
  // An id from the caller is no reason to stop the process: it fails the
  // command, and nothing is sent.
  if (osd < 0) {
    if (ptid) *ptid = 0;
    if (onfinish) {
      CommandCompletion::defer(std::move(onfinish),
                               bs::errc::make_error_code(bs::errc::invalid_argument),
                               std::string(), vesk::buffer::list());
    }
    return;
  }
  submit_command(new CommandOp(osd, std::move(cmd), std::move(inbl), std::move(onfinish)), ptid);
}

void Objecter::pg_command(pg_t pgid, std::vector<std::string> cmd, vesk::buffer::list inbl,
                          std::uint64_t* ptid, std::unique_ptr<CommandCompletion> onfinish) {
  submit_command(new CommandOp(pgid, std::move(cmd), std::move(inbl), std::move(onfinish)), ptid);
}

// Files the command under the homeless session first, so that it has a session to compare with and
// to move away from when the next two calls pick the real one. rwlock stays exclusive to the end,
// so neither a timeout nor a reply can finish and free the command while it is still being set up
// and sent.
void Objecter::submit_command(CommandOp* c, std::uint64_t* ptid) {
  shunique_lock sul(rwlock, vesk::acquire_unique);
  const std::uint64_t tid = ++last_tid;
  ldout(vct, 10) << "_submit_command " << tid << " " << words(c->cmd) << dendl;
  c->tid = tid;
  {
    std::unique_lock hs(homeless_session->lock);
    _session_command_op_assign(homeless_session, c);
  }
  _calc_command_target(c, sul);
  _assign_command_session(c, sul);
  // The setting is a count of nanoseconds, and zero means no timer at all; ontimeout then stays
  // unset and _finish_command has nothing to cancel.
  if (const std::uint64_t t = osd_timeout.load(); t) {
    // Only the tid: by the time the event runs a reply may have finished and
    // freed the command.
    c->ontimeout = timer.schedule_event(std::chrono::nanoseconds(t),
                                        [this, tid] { _command_timeout(tid); });
  }
  if (c->session->is_homeless()) {
    _maybe_request_map();
  } else {
    _send_command(c);
  }
  if (c->map_error) _send_command_map_check(c);
  if (ptid) *ptid = tid;
  if (logger) logger->inc(l_osdc_command_active);
}

// Works out the target OSD and reports whether the command would change session; moving it is left
// to _assign_command_session. An unknown OSD gives -ENOENT and one that is down -ENXIO, both
// leaving target.osd at -1. map_error is cleared on entry so that an error from an earlier map
// does not outlive the map that cures it.
int Objecter::_calc_command_target(CommandOp* c, shunique_lock& sul) {
  vesk_assert(sul.owns_lock() && sul.mutex() == &rwlock);
  c->target.flags |= VESK_OSD_FLAG_IGNORE_OVERLAY;
  c->map_error = 0;
  if (c->target_osd >= 0) {
    if (!osdmap->exists(c->target_osd)) {
      c->map_error = -ENOENT;
      c->map_error_text = "osd dne";
      c->target.osd = -1;
      return target_osd_dne;
    }
    if (osdmap->is_down(c->target_osd)) {
      c->map_error = -ENXIO;
      c->map_error_text = "osd down";
      c->target.osd = -1;
      return target_osd_down;
    }
    c->target.osd = c->target_osd;
  } else {
    const int r = _calc_target(&c->target, nullptr, true);
    if (r == target_pool_dne) {
      c->map_error = -ENOENT;
      c->map_error_text = "pool dne";
      c->target.osd = -1;
      return target_pool_dne;
    }
  }
  OSDSession* s = nullptr;
  const int r = _get_session(c->target.osd, &s, sul);
  vesk_assert(r != -11);  // -EAGAIN: only under a shared lock
  if (s != c->session) {
    // The reference from _get_session is dropped on both ways out, since the command is not
    // attached to the session here.
    put_session(s);
    return target_need_resend;
  }
  ldout(vct, 20) << "_recalc_command_target " << c->tid << " no change, " << s << dendl;
  put_session(s);
  return target_no_action;
}

void Objecter::_assign_command_session(CommandOp* c, shunique_lock& sul) {
  vesk_assert(sul.owns_lock() && sul.mutex() == &rwlock);
  OSDSession* s = nullptr;
  const int r = _get_session(c->target.osd, &s, sul);
  vesk_assert(r != -11);  // -EAGAIN: only under a shared lock
  if (c->session != s) {
    // The old session's lock is released before the new one's is taken, so two session locks are
    // never held together. In between, the command is in neither session, which only the exclusive
    // rwlock keeps from the other methods.
    if (OSDSession* old = c->session) {
      std::unique_lock ol(old->lock);
      _session_command_op_remove(old, c);
    }
    std::unique_lock nl(s->lock);
    _session_command_op_assign(s, c);
  }
  put_session(s);
}

// Needs a session with a connection, so homeless commands must not come here. The words and data
// are assigned, not moved out, because an -EAGAIN reply sends the same command again under the
// same tid.
void Objecter::_send_command(CommandOp* c) {
  ldout(vct, 10) << "_send_command " << c->tid << dendl;
  vesk_assert(c->session);
  vesk_assert(c->session->con);
  auto m = vesk::make_message<MCommand>(monitor_client->get_fsid());
  m->cmd = c->cmd;
  m->set_data(c->input_data);
  m->set_tid(c->tid);
  c->session->con->send_message2(std::move(m));
  if (logger) logger->inc(l_osdc_command_send);
}

// Expects the session's lock to be held exclusively, as both callers here do, because it takes the
// command out of the session. The caller must not touch c afterwards: the put may have freed it.
// That is also why the removal, which reads c->session, comes first.
void Objecter::_finish_command(CommandOp* c, bs::error_code ec, std::string&& rs,
                               vesk::buffer::list&& bl) {
  ldout(vct, 10) << "_finish_command " << c->tid << " = " << ec << " " << vesk::escaped(rs) << dendl;
  if (c->onfinish) CommandCompletion::defer(std::move(c->onfinish), ec, std::move(rs), std::move(bl));
  // The timeout event only names the tid; cancelling it from within its own
  // run is harmless, so every finish cancels it.
  if (c->ontimeout) {
    timer.cancel_event(c->ontimeout);
    c->ontimeout = 0;
  }
  // A pending existence check would otherwise finish the command again.
  _command_cancel_map_check(c);
  _session_command_op_remove(c->session, c);
  c->put();
  if (logger) logger->dec(l_osdc_command_active);
}

// For callers without rwlock; _command_timeout already holds it and calls the underscored form,
// since locking it twice would deadlock.
int Objecter::command_op_cancel(OSDSession* s, std::uint64_t tid, bs::error_code ec) {
  vesk_assert(initialized);
  unique_lock wl(rwlock);
  return _command_op_cancel(s, tid, ec);
}

// Looks the tid up under the shared session lock, then finishes under the exclusive one. The
// caller's exclusive rwlock covers the gap, in which c could otherwise be freed. A null session or
// unknown tid gives -ENOENT, and no completion runs.
int Objecter::_command_op_cancel(OSDSession* s, std::uint64_t tid, bs::error_code ec) {
  CommandOp* c = nullptr;
  if (s) {
    std::shared_lock sl(s->lock);
    if (auto i = s->command_ops.find(tid); i != s->command_ops.end()) c = i->second;
  }
  if (!c) {
    ldout(vct, 10) << "command_op_cancel" << " tid " << tid << " dne" << dendl;
    return -ENOENT;
  }
  ldout(vct, 10) << "command_op_cancel" << " tid " << tid << dendl;
  std::unique_lock sl(c->session->lock);
  _finish_command(c, ec, {}, {});
  return 0;
}

// The timer knows only the tid, and the command may have changed session since it was set, so
// every session is searched. The returned pointer carries no reference of its own and is good only
// while the caller keeps rwlock.
Objecter::OSDSession* Objecter::_command_session(std::uint64_t tid) {
  auto holds = [tid](OSDSession* s) {
    std::shared_lock sl(s->lock);
    return s->command_ops.contains(tid);
  };
  if (holds(homeless_session)) return homeless_session;
  for (auto& [osd, s] : osd_sessions) {
    if (holds(s)) return s;
  }
  return nullptr;
}

// Finding no session means that the command has finished already, which is a normal race with the
// reply.
void Objecter::_command_timeout(std::uint64_t tid) {
  unique_lock wl(rwlock);
  // A shutdown that took the lock first has dropped the command already.
  if (!initialized) return;
  OSDSession* s = _command_session(tid);
  if (!s) return;
  _command_op_cancel(s, tid, osdc_errc::operation_timed_out);
}

// mref takes over the caller's reference without adding one, so each early return releases the
// message.
void Objecter::handle_command_reply(MCommandReply* m) {
  Message::ref mref(m, false);
  unique_lock wl(rwlock);
  if (!initialized) return;

  ConnectionRef con = m->get_connection();
  auto priv = con ? con->get_priv() : Connection::priv_ref();
  auto* s = static_cast<OSDSession*>(priv.get());
  // A session that has since moved to another connection no longer accepts replies from the old
  // one.
  if (!s || s->con != con) {
    ldout(vct, 7) << "handle_command_reply" << " no session on con " << con.get() << dendl;
    return;
  }
  s->replied.store(true, std::memory_order_relaxed);

  std::shared_lock sl(s->lock);
  auto p = s->command_ops.find(m->get_tid());
  if (p == s->command_ops.end()) {
    ldout(vct, 10) << "handle_command_reply tid " << m->get_tid() << " not found" << dendl;
    return;
  }
  CommandOp* c = p->second;
  if (!c->session || m->get_connection() != c->session->con) {
    ldout(vct, 10) << "handle_command_reply tid " << m->get_tid()
                   << " got reply from wrong connection " << con.get() << " "
                   << m->get_source_inst() << dendl;
    return;
  }
  // The command stays registered with its tid and its running timeout, so repeated -EAGAIN replies
  // cannot extend the time it was given.
  if (m->result == -EAGAIN) {
    ldout(vct, 10) << "handle_command_reply" << " tid " << m->get_tid()
                   << " got EAGAIN, requesting map and resending" << dendl;
    _maybe_request_map();
    _send_command(c);
    return;
  }
  // A shared lock cannot be upgraded in place, and finishing erases from command_ops, so it is
  // released and taken again exclusively.
  sl.unlock();
  std::unique_lock ul(s->lock);
  // The lock was let go for a moment: only a command still held here may be
  // finished.
  p = s->command_ops.find(m->get_tid());
  if (p == s->command_ops.end() || p->second != c) return;
  // Only negative results become errors: -22 goes through osd_error_code, while 0 and positive
  // values both finish as success.
  _finish_command(c, m->result < 0 ? osd_error_code(m->result) : bs::error_code(),
                  std::move(m->status), std::move(m->get_data()));
}
