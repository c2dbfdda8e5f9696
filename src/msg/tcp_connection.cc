#define dout_subsys vesk_subsys_ms

#include "msg/tcp_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/dout.h"
#include "msg/tcp_messenger.h"

namespace vesk::msgr {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Errors that mean the peer sent something it should not have, or held a
// connection that it does not use; they are logged at a level that is always
// gathered (and rate-limited there).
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
    case errc::no_memory:
    case errc::write_stalled:
    case errc::frame_not_genuine:
    case errc::wrong_sender:
    case errc::version_mismatch:
    case errc::idle:
    case errc::over_connection_cap:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Budget a throttle granted to a waiting connection, on its way to the I/O
// thread: given back unless the connection takes it over, so that none is
// lost when the connection closed meanwhile or the handler is destroyed
// unrun with its io_context.
struct TcpConnection::budget {
  Throttle* t = nullptr;
  std::int64_t n = 0;
  budget(Throttle* t, std::int64_t n) : t(t), n(n) {}
  budget(budget&& o) noexcept : t(std::exchange(o.t, nullptr)), n(o.n) {}
  budget& operator=(budget&&) = delete;
  ~budget() {
    if (t) t->put(n);
  }
  void keep() { t = nullptr; }
};

#undef dout_prefix
#define dout_prefix *_dout << "-- " << msgr->get_lname() << " " << *this << " "

TcpConnection::TcpConnection(TcpMessenger* m, asio::io_context& ioc, bool connecting)
    : Connection(m),
      ioc_(ioc),
      connecting_(connecting),
      state_(connecting),
      reader_(m->max_frame(), true),
      last_heard_(clock_type::now().time_since_epoch().count()),
      max_queued_(2 * m->max_frame()) {}

TcpConnection::~TcpConnection() = default;

TcpMessenger* TcpConnection::tm() const { return static_cast<TcpMessenger*>(msgr); }

void TcpConnection::set_target(int type, const entity_addrvec_t& addrs) {
  expected_type_ = type;
  target_ = addrs;
  set_peer(type, -1, addrs);
}

// ---- I/O bookkeeping ----------------------------------------------------------

// Every handler starts here: returns false, after releasing the I/O objects
// when this was the last pending operation, once the connection closed.
bool TcpConnection::io_enter() {
  --io_pending_;
  if (!state_.is_closed()) return true;
  maybe_release();
  return false;
}

void TcpConnection::close_io() {
  error_code ig;
  // Closing cancels what is pending on the socket and the timer; their
  // handlers run with an error and find the connection closed.
  fence_fd();
  if (sock_) sock_->close(ig);
  if (timer_) timer_->cancel();
  if (wtimer_) wtimer_->cancel();
  if (waiting_on_) {
    if (waiting_on_->cancel_async(waiting_id_)) --io_pending_;
    waiting_on_ = nullptr;
  }
  // The message refers back to this connection.
  admitting_.reset();
  give_back_frame_budget();
}

void TcpConnection::maybe_release() {
  if (released_ || io_pending_ != 0) return;
  released_ = true;
  fence_fd();
  sock_.reset();
  timer_.reset();
  wtimer_.reset();
  // No read is under way any more: what a frame in progress holds goes now,
  // not when the last reference to the connection does.
  reader_.drop_buffers();
  // A caller writer still holding the batch releases it itself.
  if (!state_.caller_writing()) batch_.done();
  tm()->unregister(this);
}

void TcpConnection::release_io() {
  if (waiting_on_) {
    waiting_on_->cancel_async(waiting_id_);
    waiting_on_ = nullptr;
  }
  admitting_.reset();
  give_back_frame_budget();
  fence_fd();
  sock_.reset();
  timer_.reset();
  wtimer_.reset();
  reader_.drop_buffers();
  if (!state_.caller_writing()) batch_.done();
  released_ = true;
}

// ---- Closing ------------------------------------------------------------------

void TcpConnection::fault(const error_code& ec, std::string_view what) {
  std::vector<Message::ref> dropped;  // released after the state's lock
  const auto r = state_.close(connection_state::closer::fault, dropped);
  if (!r.first) return;
  set_error(ec);
  if (is_bad_input(ec)) {
    ldout(msgr->get_context(), 0) << "dropping connection: " << what << ": " << ec.message() << dendl;
  } else {
    ldout(msgr->get_context(), 1) << "connection closed: " << what << ": " << ec.message() << dendl;
  }
  close_io();
  maybe_release();
  if (r.owed == connection_state::event::reset)
    tm()->enqueue({dispatch_item::kind::reset, self(), &state_, nullptr});
  else if (r.owed == connection_state::event::refused)
    tm()->enqueue({dispatch_item::kind::refused, self(), &state_, nullptr});
}

void TcpConnection::mark_down() {
  std::vector<Message::ref> dropped;  // released after the state's lock
  state_.close(connection_state::closer::mark_down, dropped, [this] {
    asio::post(ioc_, [self = self()] {
      self->close_io();
      self->maybe_release();
    });
  });
}

void TcpConnection::close_for_shutdown() {
  std::vector<Message::ref> dropped;
  const auto r = state_.close(connection_state::closer::shutdown, dropped, [this] {
    asio::post(ioc_, [self = self()] {
      self->close_io();
      self->maybe_release();
    });
  });
  if (r.first) set_error(errc::shutting_down);
}

void TcpConnection::close_to_make_room(std::string why) {
  state_.unless_closed([&] {
    asio::post(ioc_, [self = self(), why = std::move(why)] { self->fault(errc::over_connection_cap, why); });
  });
}

void TcpConnection::close_unstarted() {
  std::vector<Message::ref> dropped;
  if (state_.close(connection_state::closer::shutdown, dropped).first) set_error(errc::shutting_down);
  released_ = true;
}

// ---- Handshake ----------------------------------------------------------------

void TcpConnection::start_connect() {
  if (state_.is_closed()) return maybe_release();
  sock_.emplace(ioc_);
  timer_.emplace(ioc_);
  wtimer_.emplace(ioc_);
  if (!tm()->secret()) return fault(errc::no_keyring, "no cluster secret");
  std::vector<tcp::endpoint> eps;
  for (const auto& a : target_.v)
    if (auto ep = to_endpoint(a)) eps.push_back(*ep);
  if (eps.empty()) {
    return fault(make_error_code(boost::system::errc::address_not_available), "no usable peer address");
  }
  arm_timer(clock_type::now() + tm()->handshake_timeout());
  ++io_pending_;
  asio::async_connect(*sock_, eps, [self = self()](const error_code& ec, const tcp::endpoint&) {
    if (!self->io_enter()) return;
    self->on_connected(ec);
  });
}

void TcpConnection::on_connected(const error_code& ec) {
  if (ec) return fault(ec, "connect failed");
  if (!state_.begin_handshake()) return;
  error_code ig;
  sock_->set_option(tcp::no_delay(true), ig);
  tm()->learn_myaddr(sock_->local_endpoint(ig));
  begin_handshake(handshake::role::connecting);
}

void TcpConnection::start_accept(tcp::socket s) {
  if (state_.is_closed()) {
    error_code ig;
    s.close(ig);
    return maybe_release();
  }
  sock_.emplace(std::move(s));
  timer_.emplace(ioc_);
  wtimer_.emplace(ioc_);
  state_.begin_handshake();
  error_code ig;
  set_peer(0, -1, entity_addrvec_t(from_endpoint(sock_->remote_endpoint(ig), 0)));
  if (!tm()->secret()) return fault(errc::no_keyring, "no cluster secret");
  sock_->set_option(tcp::no_delay(true), ig);
  arm_timer(clock_type::now() + tm()->handshake_timeout());
  begin_handshake(handshake::role::accepting);
}

void TcpConnection::begin_handshake(handshake::role r) {
  const auto name = msgr->get_myname();
  my_src_type_ = static_cast<std::uint8_t>(name.type);
  my_src_num_ = name.num;
  handshake::identity me{static_cast<std::uint8_t>(name.type), name.num, to_wire(msgr->get_myaddr()),
                         tm()->frame_protection()};
  hs_.emplace(r, tm()->secret(), me, [m = msgr](int type) { return m->get_policy(type); }, expected_type_);
  run_step(hs_->start());
}

void TcpConnection::run_step(handshake::step s) {
  if (hs_->get_role() == handshake::role::accepting && hs_->knows_peer() && get_peer_type() == 0) {
    error_code ig;
    const auto& p = hs_->peer();
    set_peer(p.entity_type, p.entity_num,
             entity_addrvec_t(from_endpoint(sock_->remote_endpoint(ig), p.address.nonce)));
  }
  if (s.send.empty()) return after_send(s);
  ++io_pending_;
  asio::async_write(*sock_, asio::buffer(s.send.data(), s.send.size()),
                    [self = self(), s](const error_code& ec, std::size_t) {
                      if (!self->io_enter()) return;
                      // A failed handshake reports its own error, not the
                      // write's: the peer may have closed on it already.
                      if (ec && !s.error) return self->fault(ec, "handshake write failed");
                      self->after_send(s);
                    });
}

void TcpConnection::after_send(const handshake::step& s) {
  if (s.error == errc::version_mismatch)
    return fault(s.error, fmt::format("handshake: the peer speaks version {} of the protocol, this end version {}",
                                      hs_->peer_version(), unsigned{wire::protocol_version}));
  if (s.error) return fault(s.error, "handshake");
  if (s.done) return handshake_done();
  ++io_pending_;
  asio::async_read(*sock_, asio::buffer(hs_in_.data(), s.expect),
                   [self = self(), n = s.expect](const error_code& ec, std::size_t) {
                     if (!self->io_enter()) return;
                     if (ec) {
                       // A peer that closes with our bytes unread resets instead.
                       if (ec == asio::error::eof || ec == asio::error::connection_reset)
                         if (auto e = self->hs_->peer_closed())
                           return self->fault(e, "the peer rejected our proof");
                       return self->fault(ec, "handshake read failed");
                     }
                     self->run_step(self->hs_->received({self->hs_in_.data(), n}));
                   });
}

void TcpConnection::handshake_done() {
  if (connecting_) {
    set_peer(expected_type_, hs_->peer().entity_num, target_);
  } else if (msgr->ms_deliver_handle_authentication(this) < 0) {
    return fault(errc::auth_failed, "a dispatcher refused the peer");
  }
  open();
}

void TcpConnection::open() {
  policy_ = hs_->policy();
  peer_src_type_ = hs_->peer().entity_type;
  peer_src_num_ = hs_->peer().entity_num;
  // Keyed before any frame is read or written: caller writers see tx_ by
  // the state's lock, as they see fd_.
  try {
    auth::direction_key send, receive;
    hs_->session_keys(send, receive);
    tx_.arm(hs_->protection(), send, true);
    rx_.arm(hs_->protection(), receive, false);
  } catch (const std::exception& e) {
    return fault(errc::no_memory, fmt::format("session keys: {}", e.what()));
  }
  reader_.protect(&rx_);
  // Published to caller writers by the state's lock, which they take to
  // become writers of an open connection.
  fd_ = sock_->native_handle();
  features.store(hs_->features(), std::memory_order_release);
  bool write_now = false;
  if (!state_.open(write_now)) return;
  if (!connecting_) tm()->authenticated(this);
  ldout(msgr->get_context(), 10) << "open, features " << std::hex << get_features() << std::dec << dendl;
  if (connecting_) {
    if (!state_.is_silenced()) msgr->ms_deliver_handle_fast_connect(this);
    tm()->enqueue({dispatch_item::kind::connect, self(), &state_, nullptr});
  } else {
    if (!state_.is_silenced()) msgr->ms_deliver_handle_fast_accept(this);
    tm()->enqueue({dispatch_item::kind::accept, self(), &state_, nullptr});
  }
  // Closed by a fast dispatcher: the close handed to this thread ends it.
  if (state_.is_closed()) return;
  start_read();
  watch_idleness(clock_type::now());
  if (write_now) do_write();
}

// ---- Reading ------------------------------------------------------------------

void TcpConnection::start_read() {
  asio::mutable_buffer into;
  try {
    into = reader_.prepare();
  } catch (const std::bad_alloc&) {
    return fault(errc::no_memory, "read");
  }
  ++io_pending_;
  sock_->async_read_some(into, [self = self()](const error_code& ec, std::size_t n) {
    if (!self->io_enter()) return;
    self->on_read(ec, n);
  });
}

void TcpConnection::on_read(const error_code& ec, std::size_t n) {
  const bool was_mid = reader_.mid_frame();
  if (ec) {
    if (ec == asio::error::eof && was_mid) return fault(errc::closed_mid_frame, "read");
    return fault(ec, "read");
  }
  last_heard_.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
  reader_.commit(n);
  if (drain_frames(was_mid)) start_read();
}

// Handles every complete frame the reader holds. Returns true when reading
// goes on; false when the connection closed, or reading paused for throttle
// or frame budget (then on_admitted or on_frame_budget takes it up again).
bool TcpConnection::drain_frames(bool was_mid) {
  bool completed = false;
  error_code e;
  while (true) {
    std::optional<wire::frame> f;
    try {
      f = reader_.next(e);
    } catch (const std::bad_alloc&) {
      fault(errc::no_memory, "frame");
      return false;
    }
    if (!f) break;
    completed = true;
    if (!reader_.reading_granted_body()) give_back_frame_budget();
    Message::ref m = decode(std::move(*f));
    if (!m) return false;
    if (!take_budget(*m)) {
      admitting_ = std::move(m);
      return false;
    }
    deliver(std::move(m));
    if (state_.is_closed()) return false;
    if (over_queue_limit()) {
      paused_for_queue_ = true;
      return false;
    }
  }
  if (e) {
    fault(e, "bad frame");
    return false;
  }
  bool reading = true;
  if (const std::size_t n = reader_.body_wanted()) {
    reading = take_frame_budget(n);
    if (state_.is_closed()) return false;
  }
  const auto now = clock_type::now();
  if (reader_.mid_frame()) {
    if (completed || !was_mid) frame_started_ = now;
    arm_timer(frame_started_ + tm()->frame_timeout());
  } else {
    watch_idleness(now);
  }
  return reading;
}

// Takes n bytes of the messenger's frame budget for the body the reader
// wants, and lets it read that. Returns false when the connection closed,
// or the budget has no room: a wait is queued and reading stops. The frame's
// clock runs on meanwhile: a frame must be complete within the frame timeout
// however long it waited, so that connections whose frames stall cannot
// keep the budget, nor those waiting behind them their descriptors, for
// longer than that.
bool TcpConnection::take_frame_budget(std::size_t n) {
  if (!try_take(tm()->frame_budget(), static_cast<std::int64_t>(n), &TcpConnection::on_frame_budget))
    return false;
  grant_body(n);
  return !state_.is_closed();
}

void TcpConnection::on_frame_budget(budget b) {
  if (!io_enter()) return;  // the budget goes back with b
  waiting_on_ = nullptr;
  b.keep();
  grant_body(static_cast<std::size_t>(b.n));
  if (state_.is_closed()) return;
  // The frame's clock goes on from its start (see take_frame_budget).
  if (drain_frames(true)) start_read();
}

// Holds the budget of n bytes granted for the wanted body and lets the
// reader read it.
void TcpConnection::grant_body(std::size_t n) {
  frame_budget_held_ = n;
  try {
    reader_.grant_body();
  } catch (const std::bad_alloc&) {
    fault(errc::no_memory, "frame");
  }
}

void TcpConnection::give_back_frame_budget() {
  if (frame_budget_held_ == 0) return;
  tm()->frame_budget().put(static_cast<std::int64_t>(std::exchange(frame_budget_held_, 0)));
}

Message::ref TcpConnection::decode(wire::frame&& f) {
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
  // Who sent it is known from the handshake alone; a header that says
  // otherwise is a forgery or a broken peer.
  if (h.src.type != peer_src_type_ || h.src.num != peer_src_num_) {
    fault(errc::wrong_sender, fmt::format("frame from {}.{} on a connection authenticated as {}.{}",
                                          int{h.src.type}, h.src.num, int{peer_src_type_}, peer_src_num_));
    return nullptr;
  }
  vesk_msg_footer foot;
  foot.flags = VESK_MSG_FOOTER_COMPLETE;
  error_code ec;
  Message::ref m =
      vesk::decode_message(h, foot, std::move(f.payload), std::move(f.middle), std::move(f.data), ec);
  if (!m) {
    fault(ec == vesk::message_errc::unknown_type ? make_error_code(errc::unknown_type)
                                                 : make_error_code(errc::malformed_message),
          fmt::format("message type {}: {}", h.type, ec.message()));
    return nullptr;
  }
  m->set_connection(ConnectionRef(this));
  return m;
}

// Takes the policy's budget for m, a message first and then its bytes, each
// recorded in m, which gives back exactly that when it goes. Returns false
// when a throttle has no room: a wait is queued and reading stops.
bool TcpConnection::take_budget(Message& m) {
  if (admit_stage_ == 0) {
    if (Throttle* t = policy_.throttler_messages) {
      if (!try_take(*t, 1, &TcpConnection::on_admitted)) return false;
      m.set_message_throttle(t);
    }
    admit_stage_ = 1;
  }
  if (Throttle* t = policy_.throttler_bytes) {
    const auto n = static_cast<std::int64_t>(m.get_payload().length()) + m.get_middle().length() +
                   m.get_data().length();
    if (!try_take(*t, n, &TcpConnection::on_admitted)) return false;
    m.set_byte_throttle(t, n);
  }
  admit_stage_ = 0;
  return true;
}

// Takes n of t; when t has no room, queues a wait whose grant `then` takes
// up on the I/O thread, and returns false.
bool TcpConnection::try_take(Throttle& t, std::int64_t n, void (TcpConnection::*then)(budget)) {
  // Runs under the throttle's lock, on whichever thread made room: it only
  // hands the budget over to this connection's I/O thread.
  auto on_ready = [self = self(), &ioc = ioc_, tp = &t, n, then] {
    asio::post(ioc, [self, then, b = budget(tp, n)]() mutable { (self.get()->*then)(std::move(b)); });
  };
  ++io_pending_;
  Throttle::async_id id = 0;
  if (t.get_async(n, std::move(on_ready), &id)) {
    --io_pending_;
    return true;
  }
  waiting_on_ = &t;
  waiting_id_ = id;
  return false;
}

void TcpConnection::on_admitted(budget b) {
  if (!io_enter()) return;  // the budget goes back with b
  waiting_on_ = nullptr;
  Message& m = *admitting_;
  Throttle* t = b.t;
  b.keep();
  if (admit_stage_ == 0) {
    m.set_message_throttle(t);
    admit_stage_ = 1;
    if (!take_budget(m)) return;
  } else {
    // The bytes were the last budget to wait for: taking them again would
    // leak this grant.
    m.set_byte_throttle(t, b.n);
    admit_stage_ = 0;
  }
  deliver(std::move(admitting_));
  if (state_.is_closed()) return;
  // A frame cut short by the pause starts its clock afresh: the wait was
  // this end's, not the peer's.
  if (drain_frames(false)) start_read();
}

void TcpConnection::deliver(Message::ref m) {
  if (state_.is_silenced()) return;
  msgr->ms_fast_preprocess(m);
  if (msgr->ms_can_fast_dispatch(m)) {
    // Preprocessing may have marked the connection down.
    if (!state_.is_silenced()) msgr->ms_fast_dispatch(m);
  } else {
    tm()->enqueue({dispatch_item::kind::message, self(), &state_, std::move(m)});
  }
}

// ---- Writing ------------------------------------------------------------------

void TcpConnection::send_message(Message* m) {
  Message::ref r(m, false);  // a dropped message goes after the state's lock
  // Some messages fill their sections only when encoded (an OSD reply's read
  // data): encoded now, their bytes count toward the queue that bounds what a
  // peer which does not read can pin. The features are known once open.
  if (!connecting_ && state_.is_open()) r->encode(get_features());
  // The sender that found the writer idle writes, once the state's lock is
  // released: on the connection's own thread (a reply from fast dispatch)
  // as the I/O thread does; on any other straight onto the socket, which
  // spares the I/O thread a wake-up, while the connection's sends come one
  // at a time. Sends close together are a burst or a stream, which the I/O
  // thread, woken once, sends in fewer and larger writes; written by the
  // senders, the first of each burst would go alone and cost its thread a
  // system call (on loopback, with the receiving end's work in it). So a
  // send close behind another leaves writing to the I/O thread for a while.
  // The same holds for one thread sending on many connections (the
  // dispatch thread answering each): it would make every system call
  // itself, where the I/O threads share them.
  const auto now = clock_type::now().time_since_epoch().count();
  const bool close_behind = now - last_send_.exchange(now, std::memory_order_relaxed) <= burst_gap.count();
  if (close_behind) bursty_until_.store(now + bursty_for.count(), std::memory_order_relaxed);
  thread_local clock_type::rep last_send_here = 0;
  const bool thread_busy = now - std::exchange(last_send_here, now) <= burst_gap.count();
  const bool direct = !close_behind && !thread_busy && now > bursty_until_.load(std::memory_order_relaxed);
  // The io_context is looked at only while the connection is open: a
  // connection may outlive its messenger.
  const auto a = state_.send(
      std::move(r), direct, [this] { return ioc_.get_executor().running_in_this_thread(); },
      [this] { asio::post(ioc_, [self = self()] { self->do_write(); }); });
  if (a == connection_state::send_action::write_here)
    do_write();
  else if (a == connection_state::send_action::write_direct)
    write_from_caller();
}

void TcpConnection::do_write() {
  if (state_.is_closed()) return;
  std::size_t bytes = 0;
  if (!state_.take_batch(batch_.messages(), bytes)) return;
  const std::vector<asio::const_buffer>* iov = nullptr;
  try {
    iov = &batch_.prepare(my_src_type_, my_src_num_, get_features(), out_seq_, tx_);
  } catch (const std::bad_alloc&) {
    return fault(errc::no_memory, "write");
  }
  start_write(*iov);
}

void TcpConnection::start_write(const std::vector<asio::const_buffer>& iov) {
  writing_ = true;
  write_progress_ = clock_type::now();
  if (!wtimer_armed_) arm_write_timer(write_progress_ + tm()->frame_timeout());
  ++io_pending_;
  asio::async_write(
      *sock_, iov,
      // Called after every partial write: each one is progress.
      [this](const error_code& ec, std::size_t) -> std::size_t {
        if (ec) return 0;
        write_progress_ = clock_type::now();
        return 65536;
      },
      [self = self()](const error_code& ec, std::size_t) {
        if (!self->io_enter()) return;
        self->on_written(ec);
      });
}

void TcpConnection::on_written(const error_code& ec) {
  if (ec) return fault(ec, "write");
  writing_ = false;
  batch_.done();
  do_write();
  resume_reading();
}

// On a sender's thread, holding the writer's role. A batch that the socket
// takes whole costs no hand-off at all; what it does not take goes to the
// I/O thread, which writes the rest as it writes anything else (with the
// write timer, and faulting on an error). A sender that keeps finding
// messages of others queued behind its own hands them over too, after a few
// batches, rather than write for everyone.
//
// The whole of it counts in fd_users_: closing the socket waits for it, and
// so does the messenger's end (its shutdown closes every socket before the
// I/O threads stop), so that the messenger, its io_context and the
// descriptor outlive the write even when the connection closes meanwhile.
void TcpConnection::write_from_caller() {
  const TcpConnectionRef keep = self();  // the caller's reference may be the only one
  struct fd_use {
    std::atomic<unsigned>& n;
    const bool closing;
    explicit fd_use(std::atomic<unsigned>& n) : n(n), closing(n.fetch_add(2, std::memory_order_acquire) & 1) {}
    ~fd_use() { n.fetch_sub(2, std::memory_order_release); }
  } use(fd_users_);
  if (use.closing) {
    // Closed since this sender became the writer: it took nothing yet.
    state_.writer_left();
    return;
  }
  auto resume = [this] { asio::post(ioc_, [self = self()] { self->resume_reading(); }); };
  for (int round = 0; round < 4; ++round) {
    std::size_t bytes = 0;
    if (!state_.take_batch(batch_.messages(), bytes, resume)) return;
    const std::vector<asio::const_buffer>* prepared = nullptr;
    try {
      prepared = &batch_.prepare(my_src_type_, my_src_num_, get_features(), out_seq_, tx_);
    } catch (const std::bad_alloc&) {
      // Frames are numbered: none may go after this batch. The I/O thread
      // closes the connection.
      if (state_.hand_off([&] { asio::post(ioc_, [self = self()] { self->fault(errc::no_memory, "write"); }); }))
        return;
      batch_.done();
      state_.writer_left();
      return;
    }
    const auto& iov = *prepared;
    const std::size_t sent = send_now(iov);
    if (sent < batch_.size()) {
      if (state_.hand_off([&] { asio::post(ioc_, [self = self(), sent] { self->write_rest(sent); }); })) return;
      batch_.done();
      state_.writer_left();
      return;
    }
    batch_.done();
  }
  if (state_.hand_off([&] { asio::post(ioc_, [self = self()] { self->do_write(); }); })) return;
  state_.writer_left();
}

// On the I/O thread, which a caller writer gave its batch after `sent` of
// its bytes went.
void TcpConnection::write_rest(std::size_t sent) {
  // A close meanwhile released the batch with the socket, or will.
  if (state_.is_closed()) return;
  start_write(batch_.consume(sent));
}

// Returns how many bytes of `iov` the socket took without waiting: 0 also
// when it took none or failed, leaving the error to the I/O thread's write.
// Requires a caller writer's count in fd_users_.
std::size_t TcpConnection::send_now(const std::vector<asio::const_buffer>& iov) {
  const std::size_t n = std::min<std::size_t>(iov.size(), IOV_MAX);
  wiov_.resize(n);
  for (std::size_t i = 0; i < n; ++i) wiov_[i] = {const_cast<void*>(iov[i].data()), iov[i].size()};
  msghdr mh{};
  mh.msg_iov = wiov_.data();
  mh.msg_iovlen = n;
  ssize_t r;
  do {
    r = ::sendmsg(fd_, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? 0 : static_cast<std::size_t>(r);
}

// Before the socket closes: no caller writer is under way any more, nor
// will one start. The wait is for a few batches' encoding and sends that do
// not block.
void TcpConnection::fence_fd() {
  if ((fd_users_.fetch_or(1, std::memory_order_acq_rel) >> 1) == 0) return;
  while ((fd_users_.load(std::memory_order_acquire) >> 1) != 0) std::this_thread::yield();
}

bool TcpConnection::over_queue_limit() { return !connecting_ && state_.pause_reading(max_queued_); }

void TcpConnection::resume_reading() {
  if (!paused_for_queue_ || state_.is_closed()) return;
  if (!state_.resume_reading(max_queued_ / 2)) return;
  paused_for_queue_ = false;
  if (drain_frames(false)) start_read();
}

// ---- Timer --------------------------------------------------------------------

// Has the timer go off by `due`: nothing when it is armed for then or
// sooner, else it is armed for `due`, and a wait for later ends unheard.
void TcpConnection::arm_timer(clock_type::time_point due) {
  if (timer_armed_ && timer_due_ <= due) return;
  timer_armed_ = true;
  timer_due_ = due;
  const unsigned gen = ++timer_gen_;
  timer_->expires_at(due);
  ++io_pending_;
  timer_->async_wait([self = self(), gen](const error_code& ec) {
    if (!self->io_enter()) return;
    if (gen != self->timer_gen_) return;
    self->on_timer(ec);
  });
}

void TcpConnection::on_timer(const error_code& ec) {
  timer_armed_ = false;
  if (ec == asio::error::operation_aborted) return;
  if (!state_.is_open()) return fault(errc::timed_out, "handshake");
  // Waiting for throttle budget or for the peer to take its replies is
  // neither a stalled frame nor idleness; reading again re-arms. (Waiting
  // for frame budget is not exempt: see take_frame_budget.)
  if (admitting_ || paused_for_queue_) return;
  const auto now = clock_type::now();
  if (!reader_.mid_frame()) return watch_idleness(now);
  const auto due = frame_started_ + tm()->frame_timeout();
  if (now >= due) return fault(errc::timed_out, "frame");
  arm_timer(due);
}

// Whether the idle timeout applies: to an accepted connection that carries
// no session.
bool TcpConnection::idles_out() const noexcept {
  return !connecting_ && tm()->idle_timeout() != clock_type::duration::zero() && !carries_session();
}

// Outside a frame: closes a connection that idled out, else has the timer
// look again by the idle deadline.
void TcpConnection::watch_idleness(clock_type::time_point now) {
  if (!idles_out()) return;
  const auto idle = tm()->idle_timeout();
  const auto due = last_heard() + idle;
  if (now >= due) {
    return fault(errc::idle,
                 fmt::format("nothing received for {:.1f} s", std::chrono::duration<double>(idle).count()));
  }
  arm_timer(due);
}

void TcpConnection::arm_write_timer(clock_type::time_point due) {
  wtimer_armed_ = true;
  wtimer_->expires_at(due);
  ++io_pending_;
  wtimer_->async_wait([self = self()](const error_code& ec) {
    if (!self->io_enter()) return;
    self->on_write_timer(ec);
  });
}

// Stays armed while writes go on, re-armed from the last progress, so that a
// stream of batches costs no timer operation per write.
void TcpConnection::on_write_timer(const error_code& ec) {
  wtimer_armed_ = false;
  if (ec == asio::error::operation_aborted || !writing_) return;
  const auto due = write_progress_ + tm()->frame_timeout();
  if (clock_type::now() >= due) return fault(errc::write_stalled, "write");
  arm_write_timer(due);
}

}  // namespace vesk::msgr
