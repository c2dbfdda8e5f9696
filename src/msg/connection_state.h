// The lifecycle of one messenger connection and its queue of outgoing
// messages, without sockets: which transitions are allowed, which event a
// close owes the dispatchers, and who starts a write. The ordering rules the
// messenger relies on are enforced here, under one mutex:
//
//  - States go connecting -> handshaking -> open -> closed, and any state may
//    go to closed. A connection closes once; the first closer wins (a fault
//    on its I/O thread, mark_down, or the messenger's shutdown) and later
//    ones change nothing, except that mark_down always silences it.
//  - A fault owes the dispatchers one event: reset when the connection had
//    opened, refused when this end was connecting and it never opened,
//    nothing for an accepted connection that never opened. A connection
//    marked down or closed by shutdown owes nothing.
//  - Messages sent before open wait in the queue and are written once it
//    opens; a message sent to a closed connection is dropped, and closing
//    drops what is queued.
//  - One writer at a time: the sender that finds the queue idle on an open
//    connection becomes the writer, on whichever thread it runs; the writer
//    takes the whole queue per batch and goes idle only when it finds the
//    queue empty. A writer on another thread than the connection's I/O
//    thread (a caller writer) either goes idle itself or hands its batch
//    over to the I/O thread; until then the connection's batch is its own.
//    The queue counts the bytes it holds (the sections' lengths when sent),
//    which the writer takes with the batch: they count as in flight until
//    the writer takes the next batch or goes idle.
//  - An accepted connection's reading pauses while the bytes queued and in
//    flight exceed a bound. The decision and the writer's going idle are
//    made under the mutex, so that a caller writer that empties the queue
//    always sees the pause and hands the resumption to the I/O thread.
//  - Whatever hands work to the connection's I/O thread from another thread
//    does so under the mutex and only while the connection is not closed:
//    the messenger's shutdown closes every connection under it before it
//    stops the I/O threads, so nothing is handed to a stopped thread.
#pragma once

#include <atomic>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "msg/Message.h"

namespace vesk::msgr {

class connection_state {
 public:
  enum class state { connecting, handshaking, open, closed };
  enum class closer { fault, mark_down, shutdown };
  enum class event { none, reset, refused };

  // `connecting`: this end opened the connection (connect_to).
  explicit connection_state(bool connecting) : connecting_(connecting) {}
  connection_state(const connection_state&) = delete;
  connection_state& operator=(const connection_state&) = delete;

  state get() const noexcept { return st_.load(std::memory_order_acquire); }
  bool is_open() const noexcept { return get() == state::open; }
  bool is_closed() const noexcept { return get() == state::closed; }
  // Whether mark_down or shutdown closed it: nothing of it is delivered any
  // more.
  bool is_silenced() const noexcept { return silenced_.load(std::memory_order_acquire); }

  // connecting -> handshaking (the transport is up). Returns false when
  // closed meanwhile.
  bool begin_handshake();

  // handshaking -> open. Returns false when closed meanwhile; else true, and
  // `write` tells whether queued messages wait for this caller to write them.
  bool open(bool& write);

  // What send() asks of its caller.
  enum class send_action { dropped, queued, write_here, write_direct };
  // Queues m. When the writer was idle on an open connection, the caller
  // becomes the writer: write_here if on_io_thread() says it runs on the
  // connection's I/O thread; else write_direct when `direct` (a caller
  // writer, which must end with take_batch going idle, hand_off, or
  // writer_left); else the write goes to the I/O thread: post_write() is
  // called under the mutex and queued returned. on_io_thread and post_write
  // are called only while the connection is not closed, so they may touch
  // the I/O thread's io_context.
  template <class OnIo, class Post>
  send_action send(Message::ref&& m, bool direct, OnIo&& on_io_thread, Post&& post_write) {
    const std::size_t bytes = std::size_t{m->get_payload().length()} + m->get_middle().length() +
                              m->get_data().length();
    std::lock_guard l(lock_);
    if (_closed()) return send_action::dropped;  // m goes with the caller's frame
    queue_.push_back(std::move(m));
    queued_bytes_ += bytes;
    if (get() != state::open || write_active_) return send_action::queued;
    write_active_ = true;
    if (on_io_thread()) return send_action::write_here;
    if (!direct) {
      post_write();
      return send_action::queued;
    }
    caller_writing_ = true;
    return send_action::write_direct;
  }

  // For the writer: moves every queued message into `batch` (which must be
  // empty, a caller writer's previous batch released), and their bytes into
  // `bytes`; the previous batch counts as written. Returns false, and the
  // writer goes idle, when nothing is queued or the connection closed. A
  // caller writer that goes idle while reading is paused calls
  // resume_reading() under the mutex (to hand the resumption to the I/O
  // thread); not when closed.
  template <class Resume>
  bool take_batch(std::vector<Message::ref>& batch, std::size_t& bytes, Resume&& resume_reading) {
    std::lock_guard l(lock_);
    if (queue_.empty() || _closed()) {
      write_active_ = _closed();
      inflight_bytes_ = 0;
      if (caller_writing_) {
        caller_writing_ = false;
        if (read_paused_ && !_closed()) resume_reading();
      }
      return false;
    }
    batch.swap(queue_);
    bytes = inflight_bytes_ = std::exchange(queued_bytes_, 0);
    return true;
  }
  bool take_batch(std::vector<Message::ref>& batch, std::size_t& bytes) {
    return take_batch(batch, bytes, [] {});
  }
  // For a caller writer: gives the writer's role, with the batch in hand, to
  // the I/O thread, calling post() under the mutex. Returns false, leaving
  // the role with the caller, when the connection closed: the caller then
  // releases its batch and calls writer_left().
  template <class Post>
  bool hand_off(Post&& post) {
    std::lock_guard l(lock_);
    if (_closed()) return false;
    caller_writing_ = false;
    post();
    return true;
  }
  // Runs f under the mutex unless the connection closed; returns whether it
  // ran. For a thread that hands the connection's I/O thread work.
  template <class F>
  bool unless_closed(F&& f) {
    std::lock_guard l(lock_);
    if (_closed()) return false;
    f();
    return true;
  }
  // A caller writer that found the connection closed let go of its batch.
  void writer_left();
  // Whether a caller writer holds the role (and the batch): a closed
  // connection's I/O thread then leaves the batch to it.
  bool caller_writing() const;

  // The bytes of the messages queued and not yet taken by the writer.
  std::size_t queued_bytes() const;
  // Pauses reading when more than `limit` bytes are queued or in flight;
  // returns whether it did.
  bool pause_reading(std::size_t limit);
  // Ends a pause once at most `limit` bytes are queued or in flight, unless
  // closed; returns whether it did.
  bool resume_reading(std::size_t limit);

  // Closes the connection. Queued messages move to `dropped` for the caller
  // to release outside the mutex. Returns what this close owes: `first` when
  // this call closed it, and the event to deliver. When it is the first
  // close, `on_first` runs under the mutex (to hand the socket's closing to
  // the I/O thread).
  struct close_result {
    bool first = false;
    event owed = event::none;
  };
  template <class F>
  close_result close(closer why, std::vector<Message::ref>& dropped, F&& on_first) {
    std::lock_guard l(lock_);
    close_result r = _close(why, dropped);
    if (r.first) on_first();
    return r;
  }
  close_result close(closer why, std::vector<Message::ref>& dropped) {
    return close(why, dropped, [] {});
  }

 private:
  bool _closed() const noexcept { return get() == state::closed; }
  close_result _close(closer why, std::vector<Message::ref>& dropped);

  const bool connecting_;
  mutable std::mutex lock_;
  std::atomic<state> st_{state::connecting};  // written under lock_
  std::atomic<bool> silenced_{false};         // written under lock_
  bool opened_ = false;                       // guarded by lock_
  bool write_active_ = false;                 // guarded by lock_
  bool caller_writing_ = false;               // guarded by lock_
  bool read_paused_ = false;                  // guarded by lock_
  std::vector<Message::ref> queue_;           // guarded by lock_
  std::size_t queued_bytes_ = 0;              // guarded by lock_
  std::size_t inflight_bytes_ = 0;            // guarded by lock_
};

std::ostream& operator<<(std::ostream& out, connection_state::state s);
std::ostream& operator<<(std::ostream& out, connection_state::event e);

}  // namespace vesk::msgr
