// One OSD on the network: a messenger endpoint of its own that takes requests
// and answers them through OSDCore. It listens while its map shows it up and
// closes its listener and every connection while the map shows it down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "msg/Dispatcher.h"
#include "msg/msg_types.h"
#include "osd_server/MapHistory.h"
#include "osd_server/OSDCore.h"
#include "osd_server/ObjectStore.h"

class Messenger;
class MCommand;

namespace vesk::osd_server {

class OSDEndpoint;

// The bytes of messages the daemon's OSDs queued for their peers and the
// messenger has not yet let go of, bounded daemon-wide: each peer is bounded
// on its own, but many peers that never read would otherwise add up. Replies
// and watch events alike are counted; the events a peer is sent do not slow
// with its requests, so a peer that reads them too slowly meets the bound.
class PeerBacklog {
 public:
  explicit PeerBacklog(std::uint64_t max) : max_bytes(max) {}
  PeerBacklog(const PeerBacklog&) = delete;
  PeerBacklog& operator=(const PeerBacklog&) = delete;

  // Counts m, which holds `bytes`, against the bound until the messenger
  // lets go of it. Past the bound, the peer with the most queued, on any
  // OSD that shares the backlog, is closed first, as after a reset; when
  // that is con itself, m is not counted and false returned, and m is not
  // to be sent. con must be a connection accepted by one of those OSDs.
  bool admit(const ConnectionRef& con, Message& m, std::uint64_t bytes);
  // Sends m on con (none: nothing) once admitted.
  void send(const ConnectionRef& con, Message::ref m, std::uint64_t bytes);

  const std::uint64_t max_bytes;
  std::atomic<std::uint64_t> bytes{0};

 private:
  friend class OSDEndpoint;
  void join(OSDEndpoint* e);
  void leave(OSDEndpoint* e);

  // Held shared while an admission looks at the OSDs' peers, exclusively by
  // an OSD that leaves, so that none goes while it is looked at.
  std::shared_mutex lock;
  std::vector<OSDEndpoint*> endpoints_;  // guarded by lock
};

class OSDEndpoint final : public Dispatcher {
 public:
  // vct must name the cluster's keyring and outlive the endpoint.
  OSDEndpoint(vesk::common::VeskContext* vct, int id, ObjectStore& store,
              std::size_t max_waiting = 4096);
  OSDEndpoint(vesk::common::VeskContext* vct, int id, ObjectStore& store,
              OSDCore::waiting_limits wl);
  ~OSDEndpoint() override;

  int id() const noexcept { return id_; }

  // Listens on 127.0.0.1 at the address it had before, or at a free port
  // the first time. Returns 0 or a negative errno.
  int up();
  // Closes the listener and every connection, and drops the requests held
  // for newer maps. Returns once the endpoint's threads have stopped.
  void down();
  bool is_up() const;
  // The address it listens on (kept while down, so that it comes back there).
  entity_addrvec_t get_addrs() const;
  // The requests held for newer maps and their bytes (test aids).
  std::size_t waiting_count() const { return core_.waiting_count(); }
  std::uint64_t waiting_bytes() const { return core_.waiting_bytes(); }

  // Installs a newer map; self_up tells whether that map shows this OSD up,
  // which brings it up or down. Serves the requests that waited for it.
  // Returns 0, or the error of listening again when the map shows this OSD
  // up and its address cannot be listened on (taken meanwhile, say): that is
  // logged, and the endpoint retries in the background until it listens at
  // its address again or a map shows it down, so that the map's "up" comes
  // true as soon as it can.
  int apply_map(std::shared_ptr<const MapView> map, bool self_up);

  // The epochs handed to clients whose requests carry an older epoch; null
  // (the default) for none. Set before the endpoint comes up; must outlive it.
  void set_map_history(const MapHistory* h) noexcept { history_ = h; }
  // Faults to inject; see OSDCore::set_faults.
  void set_faults(TestFaults* f) noexcept { core_.set_faults(f); }
  // Bounds the replies queued for peers together with the other OSDs that
  // share b: past its bound, the peer with the most queued on any of them is
  // closed first, then the one the reply is for. Null (the default) for no
  // bound. Set once, before the endpoint comes up; must outlive it.
  void set_backlog(PeerBacklog* b);
  // The daemon's watch table; see OSDCore::set_watches.
  void set_watches(WatchTable* w) noexcept {
    watches_ = w;
    core_.set_watches(w);
  }

  // Test hooks. Holds every reply from now on, or only those for objects
  // named `oid` (any pool), until release_replies.
  void hold_replies(std::optional<std::string> oid);
  // Sends the held replies in the order they were held and stops holding.
  // Returns how many it sent.
  std::size_t release_replies();
  // Closes every connection of the client whose entity number (its
  // monitor global id) is `global_id`. Returns how many it closed.
  std::size_t drop_connections(std::uint64_t global_id);
  // Blocks placement group pg: its clients are sent a backoff block for the
  // whole group, and its requests are parked. Returns the block's id.
  std::uint64_t backoff_block(const pg_t& pg);
  // Lifts every block: sends the unblocks, then serves the parked requests.
  // Returns how many blocks it lifted.
  std::size_t backoff_unblock();
  // Sends the replies to watch pings d late from now on, in the order they
  // were made, as an OSD slower than its clients' ticks would; zero sends
  // them at once again (those held still wait out their delay).
  void delay_ping_replies(std::chrono::milliseconds d);

  // Dispatcher.
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override;
  void ms_fast_dispatch(Message* m) override;
  bool ms_dispatch(Message* m) override;
  void ms_handle_fast_accept(Connection* con) override;
  // A closed connection's requests held for newer maps, and the notifies it
  // sent, go with it; its watches wait a while for their client to come
  // back (see WatchTable::connection_closed).
  bool ms_handle_reset(Connection* con) override;
  void ms_handle_remote_reset(Connection* con) override;
  bool ms_handle_refused(Connection*) override { return false; }

 private:
  void serve(const boost::intrusive_ptr<MOSDOp>& m, const entity_addr_t& peer);
  // serve without the last resort against running out of memory.
  void serve_request(const boost::intrusive_ptr<MOSDOp>& m, const ConnectionRef& con,
                     const entity_addr_t& peer);
  // Answers an administrative command (OSDCommands.cc).
  void serve_command(const boost::intrusive_ptr<MCommand>& m);
  // Makes a reply that would not fit the largest frame peers accept an
  // error without output instead (see the definition).
  void fit_frame(MOSDOpReply& r, bool write) const;
  void send_reply(const ConnectionRef& con, boost::intrusive_ptr<MOSDOpReply> r,
                  const std::string& oid);
  // Sends con the epochs after `have` up to the OSD's, unless it was sent
  // them already.
  void share_maps(const ConnectionRef& con, std::uint32_t have);
  // Sends con the block `id` of pg unless it was told already.
  void tell_block(const ConnectionRef& con, std::uint64_t id, const pg_t& pg);
  // Forgets what con, which closed or is being closed, held (as
  // ms_handle_reset tells).
  void forget(Connection* con);
  // Closes con and forgets what it held: a connection closed here brings
  // no ms_handle_reset.
  void drop_peer(const ConnectionRef& con);

  // For the backlog: the peer with the most queued and how much (null when
  // none has anything queued); whether con is this OSD's; closes con, which
  // holds `held` of the backlog's bound, as a slow peer.
  friend class PeerBacklog;
  std::pair<ConnectionRef, std::uint64_t> most_queued();
  bool has_peer(Connection* con);
  void drop_slow_peer(const ConnectionRef& con, std::uint64_t held);
  int _up();
  void _down();
  void retry_loop(std::uint64_t gen);
  // Stops the retries; returns the thread for the caller to join without the
  // lock.
  std::thread _stop_retrying();

  const int id_;
  OSDCore core_;
  const std::uint32_t nonce_;

  // Serialises bring-up, take-down and map installation; never taken by the
  // messenger's threads, so that take-down may wait for them.
  mutable std::mutex lock;
  std::unique_ptr<Messenger> msgr_;  // guarded by lock
  entity_addrvec_t addrs_;           // guarded by lock
  // The largest frame, as configured when the endpoint came up.
  std::atomic<std::uint64_t> max_frame_{0};

  const MapHistory* history_ = nullptr;
  WatchTable* watches_ = nullptr;
  PeerBacklog* backlog_ = nullptr;

  // The open connections from peers, for the hooks that reach every client.
  std::mutex conns_lock;
  std::map<Connection*, ConnectionRef> conns_;  // guarded by conns_lock

  // State of the test hooks. Replies go out under hook_lock while anything
  // is held, so that nothing overtakes the held replies when they are
  // released.
  std::mutex hook_lock;
  std::atomic<bool> holding_{false};                     // written under hook_lock
  bool hold_all_ = false;                                // guarded by hook_lock
  std::set<std::string, std::less<>> hold_oids_;         // guarded by hook_lock
  std::deque<std::pair<ConnectionRef, Message::ref>> held_;  // guarded by hook_lock
  // Block id -> the group and the connections told of it.
  struct block_record {
    pg_t pg;
    std::map<Connection*, ConnectionRef> told;
  };
  std::map<std::uint64_t, block_record> blocks_;  // guarded by hook_lock
  // Retrying to listen after a map showed this OSD up and listening failed.
  bool want_up_ = false;             // guarded by lock
  bool retrying_ = false;            // guarded by lock
  std::uint64_t retry_gen_ = 0;      // guarded by lock; a stop starts a new one
  std::thread retry_;                // guarded by lock
  std::condition_variable retry_cond_;

  // Replies held back by delay_ping_replies, each with what runs after it;
  // a thread of their own, started by the first delay, sends them when due.
  struct delayed_reply {
    std::chrono::steady_clock::time_point due;
    ConnectionRef con;
    boost::intrusive_ptr<MOSDOpReply> reply;
    std::string oid;
    std::vector<std::function<void()>> after;
  };
  // Whether the reply r goes out later; takes it (and after) when it does.
  bool delay_reply(const ConnectionRef& con, boost::intrusive_ptr<MOSDOpReply>& r,
                   const std::string& oid, std::vector<std::function<void()>>& after);
  void delay_loop();
  std::atomic<std::int64_t> ping_delay_ms_{0};
  std::mutex delay_lock;
  std::condition_variable delay_cond_;
  std::deque<delayed_reply> delayed_;  // guarded by delay_lock
  bool delay_stop_ = false;            // guarded by delay_lock
  std::thread delayer_;                // guarded by delay_lock

  // Drops the requests held too long for newer maps while no traffic comes
  // that would: a client that parked requests and fell silent.
  void expiry_loop();
  const std::chrono::milliseconds expiry_period_;
  std::mutex expiry_lock;
  std::condition_variable expiry_cond_;
  bool expiry_stop_ = false;  // guarded by expiry_lock
  std::thread expiry_;
};

}  // namespace vesk::osd_server
