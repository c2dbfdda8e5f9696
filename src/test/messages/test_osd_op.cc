// The OSD request: layout by features, bytes, both decode stages, printing, and
// the guards against corrupt encodes and hostile input.
#include <gtest/gtest.h>

#include <sstream>

#include "common/str_hash.h"
#include "messages/MOSDBackoff.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MWatchNotify.h"
#include "test/messages/helpers.h"

using vesk::buffer::list;
using msgtest::hex;

namespace {

// Each constant is named after its bit number. These four bits are the ones the layout choice is
// tested against.
constexpr std::uint64_t F8 = 1ull << 8, F21 = 1ull << 21, F56 = 1ull << 56, F57 = 1ull << 57;
constexpr std::uint64_t ALL = F8 | F21 | F56 | F57;

// Without bit 8 the layout is 1, whatever else is set. Bit 8 alone gives 6, and adding bit 56
// gives 7. Layout 8 needs bits 21 and 57 on top of those; either one by itself changes nothing, as
// the cases {F8 | F56 | F21, 7} and {F8 | F56 | F57, 7} show.
TEST(OSDOp, FeaturesChooseTheLayout) {
  struct Case {
    std::uint64_t features;
    int version;
  } cases[] = {
      {0, 1},           {F56 | F21 | F57, 1}, {F8, 6},       {F8 | F21 | F57, 6},
      {F8 | F56, 7},    {F8 | F56 | F21, 7},  {F8 | F56 | F57, 7},
      {ALL, 8},         {~0ull, 8},
  };
  for (const auto& c : cases) {
    // A new request for each case, so that the version read below can come only from this
    // encoding.
    MOSDOp m(1, 1, hobject_t(), spg_t(), 1, 0, 0);
    m.encode_payload(c.features);
    EXPECT_EQ(m.get_header().version, c.version) << std::hex << c.features;
  }
}

// Sets the code and the input bytes only; the caller still has to fill in the lengths and offsets
// that describe this input.
OSDOp make_op(int code, std::string_view input) {
  OSDOp o(code);
  o.indata.append(input);
  return o;
}

// A request as the engine builds it.
boost::intrusive_ptr<MOSDOp> make_request(const hobject_t& obj, const spg_t& pg,
                                          std::uint64_t features = ALL, int attempt = 2) {
  // The three ops differ in their input on purpose: 10 bytes, 7 bytes and none. Together they make
  // 17 bytes of data, which decoding must divide up again without giving the read any.
  auto m = vesk::make_message<MOSDOp>(5, 9, obj, pg, 12, VESK_OSD_FLAG_WRITE, features);
  m->set_source({VESK_ENTITY_TYPE_CLIENT, 4});
  m->set_snap_seq(7);
  m->set_snaps({7, 3});
  // Three seconds and 123 nanoseconds, so that a loss of precision below a microsecond would show.
  m->set_mtime(vesk::real_clock::time_point(std::chrono::nanoseconds(3'000'000'123)));
  // A negative attempt leaves the field unset, which layout 1 needs because it cannot carry one.
  if (attempt >= 0) m->set_retry_attempt(attempt);
  auto w = make_op(VESK_OSD_OP_WRITE, "0123456789");
  w.op.extent.offset = 4;
  w.op.extent.length = 10;
  m->ops.push_back(std::move(w));
  auto x = make_op(VESK_OSD_OP_SETXATTR, "nameval");
  // Splits the seven input bytes into the name "name" and the value "val".
  x.op.xattr.name_len = 4;
  x.op.xattr.value_len = 3;
  m->ops.push_back(std::move(x));
  m->ops.push_back(OSDOp(VESK_OSD_OP_READ));
  return m;
}

// Both requests must be fully decoded or built locally, because accessors such as
// get_object_locator abort before the final decode. The first one must also have been encoded,
// since that stores payload_len in its op records.
void expect_same(const MOSDOp& a, const MOSDOp& b) {
  EXPECT_EQ(a.get_client_inc(), b.get_client_inc());
  EXPECT_EQ(a.get_map_epoch(), b.get_map_epoch());
  EXPECT_EQ(a.get_flags(), b.get_flags());
  EXPECT_EQ(a.get_mtime(), b.get_mtime());
  EXPECT_EQ(a.get_retry_attempt(), b.get_retry_attempt());
  EXPECT_EQ(a.get_hobj(), b.get_hobj());
  EXPECT_EQ(a.get_spg(), b.get_spg());
  EXPECT_EQ(a.get_snap_seq(), b.get_snap_seq());
  EXPECT_EQ(a.get_snaps(), b.get_snaps());
  EXPECT_EQ(a.get_features(), b.get_features());
  EXPECT_EQ(a.get_reqid(), b.get_reqid());
  EXPECT_EQ(a.get_object_locator(), b.get_object_locator());
  // Must stop on a mismatch, as the loop indexes both vectors by the size of the first.
  ASSERT_EQ(a.ops.size(), b.ops.size());
  for (std::size_t i = 0; i < a.ops.size(); ++i) {
    // Compares the op record byte by byte, including the parts that its op code does not use.
    EXPECT_EQ(0, std::memcmp(&a.ops[i].op, &b.ops[i].op, sizeof(vesk_osd_op))) << "op " << i;
    EXPECT_EQ(a.ops[i].indata, b.ops[i].indata) << "op " << i;
  }
}

// Returns null if decoding fails or yields another class, so callers have to check the pointer.
// The failure is recorded with EXPECT because the ASSERT macros work only in functions that return
// void.
boost::intrusive_ptr<MOSDOp> send(MOSDOp& m, std::uint64_t features) {
  boost::system::error_code ec;
  auto d = msgtest::wire_round_trip(m, features, ec);
  EXPECT_FALSE(ec) << ec.message();
  return boost::dynamic_pointer_cast<MOSDOp>(d);
}

// Layouts 1 and 6 have no separate head: the registry call decodes everything, and both stages are
// complete without finish_decode.
TEST(OSDOp, WholeLayoutsDecodeToTheOriginal) {
  // Layout 1 carries neither key nor namespace, a 32-bit pool, and derives the
  // hash from the name.
  const std::string name = "obj";
  const std::uint32_t h = vesk_str_hash(2, name);
  struct Case {
    std::uint64_t features;
    hobject_t obj;
  } cases[] = {
      {0, hobject_t(object_t(name), "", 5, h, 3, "")},
      {F8, hobject_t(object_t(name), "key", 5, 0xabcdef12, 3, "ns")},
      {F8, hobject_t(object_t(""), "", vesk::head, 0x1234, 3, "ns")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    // Layout 1 carries no attempt.
    auto m = make_request(c.obj, spg_t(pg_t(c.obj.get_hash(), 3)), c.features,
                          c.features ? 2 : -1);
    auto d = send(*m, c.features);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->head_decoded());
    EXPECT_TRUE(d->fully_decoded());
    expect_same(*m, *d);
  }
}

// Layouts 7 and 8 decode in two steps. The registry call reads just the head, enough to route the
// request, and finish_decode reads the rest. Fields of the body stay guarded in between.
TEST(OSDOp, HeadThenFinalDecode) {
  const hobject_t obj(object_t("obj"), "key", 5, 0xabcdef12, 3, "ns");
  for (std::uint64_t f : {F8 | F56, ALL}) {
    SCOPED_TRACE(f);
    // The shard is set only for layout 8, whose head carries the full placement group; the head of
    // layout 7 yields the raw group without a shard.
    auto m = make_request(obj, spg_t(pg_t(0x12, 3), shard_id_t(f == ALL ? 2 : -1)));
    auto d = send(*m, f);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->head_decoded());
    EXPECT_FALSE(d->fully_decoded());
    // Only the head: placement group, epoch, flags, request id.
    if (f == ALL) {
      EXPECT_EQ(d->get_spg(), m->get_spg());
    } else {
      EXPECT_EQ(d->get_spg(), spg_t(m->get_raw_pg()));
    }
    EXPECT_EQ(d->get_raw_pg(), m->get_raw_pg());
    EXPECT_EQ(d->get_map_epoch(), 12u);
    EXPECT_EQ(d->get_flags(), m->get_flags());
    EXPECT_EQ(d->get_reqid(), m->get_reqid());
    // The guard aborts in a child process, so d can still be finished below.
    EXPECT_DEATH(d->get_object_locator(), "!final_decode_needed");
    EXPECT_DEATH(d->get_snap_seq(), "!final_decode_needed");

    d->finish_decode();
    EXPECT_TRUE(d->fully_decoded());
    if (f == ALL) {
      expect_same(*m, *d);
    } else {
      // Compared field by field, because expect_same also checks the placement group, and layout 7
      // gives back the raw one instead of the one the request was built with.
      EXPECT_EQ(d->get_hobj(), m->get_hobj());
      EXPECT_EQ(d->get_snaps(), m->get_snaps());
      EXPECT_EQ(d->ops.size(), 3u);
      EXPECT_EQ(d->ops[0].indata.to_str(), "0123456789");
    }
  }
}

// Repeats a byte n times with a blank before each, so the result can be appended directly to other
// hex text.
std::string rep(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(" ") + byte;
  return s;
}

// Fixes the exact bytes of layouts 8 and 1 for a request without ops. Layout 8 ends with the
// feature mask, low byte first: bit 8 gives 01 in the second byte, bit 21 gives 20 in the third,
// and bits 56 and 57 give 03 in the last. Layout 1 puts the object name at the very end, behind
// the op count, with its length much earlier.
TEST(OSDOp, LayoutBytes) {
  const hobject_t obj(object_t("o"), "", vesk::head, 0x10, 1, "");
  MOSDOp m(5, 9, obj, spg_t(pg_t(0x10, 1)), 12, VESK_OSD_FLAG_WRITE, 0);
  list loc;
  // The locator's own encoding is taken as it is, so this test pins its position in the payload
  // but not its contents.
  vesk::encode(m.get_object_locator(), loc);
  // The part after the locator: the name with its length, no ops, the head snapshot as -2 in 64
  // bits, a zero snapshot sequence, no snapshots, and an unset attempt as -1.
  const std::string tail = " 01 00 00 00 6f  00 00  fe ff ff ff ff ff ff ff" + rep("00", 8) +
                           " 00 00 00 00  ff ff ff ff";
  struct Case {
    std::uint64_t features;
    std::string bytes;
  } cases[] = {
      {ALL,
       "01 01 12 00 00 00 01  01 00 00 00 00 00 00 00  10 00 00 00  ff ff ff ff  ff"
       "  10 00 00 00  0c 00 00 00  20 00 00 00"
       "  02 02 15 00 00 00" + rep("00", 17) + " 05 00 00 00"
       "  05 00 00 00" + rep("00", 8) + " " + hex(loc) + tail +
       "  00 01 20 00 00 00 00 03"},
      {0,
       "05 00 00 00  ff ff 10 00 01 00 00 00  00 00 00 00  0c 00 00 00  20 00 00 00" +
       rep("00", 8) + rep("00", 12) +
       "  01 00 00 00  fe ff ff ff ff ff ff ff" + rep("00", 8) + " 00 00 00 00  00 00  6f"},
  };
  for (const auto& c : cases) {
    // One request serves both cases: each encoding replaces the payload, and without ops there is
    // no input to carry over.
    m.encode_payload(c.features);
    EXPECT_EQ(hex(m.get_payload()), hex(msgtest::unhex(c.bytes))) << c.features;
  }
}

// Encoding twice, as a resend does, must not append the inputs again: the data section stays at 17
// bytes instead of growing to 34, and the lengths in the op records remain those of the inputs.
TEST(OSDOp, InputMovesIntoDataOnce) {
  auto m = make_request(hobject_t(object_t("o"), "", 1, 1, 1, ""), spg_t());
  m->encode_payload(ALL);
  // Kept as a copy, because the second encoding rewrites the payload of the message.
  const list first = m->get_payload();
  m->encode_payload(ALL);
  EXPECT_EQ(m->get_data().to_str(), "0123456789nameval");
  EXPECT_EQ(m->ops[0].op.payload_len, 10u);
  EXPECT_EQ(m->ops[2].op.payload_len, 0u);
  EXPECT_EQ(m->get_payload(), first);
}

TEST(OSDOp, Layout6EndsWithAZeroRequestIdWhenUnset) {
  auto m = vesk::make_message<MOSDOp>(5, 9, hobject_t(object_t("o"), "", 1, 1, 1, ""),
                                       spg_t(), 1, 0, 0);
  m->encode_payload(F8);
  const std::string h = hex(m->get_payload());
  // The record has a six-byte prefix whose length field 0x15 announces the 21 zero bytes that
  // follow.
  std::string want = "02 02 15 00 00 00";
  for (int i = 0; i < 21; ++i) want += " 00";
  // Guards the subtraction below, which is unsigned and would wrap round on a shorter payload.
  ASSERT_GE(h.size(), want.size());
  EXPECT_EQ(h.substr(h.size() - want.size()), want);
}

// An object with a name is located by its name or key, so the hash is left at -1. Without a name
// only the hash can place it, and the locator carries 0x55 and no key. Pool and namespace are
// passed on in either case.
TEST(OSDOp, LocatorByName) {
  MOSDOp named(1, 1, hobject_t(object_t("a"), "k", 1, 0x55, 7, "ns"), spg_t(), 1, 0, 0);
  EXPECT_EQ(named.get_object_locator().key, "k");
  EXPECT_EQ(named.get_object_locator().hash, -1);
  EXPECT_EQ(named.get_object_locator().pool, 7);
  MOSDOp unnamed(1, 1, hobject_t(object_t(""), "", 1, 0x55, 7, "ns"), spg_t(), 1, 0, 0);
  EXPECT_EQ(unnamed.get_object_locator().key, "");
  EXPECT_EQ(unnamed.get_object_locator().hash, 0x55);
  EXPECT_EQ(unnamed.get_object_locator().name_space, "ns");
}

TEST(OSDOp, Print) {
  const hobject_t obj(object_t("o"), "", vesk::head, 0x10, 1, "");
  auto m = vesk::make_message<MOSDOp>(5, 9, obj, spg_t(pg_t(0x10, 1)), 12, 0, 0);
  m->set_source({VESK_ENTITY_TYPE_CLIENT, 4});
  // The sender's name stays reachable through the request, as on any message.
  EXPECT_EQ(m->get_source(), entity_name_t(VESK_ENTITY_TYPE_CLIENT, 4));
  std::string plain = msgtest::printed(*m);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(plain.rfind("osd_op(client.4.5:9 1.10 ", 0), 0) << plain;
  EXPECT_EQ(plain.find("RETRY"), std::string::npos);
  EXPECT_NE(plain.find(" snapc 0=[] "), std::string::npos) << plain;
  // The two blanks enclose the flag text, which is empty because no flag is set.
  EXPECT_EQ(plain.substr(plain.size() - 6), "  e12)") << plain;
  m->set_retry_attempt(2);
  std::string retry = msgtest::printed(*m);
  // Setting the attempt also raises the retry flag, so both RETRY=2 and the flag name appear.
  EXPECT_NE(retry.find("snapc 0=[] RETRY=2 retry e12)"), std::string::npos) << retry;
  // A request that has decoded nothing must print without touching the guarded accessors, which
  // would abort.
  EXPECT_EQ(msgtest::printed(MOSDOp()), "osd_op()");

  // Head decoded only: the raw placement group, marked undecoded.
  auto d = send(*make_request(obj, spg_t(pg_t(0x10, 1))), ALL);
  ASSERT_TRUE(d);
  std::string head = msgtest::printed(*d);
  EXPECT_NE(head.find(" 1.10 (undecoded) "), std::string::npos) << head;
}

// A default-constructed request is waiting for its bytes, so both decode stages are still open.
// Head fields check the first stage, and body fields the second.
TEST(OSDOp, AccessorsRequireTheHead) {
  MOSDOp m;
  EXPECT_DEATH(m.get_spg(), "!partial_decode_needed");
  EXPECT_DEATH(m.get_raw_pg(), "!partial_decode_needed");
  EXPECT_DEATH(m.get_map_epoch(), "!partial_decode_needed");
  EXPECT_DEATH(m.get_flags(), "!partial_decode_needed");
  EXPECT_DEATH(m.get_reqid(), "!partial_decode_needed");
  EXPECT_DEATH(m.get_object_locator(), "!final_decode_needed");
  EXPECT_DEATH(m.get_snap_seq(), "!final_decode_needed");

  // A built request: nothing left to decode, and its unset request id must
  // carry the request's own incarnation.
  MOSDOp built(5, 9, hobject_t(object_t("o"), "", 1, 1, 1, ""), spg_t(), 1, 0, 0);
  EXPECT_DEATH(built.decode_payload(), "partial_decode_needed && final_decode_needed");
  // The explicit id names incarnation 6, while the request was built with 5.
  built.set_reqid(osd_reqid_t(entity_name_t(), 6, 0));
  EXPECT_DEATH(built.get_reqid(), "reqid.inc == \\(int32_t\\)client_inc");
}

// Once the buffers are dropped, the op records still state input lengths whose bytes are gone.
// Encoding again must therefore abort instead of sending a request that does not match its data.
TEST(OSDOp, EncodingAfterClearBuffersIsRefused) {
  auto m = make_request(hobject_t(object_t("o"), "", 1, 1, 1, ""), spg_t());
  m->encode_payload(ALL);
  m->clear_buffers();
  EXPECT_EQ(m->ops[1].indata.to_str(), "name");  // the attribute name stays for printing
  EXPECT_TRUE(m->ops[0].indata.empty());
  EXPECT_DEATH(m->encode_payload(ALL), "encoded again after clear_buffers");
}

TEST(OSDOp, DecodeRefusals) {
  auto m = make_request(hobject_t(object_t("o"), "", 1, 1, 1, ""), spg_t());
  // Layout 6 is decoded completely by the registry call, so a short body or short data is reported
  // there and not left for finish_decode.
  m->encode(F8);
  struct Case {
    const char* name;
    int version;
    int cut_front;
    int cut_data;
  } cases[] = {
      {"layout newer than 8", 9, 0, 0},
      {"layout 200", 200, 0, 0},
      {"data shorter than the inputs", 6, 0, 3},
      {"payload cut", 6, 5, 0},
  };
  for (const auto& c : cases) {
    vesk_msg_header h = m->get_header();
    h.version = static_cast<std::uint16_t>(c.version);
    list front, data;
    front.substr_of(m->get_payload(), 0, m->get_payload().length() - c.cut_front);
    // For the data case 14 bytes remain, although the op records claim 10 + 7.
    data.substr_of(m->get_data(), 0, m->get_data().length() - c.cut_data);
    // The lengths are taken after cutting, so that the section check passes and the refusal comes
    // from the payload decoder.
    h.front_len = front.length();
    h.data_len = data.length();
    boost::system::error_code ec;
    EXPECT_FALSE(vesk::decode_message(h, {}, std::move(front), list(), std::move(data), ec))
        << c.name;
    EXPECT_EQ(ec, vesk::message_errc::malformed_payload) << c.name;
  }
}

// A layout-8 head whose unset request id names another incarnation than the
// body must not trip the request-id check once the body is decoded.
TEST(OSDOp, UnsetRequestIdFollowsTheBodyIncarnation) {
  auto m = vesk::make_message<MOSDOp>(5, 9, hobject_t(object_t("o"), "", 1, 1, 1, ""),
                                       spg_t(), 1, 0, 0);
  m->encode(ALL);
  // client_inc follows the 24 + 4 + 4 + 4 + 27 bytes of the head.
  list front = m->get_payload();
  const std::uint32_t other = 6;
  // Overwrites in place at 63, the sum of those sizes. The payload keeps its length, so the header
  // from encode still fits it.
  front.copy_in(63, 4, reinterpret_cast<const char*>(&other));
  vesk_msg_header h = m->get_header();
  boost::system::error_code ec;
  auto d = boost::dynamic_pointer_cast<MOSDOp>(
      vesk::decode_message(h, {}, std::move(front), list(), list(), ec));
  ASSERT_TRUE(d) << ec.message();
  d->finish_decode();
  EXPECT_EQ(d->get_client_inc(), 6u);
  // The id follows the 6 in the body and not the 5 that the request was built with; otherwise
  // get_reqid would abort on the difference.
  EXPECT_EQ(d->get_reqid().inc, 6);
  EXPECT_NO_FATAL_FAILURE(msgtest::printed(*d));
}

TEST(OSDOp, OpCountBeyondThePayloadIsRefused) {
  // Layout 1 with 65535 ops claimed and nothing behind them.
  list front;
  // Zeros for the 68 bytes of fixed fields before the op count, which also makes the name and the
  // snapshot list empty.
  front.append_zero(4 + 8 + 4 + 4 + 4 + 8 + 12 + 4 + 8 + 8 + 4);
  front.append(std::string_view("\xff\xff", 2));
  vesk_msg_header h;
  h.type = VESK_MSG_OSD_OP;
  h.version = 1;
  h.front_len = front.length();
  boost::system::error_code ec;
  // The claimed count has to be refused as an error code, since no op record follows it.
  EXPECT_FALSE(vesk::decode_message(h, {}, std::move(front), list(), list(), ec));
  EXPECT_EQ(ec, vesk::message_errc::malformed_payload);
}

// The reply takes tid, attempt, placement group, flags and ops from the request, while result and
// epoch are its own: 33 here, against 12 in the request. The overall result -2 and the -5 of the
// first op are separate values and must not overwrite each other.
TEST(OSDOpReply, RoundTripCarriesResultsOutputAndRedirect) {
  const hobject_t obj(object_t("o"), "", vesk::head, 0x10, 1, "");
  auto req = make_request(obj, spg_t(pg_t(0x10, 1)));
  MOSDOpReply r(*req, -2, 33, VESK_OSD_FLAG_ONDISK);
  r.user_version = 77;
  r.ops[0].rval = -5;
  // Only the last op has output, which shows that the data section is divided by op and not handed
  // to the first one.
  r.ops[2].outdata.append(std::string_view("readout"));
  r.set_data_off(4);
  object_locator_t loc(8, "ns2");
  r.set_redirect(loc, object_t("elsewhere"));
  boost::system::error_code ec;
  auto d = boost::dynamic_pointer_cast<MOSDOpReply>(msgtest::wire_round_trip(r, 0, ec));
  ASSERT_TRUE(d) << ec.message();
  EXPECT_EQ(d->get_tid(), 9u);
  EXPECT_EQ(d->get_result(), -2);
  EXPECT_EQ(d->get_map_epoch(), 33u);
  EXPECT_EQ(d->get_user_version(), 77u);
  EXPECT_EQ(d->get_retry_attempt(), 2);
  EXPECT_EQ(d->get_data_off(), 4u);
  EXPECT_TRUE(d->is_ondisk());
  // The request's write flag survives next to the ondisk flag that was added for the reply.
  EXPECT_EQ(d->get_flags() & VESK_OSD_FLAG_WRITE, VESK_OSD_FLAG_WRITE);
  EXPECT_EQ(d->get_pg(), pg_t(0x10, 1));
  ASSERT_TRUE(d->is_redirect_reply());
  EXPECT_EQ(d->redirect_locator, loc);
  EXPECT_EQ(d->redirect_oid, object_t("elsewhere"));
  std::vector<OSDOp> ops;
  // Hands the ops over and leaves the reply without any, so the text printed below has an empty op
  // list but keeps its other fields.
  d->claim_ops(ops);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].rval, -5);
  EXPECT_TRUE(ops[0].outdata.empty());
  EXPECT_EQ(ops[2].outdata.to_str(), "readout");
  EXPECT_EQ(ops[2].op.op, VESK_OSD_OP_READ);
  EXPECT_TRUE(d->ops.empty());
  std::string text = msgtest::printed(*d);
  EXPECT_EQ(text.rfind("osd_op_reply(9 o [", 0), 0) << text;
  EXPECT_NE(text.find(" v77 ondisk = -2 redirect: {"), std::string::npos) << text;
}

// Two byte strings travel separately: the notify payload inside the front, and the replies in the
// data section. Different contents reveal a mix-up. The negative return code checks that the sign
// survives.
TEST(WatchNotify, RoundTrip) {
  list payload;
  payload.append(std::string_view("hello"));
  MWatchNotify m(11, 2, 99, VESK_WATCH_EVENT_NOTIFY_COMPLETE, payload, 4104);
  m.return_code = -110;
  m.get_data().append(std::string_view("replies"));
  boost::system::error_code ec;
  auto d = boost::dynamic_pointer_cast<MWatchNotify>(msgtest::wire_round_trip(m, 0, ec));
  ASSERT_TRUE(d) << ec.message();
  EXPECT_EQ(d->cookie, 11u);
  EXPECT_EQ(d->ver, 2u);
  EXPECT_EQ(d->notify_id, 99u);
  EXPECT_EQ(d->opcode, VESK_WATCH_EVENT_NOTIFY_COMPLETE);
  EXPECT_EQ(d->bl.to_str(), "hello");
  EXPECT_EQ(d->return_code, -110);
  EXPECT_EQ(d->notifier_gid, 4104u);
  EXPECT_EQ(d->get_data().to_str(), "replies");
  EXPECT_EQ(msgtest::printed(*d),
            "watch-notify(notify_complete (2) cookie 11 notify 99 ret -110)");
}

TEST(Backoff, RoundTripAndPrint) {
  hobject_t b(object_t("a"), "", vesk::head, 1, 3, "");
  hobject_t e(object_t("z"), "", vesk::head, 2, 3, "");
  MOSDBackoff m(spg_t(pg_t(5, 3)), 40, VESK_OSD_BACKOFF_OP_BLOCK, 6, b, e);
  boost::system::error_code ec;
  auto d = boost::dynamic_pointer_cast<MOSDBackoff>(msgtest::wire_round_trip(m, 0, ec));
  ASSERT_TRUE(d) << ec.message();
  EXPECT_EQ(d->get_spg(), spg_t(pg_t(5, 3)));
  EXPECT_EQ(d->get_map_epoch(), 40u);
  // For this message the minimum epoch is the same as its map epoch.
  EXPECT_EQ(d->get_min_epoch(), 40u);
  EXPECT_EQ(d->op, VESK_OSD_BACKOFF_OP_BLOCK);
  EXPECT_EQ(d->id, 6u);
  EXPECT_EQ(d->begin, b);
  EXPECT_EQ(d->end, e);
  // The expected text uses the stream operators of the group and the objects, so the test fixes
  // how the parts are arranged, not how each part is formatted.
  std::ostringstream want;
  want << "osd_backoff(" << spg_t(pg_t(5, 3)) << " block id 6 [" << b << "," << e << ") e40)";
  EXPECT_EQ(msgtest::printed(*d), want.str());
  // The payload starts with the 24-byte placement group record.
  EXPECT_EQ(hex(m.get_payload()).substr(0, 17), "01 01 12 00 00 00");
}

}  // namespace
