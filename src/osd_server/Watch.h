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

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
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
  // the table's lock. The daemon counts what it queues against the bound
  // on bytes queued for peers (event_bytes tells what one event holds).
  using SendFn = std::function<void(const ConnectionRef& con, boost::intrusive_ptr<MWatchNotify> m)>;

  struct Limits {
    // A watch whose client asked for no timeout of its own. It is also the
    // longest a watch whose connection closed waits for its client to come
    // back on another one.
    std::chrono::seconds default_watch_timeout{30};
    // The longest a watch lasts without a ping, whatever timeout its client
    // asks for; listings show the timeout asked for.
    std::chrono::seconds max_watch_timeout{300};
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
    // Most bytes one notify queues for its watchers: what each event holds
    // (event_bytes) times its watchers; a notify past it is refused with
    // -E2BIG.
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

  // Charges watches (watch_charge) and the payloads of pending notifies to
  // quota (-ENOSPC when it has no room), which must outlive the table. Set
  // before the first watch or notify.
  void set_quota(StoreQuota* quota) noexcept { quota_ = quota; }

  // What one watch is charged: its entry, and a share of its connection's
  // record large enough that a watch alone on its connection covers it.
  static std::uint64_t watch_charge() noexcept;
  // What the record of a watched object is charged, with its first watch.
  static std::uint64_t object_charge(const Object& obj) noexcept;
  // What an event holds while it is queued for a peer: the message, its
  // encoding and the bytes it carries.
  static std::uint64_t event_bytes(const MWatchNotify& m) noexcept;
  // The same for a notify event of `payload` bytes, before it is built.
  static std::uint64_t event_bytes(std::uint64_t payload) noexcept;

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
  // disconnect event while its connection is open) and completes the
  // notifies past their deadline with -ETIMEDOUT and the watchers that did
  // not answer. A notify left waiting only for watches that went completes
  // at once. Works in deadline order and takes the table's lock for a
  // bounded number of them at a time, so that pings wait little however
  // many watches there are.
  void expire(clock::time_point now);

  // Con closed. The notifies sent on it go: nobody hears their completion,
  // and their payloads go. The watches last registered, reconnected or
  // pinged on it wait for their client's reconnect on another connection
  // no longer than the default watch timeout (nor their own), then go.
  void connection_closed(const Connection* con);

  // Test aids.
  std::size_t watcher_count(const Object& obj) const;
  std::size_t notify_count() const;
  std::uint64_t notify_bytes() const;
  // The watches of every object.
  std::size_t watch_count() const;

 private:
  using WatcherId = std::pair<std::uint64_t, std::uint64_t>;  // (client number, cookie)
  struct Session;

  struct Watch {
    // Its object (the key of its entry in watches_) and its own key.
    const Object* obj = nullptr;
    WatcherId id;
    entity_name_t name;
    entity_addr_t addr;
    // The connection it was last registered, reconnected or pinged on.
    Session* session = nullptr;
    // As the client asked; the deadline is capped by max_watch_timeout.
    std::uint32_t timeout_seconds = 0;
    std::uint32_t gen = 0;
    clock::time_point expires;
    boost::intrusive::set_member_hook<> by_deadline;
    boost::intrusive::list_member_hook<> in_session;
  };
  struct EarlierExpiry {
    bool operator()(const Watch& a, const Watch& b) const noexcept { return a.expires < b.expires; }
  };
  using Deadlines = boost::intrusive::multiset<
      Watch, boost::intrusive::member_hook<Watch, boost::intrusive::set_member_hook<>, &Watch::by_deadline>,
      boost::intrusive::compare<EarlierExpiry>>;
  // A connection that carries watches.
  struct Session {
    ConnectionRef con;
    boost::intrusive::list<
        Watch, boost::intrusive::member_hook<Watch, boost::intrusive::list_member_hook<>, &Watch::in_session>>
        watches;
    bool closed = false;
  };
  struct Notify {
    Object obj;
    std::uint64_t ver = 0;
    ConnectionRef notifier;
    std::uint64_t notifier_cookie = 0;
    std::uint64_t notifier_id = 0;
    vesk::buffer::list payload;
    // The watchers that have not answered.
    std::map<WatcherId, Watch*> pending;
    std::map<WatcherId, vesk::buffer::list> acks;
    clock::time_point deadline;
  };
  using Outbox = std::vector<std::pair<ConnectionRef, boost::intrusive_ptr<MWatchNotify>>>;

  int watch_op(const Object& obj, const Caller& who, OSDOp& op, Outbox& out);
  int notify_op(const Object& obj, std::uint64_t ver, const Caller& who, OSDOp& op, Outbox& out);
  int ack_op(const Caller& who, OSDOp& op, Outbox& out);
  int list_op(const Object& obj, OSDOp& op);
  // The longest w lasts without a ping, and the longest it waits for its
  // client once its connection closed.
  clock::duration _timeout(const Watch& w) const;
  clock::duration _reconnect_window(const Watch& w) const;
  void _set_expiry(Watch& w, clock::time_point t);
  // Moves w to the session of con, which the table learns of if new.
  void _attach(Watch& w, const ConnectionRef& con);
  void _detach(Watch& w);
  // Removes w, telling its client with a disconnect event when `tell` and
  // its connection is open; the notifies that waited for it no longer do.
  void _remove(Watch& w, bool tell, Outbox& out);
  // Queues an event for w's client unless its connection closed.
  void _send_to(const Watch& w, boost::intrusive_ptr<MWatchNotify> m, Outbox& out);
  // Events of the notifies still waiting for w, sent again to its new
  // connection.
  void _resend_pending(const Watch& w, Outbox& out);
  // Removes notify i, sending its completion with result r.
  void _complete(std::map<std::uint64_t, Notify>::iterator i, int r, Outbox& out);
  // Removes notify i and gives back what it held.
  void _erase(std::map<std::uint64_t, Notify>::iterator i);
  // The notifies that wait for w no longer do; those left waiting for
  // nobody complete.
  void _gone(const Watch& w, Outbox& out);
  // Expires at most `most` watches and notifies due at now; returns whether
  // any was.
  bool _expire_some(clock::time_point now, std::size_t most, Outbox& out);
  void send_all(Outbox& out);
  void run_thread();

  const Limits limits_;
  const SendFn send_;

  mutable std::mutex lock;
  std::map<Object, std::map<WatcherId, Watch>> watches_;  // guarded by lock
  // Every watch, soonest to expire first.
  Deadlines deadlines_;                                   // guarded by lock
  std::map<const Connection*, Session> sessions_;         // guarded by lock
  std::map<std::uint64_t, Notify> notifies_;              // guarded by lock
  // Notify ids by deadline, soonest first.
  std::set<std::pair<clock::time_point, std::uint64_t>> notify_deadlines_;  // guarded by lock
  // (watch, notify id) for each watcher a notify waits for.
  std::set<std::pair<const Watch*, std::uint64_t>> awaiting_;  // guarded by lock
  std::uint64_t next_notify_id_ = 1;                      // guarded by lock
  std::uint64_t notify_bytes_ = 0;                        // guarded by lock; the payloads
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
