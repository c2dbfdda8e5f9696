// The engine's request dump: the "objecter_requests" admin-socket document of
// everything in flight, the log-only dump that map intake writes, and the
// reassembly of striped reads.
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "common/Formatter.h"
#include "common/dout.h"
#include "common/vesk_context.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"
#include "osdc/Striper.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_objecter
#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace {

// Prints pool 3 with namespace "a" and key "b" as "@3;a:b", and as plain "@3" when both are empty.
// It keeps a reference, so it should live no longer than the statement that prints it.
struct locator_printer {
  const object_locator_t& l;
  friend std::ostream& operator<<(std::ostream& out, const locator_printer& p) {
    out << "@" << p.l.pool;
    if (!p.l.name_space.empty()) out << ";" << p.l.name_space;
    if (!p.l.key.empty()) out << ":" << p.l.key;
    return out;
  }
};

}  // namespace

// Writes bare fields without a section of its own, so the caller must have an object section open;
// ops and linger ops share it that way.
void Objecter::op_target_t::dump(vesk::Formatter* f) const {
  f->dump_stream("pg") << pgid;
  f->dump_int("osd", osd);
  f->dump_stream("object_id") << base_oid.name;
  f->dump_stream("object_locator") << locator_printer{base_oloc};
  f->dump_stream("target_object_id") << target_oid.name;
  f->dump_stream("target_object_locator") << locator_printer{target_oloc};
  f->dump_int("paused", paused ? 1 : 0);
  f->dump_int("used_replica", used_replica ? 1 : 0);
  f->dump_int("precalc_pgid", precalc_pgid ? 1 : 0);
}

// Takes no rwlock itself, although the session map and the pool, pool stat and statfs tables are
// walked below, so the caller must keep them from changing. Each part opens its array even when it
// has no entries, so an idle client still yields all six.
void Objecter::dump_requests(vesk::Formatter* fmt) {
  fmt->open_object_section("requests");
  dump_ops(fmt);
  dump_linger_ops(fmt);
  dump_pool_ops(fmt);
  dump_pool_stat_ops(fmt);
  dump_statfs_ops(fmt);
  dump_command_ops(fmt);
  fmt->close_section();
}

// The caller holds the session's lock. The clock is read once, so all ages in one session are
// measured from the same moment: at second 25, an op submitted at 10 and never sent shows 15, and
// one last sent at 20 shows 5.
void Objecter::_dump_ops(OSDSession* s, vesk::Formatter* fmt) {
  const auto now = vesk::coarse_mono_clock::now();
  for (const auto& [tid, op] : s->ops) {
    fmt->open_object_section("op");
    fmt->dump_unsigned("tid", op->tid);
    op->target.dump(fmt);
    fmt->dump_stream("last_sent") << op->stamp;
    // An op never sent has no send time: its age counts from its submission.
    const auto since = op->attempts ? op->stamp : op->submitted;
    fmt->dump_float("age", std::chrono::duration<double>(now - since).count());
    fmt->dump_int("attempts", op->attempts);
    fmt->dump_stream("snapid") << op->snapid;
    fmt->dump_stream("snap_context") << op->snapc;
    fmt->dump_stream("mtime") << op->mtime;
    fmt->open_array_section("osd_ops");
    for (const auto& o : op->ops) fmt->dump_stream("osd_op") << o;
    fmt->close_section();
    fmt->close_section();
  }
}

// Each session's lock is held only while its own ops are written. The homeless session is not in
// osd_sessions and needs its own pass, or ops without a target OSD would be missing from the dump.
void Objecter::dump_ops(vesk::Formatter* fmt) {
  fmt->open_array_section("ops");
  for (auto& [osd, s] : osd_sessions) {
    std::shared_lock sl(s->lock);
    _dump_ops(s, fmt);
  }
  {
    std::shared_lock sl(homeless_session->lock);
    _dump_ops(homeless_session, fmt);
  }
  fmt->close_section();
}

// The caller holds the session's lock, as for _dump_ops.
void Objecter::_dump_linger_ops(OSDSession* s, vesk::Formatter* fmt) {
  for (const auto& [id, op] : s->linger_ops) {
    fmt->open_object_section("linger_op");
    fmt->dump_unsigned("linger_id", op->linger_id);
    op->target.dump(fmt);
    fmt->dump_stream("snapid") << op->snapid;
    fmt->dump_stream("registered") << (op->registered ? 1 : 0);
    fmt->close_section();
  }
}

void Objecter::dump_linger_ops(vesk::Formatter* fmt) {
  fmt->open_array_section("linger_ops");
  for (auto& [osd, s] : osd_sessions) {
    std::shared_lock sl(s->lock);
    _dump_linger_ops(s, fmt);
  }
  {
    std::shared_lock sl(homeless_session->lock);
    _dump_linger_ops(homeless_session, fmt);
  }
  fmt->close_section();
}

// Runs under the session's lock, taken by dump_command_ops. The "osd" field is where the command
// is filed now, whereas the target written last is what the caller asked for; the two can differ
// while no session fits.
void Objecter::_dump_command_ops(OSDSession* s, vesk::Formatter* fmt) {
  for (const auto& [tid, op] : s->command_ops) {
    fmt->open_object_section("command_op");
    fmt->dump_unsigned("command_id", op->tid);
    fmt->dump_int("osd", op->session ? op->session->osd : -1);
    fmt->open_array_section("command");
    for (const auto& word : op->cmd) fmt->dump_string("word", word);
    fmt->close_section();
    // The same test as in _calc_command_target: a negative target_osd marks a command addressed to
    // a placement group.
    if (op->target_osd < 0) {
      fmt->dump_stream("target_pg") << op->target_pg;
    } else {
      fmt->dump_int("target_osd", op->target_osd);
    }
    fmt->close_section();
  }
}

void Objecter::dump_command_ops(vesk::Formatter* fmt) {
  fmt->open_array_section("command_ops");
  for (auto& [osd, s] : osd_sessions) {
    std::shared_lock sl(s->lock);
    _dump_command_ops(s, fmt);
  }
  {
    std::shared_lock sl(homeless_session->lock);
    _dump_command_ops(homeless_session, fmt);
  }
  fmt->close_section();
}

// Pool operations sit in one table of the engine and not in sessions, so there is no session lock
// to take; the table is guarded by whatever the caller of dump_requests holds.
void Objecter::dump_pool_ops(vesk::Formatter* fmt) const {
  fmt->open_array_section("pool_ops");
  for (const auto& [tid, op] : pool_ops) {
    fmt->open_object_section("pool_op");
    fmt->dump_unsigned("tid", op->tid);
    fmt->dump_int("pool", op->pool);
    fmt->dump_string("name", op->name);
    fmt->dump_int("operation_type", op->pool_op);
    // The rule is signed: "none" (-1) widens to all ones.
    fmt->dump_unsigned("crush_rule",
                       static_cast<std::uint64_t>(static_cast<std::int64_t>(op->crush_rule)));
    fmt->dump_stream("snapid") << op->snapid;
    fmt->dump_stream("last_sent") << op->last_submit;
    fmt->close_section();
  }
  fmt->close_section();
}

// Walks an engine-wide table without locking, like dump_pool_ops. One request may ask about
// several pools, hence the nested array of names.
void Objecter::dump_pool_stat_ops(vesk::Formatter* fmt) const {
  fmt->open_array_section("pool_stat_ops");
  for (const auto& [tid, op] : poolstat_ops) {
    fmt->open_object_section("pool_stat_op");
    fmt->dump_unsigned("tid", op->tid);
    fmt->dump_stream("last_sent") << op->last_submit;
    fmt->open_array_section("pools");
    for (const auto& name : op->pools) fmt->dump_string("pool", name);
    fmt->close_section();
    fmt->close_section();
  }
  fmt->close_section();
}

void Objecter::dump_statfs_ops(vesk::Formatter* fmt) const {
  fmt->open_array_section("statfs_ops");
  for (const auto& [tid, op] : statfs_ops) {
    fmt->open_object_section("statfs_op");
    fmt->dump_unsigned("tid", op->tid);
    fmt->dump_stream("last_sent") << op->last_submit;
    fmt->close_section();
  }
  fmt->close_section();
}

// Entry point for callers without rwlock; the shared hold keeps the session map steady while
// _dump_active walks it. The result is 0 whether or not anything was logged.
int Objecter::dump_active() {
  shared_lock rl(rwlock);
  _dump_active();
  return 0;
}

// Needs the session's lock held by the caller. An op without a session is shown as "osd.-1".
void Objecter::_dump_active(OSDSession* s) {
  for (const auto& [tid, op] : s->ops) {
    ldout(vct, 20) << op->tid << "\t" << op->target.pgid << "\tosd."
                   << (op->session ? op->session->osd : -1) << "\t" << op->target.base_oid
                   << "\t" << op->ops << dendl;
  }
}

void Objecter::_dump_active() {
  // Map intake calls this for every message: without the lines nobody needs
  // the sessions' locks.
  if (!vct->_conf.subsys().should_gather(dout_subsys, 20)) return;
  ldout(vct, 20) << "dump_active .. " << num_homeless_ops << " homeless" << dendl;
  for (auto& [osd, s] : osd_sessions) {
    std::shared_lock sl(s->lock);
    _dump_active(s);
  }
  // This lock is held until the method returns, which is fine because the homeless session comes
  // last.
  std::shared_lock sl(homeless_session->lock);
  _dump_active(homeless_session);
}

// Turns the per-extent buffers into one result in bl, replacing what bl held. resultbl[i] must
// belong to extents[i], since the extent's buffer_extents say where its bytes go. With three
// extents and two buffers, the third extent adds an empty read. onfinish may be null, but bl may
// not.
void Objecter::_sg_read_finish(std::vector<ObjectExtent>& extents,
                               std::vector<vesk::buffer::list>& resultbl, vesk::buffer::list* bl,
                               Context* onfinish) {
  ldout(vct, 15) << "_sg_read_finish" << dendl;
  if (extents.size() > 1) {
    Striper::StripedReadResult r;
    // A missing result buffer counts as an empty read of its extent.
    for (std::size_t i = 0; i < extents.size(); ++i) {
      if (i < resultbl.size()) {
        r.add_partial_result(vct, resultbl[i], extents[i].buffer_extents);
      } else {
        vesk::buffer::list empty;
        r.add_partial_result(vct, empty, extents[i].buffer_extents);
      }
    }
    bl->clear();
    // Runs only after every extent has been added, as the pieces of a striped read can interleave
    // in the final buffer.
    r.assemble_result(vct, *bl, false);
  } else {
    // No extents at all also ends up here. A single extent needs no reassembly, so its buffer is
    // taken as it is, and without any buffer the result stays empty.
    ldout(vct, 15) << "  only one frag" << dendl;
    bl->clear();
    if (!resultbl.empty()) bl->claim_append(resultbl[0]);
  }
  const unsigned bytes = bl->length();
  ldout(vct, 7) << "_sg_read_finish " << bytes << " bytes" << dendl;
  // The completion receives the byte count as its result, so an empty read completes with 0.
  if (onfinish) onfinish->complete(static_cast<int>(bytes));
}
