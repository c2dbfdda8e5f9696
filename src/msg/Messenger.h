// The messenger: TCP connections to peers, each authenticated with the
// cluster secret, carrying messages to a list of dispatchers.
//
// Threads: a small pool of its own I/O threads (never the caller's
// io_context) reads, writes and fast-dispatches (a sender on another thread
// starts its write itself when none is under way, see tcp_connection.h);
// one dispatch thread delivers the other messages and the connection events,
// so that a connection's messages and events reach the dispatchers in the
// order they happened.
//
// Lifecycle: create, set name and policies, add dispatchers, (bind,) start,
// use, shutdown, wait, destroy. Connections must not be used once the
// messenger is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msg/Connection.h"
#include "msg/Dispatcher.h"
#include "msg/Message.h"
#include "msg/Policy.h"
#include "msg/msg_types.h"

namespace vesk::common {
class VeskContext;
}

class Messenger {
 public:
  using Policy = vesk::msgr::Policy;

  // Returns a new client messenger named `lname` (its entity name is a
  // client with no number yet), or null when it cannot be created.
  static Messenger* create_client_messenger(vesk::common::VeskContext* vct, std::string lname);
  // Returns a new messenger for entity `name`; a server binds an address
  // before start. `nonce` tells apart the addresses of several messengers of
  // one process (0 picks a random one).
  static Messenger* create(vesk::common::VeskContext* vct, const entity_name_t& name,
                           std::string lname, std::uint64_t nonce = 0);

  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;
  // Requires shutdown and wait to have returned when the messenger started.
  virtual ~Messenger();

  vesk::common::VeskContext* get_context() const noexcept { return vct; }
  const std::string& get_lname() const noexcept { return lname; }

  // The entity name, sent in each hello and as every message's source.
  entity_name_t get_myname() const;
  void set_myname(const entity_name_t& n);
  // This messenger's addresses: the bound address of a server; for a client,
  // the local address of its first connection.
  entity_addrvec_t get_myaddrs() const;
  entity_addr_t get_myaddr() const { return get_myaddrs().front(); }

  // Policies, by peer entity type, for connections opened or accepted from
  // then on; types without their own use the default.
  void set_default_policy(const Policy& p);
  void set_policy(int peer_type, const Policy& p);
  Policy get_default_policy() const;
  Policy get_policy(int peer_type) const;

  // Adds a dispatcher at the head (resp. tail) of the list, and of the
  // fast-dispatch list when its ms_can_fast_dispatch_any is true; calls
  // ready() when the list was empty. Safe from any thread, also after start:
  // a delivery already under way finishes with the lists it started with.
  // A dispatcher must outlive the messenger's threads (shutdown and wait).
  void add_dispatcher_head(Dispatcher* d);
  void add_dispatcher_tail(Dispatcher* d);

  // Called when the first dispatcher is added: starts the dispatch thread.
  virtual void ready() = 0;

  // Server form: listens on `addr` (port 0 picks a free port; get_myaddrs
  // then shows it). Returns 0 or a negative errno. Before start.
  virtual int bind(const entity_addr_t& addr) = 0;
  // Starts the I/O threads (and the dispatch thread, if ready() did not) and
  // reads the cluster secret from the keyring file that the configuration
  // names ("keyring"). Without a usable secret every connection is refused,
  // with the error no_keyring, and a log line says why. Returns 0.
  virtual int start() = 0;
  // Closes every connection (dropping what is queued, without events; each
  // gets the error shutting_down) and stops the threads. Returns without
  // waiting for them. A connect_to racing with it returns a connection that
  // is either closed by it or already closed.
  virtual void shutdown() = 0;
  // Returns once every thread of the messenger has stopped.
  virtual void wait() = 0;

  // Returns at once a connection to the peer of entity type `peer_type` at
  // `addrs`, which connects in the background and queues messages meanwhile.
  // Every call opens a new connection. After shutdown the connection is
  // already closed (is_connected() false, get_error() shutting_down), and no
  // event of it is delivered.
  virtual ConnectionRef connect_to(int peer_type, const entity_addrvec_t& addrs) = 0;
  ConnectionRef connect_to_mon(const entity_addrvec_t& addrs) {
    return connect_to(VESK_ENTITY_TYPE_MON, addrs);
  }
  ConnectionRef connect_to_osd(const entity_addrvec_t& addrs) {
    return connect_to(VESK_ENTITY_TYPE_OSD, addrs);
  }

  // Delivery to the dispatchers (used by the implementation).
  // Offers m to the fast dispatchers; returns false when none takes its type.
  bool ms_can_fast_dispatch(const Message::ref& m) const;
  void ms_fast_dispatch(const Message::ref& m);
  void ms_fast_preprocess(const Message::ref& m);
  // To the dispatchers in order until one takes it; an unclaimed message is
  // logged and released.
  void ms_deliver_dispatch(const Message::ref& m);
  void ms_deliver_handle_connect(Connection* con);
  void ms_deliver_handle_fast_connect(Connection* con);
  void ms_deliver_handle_accept(Connection* con);
  void ms_deliver_handle_fast_accept(Connection* con);
  void ms_deliver_handle_reset(Connection* con);
  void ms_deliver_handle_remote_reset(Connection* con);
  void ms_deliver_handle_refused(Connection* con);
  // Returns the first negative answer of a dispatcher, or 0.
  int ms_deliver_handle_authentication(Connection* con);

 protected:
  Messenger(vesk::common::VeskContext* vct, const entity_name_t& name, std::string lname,
            std::uint64_t nonce);
  void set_myaddrs(const entity_addrvec_t& a);
  std::uint32_t get_nonce() const noexcept { return nonce; }

  vesk::common::VeskContext* const vct;

 private:
  void add_dispatcher(Dispatcher* d, bool head);

  const std::string lname;
  const std::uint32_t nonce;
  mutable std::mutex lock;
  entity_addrvec_t my_addrs;            // guarded by lock
  Policy default_policy;                // guarded by lock
  std::map<int, Policy> policies;       // guarded by lock
  struct dispatch_lists {
    std::vector<Dispatcher*> all;
    std::vector<Dispatcher*> fast;
  };
  // Delivering threads read the current lists with one atomic load and call
  // out without a lock. An addition publishes a new version; old versions
  // stay until the messenger goes, since a thread may still walk one.
  const dispatch_lists& lists() const { return *dlists.load(std::memory_order_acquire); }
  std::mutex dispatch_lock;                                       // serialises additions
  std::vector<std::unique_ptr<const dispatch_lists>> dversions;  // guarded by dispatch_lock
  std::atomic<const dispatch_lists*> dlists;
  // The entity name, read on every write.
  std::atomic<std::uint8_t> my_type;
  std::atomic<std::int64_t> my_num;
};
