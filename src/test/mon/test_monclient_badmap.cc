// Fetching the monitor map and configuration from monitors that authenticate
// the client and then send a monitor map that is of no use: the client ends
// that session and tries the next monitor, and fails with -EBADMSG once every
// monitor did so, within seconds rather than after the mount timeout.
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "messages/MAuth.h"
#include "messages/MConfig.h"
#include "messages/MMonMap.h"
#include "mon/MonClient.h"
#include "mon/MonMap.h"
#include "test/msg/msgr_test_util.h"

namespace {

using namespace msgr_test;

// A monitor that answers authentication and then sends a map: a good one
// (naming only itself) with the configuration, or one of the bad kinds.
class FakeMon : public Dispatcher {
 public:
  enum class map_kind { good, undecodable, no_monitors };

  FakeMon(const std::string& keyring, map_kind kind) : Dispatcher(nullptr), kind(kind) {
    ctx = make_context(VESK_ENTITY_TYPE_MON, keyring);
    msgr.reset(Messenger::create(ctx.get(), entity_name_t::MON(0), "mon", 0));
    msgr->set_default_policy(Messenger::Policy::stateless_server(0));
    entity_addr_t a;
    EXPECT_TRUE(a.parse("127.0.0.1:0"));
    EXPECT_EQ(msgr->bind(a), 0);
    msgr->add_dispatcher_tail(this);
    msgr->start();
  }
  ~FakeMon() override {
    msgr->shutdown();
    msgr->wait();
  }
  std::string addr() const {
    const auto a = msgr->get_myaddr();
    return fmt::format("127.0.0.1:{}", a.get_port());
  }

  bool ms_dispatch(Message* m) override {
    Message::ref r(m, false);
    if (m->get_type() != VESK_MSG_AUTH) return true;
    ++auths;
    auto con = m->get_connection();
    con->send_message2(vesk::make_message<MAuthReply>(0, 4242, "ok"));
    vesk::buffer::list bl;
    MonMap map;
    map.epoch = 1;
    map.fsid = uuid_d::generate_random();
    switch (kind) {
      case map_kind::good:
        map.mons.emplace_back("a", addr());
        map.encode(bl);
        break;
      case map_kind::undecodable:
        map.mons.emplace_back("a", addr());
        map.encode(bl);
        bl.clear();
        bl.append(std::string(7, '\xee'));  // a cut-off, garbled map
        break;
      case map_kind::no_monitors: map.encode(bl); break;
    }
    con->send_message2(vesk::make_message<MMonMap>(std::move(bl)));
    if (kind == map_kind::good) con->send_message2(vesk::make_message<MConfig>());
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

  const map_kind kind;
  std::atomic<int> auths{0};

 private:
  context_ref ctx;
  std::unique_ptr<Messenger> msgr;
};

TEST(MonClientBadMap, TheNextMonitorIsTriedAndTheFetchFailsOnceEveryMapWasBad) {
  using K = FakeMon::map_kind;
  struct tc {
    const char* name;
    std::vector<K> mons;
    int want;
  };
  const tc cases[] = {
      {"one monitor, undecodable map", {K::undecodable}, -EBADMSG},
      {"one monitor, map without monitors", {K::no_monitors}, -EBADMSG},
      {"two monitors, both undecodable", {K::undecodable, K::undecodable}, -EBADMSG},
      {"undecodable, then good", {K::undecodable, K::good}, 0},
      {"good, then undecodable", {K::good, K::undecodable}, 0},
  };
  vesk::test::TempDir dir;
  const std::string keyring = write_keyring(dir, "monc-badmap", vesk::auth::generate_secret());
  int bad_tried_before_good = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::unique_ptr<FakeMon>> mons;
    std::string hosts;
    for (auto k : t.mons) {
      mons.push_back(std::make_unique<FakeMon>(keyring, k));
      hosts += (hosts.empty() ? "" : ",") + mons.back()->addr();
    }
    // The mount timeout is far longer than the test's bound: only ending the
    // session on the bad map can finish the fetch in time.
    auto ctx = make_context(VESK_ENTITY_TYPE_CLIENT, keyring,
                            {{"mon_host", hosts}, {"client_mount_timeout", "300"}});
    boost::asio::io_context ioc;
    MonClient monc(ctx.get(), ioc);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(monc.get_monmap_and_config(), t.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the fetch took too long";
    if (t.want == 0) {
      for (auto& m : mons)
        if (m->kind == K::undecodable) bad_tried_before_good += m->auths.load();
    } else {
      for (auto& m : mons) EXPECT_GE(m->auths.load(), 1) << "a monitor was not tried";
    }
  }
  // Whichever monitor is tried first, one of the orders went through the
  // bad one to the good one.
  EXPECT_GE(bad_tried_before_good, 1);
}

}  // namespace
