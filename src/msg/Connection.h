// A connection of a messenger to one peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>

#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/RefCountedObject.h"
#include "msg/Message.h"
#include "msg/msg_types.h"

class Messenger;

// Reference counted: the messenger holds a reference while the connection is
// open, and every caller that keeps one holds its own. Thread-safe.
class Connection : public vesk::common::RefCountedObject {
 public:
  using priv_ref = boost::intrusive_ptr<vesk::common::RefCountedObject>;

  // Queues `m` for the peer, taking the message's reference. Messages on one
  // connection reach the peer in the order sent. On a connection that is
  // closed or marked down the message is dropped; there is no result either
  // way (a failure is reported by a reset event).
  virtual void send_message(Message* m) = 0;
  void send_message2(Message::ref m) { send_message(m.detach()); }

  // Closes the connection and drops the messages queued on it; no reset or
  // refused event of it is delivered afterwards. Idempotent; from any thread,
  // a dispatcher's own call included.
  //
  // What may still be delivered: each delivering thread (the dispatch thread,
  // and the I/O thread for fast dispatch) checks the connection just before
  // it hands a message or event to the dispatchers, and does not wait for
  // mark_down, nor mark_down for it. So once this returns, at most the one
  // delivery that each of those threads had already taken up may still
  // begin; called from a dispatcher, nothing more of this connection starts
  // on that dispatcher's own thread. A dispatcher that must not act on such a
  // late message compares the message's connection with the one it holds
  // (or a mark it set before calling mark_down). Holding a lock across the
  // whole delivery to make this strict would deadlock callers that hold a
  // lock their dispatcher takes, so it is not done.
  virtual void mark_down() = 0;

  // Whether the handshake completed and the connection has not failed.
  virtual bool is_connected() const = 0;

  // Why the connection closed or was refused; empty while it is open or
  // connecting, and after mark_down; errc::shutting_down once the messenger's
  // shutdown closed it (or it was opened after shutdown).
  boost::system::error_code get_error() const;

  // The private-data slot: one reference-counted pointer, read and written
  // under the connection's own mutex. get_priv returns a new reference.
  priv_ref get_priv() const;
  void set_priv(priv_ref p);

  // The peer's entity type (1 monitor, 4 OSD, 8 client, ...).
  int get_peer_type() const noexcept { return peer_type.load(std::memory_order_acquire); }
  // The peer's entity number, -1 until known.
  std::int64_t get_peer_id() const noexcept { return peer_id.load(std::memory_order_acquire); }
  bool peer_is_mon() const noexcept { return get_peer_type() == VESK_ENTITY_TYPE_MON; }
  bool peer_is_osd() const noexcept { return get_peer_type() == VESK_ENTITY_TYPE_OSD; }
  bool peer_is_client() const noexcept { return get_peer_type() == VESK_ENTITY_TYPE_CLIENT; }
  // The peer's addresses: those given to connect_to, or for an accepted
  // connection the peer's address as seen from here.
  entity_addrvec_t get_peer_addrs() const;
  entity_addr_t get_peer_addr() const { return get_peer_addrs().front(); }

  // The feature bits both ends offer; 0 until the handshake completed.
  std::uint64_t get_features() const noexcept { return features.load(std::memory_order_acquire); }
  bool has_feature(std::uint64_t f) const noexcept { return (get_features() & f) == f; }

  Messenger* get_messenger() const noexcept { return msgr; }

  // Marks the connection as carrying the peer's session: state that the
  // dispatcher keeps for the peer as long as the connection lasts (an
  // authenticated monitor session, a client's requests to an OSD). An
  // accepted connection that carries none is closed once its peer sent
  // nothing for msgr_idle_timeout, and goes first when the messenger must
  // close one to stay within its caps on connections. From any thread.
  void set_carries_session() noexcept { session.store(true, std::memory_order_relaxed); }
  bool carries_session() const noexcept { return session.load(std::memory_order_relaxed); }

 protected:
  explicit Connection(Messenger* m) : msgr(m) {}
  ~Connection() override = default;

  void set_peer(int type, std::int64_t id, const entity_addrvec_t& addrs);
  void set_error(boost::system::error_code ec);

  Messenger* const msgr;
  std::atomic<int> peer_type{0};
  std::atomic<std::int64_t> peer_id{-1};
  std::atomic<std::uint64_t> features{0};
  std::atomic<bool> session{false};

 private:
  mutable std::mutex lock;
  priv_ref priv;                     // guarded by lock
  entity_addrvec_t peer_addrs;       // guarded by lock
  boost::system::error_code error;   // guarded by lock
};

using ConnectionRef = boost::intrusive_ptr<Connection>;

// "con(<address>) <peer type>.<id> <peer address>", for log lines.
std::ostream& operator<<(std::ostream& out, const Connection& c);
