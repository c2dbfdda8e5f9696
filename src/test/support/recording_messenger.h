// A messenger for engine unit tests that never touches the network: the
// connections it hands out keep every message sent on them, so a test can
// read what the engine sent and answer it through the dispatcher.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "messages/MOSDOp.h"
#include "msg/Messenger.h"
#include "test/osdmap/map_builder.h"

namespace vesk::test {

// A connection that keeps what is sent on it.
class RecordingConnection final : public Connection {
 public:
  explicit RecordingConnection(Messenger* m) : Connection(m) {}
  RecordingConnection(Messenger* m, int type, const entity_addrvec_t& addrs, std::int64_t id)
      : Connection(m) {
    set_peer(type, id, addrs);
  }
  // Takes the caller's reference to m.
  void send_message(Message* m) override {
    std::scoped_lock l(lock);
    sent.emplace_back(m, false);
  }
  void mark_down() override { down = true; }
  bool is_connected() const override { return !down; }

  // The OSD requests sent, oldest first.
  std::vector<boost::intrusive_ptr<MOSDOp>> ops() {
    std::scoped_lock l(lock);
    std::vector<boost::intrusive_ptr<MOSDOp>> v;
    for (auto& m : sent) {
      if (m->get_type() == VESK_MSG_OSD_OP) v.emplace_back(static_cast<MOSDOp*>(m.get()));
    }
    return v;
  }
  // The newest OSD request sent, or null.
  boost::intrusive_ptr<MOSDOp> last() {
    std::scoped_lock l(lock);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if ((*it)->get_type() == VESK_MSG_OSD_OP) return static_cast<MOSDOp*>(it->get());
    }
    return nullptr;
  }
  std::size_t count() {
    std::scoped_lock l(lock);
    return sent.size();
  }
  // Everything sent since the last take.
  std::vector<Message::ref> take() {
    std::scoped_lock l(lock);
    return std::exchange(sent, {});
  }

  std::mutex lock;
  std::vector<Message::ref> sent;  // guarded by lock
  std::atomic<bool> down{false};
};

// Hands out recording connections; a connection to the address of an OSD of
// the hand-built maps (test_map::osd_addr) carries that OSD's id as its
// peer id, any other -1.
class RecordingMessenger final : public Messenger {
 public:
  explicit RecordingMessenger(vesk::common::VeskContext* vct)
      : Messenger(vct, entity_name_t(VESK_ENTITY_TYPE_CLIENT, 4242), "recording", 1) {}
  void ready() override {}
  int bind(const entity_addr_t&) override { return 0; }
  int start() override { return 0; }
  void shutdown() override {}
  void wait() override {}
  ConnectionRef connect_to(int peer_type, const entity_addrvec_t& addrs) override {
    std::scoped_lock l(lock);
    std::int64_t id = -1;
    for (int i = 0; i < 64; ++i) {
      if (addrs == test_map::osd_addr(i)) id = i;
    }
    auto c = boost::intrusive_ptr<RecordingConnection>(
        new RecordingConnection(this, peer_type, addrs, id), false);
    cons.push_back(c);
    return c;
  }
  // The newest connection to osd, or null.
  boost::intrusive_ptr<RecordingConnection> con(int osd) {
    std::scoped_lock l(lock);
    for (auto it = cons.rbegin(); it != cons.rend(); ++it) {
      if ((*it)->get_peer_id() == osd) return *it;
    }
    return nullptr;
  }
  // The newest connection to anyone, or null.
  boost::intrusive_ptr<RecordingConnection> newest() {
    std::scoped_lock l(lock);
    return cons.empty() ? nullptr : cons.back();
  }
  std::size_t connections() {
    std::scoped_lock l(lock);
    return cons.size();
  }

  std::mutex lock;
  std::vector<boost::intrusive_ptr<RecordingConnection>> cons;  // guarded by lock
};

}  // namespace vesk::test
