// The messenger's callback interface. A messenger hands each received message
// to its dispatchers in list order until one takes it, offers fast dispatch on
// the receiving thread to those that accept the message's type, and tells them
// of connection events.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "include/vesk_assert.h"
#include "msg/Message.h"

class Connection;

namespace vesk::common {
class VeskContext;
}

class Dispatcher {
 public:
  // Stores the context pointer; does not take a reference.
  explicit Dispatcher(vesk::common::VeskContext* vct) : vct(vct) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  virtual ~Dispatcher() = default;

  // Whether this dispatcher takes `m` by fast dispatch. Runs on the receiving
  // thread and must not block.
  virtual bool ms_can_fast_dispatch(const Message* m) const {
    (void)m;
    return false;
  }
  virtual bool ms_can_fast_dispatch2(const Message::const_ref& m) const {
    return ms_can_fast_dispatch(m.get());
  }
  // Whether to put this dispatcher on the fast-dispatch list at all; asked
  // once, when it is added.
  virtual bool ms_can_fast_dispatch_any() const { return false; }
  // Takes the message's reference. Reached only for messages that
  // ms_can_fast_dispatch accepted.
  virtual void ms_fast_dispatch(Message* m) {
    (void)m;
    vesk_abort();
  }
  // Takes a new reference for ms_fast_dispatch.
  virtual void ms_fast_dispatch2(const Message::ref& m) {
    Message::ref r(m);
    ms_fast_dispatch(r.detach());
  }
  // Sees every message on the receiving thread before it is dispatched.
  virtual void ms_fast_preprocess(Message* m) { (void)m; }
  // Calls ms_fast_preprocess (the default of which does nothing).
  virtual void ms_fast_preprocess2(const Message::ref& m) { ms_fast_preprocess(m.get()); }
  // Returns true when this dispatcher consumed the message, taking its
  // reference; false leaves the reference with the caller.
  virtual bool ms_dispatch(Message* m) {
    (void)m;
    vesk_abort();
  }
  // Takes a new reference for ms_dispatch; when that returns true the
  // reference belongs to the callee, otherwise it is dropped again.
  virtual bool ms_dispatch2(const Message::ref& m) {
    Message::ref r(m);
    const bool taken = ms_dispatch(r.get());
    if (taken) r.detach();
    return taken;
  }
  // A connection this end opened is established.
  virtual void ms_handle_connect(Connection* con) { (void)con; }
  // The same, on the receiving thread, to fast dispatchers only.
  virtual void ms_handle_fast_connect(Connection* con) { (void)con; }
  // A connection from a peer is established.
  virtual void ms_handle_accept(Connection* con) { (void)con; }
  virtual void ms_handle_fast_accept(Connection* con) { (void)con; }
  // The connection failed; nothing more arrives on it. Returns true when this
  // dispatcher handled the event (later dispatchers do not hear it).
  virtual bool ms_handle_reset(Connection* con) = 0;
  // The peer reset its side of the session.
  virtual void ms_handle_remote_reset(Connection* con) = 0;
  // The connection could not be established: refused, unreachable, or
  // authentication or feature negotiation failed (Connection::get_error says
  // which). Returns true when handled, as ms_handle_reset.
  virtual bool ms_handle_refused(Connection* con) = 0;
  // A peer authenticated; a negative result refuses it.
  virtual int ms_handle_authentication(Connection* con) {
    (void)con;
    return 0;
  }

 protected:
  vesk::common::VeskContext* vct;
};
