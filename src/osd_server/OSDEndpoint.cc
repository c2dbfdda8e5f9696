#include "osd_server/OSDEndpoint.h"

#include <cerrno>
#include <random>
#include <string>

#include "msg/Connection.h"
#include "msg/Messenger.h"

namespace vesk::osd_server {

OSDEndpoint::OSDEndpoint(vesk::common::VeskContext* vct, int id, ObjectStore& store,
                         std::size_t max_waiting)
    : Dispatcher(vct),
      id_(id),
      core_(id, store, max_waiting),
      nonce_(static_cast<std::uint32_t>(std::random_device{}()) | 1u) {}

OSDEndpoint::~OSDEndpoint() { down(); }

int OSDEndpoint::up() {
  std::lock_guard l(lock);
  return _up();
}

void OSDEndpoint::down() {
  std::lock_guard l(lock);
  _down();
}

bool OSDEndpoint::is_up() const {
  std::lock_guard l(lock);
  return static_cast<bool>(msgr_);
}

entity_addrvec_t OSDEndpoint::get_addrs() const {
  std::lock_guard l(lock);
  return addrs_;
}

int OSDEndpoint::_up() {
  if (msgr_) return 0;
  std::unique_ptr<Messenger> m(
      Messenger::create(vct, entity_name_t::OSD(id_), "osd." + std::to_string(id_), nonce_));
  if (!m) return -ENOMEM;
  m->set_default_policy(Messenger::Policy::stateless_server(0));
  m->add_dispatcher_tail(this);
  entity_addr_t a;
  if (addrs_.v.empty()) {
    a.parse("127.0.0.1:0");
  } else {
    a = addrs_.v.front();
  }
  int r = m->bind(a);
  if (r == 0) r = m->start();
  if (r < 0) {
    m->shutdown();
    m->wait();
    return r;
  }
  addrs_ = m->get_myaddrs();
  msgr_ = std::move(m);
  return 0;
}

void OSDEndpoint::_down() {
  if (!msgr_) return;
  msgr_->shutdown();
  msgr_->wait();
  msgr_.reset();
  core_.clear_waiters();
}

void OSDEndpoint::apply_map(std::shared_ptr<const MapView> map, bool self_up) {
  std::vector<OSDCore::waiter> ready;
  {
    std::lock_guard l(lock);
    if (!self_up) {
      _down();
    } else {
      _up();
    }
    ready = core_.set_map(std::move(map));
  }
  for (auto& w : ready) serve(w.op, w.peer);
}

bool OSDEndpoint::ms_can_fast_dispatch(const Message* m) const {
  return m->get_type() == VESK_MSG_OSD_OP;
}

void OSDEndpoint::ms_fast_dispatch(Message* m) {
  // Adopts the reference handed over.
  boost::intrusive_ptr<MOSDOp> op(static_cast<MOSDOp*>(m), false);
  auto con = op->get_connection();
  serve(op, con ? con->get_peer_addr() : entity_addr_t{});
}

bool OSDEndpoint::ms_dispatch(Message* m) {
  if (m->get_type() != VESK_MSG_OSD_OP) return false;
  boost::intrusive_ptr<MOSDOp> op(static_cast<MOSDOp*>(m), false);
  auto con = op->get_connection();
  serve(op, con ? con->get_peer_addr() : entity_addr_t{});
  return true;
}

void OSDEndpoint::serve(const boost::intrusive_ptr<MOSDOp>& m, const entity_addr_t& peer) {
  auto out = core_.handle(m, peer);
  auto con = m->get_connection();
  if (!con) return;
  switch (out.what) {
    case OSDCore::action::reply:
      con->send_message2(std::move(out.reply));
      break;
    case OSDCore::action::bad:
      con->mark_down();
      break;
    case OSDCore::action::wait:
    case OSDCore::action::drop:
      break;
  }
}

}  // namespace vesk::osd_server
