/*
 * Carries out the state changes, the reading pause and the close of a connection, each as one step
 * under lock_. Opening and closing both use write_active_ to settle who may write, and opened_
 * outlives the open state so that a close can tell which event it owes.
 */
#include "msg/connection_state.h"

namespace vesk::msgr {

bool connection_state::begin_handshake() {
  std::lock_guard l(lock_);
  if (_closed()) return false;
  // A connection already past connecting keeps its state, and the call still returns true.
  if (get() == state::connecting) st_.store(state::handshaking, std::memory_order_release);
  return true;
}

bool connection_state::open(bool& write) {
  std::lock_guard l(lock_);
  write = false;
  if (_closed()) return false;
  st_.store(state::open, std::memory_order_release);
  opened_ = true;
  // The writer's role is taken in the same step that opens the connection, so a concurrent send()
  // only queues and cannot become a second writer.
  if (!queue_.empty() && !write_active_) write = write_active_ = true;
  return true;
}

void connection_state::writer_left() {
  std::lock_guard l(lock_);
  caller_writing_ = false;
}

bool connection_state::caller_writing() const {
  std::lock_guard l(lock_);
  return caller_writing_;
}

std::size_t connection_state::queued_bytes() const {
  std::lock_guard l(lock_);
  return queued_bytes_;
}

bool connection_state::pause_reading(std::size_t limit) {
  std::lock_guard l(lock_);
  // With a limit of 100, 60 queued and 50 in flight pause reading; exactly 100 in total does not.
  if (queued_bytes_ + inflight_bytes_ <= limit) return false;
  read_paused_ = true;
  return true;
}

bool connection_state::resume_reading(std::size_t limit) {
  std::lock_guard l(lock_);
  if (!read_paused_ || _closed() || queued_bytes_ + inflight_bytes_ > limit) return false;
  read_paused_ = false;
  return true;
}

// Requires lock_ to be held and dropped to be empty, as the swap would put its contents into the
// queue. A repeated close still runs the steps before the _closed() check, which is how mark_down
// silences a connection that a fault closed first.
connection_state::close_result connection_state::_close(closer why, std::vector<Message::ref>& dropped) {
  close_result r;
  if (why != closer::fault) silenced_.store(true, std::memory_order_release);
  dropped.swap(queue_);
  queued_bytes_ = 0;
  inflight_bytes_ = 0;
  // A closed connection never writes again; holding the flag keeps every
  // sender from starting one.
  write_active_ = true;
  if (_closed()) return r;
  st_.store(state::closed, std::memory_order_release);
  r.first = true;
  if (why == closer::fault) {
    // The state is already closed here, so opened_ has to tell whether the connection ever opened.
    if (opened_)
      r.owed = event::reset;
    else if (connecting_)
      r.owed = event::refused;
  }
  return r;
}

std::ostream& operator<<(std::ostream& out, connection_state::state s) {
  switch (s) {
    case connection_state::state::connecting: return out << "connecting";
    case connection_state::state::handshaking: return out << "handshaking";
    case connection_state::state::open: return out << "open";
    case connection_state::state::closed: return out << "closed";
  }
  return out << "state(" << static_cast<int>(s) << ")";
}

std::ostream& operator<<(std::ostream& out, connection_state::event e) {
  switch (e) {
    case connection_state::event::none: return out << "none";
    case connection_state::event::reset: return out << "reset";
    case connection_state::event::refused: return out << "refused";
  }
  return out << "event(" << static_cast<int>(e) << ")";
}

}  // namespace vesk::msgr
