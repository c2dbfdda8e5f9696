// Keeps a messenger's TCP connections from bind, accept or connect to shutdown, and closes some of
// them to stay within several caps. Each connection is tied to one io_context of the worker pool,
// and its work is posted there. An accepted connection is entered in the tables under conns_lock,
// then room is made for it, and whatever was evicted is closed once the locks are free. The
// process-wide cap spans messengers through a shared list whose lock is taken before any
// conns_lock. The end comes in two steps, shutdown() and then wait(), which the destructor also
// runs before it releases what the connections still hold.
#define dout_subsys vesk_subsys_ms

#include "msg/tcp_messenger.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/config_duration.h"
#include "common/dout.h"
#include "common/vesk_context.h"

namespace vesk::msgr {

namespace asio = boost::asio;
using boost::system::error_code;

// Ports are turned to host order, while the address bytes stay in network order; IPv4 fills only
// the first 4 bytes of ip. For any other family, family, port and ip keep their defaults.
wire::addr to_wire(const entity_addr_t& a) {
  wire::addr w;
  w.type = a.get_type();
  w.nonce = a.get_nonce();
  if (a.get_family() == AF_INET) {
    auto sin = reinterpret_cast<const sockaddr_in*>(a.get_sockaddr());
    w.family = AF_INET;
    w.port = ntohs(sin->sin_port);
    std::memcpy(w.ip.data(), &sin->sin_addr, 4);
  } else if (a.get_family() == AF_INET6) {
    auto sin6 = reinterpret_cast<const sockaddr_in6*>(a.get_sockaddr());
    w.family = AF_INET6;
    w.port = ntohs(sin6->sin6_port);
    std::memcpy(w.ip.data(), &sin6->sin6_addr, 16);
  }
  return w;
}

entity_addr_t from_endpoint(const asio::ip::tcp::endpoint& ep, std::uint32_t nonce) {
  entity_addr_t a(entity_addr_t::TYPE_LEGACY, nonce);
  a.set_sockaddr(ep.data());
  return a;
}

namespace {

// The messengers of the process that accept connections (see
// tcp_messenger.h). Never destroyed: a messenger may go at static
// destruction.
struct acceptor_list {
  // Comes before a messenger's conns_lock, as make_room() nests them: code that holds a conns_lock
  // must not take this one.
  std::mutex lock;
  std::vector<TcpMessenger*> all;  // guarded by lock
};

acceptor_list& acceptors() {
  static auto* l = new acceptor_list;
  return *l;
}

// The most accepted connections the process may hold: `configured`, and
// seven eighths of its descriptor limit, which leaves the rest for whatever
// else it opens. Read at every accept, so that a limit changed while it runs
// counts.
std::size_t process_cap(std::size_t configured) {
  rlimit lim{};
  // With no readable or finite descriptor limit, only the configured cap counts.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return configured;
  // With a limit of 1024 descriptors and 10000 configured, this gives 1024 - 128 = 896.
  return std::min<std::size_t>(configured, lim.rlim_cur - lim.rlim_cur / 8);
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> to_endpoint(const entity_addr_t& a) {
  if (a.get_family() != AF_INET && a.get_family() != AF_INET6) return std::nullopt;
  asio::ip::tcp::endpoint ep;
  // The copied family field is what makes the endpoint IPv4 or IPv6; a default one is IPv4.
  std::memcpy(ep.data(), a.get_sockaddr(), a.get_sockaddr_len());
  ep.resize(a.get_sockaddr_len());
  return ep;
}

#undef dout_prefix
#define dout_prefix *_dout << "-- " << get_lname() << " "

// frame_bytes gets its real maximum only in start(). The worker count is held to 1..64, so a
// configured 0 still gives the one worker that bind() and the accept loop use.
TcpMessenger::TcpMessenger(vesk::common::VeskContext* vct, const entity_name_t& name,
                           std::string lname, std::uint64_t nonce)
    : Messenger(vct, name, std::move(lname), nonce),
      frame_bytes("msgr-partial-frame-bytes", 0),
      workers(std::clamp<std::uint64_t>(vct->_conf.get_val<std::uint64_t>("msgr_worker_threads"), 1, 64)),
      dq(*this) {}

TcpMessenger::~TcpMessenger() {
  shutdown();
  wait();
  // No thread runs the io_contexts any more: release the I/O objects of
  // every connection that still holds some before the io_contexts go, so
  // that connections that outlive the messenger hold nothing of them.
  std::set<TcpConnectionRef> left;
  unauth_list pending;
  {
    std::lock_guard l(conns_lock);
    // Swapped out here and dropped after the lock, so that no connection's last reference goes
    // while conns_lock is held.
    left.swap(conns);
    pending.swap(unauth);
    unauth_index.clear();
    unauth_per_addr.clear();
    accepted.clear();
    accepted_per_addr.clear();
    accepted_count.store(0, std::memory_order_relaxed);
  }
  for (auto& c : left) c->release_io();
  left.clear();
  pending.clear();
  // Both were built on workers.at(0), so they have to go before workers does.
  acceptor.reset();
  accept_retry.reset();
  // The io_contexts go with `workers`, destroying the handlers they still
  // hold, and with them the last references to closed connections.
}

void TcpMessenger::ready() { dq.start(); }

// An address already set, by bind() or an earlier call, stays. Only a messenger without one takes
// the local end of a socket, completed with its own nonce.
void TcpMessenger::learn_myaddr(const tcp::endpoint& local) {
  if (!get_myaddrs().empty()) return;
  set_myaddrs(entity_addrvec_t(from_endpoint(local, get_nonce())));
}

// Takes the connection out of every table; each step accepts that it is no longer listed, as after
// an eviction or authentication. `keep` is declared before the lock guard and so destroyed after
// it.
void TcpMessenger::unregister(TcpConnection* c) {
  TcpConnectionRef keep;  // the last reference may go only after the lock
  std::lock_guard l(conns_lock);
  auto i = conns.find(TcpConnectionRef(c));
  if (i != conns.end()) {
    keep = *i;
    conns.erase(i);
  }
  if (auto u = unauth_index.find(c); u != unauth_index.end()) {
    if (!keep) keep = u->second->c;
    forget_unauth(u->second);
  }
  _forget_accepted(c);
}

// Ends only the unauthenticated count: the connection stays in conns and, if accepted, still
// counts towards the connection caps.
void TcpMessenger::authenticated(TcpConnection* c) {
  TcpConnectionRef keep;  // the last reference may go only after the lock
  std::lock_guard l(conns_lock);
  if (auto u = unauth_index.find(c); u != unauth_index.end()) {
    keep = u->second->c;
    forget_unauth(u->second);
  }
}

// Needs conns_lock. The list entry goes last, because the two lookups before it read its address
// and connection. Its reference goes too, so a caller that may hold the last one copies it first.
// Counts that reach zero are erased, so the map holds only addresses with a waiting connection.
void TcpMessenger::forget_unauth(unauth_list::iterator i) {
  if (auto n = unauth_per_addr.find(i->from); n != unauth_per_addr.end() && --n->second == 0)
    unauth_per_addr.erase(n);
  unauth_index.erase(i->c.get());
  unauth.erase(i);
}

// Needs conns_lock. New entries go to the end, so the first match from the front is the oldest.
// With a per-address cap of 3 and 3 waiting, the oldest leaves and the newcomer makes it 3 again.
// Closing the evicted is left to the caller, after the lock.
void TcpMessenger::add_unauth(const TcpConnectionRef& c, const asio::ip::address& from,
                              std::vector<unauth_entry>& evicted) {
  auto evict = [&](unauth_list::iterator i) {
    // Copied before forget_unauth() destroys the entry; the copy keeps the connection alive until
    // the caller closes it.
    evicted.push_back(*i);
    _forget_accepted(i->c.get());
    forget_unauth(i);
  };
  if (auto n = unauth_per_addr.find(from); n != unauth_per_addr.end() && n->second >= max_unauth_per_addr) {
    for (auto i = unauth.begin(); i != unauth.end(); ++i)
      if (i->from == from) {
        evict(i);
        break;
      }
  }
  while (!unauth.empty() && unauth.size() >= max_unauth) evict(unauth.begin());
  // Reached even with max_unauth at 0, since the loop above ends on an empty list. The index
  // stores this iterator, so unauth must be a container whose iterators survive other inserts and
  // erases.
  auto i = unauth.insert(unauth.end(), unauth_entry{c, from});
  unauth_index.emplace(c.get(), i);
  ++unauth_per_addr[from];
}

// Needs conns_lock. The newcomer is counted first and then spared: with a cap of 2, a third
// connection makes 3 and one of the older two goes. If the newcomer is the only one from its
// address, nothing is evicted and it stays, even with a cap of 0.
void TcpMessenger::_add_accepted(const TcpConnectionRef& c, const asio::ip::address& from,
                                 std::vector<eviction>& evicted) {
  accepted.emplace(c.get(), from);
  accepted_count.fetch_add(1, std::memory_order_relaxed);
  if (++accepted_per_addr[from] <= max_conns_per_addr) return;
  const std::string cap = fmt::format("the cap of {} connections from {}", max_conns_per_addr, from.to_string());
  if (auto e = _evict_one(&from, c.get(), cap)) evicted.push_back(std::move(*e));
}

// Does nothing for a connection that is not listed, so an eviction followed by unregister() lowers
// the counts once.
void TcpMessenger::_forget_accepted(TcpConnection* c) {
  auto i = accepted.find(c);
  if (i == accepted.end()) return;
  if (auto n = accepted_per_addr.find(i->second); n != accepted_per_addr.end() && --n->second == 0)
    accepted_per_addr.erase(n);
  accepted.erase(i);
  accepted_count.fetch_sub(1, std::memory_order_relaxed);
}

// Scans the accepted connections for the one that goes before the rest; a null `from` admits any
// address. Needs conns_lock, also for as long as the result's raw pointer is used: a listed
// connection is kept alive by conns, which unregister() changes under that lock.
std::optional<TcpMessenger::candidate> TcpMessenger::_first_to_go(const asio::ip::address* from,
                                                                   const TcpConnection* spare) const {
  std::optional<candidate> pick;
  for (const auto& [c, addr] : accepted) {
    if (c == spare || (from && addr != *from)) continue;
    const candidate k{c, c->carries_session(), c->last_heard()};
    if (!pick || k.goes_before(*pick)) pick = k;
  }
  return pick;
}

// Needs conns_lock. Takes the pick off the counts but does not close it: the caller does that
// after the lock, through the reference in the result. The connection stays in conns until
// unregister().
std::optional<TcpMessenger::eviction> TcpMessenger::_evict_one(const asio::ip::address* from,
                                                                const TcpConnection* spare,
                                                                std::string_view cap) {
  const auto pick = _first_to_go(from, spare);
  if (!pick) return std::nullopt;
  const std::chrono::duration<double> quiet = clock_type::now() - pick->heard;
  eviction e{TcpConnectionRef(pick->c),
             fmt::format("nothing heard from the peer for {:.1f} s{}; closed to keep within {}", quiet.count(),
                         pick->session ? "" : ", no session", cap)};
  // Uncounted now rather than when it has closed, so that make_room() sees a lower total in its
  // next round.
  _forget_accepted(pick->c);
  if (auto u = unauth_index.find(pick->c); u != unauth_index.end()) forget_unauth(u->second);
  return e;
}

// Call without any conns_lock held. With a cap of 896 and 898 accepted, two rounds evict one each;
// it also ends when only `spare` could go. The list's lock is held throughout, so no messenger can
// leave the list, and be destroyed, while its pointer is in use here.
void TcpMessenger::make_room(const TcpConnection* spare, std::vector<eviction>& evicted) {
  const std::size_t cap = process_cap(max_conns);
  auto& l = acceptors();
  std::lock_guard g(l.lock);
  while (true) {
    std::size_t total = 0;
    for (TcpMessenger* m : l.all) total += m->accepted_count.load(std::memory_order_relaxed);
    if (total <= cap) return;
    // The messenger whose first to go goes before every other's.
    TcpMessenger* from = nullptr;
    std::optional<candidate> first;
    for (TcpMessenger* m : l.all) {
      // One conns_lock at a time, so messengers need no lock order among themselves.
      std::lock_guard cl(m->conns_lock);
      if (auto k = m->_first_to_go(nullptr, spare); k && (!first || k->goes_before(*first))) {
        first = k;
        from = m;
      }
    }
    if (!from) return;
    std::optional<eviction> e;
    {
      // The lock was free since the scan, so _evict_one() chooses afresh instead of trusting
      // `first`, whose connection may be gone by now.
      std::lock_guard cl(from->conns_lock);
      e = from->_evict_one(nullptr, spare, fmt::format("the process's cap of {} accepted connections", cap));
    }
    if (!e) return;
    evicted.push_back(std::move(*e));
  }
}

// Calls that change nothing are harmless, so shutdown() makes one whether or not the messenger
// ever accepted. Once it returns from delisting, no make_room() of another messenger is still
// using this one.
void TcpMessenger::list_as_acceptor(bool on) {
  auto& l = acceptors();
  std::lock_guard g(l.lock);
  if (listed == on) return;
  listed = on;
  if (on) {
    l.all.push_back(this);
  } else {
    std::erase(l.all, this);
  }
}

// Returns 0 or a negative error code. Has to precede start(), which begins accepting only if the
// acceptor exists.
int TcpMessenger::bind(const entity_addr_t& addr) {
  auto ep = to_endpoint(addr);
  if (!ep) return -EAFNOSUPPORT;
  error_code ec;
  acceptor.emplace(workers.at(0));
  // Each later step runs only while ec is clear, so the first failure is the one reported.
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    lderr(vct) << "bind " << addr << " failed: " << ec.message() << dendl;
    acceptor.reset();
    return -ec.value();
  }
  // Read back from the socket, because a port of 0 in addr lets the system choose one.
  set_myaddrs(entity_addrvec_t(from_endpoint(acceptor->local_endpoint(), get_nonce())));
  ldout(vct, 1) << "bound to " << get_myaddrs() << dendl;
  return 0;
}

int TcpMessenger::start() {
  std::lock_guard ll(lifecycle_lock);
  // A later call returns 0 without reading the options again.
  if (started.exchange(true)) return 0;
  max_frame_bytes = vct->_conf.get_val<vesk::option_size>("msgr_max_frame_size").value;
  timeout = vesk::common::clamp_duration<clock_type::duration>(vct->_conf.get_val<double>("msgr_frame_timeout"));
  // The handshake gets the shorter of its own deadline and a frame's.
  hs_timeout = std::min(timeout, vesk::common::clamp_duration<clock_type::duration>(
                                     vct->_conf.get_val<double>("msgr_handshake_timeout")));
  max_unauth = vct->_conf.get_val<std::uint64_t>("msgr_max_unauthenticated");
  max_unauth_per_addr = vct->_conf.get_val<std::uint64_t>("msgr_max_unauthenticated_per_addr");
  max_conns = vct->_conf.get_val<std::uint64_t>("msgr_max_connections");
  max_conns_per_addr = vct->_conf.get_val<std::uint64_t>("msgr_max_connections_per_addr");
  idle = vesk::common::clamp_duration<clock_type::duration>(vct->_conf.get_val<double>("msgr_idle_timeout"));
  // One frame of the largest size must always fit, or it would wait for
  // ever.
  frame_bytes.reset_max(static_cast<std::int64_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(vct->_conf.get_val<vesk::option_size>("msgr_max_partial_frame_bytes").value,
                              max_frame_bytes + wire::epilogue_len),
      std::numeric_limits<std::int64_t>::max())));
  const auto prot = vct->_conf.get_val<std::string>("msgr_frame_protection");
  if (!wire::parse_protection(prot, protect)) {
    lderr(vct) << "msgr_frame_protection: unknown value \"" << prot << "\"; using integrity" << dendl;
    protect = wire::protection::integrity;
  } else if (protect == wire::protection::checksum) {
    lderr(vct) << "msgr_frame_protection is checksum: frames to peers that also ask for it are not "
                  "authenticated" << dendl;
  }
  // A missing or unusable keyring does not fail start(): have_secret just stays unset.
  const auto path = vct->_conf.get_val<std::string>("keyring");
  error_code ec;
  if (path.empty()) {
    lderr(vct) << "no keyring configured; every connection will be refused" << dendl;
  } else {
    secret_key = auth::read_keyring(path, ec);
    if (ec)
      lderr(vct) << "cannot use keyring " << path << ": " << ec.message()
                 << "; every connection will be refused" << dendl;
    else
      have_secret = true;
  }
  dq.start();
  workers.start("msgr-worker-");
  if (acceptor) {
    list_as_acceptor(true);
    // Accepting runs on worker 0, where shutdown() also posts the acceptor's closing, so the two
    // do not overlap.
    asio::post(workers.at(0), [this] { do_accept(); });
  }
  return 0;
}

void TcpMessenger::do_accept() {
  {
    std::lock_guard l(conns_lock);
    if (stopping || !acceptor) return;
  }
  auto& ioc = workers.pick();
  // The new socket belongs to ioc, but this handler runs on the acceptor's own context, worker 0.
  acceptor->async_accept(ioc, [this, &ioc](const error_code& ec, tcp::socket s) {
    // The acceptor was closed, so no further accept is started.
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      ldout(vct, 0) << "accept failed: " << ec.message() << dendl;
      // A lasting error, such as running out of descriptors, would fail again at once; the 100 ms
      // pause keeps the loop from spinning.
      accept_retry.emplace(workers.at(0));
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](const error_code& e) {
        if (!e) do_accept();
      });
      return;
    }
    error_code ig;
    // If the peer has already gone, the error is ignored and the address is the unspecified one,
    // so such connections share one per-address count.
    const auto from = s.remote_endpoint(ig).address();
    // `false` adopts the reference the new object starts with instead of adding a second, which
    // would never be dropped.
    TcpConnectionRef c(new TcpConnection(this, ioc, false), false);
    std::vector<unauth_entry> evicted;
    std::vector<eviction> closed;
    {
      std::lock_guard l(conns_lock);
      if (stopping) return;  // the socket closes with s
      conns.insert(c);
      add_unauth(c, from, evicted);
      _add_accepted(c, from, closed);
      // Posted under the lock that guards `stopping`, so start_accept() is queued before
      // shutdown() can see the connection and close it.
      asio::post(ioc, [c, s = std::move(s)]() mutable { c->start_accept(std::move(s)); });
    }
    // Outside conns_lock, which make_room() takes itself after the list's lock. `closed` may
    // already hold an eviction for the per-address cap.
    make_room(c.get(), closed);
    for (auto& e : evicted) {
      ldout(vct, 1) << "closing the oldest unauthenticated connection, from " << e.from.to_string()
                    << ", to accept one from " << from.to_string() << dendl;
      e.c->mark_down();
    }
    evicted.clear();
    // Closed as after a fault, on their I/O threads: their dispatchers learn
    // of it as of any reset, and a log line says why.
    for (auto& e : closed) e.c->close_to_make_room(std::move(e.why));
    closed.clear();
    do_accept();
  });
}

// Returns at once; connecting goes on at the I/O thread. After shutdown the caller still gets a
// connection, already closed, and not null.
ConnectionRef TcpMessenger::connect_to(int peer_type, const entity_addrvec_t& addrs) {
  auto& ioc = workers.pick();
  TcpConnectionRef c(new TcpConnection(this, ioc, true), false);
  // Before the insert and the post, which make the connection visible to other threads.
  c->set_target(peer_type, addrs);
  {
    std::lock_guard l(conns_lock);
    if (!stopping) {
      conns.insert(c);
      asio::post(ioc, [c] { c->start_connect(); });
      return c;
    }
  }
  c->close_unstarted();
  return c;
}

// Closes everything once; later calls return at `stopping`. The flag and the copy of conns share
// one lock hold, and do_accept() and connect_to() test the flag under it, so no connection can
// join after the copy.
void TcpMessenger::shutdown() {
  std::lock_guard ll(lifecycle_lock);
  list_as_acceptor(false);
  std::set<TcpConnectionRef> all;
  {
    std::lock_guard l(conns_lock);
    if (stopping) return;
    stopping = true;
    all = conns;
  }
  ldout(vct, 1) << "shutdown" << dendl;
  // The close ends a pending accept with operation_aborted, and the cancelled timer reports an
  // error, so neither starts another accept.
  if (acceptor)
    asio::post(workers.at(0), [this] {
      error_code ig;
      if (acceptor) acceptor->close(ig);
      if (accept_retry) accept_retry->cancel();
    });
  for (auto& c : all) c->close_for_shutdown();
  all.clear();
  // Each I/O thread stops after the closing handed to it above.
  workers.stop();
  dq.stop();
}

void TcpMessenger::wait() {
  std::lock_guard ll(lifecycle_lock);
  workers.join();
  dq.join();
}

std::ostream& operator<<(std::ostream& out, const Policy& p) {
  // Hex stays set on a stream, hence the closing std::dec: features of 255 print as 0xff, and
  // later numbers are decimal again.
  return out << "policy(lossy=" << p.lossy << " server=" << p.server << " supported=0x" << std::hex
             << p.features_supported << " required=0x" << p.features_required << std::dec << ")";
}

}  // namespace vesk::msgr

Messenger* Messenger::create_client_messenger(vesk::common::VeskContext* vct, std::string lname) {
  return create(vct, entity_name_t::CLIENT(-1), std::move(lname), 0);
}

// The caller owns the result. A standard exception from the constructor, such as a failed
// allocation, becomes null, so callers must test for it; create_client_messenger() passes that
// null on.
Messenger* Messenger::create(vesk::common::VeskContext* vct, const entity_name_t& name,
                             std::string lname, std::uint64_t nonce) {
  try {
    return new vesk::msgr::TcpMessenger(vct, name, std::move(lname), nonce);
  } catch (const std::exception&) {
    return nullptr;
  }
}
