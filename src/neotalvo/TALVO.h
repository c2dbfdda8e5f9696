// The asynchronous client API: the client handle and its builder, the values
// that name objects and say where operations go, and the builders of compound
// object operations.
//
// Every asynchronous call comes in two forms: one takes a
// vesk::async::Completion owned through std::unique_ptr and consumes it
// exactly once; the other takes a completion token (a callback, a coroutine's
// yield context, ...) and returns the token's result. The token form keeps
// copies of its arguments (operations and payloads are moved in), so a token
// that starts the operation later than the call (boost::asio::deferred, a
// parallel group, a stored awaitable) needs none of the caller's objects to
// outlive the call; the handle, and whatever a pointer argument points to,
// must still be there when the operation starts and until it completes.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>
#include <boost/system/error_code.hpp>

#include "common/async/completion.h"
#include "common/snap_types.h"
#include "common/vesk_time.h"
#include "include/buffer.h"
#include "include/function2.h"
#include "include/neotalvo_entry.h"
#include "include/uuid.h"
#include "neotalvo/error.h"
#include "osd/osd_types.h"
#include "osdc/Objecter.h"

namespace vesk::common {
class VeskContext;
}

namespace neotalvo {

class TALVO;

namespace detail {
class Client;
}

// ---- values -----------------------------------------------------------------------

// The name of an object: any bytes.
class Object {
 public:
  Object() = default;
  // Throws std::logic_error for a null pointer.
  Object(const char* s);
  Object(std::string_view s) : name(s) {}
  Object(const std::string& s) : name(s) {}
  Object(std::string&& s) : name(std::move(s)) {}

  operator std::string_view() const noexcept { return name; }

  friend bool operator==(const Object& a, const Object& b) noexcept { return a.name == b.name; }
  friend auto operator<=>(const Object& a, const Object& b) noexcept { return a.name <=> b.name; }

 private:
  friend class TALVO;
  friend struct std::hash<Object>;
  friend std::ostream& operator<<(std::ostream& out, const Object& o);

  std::string name;
};

std::ostream& operator<<(std::ostream& out, const Object& o);

// Where an operation goes and which snapshots it sees: the pool, the
// namespace, a locator key or a locator hash (never both) that overrides
// placement, the snapshot reads are served from and the snapshot context
// writes carry. The API copies what it needs when an operation is submitted.
class IOContext {
 public:
  IOContext() = default;
  explicit IOContext(std::int64_t pool);
  IOContext(std::int64_t pool, std::string ns);
  IOContext(std::int64_t pool, std::string_view ns);

  std::int64_t pool() const noexcept { return locator.pool; }
  void pool(std::int64_t p) noexcept { locator.pool = p; }

  std::string_view ns() const noexcept { return locator.name_space; }
  void ns(std::string ns) { locator.name_space = std::move(ns); }
  void ns(std::string_view ns) { locator.name_space.assign(ns); }

  // Empty when no key is set (the empty key counts as none).
  std::optional<std::string_view> key() const noexcept;
  // Setting a key clears the hash.
  void key(std::string key);
  void key(std::string_view key);
  void clear_key() noexcept;

  // Empty when no hash is set.
  std::optional<std::int64_t> hash() const noexcept;
  // Setting a hash clears the key.
  void hash(std::int64_t hash) noexcept;
  void clear_hash() noexcept;

  // Empty means the head.
  std::optional<std::uint64_t> read_snap() const noexcept;
  void read_snap(std::optional<std::uint64_t> snapid) noexcept;

  // (sequence number, snapshot ids); empty when there is no context.
  std::optional<std::pair<std::uint64_t, std::vector<std::uint64_t>>> write_snap_context() const;
  // Throws boost::system::system_error (EINVAL, "Invalid snap context.") for
  // a context that is not well formed, and then keeps the previous one.
  void write_snap_context(std::optional<std::pair<std::uint64_t, std::vector<std::uint64_t>>> snapc);

  // Pool, namespace and key only.
  friend bool operator==(const IOContext& a, const IOContext& b) noexcept;
  friend bool operator<(const IOContext& a, const IOContext& b) noexcept;
  friend bool operator<=(const IOContext& a, const IOContext& b) noexcept { return !(b < a); }
  friend bool operator>(const IOContext& a, const IOContext& b) noexcept { return b < a; }
  friend bool operator>=(const IOContext& a, const IOContext& b) noexcept { return !(a < b); }

 private:
  friend class TALVO;
  friend struct std::hash<IOContext>;
  friend std::ostream& operator<<(std::ostream& out, const IOContext& ioc);

  static constexpr std::uint64_t head_snap = 0xfffffffffffffffeULL;

  object_locator_t locator;
  std::uint64_t read_snapshot = head_snap;
  SnapContext snap_context;
};

// pool ":" namespace ":" key
std::ostream& operator<<(std::ostream& out, const IOContext& ioc);

// One watcher of an object, as list_watchers reports it.
struct ObjWatcher {
  std::string address;  // socket address "/" nonce
  std::int64_t client_id = 0;
  std::uint64_t cookie = 0;
  std::uint32_t timeout = 0;  // seconds

  friend bool operator==(const ObjWatcher&, const ObjWatcher&) = default;
};
std::ostream& operator<<(std::ostream& out, const ObjWatcher& w);

// What a notify collected, decoded from the buffer its completion delivers:
// each answering watcher (notifier id of its client, cookie) with its reply,
// in ascending order, and the watchers that did not answer in time.
//
// notify replies :=
//    u32 n, n times (u64 client id, u64 cookie, u32 length, length bytes)
//    u32 m, m times (u64 client id, u64 cookie)
struct NotifyReplies {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, vesk::buffer::list>> acks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missed;
};
// Fills *out from bl; a buffer that does not decode (cut short, counts
// beyond its length) answers a buffer error and leaves *out empty.
boost::system::error_code decode_notify_replies(const vesk::buffer::list& bl, NotifyReplies* out);

// One clone of an object, as list_snaps reports it.
struct CloneInfo {
  std::uint64_t clone_id = 0;
  std::vector<std::uint64_t> snapshot_ids;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> overlaps;  // (offset, length)
  std::uint64_t clone_size = 0;

  friend bool operator==(const CloneInfo&, const CloneInfo&) = default;
};

// The clones of an object and its snapshot sequence.
struct SnapSet {
  std::vector<CloneInfo> clone_list;
  std::uint64_t sequence = 0;

  friend bool operator==(const SnapSet&, const SnapSet&) = default;
};

// How cmpxattr compares the stored attribute with the given value.
enum class cmpxattr_op : std::uint8_t {
  eq = 1,
  ne = 2,
  gt = 3,
  gte = 4,
  lt = 5,
  lte = 6,
};

namespace alloc_hint {
// Expected access pattern of an object, combined as bits.
enum alloc_hint_t : std::uint32_t {
  sequential_write = 1,
  random_write = 2,
  sequential_read = 4,
  random_read = 8,
  append_only = 16,
  immutable = 32,
  shortlived = 64,
  longlived = 128,
  compressible = 256,
  incompressible = 512,
};
}  // namespace alloc_hint

// Tracing information; accepted and not used.
struct TraceInfo {};

// ---- statistics values (stats.cc) ---------------------------------------------------

// Space figures of the cluster or of one pool, in KiB and objects.
struct FSStats {
  std::uint64_t kb = 0;
  std::uint64_t kb_used = 0;
  std::uint64_t kb_avail = 0;
  std::uint64_t num_objects = 0;
};

// Usage figures of one pool.
struct PoolStats {
  std::uint64_t num_bytes = 0;
  std::uint64_t num_kb = 0;  // num_bytes rounded up to whole KiB
  std::uint64_t num_objects = 0;
  std::uint64_t num_object_clones = 0;
  std::uint64_t num_object_copies = 0;
  std::uint64_t num_objects_missing_on_primary = 0;
  std::uint64_t num_objects_unfound = 0;
  std::uint64_t num_objects_degraded = 0;
  std::uint64_t num_rd = 0;
  std::uint64_t num_rd_kb = 0;
  std::uint64_t num_wr = 0;
  std::uint64_t num_wr_kb = 0;
  std::uint64_t num_user_bytes = 0;
  std::uint64_t compressed_bytes_orig = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t compressed_bytes_alloc = 0;
};

// ---- operation builders -------------------------------------------------------------

// A compound operation on one object, built by appending sub-operations. The
// result pointers a builder is given must stay valid until the operation's
// completion has run; the engine writes them before it.
class Op {
 public:
  Op();
  Op(Op&& rhs);
  Op& operator=(Op&& rhs);
  ~Op();
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  // The number of sub-operations.
  std::size_t size() const;

  // Flags of the last sub-operation appended; each assigns, so of two in a
  // row only the second stays. Requires a sub-operation.
  void set_excl();
  void set_failok();
  void set_fadvise_random();
  void set_fadvise_sequential();
  void set_fadvise_willneed();
  void set_fadvise_dontneed();
  void set_fadvise_nocache();

  // Operation-wide flags; each adds its bit.
  void balance_reads();
  void localize_reads();
  void order_reads_writes();
  void ignore_cache();
  void skiprwlocks();
  void ignore_overlay();
  void full_try();
  void full_force();
  void ignore_redirect();
  void ordersnap();
  void returnvec();

  void assert_exists();
  void assert_version(std::uint64_t ver);
  // *mismatch receives the offset of the first differing byte, computed from
  // the sub-operation's result.
  void cmpext(std::uint64_t off, vesk::buffer::list&& cmp_bl, std::uint64_t* mismatch);
  void cmpxattr(std::string_view name, cmpxattr_op op, const vesk::buffer::list& val);
  void cmpxattr(std::string_view name, cmpxattr_op op, std::uint64_t val);
  void cmp_omap(
      const boost::container::flat_map<std::string, std::pair<vesk::buffer::list, int>>& assertions);

  // Object-class calls. Class and method names must be shorter than 256
  // bytes; a longer one throws boost::system::system_error (invalid
  // argument) and nothing is appended.
  void exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
            vesk::buffer::list* out, boost::system::error_code* ec = nullptr);
  void exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
            boost::system::error_code* ec = nullptr);
  void exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
            fu2::unique_function<void(boost::system::error_code, const vesk::buffer::list&) &&> f);
  void exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
            fu2::unique_function<void(boost::system::error_code, int, const vesk::buffer::list&) &&>
                f);

 protected:
  friend class TALVO;
  friend std::ostream& operator<<(std::ostream& out, const Op& o);

  ObjectOperation op;
  std::optional<vesk::real_clock::time_point> mtime;
};

// "[" the sub-operations separated by spaces "]"
std::ostream& operator<<(std::ostream& out, const Op& o);

class ReadOp final : public Op {
 public:
  ReadOp() = default;
  ReadOp(ReadOp&&) = default;
  ReadOp& operator=(ReadOp&&) = default;

  void read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out,
            boost::system::error_code* ec = nullptr);
  void sparse_read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>* extents,
                   boost::system::error_code* ec = nullptr);
  void stat(std::uint64_t* size, vesk::real_clock::time_point* mtime,
            boost::system::error_code* ec = nullptr);
  void get_xattr(std::string_view name, vesk::buffer::list* out,
                 boost::system::error_code* ec = nullptr);
  void get_xattrs(boost::container::flat_map<std::string, vesk::buffer::list>* kv,
                  boost::system::error_code* ec = nullptr);
  void get_omap_header(vesk::buffer::list* out, boost::system::error_code* ec = nullptr);
  // Omap listings set *truncated to false at once and, from the reply, to
  // whether more entries follow.
  void get_omap_keys(std::optional<std::string_view> start_after, std::uint64_t max_return,
                     boost::container::flat_set<std::string>* keys, bool* truncated,
                     boost::system::error_code* ec = nullptr);
  void get_omap_vals(std::optional<std::string_view> start_after,
                     std::optional<std::string_view> filter_prefix, std::uint64_t max_return,
                     boost::container::flat_map<std::string, vesk::buffer::list>* kv,
                     bool* truncated, boost::system::error_code* ec = nullptr);
  void get_omap_vals_by_keys(const boost::container::flat_set<std::string>& keys,
                             boost::container::flat_map<std::string, vesk::buffer::list>* kv,
                             boost::system::error_code* ec = nullptr);
  // Appends to *watchers.
  void list_watchers(std::vector<ObjWatcher>* watchers, boost::system::error_code* ec = nullptr);
  // Replaces the clones of *snaps.
  void list_snaps(SnapSet* snaps, boost::system::error_code* ec = nullptr);
};

class WriteOp final : public Op {
 public:
  WriteOp() = default;
  WriteOp(WriteOp&&) = default;
  WriteOp& operator=(WriteOp&&) = default;

  // The modification time the write carries; by default the time of execute.
  void set_mtime(vesk::real_clock::time_point t);

  void create(bool exclusive);
  void write(std::uint64_t off, vesk::buffer::list&& bl);
  void write_full(vesk::buffer::list&& bl);
  void append(vesk::buffer::list&& bl);
  void writesame(std::uint64_t off, std::uint64_t write_len, vesk::buffer::list&& bl);
  void truncate(std::uint64_t off);
  void zero(std::uint64_t off, std::uint64_t len);
  void remove();
  void rollback(std::uint64_t snapid);
  void setxattr(std::string_view name, vesk::buffer::list&& bl);
  void rmxattr(std::string_view name);
  void set_omap(const boost::container::flat_map<std::string, vesk::buffer::list>& map);
  void set_omap_header(vesk::buffer::list&& bl);
  void clear_omap();
  void rm_omap_keys(const boost::container::flat_set<std::string>& to_rm);
  void set_alloc_hint(std::uint64_t expected_object_size, std::uint64_t expected_write_size,
                      alloc_hint::alloc_hint_t flags);
};

// ---- enumeration positions and placement groups (enumerate.cc, commands.cc) --------

// A position in the object-id order of a pool, from which an enumeration goes
// on. The begin cursor orders before every object, the end cursor after all.
class Cursor {
 public:
  struct end_magic_t {};

  Cursor() = default;
  explicit Cursor(end_magic_t) : impl(hobject_t::get_max()) {}
  // Takes over the engine's object id *p (an hobject_t).
  explicit Cursor(void* p) : impl(std::move(*static_cast<hobject_t*>(p))) {}
  Cursor(const Cursor&) = default;
  Cursor& operator=(const Cursor&) = default;
  Cursor(Cursor&&) noexcept = default;
  Cursor& operator=(Cursor&&) noexcept = default;
  ~Cursor() = default;

  static Cursor begin() { return Cursor(); }
  static Cursor end() { return Cursor(end_magic_t{}); }

  // "MAX" for the end cursor, else the object id's text form.
  std::string to_str() const;
  // A cursor from to_str's text; empty when the text is not one.
  static std::optional<Cursor> from_str(const std::string& s);

  friend bool operator==(const Cursor& l, const Cursor& r) { return l.impl == r.impl; }
  friend bool operator!=(const Cursor& l, const Cursor& r) { return !(l == r); }
  friend bool operator<(const Cursor& l, const Cursor& r) { return cmp(l.impl, r.impl) < 0; }
  friend bool operator<=(const Cursor& l, const Cursor& r) { return cmp(l.impl, r.impl) <= 0; }
  friend bool operator>=(const Cursor& l, const Cursor& r) { return cmp(l.impl, r.impl) >= 0; }
  friend bool operator>(const Cursor& l, const Cursor& r) { return cmp(l.impl, r.impl) > 0; }

 private:
  friend class TALVO;
  hobject_t impl;
};

// A placement group: its pool and seed.
struct PG {
  std::int64_t pool = 0;
  std::uint32_t seed = 0;
};

// ---- the client handle --------------------------------------------------------------

class TALVO {
 public:
  class Builder;

  using executor_type = boost::asio::io_context::executor_type;

  using SimpleOpSig = void(boost::system::error_code);
  using SimpleOpComp = vesk::async::Completion<SimpleOpSig>;
  using BuildSig = void(boost::system::error_code, TALVO);
  using BuildComp = vesk::async::Completion<BuildSig>;
  using LookupPoolSig = void(boost::system::error_code, std::int64_t);
  using LookupPoolComp = vesk::async::Completion<LookupPoolSig>;
  using LSPoolsSig = void(std::vector<std::pair<std::int64_t, std::string>>);
  using LSPoolsComp = vesk::async::Completion<LSPoolsSig>;

  // A handle without implementation: it may only be destroyed, assigned to or
  // moved from.
  TALVO();
  explicit TALVO(std::unique_ptr<detail::Client> impl);
  TALVO(TALVO&& rhs) noexcept;
  // Takes rhs's implementation, then destroys the one held before.
  TALVO& operator=(TALVO&& rhs) noexcept;
  TALVO(const TALVO&) = delete;
  TALVO& operator=(const TALVO&) = delete;
  // Shuts the client down and frees it. A request still unanswered then
  // ends in one of three ways:
  //  - watch registrations, notifies and pool lookups that wait for the
  //    monitors complete with ESHUTDOWN (generic category);
  //  - monitor commands (mon_command, enable_application, blocklist_add)
  //    complete with monc_errc::shutting_down, and so does
  //    wait_for_latest_osd_map, unless the monitors had answered and it
  //    waited for the map: then with operation_aborted;
  //  - everything else (execute's reads and writes, notify_ack, enumeration,
  //    OSD and placement-group commands, pool and snapshot changes,
  //    statistics) is dropped: its completion is destroyed without running.
  //    A callback is then never called, a use_future caller's future throws
  //    std::future_error (broken_promise), and a coroutine waiting for it is
  //    unwound (its locals destroyed) without resuming.
  // A caller that needs a request's result lets it complete before
  // destroying the handle.
  ~TALVO();

  // Creates the client's messenger, monitor and manager clients and engine on
  // vct (which must have its configuration read) and completes c with the
  // handle once the engine holds a cluster map. c never runs inside this call.
  static void make_with_vct(vesk::common::VeskContext* vct, boost::asio::io_context& ioctx,
                            std::unique_ptr<BuildComp> c);

  executor_type get_executor() const;
  boost::asio::io_context& get_io_context();
  uuid_d get_fsid() const;
  std::int64_t instance_id() const;
  vesk::common::VeskContext* vct();

  // ---- execute ----

  // The reads and writes below complete c exactly once with the operation's
  // result, unless the handle is destroyed first: then c is destroyed without
  // running (see ~TALVO).
  void execute(const Object& o, const IOContext& ioc, ReadOp&& op, vesk::buffer::list* bl,
               std::unique_ptr<SimpleOpComp> c, std::uint64_t* objver = nullptr,
               const TraceInfo* trace_info = nullptr);
  void execute(const Object& o, const IOContext& ioc, WriteOp&& op,
               std::unique_ptr<SimpleOpComp> c, std::uint64_t* objver = nullptr,
               const TraceInfo* trace_info = nullptr);
  // Reads the head, with no operation-wide flags.
  void execute(const Object& o, std::int64_t pool, ReadOp&& op, vesk::buffer::list* bl,
               std::unique_ptr<SimpleOpComp> c, std::optional<std::string_view> ns = {},
               std::optional<std::string_view> key = {}, std::uint64_t* objver = nullptr);
  // Writes without snapshot context, with no operation-wide flags.
  void execute(const Object& o, std::int64_t pool, WriteOp&& op, std::unique_ptr<SimpleOpComp> c,
               std::optional<std::string_view> ns = {}, std::optional<std::string_view> key = {},
               std::uint64_t* objver = nullptr);

  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto execute(const Object& o, const IOContext& ioc, ReadOp&& op, vesk::buffer::list* bl,
               CompletionToken&& token, std::uint64_t* objver = nullptr,
               const TraceInfo* trace_info = nullptr) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, const Object& o, const IOContext& ioc, ReadOp&& op,
               vesk::buffer::list* bl, std::uint64_t* objver, const TraceInfo* trace_info) {
          execute(o, ioc, std::move(op), bl, SimpleOpComp::make(get_executor(), std::move(handler)),
                  objver, trace_info);
        },
        token, o, ioc, std::move(op), bl, objver, trace_info);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto execute(const Object& o, const IOContext& ioc, WriteOp&& op, CompletionToken&& token,
               std::uint64_t* objver = nullptr, const TraceInfo* trace_info = nullptr) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, const Object& o, const IOContext& ioc, WriteOp&& op,
               std::uint64_t* objver, const TraceInfo* trace_info) {
          execute(o, ioc, std::move(op), SimpleOpComp::make(get_executor(), std::move(handler)),
                  objver, trace_info);
        },
        token, o, ioc, std::move(op), objver, trace_info);
  }

  // ---- pools ----

  // Answers a name the local map knows at once (by post); otherwise asks the
  // monitors for the newest map first. Fails with
  // osdc_errc::pool_does_not_exist, or with ESHUTDOWN (generic category) when
  // the handle shuts down before the monitors answer.
  void lookup_pool(std::string_view name, std::unique_ptr<LookupPoolComp> c);
  // (id, name) in ascending id order.
  void list_pools(std::unique_ptr<LSPoolsComp> c);
  // Throws boost::system::system_error (ENOENT) for a pool not in the map.
  std::optional<std::uint64_t> get_pool_alignment(std::int64_t pool_id);
  void create_pool(std::string_view name, std::optional<int> crush_rule,
                   std::unique_ptr<SimpleOpComp> c);
  void delete_pool(std::string_view name, std::unique_ptr<SimpleOpComp> c);
  void delete_pool(std::int64_t pool, std::unique_ptr<SimpleOpComp> c);
  void wait_for_latest_osd_map(std::unique_ptr<SimpleOpComp> c);

  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<LookupPoolComp>>)
  auto lookup_pool(std::string_view name, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, LookupPoolSig>(
        [this](auto handler, const std::string& name) {
          lookup_pool(name, LookupPoolComp::make(get_executor(), std::move(handler)));
        },
        token, std::string(name));
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<LSPoolsComp>>)
  auto list_pools(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, LSPoolsSig>(
        [this](auto handler) { list_pools(LSPoolsComp::make(get_executor(), std::move(handler))); },
        token);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto create_pool(std::string_view name, std::optional<int> crush_rule, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, const std::string& name, std::optional<int> crush_rule) {
          create_pool(name, crush_rule, SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, std::string(name), crush_rule);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto delete_pool(std::string_view name, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, const std::string& name) {
          delete_pool(name, SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, std::string(name));
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto delete_pool(std::int64_t pool, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, std::int64_t pool) {
          delete_pool(pool, SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, pool);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto wait_for_latest_osd_map(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler) {
          wait_for_latest_osd_map(SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token);
  }

  // ---- snapshots, statistics and monitor commands (snapshots.cc, stats.cc,
  // mon_commands.cc) ----

  using SMSnapSig = void(boost::system::error_code, std::uint64_t);
  using SMSnapComp = vesk::async::Completion<SMSnapSig>;
  using PoolStatSig = void(boost::system::error_code,
                           boost::container::flat_map<std::string, PoolStats>, bool);
  using PoolStatComp = vesk::async::Completion<PoolStatSig>;
  using StatFSSig = void(boost::system::error_code, FSStats);
  using StatFSComp = vesk::async::Completion<StatFSSig>;

  // Named snapshots of a whole pool. A pool not in the local map, an existing
  // name (create) or a missing one (delete) fail at once without a request.
  void create_pool_snap(std::int64_t pool, std::string_view snap_name,
                        std::unique_ptr<SimpleOpComp> c);
  void delete_pool_snap(std::int64_t pool, std::string_view snap_name,
                        std::unique_ptr<SimpleOpComp> c);
  // A new snapshot id for self-managed snapshots; 0 with any failure.
  void allocate_selfmanaged_snap(std::int64_t pool, std::unique_ptr<SMSnapComp> c);
  void delete_selfmanaged_snap(std::int64_t pool, std::uint64_t snap,
                               std::unique_ptr<SimpleOpComp> c);

  // The figures of the named pools (names the monitors do not know are left
  // out) and whether they are kept per pool.
  void stat_pools(const std::vector<std::string>& pools, std::unique_ptr<PoolStatComp> c);
  // The figures of one pool, or of the whole cluster without one.
  void stat_fs(std::optional<std::int64_t> pool, std::unique_ptr<StatFSComp> c);

  // Runs a monitor command; the status text and output data are stored
  // through the pointers (when not null) before c is posted.
  void mon_command(std::vector<std::string> command, const vesk::buffer::list& bl,
                   std::string* outs, vesk::buffer::list* outbl, std::unique_ptr<SimpleOpComp> c);
  // Marks pool as used by app. Fails with operation_not_supported, sending
  // nothing, against monitors too old to know applications.
  void enable_application(std::string_view pool, std::string_view app, bool force,
                          std::unique_ptr<SimpleOpComp> c);
  // Blocks the client address (for expire, or the monitors' default). When
  // the monitors refuse the command as invalid, its older form is sent once.
  void blocklist_add(std::string_view client_address, std::optional<std::chrono::seconds> expire,
                     std::unique_ptr<SimpleOpComp> c);

  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto create_pool_snap(std::int64_t pool, std::string_view snap_name, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, std::int64_t pool, const std::string& snap_name) {
          create_pool_snap(pool, snap_name, SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, pool, std::string(snap_name));
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto delete_pool_snap(std::int64_t pool, std::string_view snap_name, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, std::int64_t pool, const std::string& snap_name) {
          delete_pool_snap(pool, snap_name, SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, pool, std::string(snap_name));
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SMSnapComp>>)
  auto allocate_selfmanaged_snap(std::int64_t pool, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SMSnapSig>(
        [this](auto handler, std::int64_t pool) {
          allocate_selfmanaged_snap(pool, SMSnapComp::make(get_executor(), std::move(handler)));
        },
        token, pool);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto delete_selfmanaged_snap(std::int64_t pool, std::uint64_t snap, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, std::int64_t pool, std::uint64_t snap) {
          delete_selfmanaged_snap(pool, snap, SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, pool, snap);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<PoolStatComp>>)
  auto stat_pools(const std::vector<std::string>& pools, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, PoolStatSig>(
        [this](auto handler, const std::vector<std::string>& pools) {
          stat_pools(pools, PoolStatComp::make(get_executor(), std::move(handler)));
        },
        token, pools);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<StatFSComp>>)
  auto stat_fs(std::optional<std::int64_t> pool, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, StatFSSig>(
        [this](auto handler, std::optional<std::int64_t> pool) {
          stat_fs(pool, StatFSComp::make(get_executor(), std::move(handler)));
        },
        token, pool);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto mon_command(std::vector<std::string> command, const vesk::buffer::list& bl,
                   std::string* outs, vesk::buffer::list* outbl, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, std::vector<std::string>&& command, const vesk::buffer::list& bl,
               std::string* outs, vesk::buffer::list* outbl) {
          mon_command(std::move(command), bl, outs, outbl,
                      SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, std::move(command), bl, outs, outbl);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto enable_application(std::string_view pool, std::string_view app, bool force,
                          CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, const std::string& pool, const std::string& app, bool force) {
          enable_application(pool, app, force,
                             SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, std::string(pool), std::string(app), force);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto blocklist_add(std::string_view client_address, std::optional<std::chrono::seconds> expire,
                     CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, const std::string& client_address,
               std::optional<std::chrono::seconds> expire) {
          blocklist_add(client_address, expire,
                        SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, std::string(client_address), expire);
  }

  // ---- watch and notify (watch.cc) ----

  // A watch's callback: (error, notify id, cookie, notifier id, payload). A
  // notify arrives with no error; an error of the watch itself (ENOTCONN in
  // the OSD category when the watch was lost; pool_does_not_exist when its
  // pool was deleted, which also ends the watch and releases its cookie) with
  // notify id 0, notifier id 0 and no payload. Runs on the engine's watch
  // strand, one call at a time; nothing is delivered once the handle has
  // shut down.
  using WatchCB = fu2::unique_function<void(boost::system::error_code, std::uint64_t notify_id,
                                            std::uint64_t cookie, std::uint64_t notifier_id,
                                            vesk::buffer::list&& bl)>;
  using WatchSig = void(boost::system::error_code, std::uint64_t);
  using WatchComp = vesk::async::Completion<WatchSig>;
  using NotifySig = void(boost::system::error_code, vesk::buffer::list);
  using NotifyComp = vesk::async::Completion<NotifySig>;
  using FlushWatchSig = void();
  using FlushWatchComp = vesk::async::Completion<FlushWatchSig>;

  // Registers cb for the notifies of o and completes c with (result, the
  // watch's cookie); the cookie is delivered also when the registration
  // failed, and unwatch releases it either way. Cookies never repeat within
  // a handle's life. A registration pending when the handle shuts down
  // completes with ESHUTDOWN (generic category). The OSD drops a watch not
  // heard from for timeout (its default when absent; longer than 2^32-1
  // seconds counts as that). cb is left empty.
  //
  // Notifies are delivered at least once: one may reach cb again, after
  // connection resets or an OSD going down and up, in two ways.
  //  - A repeat carries the same notify id: the OSD sends a notify still
  //    pending again when the watch reconnects.
  //  - A re-sent notify carries a new notify id, with the same notifier id
  //    and payload: the notifier's client sent the notify again after a
  //    reset, and the OSD started it anew. It looks like a second notify of
  //    the same payload.
  // A callback that must act once per notify skips (but acknowledges) the
  // notify ids it has seen; notifiers whose watchers must tell a re-sent
  // notify from a new one put something unique in the payload. Acknowledge
  // every delivery, repeats too (the acknowledgement lost may be the earlier
  // one); acknowledging a notify that has already finished fails without
  // effect.
  void watch(const Object& o, const IOContext& ioc, std::optional<std::chrono::seconds> timeout,
             WatchCB&& cb, std::unique_ptr<WatchComp> c);
  void watch(const Object& o, std::int64_t pool, std::optional<std::chrono::seconds> timeout,
             WatchCB&& cb, std::unique_ptr<WatchComp> c, std::optional<std::string_view> ns = {},
             std::optional<std::string_view> key = {});
  // Removes the watch named by cookie from the object it watches (only the
  // locator comes from ioc) and releases the cookie, whatever the removal's
  // result. A cookie that names no live watch fails with EBADF (generic
  // category) and sends nothing.
  void unwatch(std::uint64_t cookie, const IOContext& ioc, std::unique_ptr<SimpleOpComp> c);
  void unwatch(std::uint64_t cookie, std::int64_t pool, std::unique_ptr<SimpleOpComp> c,
               std::optional<std::string_view> ns = {}, std::optional<std::string_view> key = {});
  // The time since the watch was last confirmed by its OSD (or since the
  // oldest event still queued for cb, when older), or the watch's error;
  // EBADF for a cookie that names no live watch.
  boost::system::result<std::chrono::nanoseconds> watch_check(std::uint64_t cookie);
  // Completes c, never inside this call, after every watch event and error
  // already queued for delivery.
  void flush_watch(std::unique_ptr<FlushWatchComp> c);
  // Sends bl to every watcher of o and completes c once all acknowledged,
  // with their replies (decode_notify_replies), or with ETIMEDOUT (OSD
  // category) and the replies plus the watchers that did not answer, once
  // timeout passed (client_notify_timeout, milliseconds, when absent;
  // longer than 2^32-1 ms counts as that). A notify pending when the handle
  // shuts down completes with ESHUTDOWN (generic category). Watchers receive
  // it at least once; after a connection reset it may reach them again under
  // a new notify id (see watch).
  void notify(const Object& o, const IOContext& ioc, vesk::buffer::list&& bl,
              std::optional<std::chrono::milliseconds> timeout, std::unique_ptr<NotifyComp> c);
  void notify(const Object& o, std::int64_t pool, vesk::buffer::list&& bl,
              std::optional<std::chrono::milliseconds> timeout, std::unique_ptr<NotifyComp> c,
              std::optional<std::string_view> ns = {}, std::optional<std::string_view> key = {});
  // A watcher's answer to the notify notify_id it received on the watch
  // cookie, with bl as its reply.
  void notify_ack(const Object& o, const IOContext& ioc, std::uint64_t notify_id,
                  std::uint64_t cookie, vesk::buffer::list&& bl, std::unique_ptr<SimpleOpComp> c);
  void notify_ack(const Object& o, std::int64_t pool, std::uint64_t notify_id,
                  std::uint64_t cookie, vesk::buffer::list&& bl, std::unique_ptr<SimpleOpComp> c,
                  std::optional<std::string_view> ns = {}, std::optional<std::string_view> key = {});

  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<WatchComp>>)
  auto watch(const Object& o, const IOContext& ioc, std::optional<std::chrono::seconds> timeout,
             WatchCB&& cb, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, WatchSig>(
        [this](auto handler, const Object& o, const IOContext& ioc,
               std::optional<std::chrono::seconds> timeout, WatchCB&& cb) {
          watch(o, ioc, timeout, std::move(cb), WatchComp::make(get_executor(), std::move(handler)));
        },
        token, o, ioc, timeout, std::move(cb));
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto unwatch(std::uint64_t cookie, const IOContext& ioc, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, std::uint64_t cookie, const IOContext& ioc) {
          unwatch(cookie, ioc, SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, cookie, ioc);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<FlushWatchComp>>)
  auto flush_watch(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, FlushWatchSig>(
        [this](auto handler) {
          flush_watch(FlushWatchComp::make(get_executor(), std::move(handler)));
        },
        token);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<NotifyComp>>)
  auto notify(const Object& o, const IOContext& ioc, vesk::buffer::list&& bl,
              std::optional<std::chrono::milliseconds> timeout, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, NotifySig>(
        [this](auto handler, const Object& o, const IOContext& ioc, vesk::buffer::list&& bl,
               std::optional<std::chrono::milliseconds> timeout) {
          notify(o, ioc, std::move(bl), timeout,
                 NotifyComp::make(get_executor(), std::move(handler)));
        },
        token, o, ioc, std::move(bl), timeout);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<SimpleOpComp>>)
  auto notify_ack(const Object& o, const IOContext& ioc, std::uint64_t notify_id,
                  std::uint64_t cookie, vesk::buffer::list&& bl, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, SimpleOpSig>(
        [this](auto handler, const Object& o, const IOContext& ioc, std::uint64_t notify_id,
               std::uint64_t cookie, vesk::buffer::list&& bl) {
          notify_ack(o, ioc, notify_id, cookie, std::move(bl),
                     SimpleOpComp::make(get_executor(), std::move(handler)));
        },
        token, o, ioc, notify_id, cookie, std::move(bl));
  }

  // ---- object enumeration and OSD commands (enumerate.cc, commands.cc) ----

  using EnumerateSig = void(boost::system::error_code, std::vector<Entry>, Cursor);
  using EnumerateComp = vesk::async::Completion<EnumerateSig>;
  using CommandSig = void(boost::system::error_code, std::string, vesk::buffer::list);
  using CommandComp = vesk::async::Completion<CommandSig>;

  // Up to max objects of the pool and namespace from begin (inclusive) to end
  // (exclusive), in id order, and the cursor the next call starts from (end
  // once the range is done).
  void enumerate_objects(const IOContext& ioc, const Cursor& begin, const Cursor& end,
                         std::uint32_t max, const vesk::buffer::list& filter,
                         std::unique_ptr<EnumerateComp> c);
  // The same in pool, namespace ns (the empty one when not given); key is
  // not used.
  void enumerate_objects(std::int64_t pool, const Cursor& begin, const Cursor& end,
                         std::uint32_t max, const vesk::buffer::list& filter,
                         std::unique_ptr<EnumerateComp> c,
                         std::optional<std::string_view> ns = {},
                         std::optional<std::string_view> key = {});

  // An administrative command to OSD osd, or to the primary of pg. The words
  // and the input are taken (left empty). A negative osd fails the
  // completion with invalid_argument and sends nothing.
  void osd_command(int osd, std::vector<std::string> cmd, vesk::buffer::list in,
                   std::unique_ptr<CommandComp> c);
  void pg_command(PG pg, std::vector<std::string> cmd, vesk::buffer::list in,
                  std::unique_ptr<CommandComp> c);

  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<EnumerateComp>>)
  auto enumerate_objects(const IOContext& ioc, const Cursor& begin, const Cursor& end,
                         std::uint32_t max, const vesk::buffer::list& filter,
                         CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, EnumerateSig>(
        [this](auto handler, const IOContext& ioc, const Cursor& begin, const Cursor& end,
               std::uint32_t max, const vesk::buffer::list& filter) {
          enumerate_objects(ioc, begin, end, max, filter,
                            EnumerateComp::make(get_executor(), std::move(handler)));
        },
        token, ioc, begin, end, max, filter);
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<CommandComp>>)
  auto osd_command(int osd, std::vector<std::string> cmd, vesk::buffer::list in,
                   CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, CommandSig>(
        [this](auto handler, int osd, std::vector<std::string>&& cmd, vesk::buffer::list&& in) {
          osd_command(osd, std::move(cmd), std::move(in),
                      CommandComp::make(get_executor(), std::move(handler)));
        },
        token, osd, std::move(cmd), std::move(in));
  }
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<CommandComp>>)
  auto pg_command(PG pg, std::vector<std::string> cmd, vesk::buffer::list in,
                  CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, CommandSig>(
        [this](auto handler, PG pg, std::vector<std::string>&& cmd, vesk::buffer::list&& in) {
          pg_command(pg, std::move(cmd), std::move(in),
                     CommandComp::make(get_executor(), std::move(handler)));
        },
        token, pg, std::move(cmd), std::move(in));
  }

 private:
  std::unique_ptr<detail::Client> impl;
};

// Collects configuration sources and settings and builds a client handle.
class TALVO::Builder {
 public:
  Builder() = default;

  // Replaces the list of configuration files ("a, b").
  Builder& set_conf_files(std::string_view f);
  // Adds one file to the list.
  Builder& add_conf_file(std::string_view f);
  Builder& set_cluster(std::string_view c);
  // The client's id; "admin" when not set.
  Builder& set_entity_name(std::string_view n);
  // Do not read the default configuration files.
  Builder& set_skip_default_conf(bool skip = true);
  // Do not fetch configuration from the monitors.
  Builder& set_skip_mon_conf(bool skip = true);
  // Appends a setting (key, value); settings apply in the order given.
  Builder& set_setting(std::string key, std::string value);

  // Reads the configuration (files, the environment variable VESK_ARGS, the
  // settings, the monitors' configuration), starts the client and completes
  // c with the handle once the engine holds a cluster map, or with an error
  // and an empty handle. c never runs inside this call.
  void build(boost::asio::io_context& ioctx, std::unique_ptr<BuildComp> c) const;

  // The completion is made on ioctx's executor and runs on the token
  // handler's own executor.
  template <typename CompletionToken>
    requires(!std::is_convertible_v<CompletionToken, std::unique_ptr<BuildComp>>)
  auto build(boost::asio::io_context& ioctx, CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, BuildSig>(
        [&ioctx](auto handler, const Builder& b) {
          b.build(ioctx, BuildComp::make(ioctx.get_executor(), std::move(handler)));
        },
        token, *this);
  }

 private:
  std::optional<std::string> conf_file_list;
  std::optional<std::string> cluster_name;
  std::optional<std::string> entity_name;
  std::vector<std::pair<std::string, std::string>> settings;
  bool skip_default_conf = false;
  bool skip_mon_conf = false;
};

}  // namespace neotalvo

template <>
struct std::hash<neotalvo::Object> {
  std::size_t operator()(const neotalvo::Object& o) const noexcept;
};

template <>
struct std::hash<neotalvo::IOContext> {
  std::size_t operator()(const neotalvo::IOContext& ioc) const noexcept;
};
