/*
 * Exercises what message classes share: reference counting, release of throttles and hooks on
 * destruction, printing, and the wire form of header and footer. The registry tests encode an
 * MStatfs and hand its header and sections to decode_message, which answers with a message of the
 * header's type or with an error code. encode has to run before header and payload are read, since
 * it fills in the payload and the section lengths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "common/Throttle.h"
#include "include/Context.h"
#include "include/msgr.h"
#include "messages/MPing.h"
#include "messages/MStatfs.h"
#include "messages/PaxosServiceMessage.h"
#include "msg/Message.h"
#include "test/messages/helpers.h"

using vesk::buffer::list;

namespace {

// Stores the result plus 100, so that completion with 0 reads as 100 and cannot be mistaken for
// the initial 0 of a hook that did not run. The int behind out must outlive the context.
struct FlagContext : Context {
  int* out;
  explicit FlagContext(int* o) : out(o) {}
  void finish(int r) override { *out = r + 100; }
};

TEST(Message, NewMessageHoldsOneReferenceAndItsHeaderNumbers) {
  auto m = vesk::make_message<MPing>();
  EXPECT_EQ(m->get_nref(), 1u);
  EXPECT_EQ(m->get_type(), 2);
  EXPECT_EQ(m->get_header().version, 1);
  EXPECT_EQ(m->get_header().compat_version, 0);
  EXPECT_EQ(m->get_tid(), 0u);
  EXPECT_EQ(m->get_priority(), 0u);
  EXPECT_FALSE(m->has_connection());
  Message::ref copy = m;
  EXPECT_EQ(m->get_nref(), 2u);
}

TEST(Message, DestructionGivesBackThrottlesAndCompletesTheHook) {
  Throttle bytes("bytes", 0), msgs("msgs", 0);
  int hook = 0;
  {
    auto m = vesk::make_message<MPing>();
    m->get_payload().append(std::string_view("abc"));
    m->get_middle().append(std::string_view("d"));
    m->get_data().append(std::string_view("efghij"));
    // Ten matches the sections above: 3 + 1 + 6 bytes. The counter gets back to 0 only if
    // destruction returns the length of all three sections, not just of the payload.
    bytes.take(10);
    msgs.take(1);
    m->set_byte_throttle(&bytes);
    m->set_message_throttle(&msgs);
    m->set_completion_hook(new FlagContext(&hook));
  }
  EXPECT_EQ(bytes.get_current(), 0);
  EXPECT_EQ(msgs.get_current(), 0);
  EXPECT_EQ(hook, 100);
}

TEST(Message, ContextSyncCompleteDefaultsToNotHandled) {
  int r = 0;
  auto* c = new FlagContext(&r);
  // A false return means the context was not consumed, so the caller must still complete it; 102
  // shows that finish then ran with 2.
  EXPECT_FALSE(c->sync_complete(1));
  c->complete(2);
  EXPECT_EQ(r, 102);
}

TEST(Message, PrintAddsTheHeaderVersion) {
  auto m = vesk::make_message<MPing>();
  EXPECT_EQ(msgtest::printed(*m), "ping magic: 0");
  std::ostringstream ss;
  ss << *m;
  EXPECT_EQ(ss.str(), "ping magic: 0 v1");
  // Version 0 drops the suffix that the stream operator puts after the text of print.
  m->get_header().version = 0;
  ss.str("");
  ss << *m;
  EXPECT_EQ(ss.str(), "ping magic: 0");
}

TEST(Message, PaxosServiceBaseNeverEncodesOrDecodes) {
  PaxosServiceMessage m(VESK_MSG_STATFS, 0, 1, 0);
  EXPECT_EQ(msgtest::printed(m), "PaxosServiceMessage magic: 0");
  // A death assertion runs its call in a child process, so m is still intact for the second one.
  EXPECT_DEATH(m.encode_payload(0), "abort\\(\\) called");
  EXPECT_DEATH(m.decode_payload(), "abort\\(\\) called");
}

TEST(Message, WireHeaderAndFooterRoundTrip) {
  vesk_msg_header h;
  h.seq = 1;
  h.tid = 0x0102030405060708;
  h.type = 42;
  h.priority = 127;
  h.version = 8;
  h.front_len = 100;
  h.middle_len = 0;
  h.data_len = 7;
  h.data_off = 3;
  h.src = {8, -5};
  h.compat_version = 3;
  h.crc = 0xdeadbeef;
  char buf[VESK_MSG_HEADER_LEN];
  encode_msg_header(h, buf);
  // Byte 8 is the first one after seq and must hold the lowest byte of the tid.
  EXPECT_EQ(static_cast<unsigned char>(buf[8]), 0x08);  // tid, little-endian
  EXPECT_EQ(static_cast<unsigned char>(buf[VESK_MSG_HEADER_CRC_OFFSET]), 0xef);
  auto d = decode_msg_header(buf);
  EXPECT_EQ(d.tid, h.tid);
  EXPECT_EQ(d.type, 42);
  EXPECT_EQ(d.data_off, 3);
  EXPECT_EQ(d.src.type, 8);
  EXPECT_EQ(d.src.num, -5);
  EXPECT_EQ(d.compat_version, 3);
  EXPECT_EQ(d.crc, 0xdeadbeefu);

  vesk_msg_footer f{1, 2, 3, 4, VESK_MSG_FOOTER_COMPLETE};
  char fb[VESK_MSG_FOOTER_LEN];
  encode_msg_footer(f, fb);
  auto g = decode_msg_footer(fb);
  EXPECT_EQ(g.front_crc, 1u);
  EXPECT_EQ(g.data_crc, 3u);
  EXPECT_EQ(g.sig, 4u);
  EXPECT_EQ(g.flags, VESK_MSG_FOOTER_COMPLETE);
}

// The registry: what arrives either becomes a message of the right class or an
// error code, never an exception.
TEST(MessageRegistry, DecodeErrors) {
  uuid_d fsid;
  MStatfs good(fsid, 7, 5, 3);
  good.encode(0);
  const list payload = good.get_payload();

  struct Case {
    const char* name;
    int type;
    int compat;
    list front;
    int front_len_delta;
    vesk::message_errc want;
  };
  list cut;
  // Leaves 40 of the 43 bytes, so the decoder runs out inside the eight-byte pool number.
  cut.substr_of(payload, 0, payload.length() - 3);
  const Case cases[] = {
      {"unknown type", 9999, 0, payload, 0, vesk::message_errc::unknown_type},
      {"compat beyond class", VESK_MSG_STATFS, 3, payload, 0,
       vesk::message_errc::version_too_new},
      {"front length disagrees", VESK_MSG_STATFS, 1, payload, 1,
       vesk::message_errc::section_mismatch},
      {"truncated payload", VESK_MSG_STATFS, 1, cut, 0, vesk::message_errc::malformed_payload},
      {"empty payload", VESK_MSG_STATFS, 1, list(), 0, vesk::message_errc::malformed_payload},
  };
  for (const auto& c : cases) {
    vesk_msg_header h = good.get_header();
    h.type = static_cast<std::uint16_t>(c.type);
    h.compat_version = static_cast<std::uint16_t>(c.compat);
    // The declared length follows the front of the case, so that only the case with delta 1 (44
    // declared, 43 present) fails on the length, while the cut and empty fronts get as far as the
    // payload decoder.
    h.front_len = c.front.length() + c.front_len_delta;
    boost::system::error_code ec;
    list front = c.front;
    auto m = vesk::decode_message(h, {}, std::move(front), list(), list(), ec);
    EXPECT_FALSE(m) << c.name;
    EXPECT_EQ(ec, c.want) << c.name;
    EXPECT_FALSE(ec.message().empty());
  }
}

TEST(MessageRegistry, BuildsTheClassOfTheHeaderType) {
  uuid_d fsid;
  MStatfs m(fsid, 7, 5, 3);
  m.get_header().src = {8, 4};
  boost::system::error_code ec;
  auto d = msgtest::wire_round_trip(m, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto* s = dynamic_cast<MStatfs*>(d.get());
  ASSERT_NE(s, nullptr);
  // The tid and the source name travel in the header, the pool and the paxos version in the
  // payload.
  EXPECT_EQ(s->get_tid(), 7u);
  EXPECT_EQ(s->get_source_name().num, 4);
  EXPECT_EQ(s->data_pool, 5);
  EXPECT_EQ(s->paxos_version, 3u);
  EXPECT_EQ(d->get_nref(), 1u);
}

struct LocalMessage : Message {
  LocalMessage() : Message(777, 1, 1) {}
  void encode_payload(std::uint64_t) override {}
  void decode_payload() override {}
  std::string_view get_type_name() const override { return "local"; }
};

TEST(MessageRegistry, RegistersOtherTypesOnce) {
  auto factory = []() -> Message* { return new LocalMessage; };
  // A number that a built-in class holds is refused just like one registered a moment ago.
  EXPECT_FALSE(vesk::register_message_type(VESK_MSG_PING, factory));
  EXPECT_TRUE(vesk::register_message_type(777, factory));
  EXPECT_FALSE(vesk::register_message_type(777, factory));
  auto m = vesk::create_message(777);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_type_name(), "local");
  EXPECT_FALSE(vesk::create_message(778));
}

}  // namespace
