/*
 * Connects an OSD endpoint to the state it shares with the daemon's other OSDs, feeds it cluster
 * maps, and offers test hooks that act on running endpoints. The factory set by
 * register_osd_service creates the shared state for the first OSD and hands the same state to
 * later ones. start brings the endpoint up, hooks it to the monitor and boots it; from then on
 * handle_map takes each published epoch through history, snapshot trimming and pool update before
 * the endpoint sees it. shutdown and handle_map share a lock, so a map that comes after the stop
 * is dropped.
 */
#include "osd_server/OSD.h"

#include <cerrno>

#include <fmt/format.h>

#include "cls/fifo/cls_fifo.h"
#include "cluster/monitor.h"
#include "common/vesk_context.h"
#include "osd_server/ClassContext.h"

namespace vesk::osd_server {

StoreLimits store_limits_from(vesk::common::VeskContext* vct) {
  StoreLimits l;
  const auto& c = vct->_conf;
  l.max_object_name_len =
      static_cast<std::uint32_t>(c.get_val<std::uint64_t>("osd_max_object_name_len"));
  l.max_namespace_len =
      static_cast<std::uint32_t>(c.get_val<std::uint64_t>("osd_max_object_namespace_len"));
  l.max_attr_name_len =
      static_cast<std::uint32_t>(c.get_val<std::uint64_t>("osd_max_attr_name_len"));
  l.max_object_size = c.get_val<std::uint64_t>("osd_max_object_size");
  l.max_omap_entries_per_request = c.get_val<std::uint64_t>("osd_max_omap_entries_per_request");
  l.max_ops_per_request = c.get_val<std::uint64_t>("osd_max_ops_per_request");
  l.max_request_output = c.get_val<std::uint64_t>("osd_max_request_output");
  l.max_store_bytes = c.get_val<std::uint64_t>("osd_store_max_bytes");
  return l;
}

WatchTable::Limits watch_limits_from(vesk::common::VeskContext* vct) {
  WatchTable::Limits l;
  const auto& c = vct->_conf;
  l.max_watch_timeout = c.get_val<std::chrono::seconds>("osd_max_watch_timeout");
  l.max_notify_timeout = c.get_val<std::chrono::seconds>("osd_max_notify_timeout");
  l.max_notify_bytes = c.get_val<std::uint64_t>("osd_max_notify_bytes");
  l.max_notify_fanout_bytes = c.get_val<std::uint64_t>("osd_max_notify_fanout_bytes");
  return l;
}

// The endpoint's arguments read shared_, and members are initialised in declaration order, so
// shared_ must stay declared ahead of endpoint_. The waiting limits belong to this endpoint alone,
// while the store is shared.
OSD::OSD(vesk::common::VeskContext* vct, int id, std::shared_ptr<OSDShared> shared)
    : shared_(std::move(shared)),
      endpoint_(vct, id, shared_->store,
                OSDCore::waiting_limits{
                    .max_ops = vct->_conf.get_val<std::uint64_t>("osd_max_waiting_ops"),
                    .max_bytes = vct->_conf.get_val<std::uint64_t>("osd_max_waiting_bytes"),
                    .timeout = vct->_conf.get_val<std::chrono::seconds>("osd_waiting_op_timeout")}) {
  // The endpoint gets plain pointers into the shared state; shared_ keeps that state alive for as
  // long as this OSD exists.
  endpoint_.set_map_history(&shared_->history);
  endpoint_.set_faults(&shared_->faults);
  endpoint_.set_watches(&shared_->watches);
  endpoint_.set_backlog(&shared_->backlog);
  shared_->watches.start();
}

OSD::~OSD() { shutdown(); }

// The order matters: the endpoint must be up before its addresses are given to the monitor, and
// the listener must be in place before osd_boot, so that an epoch published because of the boot
// reaches handle_map. If the endpoint fails to come up, nothing has been registered.
int OSD::start(vesk::cluster::Monitor& mon) {
  if (int r = endpoint_.up(); r < 0) return r;
  shared_->hooks.add(endpoint_.id(), &endpoint_);
  mon.set_osd_test_hooks(&shared_->hooks);
  mon.set_stats_source(&shared_->stats);
  mon.add_map_listener(
      [this](std::uint32_t e, const vesk::buffer::list& full, const vesk::buffer::list& inc) {
        handle_map(e, full, inc);
      });
  return mon.osd_boot(endpoint_.id(), endpoint_.get_addrs());
}

void OSD::shutdown() {
  // Hooks run under the lock that remove takes, so once this returns no hook is using the endpoint
  // and none can find it again.
  shared_->hooks.remove(endpoint_.id());
  std::lock_guard l(lock);
  stopped_ = true;
  endpoint_.down();
}

void OSD::handle_map(std::uint32_t epoch, const vesk::buffer::list& full,
                     const vesk::buffer::list& inc) {
  // The shared map tracker is consulted before this OSD's own lock is taken. A null result means
  // there is no map to apply, and the epoch ends here.
  std::shared_ptr<const OSDMap> m = shared_->maps.follow(epoch, full, inc);
  if (!m) return;
  std::lock_guard l(lock);
  if (stopped_) return;
  // Known before the endpoint works with the epoch, so that it can hand the
  // epoch to clients that are behind.
  shared_->history.add(epoch, m->get_fsid(), inc, m);
  // Clones serving only removed snapshots go.
  for (const auto& [pool, removed] : m->get_removed_snaps_queue()) {
    shared_->store.snaps().trim(pool, [&removed](std::uint64_t s) {
      for (const auto& [start, len] : removed) {
        // Each range is half-open: start 5 with length 3 covers 5, 6 and 7, while 8 gives 8 - 5 =
        // 3 and falls outside. Testing s >= start first keeps the unsigned subtraction from
        // wrapping, and subtracting avoids a start + len that could overflow.
        if (s >= start.val && s - start.val < len.val) return true;
      }
      return false;
    });
  }
  pools_.update(*m, shared_->store);
  // The map is moved away last because the trimming and the pool update above still read from it.
  apply_osdmap(endpoint_, std::move(m));
}

void OSDTestHooks::add(int id, OSDEndpoint* osd) {
  std::lock_guard l(lock);
  // The table does not own the endpoint, so remove has to run before the endpoint goes away.
  // Adding an id again replaces its pointer.
  osds_[id] = osd;
}

void OSDTestHooks::remove(int id) {
  std::lock_guard l(lock);
  osds_.erase(id);
}

// Looks up the endpoint and runs fn on it while holding the lock, which keeps remove, and with it
// the OSD's shutdown, waiting until fn is done. For an id that is not registered, fn is not run,
// rs says so and the result is -ENOENT.
template <class Fn>
int OSDTestHooks::with_osd(int id, std::string& rs, Fn&& fn) {
  std::lock_guard l(lock);
  auto i = osds_.find(id);
  if (i == osds_.end()) {
    rs = fmt::format("osd.{} does not run here", id);
    return -ENOENT;
  }
  fn(*i->second);
  return 0;
}

int OSDTestHooks::hold_replies(int osd, std::optional<std::string> oid, std::string& rs) {
  return with_osd(osd, rs, [&](OSDEndpoint& e) {
    // The text is built before oid is moved into the endpoint. Without an oid the hold is not
    // limited to one object.
    rs = oid ? fmt::format("osd.{} holds its replies for {}", osd, *oid)
             : fmt::format("osd.{} holds its replies", osd);
    e.hold_replies(std::move(oid));
  });
}

int OSDTestHooks::release_replies(int osd, std::string& rs) {
  return with_osd(osd, rs, [&](OSDEndpoint& e) {
    // The release itself happens inside the argument list; its return value is the count reported.
    rs = fmt::format("osd.{} sent {} held replies", osd, e.release_replies());
  });
}

int OSDTestHooks::drop_connections(int osd, std::uint64_t global_id, std::string& rs) {
  return with_osd(osd, rs, [&](OSDEndpoint& e) {
    rs = fmt::format("osd.{} closed {} connections of client.{}", osd,
                     e.drop_connections(global_id), global_id);
  });
}

int OSDTestHooks::next_eagain(std::string oid, std::string& rs) {
  rs = fmt::format("the next request for {} answers -EAGAIN", oid);
  faults_.arm_eagain(std::move(oid));
  return 0;
}

int OSDTestHooks::next_redirect(std::string oid, std::int64_t pool, std::string key,
                                std::string nspace, std::string& rs) {
  rs = fmt::format("the next request for {} is redirected to pool {}", oid, pool);
  faults_.arm_redirect(std::move(oid), object_locator_t(pool, std::move(key), std::move(nspace)));
  return 0;
}

int OSDTestHooks::fail_calls(std::string cls, std::string method, std::uint32_t count, int err,
                             std::string& rs) {
  rs = fmt::format("the next {} calls of {}.{} answer {}", count, cls, method, err);
  faults_.fail_calls(std::move(cls), std::move(method), count, err);
  return 0;
}

int OSDTestHooks::backoff_block(int osd, std::int64_t pool, std::uint32_t seed, std::string& rs) {
  return with_osd(osd, rs, [&](OSDEndpoint& e) {
    const auto id = e.backoff_block(pg_t(seed, static_cast<std::uint64_t>(pool)));
    // The seed is printed in hexadecimal after the decimal pool id, so seed 26 of pool 3 reads
    // 3.1a.
    rs = fmt::format("osd.{} blocks {}.{:x} (backoff {})", osd, pool, seed, id);
  });
}

int OSDTestHooks::backoff_unblock(int osd, std::string& rs) {
  return with_osd(osd, rs, [&](OSDEndpoint& e) {
    rs = fmt::format("osd.{} lifted {} blocks", osd, e.backoff_unblock());
  });
}

int OSDTestHooks::delay_ping_replies(int osd, std::int64_t ms, std::string& rs) {
  return with_osd(osd, rs, [&](OSDEndpoint& e) {
    e.delay_ping_replies(std::chrono::milliseconds(ms));
    rs = ms ? fmt::format("osd.{} answers watch pings {} ms late", osd, ms)
            : fmt::format("osd.{} answers watch pings at once", osd);
  });
}

void register_osd_service() {
  // The shared state lives in the lambda's own capture, and mutable lets the first call fill it
  // in.
  vesk::cluster::registered_osd_service_factory() =
      [shared = std::shared_ptr<OSDShared>()](
          vesk::common::VeskContext* vct, int id) mutable -> std::unique_ptr<vesk::cluster::OSDService> {
    // The store, history and watch limits are taken from the context of the first OSD; later
    // contexts configure only their own endpoints. The class handler set below captures no
    // shared_ptr, because the store that keeps it is itself part of the shared state and would
    // then hold that state alive for good.
    if (!shared) {
      shared = std::make_shared<OSDShared>(
          store_limits_from(vct), vct->_conf.get_val<std::uint64_t>("mon_max_kept_epochs"),
          watch_limits_from(vct), vct->_conf.get_val<std::uint64_t>("osd_max_queued_reply_bytes"));
      talvo::cls::fifo::class_options opts;
      opts.max_list_entries =
          static_cast<std::uint32_t>(vct->_conf.get_val<std::uint64_t>("osd_fifo_max_list_entries"));
      talvo::cls::fifo::register_class(shared->classes, opts);
      // Calls pass the injected failures (test hooks) first.
      shared->store.set_class_handler(
          [calls = registry_dispatcher(shared->classes), faults = &shared->faults](
              ObjectTxn& txn, std::string_view cls, std::string_view method,
              const vesk::buffer::list& in, vesk::buffer::list& out) {
            // An injected failure returns before any method has run, so the call leaves the
            // transaction untouched. It takes precedence over rollback_class too.
            if (auto err = faults->take_call_failure(cls, method)) return *err;
            // This class is answered here and does not reach the registry; the method name and
            // input play no part.
            if (cls == rollback_class) return rollback_call(txn);
            return calls(txn, cls, method, in, out);
          });
    }
    return std::make_unique<OSD>(vct, id, shared);
  };
}

}  // namespace vesk::osd_server
