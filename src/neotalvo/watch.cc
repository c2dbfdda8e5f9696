// Watch, unwatch, notify and notify acknowledgement. The engine's linger
// operations keep watches alive and deliver their events; this file builds
// the sub-operations and joins a notify's two results.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>

#include "common/config.h"
#include "common/vesk_context.h"
#include "include/encoding.h"
#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "osdc/Objecter.h"

namespace bs = boost::system;

namespace neotalvo {

namespace {

// A cookie that names no live watch: it was released by unwatch, or never
// came from watch.
bs::error_code no_such_watch() { return bs::errc::make_error_code(bs::errc::bad_file_descriptor); }

// The engine took no completion: it has shut down (or the record was
// cancelled under us), and nothing else would ever complete the caller.
bs::error_code engine_refused() { return {ESHUTDOWN, bs::generic_category()}; }

// Clamped into the 32-bit field rather than cut, so that a long timeout
// never wraps into a short one.
template <typename Rep, typename Period>
std::uint32_t saturate_u32(std::chrono::duration<Rep, Period> d) {
  if (d.count() <= 0) return 0;
  using wide = std::chrono::duration<std::uint64_t, Period>;
  const std::uint64_t v = std::chrono::duration_cast<wide>(d).count();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

object_locator_t pool_locator(std::int64_t pool, std::optional<std::string_view> ns,
                              std::optional<std::string_view> key) {
  object_locator_t l(pool);
  if (ns) l.name_space.assign(*ns);
  if (key) l.key.assign(*key);
  return l;
}

OSDOp& add_watch_op(ObjectOperation& op, std::uint64_t cookie, std::uint8_t what,
                    std::uint32_t timeout) {
  OSDOp& w = op.add_op(VESK_OSD_OP_WATCH);
  w.op.watch.cookie = cookie;
  w.op.watch.ver = 0;
  w.op.watch.op = what;
  w.op.watch.gen = 0;
  w.op.watch.timeout = timeout;
  return w;
}

void start_watch(detail::Client& cl, TALVO::executor_type ex, const object_t& oid,
                 const object_locator_t& loc, const SnapContext& snapc,
                 std::optional<std::chrono::seconds> timeout, TALVO::WatchCB&& cb,
                 std::unique_ptr<TALVO::WatchComp> c) {
  Objecter* engine = cl.engine;
  Objecter::LingerOp* info = engine->linger_register(oid, loc, 0);
  const std::uint64_t cookie = info->get_cookie();
  info->handle = std::move(cb);
  cb = nullptr;

  ObjectOperation op;
  add_watch_op(op, cookie, VESK_OSD_WATCH_OP_WATCH, timeout ? saturate_u32(*timeout) : 0);

  auto reg = Objecter::LingerCompletion::make(
      ex, [c = std::move(c), cookie](bs::error_code ec, vesk::buffer::list) mutable {
        TALVO::WatchComp::dispatch(std::move(c), ec, cookie);
      });
  vesk::buffer::list none;
  engine->linger_watch(info, op, snapc, vesk::real_clock::now(), none, std::move(reg), nullptr);
  if (reg) {
    engine->linger_cancel(info);
    Objecter::LingerCompletion::post(std::move(reg), engine_refused(), vesk::buffer::list());
    return;
  }
  // From here on the cookie names the watch and the engine's registry owns
  // it: unwatch cancels it by cookie, and a shutdown frees it even when the
  // caller never unwatches.
  info->put();
}

void start_unwatch(detail::Client& cl, TALVO::executor_type ex, std::uint64_t cookie,
                   const object_locator_t& loc, const SnapContext& snapc,
                   std::unique_ptr<TALVO::SimpleOpComp> c) {
  Objecter* engine = cl.engine;
  // Looked up, never trusted: a stale cookie must not reach freed memory.
  auto info = engine->linger_by_cookie(cookie);
  if (!info) {
    TALVO::SimpleOpComp::post(std::move(c), no_such_watch());
    return;
  }
  ObjectOperation op;
  add_watch_op(op, cookie, VESK_OSD_WATCH_OP_UNWATCH, 0);
  // Runs on the caller's executor, possibly after the engine has gone (its
  // shutdown has then cancelled the watch already).
  auto done = Objecter::OpCompletion::make(
      ex, [engine, gate = engine->gate, cookie, c = std::move(c)](bs::error_code ec) mutable {
        if (Objecter::GatePass pass(gate); pass) engine->linger_cancel_by_cookie(cookie);
        TALVO::SimpleOpComp::dispatch(std::move(c), ec);
      });
  engine->submit_write(info->target.base_oid, loc, std::move(op), snapc, vesk::real_clock::now(),
                       0, std::move(done), nullptr, osd_reqid_t{});
}

}  // namespace

// Joins the two results of a notify: the OSD's acceptance (the ack) and its
// notify-complete event (the finish). Every step runs on strand.
class NotifyHandler : public std::enable_shared_from_this<NotifyHandler> {
 public:
  NotifyHandler(boost::asio::io_context& ioctx, Objecter* engine, Objecter::LingerOp* linger_op,
                std::unique_ptr<TALVO::NotifyComp> completion)
      : strand(ioctx),
        engine(engine),
        gate(engine->gate),
        linger_op(linger_op),
        completion(std::move(completion)) {}

  void handle_ack(bs::error_code ec, vesk::buffer::list&&) {
    boost::asio::post(strand, [self = shared_from_this(), ec] {
      self->ack_seen = true;
      self->maybe_cleanup(ec);
    });
  }

  void operator()(bs::error_code ec, vesk::buffer::list&& bl) {
    boost::asio::post(strand, [self = shared_from_this(), ec, bl = std::move(bl)]() mutable {
      self->finish_seen = true;
      self->reply = std::move(bl);
      self->maybe_cleanup(ec);
    });
  }

 private:
  void maybe_cleanup(bs::error_code ec) {
    if (!first_error && ec.value() != 0) first_error = ec;
    if (!completion) return;
    if ((ack_seen && finish_seen) || first_error) {
      // The engine may have shut down, and be gone; its shutdown has then
      // cancelled the linger op, and only our reference is left to drop.
      if (Objecter::GatePass pass(gate); pass) {
        engine->linger_cancel(linger_op);
      } else {
        linger_op->put();
      }
      linger_op = nullptr;
      TALVO::NotifyComp::dispatch(std::move(completion), first_error, std::move(reply));
    }
  }

  boost::asio::io_context::strand strand;
  Objecter* engine;
  std::shared_ptr<Objecter::Gate> gate;
  Objecter::LingerOp* linger_op;  // our reference, until the notify ends
  std::unique_ptr<TALVO::NotifyComp> completion;
  bool ack_seen = false;
  bool finish_seen = false;
  bs::error_code first_error;
  vesk::buffer::list reply;
};

namespace {

void start_notify(detail::Client& cl, TALVO::executor_type ex, const object_t& oid,
                  const object_locator_t& loc, snapid_t snap, vesk::buffer::list&& bl,
                  std::optional<std::chrono::milliseconds> timeout,
                  std::unique_ptr<TALVO::NotifyComp> c) {
  Objecter* engine = cl.engine;
  Objecter::LingerOp* info = engine->linger_register(oid, loc, 0);
  auto nh = std::make_shared<NotifyHandler>(cl.ioctx, engine, info, std::move(c));
  {
    std::unique_lock wl(info->watch_lock);
    info->on_notify_done = Objecter::LingerCompletion::make(
        ex, [nh](bs::error_code ec, vesk::buffer::list bl) { (*nh)(ec, std::move(bl)); });
  }

  // Milliseconds on both sides: the caller's timeout and the configured
  // default alike.
  const std::uint32_t ms =
      timeout ? saturate_u32(*timeout)
              : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                    cl.context->_conf.get_val<std::uint64_t>("client_notify_timeout"),
                    std::numeric_limits<std::uint32_t>::max()));
  vesk::buffer::list in;
  vesk::encode(std::uint32_t{1}, in);
  vesk::encode(ms, in);
  vesk::encode(static_cast<std::uint32_t>(bl.length()), in);
  in.claim_append(bl);

  ObjectOperation op;
  OSDOp& n = op.add_op(VESK_OSD_OP_NOTIFY);
  n.op.notify.cookie = info->get_cookie();
  n.indata = in;

  auto ack = Objecter::LingerCompletion::make(
      ex, [nh](bs::error_code ec, vesk::buffer::list bl) { nh->handle_ack(ec, std::move(bl)); });
  engine->linger_notify(info, op, snap, in, std::move(ack), nullptr);
  if (ack) {
    // Out of the registry, which nothing else would empty; the handler keeps
    // a reference of its own to drop when it ends.
    info->get();
    engine->linger_cancel(info);
    Objecter::LingerCompletion::post(std::move(ack), engine_refused(), vesk::buffer::list());
  }
}

void start_notify_ack(detail::Client& cl, const object_t& oid, const object_locator_t& loc,
                      snapid_t snap, std::uint64_t notify_id, std::uint64_t cookie,
                      vesk::buffer::list&& bl, std::unique_ptr<TALVO::SimpleOpComp> c) {
  ObjectOperation op;
  OSDOp& a = op.add_op(VESK_OSD_OP_NOTIFY_ACK);
  vesk::encode(notify_id, a.indata);
  vesk::encode(cookie, a.indata);
  vesk::encode(static_cast<std::uint32_t>(bl.length()), a.indata);
  a.indata.claim_append(bl);
  cl.engine->read(oid, loc, std::move(op), snap, nullptr, 0, std::move(c), nullptr, nullptr, 0,
                  nullptr);
}

}  // namespace

void TALVO::watch(const Object& o, const IOContext& ioc, std::optional<std::chrono::seconds> timeout,
                  WatchCB&& cb, std::unique_ptr<WatchComp> c) {
  start_watch(*impl, get_executor(), object_t(o.name), ioc.locator, ioc.snap_context, timeout,
              std::move(cb), std::move(c));
}

void TALVO::watch(const Object& o, std::int64_t pool, std::optional<std::chrono::seconds> timeout,
                  WatchCB&& cb, std::unique_ptr<WatchComp> c, std::optional<std::string_view> ns,
                  std::optional<std::string_view> key) {
  start_watch(*impl, get_executor(), object_t(o.name), pool_locator(pool, ns, key), SnapContext(),
              timeout, std::move(cb), std::move(c));
}

void TALVO::unwatch(std::uint64_t cookie, const IOContext& ioc, std::unique_ptr<SimpleOpComp> c) {
  start_unwatch(*impl, get_executor(), cookie, ioc.locator, ioc.snap_context, std::move(c));
}

void TALVO::unwatch(std::uint64_t cookie, std::int64_t pool, std::unique_ptr<SimpleOpComp> c,
                    std::optional<std::string_view> ns, std::optional<std::string_view> key) {
  start_unwatch(*impl, get_executor(), cookie, pool_locator(pool, ns, key), SnapContext(),
                std::move(c));
}

bs::result<std::chrono::nanoseconds> TALVO::watch_check(std::uint64_t cookie) {
  auto info = impl->engine->linger_by_cookie(cookie);
  if (!info) return no_such_watch();
  return impl->engine->linger_check(info.get());
}

void TALVO::flush_watch(std::unique_ptr<FlushWatchComp> c) {
  // Queued behind the events already on the strand; posted from there, so
  // never run inside this call.
  boost::asio::defer(impl->engine->watch_strand,
                     [c = std::move(c)]() mutable { FlushWatchComp::post(std::move(c)); });
}

void TALVO::notify(const Object& o, const IOContext& ioc, vesk::buffer::list&& bl,
                   std::optional<std::chrono::milliseconds> timeout, std::unique_ptr<NotifyComp> c) {
  start_notify(*impl, get_executor(), object_t(o.name), ioc.locator, ioc.read_snapshot,
               std::move(bl), timeout, std::move(c));
}

void TALVO::notify(const Object& o, std::int64_t pool, vesk::buffer::list&& bl,
                   std::optional<std::chrono::milliseconds> timeout, std::unique_ptr<NotifyComp> c,
                   std::optional<std::string_view> ns, std::optional<std::string_view> key) {
  start_notify(*impl, get_executor(), object_t(o.name), pool_locator(pool, ns, key), vesk::head,
               std::move(bl), timeout, std::move(c));
}

void TALVO::notify_ack(const Object& o, const IOContext& ioc, std::uint64_t notify_id,
                       std::uint64_t cookie, vesk::buffer::list&& bl,
                       std::unique_ptr<SimpleOpComp> c) {
  start_notify_ack(*impl, object_t(o.name), ioc.locator, ioc.read_snapshot, notify_id, cookie,
                   std::move(bl), std::move(c));
}

void TALVO::notify_ack(const Object& o, std::int64_t pool, std::uint64_t notify_id,
                       std::uint64_t cookie, vesk::buffer::list&& bl,
                       std::unique_ptr<SimpleOpComp> c, std::optional<std::string_view> ns,
                       std::optional<std::string_view> key) {
  start_notify_ack(*impl, object_t(o.name), pool_locator(pool, ns, key), vesk::head, notify_id,
                   cookie, std::move(bl), std::move(c));
}

bs::error_code decode_notify_replies(const vesk::buffer::list& bl, NotifyReplies* out) {
  NotifyReplies r;
  try {
    auto p = bl.cbegin();
    std::uint32_t n;
    vesk::decode(n, p);
    // Each entry takes at least 20 bytes: a count beyond what is left is a
    // lie, and must not size an allocation.
    if (n > p.get_remaining() / 20) throw vesk::buffer::malformed_input("notify reply count");
    r.acks.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint64_t gid, cookie;
      vesk::buffer::list reply;
      vesk::decode(gid, p);
      vesk::decode(cookie, p);
      vesk::decode(reply, p);
      r.acks.emplace_back(gid, cookie, std::move(reply));
    }
    std::uint32_t m;
    vesk::decode(m, p);
    if (m > p.get_remaining() / 16) throw vesk::buffer::malformed_input("notify missed count");
    r.missed.reserve(m);
    for (std::uint32_t i = 0; i < m; ++i) {
      std::uint64_t gid, cookie;
      vesk::decode(gid, p);
      vesk::decode(cookie, p);
      r.missed.emplace_back(gid, cookie);
    }
  } catch (const vesk::buffer::error& e) {
    *out = NotifyReplies();
    return e.code();
  }
  *out = std::move(r);
  return {};
}

}  // namespace neotalvo
