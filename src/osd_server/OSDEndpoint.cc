#define dout_subsys vesk_subsys_osd

#include "osd_server/OSDEndpoint.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "common/dout.h"
#include "messages/MCommand.h"
#include "messages/MOSDBackoff.h"
#include "messages/MPing.h"
#include "messages/op_names.h"
#include "msg/Connection.h"
#include "include/Context.h"
#include "msg/Messenger.h"
#include "osd_server/Watch.h"

#undef dout_prefix
#define dout_prefix *_dout << "osd." << id_ << " "

namespace vesk::osd_server {

namespace {

// The most replies the hold hook keeps; later ones are dropped, as a client
// whose replies are held waits for them anyway.
constexpr std::size_t max_held_replies = 65536;

// What an OSD remembers of one connection, in the connection's private slot.
struct peer_state : vesk::common::RefCountedObject {
  explicit peer_state(const entity_addr_t& a) : peer(a) {}
  // The peer's address, fixed once the connection is open: kept here so
  // that a request does not copy the connection's address list to learn it.
  const entity_addr_t peer;
  // The newest epoch this peer was sent (or stamped a request with).
  std::atomic<std::uint32_t> map_sent{0};
  // The bytes of replies queued for it, counted against the backlog.
  std::atomic<std::uint64_t> queued{0};
};

// Gives back what a reply counted against the backlog once the messenger
// lets go of it (sent, or dropped with its connection).
class backlog_release final : public Context {
 public:
  backlog_release(PeerBacklog& b, boost::intrusive_ptr<peer_state> st, std::uint64_t bytes)
      : b_(b), st_(std::move(st)), bytes_(bytes) {}

 protected:
  void finish(int) override {
    st_->queued.fetch_sub(bytes_, std::memory_order_relaxed);
    b_.bytes.fetch_sub(bytes_, std::memory_order_relaxed);
  }

 private:
  PeerBacklog& b_;
  const boost::intrusive_ptr<peer_state> st_;
  const std::uint64_t bytes_;
};

bool is_watch_ping(const MOSDOp& m) {
  return m.ops.size() == 1 && m.ops[0].op.op == VESK_OSD_OP_WATCH &&
         m.ops[0].op.watch.op == VESK_OSD_WATCH_OP_PING;
}

boost::intrusive_ptr<peer_state> state_of(Connection* con) {
  if (auto p = con->get_priv()) return boost::intrusive_ptr<peer_state>(static_cast<peer_state*>(p.get()));
  boost::intrusive_ptr<peer_state> st(new peer_state(con->get_peer_addr()), false);
  con->set_priv(st);
  return st;
}

}  // namespace

OSDEndpoint::OSDEndpoint(vesk::common::VeskContext* vct, int id, ObjectStore& store,
                         std::size_t max_waiting)
    : OSDEndpoint(vct, id, store, OSDCore::waiting_limits{.max_ops = max_waiting}) {}

OSDEndpoint::OSDEndpoint(vesk::common::VeskContext* vct, int id, ObjectStore& store,
                         OSDCore::waiting_limits wl)
    : Dispatcher(vct),
      id_(id),
      core_(id, store, wl),
      nonce_(static_cast<std::uint32_t>(std::random_device{}()) | 1u),
      // A request is dropped at most a quarter of its timeout late.
      expiry_period_(std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(wl.timeout) / 4,
                                std::chrono::milliseconds(10), std::chrono::milliseconds(1000))) {
  expiry_ = std::thread([this] { expiry_loop(); });
}

OSDEndpoint::~OSDEndpoint() {
  if (backlog_) backlog_->leave(this);
  {
    std::lock_guard l(expiry_lock);
    expiry_stop_ = true;
  }
  expiry_cond_.notify_all();
  expiry_.join();
  std::thread delayer;
  {
    std::lock_guard l(delay_lock);
    delay_stop_ = true;
    delayer = std::move(delayer_);
  }
  delay_cond_.notify_all();
  if (delayer.joinable()) delayer.join();
  down();
}

void OSDEndpoint::expiry_loop() {
  std::unique_lock l(expiry_lock);
  while (!expiry_cond_.wait_for(l, expiry_period_, [this] { return expiry_stop_; })) {
    l.unlock();
    core_.expire_waiters(vesk::mono_clock::now());
    l.lock();
  }
}

int OSDEndpoint::up() {
  std::lock_guard l(lock);
  return _up();
}

void OSDEndpoint::down() {
  std::thread retry;
  {
    std::lock_guard l(lock);
    _down();
    retry = _stop_retrying();
  }
  retry_cond_.notify_all();
  if (retry.joinable()) retry.join();
}

std::thread OSDEndpoint::_stop_retrying() {
  want_up_ = false;
  retrying_ = false;
  ++retry_gen_;
  return std::move(retry_);
}

void OSDEndpoint::retry_loop(std::uint64_t gen) {
  constexpr auto pause = std::chrono::milliseconds(200);
  std::unique_lock l(lock);
  while (gen == retry_gen_ && want_up_ && !msgr_) {
    retry_cond_.wait_for(l, pause);
    if (gen != retry_gen_ || !want_up_ || msgr_) break;
    if (const int r = _up(); r == 0) {
      ldout(vct, 0) << "listening again at " << addrs_ << dendl;
      break;
    }
  }
  if (gen == retry_gen_) retrying_ = false;
}

bool OSDEndpoint::is_up() const {
  std::lock_guard l(lock);
  return static_cast<bool>(msgr_);
}

entity_addrvec_t OSDEndpoint::get_addrs() const {
  std::lock_guard l(lock);
  return addrs_;
}

int OSDEndpoint::_up() {
  if (msgr_) return 0;
  max_frame_.store(vct->_conf.get_val<vesk::option_size>("msgr_max_frame_size").value,
                   std::memory_order_relaxed);
  std::unique_ptr<Messenger> m(
      Messenger::create(vct, entity_name_t::OSD(id_), "osd." + std::to_string(id_), nonce_));
  if (!m) return -ENOMEM;
  m->set_default_policy(Messenger::Policy::stateless_server(0));
  m->add_dispatcher_tail(this);
  entity_addr_t a;
  if (addrs_.v.empty()) {
    a.parse("127.0.0.1:0");
  } else {
    a = addrs_.v.front();
  }
  int r = m->bind(a);
  if (r == 0) r = m->start();
  if (r < 0) {
    m->shutdown();
    m->wait();
    return r;
  }
  addrs_ = m->get_myaddrs();
  msgr_ = std::move(m);
  return 0;
}

void OSDEndpoint::_down() {
  if (!msgr_) return;
  msgr_->shutdown();
  msgr_->wait();
  msgr_.reset();
  core_.clear_waiters();
  std::map<Connection*, ConnectionRef> closed;
  {
    std::lock_guard c(conns_lock);
    closed.swap(conns_);
  }
  // Shutting the messenger down closed them without a reset.
  if (watches_) {
    for (const auto& [p, c] : closed) watches_->connection_closed(p);
  }
  std::lock_guard h(hook_lock);
  held_.clear();
  blocks_.clear();
  std::deque<delayed_reply> delayed;  // freed after the lock
  std::lock_guard d(delay_lock);
  delayed.swap(delayed_);
}

int OSDEndpoint::apply_map(std::shared_ptr<const MapView> map, bool self_up) {
  std::vector<OSDCore::waiter> ready;
  std::thread stopped;
  int r = 0;
  {
    std::lock_guard l(lock);
    if (!self_up) {
      _down();
      stopped = _stop_retrying();
    } else {
      want_up_ = true;
      r = _up();
      if (r < 0) {
        lderr(vct) << "the map shows this OSD up, but it cannot listen at " << addrs_ << ": "
                   << std::strerror(-r) << "; retrying" << dendl;
        if (!retrying_) {
          // A finished retry thread is joined here: it let go of the lock
          // as its last step.
          if (retry_.joinable()) retry_.join();
          retrying_ = true;
          retry_ = std::thread([this, gen = retry_gen_] { retry_loop(gen); });
        }
      }
    }
    ready = core_.set_map(std::move(map));
  }
  retry_cond_.notify_all();
  if (stopped.joinable()) stopped.join();
  for (auto& w : ready) serve(w.op, w.peer);
  return r;
}

bool OSDEndpoint::ms_can_fast_dispatch(const Message* m) const {
  return m->get_type() == VESK_MSG_OSD_OP;
}

void OSDEndpoint::ms_fast_dispatch(Message* m) {
  // Adopts the reference handed over.
  boost::intrusive_ptr<MOSDOp> op(static_cast<MOSDOp*>(m), false);
  auto con = op->get_connection();
  if (!con) return serve(op, entity_addr_t{});
  serve(op, state_of(con.get())->peer);
}

bool OSDEndpoint::ms_dispatch(Message* m) {
  // Clients ping OSDs whose replies are late. The answer is a frame after
  // the replies sent so far, so a client whose last reply was lost on the way
  // sees the gap in the frames' numbers and reconnects, which resends.
  if (m->get_type() == VESK_MSG_PING) {
    Message::ref ref(m, false);
    if (auto con = m->get_connection()) con->send_message2(vesk::make_message<MPing>());
    return true;
  }
  // Clients acknowledge backoffs: no answer.
  if (m->get_type() == VESK_MSG_OSD_BACKOFF) {
    Message::ref ref(m, false);
    return true;
  }
  if (m->get_type() == VESK_MSG_COMMAND) {
    serve_command(boost::intrusive_ptr<MCommand>(static_cast<MCommand*>(m), false));
    return true;
  }
  if (m->get_type() != VESK_MSG_OSD_OP) return false;
  boost::intrusive_ptr<MOSDOp> op(static_cast<MOSDOp*>(m), false);
  auto con = op->get_connection();
  serve(op, con ? con->get_peer_addr() : entity_addr_t{});
  return true;
}

void OSDEndpoint::serve(const boost::intrusive_ptr<MOSDOp>& m, const entity_addr_t& peer) {
  auto con = m->get_connection();
  try {
    serve_request(m, con, peer);
  } catch (const std::bad_alloc&) {
    // The request ran out of memory past the point where it could be
    // answered: its connection goes, the daemon stays.
    if (con) drop_peer(con);
  }
}

void OSDEndpoint::serve_request(const boost::intrusive_ptr<MOSDOp>& m, const ConnectionRef& con,
                         const entity_addr_t& peer) {
  auto out = core_.handle(m, peer);
  if (!con) return;
  // A client that sent a request keeps its connection while it is quiet:
  // its watches, notifies and later requests live on it.
  if (out.what != OSDCore::action::bad && !con->carries_session()) con->set_carries_session();
  // A client behind the OSD's map hears of the newer epochs first, so that
  // it retargets at once (also when this OSD is no longer its target).
  if (out.client_epoch != 0 && out.what != OSDCore::action::bad &&
      out.what != OSDCore::action::wait) {
    share_maps(con, out.client_epoch);
  }
  switch (out.what) {
    case OSDCore::action::reply:
      fit_frame(*out.reply, m->get_flags() & VESK_OSD_FLAG_WRITE);
      if (is_watch_ping(*m) && delay_reply(con, out.reply, m->get_hobj().oid.name, out.after_reply)) {
        break;
      }
      send_reply(con, std::move(out.reply), m->get_hobj().oid.name);
      for (auto& f : out.after_reply) f();
      break;
    case OSDCore::action::bad:
      drop_peer(con);
      break;
    case OSDCore::action::park:
      tell_block(con, out.backoff_id, out.backoff_pg);
      break;
    case OSDCore::action::wait:
    case OSDCore::action::drop:
      break;
  }
}

// An object may be larger than a frame (objects are built by small writes),
// so a read can produce more than one reply can carry. Sent as is, the frame
// would make the client drop the connection and resend for ever; instead
// every op that produced output answers -EMSGSIZE without it. A read fails
// as a whole; a write keeps its result, since its changes were made.
void OSDEndpoint::fit_frame(MOSDOpReply& r, bool write) const {
  // Room for everything in the frame besides the ops' output: the reply's
  // fixed fields, the object name and each op's header and result.
  constexpr std::uint64_t fixed = 1024;
  std::uint64_t need = fixed + r.get_oid().name.size() + r.ops.size() * (sizeof(vesk_osd_op) + 4);
  for (const auto& o : r.ops) need += o.outdata.length();
  if (need <= max_frame_.load(std::memory_order_relaxed)) return;
  for (auto& o : r.ops) {
    if (o.outdata.length() == 0) continue;
    o.outdata.clear();
    o.rval = -EMSGSIZE;
  }
  if (!write) r.result = -EMSGSIZE;
}

void PeerBacklog::join(OSDEndpoint* e) {
  std::unique_lock l(lock);
  endpoints_.push_back(e);
}

void PeerBacklog::leave(OSDEndpoint* e) {
  std::unique_lock l(lock);
  std::erase(endpoints_, e);
}

bool PeerBacklog::admit(const ConnectionRef& con, Message& m, std::uint64_t n) {
  auto st = state_of(con.get());
  if (bytes.load(std::memory_order_relaxed) + n > max_bytes) {
    // Past the bound: the peer with the most queued goes first, when it
    // holds more than the one this message is for.
    std::shared_lock l(lock);
    ConnectionRef hog;
    OSDEndpoint* owner = nullptr;
    std::uint64_t most = st->queued.load(std::memory_order_relaxed);
    for (OSDEndpoint* e : endpoints_) {
      auto [c, q] = e->most_queued();
      if (c && q > most) {
        most = q;
        hog = std::move(c);
        owner = e;
      }
    }
    if (!hog) {
      for (OSDEndpoint* e : endpoints_) {
        if (e->has_peer(con.get())) owner = e;
      }
    }
    const ConnectionRef& victim = hog ? hog : con;
    if (owner) {
      owner->drop_slow_peer(victim, most);
    } else {
      victim->mark_down();  // forgotten already
    }
    if (!hog) return false;
  }
  st->queued.fetch_add(n, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
  m.set_completion_hook(new backlog_release(*this, std::move(st), n));
  return true;
}

void PeerBacklog::send(const ConnectionRef& con, Message::ref m, std::uint64_t n) {
  if (con && admit(con, *m, n)) con->send_message2(std::move(m));
}

void OSDEndpoint::set_backlog(PeerBacklog* b) {
  backlog_ = b;
  if (b) b->join(this);
}

std::pair<ConnectionRef, std::uint64_t> OSDEndpoint::most_queued() {
  std::pair<ConnectionRef, std::uint64_t> most{nullptr, 0};
  std::lock_guard l(conns_lock);
  for (const auto& [p, c] : conns_) {
    auto ps = boost::intrusive_ptr<peer_state>(static_cast<peer_state*>(c->get_priv().get()));
    const std::uint64_t q = ps ? ps->queued.load(std::memory_order_relaxed) : 0;
    if (q > most.second) most = {c, q};
  }
  return most;
}

bool OSDEndpoint::has_peer(Connection* con) {
  std::lock_guard l(conns_lock);
  return conns_.contains(con);
}

void OSDEndpoint::drop_slow_peer(const ConnectionRef& con, std::uint64_t held) {
  ldout(vct, 1) << "messages queued for peers passed " << backlog_->max_bytes << " bytes: closing "
                << con->get_peer_addr() << ", which holds " << held << dendl;
  drop_peer(con);
}

void OSDEndpoint::send_reply(const ConnectionRef& con, boost::intrusive_ptr<MOSDOpReply> r,
                             const std::string& oid) {
  if (backlog_) {
    // The reply's output and room for the rest of it.
    std::uint64_t bytes = 512;
    for (const auto& o : r->ops) bytes += o.outdata.length();
    if (!backlog_->admit(con, *r, bytes)) return;
  }
  if (!holding_.load(std::memory_order_acquire)) {
    con->send_message2(std::move(r));
    return;
  }
  std::lock_guard l(hook_lock);
  if (hold_all_ || hold_oids_.contains(oid)) {
    if (held_.size() < max_held_replies) held_.emplace_back(con, std::move(r));
    return;
  }
  con->send_message2(std::move(r));
}

void OSDEndpoint::share_maps(const ConnectionRef& con, std::uint32_t have) {
  if (!history_) return;
  auto map = core_.get_map();
  if (!map) return;
  const std::uint32_t want = map->epoch();
  auto st = state_of(con.get());
  std::uint32_t sent = st->map_sent.load(std::memory_order_acquire);
  do {
    if (std::max(sent, have) >= want) return;
  } while (!st->map_sent.compare_exchange_weak(sent, want, std::memory_order_acq_rel));
  if (auto m = history_->share(std::max(sent, have), want)) con->send_message2(std::move(m));
}

void OSDEndpoint::tell_block(const ConnectionRef& con, std::uint64_t id, const pg_t& pg) {
  std::lock_guard l(hook_lock);
  // A block lifted meanwhile is not announced: no unblock would follow it.
  // The request that met it was parked before, and the lifting serves it.
  if (!core_.is_blocked(id)) return;
  auto& b = blocks_[id];
  b.pg = pg;
  if (!b.told.try_emplace(con.get(), con).second) return;
  auto map = core_.get_map();
  con->send_message2(vesk::make_message<MOSDBackoff>(
      spg_t(pg), map ? map->epoch() : 0, VESK_OSD_BACKOFF_OP_BLOCK, id, hobject_t(),
      hobject_t::get_max()));
}

void OSDEndpoint::forget(Connection* con) {
  {
    std::lock_guard l(conns_lock);
    conns_.erase(con);
  }
  core_.drop_waiters_of(con);
  if (watches_) watches_->connection_closed(con);
}

void OSDEndpoint::drop_peer(const ConnectionRef& con) {
  forget(con.get());
  con->mark_down();
}

void OSDEndpoint::ms_handle_fast_accept(Connection* con) {
  state_of(con);
  std::lock_guard l(conns_lock);
  conns_.insert_or_assign(con, ConnectionRef(con));
}

bool OSDEndpoint::ms_handle_reset(Connection* con) {
  forget(con);
  core_.expire_waiters(vesk::mono_clock::now());
  return false;
}

void OSDEndpoint::ms_handle_remote_reset(Connection* con) { forget(con); }

void OSDEndpoint::hold_replies(std::optional<std::string> oid) {
  std::lock_guard l(hook_lock);
  if (oid) {
    hold_oids_.insert(std::move(*oid));
  } else {
    hold_all_ = true;
  }
  holding_.store(true, std::memory_order_release);
}

std::size_t OSDEndpoint::release_replies() {
  std::lock_guard l(hook_lock);
  const std::size_t n = held_.size();
  for (auto& [con, r] : held_) con->send_message2(std::move(r));
  held_.clear();
  hold_all_ = false;
  hold_oids_.clear();
  holding_.store(false, std::memory_order_release);
  return n;
}

void OSDEndpoint::delay_ping_replies(std::chrono::milliseconds d) {
  std::lock_guard l(delay_lock);
  ping_delay_ms_.store(d.count(), std::memory_order_relaxed);
  if (d.count() && !delayer_.joinable() && !delay_stop_) {
    delayer_ = std::thread([this] { delay_loop(); });
  }
}

bool OSDEndpoint::delay_reply(const ConnectionRef& con, boost::intrusive_ptr<MOSDOpReply>& r,
                              const std::string& oid, std::vector<std::function<void()>>& after) {
  const std::chrono::milliseconds d(ping_delay_ms_.load(std::memory_order_relaxed));
  if (d.count() == 0) return false;
  std::lock_guard l(delay_lock);
  // Past the bound they go out at once: nothing is lost to the hook.
  if (delayed_.size() >= max_held_replies) return false;
  delayed_.push_back({std::chrono::steady_clock::now() + d, con, std::move(r), oid, std::move(after)});
  delay_cond_.notify_all();
  return true;
}

void OSDEndpoint::delay_loop() {
  std::unique_lock l(delay_lock);
  while (!delay_stop_) {
    if (delayed_.empty()) {
      delay_cond_.wait(l);
      continue;
    }
    if (const auto due = delayed_.front().due; std::chrono::steady_clock::now() < due) {
      delay_cond_.wait_until(l, due);
      continue;
    }
    delayed_reply r = std::move(delayed_.front());
    delayed_.pop_front();
    l.unlock();
    send_reply(r.con, std::move(r.reply), r.oid);
    for (auto& f : r.after) f();
    r = {};
    l.lock();
  }
}

std::size_t OSDEndpoint::drop_connections(std::uint64_t global_id) {
  std::vector<ConnectionRef> victims;
  {
    std::lock_guard l(conns_lock);
    for (const auto& [p, c] : conns_) {
      if (c->peer_is_client() && c->get_peer_id() >= 0 &&
          static_cast<std::uint64_t>(c->get_peer_id()) == global_id) {
        victims.push_back(c);
      }
    }
  }
  for (const auto& c : victims) drop_peer(c);
  return victims.size();
}

std::uint64_t OSDEndpoint::backoff_block(const pg_t& pg) {
  const std::uint64_t id = core_.block_pg(pg);
  std::vector<ConnectionRef> clients;
  {
    std::lock_guard l(conns_lock);
    for (const auto& [p, c] : conns_) {
      if (c->peer_is_client()) clients.push_back(c);
    }
  }
  for (const auto& c : clients) tell_block(c, id, pg);
  return id;
}

std::size_t OSDEndpoint::backoff_unblock() {
  auto u = core_.unblock_all();
  {
    std::lock_guard l(hook_lock);
    auto map = core_.get_map();
    for (const auto& [id, pg] : u.blocks) {
      auto b = blocks_.find(id);
      if (b == blocks_.end()) continue;
      for (const auto& [p, con] : b->second.told) {
        con->send_message2(vesk::make_message<MOSDBackoff>(
            spg_t(pg), map ? map->epoch() : 0, VESK_OSD_BACKOFF_OP_UNBLOCK, id, hobject_t(),
            hobject_t::get_max()));
      }
    }
    blocks_.clear();
  }
  for (auto& w : u.parked) serve(w.op, w.peer);
  return u.blocks.size();
}

}  // namespace vesk::osd_server
