// The messenger's write path when senders run on threads of their own: a
// sender that finds no write under way writes to the socket itself and hands
// only what the socket does not take to the connection's I/O thread. These
// tests load that hand-over from several threads at once, with frames larger
// than the socket takes in one go, and race it against the connection's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/Throttle.h"
#include "messages/MPing.h"
#include "msgr_test_util.h"

namespace {

using namespace msgr_test;

constexpr std::uint64_t client_features = 0x3f01cfb9fffdffffull;

// The bytes a sender puts in message n: a pattern that tells a byte out of
// place or a frame cut at the wrong offset.
std::string pattern(std::uint32_t sender, std::uint64_t n, std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((sender * 131 + n * 31 + i) % 251);
  return s;
}

class MessengerWrites : public testing::Test {
 protected:
  void SetUp() override {
    register_test_messages();
    keyring = write_keyring(dir, "msgr-writes", vesk::auth::generate_secret());
  }
  void TearDown() override {
    for (auto& m : messengers) {
      m->shutdown();
      m->wait();
    }
    messengers.clear();
  }
  Messenger* server(Recorder& r, std::vector<std::pair<std::string, std::string>> settings = {}) {
    auto cct = make_context(VESK_ENTITY_TYPE_OSD, keyring, std::move(settings));
    contexts.push_back(cct);
    Messenger* m = Messenger::create(cct.get(), entity_name_t::OSD(3), "server", 0);
    m->set_default_policy(Messenger::Policy::stateless_server(0));
    entity_addr_t a;
    EXPECT_TRUE(a.parse("127.0.0.1:0"));
    EXPECT_EQ(m->bind(a), 0);
    m->add_dispatcher_tail(&r);
    m->start();
    messengers.emplace_back(m);
    return m;
  }
  Messenger* client(Recorder& r, Throttle* bytes = nullptr) {
    auto cct = make_context(VESK_ENTITY_TYPE_CLIENT, keyring);
    contexts.push_back(cct);
    Messenger* m = Messenger::create_client_messenger(cct.get(), "client");
    m->set_myname(entity_name_t::CLIENT(4100));
    m->set_default_policy({true, false, false, false, true, bytes, nullptr, client_features, 0});
    m->add_dispatcher_tail(&r);
    m->start();
    messengers.emplace_back(m);
    return m;
  }
  // The server answers every message with a ping, by fast dispatch.
  static void echo(Recorder& r) {
    r.fast_any = true;
    r.fast = {MTestSeq::TYPE};
    r.on_message = [](Recorder&, Message* m) { m->get_connection()->send_message2(vesk::make_message<MPing>()); };
  }
  Recorder& rec(const std::string& name) {
    recorders.push_back(std::make_unique<Recorder>(nullptr, name));
    return *recorders.back();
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
  std::string keyring;
  std::vector<context_ref> contexts;
  std::vector<std::unique_ptr<Throttle>> throttles;  // outlive the recorders' messages
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<std::unique_ptr<Messenger>> messengers;
};

// One thread and then several send on one connection, small messages between
// frames of up to 12 MiB that no socket takes whole: every message arrives
// once, intact, in its sender's order and in the connection's sequence.
TEST_F(MessengerWrites, SendersOnTheirOwnThreadsKeepOrderAndBytesAcrossPartialWrites) {
  constexpr int threads = 4, per_thread = 24;
  // Up to 12 MiB: more than a socket takes at once.
  auto size_of = [](std::uint32_t t, std::uint64_t n) -> std::size_t {
    switch ((t + n) % 4) {
      case 0: return 0;
      case 1: return 100;
      case 2: return 64 << 10;
      default: return (4 + 4 * (n % 3)) << 20;
    }
  };
  Recorder& sr = rec("server");
  Recorder& cr = rec("client");
  // Every message is answered, and each sender waits for the answer to its
  // message before it sends the next, so that sends come both apart (the
  // sender writes itself) and close together (the I/O thread writes), while
  // the others' messages queue behind. The server checks each message's
  // bytes on arrival and keeps only its header.
  echo(sr);
  std::atomic<int> bad{0};
  sr.on_message = [&](Recorder&, Message* m) {
    auto* t = static_cast<MTestSeq*>(m);
    const auto len = size_of(t->sender, t->n);
    if (m->get_data().length() != len || (len && m->get_data().to_str() != pattern(t->sender, t->n, len)))
      bad.fetch_add(1);
    m->get_data().clear();
    m->get_connection()->send_message2(vesk::make_message<MPing>());
  };
  Messenger* s = server(sr);
  Messenger* c = client(cr);
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  std::atomic<std::size_t> sent{0};
  auto make = [&](int t, int n) {
    auto m = vesk::make_message<MTestSeq>(t, n);
    if (const auto len = size_of(t, n)) {
      vesk::buffer::list d;
      d.append(pattern(t, n, len));
      m->set_data(d);
    }
    return m;
  };
  // First one sender alone, its sends far apart: each writes itself, and
  // the socket takes only part of the large ones.
  for (int n = 0; n < per_thread; ++n) {
    auto m = make(threads, n);
    const std::size_t mine = sent.fetch_add(1);
    con->send_message2(m);
    ASSERT_TRUE(cr.wait([&] { return cr.messages.size() > mine; }));
    if (n % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  // Then several at once.
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int n = 0; n < per_thread; ++n) {
        auto m = make(t, n);
        const std::size_t mine = sent.fetch_add(1);
        con->send_message2(m);
        // Answers come in the order the messages went, at most one per
        // sender behind this one's.
        cr.wait([&] { return cr.messages.size() > mine; });
      }
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(sr.wait([&] { return sr.messages.size() == (threads + 1) * per_thread; }));
  EXPECT_EQ(bad.load(), 0) << "messages that arrived with other bytes than sent";
  std::map<std::uint32_t, std::uint64_t> next;
  std::uint64_t last_seq = 0;
  for (auto& m : sr.messages) {
    auto* t = static_cast<MTestSeq*>(m.get());
    ASSERT_EQ(t->n, next[t->sender]++) << "sender " << t->sender;
    EXPECT_GT(m->get_seq(), last_seq);
    last_seq = m->get_seq();
  }
  EXPECT_TRUE(con->is_connected());
}

// Replies sent by the dispatch thread to a client that stops reading (its
// byte budget is full) back up until the server stops reading that client;
// once the client reads again, every request is answered: whichever writer
// drains the queue, the server reads again, and the client's budget comes
// back whole.
TEST_F(MessengerWrites, RepliesFromTheDispatchThreadBackUpAndDrain) {
  Recorder& sr = rec("server");
  constexpr std::size_t reply_bytes = 192 << 10;
  sr.on_message = [](Recorder&, Message* m) {
    auto r = vesk::make_message<MTestSeq>(9, static_cast<MTestSeq*>(m)->n);
    vesk::buffer::list d;
    d.append(std::string(reply_bytes, 'r'));
    r->set_data(d);
    m->get_connection()->send_message2(r);
  };
  // At most 512 KiB queued per connection before its reading pauses.
  Messenger* s = server(sr, {{"msgr_max_frame_size", "256K"}});
  // The client reads while its replies hold less than 2 MiB.
  throttles.push_back(std::make_unique<Throttle>("test-bytes", 2 << 20));
  Recorder& cr = rec("client");
  Messenger* c = client(cr, throttles.back().get());
  ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
  // Requests trickle in, so that the server reads each after the replies
  // to those before it were queued.
  constexpr int requests = 400;
  std::jthread sender([&] {
    for (int n = 0; n < requests; ++n) {
      con->send_message2(vesk::make_message<MTestSeq>(0, n));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // The client holds its first replies until every request went out and a
  // while longer: the rest back up in both ends' socket buffers and then in
  // the server's queue, and the server stops reading.
  ASSERT_TRUE(cr.wait([&] { return cr.messages.size() >= 8; }));
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard l(sr.lock);
    EXPECT_LT(sr.messages.size(), static_cast<std::size_t>(requests)) << "the server kept reading";
  }
  std::size_t answered = 0;
  std::uint64_t next = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < requests && std::chrono::steady_clock::now() < deadline) {
    std::vector<Message::ref> got;
    cr.wait([&] { return !cr.messages.empty(); });
    {
      std::lock_guard l(cr.lock);
      got.swap(cr.messages);
    }
    for (auto& m : got) {
      EXPECT_EQ(static_cast<MTestSeq*>(m.get())->n, next++);
      EXPECT_EQ(m->get_data().length(), reply_bytes);
    }
    answered += got.size();
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(requests));
  EXPECT_TRUE(con->is_connected());
  // Replies that waited for the client's byte budget hold exactly what they
  // were granted, and give it all back.
  Throttle& budget = *throttles.back();
  for (int i = 0; i < 6000 && budget.get_current() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(budget.get_current(), 0);
}

// Sends from several threads race the connection's end, in each way it can
// end: mark_down from another thread, the client's shutdown, the server going
// away (a fault on the I/O thread). Nothing crashes or hangs, the ended
// connection takes further sends quietly, and what the server got is a
// prefix of each sender's messages.
TEST_F(MessengerWrites, SendsRacingTheEndOfTheConnection) {
  enum class end { mark_down, client_shutdown, server_shutdown };
  for (const end how : {end::mark_down, end::client_shutdown, end::server_shutdown}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "end " << static_cast<int>(how) << " round " << round);
      Recorder& sr = rec("server");
      Recorder& cr = rec("client");
      echo(sr);
      Messenger* s = server(sr);
      Messenger* c = client(cr);
      ConnectionRef con = c->connect_to(VESK_ENTITY_TYPE_OSD, s->get_myaddrs());
      constexpr int threads = 4;
      std::atomic<int> sent{0};
      std::vector<std::jthread> senders;
      for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t](std::stop_token stop) {
          for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
            auto m = vesk::make_message<MTestSeq>(t, n);
            if (n % 5 == 0) {
              vesk::buffer::list d;
              d.append(pattern(t, n, n % 10 == 0 ? 512 << 10 : 3000));
              m->set_data(d);
            }
            con->send_message2(m);
            sent.fetch_add(1);
          }
        });
      ASSERT_TRUE(sr.wait([&] { return sr.messages.size() > 50u + 20u * round; }));
      switch (how) {
        case end::mark_down:
          con->mark_down();
          break;
        case end::client_shutdown: {
          auto a = release(c);
          a->shutdown();
          a->wait();
          break;
        }
        case end::server_shutdown: {
          auto a = release(s);
          a->shutdown();
          a->wait();
          EXPECT_TRUE(cr.wait([&] { return cr.count_events("reset") == 1; }));
          break;
        }
      }
      // Sending goes on a while against the ended connection.
      const int at_end = sent.load();
      while (sent.load() < at_end + 200) std::this_thread::yield();
      for (auto& t : senders) t.request_stop();
      senders.clear();
      EXPECT_FALSE(con->is_connected());
      con->send_message2(vesk::make_message<MPing>());
      std::map<std::uint32_t, std::uint64_t> next;
      std::lock_guard l(sr.lock);
      for (auto& m : sr.messages) {
        auto* t = static_cast<MTestSeq*>(m.get());
        ASSERT_EQ(t->n, next[t->sender]++) << "sender " << t->sender;
      }
    }
  }
}

}  // namespace
