// A connection of the TCP messenger: lives on one of the messenger's I/O
// threads, which does its socket work (handshake, reads, writes) and its
// fast dispatch; a sender on another thread that finds no write under way
// writes its messages to the socket itself, and leaves to the I/O thread
// only what the socket does not take at once. What it decides is left to handshake (the exchange),
// connection_state (lifecycle and outgoing queue) and write_batch (frames);
// this class only moves bytes and events between them and the socket.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/Throttle.h"
#include "msg/Connection.h"
#include "msg/connection_state.h"
#include "msg/frames.h"
#include "msg/handshake.h"
#include "msg/write_batch.h"

namespace vesk::msgr {

class TcpMessenger;
class TcpConnection;
using TcpConnectionRef = boost::intrusive_ptr<TcpConnection>;

class TcpConnection final : public Connection {
 public:
  using tcp = boost::asio::ip::tcp;
  using clock_type = std::chrono::steady_clock;

  // `connecting`: opened by connect_to (else accepted).
  TcpConnection(TcpMessenger* m, boost::asio::io_context& ioc, bool connecting);
  ~TcpConnection() override;

  void send_message(Message* m) override;
  void mark_down() override;
  bool is_connected() const override { return state_.is_open(); }

  const connection_state& state() const noexcept { return state_; }

  // Records the peer that connect_to was given; before the connection is
  // shared.
  void set_target(int type, const entity_addrvec_t& addrs);
  // I/O-thread entry points, posted by the messenger.
  void start_connect();
  void start_accept(tcp::socket s);
  // Closes without events, with the error shutting_down (the messenger's
  // shutdown). From any thread, before the I/O threads stop.
  void close_for_shutdown();
  // The same for a connection that was never started nor registered (a
  // connect_to after shutdown): touches no I/O thread.
  void close_unstarted();
  // Drops the socket, the timer and everything that refers back to this
  // connection. Only once no thread runs its io_context any more.
  void release_io();
  // Closes the connection, from any thread, as a fault on its I/O thread
  // would (its dispatchers see a reset once it had opened), with the error
  // over_connection_cap and `why` in the log line.
  void close_to_make_room(std::string why);
  // When bytes last came from the peer (at first, when the connection was
  // made). From any thread.
  clock_type::time_point last_heard() const noexcept {
    return clock_type::time_point(clock_type::duration(last_heard_.load(std::memory_order_relaxed)));
  }

  friend std::ostream& operator<<(std::ostream& out, const TcpConnection& c) {
    return out << static_cast<const Connection&>(c);
  }

 private:
  TcpMessenger* tm() const;
  TcpConnectionRef self() { return TcpConnectionRef(this); }

  // Handshake.
  void on_connected(const boost::system::error_code& ec);
  void begin_handshake(handshake::role r);
  void run_step(handshake::step s);
  void after_send(const handshake::step& s);
  void handshake_done();
  void open();

  // Reading, throttling and delivery.
  void start_read();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  bool drain_frames(bool was_mid);
  Message::ref decode(wire::frame&& f);
  bool take_budget(Message& m);
  struct budget;
  bool try_take(Throttle& t, std::int64_t n, void (TcpConnection::*then)(budget));
  void on_admitted(budget b);
  void deliver(Message::ref m);
  bool take_frame_budget(std::size_t n);
  void on_frame_budget(budget b);
  void grant_body(std::size_t n);
  void give_back_frame_budget();

  // Writing, and the bound on what waits to be written.
  void do_write();
  void start_write(const std::vector<boost::asio::const_buffer>& iov);
  void on_written(const boost::system::error_code& ec);
  void write_from_caller();
  void write_rest(std::size_t sent);
  std::size_t send_now(const std::vector<boost::asio::const_buffer>& iov);
  void fence_fd();
  bool over_queue_limit();
  void resume_reading();

  // Timers, faults and the end of the I/O objects.
  void arm_timer(clock_type::time_point due);
  void on_timer(const boost::system::error_code& ec);
  bool idles_out() const noexcept;
  void watch_idleness(clock_type::time_point now);
  void arm_write_timer(clock_type::time_point due);
  void on_write_timer(const boost::system::error_code& ec);
  void fault(const boost::system::error_code& ec, std::string_view what);
  void close_io();
  bool io_enter();
  void maybe_release();

  boost::asio::io_context& ioc_;
  const bool connecting_;
  connection_state state_;

  // Everything below is touched only on the I/O thread (and by release_io
  // once that thread ended).
  //
  // Every operation started on the socket, the timer or a throttle counts in
  // io_pending_ until its handler ran. When the connection closes, the socket
  // is closed and the timer cancelled at once, but both are destroyed only
  // once the count is back to zero: a handler still to run (a connect over
  // several addresses above all, which would go on to the next address) must
  // find its socket closed, never gone, so that it neither closes a
  // descriptor number that is someone else's by now nor opens a new socket.
  // Until then the messenger keeps the connection registered, and releases
  // what is left itself when it is destroyed.
  unsigned io_pending_ = 0;
  bool released_ = false;
  std::optional<tcp::socket> sock_;
  // The handshake's deadline, then a started frame's or, for a connection
  // that may idle out, the idle deadline. Armed for the soonest that
  // applies; each arming has a number, and a wait whose arming was replaced
  // ends unheard.
  std::optional<boost::asio::steady_timer> timer_;
  bool timer_armed_ = false;
  clock_type::time_point timer_due_;
  unsigned timer_gen_ = 0;
  // A write that makes no progress for the frame timeout closes the
  // connection: a peer that never reads pins what is queued for it.
  std::optional<boost::asio::steady_timer> wtimer_;
  bool wtimer_armed_ = false;
  bool writing_ = false;
  clock_type::time_point write_progress_;
  clock_type::time_point frame_started_;
  int expected_type_ = 0;
  entity_addrvec_t target_;
  std::optional<handshake> hs_;
  std::array<unsigned char, wire::hello_len> hs_in_{};
  Policy policy_;
  // The peer's entity as its authenticated hello named it: every frame's
  // header must name the same. Set before the connection opens.
  std::uint8_t peer_src_type_ = 0;
  std::int64_t peer_src_num_ = -1;
  // Checks (and decrypts) what reader_ cuts; keyed before it reads a frame.
  wire::frame_protector rx_;
  // Metered: each large frame's body is read only once the messenger's
  // frame budget granted it its length, which frame_budget_held_ holds
  // until the frame is complete or the connection closes. A connection that
  // waits for the budget reads nothing meanwhile and holds none of it; its
  // frame's timeout runs on.
  wire::frame_reader reader_;
  std::size_t frame_budget_held_ = 0;
  // A received message waiting for throttle budget: reading stops until it
  // has all of it, so a full throttle stalls only this connection, never the
  // I/O thread. admit_stage_: 0 waits for the message throttle, 1 for bytes.
  Message::ref admitting_;
  int admit_stage_ = 0;
  Throttle* waiting_on_ = nullptr;
  Throttle::async_id waiting_id_ = 0;

  // The writer's own: only the holder of the writer's role (see
  // connection_state) touches these, on whichever thread it runs.
  std::uint64_t out_seq_ = 0;
  // This end's entity as its hello named it: the sender of every frame on
  // this connection, whatever the messenger's name becomes meanwhile.
  std::uint8_t my_src_type_ = 0;
  std::int64_t my_src_num_ = -1;
  wire::frame_protector tx_;
  write_batch batch_;
  std::vector<iovec> wiov_;

  // A writer on another thread than the I/O thread sends on the socket's
  // descriptor (set before the connection opens, never changed), without
  // asio's socket object. It counts itself in fd_users_ (in steps of 2)
  // while it writes; the I/O thread sets the low bit before it closes the
  // socket and waits for the count to drop, so that the descriptor's number
  // is never reused under a send, nor the messenger gone under a writer. A
  // writer that finds the bit set writes nothing. No lock is held over the
  // send.
  int fd_ = -1;
  std::atomic<unsigned> fd_users_{0};
  // When bytes last came from the peer (the steady clock's count): read by
  // the messenger when it picks a connection to close, and against the idle
  // timeout.
  std::atomic<clock_type::rep> last_heard_;
  // When the last message was sent (the steady clock's count), and until
  // when the connection counts as sending in bursts: a send within
  // burst_gap of the one before makes it so for bursty_for. Meanwhile a
  // sender on another thread leaves the write to the I/O thread (see
  // send_message). Hints, read and written without order.
  std::atomic<clock_type::rep> last_send_{0};
  std::atomic<clock_type::rep> bursty_until_{0};
  static constexpr clock_type::duration burst_gap = std::chrono::microseconds(20);
  static constexpr clock_type::duration bursty_for = std::chrono::milliseconds(10);
  // An accepted connection stops reading its peer's requests while more
  // than max_queued_ bytes wait to go to that peer, until half of it went:
  // what a peer that does not read its replies can pin is bounded. (Only
  // the accepting end stops: if both ends did, each could wait for the
  // other for ever.)
  const std::size_t max_queued_;
  bool paused_for_queue_ = false;
};

}  // namespace vesk::msgr
