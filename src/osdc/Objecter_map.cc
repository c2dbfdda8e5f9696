// Map intake: applying the OSD maps the monitors (and OSDs) send, epoch by
// epoch, retargeting every request in flight after each epoch, and keeping the
// map subscription alive; and the latest-map checks that fail a request on a
// missing pool only once the engine's map has caught up with the monitors'.
#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "common/async/waiter.h"
#include "common/dout.h"
#include "common/perf_counters.h"
#include "common/vesk_context.h"
#include "include/vesk_assert.h"
#include "messages/MOSDMap.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_objecter
#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

namespace {

// Whether a write of this target must wait while its pool or the cluster is
// full.
bool respects_full(const Objecter::op_target_t& t) {
  return (t.flags & (VESK_OSD_FLAG_WRITE | VESK_OSD_FLAG_RWORDERED)) &&
         !(t.flags & (VESK_OSD_FLAG_FULL_TRY | VESK_OSD_FLAG_FULL_FORCE));
}

bool pool_is_full(const std::map<std::int64_t, bool>* pool_full_map, std::int64_t pool) {
  if (!pool_full_map) return false;
  auto i = pool_full_map->find(pool);
  return i != pool_full_map->end() && i->second;
}

// Whether a monitor's answer to a version query is no answer at all: the
// session went away (asked again when it is back) or the client is stopping.
bool no_answer(const bs::error_code& ec) {
  return ec == bs::errc::resource_unavailable_try_again || ec == bs::errc::operation_canceled;
}

}  // namespace

// ---- map intake ---------------------------------------------------------------

bool Objecter::_decode_full_map(const vesk::buffer::list& bl, epoch_t e, OSDMap& out) {
  try {
    out.decode(bl);
  } catch (const std::exception& ex) {
    ldout(vct, 0) << "handle_osd_map full map " << e << " does not decode: " << ex.what() << dendl;
    return false;
  }
  if (out.get_epoch() != e || out.get_fsid() != monitor_client->get_fsid()) {
    ldout(vct, 0) << "handle_osd_map full map " << e << " holds epoch " << out.get_epoch()
                  << " of cluster " << out.get_fsid() << dendl;
    return false;
  }
  return true;
}

bool Objecter::_apply_incremental_map(const vesk::buffer::list& bl, epoch_t e) {
  try {
    vesk::buffer::list copy = bl;  // shares the bytes; the constructor wants a mutable list
    OSDMap::Incremental inc(copy);
    if (inc.epoch != e || osdmap->apply_incremental(inc) != 0) {
      ldout(vct, 0) << "handle_osd_map incremental " << e << " does not follow epoch "
                    << osdmap->get_epoch() << dendl;
      return false;
    }
    emit_blocklist_events(inc);
  } catch (const std::exception& ex) {
    ldout(vct, 0) << "handle_osd_map incremental " << e << " does not decode: " << ex.what()
                  << dendl;
    return false;
  }
  return true;
}

void Objecter::handle_osd_map(MOSDMap* m) {
  shunique_lock sul(rwlock, vesk::acquire_unique);
  if (!initialized) return;
  vesk_assert(osdmap);

  if (m->fsid != monitor_client->get_fsid()) {
    ldout(vct, 0) << "handle_osd_map fsid " << m->fsid << " != " << monitor_client->get_fsid()
                  << dendl;
    return;
  }

  const bool was_pauserd = osdmap->test_flag(VESK_OSDMAP_PAUSERD);
  bool cluster_full = _osdmap_full_flag();
  const bool was_pausewr =
      osdmap->test_flag(VESK_OSDMAP_PAUSEWR) || cluster_full || _osdmap_has_pool_full();
  std::map<std::int64_t, bool> pool_full_map;
  for (const auto& [id, pool] : osdmap->get_pools()) pool_full_map[id] = _osdmap_pool_full(pool);

  std::map<std::uint64_t, Op*> need_resend;
  std::list<LingerOp*> need_resend_linger;
  std::map<std::uint64_t, CommandOp*> need_resend_command;

  const epoch_t first = m->get_first();
  const epoch_t last = m->get_last();
  if (last <= osdmap->get_epoch()) {
    ldout(vct, 3) << "handle_osd_map ignoring epochs [" << first << "," << last << "] <= "
                  << osdmap->get_epoch() << dendl;
  } else {
    ldout(vct, 3) << "handle_osd_map got epochs [" << first << "," << last << "] > "
                  << osdmap->get_epoch() << dendl;
    if (osdmap->get_epoch() == 0) {
      if (auto f = m->full_maps.find(last); f != m->full_maps.end()) {
        for (auto& [osd, s] : osd_sessions) {
          _scan_requests(s, false, false, nullptr, need_resend, need_resend_linger,
                         need_resend_command, sul);
        }
        ldout(vct, 3) << "handle_osd_map decoding full epoch " << last << dendl;
        // Decoded aside, so that a map that does not decode leaves the engine
        // without a map rather than with half of one.
        auto fresh = std::make_unique<OSDMap>();
        if (_decode_full_map(f->second, last, *fresh)) {
          osdmap = std::move(fresh);
          prune_pg_mapping(osdmap->get_pools());
        } else {
          _rerequest_map();
        }
        _scan_requests(homeless_session, false, false, nullptr, need_resend, need_resend_linger,
                       need_resend_command, sul);
      } else {
        ldout(vct, 3) << "handle_osd_map hmm, i want a full map, requesting" << dendl;
        {
          std::scoped_lock l(monitor_client->monc_lock);
          monitor_client->sub.want("osdmap", 0, VESK_SUBSCRIBE_ONETIME);
        }
        {
          std::scoped_lock l(monitor_client->monc_lock);
          monitor_client->_renew_subs();
        }
      }
    } else {
      bool skipped_map = false;
      // 64 bits wide, so that a message reaching the last 32-bit epoch cannot
      // wrap the loop around.
      for (std::uint64_t e = std::uint64_t{osdmap->get_epoch()} + 1; e <= last; ++e) {
        const auto ep = static_cast<epoch_t>(e);
        if (osdmap->get_epoch() == e - 1 && m->incremental_maps.contains(ep)) {
          ldout(vct, 3) << "handle_osd_map decoding incremental epoch " << e << dendl;
          if (!_apply_incremental_map(m->incremental_maps.at(ep), ep)) {
            _rerequest_map();
            break;
          }
          if (logger) logger->inc(l_osdc_map_inc);
        } else if (auto f = m->full_maps.find(ep); f != m->full_maps.end()) {
          ldout(vct, 3) << "handle_osd_map decoding full epoch " << e << dendl;
          auto fresh = std::make_unique<OSDMap>();
          if (!_decode_full_map(f->second, ep, *fresh)) {
            _rerequest_map();
            break;
          }
          emit_blocklist_events(*osdmap, *fresh);
          osdmap = std::move(fresh);
          if (logger) logger->inc(l_osdc_map_full);
        } else if (e >= m->oldest_epoch) {
          ldout(vct, 3) << "handle_osd_map requesting missing epoch " << osdmap->get_epoch() + 1
                        << dendl;
          _rerequest_map();
          break;
        } else {
          ldout(vct, 3) << "handle_osd_map missing epoch " << osdmap->get_epoch() + 1
                        << ", jumping to " << m->oldest_epoch << dendl;
          e = std::uint64_t{m->oldest_epoch} - 1;  // the loop's increment makes it the oldest epoch
          skipped_map = true;
          continue;
        }

        if (logger) logger->set(l_osdc_map_epoch, osdmap->get_epoch());
        prune_pg_mapping(osdmap->get_pools());
        cluster_full = cluster_full || _osdmap_full_flag();
        update_pool_full_map(pool_full_map);

        // Operations already collected have left their sessions; their
        // snapshot contexts still follow every epoch.
        for (auto& [tid, op] : need_resend) _prune_snapc(osdmap->get_new_removed_snaps(), op);

        _scan_requests(homeless_session, skipped_map, cluster_full, &pool_full_map, need_resend,
                       need_resend_linger, need_resend_command, sul);
        for (auto p = osd_sessions.begin(); p != osd_sessions.end();) {
          OSDSession* s = p->second;
          ++p;
          _scan_requests(s, skipped_map, cluster_full, &pool_full_map, need_resend,
                         need_resend_linger, need_resend_command, sul);
          const bool gone = !osdmap->is_up(s->osd);
          const bool moved =
              !gone && s->con && s->con->get_peer_addrs() != osdmap->get_addrs(s->osd);
          if (gone || moved) close_session(s);
        }
        vesk_assert(e == osdmap->get_epoch());
      }
    }
  }

  // Operations whose pool vanished in a later epoch than the one that made
  // them move go to the pool-existence check instead of being sent.
  for (auto p = need_resend.begin(); p != need_resend.end();) {
    Op* op = p->second;
    if (op->target.epoch < osdmap->get_epoch()) {
      ldout(vct, 10) << "handle_osd_map" << "  checking op " << op->tid << dendl;
      if (_calc_target(&op->target, nullptr) == target_pool_dne) {
        p = need_resend.erase(p);
        _check_op_pool_dne(op, nullptr);
        continue;
      }
    }
    ++p;
  }

  // A paused or full client keeps receiving maps, so that it learns when it
  // may go on.
  if (osdmap->test_flag(VESK_OSDMAP_PAUSEWR) || _osdmap_full_flag() || _osdmap_has_pool_full() ||
      was_pausewr || osdmap->test_flag(VESK_OSDMAP_PAUSERD) || was_pauserd ||
      osdmap->get_epoch() < epoch_barrier) {
    _maybe_request_map();
  }

  for (auto& [tid, op] : need_resend) {
    OSDSession* s = op->session;
    bool mapped = false;
    if (s) {
      get_session(s);
    } else {
      const int r = _map_session(&op->target, &s, sul);
      vesk_assert(r == 0);
      mapped = true;
    }
    std::unique_lock sl(s->lock);
    if (mapped) _session_op_assign(s, op);
    if (op->should_resend) {
      if (!s->is_homeless() && !op->target.paused) {
        if (logger) logger->inc(l_osdc_op_resend);
        _send_op(op);
      }
    } else {
      _op_cancel_map_check(op);
      _cancel_linger_op(op);
    }
    sl.unlock();
    put_session(s);
  }
  for (LingerOp* op : need_resend_linger) {
    vesk_assert(op->session);
    if (!op->session->is_homeless()) {
      if (logger) logger->inc(l_osdc_linger_resend);
      _send_linger(op, sul);
    }
  }
  // Every command collected is attached again, also one whose target now has
  // no OSD: left without a session, it could never be finished.
  for (auto& [tid, c] : need_resend_command) {
    _assign_command_session(c, sul);
    if (c->session && !c->session->is_homeless()) {
      std::shared_lock sl(c->session->lock);
      _send_command(c);
    }
  }
  _dump_active();

  // Waiters of the epochs reached run later, on their own executors. Without
  // a map nothing is reached: a waiter for "any map" (epoch 0) still waits.
  const epoch_t epoch = osdmap->get_epoch();
  while (epoch > 0 && !waiting_for_map.empty() && waiting_for_map.begin()->first <= epoch) {
    for (auto& [c, ec] : waiting_for_map.begin()->second) OpCompletion::post(std::move(c), ec);
    waiting_for_map.erase(waiting_for_map.begin());
  }

  // Epoch 0 is no map: noting it would drop the subscription that still
  // waits for the first one.
  if (epoch > 0) {
    std::scoped_lock l(monitor_client->monc_lock);
    monitor_client->sub.got("osdmap", epoch);
  }
  if (!waiting_for_map.empty()) _maybe_request_map();
}

void Objecter::_scan_requests(OSDSession* s, bool skipped_map, bool cluster_full,
                              std::map<std::int64_t, bool>* pool_full_map,
                              std::map<std::uint64_t, Op*>& need_resend,
                              std::list<LingerOp*>& need_resend_linger,
                              std::map<std::uint64_t, CommandOp*>& need_resend_command,
                              shunique_lock& sul) {
  vesk_assert(sul.owns_lock() && sul.mutex() == &rwlock);
  std::unique_lock sl(s->lock);

  std::list<LingerOp*> unregister_lingers;
  for (auto p = s->linger_ops.begin(); p != s->linger_ops.end();) {
    LingerOp* op = p->second;
    ++p;  // retargeting may move the linger op to another session
    vesk_assert(op->session == s);
    ldout(vct, 10) << " checking linger op " << op->linger_id << dendl;
    const bool force_writes = cluster_full || pool_is_full(pool_full_map, op->target.base_oloc.pool);
    int r = _recalc_linger_op_target(op, sul);
    if (r == target_no_action && (skipped_map || force_writes)) r = target_need_resend;
    if (r == target_need_resend) {
      need_resend_linger.push_back(op);
      _linger_cancel_map_check(op);
    } else if (r == target_pool_dne) {
      bool unregister = false;
      _check_linger_pool_dne(op, &unregister);
      if (unregister) {
        ldout(vct, 10) << " need to unregister linger op " << op->linger_id << dendl;
        op->get();
        unregister_lingers.push_back(op);
      }
    }
  }

  for (auto p = s->ops.begin(); p != s->ops.end();) {
    Op* op = p->second;
    ++p;  // the op may leave the session below
    ldout(vct, 10) << " checking op " << op->tid << dendl;
    _prune_snapc(osdmap->get_new_removed_snaps(), op);
    const bool force_resend_writes =
        cluster_full || pool_is_full(pool_full_map, op->target.base_oloc.pool);
    int r = _calc_target(&op->target, op->session ? op->session->con.get() : nullptr);
    if (r == target_no_action && (skipped_map || (force_resend_writes && respects_full(op->target)))) {
      r = target_need_resend;
    }
    switch (r) {
      case target_need_resend:
        _session_op_remove(op->session, op);
        need_resend[op->tid] = op;
        _op_cancel_map_check(op);
        break;
      case target_pool_dne:
        _check_op_pool_dne(op, &sl);
        break;
      default:
        break;
    }
  }

  for (auto p = s->command_ops.begin(); p != s->command_ops.end();) {
    CommandOp* c = p->second;
    ++p;  // the command may leave the session below
    ldout(vct, 10) << " checking command " << c->tid << dendl;
    const bool force_resend_writes =
        cluster_full || pool_is_full(pool_full_map, c->target_pg.pool());
    int r = _calc_command_target(c, sul);
    if (r == target_no_action && (skipped_map || force_resend_writes)) r = target_need_resend;
    if (r == target_need_resend) {
      need_resend_command[c->tid] = c;
      _session_command_op_remove(c->session, c);
      _command_cancel_map_check(c);
    } else if (r == target_pool_dne || r == target_osd_dne || r == target_osd_down) {
      // Kept where it is (its OSD or pool may come back) until the map
      // reaches the monitors' newest epoch without it.
      _check_command_map_dne(c);
    }
  }

  sl.unlock();
  for (LingerOp* op : unregister_lingers) {
    _linger_cancel(op);
    op->put();
  }
}

void Objecter::_prune_snapc(
    const mempool::osdmap::map<std::int64_t, snap_interval_set_t>& new_removed_snaps, Op* op) {
  // The snapshots removed from the operation's own pool, not from whatever
  // pool its placement-group field happens to name.
  auto i = new_removed_snaps.find(op->target.base_oloc.pool);
  if (i == new_removed_snaps.end()) return;
  const snap_interval_set_t& removed = i->second;
  const bool any = std::any_of(op->snapc.snaps.begin(), op->snapc.snaps.end(),
                               [&](snapid_t s) { return removed.contains(s); });
  if (!any) return;
  std::vector<snapid_t> kept;
  kept.reserve(op->snapc.snaps.size());
  for (snapid_t s : op->snapc.snaps) {
    if (!removed.contains(s)) kept.push_back(s);
  }
  ldout(vct, 10) << "_prune_snapc" << " op " << op->tid << " snapc " << op->snapc.seq << "=" << kept
                 << " (was " << op->snapc.snaps << ")" << dendl;
  op->snapc.snaps = std::move(kept);
}

void Objecter::update_pool_full_map(std::map<std::int64_t, bool>& pool_full_map) {
  for (const auto& [id, pool] : osdmap->get_pools()) {
    const bool full = _osdmap_pool_full(pool);
    auto [i, inserted] = pool_full_map.try_emplace(id, full);
    if (!inserted) i->second = i->second || full;
  }
}

unsigned Objecter::_map_subscription_flags() {
  if (_osdmap_full_flag() || osdmap->test_flag(VESK_OSDMAP_PAUSERD) ||
      osdmap->test_flag(VESK_OSDMAP_PAUSEWR)) {
    ldout(vct, 10) << "_maybe_request_map subscribing (continuous) to next osd map (FULL flag is set)"
                   << dendl;
    return 0;
  }
  ldout(vct, 10) << "_maybe_request_map subscribing (onetime) to next osd map" << dendl;
  return VESK_SUBSCRIBE_ONETIME;
}

void Objecter::_maybe_request_map() {
  const unsigned flags = _map_subscription_flags();
  const epoch_t epoch = osdmap->get_epoch() ? osdmap->get_epoch() + 1 : 0;
  std::scoped_lock l(monitor_client->monc_lock);
  if (monitor_client->sub.want("osdmap", epoch, flags)) monitor_client->_renew_subs();
}

void Objecter::_rerequest_map() {
  // The message that brought us here answered the one-time subscription it
  // was sent for; asking for the same start again must really be sent, or the
  // engine would wait for a map nobody is going to send.
  const unsigned flags = _map_subscription_flags();
  const epoch_t epoch = osdmap->get_epoch() ? osdmap->get_epoch() + 1 : 0;
  std::scoped_lock l(monitor_client->monc_lock);
  monitor_client->sub.got("osdmap", epoch);
  monitor_client->sub.want("osdmap", epoch, flags);
  monitor_client->_renew_subs();
}

void Objecter::maybe_request_map() {
  shared_lock l(rwlock);
  _maybe_request_map();
}

void Objecter::_wait_for_new_map(std::unique_ptr<OpCompletion> c, epoch_t epoch,
                                 bs::error_code ec) {
  waiting_for_map[epoch].emplace_back(std::move(c), ec);
  _maybe_request_map();
}

void Objecter::wait_for_osd_map(epoch_t e) {
  unique_lock l(rwlock);
  if (osdmap->get_epoch() >= e) return;
  vesk::async::waiter<bs::error_code> w;
  waiting_for_map[e].emplace_back(OpCompletion::make(ioc.get_executor(), w.ref()),
                                  bs::error_code{});
  l.unlock();
  w.wait_and_take();
}

void Objecter::_shutdown_waiting_for_map() {
  // Nobody will bring these epochs any more: their waiters learn it rather
  // than block for ever.
  for (auto& [epoch, waiters] : waiting_for_map) {
    for (auto& [c, ec] : waiters) {
      OpCompletion::post(std::move(c), bs::error_code(boost::asio::error::operation_aborted));
    }
  }
  waiting_for_map.clear();
}

bool Objecter::have_map(epoch_t epoch) {
  shared_lock l(rwlock);
  return osdmap->get_epoch() >= epoch;
}

void Objecter::set_epoch_barrier(epoch_t epoch) {
  unique_lock l(rwlock);
  ldout(vct, 7) << "set_epoch_barrier" << ": barrier " << epoch << " (was " << epoch_barrier
                << ") current epoch " << osdmap->get_epoch() << dendl;
  if (epoch > epoch_barrier) {
    epoch_barrier = epoch;
    _maybe_request_map();
  }
}

void Objecter::enable_blocklist_events() {
  unique_lock l(rwlock);
  blocklist_events_enabled = true;
}

void Objecter::consume_blocklist_events(std::set<entity_addr_t>* events) {
  unique_lock l(rwlock);
  if (events->empty()) {
    events->swap(blocklist_events);
  } else {
    events->insert(blocklist_events.begin(), blocklist_events.end());
    blocklist_events.clear();
  }
}

void Objecter::emit_blocklist_events(const OSDMap::Incremental& inc) {
  if (!blocklist_events_enabled) return;
  for (const auto& [addr, until] : inc.blocklist_additions) blocklist_events.insert(addr);
}

void Objecter::emit_blocklist_events(const OSDMap& old_osd_map, const OSDMap& new_osd_map) {
  if (!blocklist_events_enabled) return;
  std::set<entity_addr_t> old_set, new_set;
  old_osd_map.get_blocklist(&old_set);
  new_osd_map.get_blocklist(&new_set);
  std::set_difference(new_set.begin(), new_set.end(), old_set.begin(), old_set.end(),
                      std::inserter(blocklist_events, blocklist_events.end()));
}

// ---- latest-map queries and pool-existence checks ----------------------------

void Objecter::wait_for_latest_map(std::unique_ptr<OpCompletion> c) {
  monitor_client->get_version("osdmap", CB_Objecter_GetVersion{this, std::move(c)});
}

void Objecter::CB_Objecter_GetVersion::operator()(bs::error_code ec, std::uint64_t newest,
                                                  std::uint64_t oldest) {
  GatePass pass(gate);
  if (!pass) {
    // The engine has shut down: no map will come for the waiter any more.
    OpCompletion::post(std::move(completion), ec ? ec : shutdown_error());
    return;
  }
  if (ec == bs::errc::resource_unavailable_try_again) {
    Objecter* e = engine;
    e->monitor_client->get_version("osdmap", std::move(*this));
    return;
  }
  if (ec) {
    OpCompletion::post(std::move(completion), ec);
    return;
  }
  unique_lock wl(engine->rwlock);
  engine->_get_latest_version(static_cast<epoch_t>(oldest), static_cast<epoch_t>(newest),
                              std::move(completion), std::move(wl));
}

void Objecter::_get_latest_version(epoch_t oldest, epoch_t newest,
                                   std::unique_ptr<OpCompletion> fin, unique_lock&& ul) {
  (void)oldest;
  vesk_assert(fin);
  if (osdmap->get_epoch() >= newest) {
    ldout(vct, 10) << "_get_latest_version" << " latest " << newest << ", have it" << dendl;
    ul.unlock();
    OpCompletion::defer(std::move(fin), bs::error_code{});
  } else {
    ldout(vct, 10) << "_get_latest_version" << " latest " << newest << ", waiting" << dendl;
    _wait_for_new_map(std::move(fin), newest, bs::error_code{});
    ul.unlock();
  }
}

void Objecter::_send_op_map_check(Op* op) {
  if (check_latest_map_ops.contains(op->tid)) return;
  op->get();
  check_latest_map_ops[op->tid] = op;
  monitor_client->get_version("osdmap", CB_Op_Map_Latest{this, op->tid});
}

void Objecter::_op_cancel_map_check(Op* op) {
  auto i = check_latest_map_ops.find(op->tid);
  if (i == check_latest_map_ops.end()) return;
  i->second->put();
  check_latest_map_ops.erase(i);
}

void Objecter::CB_Op_Map_Latest::operator()(bs::error_code ec, std::uint64_t latest,
                                            std::uint64_t oldest) {
  (void)oldest;
  // A session reset or a shutdown: the entry stays, and resend_mon_ops asks
  // again once a monitor session is back.
  if (no_answer(ec)) return;
  GatePass pass(gate);
  if (!pass) return;  // shutdown dropped the op and its check
  auto* vct = engine->vct;
  dout_impl(vct, vesk_subsys_objecter, 10) *_dout << "op_map_latest r=" << ec << " tid=" << tid << " latest "
                              << latest << dendl;
  unique_lock wl(engine->rwlock);
  auto i = engine->check_latest_map_ops.find(tid);
  if (i == engine->check_latest_map_ops.end()) {
    dout_impl(vct, vesk_subsys_objecter, 10) *_dout << engine->messenger->get_myname() << ".objecter "
                                << "op_map_latest op " << tid << " not found" << dendl;
    return;
  }
  Op* op = i->second;
  engine->check_latest_map_ops.erase(i);
  dout_impl(vct, vesk_subsys_objecter, 20) *_dout << engine->messenger->get_myname() << ".objecter "
                              << "op_map_latest op " << op << dendl;
  if (op->map_dne_bound == 0) op->map_dne_bound = static_cast<epoch_t>(latest);
  if (op->session) {
    std::unique_lock sl(op->session->lock, std::defer_lock);
    engine->_check_op_pool_dne(op, &sl);
  } else {
    engine->_check_op_pool_dne(op, nullptr);
  }
  op->put();
}

void Objecter::_check_op_pool_dne(Op* op, std::unique_lock<std::shared_mutex>* sl) {
  if (op->target.pool_existed) {
    op->map_dne_bound = osdmap->get_epoch();
    ldout(vct, 10) << "check_op_pool_dne tid " << op->tid << " pool previously exists but now does not"
                   << dendl;
  } else {
    ldout(vct, 10) << "check_op_pool_dne tid " << op->tid << " current " << osdmap->get_epoch()
                   << " map_dne_bound " << op->map_dne_bound << dendl;
  }
  if (op->map_dne_bound == 0) {
    _send_op_map_check(op);
    return;
  }
  if (osdmap->get_epoch() < op->map_dne_bound) return;  // the bound is still ahead: wait

  ldout(vct, 10) << "check_op_pool_dne tid " << op->tid << " concluding pool "
                 << op->target.base_pgid.pool() << " dne" << dendl;
  if (op->has_completion()) {
    --num_in_flight;
    // rwlock (and maybe the session lock) is held here: a function or a
    // Context, which would run in place, runs from the io_context instead.
    boost::asio::post(ioc, [f = std::move(op->onfinish)]() mutable {
      Op::complete(std::move(f), osdc_errc::pool_does_not_exist, -ENOENT);
    });
    op->onfinish = Op::OnFinish();
  }
  OSDSession* s = op->session;
  if (s) {
    vesk_assert(sl && sl->mutex() == &s->lock);
    const bool lock_here = !sl->owns_lock();
    if (lock_here) sl->lock();
    _finish_op(op, 0);
    if (lock_here) sl->unlock();
  } else {
    _finish_op(op, 0);
  }
}

void Objecter::_send_linger_map_check(LingerOp* op) {
  if (check_latest_map_lingers.contains(op->linger_id)) return;
  op->get();
  check_latest_map_lingers[op->linger_id] = op;
  monitor_client->get_version("osdmap", CB_Linger_Map_Latest{this, op->linger_id});
}

void Objecter::_linger_cancel_map_check(LingerOp* op) {
  auto i = check_latest_map_lingers.find(op->linger_id);
  if (i == check_latest_map_lingers.end()) return;
  i->second->put();
  check_latest_map_lingers.erase(i);
}

void Objecter::CB_Linger_Map_Latest::operator()(bs::error_code ec, std::uint64_t latest,
                                                std::uint64_t oldest) {
  (void)oldest;
  if (no_answer(ec)) return;  // as for operations: asked again after the monitor session is back
  GatePass pass(gate);
  if (!pass) return;
  unique_lock wl(engine->rwlock);
  auto i = engine->check_latest_map_lingers.find(linger_id);
  if (i == engine->check_latest_map_lingers.end()) return;
  LingerOp* op = i->second;
  engine->check_latest_map_lingers.erase(i);
  if (op->map_dne_bound == 0) op->map_dne_bound = static_cast<epoch_t>(latest);
  bool need_unregister = false;
  engine->_check_linger_pool_dne(op, &need_unregister);
  if (need_unregister) engine->_linger_cancel(op);
  op->put();
}

void Objecter::_check_linger_pool_dne(LingerOp* op, bool* need_unregister) {
  *need_unregister = false;
  if (op->register_gen > 0) {
    op->map_dne_bound = osdmap->get_epoch();
    ldout(vct, 10) << "_check_linger_pool_dne linger_id " << op->linger_id
                   << " pool previously existed but now does not" << dendl;
  } else {
    ldout(vct, 10) << "_check_linger_pool_dne linger_id " << op->linger_id << " current "
                   << osdmap->get_epoch() << " map_dne_bound " << op->map_dne_bound << dendl;
  }
  if (op->map_dne_bound == 0) {
    _send_linger_map_check(op);
    return;
  }
  if (osdmap->get_epoch() < op->map_dne_bound) return;
  std::unique_lock wl(op->watch_lock);
  if (op->on_register_done) {
    LingerCompletion::defer(std::move(op->on_register_done), osdc_errc::pool_does_not_exist,
                            vesk::buffer::list{});
  }
  if (op->on_notify_done) {
    LingerCompletion::defer(std::move(op->on_notify_done), osdc_errc::pool_does_not_exist,
                            vesk::buffer::list{});
  }
  // An established watch has no completion left to fail: its callback is
  // the only way its caller learns that it is gone.
  _watch_ends(op, osdc_errc::pool_does_not_exist);
  *need_unregister = true;
}

void Objecter::_send_command_map_check(CommandOp* c) {
  if (check_latest_map_commands.contains(c->tid)) return;
  c->get();
  check_latest_map_commands[c->tid] = c;
  monitor_client->get_version("osdmap", CB_Command_Map_Latest{this, c->tid});
}

void Objecter::_command_cancel_map_check(CommandOp* c) {
  auto i = check_latest_map_commands.find(c->tid);
  if (i == check_latest_map_commands.end()) return;
  i->second->put();
  check_latest_map_commands.erase(i);
}

void Objecter::CB_Command_Map_Latest::operator()(bs::error_code ec, std::uint64_t latest,
                                                 std::uint64_t oldest) {
  (void)oldest;
  if (no_answer(ec)) return;
  GatePass pass(gate);
  if (!pass) return;
  unique_lock wl(engine->rwlock);
  auto i = engine->check_latest_map_commands.find(tid);
  if (i == engine->check_latest_map_commands.end()) return;
  CommandOp* c = i->second;
  engine->check_latest_map_commands.erase(i);
  if (c->map_dne_bound == 0) c->map_dne_bound = static_cast<epoch_t>(latest);
  if (c->session) {
    std::unique_lock sl(c->session->lock);
    engine->_check_command_map_dne(c);
  } else {
    engine->_check_command_map_dne(c);
  }
  c->put();
}

void Objecter::_check_command_map_dne(CommandOp* c) {
  ldout(vct, 10) << "_check_command_map_dne tid " << c->tid << " current " << osdmap->get_epoch()
                 << " map_dne_bound " << c->map_dne_bound << dendl;
  if (c->map_dne_bound == 0) {
    _send_command_map_check(c);
    return;
  }
  if (osdmap->get_epoch() < c->map_dne_bound) return;
  // A target that came back meanwhile lets the command go on.
  if (c->map_error == 0) return;
  // The command finishes with the error its targeting recorded.
  _finish_command(c, osd_error_code(c->map_error),
                  std::string(c->map_error_text ? c->map_error_text : ""), vesk::buffer::list{});
}
