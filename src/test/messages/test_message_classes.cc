/*
 * Pins the payload bytes and the printed text of the monitor, command and pool messages, along
 * with the command parser and name tables they rely on. Byte cases pair a factory with the
 * expected hex, and each goes through encoding, registry decoding and encoding again. Older
 * layouts are fed straight to decode_payload through decode_as, with the version set by hand,
 * because encoding produces just the current layout here. The print tests compare whole strings,
 * so a change of blanks or field order shows up too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "messages/MCommand.h"
#include "messages/MGetPoolStats.h"
#include "messages/MMonCommand.h"
#include "messages/MMonGetVersion.h"
#include "messages/MPing.h"
#include "messages/MPoolOp.h"
#include "messages/MStatfs.h"
#include "messages/op_names.h"
#include "common/cmdparse.h"
#include "test/messages/helpers.h"

using vesk::buffer::list;
using msgtest::hex;
using msgtest::unhex;

namespace {

// Each byte equals its own index, so a swapped or shifted byte is visible in the expected hex.
uuid_d test_fsid() {
  uuid_d u;
  u.parse("00010203-0405-0607-0809-0a0b0c0d0e0f");
  return u;
}

// paxos header with version 3, legacy mon -1 and legacy tid 0; then the fsid.
const std::string paxos3 = "03 00 00 00 00 00 00 00 ff ff 00 00 00 00 00 00 00 00";
// The 16 raw bytes of test_fsid, in the order of its text form and without a length in front.
const std::string fsid_hex = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";

// One message and its expected payload. The hex may be spaced freely to show the fields, because
// unhex skips blanks.
struct ByteCase {
  const char* name;
  std::function<Message::ref()> make;
  std::string bytes;
};

std::vector<ByteCase> byte_cases() {
  return {
      {"ping", [] { return vesk::make_message<MPing>(); }, ""},
      {"statfs without pool",
       [] { return vesk::make_message<MStatfs>(test_fsid(), 7, std::nullopt, 3); },
       paxos3 + " " + fsid_hex + " 00"},
      {"statfs with pool 5",
       [] { return vesk::make_message<MStatfs>(test_fsid(), 7, 5, 3); },
       paxos3 + " " + fsid_hex + " 01 05 00 00 00 00 00 00 00"},
      {"pool op creating p",
       [] {
         auto m = vesk::make_message<MPoolOp>(test_fsid(), 4, 0, "p", POOL_OP_CREATE, 3);
         // Minus one becomes the closing ff ff of the expected bytes; the single byte before it is
         // the older, narrower rule field, sent here as 00.
         m->crush_rule = -1;
         return m;
       },
       paxos3 + " " + fsid_hex +
           " 00 00 00 00  01 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
           "  01 00 00 00 70  00  ff ff"},
      {"mon get version",
       [] {
         auto m = vesk::make_message<MMonGetVersion>();
         // 258 is 0x0102, so the expected 02 01 proves that the low byte goes first.
         m->handle = 258;
         m->what = "osdmap";
         return m;
       },
       "02 01 00 00 00 00 00 00  06 00 00 00 6f 73 64 6d 61 70"},
      {"command",
       [] {
         auto m = vesk::make_message<MCommand>(test_fsid());
         m->cmd = {"a", "bc"};
         return m;
       },
       fsid_hex + " 02 00 00 00  01 00 00 00 61  02 00 00 00 62 63"},
      {"get pool stats",
       [] {
         return vesk::make_message<MGetPoolStats>(test_fsid(), 4,
                                                   std::vector<std::string>{"a"}, 3);
       },
       paxos3 + " " + fsid_hex + " 01 00 00 00  01 00 00 00 61"},
      {"mon command",
       [] {
         auto m = vesk::make_message<MMonCommand>(test_fsid());
         // Set by hand because this constructor call passes just the fsid, and the shared paxos3
         // prefix expects version 3.
         m->paxos_version = 3;
         m->cmd = {"{}"};
         return m;
       },
       paxos3 + " " + fsid_hex + " 01 00 00 00  02 00 00 00 7b 7d"},
  };
}

// Each sent class: the bytes it encodes, the same bytes decoded and encoded
// again, and every shorter prefix of them refused by the registry.
TEST(MessageBytes, EncodeDecodeAndTruncate) {
  for (const auto& c : byte_cases()) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    m->encode_payload(0);
    const list want = unhex(c.bytes);
    // Both sides go through hex, which evens out the free spacing of the table.
    EXPECT_EQ(hex(m->get_payload()), hex(want));

    boost::system::error_code ec;
    list front = want;
    vesk_msg_header h = m->get_header();
    // Only encode_payload has run, not encode, so the section length must be filled in here or the
    // registry would report a mismatch.
    h.front_len = front.length();
    auto d = vesk::decode_message(h, {}, std::move(front), list(), list(), ec);
    ASSERT_TRUE(d) << ec.message();
    EXPECT_EQ(d->get_type(), m->get_type());
    // Emptied so that the comparison sees the bytes of the second encoding alone, not those the
    // message was decoded from.
    d->get_payload().clear();
    d->encode_payload(0);
    EXPECT_EQ(hex(d->get_payload()), hex(want));

    // Starts at the empty prefix and stops one byte short of the whole. The ping has no payload,
    // so the loop does not run for it.
    for (unsigned n = 0; n < want.length(); ++n) {
      list cut;
      cut.substr_of(want, 0, n);
      // The header agrees with each cut; otherwise the length check would answer first and the
      // decoder would not be tested.
      h.front_len = n;
      auto t = vesk::decode_message(h, {}, std::move(cut), list(), list(), ec);
      EXPECT_FALSE(t) << "prefix " << n;
      EXPECT_EQ(ec, vesk::message_errc::malformed_payload) << "prefix " << n;
    }
  }
}

// The same bytes are read under three versions. Version 1 knows no pool and leaves the last nine
// bytes unread, while 2 and 3 take the flag 01 and then the number 5.
TEST(MessageBytes, StatfsDecodeByVersion) {
  const list with_pool = unhex(paxos3 + " " + fsid_hex + " 01 05 00 00 00 00 00 00 00");
  struct Case {
    int version;
    std::optional<std::int64_t> pool;
  } cases[] = {{1, std::nullopt}, {2, 5}, {3, 5}};
  for (const auto& c : cases) {
    auto m = msgtest::decode_as<MStatfs>(with_pool, c.version);
    EXPECT_EQ(m->data_pool, c.pool) << "version " << c.version;
    EXPECT_EQ(m->fsid, test_fsid());
    EXPECT_EQ(m->paxos_version, 3u);
  }
}

// Version 1 has the name ahead of the op, later ones behind the snapshot id. Version 3 adds a
// one-byte crush rule, read unsigned, so ff gives 255. Version 4 keeps that byte but takes the
// rule from the signed 16 bits after it, so 00 fe ff gives -2. Versions 1 and 2 carry no rule and
// leave it at -1.
TEST(MessageBytes, PoolOpDecodeByVersion) {
  const std::string head = paxos3 + " " + fsid_hex + " 09 00 00 00";
  // Op 0x11 in four bytes, eight bytes that are skipped, then snapshot id 0x2a, which is 42.
  const std::string op_retired_snap =
      " 11 00 00 00  00 00 00 00 00 00 00 00  2a 00 00 00 00 00 00 00";
  const std::string name = " 02 00 00 00 73 31";
  struct Case {
    int version;
    std::string bytes;
    std::int16_t crush_rule;
  } cases[] = {
      {1, head + name + op_retired_snap, -1},
      {2, head + op_retired_snap + name, -1},
      {3, head + op_retired_snap + name + " ff", 255},
      {4, head + op_retired_snap + name + " 00 fe ff", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto m = msgtest::decode_as<MPoolOp>(unhex(c.bytes), c.version);
    EXPECT_EQ(m->pool, 9u);
    EXPECT_EQ(m->op, 0x11u);
    EXPECT_EQ(m->snapid, 42u);
    EXPECT_EQ(m->name, "s1");
    EXPECT_EQ(m->crush_rule, c.crush_rule);
  }
}

// Gives a braced list a type, since template argument deduction in make_message cannot work on
// bare braces.
std::vector<std::string> words(std::initializer_list<std::string> w) { return w; }

TEST(MessagePrint, Table) {
  struct Case {
    std::function<Message::ref()> make;
    std::string text;
  };
  const Case cases[] = {
      {[] { return vesk::make_message<MPing>(); }, "ping magic: 0"},
      {[] { return vesk::make_message<MStatfs>(uuid_d(), 7, std::nullopt, 3); },
       "statfs(7 pool -1 v3)"},
      {[] { return vesk::make_message<MStatfs>(uuid_d(), 7, 5, 3); }, "statfs(7 pool 5 v3)"},
      {[] {
         return vesk::make_message<MGetPoolStats>(uuid_d(), 4, words({"a", "bb"}), 9);
       },
       "getpoolstats(4 [a,bb] v9)"},
      {[] { return vesk::make_message<MPoolOp>(uuid_d(), 6, 3, "p", POOL_OP_CREATE, 2); },
       "pool_op(create pool 3 tid 6 name p v2)"},
      {[] { return vesk::make_message<MPoolOp>(uuid_d(), 6, 3, "p", 99, 2); },
       "pool_op(??? pool 3 tid 6 name p v2)"},
      {[] {
         auto m = vesk::make_message<MCommand>(uuid_d());
         m->cmd = {"a", "b"};
         m->set_tid(3);
         return m;
       },
       "command(tid 3: a b)"},
      {[] {
         auto m = vesk::make_message<MCommand>(uuid_d());
         m->set_tid(3);
         return m;
       },
       "command(tid 3: )"},
      {[] {
         auto m = vesk::make_message<MMonGetVersion>();
         m->what = "osdmap";
         m->handle = 5;
         return m;
       },
       "mon_get_version(what=osdmap handle=5)"},
  };
  for (const auto& c : cases) {
    // The temporary reference lives until the end of the full expression, so the message outlasts
    // the printing.
    EXPECT_EQ(msgtest::printed(*c.make()), c.text);
  }
}

// A monitor command's print never shows a configuration value or a stored
// key's value, and never lets a field of the wrong kind escape as an exception.
TEST(MessagePrint, MonCommandHidesValues) {
  // Commands recognised as setting a value print just the prefix and the name or key, and drop
  // that field too when it is not a string. Anything else, including a numeric prefix or text that
  // is not JSON, prints as the pieces joined by single blanks, as in {"x": "y"} from two pieces.
  struct Case {
    std::vector<std::string> cmd;
    std::string text;
  } cases[] = {
      {{R"({"prefix":"config set","name":"x","value":"secret"})"},
       "mon_command([{prefix=config set, name=x}] v 0)"},
      {{R"({"prefix":"config-key set","key":"k","val":"secret"})"},
       "mon_command([{prefix=config-key set, key=k}] v 0)"},
      {{R"({"prefix":"config set","name":true,"value":"secret"})"},
       "mon_command([{prefix=config set}] v 0)"},
      {{R"({"prefix":"config-key set","key":["a"],"val":"secret"})"},
       "mon_command([{prefix=config-key set}] v 0)"},
      {{R"({"prefix":5,"x":"y"})"}, R"(mon_command({"prefix":5,"x":"y"} v 0))"},
      // A member of a kind no command holds, before the prefix or after it.
      {{R"({"x":null,"prefix":"config set","name":"n","value":"secret"})"},
       "mon_command([{prefix=config set, name=n}] v 0)"},
      {{R"({"prefix":"config-key set","key":"k","val":"secret","o":{}})"},
       "mon_command([{prefix=config-key set, key=k}] v 0)"},
      {{"{\"prefix\":\"osd blocklist\", ", "\"blocklistop\":\"rm\",", "\"addr\":\"a\"}"},
       "mon_command({\"prefix\":\"osd blocklist\",  \"blocklistop\":\"rm\", \"addr\":\"a\"} v 0)"},
      {{"not", "json"}, "mon_command(not json v 0)"},
      {{R"({"x":)", R"("y"})"}, R"(mon_command({"x": "y"} v 0))"},
  };
  for (const auto& c : cases) {
    auto m = vesk::make_message<MMonCommand>(uuid_d());
    m->cmd = c.cmd;
    std::string text;
    EXPECT_NO_THROW(text = msgtest::printed(*m));
    EXPECT_EQ(text, c.text);
    // Holds independently of the table, so an expected text edited by mistake to contain the value
    // still fails.
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

TEST(CommandMap, ParsesKindsAndChecksThem) {
  vesk::common::cmdmap_t map;
  std::ostringstream err;
  ASSERT_TRUE(vesk::common::cmdmap_from_json(
      {R"({"s":"v","b":true,"i":-3,"d":1.5,"vs":["a"],"vi":[1,2],"vd":[1,2.5],"e":[]})"}, &map,
      err));
  std::string s;
  EXPECT_TRUE(vesk::common::cmd_getval(map, "s", s));
  EXPECT_EQ(s, "v");
  std::int64_t i = 0;
  EXPECT_TRUE(vesk::common::cmd_getval(map, "i", i));
  EXPECT_EQ(i, -3);
  // The array mixes 1 with 2.5, so its whole number has to be widened to a double.
  std::vector<double> vd;
  EXPECT_TRUE(vesk::common::cmd_getval(map, "vd", vd));
  EXPECT_EQ(vd, (std::vector<double>{1, 2.5}));
  // Starts with an element so that the empty array is seen to replace the old contents.
  std::vector<std::string> e{"x"};
  EXPECT_TRUE(vesk::common::cmd_getval(map, "e", e));
  EXPECT_TRUE(e.empty());

  s = "kept";
  // An absent field is no error: the call returns false and the output keeps its value. A present
  // field of another kind throws instead, as the boolean below does when asked for as a string.
  EXPECT_FALSE(vesk::common::cmd_getval(map, "absent", s));
  EXPECT_EQ(s, "kept");
  try {
    vesk::common::cmd_getval(map, "b", s);
    ADD_FAILURE() << "no exception";
  } catch (const vesk::common::bad_cmd_get& ex) {
    EXPECT_STREQ(ex.what(), "bad or missing field 'b'");
  }

  // Covers a top level that is no object, a nested object, an array of mixed kinds, cut and empty
  // text, and null.
  for (const char* bad : {"[1]", "{\"a\":{}}", "{\"a\":[1,\"x\"]}", "{", "", "{\"a\":null}"}) {
    vesk::common::cmdmap_t m2;
    // A fresh stream for each input, so that an earlier message cannot stand in for a missing one.
    std::ostringstream e2;
    EXPECT_FALSE(vesk::common::cmdmap_from_json({bad}, &m2, e2)) << bad;
    EXPECT_FALSE(e2.str().empty()) << bad;
  }
}

// Callers may print any number without a null check: the lists mix known values with unknown and
// negative ones. Flag names are joined by a plus, and a bit without a name appears in hex.
TEST(Names, NeverNull) {
  for (int op : {0, 1, 2, 0x11, 0x12, 0x21, 0x22, 1000, -1}) {
    EXPECT_NE(vesk_pool_op_name(op), nullptr);
  }
  for (int op : {0, 1, 2, 3, 4, 255}) {
    EXPECT_NE(vesk_osd_backoff_op_name(op), nullptr);
  }
  EXPECT_STREQ(vesk_osd_backoff_op_name(1), "block");
  for (int t : {0, 1, 3, 0x40, 0xfe, 1000}) {
    EXPECT_NE(vesk_entity_type_name(t), nullptr);
  }
  EXPECT_EQ(vesk_osd_flag_string(0), "");
  EXPECT_EQ(vesk_osd_flag_string(0x10 | 0x20000), "read+ignore_overlay");
  EXPECT_EQ(vesk_osd_flag_string(0x80000000u), "0x80000000");
}

}  // namespace
