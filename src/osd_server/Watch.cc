#include "osd_server/Watch.h"

#include <algorithm>
#include <cerrno>

#include "include/encoding.h"
#include "include/osd_ops.h"

namespace vesk::osd_server {

namespace {

void default_send(const ConnectionRef& con, boost::intrusive_ptr<MWatchNotify> m) {
  if (con) con->send_message2(std::move(m));
}

}  // namespace

WatchTable::WatchTable() : WatchTable(Limits{}) {}

WatchTable::WatchTable(Limits limits, SendFn send)
    : limits_(limits), send_(send ? std::move(send) : SendFn(default_send)) {}

WatchTable::~WatchTable() {
  {
    std::lock_guard l(thread_lock);
    stopping_ = true;
  }
  thread_cond.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WatchTable::start() {
  // Every OSD of the daemon calls it; the first one starts the thread.
  std::lock_guard l(thread_lock);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run_thread(); });
}

void WatchTable::run_thread() {
  std::unique_lock l(thread_lock);
  while (!stopping_) {
    thread_cond.wait_for(l, limits_.tick);
    if (stopping_) break;
    l.unlock();
    expire(clock::now());
    l.lock();
  }
}

bool WatchTable::serves(int op) noexcept {
  switch (op) {
    case VESK_OSD_OP_WATCH:
    case VESK_OSD_OP_NOTIFY:
    case VESK_OSD_OP_NOTIFY_ACK:
    case VESK_OSD_OP_LIST_WATCHERS:
      return true;
    default:
      return false;
  }
}

int WatchTable::run(const Object& obj, std::uint64_t ver, const Caller& who, OSDOp& op,
                    std::vector<std::function<void()>>& after) {
  Outbox out;
  int r;
  try {
    switch (static_cast<int>(op.op.op)) {
      case VESK_OSD_OP_WATCH: r = watch_op(obj, who, op, out); break;
      case VESK_OSD_OP_NOTIFY: r = notify_op(obj, ver, who, op, out); break;
      case VESK_OSD_OP_NOTIFY_ACK: r = ack_op(who, op, out); break;
      case VESK_OSD_OP_LIST_WATCHERS: r = list_op(obj, op); break;
      default: r = -EOPNOTSUPP; break;
    }
  } catch (const vesk::buffer::error&) {
    r = -EINVAL;
  } catch (const std::bad_alloc&) {
    // The op took back what it began; nothing of it is sent.
    out.clear();
    r = -ENOMEM;
  }
  if (!out.empty()) {
    after.emplace_back([this, out = std::move(out)]() mutable { send_all(out); });
  }
  return r;
}

void WatchTable::send_all(Outbox& out) {
  for (auto& [con, m] : out) send_(con, std::move(m));
  out.clear();
}

int WatchTable::watch_op(const Object& obj, const Caller& who, OSDOp& op, Outbox& out) {
  const auto& a = op.op.watch;
  const WatcherId id(static_cast<std::uint64_t>(who.name.num), a.cookie);
  const auto now = clock::now();
  std::lock_guard l(lock);
  switch (a.op) {
    case VESK_OSD_WATCH_OP_WATCH: {
      auto& ws = watches_[obj];
      auto [i, added] = ws.try_emplace(id);
      if (added && ws.size() > limits_.max_watchers_per_object) {
        ws.erase(i);
        if (ws.empty()) watches_.erase(obj);
        return -ENOSPC;
      }
      Watch& w = i->second;
      const std::uint32_t t = a.timeout;
      w.timeout_seconds = t ? t : static_cast<std::uint32_t>(limits_.default_watch_timeout.count());
      w.name = who.name;
      w.addr = who.addr;
      w.con = who.con;
      w.expires = now + std::chrono::seconds(w.timeout_seconds);
      return 0;
    }
    case VESK_OSD_WATCH_OP_RECONNECT:
    case VESK_OSD_WATCH_OP_PING: {
      auto o = watches_.find(obj);
      if (o == watches_.end()) return -ENOTCONN;
      auto i = o->second.find(id);
      if (i == o->second.end()) return -ENOTCONN;
      Watch& w = i->second;
      w.expires = now + std::chrono::seconds(w.timeout_seconds);
      if (a.op == VESK_OSD_WATCH_OP_RECONNECT) {
        w.gen = a.gen;
        w.addr = who.addr;
        w.con = who.con;
        _resend_pending(obj, id, w, out);
      } else if (who.con && who.con != w.con) {
        // A ping on another connection than the watch's: the client moved
        // without telling; its events go where it is now.
        w.con = who.con;
        w.addr = who.addr;
      }
      return 0;
    }
    case VESK_OSD_WATCH_OP_UNWATCH: {
      auto o = watches_.find(obj);
      if (o != watches_.end()) {
        o->second.erase(id);
        if (o->second.empty()) watches_.erase(o);
      }
      _gone(obj, id, out);
      return 0;
    }
    default:
      return -EINVAL;
  }
}

void WatchTable::_gone(const Object& obj, const WatcherId& w, Outbox& out) {
  // A notify that waited only for this watcher is done.
  for (auto n = notifies_.begin(); n != notifies_.end();) {
    auto cur = n++;
    if (cur->second.obj == obj && cur->second.pending.erase(w) && cur->second.pending.empty()) {
      _complete(cur, 0, out);
    }
  }
}

void WatchTable::_resend_pending(const Object& obj, const WatcherId& w, const Watch& watch,
                                 Outbox& out) {
  for (auto& [nid, n] : notifies_) {
    if (n.obj == obj && n.pending.contains(w)) {
      out.emplace_back(watch.con,
                       vesk::make_message<MWatchNotify>(w.second, n.ver, nid,
                                                        VESK_WATCH_EVENT_NOTIFY, n.payload,
                                                        n.notifier_id));
    }
  }
}

// notify input := u32 version, u32 timeout in milliseconds, u32 length,
//                 length bytes of payload
int WatchTable::notify_op(const Object& obj, std::uint64_t ver, const Caller& who, OSDOp& op,
                          Outbox& out) {
  auto p = op.indata.cbegin();
  std::uint32_t version, timeout_ms;
  vesk::buffer::list payload;
  vesk::decode(version, p);
  vesk::decode(timeout_ms, p);
  vesk::decode(payload, p);  // its length is checked against what is left
  (void)version;
  const auto timeout = std::min(timeout_ms ? std::chrono::milliseconds(timeout_ms)
                                           : limits_.default_notify_timeout,
                                limits_.max_notify_timeout);
  // Held in one buffer of its own: a slice would keep the whole request it
  // came in.
  const std::uint64_t bytes = payload.length();
  if (payload.get_num_buffers() != 0) {
    vesk::buffer::ptr copy;
    payload.cbegin().copy_deep(bytes, copy);
    payload.clear();
    payload.push_back(std::move(copy));
  }

  std::lock_guard l(lock);
  if (notifies_.size() >= limits_.max_notifies) return -EBUSY;
  const auto o = watches_.find(obj);
  const std::uint64_t watchers = o == watches_.end() ? 0 : o->second.size();
  if (watchers != 0 && bytes > limits_.max_notify_fanout_bytes / watchers) return -E2BIG;
  if (bytes > limits_.max_notify_bytes || notify_bytes_ > limits_.max_notify_bytes - bytes) {
    return -EBUSY;
  }
  if (quota_ && !quota_->take(bytes)) return -ENOSPC;
  const std::uint64_t nid = next_notify_id_++;
  auto i = notifies_.try_emplace(nid).first;
  notify_bytes_ += bytes;
  Notify& n = i->second;
  n.obj = obj;
  n.ver = ver;
  n.notifier = who.con;
  n.notifier_cookie = op.op.notify.cookie;
  n.notifier_id = static_cast<std::uint64_t>(who.name.num);
  n.payload = std::move(payload);
  n.deadline = clock::now() + timeout;
  try {
    if (o != watches_.end()) {
      for (const auto& [id, w] : o->second) {
        n.pending.insert(id);
        out.emplace_back(w.con,
                         vesk::make_message<MWatchNotify>(id.second, ver, nid,
                                                          VESK_WATCH_EVENT_NOTIFY, n.payload,
                                                          n.notifier_id));
      }
    }
    vesk::encode(nid, op.outdata);
  } catch (...) {
    out.clear();
    _erase(i);
    throw;
  }
  if (n.pending.empty()) _complete(i, 0, out);
  return 0;
}

void WatchTable::_erase(std::map<std::uint64_t, Notify>::iterator i) {
  const std::uint64_t bytes = i->second.payload.length();
  notify_bytes_ -= bytes;
  if (quota_) quota_->give_back(bytes);
  notifies_.erase(i);
}

void WatchTable::forget_notifier(const Connection* con) {
  std::lock_guard l(lock);
  for (auto n = notifies_.begin(); n != notifies_.end();) {
    auto cur = n++;
    if (cur->second.notifier.get() == con) _erase(cur);
  }
}

// notify-ack input := u64 notify id, u64 cookie, u32 length, length bytes
// of reply (the reply may be left out entirely)
int WatchTable::ack_op(const Caller& who, OSDOp& op, Outbox& out) {
  auto p = op.indata.cbegin();
  std::uint64_t nid, cookie;
  vesk::buffer::list reply;
  vesk::decode(nid, p);
  vesk::decode(cookie, p);
  if (p.get_remaining()) vesk::decode(reply, p);
  const WatcherId id(static_cast<std::uint64_t>(who.name.num), cookie);

  std::lock_guard l(lock);
  auto i = notifies_.find(nid);
  if (i == notifies_.end()) return -ENOENT;
  Notify& n = i->second;
  if (!n.pending.erase(id)) return n.acks.contains(id) ? 0 : -ENOENT;
  n.acks.emplace(id, std::move(reply));
  if (n.pending.empty()) _complete(i, 0, out);
  return 0;
}

int WatchTable::list_op(const Object& obj, OSDOp& op) {
  obj_list_watch_response_t resp;
  {
    std::lock_guard l(lock);
    if (auto o = watches_.find(obj); o != watches_.end()) {
      for (const auto& [id, w] : o->second) {
        resp.entries.emplace_back(w.name, id.second, w.timeout_seconds, w.addr);
      }
    }
  }
  resp.encode(op.outdata);
  return 0;
}

// notify replies :=
//    u32 n, n times (u64 client id, u64 cookie, u32 length, length bytes)
//    u32 m, m times (u64 client id, u64 cookie)
void WatchTable::_complete(std::map<std::uint64_t, Notify>::iterator i, int r, Outbox& out) {
  Notify& n = i->second;
  vesk::buffer::list data;
  vesk::encode(static_cast<std::uint32_t>(n.acks.size()), data);
  for (auto& [id, reply] : n.acks) {
    vesk::encode(id.first, data);
    vesk::encode(id.second, data);
    vesk::encode(reply, data);
  }
  vesk::encode(static_cast<std::uint32_t>(n.pending.size()), data);
  for (const auto& id : n.pending) {
    vesk::encode(id.first, data);
    vesk::encode(id.second, data);
  }
  auto m = vesk::make_message<MWatchNotify>(
      n.notifier_cookie, n.ver, i->first, VESK_WATCH_EVENT_NOTIFY_COMPLETE, vesk::buffer::list(),
      n.notifier_id);
  m->return_code = r;
  m->set_data(std::move(data));
  out.emplace_back(std::move(n.notifier), std::move(m));
  _erase(i);
}

void WatchTable::expire(clock::time_point now) {
  Outbox out;
  {
    std::lock_guard l(lock);
    std::vector<std::pair<Object, WatcherId>> gone;
    for (auto o = watches_.begin(); o != watches_.end();) {
      for (auto w = o->second.begin(); w != o->second.end();) {
        if (w->second.expires <= now) {
          out.emplace_back(w->second.con, vesk::make_message<MWatchNotify>(
                                              w->first.second, 0, 0,
                                              VESK_WATCH_EVENT_DISCONNECT, vesk::buffer::list()));
          gone.emplace_back(o->first, w->first);
          w = o->second.erase(w);
        } else {
          ++w;
        }
      }
      o = o->second.empty() ? watches_.erase(o) : std::next(o);
    }
    // Their notifies can no longer reach them.
    for (const auto& [obj, w] : gone) _gone(obj, w, out);
    for (auto n = notifies_.begin(); n != notifies_.end();) {
      auto cur = n++;
      if (cur->second.deadline <= now) _complete(cur, -ETIMEDOUT, out);
    }
  }
  send_all(out);
}

std::size_t WatchTable::watcher_count(const Object& obj) const {
  std::lock_guard l(lock);
  auto o = watches_.find(obj);
  return o == watches_.end() ? 0 : o->second.size();
}

std::size_t WatchTable::notify_count() const {
  std::lock_guard l(lock);
  return notifies_.size();
}

std::uint64_t WatchTable::notify_bytes() const {
  std::lock_guard l(lock);
  return notify_bytes_;
}

boost::intrusive_ptr<MOSDOpReply> serve_watch_request(WatchTable& table, ObjectStore& store,
                                                      MOSDOp& m, const StoreRequest& req,
                                                      const entity_addr_t& peer,
                                                      std::uint32_t epoch,
                                                      std::vector<std::function<void()>>& after) {
  StoreRequest probe = req;
  probe.flags = 0;
  probe.reqid = osd_reqid_t();
  OSDOp st;
  st.op.op = VESK_OSD_OP_STAT;
  const StoreOutcome so = store.execute(probe, std::span<OSDOp>(&st, 1));
  int result = so.result;
  for (auto& o : m.ops) {
    o.rval = 0;
    o.outdata.clear();
  }
  if (result == 0) {
    const WatchTable::Caller who{m.get_source(), peer, m.get_connection()};
    const WatchTable::Object obj{req.pool, req.object};
    for (auto& o : m.ops) {
      int r = WatchTable::serves(o.op.op) ? table.run(obj, so.user_version, who, o, after)
                                           : -EOPNOTSUPP;
      if (r < 0) {
        o.outdata.clear();
        if (!(o.op.flags & VESK_OSD_OP_FLAG_FAILOK)) {
          o.rval = r;
          result = r;
          break;
        }
      }
      o.rval = r;
    }
  }
  auto reply = vesk::make_message<MOSDOpReply>(m, result, epoch,
                                               VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
  reply->user_version = so.user_version;
  for (std::size_t i = 0; i < reply->ops.size() && i < m.ops.size(); ++i) {
    reply->ops[i].rval = m.ops[i].rval;
    reply->ops[i].outdata = std::move(m.ops[i].outdata);
  }
  return reply;
}

}  // namespace vesk::osd_server
