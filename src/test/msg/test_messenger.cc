// Two messengers in one process over 127.0.0.1: delivery, ordering, the
// dispatcher chain, connection events, authentication, and hostile peers
// driven through raw sockets.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "auth/auth_proof.h"
#include "common/Throttle.h"
#include "messages/MMonGetVersion.h"
#include "messages/MOSDOpReply.h"
#include "messages/MPing.h"
#include "msg/crc32c.h"
#include "msg/frames.h"
#include "msgr_test_util.h"
#include "test/support/frame_relay.h"
#include "test/support/raw_peer.h"

namespace {

using namespace msgr_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vesk::msgr::errc;
using vesk::test::closed_within;
using vesk::test::frame_bytes;
using vesk::test::RawPeer;
using namespace std::string_literals;
using vesk::test::send_some;

constexpr std::uint64_t client_features = 0x3f01cfb9fffdffffull;

class MessengerTest : public testing::Test {
 protected:
  void SetUp() override {
    register_test_messages();
    key = vesk::auth::generate_secret();
    keyring = write_keyring(dir, "msgr-test", key);
  }
  void TearDown() override {
    for (auto& m : messengers) {
      m->shutdown();
      m->wait();
    }
    messengers.clear();
  }

  // A started server messenger on an ephemeral port of 127.0.0.1.
  Messenger* server(Recorder& r, const std::string& ring,
                    std::vector<std::pair<std::string, std::string>> settings = {},
                    std::uint64_t required = 0) {
    auto cct = make_context(VESK_ENTITY_TYPE_OSD, ring, std::move(settings));
    contexts.push_back(cct);
    Messenger* m = Messenger::create(cct.get(), entity_name_t::OSD(3), "server", 0);
    m->set_default_policy(Messenger::Policy::stateless_server(required));
    entity_addr_t a;
    EXPECT_TRUE(a.parse("127.0.0.1:0"));
    EXPECT_EQ(m->bind(a), 0);
    m->add_dispatcher_tail(&r);
    m->start();
    messengers.emplace_back(m);
    return m;
  }
  Messenger* client(Recorder& r, const std::string& ring,
                    std::vector<std::pair<std::string, std::string>> settings = {}) {
    auto cct = make_context(VESK_ENTITY_TYPE_CLIENT, ring, std::move(settings));
    contexts.push_back(cct);
    Messenger* m = Messenger::create_client_messenger(cct.get(), "client");
    EXPECT_NE(m, nullptr);
    m->set_myname(entity_name_t::CLIENT(4100));
    m->set_default_policy({true, false, false, false, true, nullptr, nullptr, client_features, 0x1000});
    m->add_dispatcher_tail(&r);
    m->start();
    messengers.emplace_back(m);
    return m;
  }
  // Recorders live in the fixture, so that they outlive the messengers that
  // call them even when a test stops early.
  Recorder& rec(const std::string& name) {
    recorders.push_back(std::make_unique<Recorder>(nullptr, name));
    return *recorders.back();
  }
  template <class D, class... A>
  D& keep(A&&... a) {
    auto d = std::make_unique<D>(std::forward<A>(a)...);
    D& r = *d;
    dispatchers.push_back(std::move(d));
    return r;
  }
  std::unique_ptr<Messenger> release(Messenger* m) {
    for (auto i = messengers.begin(); i != messengers.end(); ++i)
      if (i->get() == m) {
        auto p = std::move(*i);
        messengers.erase(i);
        return p;
      }
    return nullptr;
  }

  vesk::test::TempDir dir;
  vesk::auth::secret_key key;
  std::string keyring;
  std::vector<context_ref> contexts;
  // Outlive the recorders, whose messages give budget back when destroyed.
  std::vector<std::unique_ptr<Throttle>> throttles;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<std::unique_ptr<Dispatcher>> dispatchers;
  std::vector<std::unique_ptr<Messenger>> messengers;
};

TEST_F(MessengerTest, TypedMessagesRoundTripWithTheirHeaders) {
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  sr.on_message = [](Recorder&, Message* m) {
    auto reply = vesk::make_message<MPing>();
    reply->set_tid(m->get_tid() + 1);
    m->get_connection()->send_message2(reply);
  };
  Messenger* s = server(sr, keyring);
  Messenger* c = client(cr, keyring);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  EXPECT_EQ(con->get_peer_type(), VESK_ENTITY_TYPE_OSD);
  EXPECT_EQ(con->get_peer_addrs(), s->get_myaddrs());

  auto m = vesk::make_message<MMonGetVersion>();
  m->handle = 77;
  m->what = "osdmap";
  m->set_tid(41);
  m->set_priority(196);
  con->send_message2(m);
  auto big = vesk::make_message<MTestSeq>(9, 1);
  std::string bytes(3 << 20, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i);
  vesk::buffer::list data;
  data.append(bytes);
  big->set_data(data);
  big->set_data_off(12);
  con->send_message2(big);

  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 2; }));
  ASSERT_TRUE(cr.wait([&] { return cr.messages.size() == 2; }));
  {
    auto* got = dynamic_cast<MMonGetVersion*>(sr.messages[0].get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->handle, 77u);
    EXPECT_EQ(got->what, "osdmap");
    EXPECT_EQ(got->get_tid(), 41u);
    EXPECT_EQ(got->get_priority(), 196u);
    EXPECT_EQ(got->get_header().version, MMonGetVersion::HEAD_VERSION);
    EXPECT_EQ(got->get_source_name().type, VESK_ENTITY_TYPE_CLIENT);
    EXPECT_EQ(got->get_source_name().num, 4100);
    EXPECT_EQ(got->get_seq(), 1u);
    auto back = got->get_connection();
    EXPECT_EQ(back->get_peer_type(), VESK_ENTITY_TYPE_CLIENT);
    EXPECT_EQ(back->get_peer_id(), 4100);
    EXPECT_EQ(back->get_features(), client_features);
    auto* seq = dynamic_cast<MTestSeq*>(sr.messages[1].get());
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->get_seq(), 2u);
    EXPECT_EQ(seq->get_header().version, 2);
    EXPECT_EQ(seq->get_data_off(), 12u);
    EXPECT_TRUE(seq->get_data().contents_equal(bytes.data(), bytes.size()));
  }
  EXPECT_EQ(cr.messages[0]->get_type(), VESK_MSG_PING);
  EXPECT_EQ(cr.messages[0]->get_tid(), 42u);
  EXPECT_EQ(cr.messages[0]->get_source_name().type, VESK_ENTITY_TYPE_OSD);
  EXPECT_EQ(cr.messages[0]->get_source_name().num, 3);
  EXPECT_EQ(con->get_features(), client_features);
  EXPECT_TRUE(con->is_connected());
  std::lock_guard l(cr.lock);
  EXPECT_EQ(cr.count_events("connect", con.get()), 1u);
  std::lock_guard l2(sr.lock);
  EXPECT_EQ(sr.count_events("accept"), 1u);
}

TEST_F(MessengerTest, OrderHoldsUnderLoadFromSeveralThreads) {
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  // Half of the test messages go by fast dispatch, to load both paths.
  Messenger* s = server(sr, keyring);
  Messenger* c = client(cr, keyring);
  constexpr int threads = 4, per_thread = 5000, conns = 2;
  std::vector<ConnectionRef> cons;
  for (int i = 0; i < conns; ++i) cons.push_back(c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs()));
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int n = 0; n < per_thread; ++n) {
        auto m = vesk::make_message<MTestSeq>(t, n);
        if (n % 7 == 0) {
          vesk::buffer::list d;
          d.append(std::string(1000 + n, 'd'));
          m->set_data(d);
        }
        cons[t % conns]->send_message2(m);
      }
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == threads * per_thread; }));
  std::map<std::uint32_t, std::uint64_t> next;
  std::map<const Connection*, std::uint64_t> last_seq;
  for (auto& m : sr.messages) {
    auto* t = static_cast<MTestSeq*>(m.get());
    EXPECT_EQ(t->n, next[t->sender]++) << "sender " << t->sender;
    auto con = m->get_connection();
    EXPECT_GT(m->get_seq(), last_seq[con.get()]);
    last_seq[con.get()] = m->get_seq();
  }
  EXPECT_EQ(last_seq.size(), static_cast<std::size_t>(conns));
}

TEST_F(MessengerTest, DispatcherChainAndFastDispatch) {
  // head: fast taker of MTestOther; then a dispatcher that takes nothing;
  // tail: taker of MPing only. MTestSeq is taken by nobody.
  Recorder& fast_taker = rec("fast");
  Recorder& passer = rec("passer");
  Recorder& tail = rec("tail");
  fast_taker.fast_any = true;
  fast_taker.fast = {MTestOther::TYPE};
  fast_taker.take = {-1};
  passer.take = {-1};
  tail.take = {VESK_MSG_PING};
  Recorder& client_rec = rec("client");

  auto cct = make_context(VESK_ENTITY_TYPE_OSD, keyring);
  contexts.push_back(cct);
  Messenger* s = Messenger::create(cct.get(), entity_name_t::OSD(1), "server", 0);
  messengers.emplace_back(s);
  entity_addr_t a;
  ASSERT_TRUE(a.parse("127.0.0.1:0"));
  ASSERT_EQ(s->bind(a), 0);
  s->add_dispatcher_tail(&passer);
  s->add_dispatcher_tail(&tail);
  s->add_dispatcher_head(&fast_taker);
  s->start();
  Messenger* c = client(client_rec, keyring);

  const long destroyed_before = MTestSeq::destroyed_received.load();
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  con->send_message2(vesk::make_message<MTestSeq>(1, 1));
  con->send_message2(vesk::make_message<MTestOther>());
  con->send_message2(vesk::make_message<MPing>());
  ASSERT_TRUE(tail.wait([&] { return tail.messages.size() == 1; }));
  ASSERT_TRUE(fast_taker.wait([&] { return fast_taker.messages.size() == 1; }));

  EXPECT_EQ(fast_taker.messages[0]->get_type(), MTestOther::TYPE);
  EXPECT_EQ(fast_taker.how[0], "fast");
  EXPECT_EQ(tail.messages[0]->get_type(), VESK_MSG_PING);
  EXPECT_EQ(tail.how[0], "normal");
  // The unclaimed message went down the whole chain and was released; the
  // fast one was never offered to ms_dispatch.
  std::lock_guard l1(passer.lock);
  std::lock_guard l2(fast_taker.lock);
  EXPECT_EQ(fast_taker.offered, (std::vector<int>{MTestSeq::TYPE, VESK_MSG_PING}));
  EXPECT_EQ(passer.offered, (std::vector<int>{MTestSeq::TYPE, VESK_MSG_PING}));
  EXPECT_TRUE(passer.messages.empty());
  EXPECT_EQ(MTestSeq::destroyed_received.load(), destroyed_before + 1);
  // Only dispatchers on the fast list see every message first.
  EXPECT_EQ(fast_taker.preprocessed.load(), 3);
  EXPECT_EQ(passer.preprocessed.load(), 0);
  // Events reach every dispatcher.
  for (Recorder* r : {&passer, &fast_taker}) EXPECT_EQ(r->count_events("accept"), 1u) << r->name;
  std::lock_guard l3(tail.lock);
  EXPECT_EQ(tail.count_events("accept"), 1u);
}

// A message that no dispatcher takes is logged with its text, which holds what
// the peer sent: control bytes in it reach the log escaped, so the peer can
// neither end the line nor write one of its own after it.
TEST_F(MessengerTest, AnUnhandledMessageIsLoggedWithThePeersBytesEscaped) {
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  sr.take = {VESK_MSG_PING};
  Messenger* s = server(sr, keyring);
  LogCapture log(contexts.back().get(), dir.path().string(), "msgr-unhandled");
  Messenger* c = client(cr, keyring);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  auto m = vesk::make_message<MMonGetVersion>();
  m->what = "osdmap\r\n2031-01-01 0 ms: forged\x1b[2J\0\x7f\xff"s;
  con->send_message2(m);
  // Dispatched after it on the same connection: by then it was logged.
  con->send_message2(vesk::make_message<MPing>());
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 1; })) << "the ping never came";
  const std::string text = log.text();
  EXPECT_NE(text.find("unhandled message mon_get_version(what=osdmap\\x0d\\x0a2031-01-01 0 ms: "
                      "forged\\x1b[2J\\x00\\x7f\\xff handle=0)"),
            std::string::npos)
      << text;
  EXPECT_EQ(unprintable_at(text), std::string::npos) << text;
}

TEST_F(MessengerTest, ResetWhenThePeerGoesAwayAndRefusedWhenNobodyListens) {
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  Messenger* s = server(sr, keyring);
  Messenger* c = client(cr, keyring);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  con->send_message2(vesk::make_message<MPing>());
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 1; }));
  const auto addrs = s->get_myaddrs();
  {
    auto owned = release(s);
    owned->shutdown();
    owned->wait();
  }
  ASSERT_TRUE(cr.wait([&] { return cr.count_events("reset", con.get()) == 1; }));
  EXPECT_FALSE(con->is_connected());
  con->send_message2(vesk::make_message<MPing>());  // dropped, no crash

  ConnectionRef con2 = c->connect_to(VESK_ENTITY_TYPE_OSD, addrs);
  con2->send_message2(vesk::make_message<MPing>());
  ASSERT_TRUE(cr.wait([&] { return cr.count_events("refused", con2.get()) == 1; }));
  EXPECT_EQ(con2->get_error(), boost::system::errc::connection_refused);
  std::lock_guard l(cr.lock);
  EXPECT_EQ(cr.count_events("reset", con2.get()), 0u);
}

TEST_F(MessengerTest, MarkDownStopsDelivery) {
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  // The server answers each message with a burst; the client marks its first
  // connection down from inside its dispatcher on the first reply.
  sr.on_message = [](Recorder&, Message* m) {
    if (m->get_type() != MTestSeq::TYPE) return;
    for (int i = 0; i < 200; ++i) m->get_connection()->send_message2(vesk::make_message<MTestSeq>(0, i));
  };
  std::atomic<Connection*> first{nullptr};
  std::size_t at_mark_down = 0;
  cr.on_message = [&](Recorder& r, Message* m) {
    if (m->get_connection().get() == first.load() && r.messages.empty()) {
      m->get_connection()->mark_down();
      at_mark_down = 1;  // this message itself is the one delivery running
    }
  };
  Messenger* s = server(sr, keyring);
  Messenger* c = client(cr, keyring);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  first = con.get();
  con->send_message2(vesk::make_message<MTestSeq>(1, 1));
  ASSERT_TRUE(cr.wait([&] { return !cr.messages.empty(); }));
  // The server sees its side go away.
  ASSERT_TRUE(sr.wait([&] { return sr.count_events("reset") == 1; }));
  // A round trip on a new connection passes every queue the old one used.
  ConnectionRef con2 = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  con2->send_message2(vesk::make_message<MPing>());
  sr.on_message = nullptr;
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 2; }));
  sr.messages[1]->get_connection()->send_message2(vesk::make_message<MTestOther>());
  ASSERT_TRUE(cr.wait([&] {
    for (auto& m : cr.messages)
      if (m->get_type() == MTestOther::TYPE) return true;
    return false;
  }));
  std::lock_guard l(cr.lock);
  std::size_t from_first = 0;
  for (auto& m : cr.messages) from_first += m->get_connection().get() == con.get();
  EXPECT_EQ(from_first, at_mark_down);
  EXPECT_EQ(cr.count_events("reset", con.get()), 0u);
  EXPECT_FALSE(con->is_connected());
}

TEST_F(MessengerTest, AuthenticationAndNegotiationFailures) {
  const auto other = write_keyring(dir, "msgr-other", vesk::auth::generate_secret());
  struct tc {
    const char* name;
    std::string client_ring;
    std::uint64_t server_requires;
    boost::system::error_code want;
  };
  const tc cases[] = {
      {"wrong key", other, 0, errc::auth_rejected},
      {"no keyring", dir / "no-such.keyring", 0, errc::no_keyring},
      {"empty keyring setting", "", 0, errc::no_keyring},
      {"missing feature", keyring, 1ull << 63, errc::feature_mismatch},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Recorder& sr = rec("server");
  Recorder& cr = rec("client");
    Messenger* s = server(sr, keyring, {}, t.server_requires);
    Messenger* c = client(cr, t.client_ring);
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
    con->send_message2(vesk::make_message<MPing>());
    ASSERT_TRUE(cr.wait([&] { return cr.count_events("refused", con.get()) == 1; }));
    EXPECT_EQ(con->get_error(), t.want);
    EXPECT_FALSE(con->is_connected());
    // The server never accepted it nor saw the message.
    for (auto* m : {c, s}) {
      auto owned = release(m);
      owned->shutdown();
      owned->wait();
    }
    EXPECT_EQ(sr.count_events("accept"), 0u);
    EXPECT_TRUE(sr.messages.empty());
  }
}

TEST_F(MessengerTest, PolicyThrottlesHoldReceivedMessagesUntilReleased) {
  throttles.push_back(std::make_unique<Throttle>("test-messages", 2));
  Throttle& messages = *throttles.back();
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  auto cct = make_context(VESK_ENTITY_TYPE_OSD, keyring);
  contexts.push_back(cct);
  Messenger* s = Messenger::create(cct.get(), entity_name_t::OSD(2), "server", 0);
  messengers.emplace_back(s);
  auto p = Messenger::Policy::stateless_server(0);
  p.throttler_messages = &messages;
  s->set_policy(VESK_ENTITY_TYPE_CLIENT, p);
  entity_addr_t a;
  ASSERT_TRUE(a.parse("127.0.0.1:0"));
  ASSERT_EQ(s->bind(a), 0);
  s->add_dispatcher_tail(&sr);
  s->start();
  Messenger* c = client(cr, keyring);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  for (int i = 0; i < 5; ++i) con->send_message2(vesk::make_message<MTestSeq>(0, i));
  // Two messages hold the whole budget while the recorder keeps them.
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 2; }));
  EXPECT_EQ(messages.get_current(), 2);
  std::vector<Message::ref> first;
  {
    std::lock_guard l(sr.lock);
    first.swap(sr.messages);
  }
  first.clear();  // gives the budget back; the rest comes in
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 2; }));
  {
    std::lock_guard l(sr.lock);
    sr.messages.clear();
  }
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 1; }));
  EXPECT_EQ(static_cast<MTestSeq*>(sr.messages[0].get())->n, 4u);
  {
    std::lock_guard l(sr.lock);
    sr.messages.clear();
  }
  // The dispatch thread drops its own reference just after the delivery.
  for (int i = 0; i < 6000 && messages.get_current() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(messages.get_current(), 0);
}

// An accepting end that ends the connection during the handshake, at any
// point: only one that says it speaks another version (its banner does) is
// reported as refusing us, at the level that is always logged. A close or a
// reset says nothing of what the peer made of our hello (it may have gone
// away, hit a limit, or be of the previous version, which closes once it read
// a hello of its own length): an ordinary connection fault.
TEST_F(MessengerTest, APeerThatClosesDuringTheHandshakeIsAnOrdinaryFaultUnlessItsBannerRefusesUs) {
  namespace wire = vesk::msgr::wire;
  const auto read_and_close = [](std::size_t n) {
    return [n](tcp::socket& s) {
      std::string in(n, '\0');
      boost::system::error_code ec;
      asio::read(s, asio::buffer(in), ec);
    };
  };
  struct tc {
    const char* name;
    std::function<void(tcp::socket&)> peer;  // then the socket closes
    boost::system::error_code refusal;       // none: an ordinary fault
  };
  const tc cases[] = {
      {"closes at once", [](tcp::socket&) {}, {}},
      {"closes once it read a hello of the previous version's length", read_and_close(wire::hello_len - 1),
       {}},
      {"closes once it read our hello", read_and_close(wire::hello_len), {}},
      {"resets after our hello",
       [&](tcp::socket& s) {
         read_and_close(wire::hello_len)(s);
         s.set_option(asio::socket_base::linger(true, 0));
       },
       {}},
      {"answers with the banner of another version",
       [&](tcp::socket& s) {
         read_and_close(wire::hello_len)(s);
         auto other = wire::banner;
         other.back() = wire::protocol_version + 1;
         boost::system::error_code ec;
         asio::write(s, asio::buffer(other), ec);
       },
       errc::version_mismatch},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Recorder& cr = rec("client");
    Messenger* c = client(cr, keyring, {{"debug_ms", "1"}});
    LogCapture log(contexts.back().get(), dir.path().string(), "msgr-handshake-close");
    asio::io_context ioc;
    tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread peer([&] {
      boost::system::error_code ec;
      auto s = acc.accept(ec);
      if (!ec) t.peer(s);
    });
    entity_addr_t a;
    ASSERT_TRUE(a.parse(("127.0.0.1:" + std::to_string(acc.local_endpoint().port())).c_str()));
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, entity_addrvec_t(a));
    const bool refused = cr.wait([&] { return cr.count_events("refused") == 1; });
    ::shutdown(acc.native_handle(), SHUT_RDWR);  // ends an accept still waiting
    peer.join();
    ASSERT_TRUE(refused) << "no refused event within the deadline";
    const auto error = con->get_error();
    const std::string text = log.text();
    if (t.refusal) {
      EXPECT_EQ(error, t.refusal);
      EXPECT_NE(text.find(" 0 ms: "), std::string::npos) << text;
    } else {
      EXPECT_FALSE(error.category() == vesk::msgr::msgr_category()) << error.message();
      EXPECT_EQ(text.find(" 0 ms: "), std::string::npos) << "logged as if the peer refused us:\n" << text;
      EXPECT_NE(text.find(" 1 ms: "), std::string::npos) << "the fault is not logged:\n" << text;
    }
    auto owned = release(c);
    owned->shutdown();
    owned->wait();
  }
}

TEST_F(MessengerTest, HostileInputDropsOnlyThatConnection) {
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  Messenger* s = server(sr, keyring, {{"msgr_max_frame_size", "1M"}, {"msgr_frame_timeout", "0.3"}});
  Messenger* c = client(cr, keyring);
  ConnectionRef good = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  good->send_message2(vesk::make_message<MPing>());
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 1; }));

  std::string seq_payload(12, '\0');
  // Frames are sealed per connection: each row builds its bytes from its
  // own peer.
  using bytes_of = std::function<std::string(RawPeer&)>;
  auto ok_frame = [=](RawPeer& p) { return p.frame(MTestSeq::TYPE, seq_payload); };
  auto bad_byte = [=](RawPeer& p) {
    std::string f = p.frame(MTestSeq::TYPE, seq_payload);
    f[vesk::msgr::wire::preamble_len + vesk::msgr::wire::msg_header_len + 2] ^= 1;
    return f;
  };
  auto oversize = [=](RawPeer&) {
    // Claim a 2 MiB data section (over the 1 MiB maximum) with a valid preamble.
    std::string f = frame_bytes(MTestSeq::TYPE, seq_payload);
    const std::uint32_t len = 2 << 20;
    std::memcpy(&f[16], &len, 4);
    const std::uint32_t crc = vesk::msgr::crc32c(0, f.data(), 20);
    std::memcpy(&f[20], &crc, 4);
    f.resize(vesk::msgr::wire::preamble_len);
    return f;
  };
  struct tc {
    const char* name;
    bool handshake;
    bytes_of bytes;
    bool close_after;  // else the peer just stops sending
    boost::system::error_code want;  // seen by the server's reset; empty: never accepted
  };
  const tc cases[] = {
      {"garbage instead of a hello", false, [](RawPeer&) { return std::string(200, 'G'); }, false, {}},
      {"hello of protocol version 1", false,
       [](RawPeer&) {
         // Version 1's hello: the banner ending in 1, and no protection byte.
         vesk::msgr::wire::hello h;
         h.entity_type = VESK_ENTITY_TYPE_CLIENT;
         auto b = vesk::msgr::wire::encode_hello(h);
         std::string s(b.begin(), b.end());
         s[7] = 1;
         s.erase(8 + 1 + 8 + 28 + 16, 1);
         return s;
       },
       false, {}},
      {"garbage after the handshake", true, [](RawPeer&) { return std::string(200, 'G'); }, false,
       errc::bad_preamble_crc},
      {"changed section byte", true, bad_byte, false, errc::frame_not_genuine},
      {"frame with checksums only", true, [=](RawPeer&) { return frame_bytes(MTestSeq::TYPE, seq_payload); },
       false, errc::frame_not_genuine},
      {"header naming another client", true, [=](RawPeer& p) { return p.frame(MTestSeq::TYPE, seq_payload, {}, 556); },
       false, errc::wrong_sender},
      {"unknown message type", true, [=](RawPeer& p) { return p.frame(0x7e7e, seq_payload); }, false,
       errc::unknown_type},
      {"payload that does not decode", true, [](RawPeer& p) { return p.frame(MTestSeq::TYPE, "short"); }, false,
       errc::malformed_message},
      {"frame over the maximum", true, oversize, false, errc::frame_too_large},
      {"stops mid-frame", true, [=](RawPeer& p) { auto f = ok_frame(p); return f.substr(0, f.size() - 5); },
       false, errc::timed_out},
      {"closes mid-frame", true, [=](RawPeer& p) { return ok_frame(p).substr(0, 30); }, true,
       errc::closed_mid_frame},
  };
  std::size_t resets = 0, accepts = 1;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    RawPeer raw(s->get_myaddr(), key, t.handshake);
    if (t.handshake) {
      ++accepts;
      ASSERT_TRUE(sr.wait([&] { return sr.count_events("accept") == accepts; }));
    }
    raw.send(t.bytes(raw));
    if (t.close_after) raw.shutdown_send();
    EXPECT_TRUE(raw.wait_closed());
    if (t.handshake) {
      ++resets;
      ASSERT_TRUE(sr.wait([&] { return sr.count_events("reset") == resets; }));
      std::lock_guard l(sr.lock);
      EXPECT_EQ(sr.events.back().error, t.want);
      EXPECT_EQ(sr.events.back().con->get_peer_id(), 555);
    }
    // The good connection is untouched.
    const auto before = sr.messages.size();
    good->send_message2(vesk::make_message<MPing>());
    ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == before + 1; }));
    EXPECT_TRUE(good->is_connected());
  }
  std::lock_guard l(cr.lock);
  EXPECT_EQ(cr.count_events("reset"), 0u);
}

// A forger between client and server who can recompute every checksum but
// holds no key: whatever it does to the frames after the handshake, in either
// direction and under either protection, is found at the first frame it
// touched; that connection ends, nothing it made or moved reaches a
// dispatcher, and a client that reconnects gets through.
TEST_F(MessengerTest, ForgedFramesEndTheConnectionAndAClientRecoversByReconnecting) {
  using vesk::test::FrameRelay;
  using A = FrameRelay::attack;
  using W = FrameRelay::way;
  struct tc {
    const char* name;
    A attack;
    W way;
    std::vector<std::uint64_t> delivered;  // what the attacked direction's receiver takes
  };
  // The client sends requests 0..3 at once, the server answers each; the
  // relay tampers with frame 1 of one direction.
  const tc cases[] = {
      {"changed on the way to the server", A::change, W::to_server, {0}},
      {"injected on the way to the server", A::inject, W::to_server, {0}},
      {"replayed on the way to the server", A::replay, W::to_server, {0, 1}},
      {"reordered on the way to the server", A::reorder, W::to_server, {0}},
      {"dropped on the way to the server", A::drop, W::to_server, {0}},
      {"changed on the way to the client", A::change, W::to_client, {0}},
      {"injected on the way to the client", A::inject, W::to_client, {0}},
      {"replayed on the way to the client", A::replay, W::to_client, {0, 1}},
      {"reordered on the way to the client", A::reorder, W::to_client, {0}},
      {"dropped on the way to the client", A::drop, W::to_client, {0}},
  };
  auto seqs = [](Recorder& r) {
    std::vector<std::uint64_t> out;
    std::lock_guard l(r.lock);
    for (auto& m : r.messages) out.push_back(static_cast<MTestSeq*>(m.get())->n);
    return out;
  };
  for (const char* protect : {"integrity", "encryption"}) {
    for (const auto& t : cases) {
      SCOPED_TRACE(std::string(protect) + ": " + t.name);
      Recorder& sr = rec("server");
      Recorder& cr = rec("client");
      sr.on_message = [](Recorder&, Message* m) {
        m->get_connection()->send_message2(vesk::make_message<MTestSeq>(9, static_cast<MTestSeq*>(m)->n));
      };
      // Only the server asks for encryption: the stronger ask wins.
      Messenger* s = server(sr, keyring, {{"msgr_frame_protection", protect}});
      Messenger* c = client(cr, keyring);
      FrameRelay relay(s->get_myaddr(), t.attack, t.way, 1);
      ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, relay.addrs());
      for (std::uint64_t i = 0; i < 4; ++i) con->send_message2(vesk::make_message<MTestSeq>(7, i));
      Recorder& victim = t.way == W::to_server ? sr : cr;
      ASSERT_TRUE(victim.wait([&] { return victim.count_events("reset") == 1; })) << "no reset at the receiver";
      ASSERT_TRUE(cr.wait([&] { return cr.count_events("reset") == 1; })) << "the client saw no reset";
      EXPECT_TRUE(relay.attacked());
      {
        std::lock_guard l(victim.lock);
        EXPECT_EQ(victim.events.back().error, errc::frame_not_genuine);
      }
      // Messages and the reset reach the dispatcher in order: all that came
      // before the reset is in.
      EXPECT_EQ(seqs(victim), t.delivered);
      // The client above reconnects and is answered.
      const std::size_t before = cr.messages.size();
      ConnectionRef again = c->connect_to(VESK_ENTITY_TYPE_OSD, relay.addrs());
      again->send_message2(vesk::make_message<MTestSeq>(7, 100));
      ASSERT_TRUE(cr.wait([&] { return cr.messages.size() == before + 1; })) << "no answer after reconnecting";
      EXPECT_EQ(seqs(cr).back(), 100u);
      EXPECT_EQ(relay.connections(), 2);
      for (Messenger* m : {c, s}) {
        auto owned = release(m);
        owned->shutdown();
        owned->wait();
      }
    }
  }
}

TEST_F(MessengerTest, ShutdownWithTrafficInFlight) {
  for (int round = 0; round < 3; ++round) {
    Recorder& sr = rec("server");
  Recorder& cr = rec("client");
    // The server echoes everything; the client keeps sending.
    sr.on_message = [](Recorder&, Message* m) {
      auto r = vesk::make_message<MTestSeq>(1, 1);
      vesk::buffer::list d;
      d.append(std::string(5000, 'e'));
      r->set_data(d);
      m->get_connection()->send_message2(r);
    };
    Messenger* s = server(sr, keyring);
    Messenger* c = client(cr, keyring);
    std::vector<ConnectionRef> cons;
    for (int i = 0; i < 4; ++i) cons.push_back(c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs()));
    std::jthread sender([&](std::stop_token stop) {
      for (std::uint64_t n = 0; !stop.stop_requested(); ++n)
        cons[n % cons.size()]->send_message2(vesk::make_message<MTestSeq>(0, n));
    });
    ASSERT_TRUE(sr.wait([&] { return sr.messages.size() > 200; }));
    // Shut down in the middle of it, the server first on odd rounds.
    Messenger* first = round % 2 ? s : c;
    Messenger* second = round % 2 ? c : s;
    auto a = release(first);
    a->shutdown();
    a->wait();
    a.reset();
    auto b = release(second);
    b->shutdown();
    b->wait();
    sender.request_stop();
    sender.join();
    b.reset();
    // Connections outlive their messenger harmlessly.
    for (auto& con : cons) {
      EXPECT_FALSE(con->is_connected());
      con->send_message2(vesk::make_message<MPing>());
      con->mark_down();
    }
  }
}

// The process's open sockets: descriptor number to the socket's inode.
std::map<int, std::string> open_sockets() {
  std::map<int, std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == own) continue;
    char target[256];
    const auto n = ::readlinkat(own, e->d_name, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::strncmp(target, "socket:", 7) == 0) out[fd] = target;
  }
  ::closedir(d);
  return out;
}

// A loopback listener whose accept queue is full, so that a further connect
// to it stays pending: it never accepts.
struct NeverAccepts {
  int listener = -1;
  std::vector<int> fillers;
  entity_addr_t addr;
  NeverAccepts() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(listener, 0);
    socklen_t len = sizeof(sa);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    addr.set_type(entity_addr_t::TYPE_LEGACY);
    addr.set_sockaddr(reinterpret_cast<sockaddr*>(&sa));
    // The queue takes one more than its backlog; a few more make sure.
    for (int i = 0; i < 3; ++i) {
      const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      fillers.push_back(f);
    }
  }
  ~NeverAccepts() {
    for (int f : fillers) ::close(f);
    ::close(listener);
  }
};

TEST_F(MessengerTest, MarkDownDuringAConnectOverSeveralAddressesLeavesNoSocketBehind) {
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "closed by shutdown" : "closed by mark_down");
    Recorder& sr = rec("server");
    Recorder& cr = rec("client");
    NeverAccepts blocked;
    Messenger* s = server(sr, keyring);
    Messenger* c = client(cr, keyring);
    const auto before = open_sockets();
    entity_addrvec_t addrs;
    addrs.v.push_back(blocked.addr);
    addrs.v.push_back(s->get_myaddr());
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, addrs);
    // The connect to the first address is pending now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (by_shutdown) {
      c->shutdown();
    } else {
      con->mark_down();
    }
    // Time for a connect that wrongly went on to the next address.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      auto owned = release(c);
      owned->shutdown();
      owned->wait();
    }
    EXPECT_EQ(sr.count_events("accept"), 0u);
    // No socket was opened and left, none was closed under its owner.
    EXPECT_EQ(open_sockets(), before);
    EXPECT_FALSE(con->is_connected());
    auto owned = release(s);
    owned->shutdown();
    owned->wait();
  }
}

// A dispatcher that keeps what it is given until told to let go, and may
// take the message's data or add to it first.
class Holder : public Dispatcher {
 public:
  enum class touch { none, take_data, grow_data };
  explicit Holder(touch t = touch::none) : Dispatcher(nullptr), how(t) {}
  bool ms_dispatch(Message* m) override {
    Message::ref r(m, false);
    if (how == touch::take_data) {
      vesk::buffer::list taken;
      m->claim_data(taken);
    } else if (how == touch::grow_data) {
      m->get_data().append(std::string(3000, 'g'));
    }
    {
      std::lock_guard l(lock);
      held.push_back(std::move(r));
      ++received;
    }
    cond.notify_all();
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }
  bool wait_received(std::size_t n, std::chrono::milliseconds for_ = std::chrono::seconds(30)) {
    std::unique_lock l(lock);
    return cond.wait_for(l, for_, [&] { return received >= n; });
  }
  void release_all() {
    std::vector<Message::ref> drop;
    {
      std::lock_guard l(lock);
      drop.swap(held);
    }
  }
  const touch how;
  std::mutex lock;
  std::condition_variable cond;
  std::vector<Message::ref> held;  // guarded by lock
  std::size_t received = 0;        // guarded by lock
};

// A started server messenger whose clients' messages go through `p`.
Messenger* throttled_server(std::vector<context_ref>& contexts,
                            std::vector<std::unique_ptr<Messenger>>& messengers, const std::string& ring,
                            Dispatcher& d, const Messenger::Policy& p,
                            std::vector<std::pair<std::string, std::string>> settings = {}) {
  auto cct = make_context(VESK_ENTITY_TYPE_OSD, ring, std::move(settings));
  contexts.push_back(cct);
  Messenger* s = Messenger::create(cct.get(), entity_name_t::OSD(2), "server", 0);
  messengers.emplace_back(s);
  s->set_default_policy(Messenger::Policy::stateless_server(0));
  s->set_policy(VESK_ENTITY_TYPE_CLIENT, p);
  entity_addr_t a;
  EXPECT_TRUE(a.parse("127.0.0.1:0"));
  EXPECT_EQ(s->bind(a), 0);
  s->add_dispatcher_tail(&d);
  s->start();
  return s;
}

TEST_F(MessengerTest, ByteThrottleGetsBackExactlyWhatWasTaken) {
  for (const auto how : {Holder::touch::take_data, Holder::touch::grow_data}) {
    SCOPED_TRACE(how == Holder::touch::take_data ? "dispatcher takes the data" : "dispatcher grows the data");
    throttles.push_back(std::make_unique<Throttle>("test-bytes", 64 * 1024));
    Throttle& bytes = *throttles.back();
    Holder* holder = &keep<Holder>(how);
    auto p = Messenger::Policy::stateless_server(0);
    p.throttler_bytes = &bytes;
    Messenger* s = throttled_server(contexts, messengers, keyring, *holder, p);
    Recorder& cr = rec("client");
    Messenger* c = client(cr, keyring);
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
    // Far more than the budget in all, each message well within it.
    constexpr int n = 40;
    for (int i = 0; i < n; ++i) {
      auto m = vesk::make_message<MTestSeq>(0, i);
      vesk::buffer::list d;
      d.append(std::string(10000, 'd'));
      m->set_data(d);
      con->send_message2(m);
      // Let the holder go of each one as it comes.
      ASSERT_TRUE(holder->wait_received(i + 1, std::chrono::seconds(10))) << "message " << i;
      holder->release_all();
    }
    for (int i = 0; i < 6000 && bytes.get_current() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(bytes.get_current(), 0);
    for (auto* m : {c, s}) {
      auto owned = release(m);
      owned->shutdown();
      owned->wait();
    }
    holder->release_all();
  }
}

TEST_F(MessengerTest, AFullThrottleStallsOnlyItsConnection) {
  throttles.push_back(std::make_unique<Throttle>("test-messages", 1));
  Throttle& one = *throttles.back();
  Holder& holder = keep<Holder>();
  auto p = Messenger::Policy::stateless_server(0);
  p.throttler_messages = &one;
  // One I/O thread: the stalled connection, the acceptor and every other
  // peer share it.
  Messenger* s = throttled_server(contexts, messengers, keyring, holder, p, {{"msgr_worker_threads", "1"}});
  Recorder& cr = rec("client");
  Messenger* c = client(cr, keyring);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  for (int i = 0; i < 3; ++i) con->send_message2(vesk::make_message<MTestSeq>(0, i));
  ASSERT_TRUE(holder.wait_received(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A peer of another type (no throttle) still connects and is served.
  auto octx = make_context(VESK_ENTITY_TYPE_MON, keyring);
  contexts.push_back(octx);
  Messenger* other = Messenger::create(octx.get(), entity_name_t::MON(0), "other", 0);
  messengers.emplace_back(other);
  Recorder& orec = rec("other");
  other->set_default_policy(Messenger::Policy::lossy_client(0));
  other->add_dispatcher_tail(&orec);
  other->start();
  ConnectionRef ocon = other->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  ocon->send_message2(vesk::make_message<MTestOther>());
  const bool served = holder.wait_received(2, std::chrono::seconds(2));
  EXPECT_TRUE(served) << "a full throttle blocked the shared I/O thread";
  {
    std::lock_guard l(holder.lock);
    if (served) {
      ASSERT_EQ(holder.held.size(), 2u);
      EXPECT_EQ(holder.held[1]->get_type(), MTestOther::TYPE);
    }
  }
  EXPECT_EQ(one.get_current(), 1);
  // Shutdown does not wait for the throttle either.
  auto owned = release(s);
  auto stopped = std::async(std::launch::async, [&] {
    owned->shutdown();
    owned->wait();
  });
  const bool stopped_in_time = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(stopped_in_time) << "shutdown waited for the throttle";
  holder.release_all();  // lets a blocked worker go, so that the test can end
  stopped.wait();
  EXPECT_EQ(one.get_current(), 0);
}

TEST_F(MessengerTest, AFullThrottleResumesReadingWhenBudgetComesBack) {
  throttles.push_back(std::make_unique<Throttle>("test-messages", 1));
  Throttle& one = *throttles.back();
  throttles.push_back(std::make_unique<Throttle>("test-bytes", 20000));
  Throttle& bytes = *throttles.back();
  Holder& holder = keep<Holder>();
  auto p = Messenger::Policy::stateless_server(0);
  p.throttler_messages = &one;
  p.throttler_bytes = &bytes;
  Messenger* s = throttled_server(contexts, messengers, keyring, holder, p,
                                  {{"msgr_worker_threads", "1"}, {"msgr_frame_timeout", "0.2"}});
  Recorder& cr = rec("client");
  Messenger* c = client(cr, keyring);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  constexpr int n = 20;
  for (int i = 0; i < n; ++i) {
    auto m = vesk::make_message<MTestSeq>(0, i);
    vesk::buffer::list d;
    d.append(std::string(i % 2 ? 15000 : 100, 'd'));
    m->set_data(d);
    con->send_message2(m);
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(holder.wait_received(i + 1)) << "message " << i;
    // Held past the frame timeout: a stalled reader is not the peer's fault.
    if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard l(holder.lock);
    EXPECT_EQ(static_cast<MTestSeq*>(holder.held.back().get())->n, static_cast<std::uint64_t>(i));
    EXPECT_EQ(one.get_current(), 1);
    holder.held.clear();
  }
  EXPECT_TRUE(con->is_connected());
  std::lock_guard l(cr.lock);
  EXPECT_EQ(cr.count_events("reset"), 0u);
}

TEST_F(MessengerTest, HugeFrameTimeoutsAreNotExpiredAtOnce) {
  for (const char* v : {"1e10", "1000000000", "1e300"}) {
    SCOPED_TRACE(v);
    Recorder& sr = rec("server");
    Recorder& cr = rec("client");
    Messenger* s = server(sr, keyring, {{"msgr_frame_timeout", v}});
    auto cct = make_context(VESK_ENTITY_TYPE_CLIENT, keyring, {{"msgr_frame_timeout", v}});
    contexts.push_back(cct);
    Messenger* c = Messenger::create_client_messenger(cct.get(), "client");
    messengers.emplace_back(c);
    c->set_default_policy(Messenger::Policy::lossy_client(0));
    c->add_dispatcher_tail(&cr);
    c->start();
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
    con->send_message2(vesk::make_message<MPing>());
    ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 1; }));
    std::lock_guard l(cr.lock);
    EXPECT_EQ(cr.count_events("refused"), 0u);
  }
}

TEST_F(MessengerTest, ConnectToRacingShutdownEndsClosed) {
  for (int round = 0; round < 20; ++round) {
    Recorder& sr = rec("server");
    Recorder& cr = rec("client");
    // The openers flood the server with handshakes from one address; the
    // server's cap on unauthenticated connections would close some of them
    // before shutdown, which is not what this test is about.
    Messenger* s = server(sr, keyring,
                          {{"msgr_max_unauthenticated", "1000000"},
                           {"msgr_max_unauthenticated_per_addr", "1000000"}});
    Messenger* c = client(cr, keyring);
    const auto addrs = s->get_myaddrs();
    std::mutex lock;
    std::vector<ConnectionRef> cons;
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 3; ++t)
      openers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        while (!stop) {
          auto con = c->connect_to(VESK_ENTITY_TYPE_OSD, addrs);
          std::lock_guard l(lock);
          cons.push_back(std::move(con));
        }
      });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    c->shutdown();
    // Every connection the messenger returned is closed once shutdown
    // returned, also those that raced with it; and one more, opened after.
    auto late = c->connect_to(VESK_ENTITY_TYPE_OSD, addrs);
    std::vector<ConnectionRef> seen;
    {
      std::lock_guard l(lock);
      seen = cons;
    }
    for (auto& con : seen) {
      EXPECT_FALSE(con->is_connected());
      EXPECT_EQ(con->get_error(), errc::shutting_down);
    }
    EXPECT_EQ(late->get_error(), errc::shutting_down);
    stop = true;
    for (auto& t : openers) t.join();
    c->wait();
    for (auto& con : cons) EXPECT_EQ(con->get_error(), errc::shutting_down);
    std::lock_guard l(cr.lock);
    EXPECT_EQ(cr.count_events("refused") + cr.count_events("reset"), 0u);
  }
}

// Marks the connection down from another thread while a message of it is
// being preprocessed, and notes whether it was dispatched afterwards.
class MarkDownInPreprocess : public Recorder {
 public:
  explicit MarkDownInPreprocess() : Recorder(nullptr, "fast") {
    fast_any = true;
    fast = {MTestSeq::TYPE};
  }
  void ms_fast_preprocess(Message* m) override {
    if (m->get_type() != MTestSeq::TYPE || marked.exchange(true)) return;
    std::thread([c = m->get_connection()] { c->mark_down(); }).join();
    returned = true;
  }
  void ms_fast_dispatch(Message* m) override {
    if (returned) after_return.fetch_add(1);
    Recorder::ms_fast_dispatch(m);
  }
  std::atomic<bool> marked{false}, returned{false};
  std::atomic<int> after_return{0};
};

TEST_F(MessengerTest, DeliveryAfterMarkDownIsBoundedAsDocumented) {
  // The fast path: mark_down from another thread in the middle of a
  // message's preprocessing, which holds no lock of the messenger.
  {
    MarkDownInPreprocess& d = keep<MarkDownInPreprocess>();
    Recorder& cr = rec("client");
    auto cct = make_context(VESK_ENTITY_TYPE_OSD, keyring);
    contexts.push_back(cct);
    Messenger* s = Messenger::create(cct.get(), entity_name_t::OSD(1), "server", 0);
    messengers.emplace_back(s);
    s->set_default_policy(Messenger::Policy::stateless_server(0));
    entity_addr_t a;
    ASSERT_TRUE(a.parse("127.0.0.1:0"));
    ASSERT_EQ(s->bind(a), 0);
    s->add_dispatcher_tail(&d);
    s->start();
    Messenger* c = client(cr, keyring);
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
    for (int i = 0; i < 3; ++i) con->send_message2(vesk::make_message<MTestSeq>(0, i));
    ASSERT_TRUE(cr.wait([&] { return cr.count_events("reset", con.get()) == 1; }));
    EXPECT_TRUE(d.returned);
    EXPECT_EQ(d.after_return.load(), 0);
    for (auto* m : {c, s}) {
      auto owned = release(m);
      owned->shutdown();
      owned->wait();
    }
  }
  // The dispatch thread: mark_down from the test's thread while a stream of
  // messages is delivered. At most the one delivery the dispatch thread had
  // taken up already may still begin after it returned.
  for (int round = 0; round < 20; ++round) {
    Recorder& sr = rec("server");
    Recorder& cr = rec("client");
    std::atomic<bool> returned{false};
    std::atomic<int> after{0};
    sr.on_message = [](Recorder&, Message* m) {
      for (int i = 0; i < 400; ++i) m->get_connection()->send_message2(vesk::make_message<MTestSeq>(0, i));
    };
    cr.on_message = [&](Recorder&, Message*) {
      if (returned) after.fetch_add(1);
    };
    Messenger* s = server(sr, keyring);
    Messenger* c = client(cr, keyring);
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
    con->send_message2(vesk::make_message<MTestSeq>(1, 1));
    ASSERT_TRUE(cr.wait([&] { return cr.messages.size() > static_cast<std::size_t>(round * 10); }));
    con->mark_down();
    returned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(after.load(), 1);
    {
      // Released before the messengers stop: a delivery still under way on
      // the client's dispatch thread waits for this lock, and stopping joins
      // that thread.
      std::lock_guard l(cr.lock);
      EXPECT_EQ(cr.count_events("reset", con.get()), 0u);
    }
    for (auto* m : {c, s}) {
      auto owned = release(m);
      owned->shutdown();
      owned->wait();
    }
  }
}

// The process's virtual size, in bytes, from /proc: memory allocated counts
// there whether or not it was touched.
std::size_t virtual_size() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST_F(MessengerTest, StalledLargeFramesHoldOnlyWhatArrived) {
  Recorder& sr = rec("server");
  Messenger* s = server(sr, keyring, {{"msgr_max_frame_size", "64M"}});
  // Each peer announces a frame of 60 MiB, sends 100 KiB of it and stalls.
  std::string start = frame_bytes(MTestSeq::TYPE, std::string(12, '\0'));
  {
    const std::uint32_t len = 60u << 20;
    std::memcpy(&start[16], &len, 4);
    const std::uint32_t crc = vesk::msgr::crc32c(0, start.data(), 20);
    std::memcpy(&start[20], &crc, 4);
    start.resize(vesk::msgr::wire::preamble_len + vesk::msgr::wire::msg_header_len + 12);
    start += std::string(100 << 10, 'd');
  }
  constexpr int peers = 40;
  std::vector<std::unique_ptr<RawPeer>> raw;
  for (int i = 0; i < peers; ++i) raw.push_back(std::make_unique<RawPeer>(s->get_myaddr(), key, true));
  ASSERT_TRUE(sr.wait([&] { return sr.count_events("accept") == peers; }));
  // Measured once every thread of the server has its allocator arena.
  const std::size_t before = virtual_size();
  for (auto& p : raw) p->send(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t grown = virtual_size() - std::min(before, virtual_size());
  // Announced: 2.4 GiB. Held: about one chunk each.
  EXPECT_LT(grown, std::size_t{peers} * (2u << 20)) << "virtual size grew by " << (grown >> 20) << " MiB";
}

TEST_F(MessengerTest, APeerThatDoesNotReadIsReadNoMoreAndDroppedWhenItsRepliesStall) {
  // The server answers every request with 200 KiB on the receiving thread,
  // as the OSDs do: as data set before the send, or as an OSD reply's read
  // output, which becomes the data section only when encoded.
  constexpr std::size_t reply_bytes = 200 << 10;
  for (const bool at_encode : {false, true}) {
    SCOPED_TRACE(at_encode ? "data filled in when encoded" : "data set before the send");
    Recorder& sr = rec("server");
    sr.fast_any = true;
    sr.fast = {MTestSeq::TYPE};
    sr.on_message = [at_encode](Recorder&, Message* m) {
      vesk::buffer::list d;
      d.append(std::string(reply_bytes, 'r'));
      if (at_encode) {
        auto r = vesk::make_message<MOSDOpReply>();
        r->ops.resize(1);
        r->ops[0].outdata = std::move(d);
        m->get_connection()->send_message2(r);
      } else {
        auto r = vesk::make_message<MTestSeq>(0, 0);
        r->set_data(d);
        m->get_connection()->send_message2(r);
      }
    };
    // At most 2 MiB queued per connection; a write without progress for 1 s
    // ends it.
    Messenger* s = server(sr, keyring, {{"msgr_max_frame_size", "1M"}, {"msgr_frame_timeout", "1"}});
    RawPeer peer(s->get_myaddr(), key, true);
    ASSERT_TRUE(sr.wait([&] { return sr.count_events("accept") == 1; }));
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += peer.frame(MTestSeq::TYPE, std::string(12, '\0'));
    std::thread sender([&] {
      try {
        peer.send(burst);
      } catch (const std::exception&) {
        // The server may close before everything went.
      }
    });
    // The peer never reads: the server stops reading it once its replies
    // back up, so that it answered only a bounded number of requests, and
    // drops it once its writes made no progress for the timeout.
    const bool dropped = sr.wait([&] { return sr.count_events("reset") == 1; });
    EXPECT_TRUE(dropped);
    {
      std::lock_guard l(sr.lock);
      EXPECT_LT(sr.messages.size(), 300u) << "requests read while the replies backed up";
      if (dropped) {
        EXPECT_EQ(sr.events.back().error, errc::write_stalled);
      }
    }
    peer.shutdown_send();
    sender.join();
    release(s)->shutdown();
  }
}

TEST_F(MessengerTest, IdleUnauthenticatedConnectionsAreCappedOldestFirst) {
  struct group {
    const char* from;
    int count;
    int stay_open;  // the newest ones of the group
  };
  struct tc {
    const char* name;
    const char* cap;
    const char* per_addr;
    std::vector<group> groups;
  };
  const tc cases[] = {
      {"per messenger", "16", "1000", {{"127.0.0.1", 200, 16}}},
      {"per address", "64", "4", {{"127.0.0.3", 2, 2}, {"127.0.0.2", 40, 4}}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Recorder& sr = rec("server");
    Recorder& cr = rec("client");
    Messenger* s = server(sr, keyring,
                          {{"msgr_max_unauthenticated", t.cap},
                           {"msgr_max_unauthenticated_per_addr", t.per_addr},
                           {"msgr_handshake_timeout", "60"},
                           {"msgr_frame_timeout", "60"}});
    const std::size_t before = open_sockets().size();
    tcp::endpoint to;
    std::memcpy(to.data(), s->get_myaddr().get_sockaddr(), s->get_myaddr().get_sockaddr_len());
    to.resize(s->get_myaddr().get_sockaddr_len());
    asio::io_context ioc;
    std::vector<std::vector<std::unique_ptr<tcp::socket>>> idle;
    std::size_t total = 0, kept = 0;
    for (const auto& g : t.groups) {
      auto& v = idle.emplace_back();
      for (int i = 0; i < g.count; ++i) {
        auto sock = std::make_unique<tcp::socket>(ioc, tcp::v4());
        sock->bind(tcp::endpoint(asio::ip::make_address(g.from), 0));
        sock->connect(to);
        v.push_back(std::move(sock));
      }
      total += g.count;
      kept += g.stay_open;
    }
    // Every connection but the newest of each group is closed, the oldest
    // first; the others stay.
    for (std::size_t gi = 0; gi < idle.size(); ++gi) {
      const auto& g = t.groups[gi];
      for (int i = 0; i < g.count; ++i) {
        const bool should_close = i < g.count - g.stay_open;
        EXPECT_EQ(closed_within(*idle[gi][i], should_close ? 10000 : 50), should_close)
            << g.from << " #" << i;
      }
    }
    // A real client still authenticates at once.
    Messenger* c = client(cr, keyring);
    const auto start = std::chrono::steady_clock::now();
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
    con->send_message2(vesk::make_message<MPing>());
    ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The server holds the sockets of the connections it kept and of the
    // client only: without the cap it would hold one per idle peer.
    const std::size_t bound = before + total + kept + 2 + 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = open_sockets().size();
    while (now > bound && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = open_sockets().size();
    }
    EXPECT_LE(now, bound);
    idle.clear();
    release(c)->shutdown();
    release(s)->shutdown();
  }
}

// The payload of an MTestSeq (sender 0, number n), for raw peers.
std::string seq_payload(std::uint64_t n) {
  vesk::buffer::list p;
  vesk::encode(std::uint32_t{0}, p);
  vesk::encode(n, p);
  return p.to_str();
}

TEST_F(MessengerTest, QuietConnectionsWithoutASessionAreClosed) {
  struct tc {
    const char* name;
    bool session;  // its first message makes the server mark a session
    bool talks;    // it sends a message every 100 ms
    bool closed;
  };
  const tc cases[] = {
      {"quiet, no session", false, false, true},
      {"quiet after a message that made a session", true, false, false},
      {"talking, no session", false, true, false},
  };
  Recorder& sr = rec("server");
  sr.on_message = [](Recorder&, Message* m) {
    if (auto con = m->get_connection(); con && static_cast<MTestSeq*>(m)->n == 1) {
      con->set_carries_session();
    }
  };
  Messenger* s = server(sr, keyring, {{"msgr_idle_timeout", "1"}});
  const auto start = std::chrono::steady_clock::now();
  std::vector<Recorder*> recs;
  std::vector<ConnectionRef> cons;
  for (const auto& c : cases) {
    recs.push_back(&rec(c.name));
    cons.push_back(client(*recs.back(), keyring)->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs()));
    if (c.session) cons.back()->send_message2(vesk::make_message<MTestSeq>(0, 1));
  }
  auto talk = [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (cases[i].talks) cons[i]->send_message2(vesk::make_message<MTestSeq>(0, 0));
  };
  // Three idle timeouts, the talker talking throughout.
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(3)) {
    talk();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    talk();
    Recorder& r = *recs[i];
    if (cases[i].closed) {
      EXPECT_TRUE(r.wait([&] { return r.count_events("reset") == 1; })) << "still open";
    } else {
      std::lock_guard l(r.lock);
      EXPECT_EQ(r.count_events("reset"), 0u);
      EXPECT_TRUE(cons[i]->is_connected());
    }
  }
  // The server closed it as idle, and told its dispatcher.
  std::lock_guard l(sr.lock);
  EXPECT_EQ(sr.count_events("reset"), 1u);
  for (const auto& e : sr.events) {
    if (e.what == "reset") {
      EXPECT_EQ(e.error, errc::idle);
    }
  }
}

TEST_F(MessengerTest, AtTheConnectionCapsTheQuietestGoesSessionlessFirst) {
  struct tc {
    const char* name;
    const char* total;
    const char* per_addr;
  };
  const tc cases[] = {
      {"per address", "1000", "4"},
      {"in total", "4", "1000"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Recorder& sr = rec("server");
    sr.on_message = [](Recorder&, Message* m) {
      if (auto con = m->get_connection()) con->set_carries_session();
    };
    Messenger* s = server(sr, keyring,
                          {{"msgr_max_connections", t.total}, {"msgr_max_connections_per_addr", t.per_addr}});
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<RawPeer>(s->get_myaddr(), key, true, "127.0.0.2"));
    ASSERT_TRUE(sr.wait([&] { return sr.count_events("accept") == 4; }));
    // The second speaks: it carries a session from then on.
    peers[1]->send(peers[1]->frame(MTestSeq::TYPE, seq_payload(0)));
    ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == 1; }));
    // Each newcomer closes the one quiet longest that carries no session;
    // the one with a session stays.
    const std::size_t goes[] = {0, 2, 3, 4};
    for (std::size_t k = 0; k < std::size(goes); ++k) {
      peers.push_back(std::make_unique<RawPeer>(s->get_myaddr(), key, true, "127.0.0.2"));
      EXPECT_TRUE(closed_within(peers[goes[k]]->socket(), 10000)) << "newcomer " << k << ": #" << goes[k] << " stayed";
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (std::find(goes, goes + k + 1, i) != goes + k + 1) continue;
        EXPECT_FALSE(closed_within(peers[i]->socket(), 20)) << "newcomer " << k << ": #" << i << " closed";
      }
    }
    // Each closed one that had opened is a reset for the dispatchers.
    EXPECT_TRUE(sr.wait([&] { return sr.count_events("reset") == std::size(goes); }));
    {
      std::lock_guard l(sr.lock);
      for (const auto& e : sr.events) {
        if (e.what == "reset") {
          EXPECT_EQ(e.error, errc::over_connection_cap);
        }
      }
    }
    // A real client still connects and is served.
    Recorder& cr = rec("client");
    Messenger* c = client(cr, keyring);
    ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
    con->send_message2(vesk::make_message<MPing>());
    EXPECT_TRUE(sr.wait([&] { return sr.messages.size() == 2; }));
    release(c)->shutdown();
    release(s)->shutdown();
  }
}

TEST_F(MessengerTest, LargeFramesPastTheBudgetWaitTheirTurn) {
  // Frames of 30 MiB, two at a time.
  constexpr std::size_t data = 30u << 20;
  Recorder& sr = rec("server");
  Messenger* s = server(sr, keyring, {{"msgr_max_frame_size", "32M"}, {"msgr_max_partial_frame_bytes", "64M"}});
  constexpr std::size_t first = 2, peers = 6;
  std::vector<std::unique_ptr<RawPeer>> raw;
  std::vector<std::string> frames;
  std::vector<std::size_t> sent(peers, 0);
  for (std::size_t i = 0; i < peers; ++i) {
    raw.push_back(std::make_unique<RawPeer>(s->get_myaddr(), key, true));
    frames.push_back(raw.back()->frame(MTestSeq::TYPE, seq_payload(i), std::string(data, static_cast<char>('a' + i))));
  }
  ASSERT_TRUE(sr.wait([&] { return sr.count_events("accept") == peers; }));
  const std::size_t before = virtual_size();
  // The first two send most of their frames, one after the other, and
  // pause holding the budget; the rest then try to send theirs whole.
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < first; ++i) {
    const std::string_view most = std::string_view(frames[i]).substr(0, frames[i].size() - (2u << 20));
    while (sent[i] < most.size() && std::chrono::steady_clock::now() < started + std::chrono::seconds(30)) {
      sent[i] = send_some(raw[i]->socket(), most, sent[i]);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(sent[i], most.size()) << "peer " << i << " was not read";
  }
  auto send_rest = [&](std::size_t from) {
    for (std::size_t i = from; i < peers; ++i) sent[i] = send_some(raw[i]->socket(), frames[i], sent[i]);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    send_rest(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The waiting ones are not read: they could send no more than the
  // kernel's buffers take, and the server holds the first two frames alone.
  for (std::size_t i = first; i < peers; ++i) EXPECT_LT(sent[i], frames[i].size()) << "peer " << i << " was read";
  const std::size_t grown = virtual_size() - std::min(before, virtual_size());
  EXPECT_LT(grown, std::size_t{80} << 20) << "virtual size grew by " << (grown >> 20) << " MiB";
  // Once the first two are complete, the others take their turns, two at a
  // time, and every frame arrives.
  auto delivered = [&] {
    std::lock_guard l(sr.lock);
    return sr.messages.size();
  };
  while (delivered() < peers && std::chrono::steady_clock::now() < started + std::chrono::seconds(60)) {
    send_rest(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(delivered(), peers);
  std::lock_guard l(sr.lock);
  EXPECT_EQ(sr.count_events("reset"), 0u);
}

}  // namespace
