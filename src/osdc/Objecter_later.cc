// OSD commands and object enumeration are not built yet: the
// calls keep their interface and complete with "operation not supported",
// so that callers fail cleanly instead of waiting forever.

#define dout_subsys vesk_subsys_objecter

#include "common/dout.h"
#include "messages/MCommandReply.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

namespace {
bs::error_code not_supported() { return make_error_code(osdc_errc::operation_not_supported); }
}  // namespace

// Commands end in submit_command, so no reply is matched to one here; the message's reference is
// still dropped.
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

// Takes over the caller's reference to c, which must not be used after the call. No tid is handed
// out, so *ptid reads 0; a null ptid is skipped, and a command without onfinish ends silently.
void Objecter::submit_command(CommandOp* c, std::uint64_t* ptid) {
  if (ptid) *ptid = 0;
  if (c->onfinish) {
    // onfinish is moved out before put() below may free c, and deferred so that the handler does
    // not run inside the submitting call.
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
  // Unlike a command's completion, on_finish runs before this call returns; its && signature makes
  // it one-shot, hence the std::move.
  std::move(on_finish)(not_supported(), std::vector<T>(), hobject_t());
}

// The template body lives in this source file, so other sources can link only against the entry
// types instantiated here.
template void Objecter::enumerate_objects<neotalvo::Entry>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(bs::error_code, std::vector<neotalvo::Entry>, hobject_t) &&>);
template void Objecter::enumerate_objects<libtalvo::ListObjectImpl>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(bs::error_code, std::vector<libtalvo::ListObjectImpl>, hobject_t) &&>);
