// The messenger over TCP (private to the messenger): the registry of
// connections, the acceptor, start and shutdown. The connections do their own
// I/O (tcp_connection.h) on the I/O threads of worker_pool; dispatch_queue
// delivers what is not fast dispatched.
//
// Ordering rules of start and shutdown, enforced here:
//  - connect_to and the acceptor register a new connection and hand it to
//    its I/O thread under conns_lock, and only while the messenger is not
//    stopping; shutdown sets `stopping` under the same lock and then closes
//    every registered connection. So every connection is either closed by
//    shutdown or was refused by it: none is left connecting after shutdown.
//  - shutdown closes the connections (each hands its socket's closing to its
//    I/O thread) before it tells the I/O threads to stop, and they stop only
//    after the handlers queued before: every socket is closed on its thread.
//  - An accepted connection also counts as unauthenticated, in accept order
//    and per source address, under conns_lock, from its registration until
//    it opens or is unregistered. The acceptor never stops at the caps: it
//    closes the oldest unauthenticated connection (of the same address
//    first) to make room, outside conns_lock, so that idle sockets that
//    never authenticate cannot take every descriptor.
//  - Every accepted connection, authenticated or not, counts per source
//    address and in total, from its registration until it is unregistered
//    or closed to make room. The total is the process's: the messengers
//    that accept connections share its descriptors, and each is listed, from
//    its start to its shutdown, where the others find it. Past a cap the
//    acceptor closes the connection whose peer sent nothing for longest,
//    those that carry no session first (of the same address for that cap,
//    else of any of the messengers), so that a new client always finds
//    room. The listing's lock is taken before a messenger's conns_lock,
//    never inside it.
//  - A connection stays registered until its I/O objects are gone (see
//    TcpConnection::io_pending_); the messenger's destructor releases those
//    of the rest once no thread runs, before the io_contexts go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "auth/keyring.h"
#include "common/Throttle.h"
#include "msg/Messenger.h"
#include "msg/dispatch_queue.h"
#include "msg/tcp_connection.h"
#include "msg/worker_pool.h"

namespace vesk::msgr {

// Converts between the messenger's addresses and the socket library's.
wire::addr to_wire(const entity_addr_t& a);
entity_addr_t from_endpoint(const boost::asio::ip::tcp::endpoint& ep, std::uint32_t nonce);
std::optional<boost::asio::ip::tcp::endpoint> to_endpoint(const entity_addr_t& a);

class TcpMessenger final : public Messenger {
 public:
  using tcp = boost::asio::ip::tcp;
  using clock_type = std::chrono::steady_clock;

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
  clock_type::duration handshake_timeout() const { return hs_timeout; }
  // 0: accepted connections never idle out.
  clock_type::duration idle_timeout() const { return idle; }
  // The bytes of large frames that the connections may receive at once.
  Throttle& frame_budget() { return frame_bytes; }
  wire::protection frame_protection() const { return protect; }
  void learn_myaddr(const tcp::endpoint& local);
  // The connection's I/O objects are gone: the messenger forgets it.
  void unregister(TcpConnection* c);
  void enqueue(dispatch_item item) { dq.enqueue(std::move(item)); }
  // An accepted connection passed the handshake: it no longer counts against
  // the caps on unauthenticated connections.
  void authenticated(TcpConnection* c);

 private:
  void do_accept();
  struct unauth_entry {
    TcpConnectionRef c;
    boost::asio::ip::address from;
  };
  using unauth_list = std::list<unauth_entry>;
  // Requires conns_lock.
  void forget_unauth(unauth_list::iterator i);
  // Registers an accepted connection as unauthenticated and moves the
  // connections it displaces into `evicted`. Requires conns_lock.
  void add_unauth(const TcpConnectionRef& c, const boost::asio::ip::address& from,
                  std::vector<unauth_entry>& evicted);

  // An accepted connection closed to keep within a cap on all of them.
  struct eviction {
    TcpConnectionRef c;
    std::string why;
  };
  // Counts an accepted connection per address and in total; when its
  // address is past its cap, moves the connection of that address to close
  // into `evicted`. Requires conns_lock.
  void _add_accepted(const TcpConnectionRef& c, const boost::asio::ip::address& from,
                     std::vector<eviction>& evicted);
  // Stops counting c; nothing when it is not counted. Requires conns_lock.
  void _forget_accepted(TcpConnection* c);
  // An accepted connection as a cap sees it: those that carry no session
  // go before those that do, and then the one whose peer sent nothing for
  // longest.
  struct candidate {
    TcpConnection* c;
    bool session;
    clock_type::time_point heard;
    bool goes_before(const candidate& o) const { return session != o.session ? !session : heard < o.heard; }
  };
  // The accepted connection to close first, other than `spare`, of address
  // `from` when given; nullopt when there is none. Requires conns_lock.
  std::optional<candidate> _first_to_go(const boost::asio::ip::address* from, const TcpConnection* spare) const;
  // Stops counting that connection and returns it with why it goes, `cap`
  // naming the cap it is closed for. Requires conns_lock.
  std::optional<eviction> _evict_one(const boost::asio::ip::address* from, const TcpConnection* spare,
                                     std::string_view cap);
  // Closes the connections of the process's messengers that go first, never
  // `spare`, until their accepted connections are within the cap.
  void make_room(const TcpConnection* spare, std::vector<eviction>& evicted);
  // Lists this messenger with those whose accepted connections count
  // together, or takes it off.
  void list_as_acceptor(bool on);

  // Declared before the workers: a grant of it that waits in a handler
  // their io_contexts destroy unrun gives itself back then.
  Throttle frame_bytes;

  // Declared first, destroyed last: everything below may hold I/O objects
  // of its io_contexts.
  worker_pool workers;
  dispatch_queue dq;
  std::optional<tcp::acceptor> acceptor;  // used on workers.at(0)
  std::optional<boost::asio::steady_timer> accept_retry;

  auth::secret_key secret_key;  // set by start, read-only afterwards
  bool have_secret = false;
  std::size_t max_frame_bytes = 64 << 20;
  clock_type::duration timeout = std::chrono::seconds(30);
  clock_type::duration hs_timeout = std::chrono::seconds(10);
  wire::protection protect = wire::protection::integrity;  // set by start
  std::size_t max_unauth = 1024;          // set by start
  std::size_t max_unauth_per_addr = 256;  // set by start
  std::size_t max_conns = 16384;          // set by start
  std::size_t max_conns_per_addr = 4096;  // set by start
  clock_type::duration idle{};            // set by start

  std::atomic<bool> started{false};
  std::mutex lifecycle_lock;  // serialises start, shutdown and wait

  std::mutex conns_lock;
  bool stopping = false;             // guarded by conns_lock
  std::set<TcpConnectionRef> conns;  // guarded by conns_lock
  // Accepted and not yet authenticated, oldest first; all guarded by
  // conns_lock.
  unauth_list unauth;
  std::unordered_map<TcpConnection*, unauth_list::iterator> unauth_index;
  std::map<boost::asio::ip::address, std::size_t> unauth_per_addr;
  // Every accepted connection still counted, with its source address; all
  // guarded by conns_lock, the total also read without it.
  std::unordered_map<TcpConnection*, boost::asio::ip::address> accepted;
  std::map<boost::asio::ip::address, std::size_t> accepted_per_addr;
  std::atomic<std::size_t> accepted_count{0};
  bool listed = false;  // guarded by the listing's lock
};

}  // namespace vesk::msgr
