// Backoffs: an OSD asks the client to hold back operations on a range of one
// placement group's objects, and later lifts the hold. The ranges live in the
// OSD's session; the send step asks _op_should_be_held before it sends.
#include <mutex>
#include <shared_mutex>

#include "common/dout.h"
#include "common/perf_counters.h"
#include "common/vesk_context.h"
#include "include/vesk_assert.h"
#include "messages/MOSDBackoff.h"
#include "messages/op_names.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_objecter
#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace {

// Whether h lies in [begin, end); an object at begin always does, also when
// the OSD sent a range whose end is its begin.
bool in_range(const hobject_t& h, const hobject_t& begin, const hobject_t& end) {
  const int c = cmp(h, begin);
  return c == 0 || (c > 0 && cmp(h, end) < 0);
}

}  // namespace

void Objecter::handle_osd_backoff(MOSDBackoff* m) {
  ldout(vct, 10) << "handle_osd_backoff" << " " << *m
                 << (m->get_header().version ? " v" + std::to_string(m->get_header().version) : "")
                 << dendl;
  shared_lock rl(rwlock);
  if (!initialized) {
    m->put();
    return;
  }
  auto con = m->get_connection();
  auto priv = con ? con->get_priv() : Connection::priv_ref();
  auto* s = static_cast<OSDSession*>(priv.get());
  if (!s || s->con != con) {
    ldout(vct, 7) << "handle_osd_backoff" << " no session on con " << con.get() << dendl;
    m->put();
    return;
  }
  get_session(s);
  std::unique_lock sl(s->lock);

  switch (m->op) {
    case VESK_OSD_BACKOFF_OP_BLOCK: {
      OSDBackoff& b = s->backoffs[m->pgid][m->begin];
      s->backoff_ids.try_emplace(m->id, &b);
      b.pgid = m->pgid;
      b.id = m->id;
      b.begin = m->begin;
      b.end = m->end;
      auto ack = vesk::make_message<MOSDBackoff>(m->pgid, m->map_epoch,
                                                 VESK_OSD_BACKOFF_OP_ACK_BLOCK, m->id, m->begin,
                                                 m->end);
      ack->set_priority(client_op_priority);
      con->send_message2(std::move(ack));
      break;
    }
    case VESK_OSD_BACKOFF_OP_UNBLOCK: {
      auto p = s->backoff_ids.find(m->id);
      if (p == s->backoff_ids.end()) {
        lsubdout(vct, general, -1) << "handle_osd_backoff" << " " << m->pgid << " id " << m->id << " unblock on ["
                   << m->begin << "," << m->end << ") but backoff dne" << dendl;
        break;
      }
      OSDBackoff* b = p->second;
      if (b->begin != m->begin || b->end != m->end) {
        lsubdout(vct, general, -1) << "handle_osd_backoff" << " got " << m->pgid << " id " << m->id
                   << " unblock on [" << m->begin << "," << m->end << ") but backoff is ["
                   << b->begin << "," << b->end << ")" << dendl;
      }
      ldout(vct, 10) << "handle_osd_backoff" << " unblock backoff " << b->pgid << " id " << b->id
                     << " [" << b->begin << "," << b->end << ")" << dendl;
      auto spgp = s->backoffs.find(b->pgid);
      vesk_assert(spgp != s->backoffs.end());
      // Every id that names this record goes with it: a second block of the
      // same range added its own id, which must not be left dangling.
      for (auto q = s->backoff_ids.begin(); q != s->backoff_ids.end();) {
        if (q->second == b) {
          q = s->backoff_ids.erase(q);
        } else {
          ++q;
        }
      }
      spgp->second.erase(b->begin);
      if (spgp->second.empty()) s->backoffs.erase(spgp);

      for (auto& [tid, op] : s->ops) {
        if (op->target.actual_pgid != m->pgid) continue;
        const hobject_t h = op->target.get_hobj();
        const int r = in_range(h, m->begin, m->end) ? 1 : 0;
        ldout(vct, 20) << "handle_osd_backoff" << " contained_by " << r << " on " << h << dendl;
        if (r) _send_op(op);
      }
      break;
    }
    default:
      ldout(vct, 10) << "handle_osd_backoff" << " unrecognized op " << static_cast<int>(m->op)
                     << dendl;
  }

  sl.unlock();
  rl.unlock();
  m->put();
  put_session(s);
}

bool Objecter::_op_should_be_held(Op* op) {
  OSDSession* s = op->session;
  if (!s) return false;
  auto p = s->backoffs.find(op->target.actual_pgid);
  if (p == s->backoffs.end() || p->second.empty()) return false;
  const hobject_t h = op->target.get_hobj();
  auto q = p->second.lower_bound(h);
  if (q != p->second.begin()) {
    --q;
    if (cmp(h, q->second.end) >= 0) ++q;
  }
  if (q == p->second.end()) return false;
  ldout(vct, 20) << "_send_op" << " ? " << q->first << " [" << q->second.begin << ","
                 << q->second.end << ")" << dendl;
  if (!in_range(h, q->second.begin, q->second.end)) return false;
  ldout(vct, 10) << "_send_op" << " backoff " << op->target.actual_pgid << " id " << q->second.id
                 << " on " << h << ", queuing " << op << " tid " << op->tid << dendl;
  return true;
}
