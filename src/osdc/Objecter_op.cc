// The compound operation builder, and the road of an operation from
// submission to its OSD: budget, timeout, target, session, message.

#define dout_subsys vesk_subsys_objecter

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/dout.h"
#include "common/perf_counters.h"
#include "include/buffer.h"
#include "messages/MOSDOp.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_prefix
// The prefix is expanded inside each log statement and reads messenger there, so the log macros
// fit only code with a messenger in scope, such as the Objecter members.
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

// ---------------------------------------------------------------------------
// ObjectOperation

void ObjectOperation::clear() {
  // The out_ vectors run parallel to ops and have to be emptied with it: one left filled would
  // trip the size asserts in the next add_op.
  ops.clear();
  flags = 0;
  priority = 0;
  out_bl.clear();
  out_handler.clear();
  out_rval.clear();
  out_ec.clear();
}

// Index i means the same operation in ops and in the four out_ vectors, so each add grows all
// five, with empty slots until a caller asks for a result. The returned reference points into ops
// and holds only until the next add_op, which may move the storage.
OSDOp& ObjectOperation::add_op(int op) {
  ops.emplace_back(op);
  out_bl.push_back(nullptr);
  vesk_assert(ops.size() == out_bl.size());
  out_handler.emplace_back();
  vesk_assert(ops.size() == out_handler.size());
  out_rval.push_back(nullptr);
  vesk_assert(ops.size() == out_rval.size());
  out_ec.push_back(nullptr);
  vesk_assert(ops.size() == out_ec.size());
  return ops.back();
}

// Attaches f to the operation added last, so it has to follow that operation's add_op. An empty f
// changes nothing.
void ObjectOperation::set_handler(OutHandler f) {
  if (f) {
    vesk_assert(!out_handler.empty());
    auto& h = out_handler.back();
    if (!h) {
      h = std::move(f);
    } else {
      // A second handler does not replace the first. Both are wrapped in one function that runs
      // them in the order they were set, with the same arguments; h is moved into g before the
      // wrapper is assigned back to h.
      h = [g = std::move(h), f = std::move(f)](bs::error_code ec, int r,
                                               const vesk::buffer::list& bl) mutable {
        std::move(g)(ec, r, bl);
        std::move(f)(ec, r, bl);
      };
    }
  }
  vesk_assert(ops.size() == out_handler.size());
}

namespace {
// Owns a Context until the handler runs; destroyed uncalled, deletes it.
struct ContextHandler {
  std::unique_ptr<Context> c;
  void operator()(bs::error_code, int r, const vesk::buffer::list&) && {
    // The pointer is released before the call, so that complete takes over the Context and c does
    // not delete it a second time.
    c.release()->complete(r);
  }
};
}  // namespace

void ObjectOperation::set_handler(Context* c) {
  // A null Context must not be wrapped: the wrapper itself would count as a handler and then call
  // through the null pointer.
  if (c) set_handler(ContextHandler{std::unique_ptr<Context>(c)});
}

// Overwrites the flags of the operation added last instead of merging into them, so a second call
// drops what the first one set.
void ObjectOperation::set_last_op_flags(int f) {
  vesk_assert(!ops.empty());
  ops.back().op.flags = static_cast<std::uint32_t>(f);
}

namespace {
// Packs class name, method name and input back to back without separators; the three lengths in
// op.cls are what splits them again. A class of 4 characters, a method of 3 and 10 bytes of input
// give 17 bytes of indata.
void fill_call(OSDOp& osd_op, std::string_view cname, std::string_view method,
               const vesk::buffer::list& indata) {
  const auto clen = static_cast<std::uint8_t>(cname.size());
  const auto mlen = static_cast<std::uint8_t>(method.size());
  osd_op.op.cls.class_len = clen;
  osd_op.op.cls.method_len = mlen;
  osd_op.op.cls.indata_len = indata.length();
  osd_op.indata.append(cname.data(), clen);
  osd_op.indata.append(method.data(), mlen);
  osd_op.indata.append(indata);
}
}  // namespace

void ObjectOperation::add_call(
    int op, std::string_view cname, std::string_view method, const vesk::buffer::list& indata,
    fu2::unique_function<void(bs::error_code, int, const vesk::buffer::list&) &&> f) {
  OSDOp& o = add_op(op);
  // Setting the handler touches out_handler and not ops, so the reference o stays valid for
  // fill_call.
  set_handler(std::move(f));
  fill_call(o, cname, method, indata);
}

void ObjectOperation::add_call(
    int op, std::string_view cname, std::string_view method, const vesk::buffer::list& indata,
    fu2::unique_function<void(bs::error_code, const vesk::buffer::list&) &&> f) {
  OSDOp& o = add_op(op);
  // Only a real f is wrapped. A lambda around an empty one would pass the check in set_handler and
  // fail when called.
  if (f) {
    set_handler([f = std::move(f)](bs::error_code ec, int, const vesk::buffer::list& bl) mutable {
      std::move(f)(ec, bl);
    });
  }
  fill_call(o, cname, method, indata);
}

void ObjectOperation::stat(std::uint64_t* psize, vesk::real_clock::time_point* pmtime,
                           bs::error_code* ec) {
  add_op(VESK_OSD_OP_STAT);
  CB_ObjectOperation_stat h;
  h.psize = psize;
  h.pmtime = pmtime;
  h.pec = ec;
  set_handler(std::move(h));
  // The caller's ec is reachable by two ways: through this slot of the operation, and through the
  // handler's pec, which the handler writes only when the reply does not decode.
  out_ec.back() = ec;
}

// Turns a stat reply into whichever outputs the caller gave. A negative r leaves them untouched,
// and so does a reply that is too short, because all three fields are decoded before the first
// output is written.
void ObjectOperation::CB_ObjectOperation_stat::operator()(bs::error_code, int r,
                                                          const vesk::buffer::list& bl) {
  if (r < 0) return;
  try {
    auto p = bl.cbegin();
    std::uint64_t size;
    std::uint32_t sec, nsec;
    vesk::decode(size, p);
    vesk::decode(sec, p);
    vesk::decode(nsec, p);
    // Seconds and nanoseconds are joined first and split again below, which carries an nsec of a
    // second or more: sec 1 with nsec 1500000000 gives tv_sec 2 and tv_nsec 500000000. The widest
    // 32-bit inputs still fit in 64 bits.
    const std::uint64_t ns = std::uint64_t(sec) * 1000000000ull + nsec;
    if (psize) *psize = size;
    if (pmtime) *pmtime = vesk::real_clock::time_point(std::chrono::nanoseconds(ns));
    if (ptime) *ptime = static_cast<time_t>(ns / 1000000000ull);
    if (pts) {
      pts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
      pts->tv_nsec = static_cast<long>(ns % 1000000000ull);
    }
  } catch (const bs::system_error& e) {
    // A reply that cannot be decoded turns a successful operation into -EIO, so that the caller
    // does not take unset outputs for results.
    if (prval) *prval = -EIO;
    if (pec) *pec = e.code();
  }
}

void ObjectOperation::CB_ObjectOperation_cmpext::operator()(bs::error_code ec, int r,
                                                            const vesk::buffer::list&) {
  if (prval) *prval = r;
  if (pec) *pec = ec;
  // The OSD reports a mismatch at offset i as -(4095 + i): -r - 4095 gives i
  // back. r = 0 (no mismatch) yields -4095, which as a size is 2^64 - 4095.
  if (s) {
    // Widened before the negation, since the smallest int has no positive counterpart. A mismatch
    // at offset 10 arrives as -4105 and gives 4105 - 4095 = 10.
    const std::int64_t v = -static_cast<std::int64_t>(r) - 4095;
    *s = static_cast<std::size_t>(v);
  }
}

template <typename V>
void ObjectOperation::CB_ObjectOperation_sparse_read<V>::operator()(bs::error_code, int r,
                                                                    const vesk::buffer::list& bl) {
  if (r < 0) return;
  if (bl.length() == 0) {
    if (prval) {
      *prval = -EIO;
      if (pec) *pec = make_error_code(vesk::buffer::errc::end_of_buffer);
    }
    return;
  }
  try {
    auto p = bl.cbegin();
    std::uint32_t n;
    vesk::decode(n, p);
    // An extent is two 64-bit numbers, 16 bytes. The count comes from the reply, so it is checked
    // against the bytes left before the loop: n = 3 with 40 bytes left needs 48 and throws while
    // extents is still untouched. The product is taken in 64 bits so that a large n cannot wrap
    // it.
    if (std::uint64_t(n) * 16 > p.get_remaining()) throw vesk::buffer::end_of_buffer();
    // extents and data_bl are used without a null check, unlike prval and pec, so whoever sets up
    // this callback has to fill both.
    extents->clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint64_t off, len;
      vesk::decode(off, p);
      vesk::decode(len, p);
      extents->emplace_back(off, len);
    }
    std::uint32_t dlen;
    vesk::decode(dlen, p);
    // From here on extents already holds the new list. An error in copying the data leaves it
    // filled, so the caller has to look at the result code before using either output.
    data_bl->clear();
    p.copy(dlen, *data_bl);
  } catch (const bs::system_error& e) {
    if (prval) *prval = -EIO;
    if (pec) *pec = e.code();
  }
}

// The template's call operator is defined in a source file, so other translation units can link
// only against the instantiations made here. A different extent container needs its own line.
template struct ObjectOperation::CB_ObjectOperation_sparse_read<
    std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

// ---------------------------------------------------------------------------
// Objecter::Op

Objecter::Op::Op(const object_t& o, const object_locator_t& ol,
                 boost::container::small_vector<OSDOp, 2>&& _ops, int f, OnFinish&& fin,
                 version_t* ov, int* offset, const void*)
    : target(o, ol, f),
      ops(std::move(_ops)),
      out_bl(ops.size(), nullptr),
      out_handler(ops.size()),
      out_rval(ops.size(), nullptr),
      out_ec(ops.size(), nullptr),
      onfinish(std::move(fin)),
      objver(ov),
      data_offset(offset) {
  // A locator key equal to the object name places the object just as no key does. Dropping it
  // gives both spellings one form; get_hobj applies the same rule to the target.
  if (target.base_oloc.key == o.name) target.base_oloc.key.clear();
}

Objecter::Op::~Op() = default;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Reused blocks would hide a use of a freed op from the address sanitizer.
constexpr bool reuse_op_blocks = false;
#else
constexpr bool reuse_op_blocks = true;
#endif

// Freed op blocks, at most max_blocks. Never destroyed, so that an op freed
// during static destruction still finds it.
struct OpBlocks {
  static constexpr std::size_t max_blocks = 256;
  std::mutex lock;
  std::vector<void*> free;  // guarded by lock; capacity max_blocks, so pushing never allocates

  OpBlocks() { free.reserve(max_blocks); }
  // The pool is created on first use, and the language guarantees a single initialization even
  // when several threads arrive at once.
  static OpBlocks& get() {
    static auto* blocks = new OpBlocks;
    return *blocks;
  }
};

}  // namespace

// Takes the most recently freed block if there is one, else goes to the global allocator. The size
// test keeps a larger derived class from getting a block that only fits an Op.
void* Objecter::Op::operator new(std::size_t n) {
  if (reuse_op_blocks && n == sizeof(Op)) {
    auto& b = OpBlocks::get();
    std::scoped_lock l(b.lock);
    if (!b.free.empty()) {
      void* p = b.free.back();
      b.free.pop_back();
      return p;
    }
  }
  return ::operator new(n);
}

void Objecter::Op::operator delete(void* p, std::size_t n) noexcept {
  if (reuse_op_blocks && n == sizeof(Op)) {
    auto& b = OpBlocks::get();
    std::scoped_lock l(b.lock);
    // Beyond the cap the block goes back to the global allocator. The cap equals the capacity
    // reserved in the constructor, so push_back cannot throw out of this noexcept function.
    if (b.free.size() < OpBlocks::max_blocks) {
      b.free.push_back(p);
      return;
    }
  }
  ::operator delete(p);
}

bool Objecter::Op::has_completion(const OnFinish& f) noexcept {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Context*>) {
          return x != nullptr;
        } else {
          return static_cast<bool>(x);
        }
      },
      f);
}

// Ends an operation in the way its completion type asks for: an OpComp is deferred with ec, a
// function runs here and now with ec, and a Context runs here with r. Since two of the three run
// in place, a caller holding locks must not call this directly. An empty completion is skipped.
void Objecter::Op::complete(OnFinish&& f, bs::error_code ec, int r) {
  std::visit(
      [&](auto&& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OpComp>) {
          if (x) OpCompletion::defer(std::move(x), ec);
        } else if constexpr (std::is_same_v<T, OpFunc>) {
          if (x) {
            // Moved to a local first, so that the variant no longer owns the function while it
            // runs.
            auto fn = std::move(x);
            std::move(fn)(ec);
          }
        } else {
          if (x) std::exchange(x, nullptr)->complete(r);
        }
      },
      f);
}

// ---------------------------------------------------------------------------
// Submission

void Objecter::read(const object_t& oid, const object_locator_t& oloc, ObjectOperation&& op,
                    snapid_t snapid, vesk::buffer::list* pbl, int flags,
                    std::unique_ptr<OpCompletion>&& onack, version_t* objver, int* data_offset,
                    std::uint64_t features, const void* parent_trace) {
  Op* o = new Op(oid, oloc, std::move(op.ops), flags | global_op_flags | VESK_OSD_FLAG_READ,
                 Op::OnFinish(std::move(onack)), objver, data_offset, parent_trace);
  o->snapid = snapid;
  o->outbl = pbl;
  o->priority = op.priority;
  if (!o->outbl && op.size() == 1 && op.out_bl[0] && op.out_bl[0]->length()) {
    o->outbl = op.out_bl[0];
  }
  // The constructor made result vectors of the right length but empty; the caller's own replace
  // them. Their lengths must match ops, which _op_submit_with_budget asserts.
  std::swap(o->out_bl, op.out_bl);
  std::swap(o->out_handler, op.out_handler);
  std::swap(o->out_rval, op.out_rval);
  std::swap(o->out_ec, op.out_ec);
  if (features) o->features = features;
  // Leaves the builder empty but consistent, so the caller can fill it for another request.
  op.clear();
  op_submit(o);
}

void Objecter::submit_write(const object_t& oid, const object_locator_t& oloc,
                            ObjectOperation&& op, const SnapContext& snapc,
                            vesk::real_clock::time_point mtime, int flags,
                            std::unique_ptr<OpCompletion>&& oncommit, version_t* objver,
                            osd_reqid_t reqid, const void* parent_trace) {
  Op* o = new Op(oid, oloc, std::move(op.ops), flags | global_op_flags | VESK_OSD_FLAG_WRITE,
                 Op::OnFinish(std::move(oncommit)), objver, nullptr, parent_trace);
  o->priority = op.priority;
  o->mtime = mtime;
  o->snapc = snapc;
  std::swap(o->out_bl, op.out_bl);
  std::swap(o->out_handler, op.out_handler);
  std::swap(o->out_rval, op.out_rval);
  std::swap(o->out_ec, op.out_ec);
  o->reqid = reqid;
  // Whatever is needed from op has been taken by now. The submission comes last, because o may be
  // finished and freed before op_submit returns.
  op.clear();
  op_submit(o);
}

void Objecter::op_submit(Op* op, std::uint64_t* ptid, int* ctx_budget) {
  // Declared outside the lock scope on purpose: the message and any completion collected in it are
  // released by send(), after rwlock has been dropped.
  PendingSend later;
  {
    shunique_lock rl(rwlock, vesk::acquire_shared);
    std::uint64_t tid = 0;
    if (!ptid) ptid = &tid;
    _op_submit_with_budget(op, rl, ptid, ctx_budget, &later);
  }
  later.send();
}

int Objecter::calc_op_budget(const boost::container::small_vector<OSDOp, 2>& ops) {
  // Summed wide and saturated: a huge extent must not wrap the budget
  // negative, or it would never be given back to the throttle.
  std::int64_t budget = 0;
  for (const auto& o : ops) {
    const int code = o.op.op;
    // Writes cost the bytes they carry, reads the bytes they ask for, since the reply will hold
    // them. A class call in read mode costs nothing here, as the size of its answer is not known
    // in advance.
    if (code & VESK_OSD_OP_MODE_WR) {
      budget += o.indata.length();
    } else if ((code & VESK_OSD_OP_MODE_RD) && code != VESK_OSD_OP_CALL) {
      switch (code) {
        case 0x1201:
        case 0x1203:
        case 0x1204:
        case 0x1205:
        case 0x120b:
        case 0x1220: {
          // Read as signed, so a length of 2^63 or more turns negative and adds nothing. A length
          // of 2^40 is counted as 2147483647.
          const auto len = static_cast<std::int64_t>(static_cast<std::uint64_t>(o.op.extent.length));
          if (len > 0) budget += std::min<std::int64_t>(len, std::numeric_limits<std::int32_t>::max());
          break;
        }
        default:
          if ((code & VESK_OSD_OP_TYPE) == VESK_OSD_OP_TYPE_ATTR) {
            budget += static_cast<std::uint32_t>(o.op.xattr.name_len);
            budget += static_cast<std::uint32_t>(o.op.xattr.value_len);
          }
          break;
      }
    }
    // Capped after each operation, so the running sum stays far from the 64-bit limit and the
    // final cast to int keeps its value.
    budget = std::min<std::int64_t>(budget, std::numeric_limits<std::int32_t>::max());
  }
  return static_cast<int>(budget);
}

void Objecter::_op_submit_with_budget(Op* op, shunique_lock& sul, std::uint64_t* ptid,
                                      int* ctx_budget, PendingSend* later) {
  vesk_assert(op->ops.size() == op->out_bl.size());
  vesk_assert(op->ops.size() == op->out_rval.size());
  vesk_assert(op->ops.size() == op->out_handler.size());
  // A caller may race with shutdown, and a listing or an enumeration goes on
  // from the completion of its previous step: after shutdown the op ends
  // with an error instead of reaching a closed session.
  if (!initialized) {
    ldout(vct, 10) << "_op_submit_with_budget after shutdown, ending op " << op << dendl;
    _op_end_unsubmitted(op, later);
    if (ptid) *ptid = 0;
    return;
  }

  // The submission time is taken before the wait for budget, so time spent in the throttle counts
  // as part of the operation's age.
  op->submitted = vesk::coarse_mono_clock::now();
  // An operation of a longer sequence runs on a budget its context holds. The -1 marks the first
  // step, which takes the budget and stores it for the later ones; those find a value there and
  // take nothing.
  if (!op->ctx_budgeted || (ctx_budget && *ctx_budget == -1)) {
    const int b = _take_op_budget(op, sul);
    if (ctx_budget && *ctx_budget == -1) *ctx_budget = b;
    // Waiting for budget let go of rwlock.
    if (!initialized) {
      _op_end_unsubmitted(op, later);
      if (ptid) *ptid = 0;
      return;
    }
  }

  if (const std::uint64_t t = osd_timeout.load(); t) {
    // The timer event captures the tid, so it must exist before the event is scheduled; without a
    // timeout _op_submit assigns it later. Capturing the number and not the pointer means that an
    // event firing late finds no such tid instead of a freed op.
    if (op->tid == 0) op->tid = ++last_tid;
    const std::uint64_t tid = op->tid;
    op->deadline = vesk::coarse_mono_clock::now() + std::chrono::nanoseconds(t);
    op->ontimeout = timer.schedule_event(op->deadline, [this, tid] { _op_timeout(tid); });
  }
  _op_submit(op, sul, ptid, later);
}

// Ends an operation that never reached a session. It gives back what the op has taken so far,
// budget and timer, hands over the completion and drops the reference. The completion never runs
// in place, because the callers hold rwlock: it goes into later, or to the io context when there
// is none.
void Objecter::_op_end_unsubmitted(Op* op, PendingSend* later) {
  vesk_assert(op->session == nullptr);
  if (!op->ctx_budgeted && op->budget >= 0) {
    op_throttle_bytes.put(op->budget);
    op_throttle_ops.put(1);
    op->budget = -1;
  }
  if (op->ontimeout) {
    timer.cancel_event(op->ontimeout);
    op->ontimeout = 0;
  }
  if (op->has_completion()) {
    auto end = [f = std::move(op->onfinish)]() mutable {
      Op::complete(std::move(f), shutdown_error(), -ESHUTDOWN);
    };
    // has_completion() must turn false at this point; a moved-from variant is not guaranteed to
    // read as empty.
    op->onfinish = Op::OnFinish();
    if (later) {
      later->done.add(std::move(end));
    } else {
      boost::asio::post(ioc, std::move(end));
    }
  }
  op->put();
}

// Charges the operation to both throttles, bytes and count. Only the balanced mode goes through
// _throttle_op, which may release rwlock while it waits, so the caller has to check its state
// again afterwards.
int Objecter::_take_op_budget(Op* op, shunique_lock& sul) {
  vesk_assert(sul && sul.mutex() == &rwlock);
  const int op_budget = calc_op_budget(op->ops);
  if (keep_balanced_budget) {
    _throttle_op(op, sul, op_budget);
  } else {
    op_throttle_bytes.take(op_budget);
    op_throttle_ops.take(1);
  }
  op->budget = op_budget;
  return op_budget;
}

void Objecter::_throttle_op(Op* op, shunique_lock& sul, int op_budget) {
  vesk_assert(sul && sul.mutex() == &rwlock);
  // Remembered now because the lock object no longer knows its mode once unlocked, and the caller
  // expects the same mode back.
  const bool locked_for_write = sul.owns_lock();
  if (!op_budget) op_budget = calc_op_budget(op->ops);
  auto relock = [&] {
    if (locked_for_write) {
      sul.lock();
    } else {
      sul.lock_shared();
    }
  };
  if (!op_throttle_bytes.get_or_fail(op_budget)) {
    // Waiting with rwlock held could block the very paths that finish operations and return
    // budget, so the lock is dropped for the wait. Maps and sessions may have changed when it
    // comes back.
    sul.unlock();
    op_throttle_bytes.get(op_budget);
    relock();
  }
  if (!op_throttle_ops.get_or_fail(1)) {
    sul.unlock();
    op_throttle_ops.get(1);
    relock();
  }
}

// Finds target and session, registers the op there and sends it if nothing holds it back. The op
// is registered even when paused or homeless, so that it can be found later for sending or
// cancelling. Lock order is rwlock first, then the session's lock.
void Objecter::_op_submit(Op* op, shunique_lock& sul, std::uint64_t* ptid, PendingSend* later) {
  ldout(vct, 10) << "_op_submit op " << op << dendl;
  vesk_assert(op->session == __null);
  OSDSession* s = nullptr;

  bool check_for_latest_map = _calc_target(&op->target, nullptr) == target_pool_dne;

  int r = _get_session(op->target.osd, &s, sul);
  const bool inject_delay = inject_relock_delay;
  // Two cases need the exclusive lock: _get_session answered -EAGAIN, or the pool is missing and
  // the map check has to be recorded. The lock is released and taken anew, not upgraded, so
  // everything read before is checked again.
  if (r == -EAGAIN || (check_for_latest_map && sul.owns_lock_shared()) || inject_delay) {
    const epoch_t orig_epoch = osdmap->get_epoch();
    sul.unlock();
    if (inject_delay) std::this_thread::sleep_for(std::chrono::seconds(1));
    sul.lock();
    // Shutdown may have closed every session meanwhile; a session made now
    // would outlive it.
    if (!initialized) {
      ldout(vct, 10) << "_op_submit relock raced with shutdown, ending op " << op << dendl;
      put_session(s);
      _op_end_unsubmitted(op, later);
      if (ptid) *ptid = 0;
      return;
    }
    if (orig_epoch != osdmap->get_epoch()) {
      ldout(vct, 10) << "_op_submit relock raced with osdmap, recalc target" << dendl;
      check_for_latest_map = _calc_target(&op->target, nullptr) == target_pool_dne;
      // A session chosen under the old map may belong to the wrong OSD. It is given back, and
      // -EAGAIN makes the code below fetch one for the new target.
      if (s) {
        put_session(s);
        s = nullptr;
        r = -EAGAIN;
      }
    }
  }
  if (r == -EAGAIN) {
    vesk_assert(s == __null);
    r = _get_session(op->target.osd, &s, sul);
  }
  vesk_assert(r == 0);
  vesk_assert(s);

  // Counted before the op becomes visible in the session, because a reply or a cancellation lowers
  // the same counters as soon as it can find the op.
  _send_op_account(op);

  vesk_assert(op->target.flags & (VESK_OSD_FLAG_READ|VESK_OSD_FLAG_WRITE));

  bool need_send = false;
  if (op->target.paused) {
    ldout(vct, 10) << " tid " << op->tid << " op " << op << " is paused" << dendl;
    _maybe_request_map();
  } else if (s->is_homeless()) {
    _maybe_request_map();
  } else {
    need_send = true;
  }

  std::unique_lock sl(s->lock);
  if (op->tid == 0) op->tid = ++last_tid;
  ldout(vct, 10) << "_op_submit oid " << op->target.base_oid << " '" << op->target.base_oloc
                 << "' '" << op->target.target_oloc << "' " << op->ops << " tid " << op->tid
                 << " osd." << s->osd << dendl;
  // The op enters the session before it is sent, under the session lock, so that a quick reply
  // finds it in the table.
  _session_op_assign(s, op);
  if (need_send) _send_op(op, later);

  // A reply may finish the op once the session lock is released: from here
  // on, only the tid.
  const std::uint64_t tid = op->tid;
  if (check_for_latest_map) _send_op_map_check(op);
  if (ptid) *ptid = tid;
  op = nullptr;
  sl.unlock();
  // Drops the reference that _get_session gave out.
  put_session(s);
  ldout(vct, 5) << num_in_flight << " in flight" << dendl;
}

// Raises the gauges that are lowered again when the op ends: inflight_ops for each op,
// num_in_flight only for those with a completion. It runs once per submission, not for a resend,
// which has its own counter in _prepare_osd_op.
void Objecter::_send_op_account(Op* op) {
  ++inflight_ops;
  if (op->has_completion()) {
    ++num_in_flight;
  } else {
    ldout(vct, 20) << " note: not requesting reply" << dendl;
  }
  if (!logger) return;
  logger->inc(l_osdc_op_active);
  logger->inc(l_osdc_op);
  logger->inc(l_osdc_oplen_avg, op->ops.size());
  const int f = op->target.flags;
  // An op with both flags counts once, as read-modify-write, and not as a read and a write
  // besides.
  if ((f & (VESK_OSD_FLAG_READ | VESK_OSD_FLAG_WRITE)) == (VESK_OSD_FLAG_READ | VESK_OSD_FLAG_WRITE)) {
    logger->inc(l_osdc_op_rmw);
  } else if (f & VESK_OSD_FLAG_WRITE) {
    logger->inc(l_osdc_op_w);
  } else if (f & VESK_OSD_FLAG_READ) {
    logger->inc(l_osdc_op_r);
  }
  if (f & VESK_OSD_FLAG_PGOP) logger->inc(l_osdc_op_pg);

  // These counters are per operation within the request: a request with two writes and a stat adds
  // 2 to the write counter and 1 to the stat counter, beside the single l_osdc_op above.
  for (const auto& o : op->ops) {
    int code;
    switch (static_cast<int>(o.op.op)) {
      case 0x1201: code = l_osdc_osdop_read; break;
      case 0x1202: code = l_osdc_osdop_stat; break;
      case 0x1203: code = l_osdc_osdop_mapext; break;
      case 0x1205: code = l_osdc_osdop_sparse_read; break;
      case 0x1206: code = l_osdc_osdop_notify; break;
      case 0x1211: case 0x1212: case 0x1213: case 0x1214: case 0x1219:
        code = l_osdc_osdop_omap_rd; break;
      case 0x1301: code = l_osdc_osdop_getxattr; break;
      case 0x1303: code = l_osdc_osdop_cmpxattr; break;
      case 0x1401: code = l_osdc_osdop_call; break;
      case 0x2201: code = l_osdc_osdop_write; break;
      case 0x2202: code = l_osdc_osdop_writefull; break;
      case 0x2203: code = l_osdc_osdop_truncate; break;
      case 0x2204: code = l_osdc_osdop_zero; break;
      case 0x2205: code = l_osdc_osdop_delete; break;
      case 0x2206: code = l_osdc_osdop_append; break;
      case 0x220d: code = l_osdc_osdop_create; break;
      case 0x220f: code = l_osdc_osdop_watch; break;
      case 0x2215: case 0x2216: code = l_osdc_osdop_omap_wr; break;
      case 0x2217: case 0x2218: code = l_osdc_osdop_omap_del; break;
      case 0x2226: code = l_osdc_osdop_writesame; break;
      case 0x2301: code = l_osdc_osdop_setxattr; break;
      case 0x2303: code = l_osdc_osdop_resetxattrs; break;
      case 0x2304: code = l_osdc_osdop_rmxattr; break;
      default: code = l_osdc_osdop_other; break;
    }
    logger->inc(code);
  }
}

MOSDOp* Objecter::_prepare_osd_op(Op* op) {
  int flags = op->target.flags;
  flags |= VESK_OSD_FLAG_ONDISK | VESK_OSD_FLAG_KNOWN_REDIR;
  if (!honor_pool_full) flags |= VESK_OSD_FLAG_FULL_FORCE;

  // Building the message means the op is going out. Were the flag left set, the next _calc_target
  // would see an end of the pause and ask for a needless resend.
  op->target.paused = false;
  op->stamp = vesk::coarse_mono_clock::now();

  auto m = vesk::make_message<MOSDOp>(client_inc.load(), static_cast<long>(op->tid),
                                      op->target.get_hobj(), op->target.actual_pgid,
                                      osdmap->get_epoch(), flags, op->features);
  m->set_snapid(op->snapid);
  m->set_snap_seq(op->snapc.seq);
  m->set_snaps(op->snapc.snaps);
  // Copied, not moved: the op keeps its operations, because a resend builds a fresh message from
  // them.
  m->ops = op->ops;
  m->set_mtime(op->mtime);
  // The counter is raised after use, so the first send carries attempt 0 and the first resend
  // attempt 1.
  m->set_retry_attempt(static_cast<unsigned>(op->attempts++));
  if (op->priority) {
    m->set_priority(static_cast<unsigned>(op->priority));
  } else {
    m->set_priority(client_op_priority);
  }
  if (op->reqid.is_set() || op->reqid.inc != 0) m->set_reqid(op->reqid);

  if (logger) {
    logger->inc(l_osdc_op_send);
    std::uint64_t sum = 0;
    for (const auto& o : m->ops) sum += o.indata.length();
    logger->inc(l_osdc_op_send_bytes, sum);
  }
  return m.detach();
}

void Objecter::_send_op(Op* op, PendingSend* later) {
  // An OSD that asked us to back off from this object gets the op once it
  // lifts the backoff, a reset forgets it, or a new map retargets the op.
  if (_op_should_be_held(op)) return;
  vesk_assert(op->tid > 0);
  MOSDOp* m = _prepare_osd_op(op);
  ldout(vct, 15) << "_send_op " << op->tid << " to " << op->target.pgid << " on osd."
                 << op->session->osd << dendl;
  ConnectionRef con = op->session->con;
  vesk_assert(con);
  // Records in which opening of the session the op went out.
  op->incarnation = op->session->reopen_count;
  if (later) {
    // Sent after the locks are released. Should the session be reopened
    // meanwhile, this goes to the old connection and is lost with it, while
    // the reopening resends the op on the new one.
    later->con = std::move(con);
    // The false adopts the reference that detach() gave up in _prepare_osd_op; adding another
    // would leak the message.
    later->m = Message::ref(m, false);
    return;
  }
  con->send_message(m);
}

// Undoes the submission: budget, timer, session entry, gauges, and last the reference, after which
// op may no longer exist. The completion is not called here, so it has to be taken out of the op
// beforehand.
void Objecter::_finish_op(Op* op, int r) {
  ldout(vct, 15) << "_finish_op " << op->tid << dendl;
  if (!op->ctx_budgeted && op->budget >= 0) {
    op_throttle_bytes.put(op->budget);
    op_throttle_ops.put(1);
    // Marks the budget as returned, so that it cannot go back to the throttles twice. A
    // context-held budget is left alone for its owner to return.
    op->budget = -1;
  }
  // A timeout ends the op from within its own timer event, so there is no waiting event to cancel.
  if (r != -ETIMEDOUT && op->ontimeout) timer.cancel_event(op->ontimeout);
  if (op->session) _session_op_remove(op->session, op);
  if (logger) logger->dec(l_osdc_op_active);
  // That the op waits for no latest-map check is for the callers to hold:
  // the reply path comes here without rwlock, which guards that table.
  --inflight_ops;
  op->put();
}

// ---------------------------------------------------------------------------
// Cancellation

int Objecter::op_cancel(OSDSession* s, std::uint64_t tid, int r) {
  Finisher done;
  const int ret = _op_cancel(s, tid, r, done);
  done.run();
  return ret;
}

// Ends one op in a known session under that session's lock. The completion is only collected in
// done; the caller runs it later. -ENOENT means the op was no longer in the table.
int Objecter::_op_cancel(OSDSession* s, std::uint64_t tid, int r, Finisher& done) {
  vesk_assert(initialized);
  std::unique_lock sl(s->lock);
  auto p = s->ops.find(tid);
  if (p == s->ops.end()) {
    ldout(vct, 10) << "op_cancel tid " << tid << " dne in session " << s->osd << dendl;
    return -ENOENT;
  }
  ldout(vct, 10) << "op_cancel tid " << tid << " in session " << s->osd << dendl;
  Op* op = p->second;
  if (op->has_completion()) {
    --num_in_flight;
    // A function or a Context runs in place: it may call back into the
    // engine, so it waits until the caller has let go of every lock.
    done.add([f = std::move(op->onfinish), r]() mutable {
      Op::complete(std::move(f), osd_error_code(r), r);
    });
    // Leaves an empty completion behind, so the op no longer claims to have one once its function
    // has moved into done.
    op->onfinish = Op::OnFinish();
  }
  _op_cancel_map_check(op);
  _finish_op(op, r);
  return 0;
}

int Objecter::_op_cancel(std::uint64_t tid, int r, Finisher& done) {
  ldout(vct, 5) << "_op_cancel: cancelling tid " << tid << " r=" << r << dendl;
  int ret = 0;
start:
  for (auto& [osd, s] : osd_sessions) {
    bool found;
    {
      std::shared_lock sl(s->lock);
      found = s->ops.contains(tid);
    }
    if (found) {
      ret = _op_cancel(s, tid, r, done);
      // The shared lock was dropped before _op_cancel took the exclusive one, and a reply may have
      // finished the op in between. The search then starts over from the first session.
      if (ret == -ENOENT) goto start;
      return ret;
    }
  }
  ldout(vct, 5) << "_op_cancel: tid " << tid << " not found in live sessions" << dendl;
  {
    bool found;
    {
      std::shared_lock sl(homeless_session->lock);
      found = homeless_session->ops.contains(tid);
    }
    if (found) {
      ret = _op_cancel(homeless_session, tid, r, done);
      if (ret == -ENOENT) goto start;
      return ret;
    }
  }
  ldout(vct, 5) << "_op_cancel: tid " << tid << " not found in homeless session" << dendl;
  return ret;
}

int Objecter::op_cancel(std::uint64_t tid, int r) {
  Finisher done;
  unique_lock wl(rwlock);
  const int ret = _op_cancel(tid, r, done);
  wl.unlock();
  done.run();
  return ret;
}

int Objecter::op_cancel(const std::vector<std::uint64_t>& tids, int r) {
  Finisher done;
  // One exclusive lock covers the whole list, and the completions run after it is released, in the
  // order of the cancellations. A tid that is already gone does not stop the rest.
  unique_lock wl(rwlock);
  ldout(vct, 10) << "op_cancel [";
  for (std::size_t i = 0; i < tids.size(); ++i) *_dout << (i ? "," : "") << tids[i];
  *_dout << "]" << dendl;
  for (auto tid : tids) _op_cancel(tid, r, done);
  wl.unlock();
  done.run();
  return 0;
}

void Objecter::_op_timeout(std::uint64_t tid) {
  Finisher done;
  unique_lock wl(rwlock);
  // A shutdown that took the lock first has dropped the op already; the
  // timeout has nothing left to do.
  if (!initialized) return;
  // Needs only the tid: if the op ended before the lock was taken, the search finds nothing and no
  // completion is collected.
  _op_cancel(tid, -ETIMEDOUT, done);
  wl.unlock();
  // Nothing on the timer thread catches, and no caller waits here for what
  // a completion throws: it is logged and dropped.
  try {
    done.run();
  } catch (const std::exception& e) {
    ldout(vct, 0) << "_op_timeout tid " << tid << ": its completion threw: " << e.what() << dendl;
  } catch (...) {
    ldout(vct, 0) << "_op_timeout tid " << tid << ": its completion threw" << dendl;
  }
}

// Cancels the writes registered in the OSD sessions, for one pool or, with -1, for all. The pool
// compared is the target pool after tiering, not the one the caller named. Returns the current
// epoch if anything was cancelled, else epoch_t(-1).
epoch_t Objecter::op_cancel_writes(int r, std::int64_t pool) {
  Finisher done;
  unique_lock wl(rwlock);
  std::vector<std::uint64_t> to_cancel;
  bool found = false;
  for (auto& [osd, s] : osd_sessions) {
    {
      std::shared_lock sl(s->lock);
      for (auto& [tid, op] : s->ops) {
        if ((op->target.flags & VESK_OSD_FLAG_WRITE) &&
            (pool == -1 || op->target.target_oloc.pool == pool)) {
          // Only collected here: _op_cancel takes the same session lock exclusively and erases
          // from s->ops, which would deadlock or break this loop.
          to_cancel.push_back(tid);
        }
      }
    }
    for (auto tid : to_cancel) {
      [[maybe_unused]] const int cancel_result = _op_cancel(s, tid, r, done);
      vesk_assert(cancel_result == 0);
    }
    if (!to_cancel.empty()) {
      found = true;
      to_cancel.clear();
    }
  }
  // Read while rwlock is still held, so the epoch belongs to the map under which the writes were
  // cancelled.
  const epoch_t epoch = osdmap->get_epoch();
  wl.unlock();
  done.run();
  return found ? epoch : static_cast<epoch_t>(-1);
}
