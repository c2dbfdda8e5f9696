// Keeps the messenger's identity, policies and dispatcher lists, and hands messages and connection
// events to the dispatchers. Name, addresses and policies change under one mutex. The dispatcher
// lists are immutable versions: an addition copies the current one, changes the copy and publishes
// it, so deliveries walk a list without a lock. Some deliveries stop at the first dispatcher that
// claims the message or event, others reach the whole list.
#define dout_subsys vesk_subsys_ms

#include "msg/Messenger.h"

#include <random>

#include "common/dout.h"

#undef dout_prefix
#define dout_prefix *_dout << "-- " << get_lname() << " "

namespace {
std::uint32_t pick_nonce(std::uint64_t n) {
  if (n) return static_cast<std::uint32_t>(n);
  std::random_device rd;
  // Zero is drawn again, because a nonce of 0 is the request for a random one.
  std::uint32_t v = 0;
  while (v == 0) v = rd();
  return v;
}
}  // namespace

Messenger::Messenger(vesk::common::VeskContext* vct, const entity_name_t& name, std::string lname,
                     std::uint64_t nonce)
    : vct(vct),
      lname(std::move(lname)),
      nonce(pick_nonce(nonce)),
      dlists(nullptr),
      my_type(name.type),
      my_num(name.num) {
  // An empty version is published at once, since lists() dereferences the pointer without a null
  // check.
  dversions.push_back(std::make_unique<dispatch_lists>());
  dlists.store(dversions.back().get(), std::memory_order_release);
}

Messenger::~Messenger() = default;

entity_name_t Messenger::get_myname() const {
  return {my_type.load(std::memory_order_acquire), my_num.load(std::memory_order_acquire)};
}

void Messenger::set_myname(const entity_name_t& n) {
  std::lock_guard l(lock);
  // The number goes first and the type last, while get_myname() loads them in the opposite order
  // without the lock. A reader that sees the new type therefore sees the new number too; it may
  // still pair the new number with the old type.
  my_num.store(n.num, std::memory_order_release);
  my_type.store(n.type, std::memory_order_release);
}

entity_addrvec_t Messenger::get_myaddrs() const {
  std::lock_guard l(lock);
  return my_addrs;
}

void Messenger::set_myaddrs(const entity_addrvec_t& a) {
  std::lock_guard l(lock);
  my_addrs = a;
}

void Messenger::set_default_policy(const Policy& p) {
  std::lock_guard l(lock);
  default_policy = p;
}

void Messenger::set_policy(int peer_type, const Policy& p) {
  std::lock_guard l(lock);
  policies[peer_type] = p;
}

Messenger::Policy Messenger::get_default_policy() const {
  std::lock_guard l(lock);
  return default_policy;
}

Messenger::Policy Messenger::get_policy(int peer_type) const {
  std::lock_guard l(lock);
  auto i = policies.find(peer_type);
  return i == policies.end() ? default_policy : i->second;
}

void Messenger::add_dispatcher(Dispatcher* d, bool head) {
  bool first;
  {
    std::lock_guard l(dispatch_lock);
    // Threads may be walking the current version, so the change is made on a copy. With {A, B} in
    // place, adding C at the head publishes {C, A, B}.
    auto n = std::make_unique<dispatch_lists>(lists());
    first = n->all.empty();
    n->all.insert(head ? n->all.begin() : n->all.end(), d);
    // Asked once, here: a later change of the dispatcher's answer does not move it into or out of
    // the fast list.
    if (d->ms_can_fast_dispatch_any()) n->fast.insert(head ? n->fast.begin() : n->fast.end(), d);
    dlists.store(n.get(), std::memory_order_release);
    dversions.push_back(std::move(n));
  }
  // Called after dispatch_lock is released and the new list is published, so that ready() may
  // start a thread that already finds the dispatcher.
  if (first) ready();
}

void Messenger::add_dispatcher_head(Dispatcher* d) { add_dispatcher(d, true); }
void Messenger::add_dispatcher_tail(Dispatcher* d) { add_dispatcher(d, false); }

bool Messenger::ms_can_fast_dispatch(const Message::ref& m) const {
  const Message::const_ref cm(m);
  for (Dispatcher* d : lists().fast)
    if (d->ms_can_fast_dispatch2(cm)) return true;
  return false;
}

// Call only after ms_can_fast_dispatch() returned true for m: the dispatchers are asked again, and
// the process aborts if none accepts.
void Messenger::ms_fast_dispatch(const Message::ref& m) {
  const Message::const_ref cm(m);
  for (Dispatcher* d : lists().fast) {
    if (d->ms_can_fast_dispatch2(cm)) {
      d->ms_fast_dispatch2(m);
      return;
    }
  }
  vesk_abort_msg("fast dispatch of a message that no dispatcher takes");
}

void Messenger::ms_fast_preprocess(const Message::ref& m) {
  for (Dispatcher* d : lists().fast) d->ms_fast_preprocess2(m);
}

void Messenger::ms_deliver_dispatch(const Message::ref& m) {
  for (Dispatcher* d : lists().all)
    if (d->ms_dispatch2(m)) return;
  ldout(vct, 0) << "ms_deliver_dispatch: unhandled message " << *m << " from "
                << entity_name_t(m->get_source_name().type, m->get_source_name().num) << dendl;
}

void Messenger::ms_deliver_handle_connect(Connection* con) {
  for (Dispatcher* d : lists().all) d->ms_handle_connect(con);
}
void Messenger::ms_deliver_handle_fast_connect(Connection* con) {
  for (Dispatcher* d : lists().fast) d->ms_handle_fast_connect(con);
}
void Messenger::ms_deliver_handle_accept(Connection* con) {
  for (Dispatcher* d : lists().all) d->ms_handle_accept(con);
}
void Messenger::ms_deliver_handle_fast_accept(Connection* con) {
  for (Dispatcher* d : lists().fast) d->ms_handle_fast_accept(con);
}
void Messenger::ms_deliver_handle_reset(Connection* con) {
  for (Dispatcher* d : lists().all)
    if (d->ms_handle_reset(con)) return;
}
void Messenger::ms_deliver_handle_remote_reset(Connection* con) {
  for (Dispatcher* d : lists().all) d->ms_handle_remote_reset(con);
}
void Messenger::ms_deliver_handle_refused(Connection* con) {
  for (Dispatcher* d : lists().all)
    if (d->ms_handle_refused(con)) return;
}
int Messenger::ms_deliver_handle_authentication(Connection* con) {
  for (Dispatcher* d : lists().all) {
    // Only a negative answer ends the round: answers 1, 0 give 0, while 1, -13 give -13 and later
    // dispatchers are not asked.
    const int r = d->ms_handle_authentication(con);
    if (r < 0) return r;
  }
  return 0;
}
