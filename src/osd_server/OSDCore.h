// What one OSD decides about each request, without sockets: whether it serves
// it, holds it for a newer map, or drops it, and the reply when it serves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "common/vesk_time.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "msg/msg_types.h"
#include "osd_server/ObjectStore.h"
#include "osd_server/TestFaults.h"

namespace vesk::osd_server {

class WatchTable;

// What an OSD needs to know of one map epoch.
class MapView {
 public:
  virtual ~MapView() = default;
  virtual std::uint32_t epoch() const = 0;
  // Returns the placement group of the pool that serves raw, or nullopt when
  // the pool does not exist.
  virtual std::optional<pg_t> pg_of(const pg_t& raw) const = 0;
  // Returns the primary OSD of pg, -1 when none.
  virtual int primary_of(const pg_t& pg) const = 0;
  // Returns whether osd is a member of pg's acting set; a view that knows
  // only primaries answers for the primary.
  virtual bool is_acting(const pg_t& pg, int osd) const { return primary_of(pg) == osd; }
  virtual bool is_blocklisted(const entity_addr_t& addr) const = 0;
  // The pool's placement-group count, or nullopt when the pool does not
  // exist (or the view does not know).
  virtual std::optional<std::uint32_t> pg_num(std::int64_t /*pool*/) const { return std::nullopt; }
  // The epoch of the pool's last change (0 when unknown).
  virtual std::uint32_t pool_last_change(std::int64_t /*pool*/) const { return 0; }
};

class OSDCore {
 public:
  enum class action {
    reply,  // send `reply` back on the request's connection
    wait,   // held until a newer map arrives; set_map hands it back
    drop,   // not this OSD's request: no answer, the client resends on a new map
    bad,    // the request does not decode: drop its connection
    park,   // its placement group is blocked: held until unblock_all
  };
  struct outcome {
    action what = action::drop;
    boost::intrusive_ptr<MOSDOpReply> reply;
    // The request's map epoch when it is older than the OSD's (else 0): the
    // client lacks the epochs after it.
    std::uint32_t client_epoch = 0;
    // For park: the block that holds the request.
    std::uint64_t backoff_id = 0;
    pg_t backoff_pg;
    // For reply: to run once the reply is sent (watch events, notify
    // completions).
    std::vector<std::function<void()>> after_reply;
  };
  // A request held for a newer map, with its sender's address.
  struct waiter {
    boost::intrusive_ptr<MOSDOp> op;
    entity_addr_t peer;
    std::uint64_t bytes = 0;           // what it holds of memory (its message)
    vesk::mono_clock::time_point since{};  // when it was parked
  };
  // Bounds of the requests held for newer maps, by count and by the bytes of
  // their messages; a request parked longer than `timeout` is dropped.
  struct waiting_limits {
    std::size_t max_ops = 4096;
    std::uint64_t max_bytes = 64ull << 20;
    vesk::mono_clock::duration timeout = std::chrono::seconds(30);
  };

  // Requests past the waiting limits are dropped (the client resends them
  // with its next map).
  OSDCore(int whoami, ObjectStore& store, waiting_limits wl)
      : whoami_(whoami), store_(store), wl_(wl) {}
  OSDCore(int whoami, ObjectStore& store, std::size_t max_waiting = 4096)
      : OSDCore(whoami, store, waiting_limits{.max_ops = max_waiting}) {}

  int whoami() const noexcept { return whoami_; }
  ObjectStore& store() const noexcept { return store_; }

  // Installs a map when it is newer than the current one, and returns the
  // requests that waited for an epoch it reaches (to be handled again, in
  // arrival order).
  std::vector<waiter> set_map(std::shared_ptr<const MapView> m);
  std::shared_ptr<const MapView> get_map() const;

  // Handles a request whose head is decoded; peer is the sender's address.
  // Requires m to be a received request (both decodes pending or done).
  // A request that runs out of memory is answered -ENOMEM (its object left
  // as it was), or its connection dropped (bad) when even that fails.
  outcome handle(const boost::intrusive_ptr<MOSDOp>& m, const entity_addr_t& peer);

  // Drops every held request and every block (the OSD goes down).
  void clear_waiters();
  // Drops the requests held for con, which closed: nobody would hear their
  // answers.
  void drop_waiters_of(const Connection* con);
  // Drops the requests parked for longer than the timeout at `now`. Handling
  // a request or a map does this too.
  void expire_waiters(vesk::mono_clock::time_point now);
  // The held requests and their bytes (test and statistics aids).
  std::size_t waiting_count() const;
  std::uint64_t waiting_bytes() const;

  // Faults to inject (test hooks); null for none. Must outlive the core.
  void set_faults(TestFaults* f) noexcept { faults_ = f; }
  // The watches and notifies, shared by the daemon's OSDs; null (the
  // default) answers watch ops from the store. Must outlive the core.
  void set_watches(WatchTable* w) noexcept { watches_ = w; }

  // Blocks pg: its requests are parked from now on (test hook). Returns the
  // block's id, the same one while pg stays blocked.
  std::uint64_t block_pg(const pg_t& pg);
  struct unblocked {
    std::vector<std::pair<std::uint64_t, pg_t>> blocks;  // (id, group)
    std::vector<waiter> parked;                           // in arrival order
  };
  // Lifts every block and hands back the parked requests, to be handled
  // again.
  unblocked unblock_all();
  // Whether the block of that id is still in force.
  bool is_blocked(std::uint64_t id) const;

 private:
  void _expire(vesk::mono_clock::time_point now);
  outcome handle_op(const boost::intrusive_ptr<MOSDOp>& m, const entity_addr_t& peer);

  const int whoami_;
  ObjectStore& store_;
  const waiting_limits wl_;
  mutable std::mutex lock;
  std::shared_ptr<const MapView> map_;  // guarded by lock
  std::deque<waiter> waiting_;          // guarded by lock; in arrival order
  std::uint64_t waiting_bytes_ = 0;     // guarded by lock
  TestFaults* faults_ = nullptr;
  WatchTable* watches_ = nullptr;
  std::map<pg_t, std::uint64_t> blocked_;  // guarded by lock
  // blocked_.size(), written under lock, read without it by handle.
  std::atomic<std::size_t> blocks_{0};
  std::deque<waiter> parked_;              // guarded by lock
  std::uint64_t next_backoff_id_ = 1;      // guarded by lock
};

}  // namespace vesk::osd_server
