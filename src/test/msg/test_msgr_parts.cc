// The messenger's parts that decide without sockets: the handshake of two ends
// talking in memory, every way it fails, a connection's lifecycle, and the
// write batch's bytes when a write goes out in pieces.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "messages/MPing.h"
#include "msg/connection_state.h"
#include "msg/handshake.h"
#include "msg/write_batch.h"

namespace {

using vesk::msgr::connection_state;
using vesk::msgr::errc;
using vesk::msgr::handshake;
using vesk::msgr::Policy;
using error_code = boost::system::error_code;
using bytes = std::vector<unsigned char>;

handshake::identity who(std::uint8_t type, std::int64_t num) {
  handshake::identity id;
  id.entity_type = type;
  id.entity_num = num;
  return id;
}

Policy with_features(std::uint64_t supported, std::uint64_t required) {
  Policy p;
  p.features_supported = supported;
  p.features_required = required;
  return p;
}

// What one end ended with.
struct outcome {
  error_code error;
  bool done = false;
};

// Runs a connecting and an accepting end against each other in memory.
// `tamper` may change the bytes of each message on its way (index counts
// messages in both directions, in order). Returns each end's outcome.
struct run {
  outcome c, a;
};
run exchange(handshake& c, handshake& a,
             const std::function<void(std::size_t, bytes&)>& tamper = {}) {
  run r;
  handshake::step cs = c.start();
  handshake::step as = a.start();
  std::size_t index = 0;
  // Alternate: the end with something to send sends, the other reads it.
  handshake* ends[2] = {&c, &a};
  handshake::step* steps[2] = {&cs, &as};
  outcome* outs[2] = {&r.c, &r.a};
  for (int guard = 0; guard < 16; ++guard) {
    for (int i = 0; i < 2; ++i) {
      handshake::step& s = *steps[i];
      if (s.error) outs[i]->error = s.error;
      if (s.done) outs[i]->done = true;
    }
    int sender = !cs.send.empty() ? 0 : (!as.send.empty() ? 1 : -1);
    if (sender < 0) break;
    handshake::step& from = *steps[sender];
    bytes msg(from.send.begin(), from.send.end());
    from.send = {};
    if (tamper) tamper(index, msg);
    ++index;
    const int receiver = 1 - sender;
    handshake::step& to = *steps[receiver];
    // The reader takes the message in the pieces it asks for (a hello: the
    // banner, then the rest).
    bool stuck = false;
    for (std::size_t off = 0; off < msg.size() && !stuck;) {
      if (to.error || to.done || to.expect == 0 || msg.size() - off < to.expect) {
        // The reader waits for more than came, or stopped: the stream ends here.
        stuck = true;
        break;
      }
      const std::size_t n = to.expect;
      to = ends[receiver]->received({msg.data() + off, n});
      off += n;
    }
    if (stuck) break;
  }
  for (int i = 0; i < 2; ++i) {
    if (steps[i]->error) outs[i]->error = steps[i]->error;
    if (steps[i]->done) outs[i]->done = true;
  }
  return r;
}

struct HandshakeTest : testing::Test {
  vesk::auth::secret_key key = vesk::auth::generate_secret();
  vesk::auth::secret_key other = vesk::auth::generate_secret();
};

TEST_F(HandshakeTest, BothEndsCompleteAndAgreeOnFeatures) {
  int asked = -1;
  handshake c(handshake::role::connecting, &key, who(8, 4100),
              [](int) { return with_features(0b1111, 0b0001); }, 4);
  handshake a(handshake::role::accepting, &key, who(4, 3),
              [&](int t) {
                asked = t;
                return with_features(0b0111, 0b0010);
              });
  EXPECT_TRUE(c.policy().features_supported == 0b1111) << "the connecting end knows its policy at once";
  const auto r = exchange(c, a);
  EXPECT_FALSE(r.c.error);
  EXPECT_FALSE(r.a.error);
  EXPECT_TRUE(r.c.done);
  EXPECT_TRUE(r.a.done);
  EXPECT_EQ(asked, 8) << "the accepting end looks its policy up by the peer's type";
  EXPECT_EQ(c.peer().entity_type, 4);
  EXPECT_EQ(a.peer().entity_num, 4100);
  EXPECT_EQ(c.features(), 0b0111u);
  EXPECT_EQ(a.features(), 0b0111u);
}

TEST_F(HandshakeTest, BothEndsDeriveTheSameKeysPerDirectionAndTheStrongerProtection) {
  using vesk::msgr::wire::protection;
  struct tc {
    protection c, a, want;
  };
  const tc cases[] = {
      {protection::integrity, protection::integrity, protection::integrity},
      {protection::checksum, protection::integrity, protection::integrity},
      {protection::encryption, protection::checksum, protection::encryption},
      {protection::checksum, protection::checksum, protection::checksum},
  };
  std::vector<std::array<unsigned char, 32>> seen;
  for (const auto& t : cases) {
    auto ci = who(8, 1);
    ci.protect = t.c;
    auto ai = who(4, 0);
    ai.protect = t.a;
    handshake c(handshake::role::connecting, &key, ci, [](int) { return Policy{}; }, 4);
    handshake a(handshake::role::accepting, &key, ai, [](int) { return Policy{}; });
    const auto r = exchange(c, a);
    ASSERT_TRUE(r.c.done && r.a.done);
    EXPECT_EQ(c.protection(), t.want);
    EXPECT_EQ(a.protection(), t.want);
    vesk::auth::direction_key cs, cr, as, ar;
    c.session_keys(cs, cr);
    a.session_keys(as, ar);
    EXPECT_TRUE(cs.key == ar.key && cs.iv == ar.iv) << "connecting to accepting";
    EXPECT_TRUE(as.key == cr.key && as.iv == cr.iv) << "accepting to connecting";
    EXPECT_FALSE(cs.key == cr.key) << "the directions share a key";
    // Fresh challenges, fresh keys.
    for (const auto& k : seen) EXPECT_FALSE(k == cs.key);
    seen.push_back(cs.key);
  }
}

TEST_F(HandshakeTest, FailuresAndWhichEndSeesWhat) {
  // Messages in order: 0 hello(C), 1 hello(A), 2 proof(C), 3 reply(A), 4 done.
  struct tc {
    const char* name;
    const vesk::auth::secret_key* c_key;
    const vesk::auth::secret_key* a_key;
    int expected_type;
    std::uint64_t a_requires;
    std::function<void(std::size_t, bytes&)> tamper;
    error_code c_error, a_error;  // empty: that end did not fail (it may wait)
  };
  auto flip = [](std::size_t which, std::size_t at) {
    return [which, at](std::size_t i, bytes& b) {
      if (i == which) b[at] ^= 1;
    };
  };
  const tc cases[] = {
      {"wrong key", &other, &key, 4, 0, {}, errc::auth_rejected, errc::auth_failed},
      {"no secret connecting", nullptr, &key, 4, 0, {}, errc::no_keyring, {}},
      {"no secret accepting", &key, nullptr, 4, 0, {}, {}, errc::no_keyring},
      {"peer of another type", &key, &key, 1, 0, {}, errc::bad_hello, {}},
      // The connecting end sees the requirement in the hello and stops.
      {"missing feature", &key, &key, 4, 1ull << 63, {}, errc::feature_mismatch, {}},
      {"bad banner", &key, &key, 4, 0, flip(0, 0), {}, errc::bad_banner},
      {"connecting end of another version", &key, &key, 4, 0,
       [](std::size_t i, bytes& b) { if (i == 0) b[7] = 1; }, {}, errc::version_mismatch},
      {"accepting end of another version", &key, &key, 4, 0,
       [](std::size_t i, bytes& b) { if (i == 1) b[7] = 1; }, errc::version_mismatch, {}},
      {"protection lowered on the way", &key, &key, 4, 0,
       [](std::size_t i, bytes& b) { if (i == 0) b[61] = 0; }, errc::auth_rejected, errc::auth_failed},
      {"bad entity type in hello", &key, &key, 4, 0, flip(1, 8), errc::bad_hello, {}},
      {"challenge changed on the way", &key, &key, 4, 0, flip(0, 70), errc::auth_rejected, errc::auth_failed},
      {"forged accepting proof", &key, &key, 4, 0, flip(3, 5), errc::auth_failed, {}},
      {"unknown status", &key, &key, 4, 0, [](std::size_t i, bytes& b) { if (i == 3) b[0] = 9; },
       errc::bad_hello, {}},
      {"bad last byte", &key, &key, 4, 0, flip(4, 0), {}, errc::bad_hello},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    handshake c(handshake::role::connecting, t.c_key, who(8, 1),
                [](int) { return with_features(0x7fffffffffffffffull, 0); }, t.expected_type);
    handshake a(handshake::role::accepting, t.a_key, who(4, 0),
                [&](int) { return with_features(~0ull, t.a_requires); });
    const auto r = exchange(c, a, t.tamper);
    EXPECT_EQ(r.c.error, t.c_error);
    EXPECT_EQ(r.a.error, t.a_error);
    EXPECT_FALSE(r.a.done && (t.c_error || t.a_error)) << "the accepting end never opens a failed handshake";
  }
}

TEST_F(HandshakeTest, OnlyClosingInsteadOfTheLastByteSaysThatThePeerRefused) {
  handshake a(handshake::role::accepting, &key, who(4, 0), [](int) { return Policy{}; });
  EXPECT_FALSE(a.peer_closed());
  handshake c(handshake::role::connecting, &key, who(8, 1), [](int) { return Policy{}; }, 4);
  auto cs = c.start();
  EXPECT_FALSE(c.peer_closed()) << "a close instead of the peer's hello tells nothing of our hello";
  a.start();
  const bytes hello(cs.send.begin(), cs.send.end());
  auto as = a.received(bytes(hello.begin(), hello.begin() + 8));
  as = a.received(bytes(hello.begin() + 8, hello.end()));
  EXPECT_FALSE(a.peer_closed());
  const bytes ahello(as.send.begin(), as.send.end());
  c.received(bytes(ahello.begin(), ahello.begin() + 8));
  cs = c.received(bytes(ahello.begin() + 8, ahello.end()));
  EXPECT_FALSE(c.peer_closed()) << "a close instead of the reply to our proof";
  as = a.received(bytes(cs.send.begin(), cs.send.end()));
  EXPECT_EQ(as.expect, 1u);
  EXPECT_EQ(a.peer_closed(), errc::auth_rejected);
}

// ---- Lifecycle ----------------------------------------------------------------

Message::ref ping() { return vesk::make_message<MPing>(); }

TEST(ConnectionState, CloseOwesOneEventDecidedByWhoClosedAndHowFarItGot) {
  using S = connection_state::state;
  using C = connection_state::closer;
  using E = connection_state::event;
  struct tc {
    const char* name;
    bool connecting;
    S reached;
    C closer;
    E owed;
  };
  const tc cases[] = {
      {"connect fails", true, S::connecting, C::fault, E::refused},
      {"handshake fails", true, S::handshaking, C::fault, E::refused},
      {"open connection fails", true, S::open, C::fault, E::reset},
      {"accepted fails while handshaking", false, S::handshaking, C::fault, E::none},
      {"accepted open fails", false, S::open, C::fault, E::reset},
      {"marked down while connecting", true, S::connecting, C::mark_down, E::none},
      {"marked down when open", true, S::open, C::mark_down, E::none},
      {"shut down when open", false, S::open, C::shutdown, E::none},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    connection_state st(t.connecting);
    if (t.reached != S::connecting) {
      EXPECT_TRUE(st.begin_handshake());
    }
    bool write = true;
    if (t.reached == S::open) {
      EXPECT_TRUE(st.open(write));
      EXPECT_FALSE(write);
    }
    EXPECT_EQ(st.get(), t.reached);
    std::vector<Message::ref> dropped;
    int posted = 0;
    const auto r = st.close(t.closer, dropped, [&] { ++posted; });
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.owed, t.owed);
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(st.is_closed());
    EXPECT_EQ(st.is_silenced(), t.closer != C::fault);
    // A second close changes nothing, but mark_down always silences.
    const auto again = st.close(C::mark_down, dropped, [&] { ++posted; });
    EXPECT_FALSE(again.first);
    EXPECT_EQ(again.owed, E::none);
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(st.is_silenced());
    EXPECT_FALSE(st.begin_handshake());
    EXPECT_FALSE(st.open(write));
  }
}

TEST(ConnectionState, QueuedBeforeOpenWrittenOnceOpenAndOneWriterAtATime) {
  connection_state st(true);
  int posted = 0;
  auto post = [&] { ++posted; };
  auto off_thread = [] { return false; };
  auto on_thread = [] { return true; };
  using A = connection_state::send_action;
  EXPECT_EQ(st.send(ping(), true, off_thread, post), A::queued);
  EXPECT_EQ(st.send(ping(), true, on_thread, post), A::queued) << "nothing is written before the connection opens";
  EXPECT_TRUE(st.begin_handshake());
  bool write = false;
  ASSERT_TRUE(st.open(write));
  EXPECT_TRUE(write) << "the opener writes what waited";
  // The writer is active: senders only queue.
  EXPECT_EQ(st.send(ping(), true, off_thread, post), A::queued);
  std::vector<Message::ref> batch;
  std::size_t bytes = 0;
  auto big = ping();
  big->get_data().append(std::string(1000, 'b'));
  EXPECT_EQ(st.send(std::move(big), true, off_thread, post), A::queued);
  EXPECT_EQ(st.queued_bytes(), 1000u);
  ASSERT_TRUE(st.take_batch(batch, bytes));
  EXPECT_EQ(batch.size(), 4u);
  EXPECT_EQ(bytes, 1000u) << "the bytes go with the batch";
  EXPECT_EQ(st.queued_bytes(), 0u);
  batch.clear();
  EXPECT_FALSE(st.take_batch(batch, bytes)) << "an empty queue ends the writer";
  // Idle again: the next sender becomes the writer, on its own thread or
  // the I/O thread.
  EXPECT_EQ(st.send(ping(), true, on_thread, post), A::write_here);
  EXPECT_FALSE(st.caller_writing());
  EXPECT_EQ(st.send(ping(), true, off_thread, post), A::queued);
  ASSERT_TRUE(st.take_batch(batch, bytes));
  batch.clear();
  EXPECT_FALSE(st.take_batch(batch, bytes));
  EXPECT_EQ(st.send(ping(), true, off_thread, post), A::write_direct);
  EXPECT_TRUE(st.caller_writing());
  EXPECT_EQ(st.send(ping(), true, on_thread, post), A::queued) << "even the I/O thread waits for a caller writer";
  ASSERT_TRUE(st.take_batch(batch, bytes));
  batch.clear();
  int posts = 0;
  EXPECT_TRUE(st.hand_off([&] { ++posts; }));
  EXPECT_EQ(posts, 1);
  EXPECT_FALSE(st.caller_writing()) << "the I/O thread holds the role now";
  EXPECT_EQ(st.send(ping(), true, off_thread, post), A::queued);
  ASSERT_TRUE(st.take_batch(batch, bytes));
  batch.clear();
  EXPECT_FALSE(st.take_batch(batch, bytes));
  // A sender told not to write itself hands the write to the I/O thread.
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(st.send(ping(), false, off_thread, post), A::queued);
  EXPECT_EQ(posted, 1);
  EXPECT_FALSE(st.caller_writing());
  EXPECT_EQ(st.send(ping(), false, on_thread, post), A::queued) << "the I/O thread is the writer now";
  ASSERT_TRUE(st.take_batch(batch, bytes));
  EXPECT_EQ(batch.size(), 2u);
  batch.clear();
  EXPECT_FALSE(st.take_batch(batch, bytes));
  EXPECT_EQ(st.send(ping(), false, on_thread, post), A::write_here) << "the I/O thread writes in place";
  // Closing drops the queue, and sending afterwards drops the message.
  std::vector<Message::ref> dropped;
  EXPECT_EQ(st.send(ping(), true, off_thread, post), A::queued);
  st.close(connection_state::closer::fault, dropped);
  EXPECT_EQ(dropped.size(), 2u);
  EXPECT_EQ(posted, 1);
  bool asked = false;
  EXPECT_EQ(st.send(ping(), true, [&] { asked = true; return true; }, post), A::dropped);
  EXPECT_FALSE(asked) << "a closed connection does not look at its I/O thread";
  EXPECT_FALSE(st.take_batch(batch, bytes));
  EXPECT_EQ(st.queued_bytes(), 0u);
}

// A caller writer that finds the connection closed keeps its batch (the I/O
// thread must not release it under the caller), however it gives the role
// up, and no closed connection hands anything to its I/O thread.
TEST(ConnectionState, CallerWriterKeepsItsBatchAcrossAClose) {
  using A = connection_state::send_action;
  auto off_thread = [] { return false; };
  auto post = [] { FAIL() << "nothing is handed to the I/O thread"; };
  for (const bool via_take_batch : {false, true}) {
    SCOPED_TRACE(via_take_batch ? "goes idle" : "hands off");
    connection_state st(true);
    bool write = false;
    ASSERT_TRUE(st.open(write));
    ASSERT_EQ(st.send(ping(), true, off_thread, post), A::write_direct);
    std::vector<Message::ref> batch, dropped;
    std::size_t bytes = 0;
    ASSERT_TRUE(st.take_batch(batch, bytes));
    EXPECT_EQ(st.send(ping(), true, off_thread, post), A::queued);
    st.close(connection_state::closer::mark_down, dropped);
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(st.caller_writing()) << "the batch is still the caller's";
    int posts = 0;
    if (via_take_batch) {
      batch.clear();
      EXPECT_FALSE(st.take_batch(batch, bytes, [&] { ++posts; }));
    } else {
      EXPECT_FALSE(st.hand_off([&] { ++posts; }));
      EXPECT_TRUE(st.caller_writing());
      batch.clear();
      st.writer_left();
    }
    EXPECT_FALSE(st.caller_writing());
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(st.send(ping(), true, off_thread, post), A::dropped);
  }
}

// Reading pauses on the bytes queued and in flight; a caller writer that
// empties the queue while reading is paused hands the resumption over, and
// only the I/O thread ends the pause.
TEST(ConnectionState, PausedReadingIsResumedByTheWriterThatEmptiesTheQueue) {
  using A = connection_state::send_action;
  auto off_thread = [] { return false; };
  auto post = [] { FAIL() << "nothing is handed to the I/O thread"; };
  connection_state st(false);
  bool write = false;
  ASSERT_TRUE(st.open(write));
  auto big = [] {
    auto m = ping();
    m->get_data().append(std::string(600, 'b'));
    return m;
  };
  EXPECT_FALSE(st.pause_reading(1000));
  ASSERT_EQ(st.send(big(), true, off_thread, post), A::write_direct);
  EXPECT_EQ(st.send(big(), true, off_thread, post), A::queued);
  EXPECT_TRUE(st.pause_reading(1000)) << "1200 bytes queued";
  std::vector<Message::ref> batch;
  std::size_t bytes = 0;
  ASSERT_TRUE(st.take_batch(batch, bytes));
  EXPECT_EQ(bytes, 1200u);
  EXPECT_TRUE(st.pause_reading(1000)) << "1200 bytes in flight count as well";
  EXPECT_FALSE(st.resume_reading(500));
  batch.clear();
  int resumes = 0;
  EXPECT_FALSE(st.take_batch(batch, bytes, [&] { ++resumes; }));
  EXPECT_EQ(resumes, 1) << "the caller writer went idle with reading paused";
  EXPECT_TRUE(st.resume_reading(500));
  EXPECT_FALSE(st.resume_reading(500)) << "a pause ends once";
  // Not paused: going idle hands nothing over.
  ASSERT_EQ(st.send(ping(), true, off_thread, post), A::write_direct);
  ASSERT_TRUE(st.take_batch(batch, bytes));
  batch.clear();
  EXPECT_FALSE(st.take_batch(batch, bytes, [&] { ++resumes; }));
  EXPECT_EQ(resumes, 1);
}

// A batch written in pieces: whatever the socket took, what remains is
// exactly the rest of the batch's bytes, cut anywhere (inside a frame's
// envelope, at a segment's end, inside a section, at the very end).
TEST(WriteBatch, WhatRemainsAfterAPartialWriteIsTheRestOfTheBytes) {
  auto fill = [](vesk::msgr::write_batch& b) {
    for (int i = 0; i < 3; ++i) {
      auto m = vesk::make_message<MPing>();
      if (i != 1) {
        vesk::buffer::list d;
        d.append(std::string(100 + i, static_cast<char>('a' + i)));
        d.append(std::string(7, 'z'));  // a second segment
        m->set_data(d);
      }
      b.messages().push_back(m);
    }
  };
  auto flat = [](const std::vector<boost::asio::const_buffer>& iov) {
    std::string out;
    for (const auto& b : iov) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
  };
  namespace wire = vesk::msgr::wire;
  for (auto mode : {wire::protection::checksum, wire::protection::integrity, wire::protection::encryption}) {
    SCOPED_TRACE(mode);
    // Each batch sealed as the first frames of a direction under one key,
    // so that all of them lay out the same bytes.
    vesk::auth::direction_key k;
    k.key.fill(3);
    auto sealer = [&] {
      auto p = std::make_unique<wire::frame_protector>();
      p->arm(mode, k, true);
      return p;
    };
    vesk::msgr::write_batch whole;
    fill(whole);
    std::uint64_t seq = 0;
    auto tx = sealer();
    const std::string all = flat(whole.prepare(8, 3, ~0ull, seq, *tx));
    ASSERT_EQ(all.size(), whole.size());
    // The messages' own buffers are never sealed in place: a message may
    // share them with its sender.
    EXPECT_EQ(whole.messages()[0]->get_data().to_str(), std::string(100, 'a') + std::string(7, 'z'));
    EXPECT_EQ(all.find(std::string(100, 'a')) != std::string::npos, mode != wire::protection::encryption);
    for (std::size_t sent : {std::size_t{0}, std::size_t{1}, std::size_t{12}, all.size() / 2, all.size() - 1,
                             all.size()}) {
      SCOPED_TRACE(sent);
      vesk::msgr::write_batch b;
      fill(b);
      std::uint64_t s = 0;
      auto t = sealer();
      b.prepare(8, 3, ~0ull, s, *t);
      const std::string rest = flat(b.consume(sent));
      EXPECT_EQ(b.size(), all.size() - sent);
      EXPECT_TRUE(rest == all.substr(sent)) << "the remaining bytes differ";
    }
    // Every cut, one byte at a time.
    vesk::msgr::write_batch b;
    fill(b);
    std::uint64_t s = 0;
    auto t = sealer();
    b.prepare(8, 3, ~0ull, s, *t);
    for (std::size_t sent = 1; sent <= all.size(); ++sent) {
      const std::string rest = flat(b.consume(1));
      ASSERT_TRUE(rest == all.substr(sent)) << sent;
    }
    EXPECT_TRUE(b.consume(0).empty());
  }
}

}  // namespace
