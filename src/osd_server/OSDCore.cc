#include "osd_server/OSDCore.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "include/osd_ops.h"
#include "msg/Connection.h"
#include "osd_server/PGOps.h"
#include "osd_server/Watch.h"

namespace vesk::osd_server {

std::vector<OSDCore::waiter> OSDCore::set_map(std::shared_ptr<const MapView> m) {
  std::vector<waiter> ready;
  std::lock_guard l(lock);
  _expire(vesk::mono_clock::now());
  if (!m || (map_ && m->epoch() <= map_->epoch())) return ready;
  map_ = std::move(m);
  const std::uint32_t e = map_->epoch();
  std::deque<waiter> still;
  for (auto& w : waiting_) {
    if (w.op->get_map_epoch() <= e) {
      waiting_bytes_ -= w.bytes;
      ready.push_back(std::move(w));
    } else {
      still.push_back(std::move(w));
    }
  }
  waiting_.swap(still);
  return ready;
}

void OSDCore::_expire(vesk::mono_clock::time_point now) {
  while (!waiting_.empty() && now - waiting_.front().since >= wl_.timeout) {
    waiting_bytes_ -= waiting_.front().bytes;
    waiting_.pop_front();
  }
}

void OSDCore::expire_waiters(vesk::mono_clock::time_point now) {
  std::lock_guard l(lock);
  _expire(now);
}

void OSDCore::drop_waiters_of(const Connection* con) {
  std::lock_guard l(lock);
  std::erase_if(waiting_, [&](const waiter& w) {
    if (w.op->get_connection().get() != con) return false;
    waiting_bytes_ -= w.bytes;
    return true;
  });
}

std::size_t OSDCore::waiting_count() const {
  std::lock_guard l(lock);
  return waiting_.size();
}

std::uint64_t OSDCore::waiting_bytes() const {
  std::lock_guard l(lock);
  return waiting_bytes_;
}

std::shared_ptr<const MapView> OSDCore::get_map() const {
  std::lock_guard l(lock);
  return map_;
}

void OSDCore::clear_waiters() {
  std::lock_guard l(lock);
  waiting_.clear();
  waiting_bytes_ = 0;
  parked_.clear();
  blocked_.clear();
  blocks_.store(0, std::memory_order_release);
}

std::uint64_t OSDCore::block_pg(const pg_t& pg) {
  std::lock_guard l(lock);
  auto [i, added] = blocked_.try_emplace(pg, next_backoff_id_);
  if (added) ++next_backoff_id_;
  blocks_.store(blocked_.size(), std::memory_order_release);
  return i->second;
}

bool OSDCore::is_blocked(std::uint64_t id) const {
  std::lock_guard l(lock);
  return std::any_of(blocked_.begin(), blocked_.end(), [id](const auto& b) { return b.second == id; });
}

OSDCore::unblocked OSDCore::unblock_all() {
  unblocked u;
  std::lock_guard l(lock);
  for (const auto& [pg, id] : blocked_) u.blocks.emplace_back(id, pg);
  blocked_.clear();
  blocks_.store(0, std::memory_order_release);
  u.parked.assign(std::make_move_iterator(parked_.begin()), std::make_move_iterator(parked_.end()));
  parked_.clear();
  return u;
}

OSDCore::outcome OSDCore::handle(const boost::intrusive_ptr<MOSDOp>& m,
                                 const entity_addr_t& peer) {
  try {
    return handle_op(m, peer);
  } catch (const std::bad_alloc&) {
  }
  // Out of memory: the store left the object as it was; the request fails
  // alone. When even its answer finds no memory, the connection goes.
  outcome out;
  try {
    const auto map = get_map();
    out.reply = vesk::make_message<MOSDOpReply>(*m, -ENOMEM, map ? map->epoch() : 0,
                                                VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
    for (auto& o : out.reply->ops) o.outdata.clear();
    out.what = action::reply;
  } catch (const std::bad_alloc&) {
    out.what = action::bad;
  }
  return out;
}

OSDCore::outcome OSDCore::handle_op(const boost::intrusive_ptr<MOSDOp>& m,
                                  const entity_addr_t& peer) {
  outcome out;
  std::shared_ptr<const MapView> map;
  {
    std::lock_guard l(lock);
    // The clock is read only when something waits: most requests find
    // nothing held.
    if (!waiting_.empty()) _expire(vesk::mono_clock::now());
    map = map_;
    if (!map || m->get_map_epoch() > map->epoch()) {
      // Held whole until its map comes, so bounded by what it holds too.
      const std::uint64_t bytes = std::uint64_t{m->get_payload().length()} +
                                  m->get_middle().length() + m->get_data().length();
      if (waiting_.size() >= wl_.max_ops || bytes > wl_.max_bytes ||
          waiting_bytes_ > wl_.max_bytes - bytes) {
        return out;  // drop
      }
      waiting_.push_back(waiter{m, peer, bytes, vesk::mono_clock::now()});
      waiting_bytes_ += bytes;
      out.what = action::wait;
      return out;
    }
  }
  if (m->get_map_epoch() < map->epoch()) out.client_epoch = m->get_map_epoch();
  // Which group the request belongs to is this OSD's to decide, from its own
  // map: the client's choice only names the pool and the object's hash.
  const auto pg = map->pg_of(m->get_raw_pg());
  if (!pg) return out;  // drop
  // Balanced and localized reads go to any acting member; the store is
  // shared, so a replica reads what the primary would.
  const auto flags = m->get_flags();
  const bool replica_read = map->primary_of(*pg) != whoami_;
  if (replica_read &&
      (!(flags & (VESK_OSD_FLAG_BALANCE_READS | VESK_OSD_FLAG_LOCALIZE_READS)) ||
       (flags & VESK_OSD_FLAG_WRITE) || !map->is_acting(*pg, whoami_))) {
    return out;  // drop
  }
  // Blocks are rare (a test hook): without any, the lock is not taken again.
  // A block set before this request arrived is seen: block_pg publishes it
  // before it returns.
  if (blocks_.load(std::memory_order_acquire) != 0) {
    std::lock_guard l(lock);
    if (auto b = blocked_.find(*pg); b != blocked_.end()) {
      if (parked_.size() >= wl_.max_ops) return out;  // drop
      parked_.push_back(waiter{m, peer});
      out.what = action::park;
      out.backoff_id = b->second;
      out.backoff_pg = *pg;
      return out;
    }
  }

  try {
    m->finish_decode();
  } catch (const vesk::buffer::error&) {
    // Ops whose lengths claim more input than the request carries fail the
    // request; anything else that does not decode condemns the connection.
    std::uint64_t claimed = 0;
    for (const auto& o : m->ops) claimed += o.op.payload_len;
    if (m->ops.empty() || claimed <= m->get_data().length()) {
      out.what = action::bad;
      return out;
    }
    out.what = action::reply;
    out.reply = vesk::make_message<MOSDOpReply>(*m, -EINVAL, map->epoch(), VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
    return out;
  }

  const std::uint32_t epoch = map->epoch();
  if (map->is_blocklisted(peer)) {
    out.what = action::reply;
    out.reply = vesk::make_message<MOSDOpReply>(*m, -ESHUTDOWN, epoch, VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
    return out;
  }
  // A replica serves only reads: a write must go through the primary.
  if (replica_read && ops_may_write(std::span<const OSDOp>(m->ops.data(), m->ops.size()))) {
    return out;  // drop
  }
  if (faults_ && faults_->armed()) {
    const std::string& name = m->get_hobj().oid.name;
    if (faults_->take_eagain(name)) {
      out.what = action::reply;
      out.reply = vesk::make_message<MOSDOpReply>(*m, -EAGAIN, epoch, VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
      return out;
    }
    if (auto where = faults_->take_redirect(name)) {
      out.what = action::reply;
      out.reply = vesk::make_message<MOSDOpReply>(*m, 0, epoch, VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
      out.reply->set_redirect(*where, object_t());
      return out;
    }
  }

  const hobject_t& ho = m->get_hobj();
  StoreRequest req;
  req.pool = ho.pool;
  req.object.nspace = ho.name_space;
  req.object.name = ho.oid.name;
  req.object.key = ho.get_key();
  req.pg = *pg;
  req.reqid = m->get_reqid();
  // The sender's part of the key is who the handshake proved it to be, never
  // a name the request carries: two clients cannot share an answer.
  if (const auto con = m->get_connection())
    req.reqid.name = entity_name_t(static_cast<std::uint8_t>(con->get_peer_type()), con->get_peer_id());
  req.flags = static_cast<std::uint32_t>(m->get_flags());
  const auto mt = m->get_mtime();
  req.mtime_ns = std::uint64_t{mt.sec} * 1000000000ull + mt.nsec;
  req.hash = ho.get_hash();

  if (is_pg_request(*m)) {
    out.what = action::reply;
    out.reply = serve_pg_request(store_, *map, *pg, *m, epoch);
    return out;
  }

  if (watches_ && std::any_of(m->ops.begin(), m->ops.end(),
                              [](const OSDOp& o) { return WatchTable::serves(o.op.op); })) {
    out.what = action::reply;
    out.reply = serve_watch_request(*watches_, store_, *m, req, peer, epoch, out.after_reply);
    return out;
  }

  const std::span<OSDOp> ops(m->ops.data(), m->ops.size());
  StoreOutcome so;
  if (m->get_snapid() != VESK_NOSNAP || has_list_snaps(ops)) {
    // Reads at a snapshot, and snapshot listings, are answered from the clones.
    so.result = execute_at_snap(store_.snaps(), store_, req.pool, req.object, m->get_snapid(), ops);
    so.user_version = store_.get(req.pool, req.object).user_version;
  } else {
    if ((req.flags & VESK_OSD_FLAG_WRITE) || ops_may_write(ops)) {
      const auto& snaps = m->get_snaps();
      so.result = store_.snaps().before_write(store_, req.pool, req.object,
                                              m->get_snap_seq().val,
                                              std::span<const snapid_t>(snaps.data(), snaps.size()));
    }
    // The prepared state must not outlive this request, even when the store
    // throws: another request's call could otherwise restore it elsewhere.
    struct rollback_scope {
      ~rollback_scope() { finish_rollback(); }
    } scope;
    if (so.result == 0 && has_rollback(ops)) {
      so.result = prepare_rollback(store_.snaps(), store_, req.pool, req.object, ops);
    }
    if (so.result == 0) so = store_.execute(req, ops);
  }

  auto reply =
      vesk::make_message<MOSDOpReply>(*m, so.result, epoch, VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
  reply->user_version = so.user_version;
  for (std::size_t i = 0; i < reply->ops.size() && i < m->ops.size(); ++i) {
    reply->ops[i].rval = m->ops[i].rval;
    reply->ops[i].outdata = std::move(m->ops[i].outdata);
  }
  out.what = action::reply;
  out.reply = std::move(reply);
  return out;
}

}  // namespace vesk::osd_server
