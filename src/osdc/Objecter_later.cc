// Watch/notify, OSD commands and object enumeration are not built yet: the
// calls keep their interface and complete with "operation not supported",
// so that callers fail cleanly instead of waiting forever.

#define dout_subsys vesk_subsys_objecter

#include "common/dout.h"
#include "messages/MCommandReply.h"
#include "messages/MWatchNotify.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

namespace {
bs::error_code not_supported() { return make_error_code(osdc_errc::operation_not_supported); }
}  // namespace

void Objecter::LingerOp::finished_async() {
  std::unique_lock l(watch_lock);
  vesk_assert(!watch_pending_async.empty());
  watch_pending_async.pop_front();
}

Objecter::LingerOp* Objecter::linger_register(const object_t& oid, const object_locator_t& oloc,
                                              int flags) {
  unique_lock l(rwlock);
  auto* info = new LingerOp(this, ++max_linger_id);
  info->target.base_oid = oid;
  info->target.base_oloc = oloc;
  if (info->target.base_oloc.key == oid.name) info->target.base_oloc.key.clear();
  info->target.flags = flags;
  info->confirmed_at = vesk::coarse_mono_clock::now();
  info->get();  // the caller's reference
  ldout(vct, 10) << "linger_register info " << info << " linger_id " << info->linger_id
                 << " cookie " << info->get_cookie() << dendl;
  linger_ops[info->linger_id] = info;
  linger_ops_set.insert(info);
  return info;
}

std::uint64_t Objecter::linger_watch(LingerOp* info, ObjectOperation& op, const SnapContext&,
                                     vesk::real_clock::time_point, vesk::buffer::list&,
                                     std::unique_ptr<LingerCompletion> ctx, version_t*) {
  op.clear();
  if (ctx) LingerCompletion::defer(std::move(ctx), not_supported(), vesk::buffer::list());
  return info->linger_id;
}

std::uint64_t Objecter::linger_notify(LingerOp* info, ObjectOperation& op, snapid_t,
                                      vesk::buffer::list&, std::unique_ptr<LingerCompletion> onack,
                                      version_t*) {
  op.clear();
  if (onack) LingerCompletion::defer(std::move(onack), not_supported(), vesk::buffer::list());
  std::unique_ptr<LingerCompletion> done;
  {
    std::unique_lock wl(info->watch_lock);
    done = std::move(info->on_notify_done);
  }
  if (done) LingerCompletion::defer(std::move(done), not_supported(), vesk::buffer::list());
  return info->linger_id;
}

std::expected<std::chrono::nanoseconds, bs::error_code> Objecter::linger_check(LingerOp*) {
  return std::unexpected(not_supported());
}

void Objecter::linger_cancel(LingerOp* info) {
  unique_lock wl(rwlock);
  _linger_cancel(info);
  info->put();
}

void Objecter::_linger_cancel(LingerOp* info) {
  ldout(vct, 20) << "_linger_cancel linger_id=" << info->linger_id << dendl;
  if (info->cancelled) return;
  if (OSDSession* s = info->session) {
    std::unique_lock sl(s->lock);
    _session_linger_op_remove(s, info);
  }
  linger_ops.erase(info->linger_id);
  linger_ops_set.erase(info);
  info->cancelled = true;
  info->put();
}

void Objecter::_send_linger(LingerOp*, shunique_lock&) {}

void Objecter::_send_linger_ping(LingerOp*) {}

void Objecter::_cancel_linger_op(Op* op) {
  ldout(vct, 15) << "cancel_op " << op->tid << dendl;
  // The engine's own registration ops are finished without their completion.
  op->onfinish = Op::OnFinish();
  _finish_op(op, 0);
}

void Objecter::handle_watch_notify(MWatchNotify*) {}

void Objecter::handle_command_reply(MCommandReply* m) { m->put(); }

void Objecter::osd_command(int osd, std::vector<std::string> cmd, vesk::buffer::list inbl,
                           std::uint64_t* ptid, std::unique_ptr<CommandCompletion> onfinish) {
  vesk_assert(osd >= 0);
  submit_command(new CommandOp(osd, std::move(cmd), std::move(inbl), std::move(onfinish)), ptid);
}

void Objecter::pg_command(pg_t pgid, std::vector<std::string> cmd, vesk::buffer::list inbl,
                          std::uint64_t* ptid, std::unique_ptr<CommandCompletion> onfinish) {
  submit_command(new CommandOp(pgid, std::move(cmd), std::move(inbl), std::move(onfinish)), ptid);
}

void Objecter::submit_command(CommandOp* c, std::uint64_t* ptid) {
  if (ptid) *ptid = 0;
  if (c->onfinish) {
    CommandCompletion::defer(std::move(c->onfinish), not_supported(), std::string(),
                             vesk::buffer::list());
  }
  c->put();
}

void Objecter::_send_command(CommandOp*) {}

hobject_t Objecter::enumerate_objects_begin() { return hobject_t(); }

hobject_t Objecter::enumerate_objects_end() { return hobject_t::get_max(); }

template <typename T>
void Objecter::enumerate_objects(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t,
    const vesk::buffer::list&,
    fu2::unique_function<void(bs::error_code, std::vector<T>, hobject_t) &&> on_finish) {
  std::move(on_finish)(not_supported(), std::vector<T>(), hobject_t());
}

template void Objecter::enumerate_objects<neotalvo::Entry>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(bs::error_code, std::vector<neotalvo::Entry>, hobject_t) &&>);
template void Objecter::enumerate_objects<libtalvo::ListObjectImpl>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(bs::error_code, std::vector<libtalvo::ListObjectImpl>, hobject_t) &&>);
