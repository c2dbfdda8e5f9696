// Watches and notifies of the daemon's OSDs. The table is shared by all of
// them, as the store is: a watch outlives the OSD that took it being marked
// down, and the client's reconnect finds it on whichever OSD it reaches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "include/buffer.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MWatchNotify.h"
#include "msg/Connection.h"
#include "msg/msg_types.h"
#include "osd/osd_types.h"
#include "osd_server/ObjectStore.h"

namespace vesk::osd_server {

class WatchTable {
 public:
  using clock = std::chrono::steady_clock;
  // Hands a message to a peer; the default sends it on con. Called without
  // the table's lock.
  using SendFn = std::function<void(const ConnectionRef& con, boost::intrusive_ptr<MWatchNotify> m)>;

  struct Limits {
    // A watch whose client asked for no timeout of its own.
    std::chrono::seconds default_watch_timeout{30};
    // A notify whose input says 0 milliseconds.
    std::chrono::milliseconds default_notify_timeout{10000};
    // Bounds against a client that registers without end.
    std::size_t max_watchers_per_object = 1024;
    std::size_t max_notifies = 4096;
    // The longest a notify waits for its watchers, whatever its client asks.
    std::chrono::milliseconds max_notify_timeout{120000};
    // Most payload bytes the pending notifies hold together; a notify past
    // it is refused with -EBUSY.
    std::uint64_t max_notify_bytes = 256ull << 20;
    // Most bytes one notify sends: its payload times its watchers; a notify
    // past it is refused with -E2BIG.
    std::uint64_t max_notify_fanout_bytes = 256ull << 20;
    // How often the expiry thread looks (start() only).
    std::chrono::milliseconds tick{100};
  };

  // The watched object: pool and name within it.
  struct Object {
    std::int64_t pool = -1;
    ObjectKey key;
    friend auto operator<=>(const Object&, const Object&) = default;
  };

  // Who sent a request, and where the table answers it later.
  struct Caller {
    entity_name_t name;
    entity_addr_t addr;
    ConnectionRef con;
  };

  WatchTable();
  explicit WatchTable(Limits limits, SendFn send = {});
  ~WatchTable();
  WatchTable(const WatchTable&) = delete;
  WatchTable& operator=(const WatchTable&) = delete;

  // Charges the payloads of pending notifies to quota (-ENOSPC when it has
  // no room), which must outlive the table. Set before the first notify.
  void set_quota(StoreQuota* quota) noexcept { quota_ = quota; }

  // Starts the thread that expires watches and notifies; the destructor
  // stops it. Without it, expire() is the caller's to call.
  void start();

  // Whether op is watch, notify, notify-ack or list-watchers: the ops this
  // table serves instead of the store.
  static bool serves(int op) noexcept;

  // Runs one such op for obj (which exists, at version ver) on behalf of
  // who. Returns the op's result and fills its output. Messages it gives
  // rise to (events to watchers, a notify's completion) are appended to
  // `after`, to be run once the request's reply is on its way, so that the
  // notifier hears of its notify id before the completion.
  int run(const Object& obj, std::uint64_t ver, const Caller& who, OSDOp& op,
          std::vector<std::function<void()>>& after);

  // Drops the watches not heard from in their timeout (each told with a
  // disconnect event) and completes the notifies past their deadline with
  // -ETIMEDOUT and the watchers that did not answer. A notify left waiting
  // only for watches that went completes at once.
  void expire(clock::time_point now);

  // Drops the notifies sent on con, which closed: nobody hears their
  // completion, and their payloads go.
  void forget_notifier(const Connection* con);

  // Test aids.
  std::size_t watcher_count(const Object& obj) const;
  std::size_t notify_count() const;
  std::uint64_t notify_bytes() const;

 private:
  using WatcherId = std::pair<std::uint64_t, std::uint64_t>;  // (client number, cookie)

  struct Watch {
    entity_name_t name;
    entity_addr_t addr;
    ConnectionRef con;
    std::uint32_t timeout_seconds = 0;
    std::uint32_t gen = 0;
    clock::time_point expires;
  };
  struct Notify {
    Object obj;
    std::uint64_t ver = 0;
    ConnectionRef notifier;
    std::uint64_t notifier_cookie = 0;
    std::uint64_t notifier_id = 0;
    vesk::buffer::list payload;
    std::set<WatcherId> pending;
    std::map<WatcherId, vesk::buffer::list> acks;
    clock::time_point deadline;
  };
  using Outbox = std::vector<std::pair<ConnectionRef, boost::intrusive_ptr<MWatchNotify>>>;

  int watch_op(const Object& obj, const Caller& who, OSDOp& op, Outbox& out);
  int notify_op(const Object& obj, std::uint64_t ver, const Caller& who, OSDOp& op, Outbox& out);
  int ack_op(const Caller& who, OSDOp& op, Outbox& out);
  int list_op(const Object& obj, OSDOp& op);
  // Events of the notifies still waiting for w, sent again to its new
  // connection.
  void _resend_pending(const Object& obj, const WatcherId& w, const Watch& watch, Outbox& out);
  // Removes notify i, sending its completion with result r.
  void _complete(std::map<std::uint64_t, Notify>::iterator i, int r, Outbox& out);
  // Removes notify i and gives back what it held.
  void _erase(std::map<std::uint64_t, Notify>::iterator i);
  // The notifies on obj that wait for w no longer do; those left waiting
  // for nobody complete.
  void _gone(const Object& obj, const WatcherId& w, Outbox& out);
  void send_all(Outbox& out);
  void run_thread();

  const Limits limits_;
  const SendFn send_;

  mutable std::mutex lock;
  std::map<Object, std::map<WatcherId, Watch>> watches_;  // guarded by lock
  std::map<std::uint64_t, Notify> notifies_;             // guarded by lock
  std::uint64_t next_notify_id_ = 1;                     // guarded by lock
  std::uint64_t notify_bytes_ = 0;                       // guarded by lock; the payloads
  StoreQuota* quota_ = nullptr;

  std::mutex thread_lock;
  std::condition_variable thread_cond;
  bool stopping_ = false;  // guarded by thread_lock
  std::thread thread_;
};

// Serves a request that holds any op the table serves: the object must
// exist (a stat through store, which also applies the store's pool and name
// checks), then the ops run in order like execute_ops runs them; other ops in
// such a request answer -EOPNOTSUPP. m must be fully decoded. Messages to
// send after the reply are appended to after.
boost::intrusive_ptr<MOSDOpReply> serve_watch_request(WatchTable& table, ObjectStore& store,
                                                      MOSDOp& m, const StoreRequest& req,
                                                      const entity_addr_t& peer,
                                                      std::uint32_t epoch,
                                                      std::vector<std::function<void()>>& after);

}  // namespace vesk::osd_server
