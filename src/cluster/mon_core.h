// The monitor's state machine: sessions, authentication, the OSD map epochs,
// subscriptions, version queries, pool operations, statistics and commands.
// It sees messages and answers with messages addressed to sessions; it owns no
// socket, thread or timer, so that it can be driven directly by tests. The
// network side (Monitor) feeds it and sends what it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "cluster/cluster_state.h"
#include "mon/MonMap.h"
#include "mon/stat_types.h"
#include "msg/Message.h"

class MAuth;
class MGetPoolStats;
class MMonCommand;
class MMonGetVersion;
class MMonSubscribe;
class MPoolOp;
class MStatfs;

namespace vesk::cluster {

// Usage figures the monitor reports; the OSDs supply them.
class stats_source {
 public:
  virtual ~stats_source() = default;
  virtual pool_stat_t pool_stats(std::int64_t pool) = 0;
  virtual vesk_statfs statfs(std::optional<std::int64_t> pool) = 0;
};

// Messages to send, each to a session.
using outbox = std::vector<std::pair<std::uint64_t, Message::ref>>;

// The test commands meant for the OSDs of the daemon's process, as the
// monitor relays them once their fields are checked. Each returns 0 or a
// negative errno (-ENOENT for an OSD id this process does not run) and sets
// the status text. They run under the monitor's lock: they may send on the
// OSDs' connections but must not call back into the monitor.
class osd_test_hooks {
 public:
  virtual ~osd_test_hooks() = default;
  // OSD osd holds its replies (only those for objects named oid, when
  // given) until released.
  virtual int hold_replies(int osd, std::optional<std::string> oid, std::string& rs) = 0;
  virtual int release_replies(int osd, std::string& rs) = 0;
  // OSD osd closes every connection of the client of that global id.
  virtual int drop_connections(int osd, std::uint64_t global_id, std::string& rs) = 0;
  // The next request for oid (any OSD) answers -EAGAIN, or is redirected.
  virtual int next_eagain(std::string oid, std::string& rs) = 0;
  virtual int next_redirect(std::string oid, std::int64_t pool, std::string key,
                            std::string nspace, std::string& rs) = 0;
  // The next count calls of the class method answer err.
  virtual int fail_calls(std::string cls, std::string method, std::uint32_t count, int err,
                         std::string& rs) = 0;
  // OSD osd blocks the placement group (pool, seed) / lifts its blocks.
  virtual int backoff_block(int osd, std::int64_t pool, std::uint32_t seed, std::string& rs) = 0;
  virtual int backoff_unblock(int osd, std::string& rs) = 0;
  // OSD osd sends its replies to watch pings ms milliseconds late from now
  // on (0: at once again).
  virtual int delay_ping_replies(int osd, std::int64_t ms, std::string& rs) = 0;
};

// The longest pool name the monitor accepts, in bytes.
inline constexpr std::size_t max_pool_name_len = 255;
// The longest delay the test command may put before the next map.
inline constexpr std::int64_t max_map_delay_ms = 60'000;
// The longest delay the test command may put before an OSD's ping replies.
inline constexpr std::int64_t max_ping_delay_ms = 60'000;

class MonitorCore {
 public:
  struct options {
    uuid_d fsid;
    int num_osds = 3;
    // The monitor's address, "ip:port", named in the monitor map.
    std::string mon_addr;
    // Handed to every client after authentication.
    std::map<std::string, std::string> client_config;
    // Most epochs kept for incremental maps; a subscriber older than them
    // gets the full map of the oldest kept epoch and the incrementals after
    // it. Full maps are encoded only for every (max_kept_epochs / 8)th
    // epoch and the newest, and the oldest kept epoch is always one of them,
    // so that between max_kept_epochs and seven eighths of it are kept.
    unsigned max_kept_epochs = 500;
    // Pool operations whose results are remembered for resends.
    std::size_t max_remembered_pool_ops = 4096;
    // Most pools at a time; creating one more fails with -EDQUOT. Every
    // pool is in every map each client and OSD holds.
    std::size_t max_pools = 1024;
  };

  // Commits epoch 1: OSDs 0..num_osds-1 exist and are down, no pools, the
  // sort-bitwise flag set. Requires a codec.
  MonitorCore(options o, std::unique_ptr<map_codec> codec, stats_source* stats = nullptr);
  ~MonitorCore();

  // A new connection. Nothing but MAuth is accepted from it until it has
  // authenticated. Session ids are the caller's and must not repeat.
  void open_session(std::uint64_t sid);
  // Forgets the session and its subscriptions.
  void close_session(std::uint64_t sid);
  // The global id of an authenticated session, else 0.
  std::uint64_t global_id(std::uint64_t sid) const;

  // Handles one received message of the session. Returns false when the
  // message is not one the monitor takes (unknown session, not authenticated,
  // wrong type): the caller logs it and may drop the connection.
  bool handle(std::uint64_t sid, const Message& m, outbox& out);

  // Runs a monitor command given as the words of its JSON text. Returns 0 or
  // a negative errno, with the status text in rs and output in outbl.
  int command(const std::vector<std::string>& cmd, std::string& rs, vesk::buffer::list& outbl,
              outbox& out);

  // After a handle or command that asked to delay the next map: the delay
  // before publish() should run. Returns nullopt when nothing waits.
  std::optional<std::chrono::milliseconds> take_publish_delay();
  // Sessions a test command asked to drop: the caller closes their
  // connections (the core has already forgotten them).
  std::vector<std::uint64_t> take_dropped_sessions() { return std::exchange(dropped, {}); }
  // Sessions whose first map the test command holds back, with the delay
  // before release_first_map should run for each.
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> take_first_map_delays() {
    return std::exchange(first_map_delays, {});
  }
  // Sends a held first map (nothing when the session is gone).
  void release_first_map(std::uint64_t sid, outbox& out);
  // Publishes every committed epoch to the subscribers.
  void publish(outbox& out);

  // An OSD came up at `addr` ("ip:port/nonce"): it is marked up with that
  // address in a new epoch. Returns -ENOENT for an id the map has no entry for.
  int osd_boot(int id, const std::string& addr, outbox& out);
  // Marks an OSD up or down in a new epoch (no epoch when nothing changes).
  // Returns -ENOENT for an unknown id, -EINVAL to mark up an OSD that never
  // booted.
  int osd_mark(int id, bool up, outbox& out);
  // Drops the blocklist entries expired at `now` (seconds since the Unix
  // epoch) in a new epoch, if there are any.
  void expire_blocklist(double now, outbox& out);

  // Where pool statistics and space figures come from from now on; null for
  // none.
  void set_stats_source(stats_source* s) { stats = s; }
  // Where the test commands for OSDs go; null (the default) for none, and
  // then they answer -ENOENT.
  void set_osd_test_hooks(osd_test_hooks* h) { hooks = h; }

  // The newest committed state, and the epochs.
  const cluster_state& state() const;
  std::uint32_t committed_epoch() const;
  std::uint32_t published_epoch() const { return published; }
  std::uint32_t oldest_epoch() const;
  const MonMap& get_monmap() const { return monmap; }
  // The encoded full map of a kept epoch, empty when not kept or when the
  // epoch is neither the newest, the published one, nor one whose full map
  // is kept (the oldest kept epoch's always is). The newest is encoded when
  // first asked for.
  vesk::buffer::list full_map(std::uint32_t epoch);
  // The encoded incremental map into a kept epoch, empty when not kept (and
  // for the first epoch).
  vesk::buffer::list incremental_map(std::uint32_t epoch) const;

 private:
  struct subscription {
    std::uint64_t start = 0;
    bool onetime = false;
  };
  struct session {
    std::uint64_t global_id = 0;  // 0 until authenticated
    std::map<std::string, subscription, std::less<>> subs;
    bool had_osdmap = false;        // sent a map, or its first map is held
    bool first_map_held = false;    // the first map waits for release_first_map
  };
  struct pool_op_result {
    int r = 0;
    std::uint32_t epoch = 0;
    vesk::buffer::list data;
  };
  struct epoch_record {
    cluster_state state;      // the newest epoch's alone
    vesk::buffer::list full;  // empty until needed, see full_map
    vesk::buffer::list inc;   // empty for the first epoch
  };

  // A copy of the newest state to change into the next epoch.
  cluster_state begin() const;
  void commit(cluster_state next, outbox& out);
  void send_osdmaps(std::uint64_t sid, session& s, outbox& out);
  void send_other_subs(std::uint64_t sid, session& s, outbox& out);

  void handle_auth(std::uint64_t sid, session& s, const MAuth& m, outbox& out);
  void handle_subscribe(std::uint64_t sid, session& s, const MMonSubscribe& m, outbox& out);
  void handle_get_version(std::uint64_t sid, const MMonGetVersion& m, outbox& out);
  void handle_pool_op(std::uint64_t sid, const MPoolOp& m, outbox& out);
  void handle_pool_stats(std::uint64_t sid, const MGetPoolStats& m, outbox& out);
  void handle_statfs(std::uint64_t sid, const MStatfs& m, outbox& out);
  void handle_command(std::uint64_t sid, const MMonCommand& m, outbox& out);
  // Runs the test commands of the OSDs and of the monitor's replies; returns
  // nullopt for a prefix that is none of them.
  std::optional<int> test_command(const std::string& prefix, const boost::json::object& o,
                                  std::string& rs, outbox& out);
  // Queues a reply to a request the test command may withhold: into `out`,
  // or into the withheld replies while they are withheld.
  void answer(outbox& out, std::uint64_t sid, Message::ref m);
  // Returns 0 or a negative errno; on success `next` holds the new state and
  // `data` the reply data.
  int prepare_pool_op(const MPoolOp& m, cluster_state& next, vesk::buffer::list& data);

  const options opts;
  std::unique_ptr<map_codec> codec;
  stats_source* stats;
  MonMap monmap;
  std::map<std::uint32_t, epoch_record> epochs;  // the kept epochs, ascending
  std::uint32_t published = 0;
  std::optional<std::chrono::milliseconds> delay_next;  // armed by the test command
  std::optional<std::chrono::milliseconds> pending_delay;  // for take_publish_delay
  bool publish_waiting = false;  // a delayed publication is due
  std::uint64_t next_global_id = 4100;
  std::map<std::uint64_t, session> sessions;
  std::vector<std::uint64_t> dropped;
  osd_test_hooks* hooks = nullptr;
  // Results of pool operations by (global id, tid), the oldest first out.
  std::map<std::pair<std::uint64_t, std::uint64_t>, pool_op_result> pool_op_results;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> pool_op_order;
  // Withheld replies (the test command), in order.
  bool holding_replies = false;
  outbox held_replies;
  std::optional<std::chrono::milliseconds> delay_first;  // armed by the test command
  int refuse_blocklist = 0;  // "osd blocklist" commands still to refuse (test hook)
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> first_map_delays;
};

// Normalises a client address "ip[:port][/nonce]" (IPv6 in brackets when a
// port follows) into "ip:port/nonce". Returns nullopt when it is not one.
std::optional<std::string> normalize_entity_addr(std::string_view text);

}  // namespace vesk::cluster
