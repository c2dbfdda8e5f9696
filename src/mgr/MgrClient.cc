/*
 * Follows the manager map and answers queries about the newest one. Maps come in through
 * ms_dispatch, which replaces the stored epoch, availability and name together under the lock that
 * the getters also take. Connection events are left to other dispatchers.
 */
#include "mgr/MgrClient.h"

#include "common/dout.h"
#include "messages/MMgrMap.h"
#include "messages/mon_messages.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_mgrc
#undef dout_prefix
#define dout_prefix *_dout << "mgrc "

MgrClient::MgrClient(vesk::common::VeskContext* vct, Messenger* m, const MonMap* mm)
    : Dispatcher(vct), msgr(m), monmap(mm) {
  vesk::register_mon_messages();
}

MgrClient::~MgrClient() = default;

void MgrClient::init() {
  std::scoped_lock l(lock);
  ldout(vct, 10) << "init" << dendl;
  initialized = true;
}

void MgrClient::shutdown() {
  std::scoped_lock l(lock);
  ldout(vct, 10) << "shutdown" << dendl;
  initialized = false;
}

std::uint32_t MgrClient::get_map_epoch() const {
  std::scoped_lock l(lock);
  return map_epoch;
}

bool MgrClient::have_active_mgr() const {
  std::scoped_lock l(lock);
  return available;
}

bool MgrClient::ms_dispatch(Message* m) {
  if (m->get_type() != VESK_MSG_MGR_MAP) return false;
  // Takes over the caller's reference, so every return below releases the message. The type test
  // must come first: a message passed on with false still belongs to the caller.
  Message::ref ref(m, false);
  auto* mm = static_cast<MMgrMap*>(m);
  std::scoped_lock l(lock);
  // With epoch 5 stored, maps 4 and 5 are consumed without effect and 6 is taken.
  if (mm->epoch <= map_epoch) return true;
  ldout(vct, 10) << "got " << *mm << dendl;
  map_epoch = mm->epoch;
  available = mm->available;
  active_name = mm->active_name;
  return true;
}

bool MgrClient::ms_handle_reset(Connection*) { return false; }
void MgrClient::ms_handle_remote_reset(Connection*) {}
bool MgrClient::ms_handle_refused(Connection*) { return false; }
