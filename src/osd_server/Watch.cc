/*
 * Registers watches on objects, fans notifies out to the watchers and gathers their acks until a
 * completion goes back to the notifier. serve_watch_request checks the object and passes each op
 * to run(), which changes the table under its lock and collects messages in an outbox that is sent
 * later, with the lock released. A notify ends when its last watcher answers or goes away, when
 * its deadline passes, or when its notifier's connection closes. The same watches are indexed by
 * object, deadline, connection and awaited notify, and these indexes must change together.
 */
#include "osd_server/Watch.h"

#include <algorithm>
#include <cerrno>

#include "include/encoding.h"
#include "include/osd_ops.h"

namespace vesk::osd_server {

namespace {

// A watch registered without a connection still gets a session, under a null key, so con may be
// null here and the event is dropped.
void default_send(const ConnectionRef& con, boost::intrusive_ptr<MWatchNotify> m) {
  if (con) con->send_message2(std::move(m));
}

// What the allocator and a tree's links add to each node of a std::map.
constexpr std::uint64_t map_node_overhead = 6 * sizeof(void*);

// What an event holds while queued besides the bytes it carries: the
// message, its encoded header in an append buffer of its own, and the
// segments that share the payload. Checked against the heap in the tests.
constexpr std::uint64_t event_overhead = 1024;

// Watches expired, or notifies timed out, under one hold of the lock.
constexpr std::size_t expire_batch = 1024;

}  // namespace

// Counts a whole session node for each watch, as the watch may be alone on its connection. The sum
// is the same for all watches, so what _remove gives back equals what watch_op took.
std::uint64_t WatchTable::watch_charge() noexcept {
  return map_node_overhead + sizeof(std::pair<const WatcherId, Watch>) + map_node_overhead +
         sizeof(std::pair<const Connection* const, Session>);
}

std::uint64_t WatchTable::object_charge(const Object& obj) noexcept {
  // Each name on the heap costs the allocator's own words besides.
  const auto& k = obj.key;
  // Depends on nothing but the key's lengths, so the figure worked out again when the last watch
  // goes matches the one charged with the first.
  const std::uint64_t names = k.nspace.size() + k.key.size() + k.name.size() + 3 * map_node_overhead;
  return map_node_overhead + sizeof(std::pair<const Object, std::map<WatcherId, Watch>>) + names;
}

std::uint64_t WatchTable::event_bytes(std::uint64_t payload) noexcept { return event_overhead + payload; }

std::uint64_t WatchTable::event_bytes(const MWatchNotify& m) noexcept {
  return event_bytes(std::uint64_t{m.bl.length()} + m.get_data().length());
}

WatchTable::WatchTable() : WatchTable(Limits{}) {}

WatchTable::WatchTable(Limits limits, SendFn send)
    : limits_(limits), send_(send ? std::move(send) : SendFn(default_send)) {}

WatchTable::~WatchTable() {
  {
    // Released before the join: the thread needs thread_lock to wake from its wait and see
    // stopping_.
    std::lock_guard l(thread_lock);
    stopping_ = true;
  }
  thread_cond.notify_all();
  if (thread_.joinable()) thread_.join();
  // The intrusive indexes let go of the watches before the watches go.
  deadlines_.clear();
  for (auto& [con, s] : sessions_) s.watches.clear();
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
    // An early wakeup without stopping_ does no harm: expire() just finds less to do.
    if (stopping_) break;
    // The scan runs without thread_lock, so start() and the destructor are not held up by it. A
    // stop signalled meanwhile is seen by the loop's condition.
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

// Turns exceptions into results: a truncated input gives -EINVAL and a failed allocation -ENOMEM.
// The handlers queue their messages in out, and the closure added to after sends them.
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
    // The closure holds this, so the table must still be there when after is run.
    after.emplace_back([this, out = std::move(out)]() mutable { send_all(out); });
  }
  return r;
}

void WatchTable::send_all(Outbox& out) {
  for (auto& [con, m] : out) send_(con, std::move(m));
  out.clear();
}

// Caps what the client asked for: with the default limits, 600 seconds becomes 300 here and 30 in
// _reconnect_window, while 10 stays 10 in both.
WatchTable::clock::duration WatchTable::_timeout(const Watch& w) const {
  return std::min<clock::duration>(std::chrono::seconds(w.timeout_seconds), limits_.max_watch_timeout);
}

WatchTable::clock::duration WatchTable::_reconnect_window(const Watch& w) const {
  return std::min<clock::duration>(_timeout(w), limits_.default_watch_timeout);
}

void WatchTable::_set_expiry(Watch& w, clock::time_point t) {
  // The set is ordered by expires, so w must be unlinked before the value changes, or the order
  // would break. A new watch is not linked yet.
  if (w.by_deadline.is_linked()) deadlines_.erase(deadlines_.iterator_to(w));
  w.expires = t;
  deadlines_.insert(w);
}

void WatchTable::_attach(Watch& w, const ConnectionRef& con) {
  // Nothing moves when w is already on con, which is the usual case for a repeated registration.
  if (w.session && w.session->con == con) return;
  // Found or made before anything changes, so that running out of memory
  // leaves w where it was.
  auto [s, added] = sessions_.try_emplace(con.get());
  if (added) {
    s->second.con = con;
    // A connection that closed before the table heard of it is not told so
    // later.
    s->second.closed = con && !con->is_connected();
  }
  _detach(w);
  w.session = &s->second;
  s->second.watches.push_back(w);
}

void WatchTable::_detach(Watch& w) {
  if (!w.session) return;
  Session& s = *w.session;
  s.watches.erase(s.watches.iterator_to(w));
  w.session = nullptr;
  // A session lives only as long as it has watches. Until then its reference keeps the connection
  // alive, so the pointer used as the key cannot come to mean another connection.
  if (s.watches.empty()) sessions_.erase(s.con.get());
}

void WatchTable::_send_to(const Watch& w, boost::intrusive_ptr<MWatchNotify> m, Outbox& out) {
  // An event for a closed connection is dropped, but the notify still waits for the watcher;
  // _resend_pending delivers it if the client reconnects in time.
  if (w.session && !w.session->closed) out.emplace_back(w.session->con, std::move(m));
}

// Handles the four watch sub-ops under one hold of the lock. A watch is identified by object,
// client number and cookie, not by connection, which is what lets a client pick it up again from
// another one.
int WatchTable::watch_op(const Object& obj, const Caller& who, OSDOp& op, Outbox& out) {
  const auto& a = op.op.watch;
  const WatcherId id(static_cast<std::uint64_t>(who.name.num), a.cookie);
  const auto now = clock::now();
  std::lock_guard l(lock);
  switch (a.op) {
    case VESK_OSD_WATCH_OP_WATCH: {
      const auto o = watches_.try_emplace(obj).first;
      auto& ws = o->second;
      // Takes back a watch added here, and the object's entry with it.
      auto take_back = [&](std::map<WatcherId, Watch>::iterator i) {
        ws.erase(i);
        if (ws.empty()) watches_.erase(o);
      };
      std::pair<std::map<WatcherId, Watch>::iterator, bool> added;
      try {
        added = ws.try_emplace(id);
      } catch (...) {
        if (ws.empty()) watches_.erase(o);
        throw;
      }
      const auto [i, is_new] = added;
      // Counted after the insertion, so a size of 1 means this is the object's first watch and its
      // record is charged too.
      const std::uint64_t charge = watch_charge() + (ws.size() == 1 ? object_charge(obj) : 0);
      // The size includes the new watch: with a limit of 1024 the 1025th is refused. The quota is
      // asked last, so a refusal for size has nothing to give back. Registering an existing watch
      // again is neither limited nor charged.
      if (is_new && (ws.size() > limits_.max_watchers_per_object || (quota_ && !quota_->take(charge)))) {
        take_back(i);
        return -ENOSPC;
      }
      Watch& w = i->second;
      try {
        _attach(w, who.con);
      } catch (...) {
        if (is_new) {
          if (quota_) quota_->give_back(charge);
          take_back(i);
        }
        throw;
      }
      // Points at the map's own key, which stays put until the object's entry is erased, and not
      // at the caller's obj.
      w.obj = &o->first;
      w.id = id;
      const std::uint32_t t = a.timeout;
      w.timeout_seconds = t ? t : static_cast<std::uint32_t>(limits_.default_watch_timeout.count());
      w.name = who.name;
      w.addr = who.addr;
      // On a connection that has already closed, the shorter window applies from the start, as no
      // later close would shorten it.
      _set_expiry(w, now + (w.session->closed ? _reconnect_window(w) : _timeout(w)));
      return 0;
    }
    case VESK_OSD_WATCH_OP_RECONNECT:
    case VESK_OSD_WATCH_OP_PING: {
      auto o = watches_.find(obj);
      // Tells the client that its watch has expired or never was, so it has to register again.
      if (o == watches_.end()) return -ENOTCONN;
      auto i = o->second.find(id);
      if (i == o->second.end()) return -ENOTCONN;
      Watch& w = i->second;
      if (a.op == VESK_OSD_WATCH_OP_RECONNECT) {
        _attach(w, who.con);
        w.gen = a.gen;
        w.addr = who.addr;
        // Runs after _attach, because the events go to the session w is on.
        _resend_pending(w, out);
      } else if (who.con && (!w.session || who.con != w.session->con)) {
        // A ping on another connection than the watch's: the client moved
        // without telling; its events go where it is now.
        _attach(w, who.con);
        w.addr = who.addr;
      }
      _set_expiry(w, now + (w.session->closed ? _reconnect_window(w) : _timeout(w)));
      return 0;
    }
    case VESK_OSD_WATCH_OP_UNWATCH: {
      if (auto o = watches_.find(obj); o != watches_.end()) {
        // Removing a watch that is not there also succeeds, so an unwatch can be repeated. The
        // client asked for it and gets no disconnect event.
        if (auto i = o->second.find(id); i != o->second.end()) _remove(i->second, false, out);
      }
      return 0;
    }
    default:
      return -EINVAL;
  }
}

// The order matters: the disconnect event needs the session, _gone needs w's address and id, and
// both intrusive indexes must let go of w before its node is freed.
void WatchTable::_remove(Watch& w, bool tell, Outbox& out) {
  if (tell) {
    _send_to(w, vesk::make_message<MWatchNotify>(w.id.second, 0, 0, VESK_WATCH_EVENT_DISCONNECT,
                                                 vesk::buffer::list()),
             out);
  }
  _gone(w, out);
  deadlines_.erase(deadlines_.iterator_to(w));
  _detach(w);
  auto o = watches_.find(*w.obj);
  // Copied, because w.id lies in the node that the erase destroys.
  const WatcherId id = w.id;
  o->second.erase(id);
  std::uint64_t charge = watch_charge();
  if (o->second.empty()) {
    // Read before the entry goes, since o->first is the key being charged for.
    charge += object_charge(o->first);
    watches_.erase(o);
  }
  if (quota_) quota_->give_back(charge);
}

// Drops w from the notifies waiting for it. The ids are gathered and the range erased before any
// notify completes, because _complete edits awaiting_ as well.
void WatchTable::_gone(const Watch& w, Outbox& out) {
  // Notify ids start at 1, so the pair with 0 sorts before all entries of this watch.
  const auto first = awaiting_.lower_bound({&w, 0});
  auto last = first;
  std::vector<std::uint64_t> nids;
  for (; last != awaiting_.end() && last->first == &w; ++last) nids.push_back(last->second);
  awaiting_.erase(first, last);
  // A notify that waited only for this watcher is done.
  for (const std::uint64_t nid : nids) {
    auto n = notifies_.find(nid);
    if (n == notifies_.end()) continue;
    n->second.pending.erase(w.id);
    // Completes with 0, not an error: the watcher that left appears in neither list of the
    // completion.
    if (n->second.pending.empty()) _complete(n, 0, out);
  }
}

// The client may see an event twice if the first one did reach it. Its second ack does no harm, as
// ack_op answers 0 to a repeat while the notify is pending.
void WatchTable::_resend_pending(const Watch& w, Outbox& out) {
  for (auto a = awaiting_.lower_bound({&w, 0}); a != awaiting_.end() && a->first == &w; ++a) {
    const auto n = notifies_.find(a->second);
    if (n == notifies_.end()) continue;
    _send_to(w,
             vesk::make_message<MWatchNotify>(w.id.second, n->second.ver, n->first,
                                              VESK_WATCH_EVENT_NOTIFY, n->second.payload,
                                              n->second.notifier_id),
             out);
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
  // With the default limits, 0 becomes 10000 ms and 600000 becomes 120000 ms.
  const auto timeout = std::min(timeout_ms ? std::chrono::milliseconds(timeout_ms)
                                           : limits_.default_notify_timeout,
                                limits_.max_notify_timeout);
  // Held in one buffer of its own: a slice would keep the whole request it
  // came in.
  const std::uint64_t bytes = payload.length();
  // Done before the lock is taken, so copying a large payload does not hold up other clients.
  if (payload.get_num_buffers() != 0) {
    vesk::buffer::ptr copy;
    payload.cbegin().copy_deep(bytes, copy);
    payload.clear();
    payload.push_back(std::move(copy));
  }

  std::lock_guard l(lock);
  // The refusals come before any change to the table, with the quota last, so none of them has
  // anything to undo.
  if (notifies_.size() >= limits_.max_notifies) return -EBUSY;
  const auto o = watches_.find(obj);
  const std::uint64_t watchers = o == watches_.end() ? 0 : o->second.size();
  // Divides instead of multiplying, so the product cannot overflow. By default 1024 watchers leave
  // 268435456 / 1024 = 262144 bytes an event, which less the 1024 of overhead allows a payload of
  // 261120.
  if (watchers != 0 && event_bytes(bytes) > limits_.max_notify_fanout_bytes / watchers) return -E2BIG;
  // The first test keeps the subtraction in the second from wrapping.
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
    notify_deadlines_.emplace(n.deadline, nid);
    if (o != watches_.end()) {
      for (auto& [id, w] : o->second) {
        // Watchers on closed connections are waited for too, since they may reconnect before the
        // deadline.
        n.pending.emplace(id, &w);
        awaiting_.emplace(&w, nid);
        _send_to(w,
                 vesk::make_message<MWatchNotify>(id.second, ver, nid, VESK_WATCH_EVENT_NOTIFY,
                                                  n.payload, n.notifier_id),
                 out);
      }
    }
    // The notifier learns the id from the op's output and can match it with the completion event.
    vesk::encode(nid, op.outdata);
  } catch (...) {
    out.clear();
    // Works on a half-built notify: erasing a deadline or an awaiting_ pair that was not added yet
    // does nothing.
    _erase(i);
    throw;
  }
  // With no watchers the completion is queued at once, with both lists empty.
  if (n.pending.empty()) _complete(i, 0, out);
  return 0;
}

void WatchTable::_erase(std::map<std::uint64_t, Notify>::iterator i) {
  Notify& n = i->second;
  // Both index entries are rebuilt from the notify's own fields, so deadline and pending must
  // still match what was indexed. The completion event is not sent from here; that is _complete's
  // part.
  for (const auto& [id, w] : n.pending) awaiting_.erase({w, i->first});
  notify_deadlines_.erase({n.deadline, i->first});
  const std::uint64_t bytes = n.payload.length();
  notify_bytes_ -= bytes;
  if (quota_) quota_->give_back(bytes);
  notifies_.erase(i);
}

void WatchTable::connection_closed(const Connection* con) {
  const auto now = clock::now();
  std::lock_guard l(lock);
  for (auto n = notifies_.begin(); n != notifies_.end();) {
    // Steps on before the erase, which invalidates only the iterator to the erased notify.
    auto cur = n++;
    if (cur->second.notifier.get() == con) _erase(cur);
  }
  auto s = sessions_.find(con);
  if (s == sessions_.end()) return;
  // The session stays while watches remain on it; the flag makes _send_to drop their events.
  s->second.closed = true;
  for (Watch& w : s->second.watches) {
    const auto by = now + _reconnect_window(w);
    // Only ever shortens: a watch with 5 seconds left keeps them and does not gain the full
    // window.
    if (by < w.expires) _set_expiry(w, by);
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
  // With nothing left in the input, the ack counts with an empty reply.
  if (p.get_remaining()) vesk::decode(reply, p);
  const WatcherId id(static_cast<std::uint64_t>(who.name.num), cookie);

  std::lock_guard l(lock);
  auto i = notifies_.find(nid);
  // A late ack lands here, as a completed or timed-out notify is no longer in the table.
  if (i == notifies_.end()) return -ENOENT;
  Notify& n = i->second;
  auto w = n.pending.find(id);
  // A repeated ack succeeds and the first reply is kept. A watcher that registered after the
  // notify was sent is in neither map and gets -ENOENT.
  if (w == n.pending.end()) return n.acks.contains(id) ? 0 : -ENOENT;
  n.acks.emplace(id, std::move(reply));
  awaiting_.erase({w->second, nid});
  n.pending.erase(w);
  // The last answer completes the notify, and n must not be used after this.
  if (n.pending.empty()) _complete(i, 0, out);
  return 0;
}

int WatchTable::list_op(const Object& obj, OSDOp& op) {
  obj_list_watch_response_t resp;
  {
    // The entries are copied under the lock and encoded after it is released. An object without
    // watchers gives an empty list, not an error.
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
  // The second list names those that did not answer, so it is empty unless the notify timed out.
  // With three watchers, replies of 5 and 0 bytes and one silent, the data takes 4 + 25 + 20 + 4 +
  // 16 = 69 bytes.
  Notify& n = i->second;
  vesk::buffer::list data;
  vesk::encode(static_cast<std::uint32_t>(n.acks.size()), data);
  for (auto& [id, reply] : n.acks) {
    vesk::encode(id.first, data);
    vesk::encode(id.second, data);
    vesk::encode(reply, data);
  }
  vesk::encode(static_cast<std::uint32_t>(n.pending.size()), data);
  for (const auto& [id, w] : n.pending) {
    vesk::encode(id.first, data);
    vesk::encode(id.second, data);
  }
  auto m = vesk::make_message<MWatchNotify>(
      n.notifier_cookie, n.ver, i->first, VESK_WATCH_EVENT_NOTIFY_COMPLETE, vesk::buffer::list(),
      n.notifier_id);
  m->return_code = r;
  m->set_data(std::move(data));
  out.emplace_back(std::move(n.notifier), std::move(m));
  // Last, since it destroys n, which the message was built from.
  _erase(i);
}

bool WatchTable::_expire_some(clock::time_point now, std::size_t most, Outbox& out) {
  std::size_t done = 0;
  while (done < most && !deadlines_.empty() && deadlines_.begin()->expires <= now) {
    // _remove takes the watch out of deadlines_, which is what moves the loop on; _complete does
    // the same for notify_deadlines_.
    _remove(*deadlines_.begin(), true, out);
    ++done;
  }
  while (done < most && !notify_deadlines_.empty() && notify_deadlines_.begin()->first <= now) {
    // The lookup is not checked, because _erase removes an id from both containers together.
    // Watches come first, so a notify that waited only for expired ones has completed with 0 by
    // now, unless the batch ran out.
    _complete(notifies_.find(notify_deadlines_.begin()->second), -ETIMEDOUT, out);
    ++done;
  }
  return done != 0;
}

// Repeats until a pass finds nothing due: 1500 expired watches take passes of 1024, 476 and 0. The
// messages of each pass go out between holds of the lock.
void WatchTable::expire(clock::time_point now) {
  Outbox out;
  for (;;) {
    bool more;
    {
      std::lock_guard l(lock);
      more = _expire_some(now, expire_batch, out);
    }
    send_all(out);
    if (!more) break;
  }
}

std::size_t WatchTable::watcher_count(const Object& obj) const {
  std::lock_guard l(lock);
  auto o = watches_.find(obj);
  return o == watches_.end() ? 0 : o->second.size();
}

std::size_t WatchTable::watch_count() const {
  std::lock_guard l(lock);
  // Each registered watch has exactly one deadline, so this needs no walk over the objects.
  return deadlines_.size();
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
  // The stat is a check of the table's own, so it runs without the client's flags and request id.
  probe.flags = 0;
  probe.reqid = osd_reqid_t();
  OSDOp st;
  st.op.op = VESK_OSD_OP_STAT;
  const StoreOutcome so = store.execute(probe, std::span<OSDOp>(&st, 1));
  int result = so.result;
  // Cleared even when the stat failed, so ops that do not run are returned with 0 and no output.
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
        // A failing op ends the request unless it carries FAILOK; then its own rval keeps the
        // error, the next op runs and the overall result is unchanged. Effects of earlier ops stay
        // in place either way.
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
