// Peers for the monitor client's tests: loopback ports that refuse
// connections or take them and never answer, and a monitor of our own
// messenger that authenticates clients and answers as a test tells it to.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "messages/MAuth.h"
#include "messages/MConfig.h"
#include "messages/MMonMap.h"
#include "mon/MonMap.h"
#include "test/msg/msgr_test_util.h"

namespace monc_test {

// A loopback port of its own, closed with the object; `port` is 0 when it
// could not be set up.
struct LoopbackPort {
  int fd = -1;
  int port = 0;
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && (!listening || ::listen(fd, 8) == 0) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  ~LoopbackPort() { ::close(fd); }
};

// Bound but not listening: connecting to it is refused.
struct ClosedPort : LoopbackPort {
  ClosedPort() : LoopbackPort(false) {}
};

// Listening: the kernel completes connections from the backlog, and nothing
// ever says a word on them.
struct SilentPort : LoopbackPort {
  SilentPort() : LoopbackPort(true) {}
};

// A monitor that answers authentication and then sends a map: a good one
// (naming only itself) with the configuration, or one of the bad kinds; or
// that refuses the session.
class FakeMon : public Dispatcher {
 public:
  enum class map_kind { good, undecodable, no_monitors };
  struct answers {
    map_kind kind = map_kind::good;
    std::string name = "a";                     // its own name in a good map
    std::string refusal;                        // set: the session is refused with this status
    std::map<std::string, std::string> config;  // handed out after a good map
  };

  FakeMon(const std::string& keyring, answers a) : Dispatcher(nullptr), kind(a.kind), said(std::move(a)) {
    ctx = msgr_test::make_context(VESK_ENTITY_TYPE_MON, keyring);
    msgr.reset(Messenger::create(ctx.get(), entity_name_t::MON(0), "mon", 0));
    msgr->set_default_policy(Messenger::Policy::stateless_server(0));
    entity_addr_t ea;
    EXPECT_TRUE(ea.parse("127.0.0.1:0"));
    EXPECT_EQ(msgr->bind(ea), 0);
    msgr->add_dispatcher_tail(this);
    msgr->start();
  }
  FakeMon(const std::string& keyring, map_kind k) : FakeMon(keyring, answers{k, "a", {}, {}}) {}
  ~FakeMon() override {
    msgr->shutdown();
    msgr->wait();
  }
  std::string addr() const {
    const auto a = msgr->get_myaddr();
    return fmt::format("127.0.0.1:{}", a.get_port());
  }
  entity_addr_t entity_addr() const {
    entity_addr_t a;
    EXPECT_TRUE(a.parse(addr().c_str()));
    return a;
  }

  bool ms_dispatch(Message* m) override {
    Message::ref r(m, false);
    if (m->get_type() != VESK_MSG_AUTH) return true;
    ++auths;
    auto con = m->get_connection();
    if (!said.refusal.empty()) {
      con->send_message2(vesk::make_message<MAuthReply>(-EPERM, 0, said.refusal));
      return true;
    }
    con->send_message2(vesk::make_message<MAuthReply>(0, 4242, "ok"));
    vesk::buffer::list bl;
    MonMap map;
    map.epoch = 1;
    map.fsid = uuid_d::generate_random();
    switch (kind) {
      case map_kind::good:
        map.mons.emplace_back(said.name, addr());
        map.encode(bl);
        break;
      case map_kind::undecodable:
        map.mons.emplace_back(said.name, addr());
        map.encode(bl);
        bl.clear();
        bl.append(std::string(7, '\xee'));  // a cut-off, garbled map
        break;
      case map_kind::no_monitors: map.encode(bl); break;
    }
    con->send_message2(vesk::make_message<MMonMap>(std::move(bl)));
    if (kind == map_kind::good) con->send_message2(vesk::make_message<MConfig>(said.config));
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

  const map_kind kind;
  std::atomic<int> auths{0};

 private:
  const answers said;
  msgr_test::context_ref ctx;
  std::unique_ptr<Messenger> msgr;
};

}  // namespace monc_test
