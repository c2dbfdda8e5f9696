/*
 * Holds the parts of a connection that need its mutex: the error, the private-data slot and the
 * peer's addresses. The getters return copies made under the lock, so a later setter does not
 * change what a caller already holds.
 */
#include "msg/Connection.h"

boost::system::error_code Connection::get_error() const {
  std::lock_guard l(lock);
  return error;
}

Connection::priv_ref Connection::get_priv() const {
  std::lock_guard l(lock);
  return priv;
}

void Connection::set_priv(priv_ref p) {
  priv_ref old;
  {
    std::lock_guard l(lock);
    old = std::exchange(priv, std::move(p));
  }
  // The old reference goes outside the lock: its owner's destructor may
  // call back into this connection.
}

entity_addrvec_t Connection::get_peer_addrs() const {
  std::lock_guard l(lock);
  return peer_addrs;
}

void Connection::set_peer(int type, std::int64_t id, const entity_addrvec_t& addrs) {
  {
    std::lock_guard l(lock);
    peer_addrs = addrs;
  }
  // The type is stored last: a reader whose acquire load sees it also sees the id and addresses
  // written before it.
  peer_id.store(id, std::memory_order_release);
  peer_type.store(type, std::memory_order_release);
}

void Connection::set_error(boost::system::error_code ec) {
  std::lock_guard l(lock);
  error = ec;
}

std::ostream& operator<<(std::ostream& out, const Connection& c) {
  return out << "con(" << static_cast<const void*>(&c) << ") "
             << vesk_entity_type_name(static_cast<uint8_t>(c.get_peer_type())) << "."
             << c.get_peer_id() << " " << c.get_peer_addr();
}
