// The OSD client engine: the client's view of the cluster map, one session per
// OSD it talks to, every operation in flight, and the requests it sends to the
// monitors.
//
// Locking: `rwlock` guards the engine's state (the map, the session, linger
// and request tables). Functions whose names start with an underscore expect
// the caller to hold it; those that take a shunique_lock check the mode they
// need. Lock order: rwlock, then a session's lock, then a linger op's
// watch_lock or a session's completion mutex; pg_mapping_lock and the timer's
// lock are leaves. No lock is held across a completion of the caller's.
//
// Caller code that throws: a function or Context completion and a result
// handler run in place, in the engine call that ends their op (the delivery
// of its reply, op_cancel, shutdown, a submission the engine refuses). By
// then the engine is done with the op, so one that throws leaves the engine
// as one that returns does. The other caller code of that call, and the
// completions queued behind it for the same object, still run, each once;
// then the first exception leaves the engine call, and any later ones are
// dropped. A completion that times out runs on the timer thread, where
// nothing takes an exception: it is logged and dropped.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "common/RefCountedObject.h"
#include "common/Throttle.h"
#include "common/async/completion.h"
#include "common/config_obs.h"
#include "common/config_proxy.h"
#include "common/hobject.h"
#include "common/snap_types.h"
#include "common/vesk_time.h"
#include "common/vesk_timer.h"
#include "include/Context.h"
#include "include/buffer.h"
#include "include/function2.h"
#include "include/neotalvo_entry.h"
#include "include/object.h"
#include "include/talvo_types.h"
#include "include/osd_ops.h"
#include "messages/MOSDOp.h"
#include "mon/stat_types.h"
#include "msg/Connection.h"
#include "msg/Dispatcher.h"
#include "msg/msg_types.h"
#include "osd/OSDMap.h"
#include "osd/osd_types.h"
#include "osd/pg_pool.h"
#include "osdc/error_code.h"
#include "osdc/osd_error.h"
#include "osdc/shunique_lock.h"

using version_t = std::uint64_t;

class Messenger;
class MonClient;
class MOSDOpReply;
class MOSDMap;
class MOSDBackoff;
class MWatchNotify;
class MPoolOpReply;
class MGetPoolStatsReply;
class MStatfsReply;
class MCommandReply;
struct ObjectExtent;
namespace vesk {
class Formatter;
}

namespace vesk::common {
class PerfCounters;
class VeskContext;
}  // namespace vesk::common

// Indices of the engine's perf counters ("objecter").
enum {
  l_osdc_first = 123200,
  l_osdc_op_active,
  l_osdc_op_laggy,
  l_osdc_op_send,
  l_osdc_op_send_bytes,
  l_osdc_op_resend,
  l_osdc_op_reply,
  l_osdc_oplen_avg,
  l_osdc_op,
  l_osdc_op_r,
  l_osdc_op_w,
  l_osdc_op_rmw,
  l_osdc_op_pg,
  l_osdc_osdop_stat,
  l_osdc_osdop_create,
  l_osdc_osdop_read,
  l_osdc_osdop_write,
  l_osdc_osdop_writefull,
  l_osdc_osdop_writesame,
  l_osdc_osdop_append,
  l_osdc_osdop_zero,
  l_osdc_osdop_truncate,
  l_osdc_osdop_delete,
  l_osdc_osdop_mapext,
  l_osdc_osdop_sparse_read,
  l_osdc_osdop_clonerange,
  l_osdc_osdop_getxattr,
  l_osdc_osdop_setxattr,
  l_osdc_osdop_cmpxattr,
  l_osdc_osdop_rmxattr,
  l_osdc_osdop_resetxattrs,
  l_osdc_osdop_call,
  l_osdc_osdop_watch,
  l_osdc_osdop_notify,
  l_osdc_osdop_src_cmpxattr,
  l_osdc_osdop_pgls,
  l_osdc_osdop_pgls_filter,
  l_osdc_osdop_other,
  l_osdc_linger_active,
  l_osdc_linger_send,
  l_osdc_linger_resend,
  l_osdc_linger_ping,
  l_osdc_poolop_active,
  l_osdc_poolop_send,
  l_osdc_poolop_resend,
  l_osdc_poolstat_active,
  l_osdc_poolstat_send,
  l_osdc_poolstat_resend,
  l_osdc_statfs_active,
  l_osdc_statfs_send,
  l_osdc_statfs_resend,
  l_osdc_command_active,
  l_osdc_command_send,
  l_osdc_command_resend,
  l_osdc_map_epoch,
  l_osdc_map_full,
  l_osdc_map_inc,
  l_osdc_osd_sessions,
  l_osdc_osd_session_open,
  l_osdc_osd_session_close,
  l_osdc_osd_laggy,
  l_osdc_osdop_omap_wr,
  l_osdc_osdop_omap_rd,
  l_osdc_osdop_omap_del,
  l_osdc_last,
};

// ---------------------------------------------------------------------------
// The compound operation builder

// The sub-operations of one compound OSD operation on one object and, per
// sub-operation, where its results go. The four out vectors always have as
// many elements as ops; what they point to belongs to the caller and must
// outlive the operation's completion.
struct ObjectOperation {
  using OutHandler =
      fu2::unique_function<void(boost::system::error_code, int, const vesk::buffer::list&) &&>;

  boost::container::small_vector<OSDOp, 2> ops;
  int flags = 0;
  int priority = 0;
  boost::container::small_vector<vesk::buffer::list*, 2> out_bl;
  boost::container::small_vector<OutHandler, 2> out_handler;
  boost::container::small_vector<int*, 2> out_rval;
  boost::container::small_vector<boost::system::error_code*, 2> out_ec;

  ObjectOperation() = default;
  ObjectOperation(const ObjectOperation&) = delete;
  ObjectOperation& operator=(const ObjectOperation&) = delete;
  ObjectOperation(ObjectOperation&&) = default;
  ObjectOperation& operator=(ObjectOperation&&) = default;
  ~ObjectOperation() = default;

  std::size_t size() const noexcept { return ops.size(); }

  // Empties the operation; handlers are destroyed without being called.
  void clear();

  // Appends a sub-op with this op code, zero arguments and empty data, and an
  // empty entry in each out vector. Returns the new sub-op.
  OSDOp& add_op(int op);

  // Installs f on the last sub-op; when one is there already, both run, the
  // earlier first. An empty f changes nothing.
  void set_handler(OutHandler f);
  // A handler that owns c and completes it with the sub-op's return value;
  // destroyed uncalled, it deletes c without completing it.
  void set_handler(Context* c);

  // Sets the flags of the last sub-op. Requires a sub-op.
  void set_last_op_flags(int flags);

  // A class call: the class and method names (each cut to 255 bytes) and the
  // input travel as the sub-op's input data.
  void add_call(int op, std::string_view cname, std::string_view method,
                const vesk::buffer::list& indata,
                fu2::unique_function<void(boost::system::error_code, int,
                                          const vesk::buffer::list&) &&> f);
  void add_call(int op, std::string_view cname, std::string_view method,
                const vesk::buffer::list& indata,
                fu2::unique_function<void(boost::system::error_code,
                                          const vesk::buffer::list&) &&> f);

  // Appends a placement-group listing of up to count objects from start
  // (0x1505; 0x1506 with the filter) and marks the operation as one for a
  // placement group.
  void pg_nls(std::uint64_t count, const vesk::buffer::list& filter, const hobject_t& start,
              epoch_t start_epoch);

  // Appends a scrub listing of inconsistent objects (or snapshot sets) after
  // start_after; the records go to the vector, the interval to *interval
  // (which must not be null) and the result to *rval (may be null).
  void scrub_ls(const libtalvo::object_id_t& start_after, std::uint64_t max_to_get,
                std::vector<libtalvo::inconsistent_obj_t>* objects, std::uint32_t* interval,
                int* rval);
  void scrub_ls(const libtalvo::object_id_t& start_after, std::uint64_t max_to_get,
                std::vector<libtalvo::inconsistent_snapset_t>* snapsets,
                std::uint32_t* interval, int* rval);

  // Decodes a scrub listing's reply into the caller's vector and interval.
  struct C_ObjectOperation_scrub_ls : public Context {
    vesk::buffer::list bl;
    std::uint32_t* interval;
    std::vector<libtalvo::inconsistent_obj_t>* objects = nullptr;
    std::vector<libtalvo::inconsistent_snapset_t>* snapsets = nullptr;
    int* rval;

    C_ObjectOperation_scrub_ls(std::uint32_t* interval,
                               std::vector<libtalvo::inconsistent_obj_t>* objects, int* rval)
        : interval(interval), objects(objects), rval(rval) {}
    C_ObjectOperation_scrub_ls(std::uint32_t* interval,
                               std::vector<libtalvo::inconsistent_snapset_t>* snapsets, int* rval)
        : interval(interval), snapsets(snapsets), rval(rval) {}
    void finish(int r) override;
  };

  // Appends a stat: the object's size and modification time go to the given
  // slots (each may be null).
  void stat(std::uint64_t* psize, vesk::real_clock::time_point* pmtime,
            boost::system::error_code* ec);

  // Decodes a stat reply: u64 size, u32 seconds, u32 nanoseconds.
  struct CB_ObjectOperation_stat {
    vesk::buffer::list bl;
    std::uint64_t* psize = nullptr;
    vesk::real_clock::time_point* pmtime = nullptr;
    time_t* ptime = nullptr;
    struct timespec* pts = nullptr;
    int* prval = nullptr;
    boost::system::error_code* pec = nullptr;

    void operator()(boost::system::error_code ec, int r, const vesk::buffer::list& bl);
  };

  // Stores a compare-extent result. The OSD answers a mismatch at offset i
  // with -(4095 + i); the size slot receives i.
  struct CB_ObjectOperation_cmpext {
    int* prval = nullptr;
    boost::system::error_code* pec = nullptr;
    std::size_t* s = nullptr;

    void operator()(boost::system::error_code ec, int r, const vesk::buffer::list& bl);
  };

  // Decodes a sparse-read reply: the extent map, then the data.
  template <typename V>
  struct CB_ObjectOperation_sparse_read {
    vesk::buffer::list* data_bl = nullptr;
    V* extents = nullptr;
    int* prval = nullptr;
    boost::system::error_code* pec = nullptr;

    void operator()(boost::system::error_code ec, int r, const vesk::buffer::list& bl);
  };

  // The listing decoders of the client API, defined with the client types
  // they fill (neotalvo/detail/decoders.h).
  template <typename C>
  struct CB_ObjectOperation_decodekeys;
  template <typename C>
  struct CB_ObjectOperation_decodevals;
  struct CB_ObjectOperation_decodewatchersneo;
  struct CB_ObjectOperation_decodesnaps;
};

extern template struct ObjectOperation::CB_ObjectOperation_sparse_read<
    std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

// ---------------------------------------------------------------------------
// The engine

class Objecter : public vesk::md_config_obs_impl<vesk::common::ConfigProxy>, public Dispatcher {
 public:
  using OpSignature = void(boost::system::error_code);
  using OpCompletion = vesk::async::Completion<OpSignature>;
  using PoolOpSignature = void(boost::system::error_code, vesk::buffer::list);
  using PoolOpCompletion = vesk::async::Completion<PoolOpSignature>;
  using SnapCompletion = vesk::async::Completion<void(boost::system::error_code, snapid_t)>;
  using PoolStatSignature = void(boost::system::error_code,
                                 boost::container::flat_map<std::string, pool_stat_t>, bool);
  using PoolStatCompletion = vesk::async::Completion<PoolStatSignature>;
  using StatfsSignature = void(boost::system::error_code, vesk_statfs);
  using StatfsCompletion = vesk::async::Completion<StatfsSignature>;
  using CommandSignature = void(boost::system::error_code, std::string, vesk::buffer::list);
  using CommandCompletion = vesk::async::Completion<CommandSignature>;
  using LingerSignature = void(boost::system::error_code, vesk::buffer::list);
  using LingerCompletion = vesk::async::Completion<LingerSignature>;

  // Results of target calculation.
  enum {
    target_no_action = 0,
    target_need_resend = 1,
    target_pool_dne = 2,
    target_osd_dne = 3,
    target_osd_down = 4,
  };

  struct OSDSession;
  struct Op;
  struct LingerOp;
  struct CommandOp;

  // Where a request is addressed and what the last calculation found for it.
  struct op_target_t {
    int flags = 0;
    epoch_t epoch = 0;
    object_t base_oid;
    object_locator_t base_oloc;
    object_t target_oid;
    object_locator_t target_oloc;
    bool precalc_pgid = false;
    bool pool_existed = false;
    pg_t base_pgid;
    pg_t pgid;
    spg_t actual_pgid;
    std::uint32_t pg_num = 0;
    std::uint32_t pg_num_mask = 0;
    std::uint32_t pg_num_pending = 0;
    std::vector<int> up;
    std::vector<int> acting;
    int up_primary = -1;
    int acting_primary = -1;
    int size = -1;
    int min_size = -1;
    bool sort_bitwise = false;
    bool recovery_deletes = false;
    std::uint32_t peering_bucket_count = 0;
    std::uint32_t peering_bucket_target = 0;
    std::uint32_t peering_bucket_barrier = 0;
    std::int32_t peering_mandatory_member = 0x7fffffff;
    bool used_replica = false;
    bool paused = false;
    int osd = -1;
    epoch_t last_force_resend = 0;

    op_target_t() = default;
    op_target_t(const object_t& oid, const object_locator_t& oloc, int flags)
        : flags(flags), base_oid(oid), base_oloc(oloc) {}
    explicit op_target_t(pg_t pgid)
        : base_oloc(pgid.pool(), "", static_cast<std::int64_t>(pgid.ps())),
          precalc_pgid(true),
          base_pgid(pgid) {}

    bool contained_by(const hobject_t& begin, const hobject_t& end) const;
    hobject_t get_hobj() const;
    // Writes the target's fields into the formatter's current section.
    void dump(vesk::Formatter* f) const;
  };

  // One in-flight operation. Reference counted; the engine holds one while
  // the op is submitted.
  //
  // Until op_submit an op is its builder's alone, and while it is attached to
  // no session (on its way to one, or being sent again by the reply path) it
  // is the submitting thread's. Attached, what "session->lock" guards is
  // changed holding the lock of the op's session unique, with rwlock held in
  // either mode (the map intake holds it unique), and read holding that
  // session lock; what is "fixed" no longer changes once submitted.
  struct Op : public vesk::common::RefCountedObject {
    using OpComp = std::unique_ptr<OpCompletion>;
    using OpFunc = fu2::unique_function<void(boost::system::error_code)>;
    using OnFinish = std::variant<OpComp, OpFunc, Context*>;

    // Set and cleared holding rwlock (either mode) and the session's lock
    // unique; read holding either rwlock unique or that session's lock.
    OSDSession* session = nullptr;
    int incarnation = 0;                                     // guarded by session->lock
    op_target_t target;                                      // guarded by session->lock
    std::uint64_t features = 0x3f01cfb9fffdffffULL;          // fixed
    boost::container::small_vector<OSDOp, 2> ops;            // fixed
    snapid_t snapid = vesk::head;                            // fixed
    SnapContext snapc;                                       // guarded by session->lock
    vesk::real_clock::time_point mtime{};                    // fixed
    // The caller's result slots and handlers, which the reply path takes out.
    vesk::buffer::list* outbl = nullptr;                     // guarded by session->lock
    boost::container::small_vector<vesk::buffer::list*, 2> out_bl;  // guarded by session->lock
    boost::container::small_vector<ObjectOperation::OutHandler, 2>
        out_handler;                                         // guarded by session->lock
    boost::container::small_vector<int*, 2> out_rval;        // guarded by session->lock
    boost::container::small_vector<boost::system::error_code*, 2>
        out_ec;                                              // guarded by session->lock
    int priority = 0;                                        // fixed
    // Guarded by session->lock; by rwlock unique instead while a pool check
    // holds the op (check_latest_map_ops), which no reply reaches.
    OnFinish onfinish;
    std::uint64_t ontimeout = 0;                             // guarded by session->lock
    std::uint64_t tid = 0;                                   // guarded by session->lock
    int attempts = 0;                                        // guarded by session->lock
    // Fixed; what they point to is the caller's, written by the reply path.
    version_t* objver = nullptr;
    epoch_t* reply_epoch = nullptr;
    vesk::coarse_mono_clock::time_point stamp{};             // guarded by session->lock
    // When the op times out, set at its first submission: a resubmission
    // (EAGAIN, redirect, write retry) keeps it.
    vesk::coarse_mono_clock::time_point deadline{};          // guarded by session->lock
    // When the op was first submitted; set before it is attached to a
    // session, then only read.
    vesk::coarse_mono_clock::time_point submitted{};
    epoch_t map_dne_bound = 0;                               // guarded by rwlock
    int budget = -1;                                         // guarded by session->lock
    bool should_resend = true;                               // fixed
    bool ctx_budgeted = false;                               // fixed
    int* data_offset = nullptr;                              // fixed, as objver is
    osd_reqid_t reqid;                                       // fixed

    Op(const object_t& o, const object_locator_t& ol,
       boost::container::small_vector<OSDOp, 2>&& _ops, int f, OnFinish&& fin,
       version_t* ov, int* offset = nullptr, const void* parent_trace = nullptr);
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    // An op is made and freed once per request, by different threads (the
    // submitter makes it, a reply thread frees it), and is larger than the
    // allocator serves from its per-thread caches: freed op blocks are kept
    // in a small shared cache for the next ops instead.
    static void* operator new(std::size_t n);
    static void operator delete(void* p, std::size_t n) noexcept;

    static bool has_completion(const OnFinish& f) noexcept;
    bool has_completion() const noexcept { return has_completion(onfinish); }
    // Consumes f: a completion is deferred to its executor, a function or a
    // Context runs at once.
    static void complete(OnFinish&& f, boost::system::error_code ec, int r);
    void complete(boost::system::error_code ec, int r) { complete(std::move(onfinish), ec, r); }

   protected:
    ~Op() override;
  };

  // One OSD's cached placement answer, valid for one map epoch.
  struct pg_mapping_t {
    epoch_t epoch = 0;
    std::vector<int> up;
    int up_primary = -1;
    std::vector<int> acting;
    int acting_primary = -1;

    pg_mapping_t() = default;
    pg_mapping_t(epoch_t e, std::vector<int> u, int up_p, std::vector<int> a, int act_p)
        : epoch(e), up(std::move(u)), up_primary(up_p), acting(std::move(a)), acting_primary(act_p) {}
  };

  // A range of objects that an OSD asked the client to hold back.
  struct OSDBackoff {
    spg_t pgid;
    std::uint64_t id = 0;
    hobject_t begin, end;
  };

  // Everything addressed to one OSD, and the connection to it. The homeless
  // session (osd -1) holds what has no OSD yet and is never connected.
  struct OSDSession : public vesk::common::RefCountedObject {
    std::map<std::uint64_t, Op*> ops;                  // guarded by lock
    std::map<std::uint64_t, LingerOp*> linger_ops;     // guarded by lock
    std::map<std::uint64_t, CommandOp*> command_ops;   // guarded by lock
    std::map<spg_t, std::map<hobject_t, OSDBackoff>> backoffs;  // guarded by lock
    std::map<std::uint64_t, OSDBackoff*> backoff_ids;           // guarded by lock
    int osd;
    std::shared_mutex lock;
    // Changed holding rwlock unique and lock, read holding rwlock.
    int reopen_count = 0;
    ConnectionRef con;
    // Whether a reply (to an op or a command) came on con since the last
    // failure of the session's connection: a session that gets replies is
    // healthy, and its next failure starts the backoff afresh. Set by the
    // reply paths, taken by _reconnect_delay.
    std::atomic<bool> replied{false};
    // The base of the delay before the next reconnect, zero while the
    // session is healthy (see _reconnect_delay); guarded by rwlock, changed
    // with it held unique.
    std::chrono::milliseconds reconnect_backoff{0};
    int completion_lock_count;
    std::unique_ptr<std::mutex[]> completion_mutexes;
    // Per completion mutex, and guarded by it: the completions of its objects
    // waiting for their turn, and whether a thread is running them.
    struct CompletionQueue {
      std::vector<fu2::unique_function<void() &&>> waiting;
      std::size_t next = 0;
      bool running = false;
    };
    std::unique_ptr<CompletionQueue[]> completion_queues;

    OSDSession(vesk::common::VeskContext* vct, int o);
    // A deferred lock of the completion mutex of oid; no mutex for an
    // empty name.
    std::unique_lock<std::mutex> get_lock(const object_t& oid);
    // Runs f, caller code, in the order in which the completions of oid's
    // mutex were handed over, and with no lock held: the caller hands f over
    // while it holds the session lock and calls it with cl, a deferred lock
    // from get_lock, and unlock, which releases the session lock (and any
    // other lock of the engine's still held). With an empty name f just runs
    // after unlock. A completion that throws stops neither the others nor
    // the queue: once the thread running the queue has run them all, the
    // first exception leaves its call, which is the delivery of whichever
    // reply started the queue.
    template <typename F, typename Unlock>
    void complete_in_order(std::unique_lock<std::mutex>& cl, F&& f, Unlock&& unlock);
    bool is_homeless() const noexcept { return osd == -1; }

   protected:
    ~OSDSession() override;
  };

  // A watch or a notify: a registration that outlives one reply.
  struct LingerOp : public vesk::common::RefCountedObject {
    Objecter* engine;
    std::uint64_t linger_id;
    op_target_t target{object_t(), object_locator_t(), 0};
    snapid_t snapid = vesk::head;
    SnapContext snap_context;
    vesk::real_clock::time_point mtime{};
    boost::container::small_vector<OSDOp, 2> ops;
    vesk::buffer::list input_data;
    version_t* version_out = nullptr;
    bool is_watch = false;
    vesk::coarse_mono_clock::time_point confirmed_at{};
    boost::system::error_code last_error;     // guarded by watch_lock
    std::shared_mutex watch_lock;
    std::list<vesk::coarse_mono_clock::time_point> watch_pending_async;  // guarded by watch_lock
    std::uint32_t register_gen = 0;  // guarded by watch_lock
    bool registered = false;         // guarded by watch_lock
    // Set under rwlock and watch_lock both, so that either one is enough to
    // read it: deliveries on watch_strand take only watch_lock, since the
    // engine may be gone by the time they run.
    bool cancelled = false;
    std::unique_ptr<LingerCompletion> on_register_done;  // guarded by watch_lock
    std::unique_ptr<LingerCompletion> on_notify_done;    // guarded by watch_lock
    std::uint64_t notify_id = 0;
    fu2::unique_function<void(boost::system::error_code, std::uint64_t notify_id,
                              std::uint64_t cookie, std::uint64_t notifier_id,
                              vesk::buffer::list&& bl)>
        handle;
    OSDSession* session = nullptr;
    int ctx_budget = -1;
    std::uint64_t register_op_tid = 0;
    std::uint64_t ping_op_tid = 0;
    epoch_t map_dne_bound = 0;

    LingerOp(Objecter* o, std::uint64_t id) : engine(o), linger_id(id) {}
    // The linger id, which the engine never gives out twice: an address
    // would come back for the next linger op once this one is freed, and a
    // stale cookie would then name a stranger's watch.
    std::uint64_t get_cookie() const noexcept { return linger_id; }
    void finished_async();

   protected:
    ~LingerOp() override = default;
  };

  // A command for one OSD or for a placement group's primary. The engine
  // changes it only holding rwlock unique; the request dump reads it holding
  // rwlock shared and the session's lock.
  struct CommandOp : public vesk::common::RefCountedObject {
    // Guarded by rwlock; attached and detached also under the session's lock.
    OSDSession* session = nullptr;
    std::uint64_t tid = 0;                             // guarded by rwlock
    std::vector<std::string> cmd;                      // fixed at construction
    vesk::buffer::list input_data;                     // fixed at construction
    int target_osd = -1;                               // fixed at construction
    pg_t target_pg;                                    // fixed at construction
    op_target_t target;                                // guarded by rwlock
    epoch_t map_dne_bound = 0;                         // guarded by rwlock
    int map_error = 0;                                 // guarded by rwlock
    const char* map_error_text = nullptr;              // guarded by rwlock
    std::unique_ptr<CommandCompletion> onfinish;       // guarded by rwlock
    std::uint64_t ontimeout = 0;                       // guarded by rwlock

    CommandOp(int target_osd, std::vector<std::string>&& cmd, vesk::buffer::list&& inbl,
              std::unique_ptr<CommandCompletion> onfinish)
        : cmd(std::move(cmd)), input_data(std::move(inbl)), target_osd(target_osd),
          onfinish(std::move(onfinish)) {}
    CommandOp(pg_t pgid, std::vector<std::string>&& cmd, vesk::buffer::list&& inbl,
              std::unique_ptr<CommandCompletion> onfinish)
        : cmd(std::move(cmd)), input_data(std::move(inbl)), target_pg(pgid), target(pgid),
          onfinish(std::move(onfinish)) {}

   protected:
    ~CommandOp() override = default;
  };

  // ---- monitor requests ----------------------------------------------------
  struct PoolOp {
    std::uint64_t tid = 0;
    std::int64_t pool = 0;
    std::string name;
    std::unique_ptr<PoolOpCompletion> onfinish;
    std::uint64_t ontimeout = 0;
    std::uint32_t pool_op = 0;
    std::int16_t crush_rule = 0;
    snapid_t snapid{0};
    vesk::coarse_mono_clock::time_point last_submit{};
  };
  struct PoolStatOp {
    std::uint64_t tid = 0;
    std::vector<std::string> pools;
    std::unique_ptr<PoolStatCompletion> onfinish;
    std::uint64_t ontimeout = 0;
    vesk::coarse_mono_clock::time_point last_submit{};
  };
  struct StatfsOp {
    std::uint64_t tid = 0;
    boost::optional<std::int64_t> data_pool;
    std::unique_ptr<StatfsCompletion> onfinish;
    std::uint64_t ontimeout = 0;
    vesk::coarse_mono_clock::time_point last_submit{};
  };

  // Whether the engine still takes work from handlers that the caller's
  // executor runs later, when the engine may have shut down or be gone.
  // Those handlers share it with the engine, so it outlives the engine.
  // Shutdown closes it and waits until the handlers inside have left; the
  // calling thread's own passes do not count, so a shutdown from inside such
  // a handler does not wait for itself.
  class Gate {
   public:
    // True, and the engine stays up until leave(), unless it was closed.
    bool enter();
    void leave();
    void close();

   private:
    std::mutex lock;
    std::condition_variable left;
    int inside = 0;       // guarded by lock
    bool closed = false;  // guarded by lock
  };
  // One handler's passage through a gate; released at the latest when
  // destroyed. False when the gate was closed.
  class GatePass {
   public:
    explicit GatePass(std::shared_ptr<Gate> g) : gate(g && g->enter() ? std::move(g) : nullptr) {}
    ~GatePass() { release(); }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    explicit operator bool() const noexcept { return gate != nullptr; }
    void release() {
      if (gate) gate->leave();
      gate.reset();
    }

   private:
    std::shared_ptr<Gate> gate;
  };
  // What a request that the engine ends at shutdown completes with.
  static boost::system::error_code shutdown_error() noexcept {
    return {ESHUTDOWN, boost::system::generic_category()};
  }

  // ---- latest-map queries: handlers of MonClient::get_version --------------
  // The monitor may answer after the engine is gone: each holds the gate.
  struct CB_Op_Map_Latest {
    Objecter* engine;
    std::uint64_t tid;
    std::shared_ptr<Gate> gate;
    CB_Op_Map_Latest(Objecter* e, std::uint64_t tid) : engine(e), tid(tid), gate(e->gate) {}
    void operator()(boost::system::error_code ec, std::uint64_t latest, std::uint64_t oldest);
  };
  struct CB_Linger_Map_Latest {
    Objecter* engine;
    std::uint64_t linger_id;
    std::shared_ptr<Gate> gate;
    CB_Linger_Map_Latest(Objecter* e, std::uint64_t id) : engine(e), linger_id(id), gate(e->gate) {}
    void operator()(boost::system::error_code ec, std::uint64_t latest, std::uint64_t oldest);
  };
  struct CB_Command_Map_Latest {
    Objecter* engine;
    std::uint64_t tid;
    std::shared_ptr<Gate> gate;
    CB_Command_Map_Latest(Objecter* e, std::uint64_t tid) : engine(e), tid(tid), gate(e->gate) {}
    void operator()(boost::system::error_code ec, std::uint64_t latest, std::uint64_t oldest);
  };
  struct CB_Objecter_GetVersion {
    Objecter* engine;
    std::unique_ptr<OpCompletion> completion;
    std::shared_ptr<Gate> gate;
    CB_Objecter_GetVersion(Objecter* e, std::unique_ptr<OpCompletion> c)
        : engine(e), completion(std::move(c)), gate(e->gate) {}
    void operator()(boost::system::error_code ec, std::uint64_t newest, std::uint64_t oldest);
  };

  // A caller-owned listing: see list_nobjects.
  struct NListContext {
    hobject_t pos;
    int current_pg = 0;
    int starting_pg_num = 0;
    bool sort_bitwise = false;
    bool at_end_of_pool = false;
    std::int64_t pool_id = -1;
    int pool_snap_seq = 0;
    std::uint64_t max_entries = 0;
    std::string nspace;
    vesk::buffer::list bl;
    std::list<libtalvo::ListObjectImpl> list;
    vesk::buffer::list filter;
    int ctx_budget = -1;
  };

  class RequestStateHook;

  // Runs pieces of caller code one after another, none of them stopping the
  // rest: the first exception is kept for rethrow(), later ones are dropped.
  class FirstException {
   public:
    template <typename F>
    void run(F&& f) noexcept {
      try {
        std::forward<F>(f)();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    // Throws the kept exception, if any, and forgets it.
    void rethrow() {
      if (first) std::rethrow_exception(std::exchange(first, nullptr));
    }

   private:
    std::exception_ptr first;
  };

  // Caller code (completions, result handlers) that the engine must run while
  // it holds its own or a session's lock is gathered here instead, and run()
  // runs it once every such lock is released. Nothing runs in the destructor:
  // a Finisher destroyed with steps not run (only an exception out of the
  // engine's own code leaves any) drops them uncalled.
  class Finisher {
   public:
    using Step = fu2::unique_function<void() &&>;
    Finisher() = default;
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    ~Finisher() = default;
    void add(Step f) { steps.push_back(std::move(f)); }
    // Runs the steps in the order gathered; what a step adds runs in the
    // same run. A step that throws does not stop the others: once all have
    // run, the first exception leaves run().
    void run() {
      FirstException error;
      while (!steps.empty()) {
        auto now = std::exchange(steps, {});
        for (auto& f : now) error.run(std::move(f));
      }
      error.rethrow();
    }

   private:
    std::vector<Step> steps;
  };

  // ---- members, in order ---------------------------------------------------
  Messenger* messenger;
  MonClient* monitor_client;
  boost::asio::io_context& ioc;
  boost::asio::io_context::strand watch_strand;
  // The gate of the engine's current run: init gives an engine started again
  // a new one (under rwlock unique, before it runs), while the handlers of
  // the run before keep the closed one. Handlers copy it when they are made.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  std::unique_ptr<OSDMap> osdmap;  // guarded by rwlock

 public:
  std::multimap<std::string, std::string> crush_location;  // guarded by rwlock
  std::atomic<bool> initialized{false};

 private:
  std::atomic<std::uint64_t> last_tid{0};
  std::atomic<std::uint32_t> inflight_ops{0};

 public:
  std::atomic<std::int32_t> client_inc{-1};

 private:
  std::uint64_t max_linger_id = 0;  // guarded by rwlock

 public:
  std::atomic<std::uint32_t> num_in_flight{0};
  std::atomic<std::int32_t> global_op_flags{0};
  bool keep_balanced_budget = false;
  bool honor_pool_full = true;

  // map intake
  bool blocklist_events_enabled = false;          // guarded by rwlock
  std::set<entity_addr_t> blocklist_events;       // guarded by rwlock

 private:
  std::shared_mutex pg_mapping_lock;
  std::map<std::int64_t, std::vector<pg_mapping_t>> pg_mappings;  // guarded by pg_mapping_lock

  // monitor requests
  std::uint64_t seen_osdmap_version = 0;  // guarded by rwlock
  std::uint64_t seen_pgmap_version = 0;   // guarded by rwlock

 public:
  mutable std::shared_mutex rwlock;
  using lock_guard = std::lock_guard<std::shared_mutex>;
  using unique_lock = std::unique_lock<std::shared_mutex>;
  using shared_lock = std::shared_lock<std::shared_mutex>;
  using shunique_lock = vesk::shunique_lock<std::shared_mutex>;

  vesk::timer<vesk::coarse_mono_clock> timer;
  vesk::common::PerfCounters* logger = nullptr;

 private:
  std::uint64_t tick_event = 0;
  RequestStateHook* m_request_state_hook = nullptr;

  std::map<int, OSDSession*> osd_sessions;                 // guarded by rwlock
  // A reopen of a session that waits for its backoff to pass after its
  // connection failed: the timer event, and the failed connection it
  // replaces.
  struct PendingReopen {
    std::uint64_t event;
    ConnectionRef con;
  };
  // The pending reopen of each session, by OSD id.
  std::map<int, PendingReopen> pending_reopens;            // guarded by rwlock
  std::map<std::uint64_t, LingerOp*> linger_ops;           // guarded by rwlock
  std::set<LingerOp*> linger_ops_set;                      // guarded by rwlock
  std::map<std::uint64_t, PoolStatOp*> poolstat_ops;       // guarded by rwlock
  std::map<std::uint64_t, StatfsOp*> statfs_ops;           // guarded by rwlock
  std::map<std::uint64_t, PoolOp*> pool_ops;               // guarded by rwlock
  std::atomic<std::uint32_t> num_homeless_ops{0};
  OSDSession* homeless_session;

  std::map<std::uint64_t, LingerOp*> check_latest_map_lingers;  // guarded by rwlock
  std::map<std::uint64_t, Op*> check_latest_map_ops;            // guarded by rwlock
  std::map<std::uint64_t, CommandOp*> check_latest_map_commands;  // guarded by rwlock

 public:
  // The wait-for-map list: completions to post, with their error code, once
  // the map reaches the key's epoch.
  std::map<epoch_t, std::vector<std::pair<std::unique_ptr<OpCompletion>, boost::system::error_code>>>
      waiting_for_map;  // guarded by rwlock

 private:
  std::atomic<std::uint64_t> mon_timeout{0};  // nanoseconds, 0 for none
  std::atomic<std::uint64_t> osd_timeout{0};  // nanoseconds, 0 for none

  Throttle op_throttle_bytes;
  Throttle op_throttle_ops;

  epoch_t epoch_barrier = 0;  // guarded by rwlock
  bool retry_writes_after_first_reply;
  // Kept up to date by handle_conf_change: the configuration's lookup takes
  // a process-wide lock, too dear for every operation.
  std::atomic<bool> inject_relock_delay;
  std::atomic<unsigned> client_op_priority;

 public:
  // ---- lifecycle, configuration and tick ---------------------------------
  Objecter(vesk::common::VeskContext* vct, Messenger* m, MonClient* mc,
           boost::asio::io_context& ioc);
  ~Objecter() override;
  Objecter(const Objecter&) = delete;
  Objecter& operator=(const Objecter&) = delete;

  const char** get_tracked_conf_keys() const override;
  void handle_conf_change(const vesk::common::ConfigProxy& conf,
                          const std::set<std::string>& changed) override;
  void update_crush_location();

  void init();
  void start(const OSDMap* o = nullptr);
  void shutdown();

  vesk::common::VeskContext* get_context() const noexcept { return vct; }

  // Runs f(const OSDMap&, args...) with the engine lock held shared.
  template <typename Callback, typename... Args>
  decltype(auto) with_osdmap(Callback&& cb, Args&&... args) const {
    shared_lock l(rwlock);
    return std::forward<Callback>(cb)(const_cast<const OSDMap&>(*osdmap),
                                      std::forward<Args>(args)...);
  }
  // The map itself; the caller holds rwlock in either mode.
  const OSDMap* get_osdmap_read_unlocked() const noexcept { return osdmap.get(); }
  OSDMap* get_osdmap_mut_unlocked() noexcept { return osdmap.get(); }

  std::uint64_t get_last_tid() const noexcept { return last_tid.load(); }
  std::uint32_t get_inflight_ops() const noexcept { return inflight_ops.load(); }
  std::uint32_t get_num_homeless_ops() const noexcept { return num_homeless_ops.load(); }
  std::uint64_t get_osd_timeout_ns() const noexcept { return osd_timeout.load(); }
  std::uint64_t get_mon_timeout_ns() const noexcept { return mon_timeout.load(); }
  Throttle& get_op_throttle_bytes() noexcept { return op_throttle_bytes; }
  Throttle& get_op_throttle_ops() noexcept { return op_throttle_ops; }

 private:
  void start_tick();
  void tick();

  // ---- dispatch -----------------------------------------------------------
 public:
  bool ms_dispatch(Message* m) override;
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override;
  void ms_fast_dispatch(Message* m) override;
  void ms_handle_connect(Connection* con) override;
  bool ms_handle_reset(Connection* con) override;
  void ms_handle_remote_reset(Connection* con) override;
  bool ms_handle_refused(Connection* con) override;

  void handle_osd_op_reply(MOSDOpReply* m);
  void handle_watch_notify(MWatchNotify* m);
  void handle_command_reply(MCommandReply* m);

  // ---- target calculation -------------------------------------------------
  int _calc_target(op_target_t* t, Connection* con, bool any_change = false);
  bool target_should_be_paused(op_target_t* t);
  static bool is_pg_changed(int oldprimary, const std::vector<int>& oldacting, int newprimary,
                            const std::vector<int>& newacting, bool any_change = false);
  bool _osdmap_full_flag() const;
  bool osdmap_full_flag() const;
  bool _osdmap_has_pool_full() const;
  bool _osdmap_pool_full(const pg_pool_t& p) const {
    return p.has_flag(pg_pool_t::FLAG_FULL) && honor_pool_full;
  }
  bool _osdmap_pool_full(std::int64_t pool_id) const;
  bool osdmap_pool_full(std::int64_t pool_id) const;

  void prune_pg_mapping(const mempool::osdmap::map<std::int64_t, pg_pool_t>& pools);
  void update_pg_mapping(pg_t pg, pg_mapping_t&& pg_mapping);
  bool lookup_pg_mapping(const pg_t& pg, epoch_t epoch, std::vector<int>* up, int* up_primary,
                         std::vector<int>* acting, int* acting_primary);

  // ---- submission, budgets, timeouts, cancellation -----------------------
  void read(const object_t& oid, const object_locator_t& oloc, ObjectOperation&& op,
            snapid_t snapid, vesk::buffer::list* pbl, int flags,
            std::unique_ptr<OpCompletion>&& onack, version_t* objver = nullptr,
            int* data_offset = nullptr, std::uint64_t features = 0,
            const void* parent_trace = nullptr);
  void submit_write(const object_t& oid, const object_locator_t& oloc, ObjectOperation&& op,
                    const SnapContext& snapc, vesk::real_clock::time_point mtime, int flags,
                    std::unique_ptr<OpCompletion>&& oncommit, version_t* objver = nullptr,
                    osd_reqid_t reqid = {}, const void* parent_trace = nullptr);
  // Takes over the caller's reference to op.
  void op_submit(Op* op, std::uint64_t* ptid = nullptr, int* ctx_budget = nullptr);

  static int calc_op_budget(const boost::container::small_vector<OSDOp, 2>& ops);

  int op_cancel(OSDSession* s, std::uint64_t tid, int r);
  int op_cancel(std::uint64_t tid, int r);
  int op_cancel(const std::vector<std::uint64_t>& tids, int r);
  epoch_t op_cancel_writes(int r, std::int64_t pool = -1);

 private:
  // A request built under the engine's locks, to be written to its
  // connection once the submitter has released them: a send may write to the
  // socket on the calling thread, and a reply thread must not wait on the
  // session lock meanwhile. Destroyed unsent, it drops the message.
  // Also carries the completions of ops that ended before they were sent,
  // which send() runs once the message is on its way.
  struct PendingSend {
    ConnectionRef con;
    Message::ref m;
    Finisher done;
    void send() {
      if (m) con->send_message2(std::move(m));
      con.reset();
      done.run();
    }
  };

  // With a non-null later, the request (if one is due) is left in *later
  // instead of being sent; the caller sends it after releasing its locks.
  void _op_submit_with_budget(Op* op, shunique_lock& sul, std::uint64_t* ptid,
                              int* ctx_budget = nullptr, PendingSend* later = nullptr);
  int _take_op_budget(Op* op, shunique_lock& sul);
  void _throttle_op(Op* op, shunique_lock& sul, int op_budget = 0);
  void _op_submit(Op* op, shunique_lock& sul, std::uint64_t* ptid, PendingSend* later = nullptr);
  void _send_op_account(Op* op);
  MOSDOp* _prepare_osd_op(Op* op);
  void _send_op(Op* op, PendingSend* later = nullptr);
  void _finish_op(Op* op, int r);
  int _op_cancel(std::uint64_t tid, int r, Finisher& done);
  int _op_cancel(OSDSession* s, std::uint64_t tid, int r, Finisher& done);
  // Ends an op that is attached nowhere because the engine shut down while
  // it was being (re)submitted: its budget and timeout are given back and its
  // completion gets -ESHUTDOWN, through later when given, else posted to ioc.
  void _op_end_unsubmitted(Op* op, PendingSend* later);
  // The timeout event of tid: cancels it with -110 unless the engine is no
  // longer initialised (a shutdown raced with the timer).
  void _op_timeout(std::uint64_t tid);
  // Readies an op that the reply path sends again under a new tid.
  void _prepare_resubmit(Op* op);
  // The delay before the session reconnects after a failure of its
  // connection (refused: its connect was refused; else a reset), and the
  // backoff advanced past it. Requires rwlock unique.
  std::chrono::milliseconds _reconnect_delay(OSDSession* s, bool refused);
  // Reopens the session s after delay, in place of con, its failed
  // connection. Requires rwlock unique.
  void _reopen_after(OSDSession* s, ConnectionRef con, std::chrono::milliseconds delay);
  // The pending reopen of osd's session in place of con, run on the timer
  // thread: reopens unless the reopen was cancelled or a newer one took its
  // place, or something replaced con meanwhile.
  void _reopen_later(int osd, ConnectionRef con);
  // Replaces the session's connection and resends what it holds; requires
  // rwlock unique.
  void _reset_session(OSDSession* session, unique_lock& wl);

  // ---- sessions -----------------------------------------------------------
 public:
  int _get_session(int osd, OSDSession** session, shunique_lock& sul);
  void get_session(OSDSession* s);
  void put_session(OSDSession* s);
  void _reopen_session(OSDSession* session);
  void close_session(OSDSession* session);
  int _map_session(op_target_t* op, OSDSession** s, shunique_lock& sul);

  void _session_op_assign(OSDSession* s, Op* op);
  void _session_op_remove(OSDSession* s, Op* op);
  void _session_linger_op_assign(OSDSession* to, LingerOp* op);
  void _session_linger_op_remove(OSDSession* from, LingerOp* op);
  void _session_command_op_assign(OSDSession* to, CommandOp* op);
  void _session_command_op_remove(OSDSession* from, CommandOp* op);

  void _kick_requests(OSDSession* session, std::map<std::uint64_t, LingerOp*>& lresend);
  void _linger_ops_resend(std::map<std::uint64_t, LingerOp*>& lresend, unique_lock& ul);

  // ---- map intake (Objecter_map.cc) --------------------------------------
  void handle_osd_map(MOSDMap* m);
  void _scan_requests(OSDSession* s, bool skipped_map, bool cluster_full,
                      std::map<std::int64_t, bool>* pool_full_map,
                      std::map<std::uint64_t, Op*>& need_resend,
                      std::list<LingerOp*>& need_resend_linger,
                      std::map<std::uint64_t, CommandOp*>& need_resend_command,
                      shunique_lock& sul);
  void _prune_snapc(const mempool::osdmap::map<std::int64_t, snap_interval_set_t>& new_removed_snaps,
                    Op* op);
  void update_pool_full_map(std::map<std::int64_t, bool>& pool_full_map);
  void _maybe_request_map();
  void maybe_request_map();
  void _wait_for_new_map(std::unique_ptr<OpCompletion> c, epoch_t epoch,
                         boost::system::error_code ec = {});
  void wait_for_osd_map(epoch_t e = 0);
  bool have_map(epoch_t epoch);
  void set_epoch_barrier(epoch_t epoch);
  epoch_t get_epoch_barrier() const {
    shared_lock l(rwlock);
    return epoch_barrier;
  }
  void enable_blocklist_events();
  void consume_blocklist_events(std::set<entity_addr_t>* events);
  void emit_blocklist_events(const OSDMap::Incremental& inc);
  void emit_blocklist_events(const OSDMap& old_osd_map, const OSDMap& new_osd_map);
  // Completes every wait-for-map entry with operation_aborted; shutdown calls
  // it with rwlock held unique, since no map will come for them any more.
  void _shutdown_waiting_for_map();

 private:
  // Decodes the full map of epoch e from bl into out. Returns false (logged)
  // when it does not decode or is not epoch e of our cluster.
  bool _decode_full_map(const vesk::buffer::list& bl, epoch_t e, OSDMap& out);
  // Applies the incremental of epoch e to osdmap. Returns false (logged, map
  // unchanged) when it does not decode or does not follow the map.
  bool _apply_incremental_map(const vesk::buffer::list& bl, epoch_t e);
  // 0 (continuous) while the cluster is full or paused, else one-time.
  unsigned _map_subscription_flags();
  // Asks for the next map even when the same subscription was sent before:
  // the map message just received used that one up without carrying what we
  // need.
  void _rerequest_map();

 public:

  // latest-map queries and pool-existence checks
  void wait_for_latest_map(std::unique_ptr<OpCompletion> c);
  void _get_latest_version(epoch_t oldest, epoch_t newest, std::unique_ptr<OpCompletion> c,
                           unique_lock&& ul);
  void _send_op_map_check(Op* op);
  void _op_cancel_map_check(Op* op);
  void _check_op_pool_dne(Op* op, std::unique_lock<std::shared_mutex>* sl);
  void _send_linger_map_check(LingerOp* op);
  void _linger_cancel_map_check(LingerOp* op);
  void _check_linger_pool_dne(LingerOp* op, bool* need_unregister);
  void _send_command_map_check(CommandOp* op);
  void _command_cancel_map_check(CommandOp* op);
  void _check_command_map_dne(CommandOp* op);

  // ---- monitor requests (Objecter_mon.cc) --------------------------------
  void create_pool(std::string_view name, std::unique_ptr<PoolOpCompletion> onfinish,
                   int crush_rule = -1);
  void delete_pool(std::int64_t pool, std::unique_ptr<PoolOpCompletion> onfinish);
  void delete_pool(std::string_view name, std::unique_ptr<PoolOpCompletion> onfinish);
  void create_pool_snap(std::int64_t pool, std::string_view snap_name,
                        std::unique_ptr<PoolOpCompletion> onfinish);
  void delete_pool_snap(std::int64_t pool, std::string_view snap_name,
                        std::unique_ptr<PoolOpCompletion> onfinish);
  void allocate_selfmanaged_snap(std::int64_t pool, std::unique_ptr<SnapCompletion> onfinish);
  void delete_selfmanaged_snap(std::int64_t pool, snapid_t snap,
                               std::unique_ptr<PoolOpCompletion> onfinish);
  void get_pool_stats(const std::vector<std::string>& pools,
                      std::unique_ptr<PoolStatCompletion> onfinish);
  void get_fs_stats(boost::optional<std::int64_t> poolid,
                    std::unique_ptr<StatfsCompletion> onfinish);
  int pool_op_cancel(std::uint64_t tid, int r);
  int pool_stat_op_cancel(std::uint64_t tid, int r);
  int statfs_op_cancel(std::uint64_t tid, int r);
  void blocklist_self(bool set);
  int pool_snap_by_name(std::int64_t poolid, const char* snap_name, snapid_t* snap) const;
  int pool_snap_get_info(std::int64_t poolid, snapid_t snap, pool_snap_info_t* info) const;
  int pool_snap_list(std::int64_t poolid, std::vector<std::uint64_t>* snaps);

  void handle_pool_op_reply(MPoolOpReply* m);
  void handle_get_pool_stats_reply(MGetPoolStatsReply* m);
  void handle_fs_stats_reply(MStatfsReply* m);
  void resend_mon_ops();

 private:
  void _do_delete_pool(std::int64_t pool, std::unique_ptr<PoolOpCompletion> onfinish);
  void pool_op_submit(PoolOp* op);
  void _pool_op_submit(PoolOp* op);
  void _poolstat_submit(PoolStatOp* op);
  void _fs_stats_submit(StatfsOp* op);
  void _finish_pool_op(PoolOp* op, int r);
  void _finish_pool_stat_op(PoolStatOp* op, int r);
  void _finish_statfs_op(StatfsOp* op, int r);

  // ---- backoffs (Objecter_backoff.cc) ------------------------------------
 public:
  void handle_osd_backoff(MOSDBackoff* m);
  // Whether a backoff of op's session holds op back; the caller holds
  // rwlock and the session's lock.
  bool _op_should_be_held(Op* op);

  // ---- linger operations (watch/notify, Objecter_linger.cc) -------------
  // The completion of a registration, reconnect or ping op; each holds a
  // reference to its linger op. A request found gone with its pool, or
  // ended unsubmitted at shutdown, completes from the caller's executor,
  // possibly after the engine is gone: each holds the gate, and does
  // nothing once it is closed (shutdown has ended the linger op by then).
  struct CB_Linger_Commit {
    Objecter* engine;
    boost::intrusive_ptr<LingerOp> info;
    vesk::buffer::list reply_data;
    std::shared_ptr<Gate> gate;
    void operator()(boost::system::error_code ec);
  };
  struct CB_Linger_Reconnect {
    Objecter* engine;
    boost::intrusive_ptr<LingerOp> info;
    std::shared_ptr<Gate> gate;
    void operator()(boost::system::error_code ec);
  };
  struct CB_Linger_Ping {
    Objecter* engine;
    boost::intrusive_ptr<LingerOp> info;
    vesk::coarse_mono_clock::time_point sent;
    std::uint32_t register_gen;
    std::shared_ptr<Gate> gate;
    void operator()(boost::system::error_code ec);
  };

  LingerOp* linger_register(const object_t& oid, const object_locator_t& oloc, int flags);
  // Both leave ctx/onack with the caller, untouched, when the engine is not
  // running or info was cancelled: nothing would ever complete it.
  std::uint64_t linger_watch(LingerOp* info, ObjectOperation& op, const SnapContext& snapc,
                             vesk::real_clock::time_point mtime, vesk::buffer::list& inbl,
                             std::unique_ptr<LingerCompletion>&& ctx, version_t* objver);
  std::uint64_t linger_notify(LingerOp* info, ObjectOperation& op, snapid_t snap,
                              vesk::buffer::list& inbl, std::unique_ptr<LingerCompletion>&& onack,
                              version_t* objver);
  // The time since the watch was last confirmed, or its error.
  boost::system::result<std::chrono::nanoseconds> linger_check(LingerOp* info);
  void linger_cancel(LingerOp* info);
  bool take_linger_budget(LingerOp*) { return true; }
  // The live (registered, not cancelled) linger op whose cookie is cookie,
  // with a reference for the caller; null when there is none. Cookies come
  // from callers and peers: they are only ever looked up, never dereferenced.
  boost::intrusive_ptr<LingerOp> linger_by_cookie(std::uint64_t cookie);
  // _linger_cancel of the live linger op named by cookie. A caller that
  // names its linger ops by cookie gives its own reference up once the
  // engine took the op, so that shutdown frees what the caller never
  // cancelled. Returns false (nothing done) when no live linger op has that
  // cookie, so a cookie cancels only once.
  bool linger_cancel_by_cookie(std::uint64_t cookie);

  std::uint64_t _linger_start(LingerOp* info, ObjectOperation& op, vesk::buffer::list& inbl,
                              std::unique_ptr<LingerCompletion>&& done, version_t* objver,
                              shunique_lock& sul);
  void _linger_submit(LingerOp* info, shunique_lock& sul);
  void _linger_cancel(LingerOp* info);
  void _send_linger(LingerOp* info, shunique_lock& sul);
  void _send_linger_ping(LingerOp* info);
  void _cancel_linger_op(Op* op);
  void _linger_commit(LingerOp* info, boost::system::error_code ec, vesk::buffer::list& outbl);
  void _linger_reconnect(LingerOp* info, boost::system::error_code ec);
  void _linger_ping(LingerOp* info, boost::system::error_code ec,
                    vesk::coarse_mono_clock::time_point sent, std::uint32_t register_gen);
  int _recalc_linger_op_target(LingerOp* info, shunique_lock& sul);
  static boost::system::error_code _normalize_watch_error(boost::system::error_code ec);
  // Tells a registered watch's callback, once, the error with which the
  // engine is about to cancel it. The caller holds info's watch lock unique.
  void _watch_ends(LingerOp* info, boost::system::error_code ec);
  // The linger op named by cookie; the caller holds rwlock.
  LingerOp* _find_linger(std::uint64_t cookie) const;

  // ---- request dump (Objecter_dump.cc, snaps) -----------------------------
  // The "objecter_requests" document. Requires rwlock held, shared is enough;
  // each session's lock is taken shared while its requests are written.
  void dump_requests(vesk::Formatter* fmt);
  void dump_ops(vesk::Formatter* fmt);
  void dump_linger_ops(vesk::Formatter* fmt);
  void dump_pool_ops(vesk::Formatter* fmt) const;
  void dump_pool_stat_ops(vesk::Formatter* fmt) const;
  void dump_statfs_ops(vesk::Formatter* fmt) const;
  void dump_command_ops(vesk::Formatter* fmt);
  void _dump_ops(OSDSession* s, vesk::Formatter* fmt);
  void _dump_linger_ops(OSDSession* s, vesk::Formatter* fmt);
  void _dump_command_ops(OSDSession* s, vesk::Formatter* fmt);
  // One log line per operation in flight; _dump_active requires rwlock.
  int dump_active();
  void _dump_active();
  void _dump_active(OSDSession* s);
  // Puts the results read for a striped read's extents together into bl and
  // completes onfinish (when given) with the byte count.
  void _sg_read_finish(std::vector<ObjectExtent>& extents,
                       std::vector<vesk::buffer::list>& resultbl, vesk::buffer::list* bl,
                       Context* onfinish);

  // ---- OSD commands (Objecter_command.cc) ---------------------------------
  // A negative osd fails onfinish with invalid_argument; nothing is sent.
  void osd_command(int osd, std::vector<std::string> cmd, vesk::buffer::list inbl,
                   std::uint64_t* ptid, std::unique_ptr<CommandCompletion> onfinish);
  void pg_command(pg_t pgid, std::vector<std::string> cmd, vesk::buffer::list inbl,
                  std::uint64_t* ptid, std::unique_ptr<CommandCompletion> onfinish);
  // Takes over the caller's reference to c.
  void submit_command(CommandOp* c, std::uint64_t* ptid);
  int _calc_command_target(CommandOp* c, shunique_lock& sul);
  void _assign_command_session(CommandOp* c, shunique_lock& sul);
  // The caller holds rwlock and c's session lock.
  void _send_command(CommandOp* c);
  // The caller holds rwlock and c's session lock unique.
  void _finish_command(CommandOp* c, boost::system::error_code ec, std::string&& rs,
                       vesk::buffer::list&& bl);
  // 0 when s held tid and the command is finished with ec, -ENOENT otherwise.
  int command_op_cancel(OSDSession* s, std::uint64_t tid, boost::system::error_code ec);

 private:
  int _command_op_cancel(OSDSession* s, std::uint64_t tid, boost::system::error_code ec);
  // The session holding command tid, or null; the caller holds rwlock.
  OSDSession* _command_session(std::uint64_t tid);
  // The timeout event of command tid; it names only the tid, since a reply
  // may have freed the command before the event runs.
  void _command_timeout(std::uint64_t tid);

  // ---- listing by placement group and enumeration (Objecter_list.cc) -----
 public:
  // The completion of one step of a context listing.
  struct C_NList : public Context {
    NListContext* list_context;
    Context* final_finish;
    Objecter* objecter;
    epoch_t epoch = 0;
    C_NList(NListContext* lc, Context* finish, Objecter* ob)
        : list_context(lc), final_finish(finish), objecter(ob) {}
    void finish(int r) override;
  };

  // Sends op to placement group (hash, oloc's pool) as a read.
  void submit_pg_read(std::uint32_t hash, const object_locator_t& oloc, ObjectOperation& op,
                      vesk::buffer::list* pbl, int flags, Context* onack, epoch_t* reply_epoch,
                      int* ctx_budget);
  void submit_pg_read(std::uint32_t hash, const object_locator_t& oloc, ObjectOperation& op,
                      vesk::buffer::list* pbl, int flags, std::unique_ptr<OpCompletion> onack,
                      epoch_t* reply_epoch, int* ctx_budget);

  void list_nobjects(NListContext* list_context, Context* onfinish);
  std::uint32_t list_nobjects_seek(NListContext* list_context, std::uint32_t pos);
  std::uint32_t list_nobjects_seek(NListContext* list_context, const hobject_t& cursor);
  void list_nobjects_get_cursor(NListContext* list_context, hobject_t* cursor);
  std::int64_t get_object_hash_position(std::int64_t pool, const std::string& key,
                                        const std::string& ns);
  std::int64_t get_object_pg_hash_position(std::int64_t pool, const std::string& key,
                                           const std::string& ns);
  void put_nlist_context_budget(NListContext* list_context);
  void _nlist_reply(NListContext* list_context, int r, Context* final_finish, epoch_t reply_epoch);

  hobject_t enumerate_objects_begin();
  hobject_t enumerate_objects_end();
  template <typename T>
  void enumerate_objects(
      std::int64_t pool_id, std::string_view ns, hobject_t start, hobject_t end,
      std::uint32_t max, const vesk::buffer::list& filter_bl,
      fu2::unique_function<void(boost::system::error_code, std::vector<T>, hobject_t) &&>
          on_finish);

  template <typename T>
  struct EnumerationContext;
  template <typename T>
  struct CB_EnumerateReply;
  template <typename T>
  void _issue_enumerate(hobject_t start, std::unique_ptr<EnumerationContext<T>> ctx);
  template <typename T>
  void _enumerate_reply(vesk::buffer::list&& bl, boost::system::error_code ec,
                        std::unique_ptr<EnumerationContext<T>>&& ctx);
  // Gives an enumeration's budget back; -1 means none is held.
  void _put_enumerate_budget(int& budget);

 private:
  friend class ObjecterTestPeer;
};

template <typename F, typename Unlock>
void Objecter::OSDSession::complete_in_order(std::unique_lock<std::mutex>& cl, F&& f,
                                             Unlock&& unlock) {
  if (!cl.mutex()) {
    unlock();
    std::forward<F>(f)();
    return;
  }
  // The queue that belongs to cl's mutex.
  CompletionQueue& q = completion_queues[cl.mutex() - completion_mutexes.get()];
  cl.lock();
  if (q.running) {
    // The thread running this queue runs f in its turn.
    q.waiting.emplace_back(std::forward<F>(f));
    cl.unlock();
    unlock();
    return;
  }
  q.running = true;
  cl.unlock();
  unlock();
  // Whatever a completion does, the queue is left idle and empty, and every
  // completion in it runs once: one that throws does not stop the others.
  FirstException error;
  error.run(std::forward<F>(f));
  for (;;) {
    cl.lock();
    if (q.next == q.waiting.size()) break;
    auto g = std::move(q.waiting[q.next++]);
    cl.unlock();
    error.run(std::move(g));
  }
  q.waiting.clear();
  q.next = 0;
  q.running = false;
  cl.unlock();
  error.rethrow();
}

extern template void Objecter::enumerate_objects<neotalvo::Entry>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(boost::system::error_code, std::vector<neotalvo::Entry>, hobject_t) &&>);
extern template void Objecter::enumerate_objects<libtalvo::ListObjectImpl>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(boost::system::error_code, std::vector<libtalvo::ListObjectImpl>,
                              hobject_t) &&>);
