// The messenger over TCP: each connection lives on one of the messenger's I/O
// threads (its own io_context), which does all of the connection's socket work
// and fast dispatch; one dispatch thread delivers the rest in arrival order.
//
// Handshake (the connecting end C speaks first, A is the accepting end):
//   C -> A  hello(C)
//   A -> C  hello(A)
//   C -> A  proof(C) = HMAC(secret, "connecting" label, hello(C), hello(A))
//   A -> C  status, proof(A) = HMAC(secret, "accepting" label, hello(C), hello(A))
//   C -> A  auth_done
// then frames both ways. Each end checks the other's proof in constant time
// and the features the other requires; A answers a bad proof with a status
// and closes, C closes without auth_done when A's proof is wrong.
#define dout_subsys vesk_subsys_ms

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "auth/auth_proof.h"
#include "auth/keyring.h"
#include "common/Throttle.h"
#include "common/dout.h"
#include "common/vesk_context.h"
#include "msg/Messenger.h"
#include "msg/frames.h"


namespace vesk::msgr {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

class TcpMessenger;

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

entity_addr_t from_endpoint(const tcp::endpoint& ep, std::uint32_t nonce) {
  entity_addr_t a(entity_addr_t::TYPE_LEGACY, nonce);
  a.set_sockaddr(ep.data());
  return a;
}

std::optional<tcp::endpoint> to_endpoint(const entity_addr_t& a) {
  if (a.get_family() != AF_INET && a.get_family() != AF_INET6) return std::nullopt;
  tcp::endpoint ep;
  std::memcpy(ep.data(), a.get_sockaddr(), a.get_sockaddr_len());
  ep.resize(a.get_sockaddr_len());
  return ep;
}

// Errors that mean the peer sent something it should not have; they are
// logged at a level that is always gathered.
bool is_bad_input(const error_code& ec) {
  if (ec.category() != msgr_category()) return false;
  switch (static_cast<errc>(ec.value())) {
    case errc::bad_banner:
    case errc::bad_hello:
    case errc::bad_preamble_crc:
    case errc::bad_section_crc:
    case errc::bad_tag:
    case errc::bad_header:
    case errc::frame_too_large:
    case errc::unknown_type:
    case errc::malformed_message:
    case errc::auth_failed:
    case errc::closed_mid_frame:
    case errc::timed_out:
      return true;
    default:
      return false;
  }
}

// Tells the core that this thread polls, so a sibling thread runs meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class TcpConnection;
using TcpConnectionRef = boost::intrusive_ptr<TcpConnection>;

// One queued delivery for the dispatch thread.
struct dispatch_item {
  enum class kind { message, connect, accept, reset, refused } what;
  TcpConnectionRef con;
  Message::ref m;
};

class TcpMessenger final : public Messenger {
 public:
  TcpMessenger(vesk::common::VeskContext* vct, const entity_name_t& name, std::string lname,
               std::uint64_t nonce);
  ~TcpMessenger() override;

  void ready() override;
  int bind(const entity_addr_t& addr) override;
  int start() override;
  void shutdown() override;
  void wait() override;
  ConnectionRef connect_to(int peer_type, const entity_addrvec_t& addrs) override;

  // For the connections.
  const auth::secret_key* secret() const { return have_secret ? &secret_key : nullptr; }
  std::size_t max_frame() const { return max_frame_bytes; }
  clock_type::duration frame_timeout() const { return timeout; }
  bool is_stopping() const { return stopping.load(std::memory_order_acquire); }
  void learn_myaddr(const tcp::endpoint& local);
  void unregister(TcpConnection* c);
  void enqueue(dispatch_item item);

 private:
  struct worker {
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  worker& pick_worker();
  void start_dispatch_thread();
  void dispatch_loop();
  void do_accept();

  std::size_t nworkers;
  std::vector<std::unique_ptr<worker>> workers;
  std::atomic<unsigned> next_worker{0};
  std::optional<tcp::acceptor> acceptor;  // used on workers[0]
  std::optional<asio::steady_timer> accept_retry;

  auth::secret_key secret_key;  // set by start, read-only afterwards
  bool have_secret = false;
  std::size_t max_frame_bytes = 64 << 20;
  clock_type::duration timeout = std::chrono::seconds(30);

  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::mutex lifecycle_lock;  // serialises start, shutdown and wait

  std::mutex conns_lock;
  std::set<TcpConnectionRef> conns;  // guarded by conns_lock

  // The dispatch thread takes the whole queue at once, so the lock is held
  // for a swap per batch rather than per item, and the vectors' storage is
  // reused from batch to batch. It spins briefly before it sleeps, and a
  // producer signals only a thread that sleeps: with traffic flowing, most
  // items cost neither a wake-up nor a system call.
  std::mutex dq_lock;
  std::condition_variable dq_cond;
  std::vector<dispatch_item> dq;       // guarded by dq_lock
  std::atomic<bool> dq_pending{false};  // dq is not empty; written under dq_lock
  std::atomic<bool> dq_stop{false};     // written under dq_lock
  bool dq_sleeping = false;             // guarded by dq_lock
  bool dq_started = false;              // guarded by dq_lock
  std::thread dispatch_thread;

  friend class TcpConnection;
};

class TcpConnection final : public Connection {
 public:
  TcpConnection(TcpMessenger* m, asio::io_context& ioc, bool connecting)
      : Connection(m), ioc(ioc), connecting(connecting), reader(m->max_frame()) {}

  void send_message(Message* m) override;
  void mark_down() override;
  bool is_connected() const override { return st.load(std::memory_order_acquire) == state::open; }
  bool is_marked_down() const { return marked_down.load(std::memory_order_acquire); }

  // Records the peer that connect_to was given; before the connection is shared.
  void set_target(int type, const entity_addrvec_t& addrs) {
    expected_type = type;
    target = addrs;
    set_peer(type, -1, addrs);
  }
  // Worker-thread entry points.
  void start_connect(int type, const entity_addrvec_t& addrs);
  void start_accept(tcp::socket s);
  // Closes without events (messenger shutdown).
  void close_quietly();
  // Drops the socket and timer; only once no thread runs the worker.
  void release_io() {
    sock.reset();
    timer.reset();
  }

  friend std::ostream& operator<<(std::ostream& out, const TcpConnection& c) {
    return out << static_cast<const Connection&>(c);
  }

 private:
  enum class state { connecting, handshaking, open, closed };
  TcpMessenger* tm() const { return static_cast<TcpMessenger*>(msgr); }
  TcpConnectionRef self() { return TcpConnectionRef(this); }
  bool closed() const { return st.load(std::memory_order_acquire) == state::closed; }

  wire::hello make_hello();
  void on_connected(const error_code& ec);
  void on_accepting_hello(const error_code& ec);
  void on_connecting_peer_hello(const error_code& ec);
  void on_auth_reply(const error_code& ec);
  void on_proof(const error_code& ec);
  void on_done_byte(const error_code& ec);
  bool features_ok(const wire::hello& peer) const;
  void open();
  void start_read();
  void on_read(const error_code& ec, std::size_t n);
  bool handle_frame(wire::frame&& f);
  void deliver(Message::ref m);
  void kick_write();
  void do_write();
  void on_write(const error_code& ec);
  void arm_timer(clock_type::time_point due);
  void on_timer(const error_code& ec);
  void fault(const error_code& ec, std::string_view what);
  void close_socket();

  asio::io_context& ioc;
  const bool connecting;
  // Everything from here to the out-queue is touched only on the worker.
  std::optional<tcp::socket> sock;
  std::optional<asio::steady_timer> timer;
  bool timer_armed = false;
  clock_type::time_point frame_started;
  Policy policy;
  int expected_type = 0;
  entity_addrvec_t target;
  wire::hello_bytes my_hello{};
  wire::hello_bytes peer_hello_bytes{};
  wire::hello peer_hello;
  auth::proof proof_buf{};
  std::array<unsigned char, wire::auth_reply_len> reply_buf{};
  unsigned char done_byte = 0;
  wire::frame_reader reader;
  std::uint64_t out_seq = 0;
  std::vector<Message::ref> wbatch;
  std::vector<wire::frame_envelope> wenv;
  std::vector<asio::const_buffer> wiov;

  std::atomic<bool> marked_down{false};
  std::mutex out_lock;
  std::atomic<state> st{state::connecting};  // changed under out_lock
  bool opened = false;                       // guarded by out_lock
  bool write_active = false;                 // guarded by out_lock
  std::vector<Message::ref> out_q;           // guarded by out_lock
};

#undef dout_prefix
#define dout_prefix *_dout << "-- " << msgr->get_lname() << " " << *this << " "

wire::hello TcpConnection::make_hello() {
  wire::hello h;
  const auto name = msgr->get_myname();
  h.entity_type = name.type;
  h.entity_num = name.num;
  h.address = to_wire(msgr->get_myaddr());
  h.features_supported = policy.features_supported;
  h.features_required = policy.features_required;
  h.challenge = auth::make_challenge();
  return h;
}

bool TcpConnection::features_ok(const wire::hello& peer) const {
  return (peer.features_supported & policy.features_required) == policy.features_required &&
         (policy.features_supported & peer.features_required) == peer.features_required;
}

void TcpConnection::start_connect(int type, const entity_addrvec_t& addrs) {
  if (closed()) return;
  policy = msgr->get_policy(type);
  sock.emplace(ioc);
  timer.emplace(ioc);
  if (!tm()->secret()) {
    fault(errc::no_keyring, "no cluster secret");
    return;
  }
  std::vector<tcp::endpoint> eps;
  for (const auto& a : addrs.v)
    if (auto ep = to_endpoint(a)) eps.push_back(*ep);
  if (eps.empty()) {
    fault(make_error_code(boost::system::errc::address_not_available), "no usable peer address");
    return;
  }
  arm_timer(clock_type::now() + tm()->frame_timeout());
  asio::async_connect(*sock, eps,
                      [self = self()](const error_code& ec, const tcp::endpoint&) { self->on_connected(ec); });
}

void TcpConnection::on_connected(const error_code& ec) {
  if (closed()) return;
  if (ec) {
    fault(ec, "connect failed");
    return;
  }
  {
    std::lock_guard l(out_lock);
    if (st == state::connecting) st = state::handshaking;
  }
  error_code ig;
  sock->set_option(tcp::no_delay(true), ig);
  tm()->learn_myaddr(sock->local_endpoint(ig));
  my_hello = wire::encode_hello(make_hello());
  asio::async_write(*sock, asio::buffer(my_hello), [self = self()](const error_code& ec, std::size_t) {
    if (self->closed()) return;
    if (ec) return self->fault(ec, "hello write failed");
    asio::async_read(*self->sock, asio::buffer(self->peer_hello_bytes),
                     [self](const error_code& ec, std::size_t) { self->on_connecting_peer_hello(ec); });
  });
}

void TcpConnection::on_connecting_peer_hello(const error_code& ec) {
  if (closed()) return;
  if (ec) return fault(ec, "reading the peer's hello failed");
  if (auto e = wire::decode_hello(peer_hello_bytes, peer_hello)) return fault(e, "bad hello");
  if (peer_hello.entity_type != expected_type) return fault(errc::bad_hello, "peer is not of the expected type");
  if (!features_ok(peer_hello)) return fault(errc::feature_mismatch, "features");
  proof_buf = auth::compute_proof(*tm()->secret(), auth::role::connecting, my_hello, peer_hello_bytes);
  asio::async_write(*sock, asio::buffer(proof_buf), [self = self()](const error_code& ec, std::size_t) {
    if (self->closed()) return;
    if (ec) return self->fault(ec, "proof write failed");
    asio::async_read(*self->sock, asio::buffer(self->reply_buf),
                     [self](const error_code& ec, std::size_t) { self->on_auth_reply(ec); });
  });
}

void TcpConnection::on_auth_reply(const error_code& ec) {
  if (closed()) return;
  if (ec) return fault(ec, "reading the authentication reply failed");
  switch (static_cast<wire::auth_status>(reply_buf[0])) {
    case wire::auth_status::ok: break;
    case wire::auth_status::bad_proof: return fault(errc::auth_rejected, "authentication");
    case wire::auth_status::features: return fault(errc::feature_mismatch, "features");
    default: return fault(errc::bad_hello, "unknown authentication status");
  }
  auth::proof theirs;
  std::memcpy(theirs.data(), reply_buf.data() + 1, theirs.size());
  const auto want = auth::compute_proof(*tm()->secret(), auth::role::accepting, my_hello, peer_hello_bytes);
  if (!auth::proofs_equal(theirs, want)) return fault(errc::auth_failed, "authentication");
  done_byte = wire::auth_done;
  asio::async_write(*sock, asio::buffer(&done_byte, 1), [self = self()](const error_code& ec, std::size_t) {
    if (self->closed()) return;
    if (ec) return self->fault(ec, "handshake write failed");
    self->set_peer(self->expected_type, self->peer_hello.entity_num, self->target);
    self->open();
  });
}

void TcpConnection::start_accept(tcp::socket s) {
  if (closed()) return;
  sock.emplace(std::move(s));
  timer.emplace(ioc);
  {
    std::lock_guard l(out_lock);
    if (st == state::connecting) st = state::handshaking;
  }
  error_code ig;
  const auto remote = sock->remote_endpoint(ig);
  set_peer(0, -1, entity_addrvec_t(from_endpoint(remote, 0)));
  if (!tm()->secret()) return fault(errc::no_keyring, "no cluster secret");
  sock->set_option(tcp::no_delay(true), ig);
  arm_timer(clock_type::now() + tm()->frame_timeout());
  asio::async_read(*sock, asio::buffer(peer_hello_bytes),
                   [self = self()](const error_code& ec, std::size_t) { self->on_accepting_hello(ec); });
}

void TcpConnection::on_accepting_hello(const error_code& ec) {
  if (closed()) return;
  if (ec) return fault(ec, "reading the peer's hello failed");
  if (auto e = wire::decode_hello(peer_hello_bytes, peer_hello)) return fault(e, "bad hello");
  policy = msgr->get_policy(peer_hello.entity_type);
  error_code ig;
  entity_addr_t pa = from_endpoint(sock->remote_endpoint(ig), peer_hello.address.nonce);
  set_peer(peer_hello.entity_type, peer_hello.entity_num, entity_addrvec_t(pa));
  my_hello = wire::encode_hello(make_hello());
  asio::async_write(*sock, asio::buffer(my_hello), [self = self()](const error_code& ec, std::size_t) {
    if (self->closed()) return;
    if (ec) return self->fault(ec, "hello write failed");
    asio::async_read(*self->sock, asio::buffer(self->proof_buf),
                     [self](const error_code& ec, std::size_t) { self->on_proof(ec); });
  });
}

void TcpConnection::on_proof(const error_code& ec) {
  if (closed()) return;
  if (ec) return fault(ec, "reading the peer's proof failed");
  const auto want = auth::compute_proof(*tm()->secret(), auth::role::connecting, peer_hello_bytes, my_hello);
  wire::auth_status status = wire::auth_status::ok;
  if (!auth::proofs_equal(proof_buf, want))
    status = wire::auth_status::bad_proof;
  else if (!features_ok(peer_hello))
    status = wire::auth_status::features;
  reply_buf.fill(0);
  reply_buf[0] = static_cast<unsigned char>(status);
  if (status == wire::auth_status::ok) {
    const auto mine = auth::compute_proof(*tm()->secret(), auth::role::accepting, peer_hello_bytes, my_hello);
    std::memcpy(reply_buf.data() + 1, mine.data(), mine.size());
  }
  asio::async_write(*sock, asio::buffer(reply_buf), [self = self(), status](const error_code& ec, std::size_t) {
    if (self->closed()) return;
    if (status == wire::auth_status::bad_proof) return self->fault(errc::auth_failed, "authentication");
    if (status == wire::auth_status::features) return self->fault(errc::feature_mismatch, "features");
    if (ec) return self->fault(ec, "authentication reply write failed");
    asio::async_read(*self->sock, asio::buffer(&self->done_byte, 1),
                     [self](const error_code& ec, std::size_t) { self->on_done_byte(ec); });
  });
}

void TcpConnection::on_done_byte(const error_code& ec) {
  if (closed()) return;
  if (ec == asio::error::eof) return fault(errc::auth_rejected, "the peer rejected our proof");
  if (ec) return fault(ec, "reading the handshake's end failed");
  if (done_byte != wire::auth_done) return fault(errc::bad_hello, "bad handshake end");
  if (const int r = msgr->ms_deliver_handle_authentication(this); r < 0)
    return fault(errc::auth_failed, "a dispatcher refused the peer");
  open();
}

void TcpConnection::open() {
  features.store(policy.features_supported & peer_hello.features_supported, std::memory_order_release);
  bool write_now = false;
  {
    std::lock_guard l(out_lock);
    if (st == state::closed) return;
    st = state::open;
    opened = true;
    if (!out_q.empty() && !write_active) write_active = write_now = true;
  }
  ldout(msgr->get_context(), 10) << "open, features " << std::hex << get_features() << std::dec << dendl;
  if (connecting) {
    msgr->ms_deliver_handle_fast_connect(this);
    tm()->enqueue({dispatch_item::kind::connect, self(), nullptr});
  } else {
    msgr->ms_deliver_handle_fast_accept(this);
    tm()->enqueue({dispatch_item::kind::accept, self(), nullptr});
  }
  start_read();
  if (write_now) do_write();
}

void TcpConnection::start_read() {
  sock->async_read_some(reader.prepare(), [self = self()](const error_code& ec, std::size_t n) {
    self->on_read(ec, n);
  });
}

void TcpConnection::on_read(const error_code& ec, std::size_t n) {
  if (closed()) return;
  const bool was_mid = reader.mid_frame();
  if (ec) {
    if (ec == asio::error::eof && was_mid) return fault(errc::closed_mid_frame, "read");
    return fault(ec, "read");
  }
  reader.commit(n);
  bool completed = false;
  error_code e;
  while (auto f = reader.next(e)) {
    completed = true;
    if (!handle_frame(std::move(*f))) return;
  }
  if (e) return fault(e, "bad frame");
  if (reader.mid_frame()) {
    if (completed || !was_mid) frame_started = clock_type::now();
    if (!timer_armed) arm_timer(frame_started + tm()->frame_timeout());
  }
  start_read();
}

bool TcpConnection::handle_frame(wire::frame&& f) {
  vesk_msg_header h;
  h.seq = f.header.seq;
  h.tid = f.header.tid;
  h.type = f.header.type;
  h.priority = f.header.priority;
  h.version = f.header.version;
  h.compat_version = f.header.compat_version;
  h.front_len = f.payload.length();
  h.middle_len = f.middle.length();
  h.data_len = f.data.length();
  h.data_off = f.header.data_off;
  h.src.type = f.header.src_type;
  h.src.num = f.header.src_num;
  vesk_msg_footer foot;
  foot.flags = VESK_MSG_FOOTER_COMPLETE;
  const std::uint64_t bytes = std::uint64_t{h.front_len} + h.middle_len + h.data_len;
  error_code ec;
  Message::ref m =
      vesk::decode_message(h, foot, std::move(f.payload), std::move(f.middle), std::move(f.data), ec);
  if (!m) {
    fault(ec == vesk::message_errc::unknown_type ? make_error_code(errc::unknown_type)
                                                 : make_error_code(errc::malformed_message),
          fmt::format("message type {}: {}", h.type, ec.message()));
    return false;
  }
  m->set_connection(ConnectionRef(this));
  if (policy.throttler_messages) {
    policy.throttler_messages->get(1);
    m->set_message_throttle(policy.throttler_messages);
  }
  if (policy.throttler_bytes) {
    policy.throttler_bytes->get(static_cast<std::int64_t>(bytes));
    m->set_byte_throttle(policy.throttler_bytes);
  }
  deliver(std::move(m));
  return !closed();
}

void TcpConnection::deliver(Message::ref m) {
  if (marked_down.load(std::memory_order_acquire)) return;
  msgr->ms_fast_preprocess(m);
  if (msgr->ms_can_fast_dispatch(m)) {
    if (!marked_down.load(std::memory_order_acquire)) msgr->ms_fast_dispatch(m);
  } else {
    tm()->enqueue({dispatch_item::kind::message, self(), std::move(m)});
  }
}

void TcpConnection::send_message(Message* m) {
  Message::ref r(m, false);  // destroyed after the lock is released
  bool write_here = false;
  {
    // A post happens under the lock: shutdown closes every connection under
    // it too, so nothing is posted to an io_context that may be gone. On the
    // connection's own thread (a reply from fast dispatch) the write starts
    // right here instead, once the lock is released.
    std::lock_guard l(out_lock);
    if (st == state::closed) return;  // dropped
    out_q.push_back(std::move(r));
    if (st == state::open && !write_active) {
      write_active = true;
      if (ioc.get_executor().running_in_this_thread())
        write_here = true;
      else
        asio::post(ioc, [self = self()] { self->do_write(); });
    }
  }
  if (write_here) do_write();
}

void TcpConnection::do_write() {
  if (closed()) return;
  {
    std::lock_guard l(out_lock);
    if (out_q.empty() || st == state::closed) {
      write_active = false;
      return;
    }
    wbatch.swap(out_q);
  }
  const auto me = msgr->get_myname();
  const auto feat = get_features();
  wenv.resize(wbatch.size());
  wiov.clear();
  for (std::size_t i = 0; i < wbatch.size(); ++i) {
    Message& m = *wbatch[i];
    m.set_seq(++out_seq);
    m.set_source_name({me.type, me.num});
    m.encode(feat);
    const auto& mh = m.get_header();
    const wire::msg_header h{mh.seq,     mh.tid,     mh.type,     mh.priority, mh.version,
                             mh.compat_version, mh.src.type, mh.src.num, mh.data_off};
    wire::encode_frame(h, m.get_payload(), m.get_middle(), m.get_data(), wenv[i]);
    wire::gather_frame(wenv[i], m.get_payload(), m.get_middle(), m.get_data(), wiov);
  }
  asio::async_write(*sock, wiov, [self = self()](const error_code& ec, std::size_t) { self->on_write(ec); });
}

void TcpConnection::on_write(const error_code& ec) {
  if (closed()) return;
  if (ec) return fault(ec, "write");
  for (auto& m : wbatch) m->clear_buffers();
  wbatch.clear();
  do_write();
}

void TcpConnection::arm_timer(clock_type::time_point due) {
  timer_armed = true;
  timer->expires_at(due);
  timer->async_wait([self = self()](const error_code& ec) { self->on_timer(ec); });
}

void TcpConnection::on_timer(const error_code& ec) {
  timer_armed = false;
  if (closed() || ec == asio::error::operation_aborted) return;
  if (st.load(std::memory_order_acquire) != state::open) return fault(errc::timed_out, "handshake");
  if (!reader.mid_frame()) return;
  const auto due = frame_started + tm()->frame_timeout();
  if (clock_type::now() >= due) return fault(errc::timed_out, "frame");
  arm_timer(due);
}

void TcpConnection::fault(const error_code& ec, std::string_view what) {
  std::vector<Message::ref> dropped;
  bool was_open;
  {
    std::lock_guard l(out_lock);
    if (st == state::closed) return;
    st = state::closed;
    was_open = opened;
    dropped.swap(out_q);
    write_active = true;
  }
  set_error(ec);
  if (is_bad_input(ec)) {
    ldout(msgr->get_context(), 0) << "dropping connection: " << what << ": " << ec.message() << dendl;
  } else {
    ldout(msgr->get_context(), 1) << "connection closed: " << what << ": " << ec.message() << dendl;
  }
  close_socket();
  tm()->unregister(this);
  if (marked_down.load(std::memory_order_acquire)) return;
  if (was_open)
    tm()->enqueue({dispatch_item::kind::reset, self(), nullptr});
  else if (connecting)
    tm()->enqueue({dispatch_item::kind::refused, self(), nullptr});
}

// Every handler checks closed() before it touches the socket or the timer,
// so both can go at once; a connection that outlives its messenger then holds
// nothing of the messenger's io_contexts.
void TcpConnection::close_socket() {
  sock.reset();
  timer.reset();
}

void TcpConnection::mark_down() {
  if (marked_down.exchange(true)) return;
  std::vector<Message::ref> dropped;  // released after the lock
  std::lock_guard l(out_lock);
  dropped.swap(out_q);
  write_active = true;
  if (st == state::closed) return;
  st = state::closed;
  asio::post(ioc, [self = self()] {
    self->close_socket();
    self->tm()->unregister(self.get());
  });
}

void TcpConnection::close_quietly() {
  marked_down.store(true, std::memory_order_release);
  std::vector<Message::ref> dropped;  // released after the lock
  std::lock_guard l(out_lock);
  dropped.swap(out_q);
  write_active = true;
  st = state::closed;
  asio::post(ioc, [self = self()] { self->close_socket(); });
}

#undef dout_prefix
#define dout_prefix *_dout << "-- " << get_lname() << " "

TcpMessenger::TcpMessenger(vesk::common::VeskContext* vct, const entity_name_t& name,
                           std::string lname, std::uint64_t nonce)
    : Messenger(vct, name, std::move(lname), nonce) {
  nworkers = std::clamp<std::uint64_t>(vct->_conf.get_val<std::uint64_t>("msgr_worker_threads"), 1, 64);
  for (std::size_t i = 0; i < nworkers; ++i) workers.push_back(std::make_unique<worker>());
  for (auto& w : workers) w->guard.emplace(w->ioc.get_executor());
}

TcpMessenger::~TcpMessenger() {
  shutdown();
  wait();
  // No thread runs the io_contexts any more: drop every connection's socket
  // before the io_contexts go, so that connections that outlive the
  // messenger hold nothing of them.
  std::set<TcpConnectionRef> left;
  {
    std::lock_guard l(conns_lock);
    left.swap(conns);
  }
  for (auto& c : left) c->release_io();
  left.clear();
  acceptor.reset();
  accept_retry.reset();
  // Destroying the io_contexts destroys the handlers they still hold, and
  // with them the last references to closed connections.
  workers.clear();
}

void TcpMessenger::ready() { start_dispatch_thread(); }

void TcpMessenger::start_dispatch_thread() {
  std::lock_guard l(dq_lock);
  if (dq_started || dq_stop.load(std::memory_order_relaxed)) return;
  dq_started = true;
  dispatch_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "ms_dispatch");
    dispatch_loop();
  });
}

void TcpMessenger::enqueue(dispatch_item item) {
  bool wake;
  {
    std::lock_guard l(dq_lock);
    if (dq_stop.load(std::memory_order_relaxed)) return;  // item released outside the lock
    dq.push_back(std::move(item));
    dq_pending.store(true, std::memory_order_release);
    wake = dq_sleeping;
    dq_sleeping = false;  // one signal per sleep is enough
  }
  if (wake) dq_cond.notify_one();
}

void TcpMessenger::dispatch_loop() {
  // How long an idle dispatch thread polls before it sleeps: about a
  // loopback round trip, so a request/reply exchange keeps it awake.
  constexpr auto spin_for = std::chrono::microseconds(50);
  std::vector<dispatch_item> batch;
  while (true) {
    if (!dq_pending.load(std::memory_order_acquire) && !dq_stop.load(std::memory_order_acquire)) {
      const auto until = std::chrono::steady_clock::now() + spin_for;
      do {
        for (int i = 0; i < 64; ++i) {
          if (dq_pending.load(std::memory_order_acquire)) break;
          cpu_relax();
        }
      } while (!dq_pending.load(std::memory_order_acquire) && !dq_stop.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until);
    }
    {
      std::unique_lock l(dq_lock);
      while (!dq_stop.load(std::memory_order_relaxed) && dq.empty()) {
        dq_sleeping = true;
        dq_cond.wait(l);
      }
      dq_sleeping = false;
      if (dq_stop.load(std::memory_order_relaxed)) break;
      batch.swap(dq);
      dq_pending.store(false, std::memory_order_relaxed);
    }
    for (auto& item : batch) {
      // Shutdown stops delivery at the item in hand, as it did before the
      // batch was taken; what is left is released below.
      if (dq_stop.load(std::memory_order_acquire)) break;
      Connection* con = item.con.get();
      // A connection marked down delivers nothing more.
      if (!item.con->is_marked_down()) {
        switch (item.what) {
          case dispatch_item::kind::message:
            ms_deliver_dispatch(item.m);
            break;
          case dispatch_item::kind::connect:
            ms_deliver_handle_connect(con);
            break;
          case dispatch_item::kind::accept:
            ms_deliver_handle_accept(con);
            break;
          case dispatch_item::kind::reset:
            ms_deliver_handle_reset(con);
            break;
          case dispatch_item::kind::refused:
            ms_deliver_handle_refused(con);
            break;
        }
      }
      // Each reference goes right after its delivery, not with the batch.
      item = {};
    }
    batch.clear();
  }
  batch.clear();
}

TcpMessenger::worker& TcpMessenger::pick_worker() {
  return *workers[next_worker.fetch_add(1, std::memory_order_relaxed) % workers.size()];
}

void TcpMessenger::learn_myaddr(const tcp::endpoint& local) {
  if (!get_myaddrs().empty()) return;
  set_myaddrs(entity_addrvec_t(from_endpoint(local, get_nonce())));
}

void TcpMessenger::unregister(TcpConnection* c) {
  TcpConnectionRef keep;
  std::lock_guard l(conns_lock);
  auto i = conns.find(TcpConnectionRef(c));
  if (i != conns.end()) {
    keep = *i;
    conns.erase(i);
  }
}

int TcpMessenger::bind(const entity_addr_t& addr) {
  auto ep = to_endpoint(addr);
  if (!ep) return -EAFNOSUPPORT;
  error_code ec;
  acceptor.emplace(workers[0]->ioc);
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    lderr(vct) << "bind " << addr << " failed: " << ec.message() << dendl;
    acceptor.reset();
    return -ec.value();
  }
  set_myaddrs(entity_addrvec_t(from_endpoint(acceptor->local_endpoint(), get_nonce())));
  ldout(vct, 1) << "bound to " << get_myaddrs() << dendl;
  return 0;
}

int TcpMessenger::start() {
  std::lock_guard ll(lifecycle_lock);
  if (started.exchange(true)) return 0;
  max_frame_bytes = vct->_conf.get_val<vesk::option_size>("msgr_max_frame_size").value;
  timeout = std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double>(vct->_conf.get_val<double>("msgr_frame_timeout")));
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
  start_dispatch_thread();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto* w = workers[i].get();
    w->thread = std::thread([w, i] {
      const auto name = "msgr-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      w->ioc.run();
    });
  }
  if (acceptor) asio::post(workers[0]->ioc, [this] { do_accept(); });
  return 0;
}

void TcpMessenger::do_accept() {
  if (is_stopping() || !acceptor) return;
  auto& w = pick_worker();
  acceptor->async_accept(w.ioc, [this, &w](const error_code& ec, tcp::socket s) {
    if (is_stopping() || ec == asio::error::operation_aborted) return;
    if (ec) {
      ldout(vct, 0) << "accept failed: " << ec.message() << dendl;
      accept_retry.emplace(workers[0]->ioc);
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](const error_code& e) {
        if (!e) do_accept();
      });
      return;
    }
    TcpConnectionRef c(new TcpConnection(this, w.ioc, false), false);
    {
      std::lock_guard l(conns_lock);
      conns.insert(c);
    }
    asio::post(w.ioc, [c, s = std::move(s)]() mutable { c->start_accept(std::move(s)); });
    do_accept();
  });
}

ConnectionRef TcpMessenger::connect_to(int peer_type, const entity_addrvec_t& addrs) {
  auto& w = pick_worker();
  TcpConnectionRef c(new TcpConnection(this, w.ioc, true), false);
  c->set_target(peer_type, addrs);
  if (is_stopping()) {
    c->close_quietly();
    return c;
  }
  {
    std::lock_guard l(conns_lock);
    conns.insert(c);
  }
  asio::post(w.ioc, [c, peer_type, addrs] { c->start_connect(peer_type, addrs); });
  return c;
}

void TcpMessenger::shutdown() {
  std::lock_guard ll(lifecycle_lock);
  if (stopping.exchange(true)) return;
  ldout(vct, 1) << "shutdown" << dendl;
  if (acceptor)
    asio::post(workers[0]->ioc, [this] {
      error_code ig;
      if (acceptor) acceptor->close(ig);
      if (accept_retry) accept_retry->cancel();
    });
  std::set<TcpConnectionRef> all;
  {
    std::lock_guard l(conns_lock);
    all = conns;
  }
  for (auto& c : all) c->close_quietly();
  all.clear();
  // Each worker stops after the close jobs queued before.
  for (auto& w : workers) {
    w->guard.reset();
    asio::post(w->ioc, [&ioc = w->ioc] { ioc.stop(); });
  }
  std::vector<dispatch_item> drop;
  {
    std::lock_guard l(dq_lock);
    dq_stop.store(true, std::memory_order_release);
    drop.swap(dq);
  }
  dq_cond.notify_all();
}

void TcpMessenger::wait() {
  std::lock_guard ll(lifecycle_lock);
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
  if (dispatch_thread.joinable()) {
    if (dispatch_thread.get_id() == std::this_thread::get_id())
      dispatch_thread.detach();
    else
      dispatch_thread.join();
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Policy& p) {
  return out << "policy(lossy=" << p.lossy << " server=" << p.server << " supported=0x" << std::hex
             << p.features_supported << " required=0x" << p.features_required << std::dec << ")";
}

}  // namespace vesk::msgr

Messenger* Messenger::create_client_messenger(vesk::common::VeskContext* vct, std::string lname) {
  return create(vct, entity_name_t::CLIENT(-1), std::move(lname), 0);
}

Messenger* Messenger::create(vesk::common::VeskContext* vct, const entity_name_t& name,
                             std::string lname, std::uint64_t nonce) {
  try {
    return new vesk::msgr::TcpMessenger(vct, name, std::move(lname), nonce);
  } catch (const std::exception&) {
    return nullptr;
  }
}
