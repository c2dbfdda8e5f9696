// Codecs of the FIFO records, the metadata update rules, markers, the FIFO
// error category and random names.
#include <cctype>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo_types.h"
#include "common/random_string.h"
#include "neotalvo/cls/fifo/error.h"
#include "neotalvo/cls/fifo/marker.h"

namespace {

namespace f = talvo::cls::fifo;
namespace nf = neotalvo::cls::fifo;
using vesk::buffer::list;
using Op = f::journal_entry::Op;

// Little-endian byte strings, built field by field.
struct bytes {
  // Grows by appending alone, and the field methods return *this, so a chain of calls reads in the
  // order the bytes lie in the record.
  std::string s;

  template <class T>
  bytes& num(T v) {
    // The low byte goes out first. Widening to 64 bits sign-extends a negative value, and stopping
    // after sizeof(T) bytes drops the excess: an int32_t of -1 gives four ff bytes, an int64_t of
    // -1 gives eight, and an int32_t of 5 gives 05 00 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      s.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
    }
    return *this;
  }
  bytes& u8(std::uint8_t v) { return num(v); }
  bytes& u32(std::uint32_t v) { return num(v); }
  bytes& u64(std::uint64_t v) { return num(v); }
  bytes& i32(std::int32_t v) { return num(v); }
  bytes& i64(std::int64_t v) { return num(v); }
  bytes& str(std::string_view v) {
    // A string is a 32-bit length and then its bytes, with no terminator: "abc" takes 7 bytes and
    // an empty string still takes 4.
    u32(static_cast<std::uint32_t>(v.size()));
    s.append(v);
    return *this;
  }
  bytes& raw(const bytes& b) {
    // Adds no length of its own, so a nested record has to arrive here already framed.
    s += b.s;
    return *this;
  }
  // The record framing: version 1, compat 1, body length, body.
  bytes& frame(const bytes& body, std::uint8_t v = 1, std::uint8_t compat = 1) {
    // The length counts the body alone, not the 6 bytes of version, compat and length before it,
    // so an empty body gives 01 01 00 00 00 00. Tests pass other values of v and compat to build
    // records from newer encoders.
    u8(v).u8(compat).u32(static_cast<std::uint32_t>(body.s.size()));
    return raw(body);
  }
};

bytes framed(const bytes& body) { return bytes{}.frame(body); }

list to_list(const std::string& s) {
  list bl;
  bl.append(s);
  return bl;
}

// Bytes are taken as unsigned so that ff prints as "ff" and not as a negative number. A space
// follows the last byte too, which literal expectations have to include.
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  return out;
}

template <class T>
std::string encoded(const T& v) {
  list bl;
  v.encode(bl);
  return bl.to_str();
}

template <class T>
T decoded(const std::string& s) {
  // The list needs a name here because the iterator p reads from it until the decode is done.
  list bl = to_list(s);
  auto p = bl.cbegin();
  T v;
  v.decode(p);
  // A decoder that stops early, or runs on past the record, fails here even when the value looks
  // right.
  EXPECT_EQ(p.get_off(), s.size());
  return v;
}

// Encodes value and compares with the bytes, decodes the bytes and compares
// with the value, and checks that every shorter prefix fails to decode.
template <class T>
void check_both_ways(const std::string& name, const T& value, const bytes& want) {
  SCOPED_TRACE(name);
  EXPECT_EQ(hex(encoded(value)), hex(want.s));
  // Decoding starts from the expected bytes and not from the encoder's output, so an encoder and a
  // decoder that share the same mistake cannot hide it from each other.
  EXPECT_TRUE(decoded<T>(want.s) == value);
  // n stops one short of the full size, so the mildest case is a record missing its last byte.
  // Prefixes under 6 bytes end inside the frame header; longer ones hold less body than the header
  // announces.
  for (std::size_t n = 0; n < want.s.size(); ++n) {
    list bl = to_list(want.s.substr(0, n));
    auto p = bl.cbegin();
    T v;
    EXPECT_THROW(v.decode(p), vesk::buffer::error) << "prefix of " << n << " bytes";
  }
}

// Takes a plain count of nanoseconds. The records store a time as two 32-bit numbers, seconds and
// then nanoseconds, so at_ns(5'000'000'007) is expected as u32(5).u32(7).
vesk::real_clock::time_point at_ns(std::uint64_t ns) {
  return vesk::real_clock::time_point(vesk::real_clock::duration(ns));
}

bytes objv_bytes(std::string_view inst, std::uint64_t ver) {
  return framed(bytes{}.str(inst).u64(ver));
}

// The operation is given as a raw number so that the stored values are pinned apart from the enum:
// the tests below expect create as 1, set_head as 2 and remove as 3. Renumbering the enum would
// make existing journals read differently.
bytes entry_bytes(std::int32_t op, std::int64_t part, std::string_view tag) {
  return framed(bytes{}.i32(op).i64(part).str(tag));
}

bytes params_bytes(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return framed(bytes{}.u64(a).u64(b).u64(c));
}

TEST(FifoRecords, SmallRecordsBothWays) {
  check_both_ways("objv default", f::objv{}, objv_bytes("", 0));
  check_both_ways("objv", f::objv{"fooz", 10}, objv_bytes("fooz", 10));
  check_both_ways("data_params", f::data_params{2048, 128, 7}, params_bytes(2048, 128, 7));
  check_both_ways("journal_entry create", f::journal_entry{Op::create, 5, "t"},
                  entry_bytes(1, 5, "t"));
  // Part -1 shows that the part number is signed and 64 bits wide: its field is eight ff bytes.
  check_both_ways("journal_entry remove", f::journal_entry{Op::remove, -1, ""},
                  entry_bytes(3, -1, ""));
  list d;
  d.append(std::string_view("abc"));
  check_both_ways("part_list_entry", f::part_list_entry{d, 4096, at_ns(5'000'000'007)},
                  framed(bytes{}.str("abc").u64(4096).u32(5).u32(7)));
  // The numbers 11 to 16 all differ, so two neighbouring fields swapped in the codec would show in
  // the bytes. The time is 3 seconds and 1 nanosecond.
  f::part_header h{"tag", {1, 2, 3}, 11, 12, 13, 14, 15, 16, at_ns(3'000'000'001)};
  check_both_ways("part_header", h,
                  framed(bytes{}.str("tag").raw(params_bytes(1, 2, 3))
                             .u64(11).u64(12).u64(13).u64(14).u64(15).u64(16).u32(3).u32(1)));
  // The reply has a frame of its own around the framed header, so two version and length headers
  // stand in front of "tag".
  check_both_ways("get_part_info_reply", f::op::get_part_info_reply{h},
                  framed(bytes{}.raw(bytes{}.frame(
                      bytes{}.str("tag").raw(params_bytes(1, 2, 3))
                          .u64(11).u64(12).u64(13).u64(14).u64(15).u64(16).u32(3).u32(1)))));
}

TEST(FifoRecords, InfoWritesTagsBeforeHeadTag) {
  f::info i;
  i.id = "fifo";
  i.version = {"inst", 3};
  i.oid_prefix = "p";
  i.params = {4096, 64, 0};
  i.tail_part_num = 1;
  i.head_part_num = 2;
  i.min_push_part_num = 0;
  i.max_push_part_num = 2;
  i.tags = {{2, "tag2"}};
  i.head_tag = "tag2";
  i.journal = {{3, {Op::create, 3, "tag3"}}};
  // A map is a 32-bit count followed by key and value pairs. A tag value is a bare string, while a
  // journal value is a framed record that repeats the part number: key 3, then an entry for part
  // 3.
  bytes want = framed(bytes{}
                          .str("fifo")
                          .raw(objv_bytes("inst", 3))
                          .str("p")
                          .raw(params_bytes(4096, 64, 0))
                          .i64(1)
                          .i64(2)
                          .i64(0)
                          .i64(2)
                          .u32(1).i64(2).str("tag2")  // tags
                          .str("tag2")                // head_tag
                          .u32(1).i64(3).raw(entry_bytes(1, 3, "tag3")));
  check_both_ways("info", i, want);

  // In a default record the head and the highest push part are -1, below the tail and the lowest
  // push part at 0, so both ranges are empty. The expected bytes of the default info inside
  // get_meta_reply rest on the same values.
  const f::info defaults;
  EXPECT_EQ(defaults.head_part_num, -1);
  EXPECT_EQ(defaults.max_push_part_num, -1);
  EXPECT_EQ(defaults.tail_part_num, 0);
  EXPECT_EQ(defaults.min_push_part_num, 0);
  EXPECT_EQ(defaults.params, f::data_params{});
  const f::op::get_meta_reply reply;
  EXPECT_EQ(reply.part_header_size, 0u);
  EXPECT_EQ(reply.part_entry_overhead, 0u);
}

TEST(FifoRecords, PayloadsBothWays) {
  // A request without fields is still a frame of 6 bytes, and a decoder has to refuse anything
  // shorter.
  check_both_ways("get_part_info", f::op::get_part_info{}, bytes{}.u8(1).u8(1).u32(0));
  EXPECT_EQ(hex(encoded(f::op::get_part_info{})), "01 01 00 00 00 00 ");

  // An optional value is one byte, 0 when absent, or 1 followed by the value. Here the absent tag
  // takes a single byte before the 64-bit 7 and the 32-bit 5.
  check_both_ways("list_part count 5", f::op::list_part{std::nullopt, 7, 5},
                  framed(bytes{}.u8(0).u64(7).i32(5)));
  // Compares with literal text, so the width and byte order of the last field are checked without
  // the help of the byte builder.
  EXPECT_THAT(hex(encoded(f::op::list_part{std::nullopt, 7, 5})), testing::EndsWith("05 00 00 00 "));
  check_both_ways("list_part tagged", f::op::list_part{"t", 0, 100},
                  framed(bytes{}.u8(1).str("t").u64(0).i32(100)));

  // The entries are a 32-bit count and then length-prefixed data without frames. total_length
  // comes after them and is 3 + 4 = 7, the data alone without the length prefixes.
  f::op::push_part push;
  push.tag = "head";
  push.data.resize(2);
  push.data[0].append(std::string_view("abc"));
  push.data[1].append(std::string_view("defg"));
  push.total_length = 7;
  check_both_ways("push_part", push,
                  framed(bytes{}.str("head").u32(2).str("abc").str("defg").u64(7)));

  // Mixes optional fields and plain strings. An empty plain string costs four zero bytes, whereas
  // an absent optional, as in the bare case that follows, costs one.
  f::op::create_meta cm{"fifo", f::objv{"i", 2}, "", "", "pre", 4096, 128, true};
  check_both_ways("create_meta", cm,
                  framed(bytes{}.str("fifo").u8(1).raw(objv_bytes("i", 2)).str("").str("")
                             .u8(1).str("pre").u64(4096).u64(128).u8(1)));
  check_both_ways("create_meta bare", f::op::create_meta{"x", {}, "", "", {}, 1, 2, false},
                  framed(bytes{}.str("x").u8(0).str("").str("").u8(0).u64(1).u64(2).u8(0)));
  check_both_ways("get_meta", f::op::get_meta{f::objv{"i", 9}},
                  framed(bytes{}.u8(1).raw(objv_bytes("i", 9))));
  check_both_ways("get_meta none", f::op::get_meta{}, framed(bytes{}.u8(0)));

  // Two of the four part numbers stay unset on purpose. They are written in the order tail, head,
  // lowest push, highest push, and an unset one leaves a 0 byte in its place, so the value 6 must
  // land in the fourth position.
  f::update u;
  u.tail_part_num = 4;
  u.max_push_part_num = 6;
  u.journal_add = {{Op::create, 6, "t6"}};
  u.journal_remove = {{Op::set_head, 5, "t5"}};
  check_both_ways("update_meta", f::op::update_meta(f::objv{"i", 3}, u),
                  framed(bytes{}
                             .raw(objv_bytes("i", 3))
                             .u8(1).i64(4)
                             .u8(0)
                             .u8(0)
                             .u8(1).i64(6)
                             .u32(1).raw(entry_bytes(1, 6, "t6"))
                             .u32(1).raw(entry_bytes(2, 5, "t5"))));
  // Building the request from an update and taking the update back must lose nothing, including
  // which of the part numbers were unset.
  EXPECT_EQ(f::op::update_meta(f::objv{"i", 3}, u).get_update(), u);

  check_both_ways("init_part", f::op::init_part{"t", {2048, 128, 0}},
                  framed(bytes{}.str("t").raw(params_bytes(2048, 128, 0))));
  check_both_ways("trim_part", f::op::trim_part{"t", 99, true},
                  framed(bytes{}.u8(1).str("t").u64(99).u8(1)));
  check_both_ways("trim_part untagged", f::op::trim_part{std::nullopt, 4, false},
                  framed(bytes{}.u8(0).u64(4).u8(0)));

  // Unlike the entries of a push, those of a reply carry their own frames, with offset and time
  // behind the data. The two flags differ so that swapping them would show.
  f::op::list_part_reply lr;
  lr.tag = "t";
  lr.entries.resize(1);
  lr.entries[0].data.append(std::string_view("z"));
  lr.entries[0].offset = 512;
  lr.entries[0].mtime = at_ns(1'000'000'000);
  lr.more = true;
  lr.part_full = false;
  check_both_ways("list_part_reply", lr,
                  framed(bytes{}.str("t").u32(1)
                             .raw(framed(bytes{}.str("z").u64(512).u32(1).u32(0)))
                             .u8(1).u8(0)));

  // Only id is set in the nested info, so its remaining fields are written with their defaults,
  // among them -1 for the head and the highest push part.
  f::op::get_meta_reply gr;
  gr.info.id = "q";
  gr.part_header_size = 512;
  gr.part_entry_overhead = 64;
  check_both_ways("get_meta_reply", gr,
                  framed(bytes{}
                             .raw(framed(bytes{}
                                             .str("q")
                                             .raw(objv_bytes("", 0))
                                             .str("")
                                             .raw(params_bytes(0, 0, 0))
                                             .i64(0).i64(-1).i64(0).i64(-1)
                                             .u32(0)
                                             .str("")
                                             .u32(0)))
                             .u32(512)
                             .u32(64)));
}


// The class's ways to read and write entries without a record per entry
// produce and accept exactly what the records' codecs do.
TEST(FifoRecords, EntriesInPlace) {
  // push_part read in place: the same fields as the decode, each entry's
  // bytes where its length says; every shorter prefix refused.
  const bytes push = framed(bytes{}.str("head").u32(3).str("abc").str("").str("defg").u64(7));
  {
    // The middle entry is empty to make sure the reader steps over a zero length without losing
    // its place. entries_length is the sum found in the entries, 3 + 0 + 4, while total_length is
    // the number the request states.
    list bl = to_list(push.s);
    f::op::push_part_reader r(bl);
    EXPECT_EQ(r.tag(), "head");
    ASSERT_EQ(r.count(), 3u);
    EXPECT_EQ(r.entries_length(), 7u);
    EXPECT_EQ(r.total_length(), 7u);
    std::vector<std::string> got;
    for (std::uint32_t i = 0; i < r.count(); ++i) {
      std::string e;
      // next_entry is evaluated before the copy starts, and gives the length to take from the
      // iterator that entry_bytes returns. Each round of the loop must do both steps once;
      // skipping the copy would leave the iterator in front of bytes already accounted for.
      r.entry_bytes().copy(r.next_entry(), e);
      got.push_back(e);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "defg"}));
  }
  for (std::size_t n = 0; n < push.s.size(); ++n) {
    list bl = to_list(push.s.substr(0, n));
    // The constructor itself throws, so a reader that exists has already accepted the whole
    // request.
    EXPECT_THROW(f::op::push_part_reader{bl}, vesk::buffer::error) << "prefix of " << n << " bytes";
  }
  {
    // A count beyond the entries present, and an entry running past the
    // body, are refused before anything is read out.
    list many = to_list(framed(bytes{}.str("t").u32(1000000).str("a").u64(1)).s);
    // Even empty entries need 4 length bytes each, so a million of them would take 4,000,000
    // bytes, far beyond this body.
    EXPECT_THROW(f::op::push_part_reader{many}, vesk::buffer::error);
    // The entry claims 5 bytes where the body has 1 left. With the 4 bytes of "tail" behind the
    // body there are exactly 5 in the list, so a check against the end of the input would pass the
    // entry; it has to be made against the end of the body.
    list past = to_list(framed(bytes{}.str("t").u32(1).u32(5).u8(0)).s + "tail");
    EXPECT_THROW(f::op::push_part_reader{past}, vesk::buffer::error);
  }

  // An entry encoded from the request's bytes is the record's encoding.
  {
    // The filler on both sides shows that the copy starts at the iterator and ends after the given
    // length: from 2, six bytes, to 8.
    list src = to_list("xxabcdefyy");
    auto p = src.cbegin(2);
    list out;
    f::part_list_entry::encode_copying(out, p, 6, 512, at_ns(3'000'000'007));
    EXPECT_EQ(p.get_off(), 8u);
    f::part_list_entry e{to_list("abcdef"), 512, at_ns(3'000'000'007)};
    EXPECT_EQ(hex(out.to_str()), hex(encoded(e)));
    // For 6 bytes of data the length is 32: 6 for the frame, 4 for the data length, 6 of data, 8
    // for the offset and 8 for the time. A change to the entry's fields has to change
    // encoded_length as well.
    EXPECT_EQ(out.length(), f::part_list_entry::encoded_length(6));
    // From position 8 two bytes remain and three are asked for.
    auto q = src.cbegin(8);
    EXPECT_THROW(f::part_list_entry::encode_copying(out, q, 3, 0, {}), vesk::buffer::end_of_buffer);
  }

  // What a part may hand out as stored, checked without decoding.
  struct stored {
    std::string name;
    bytes b;
    // Whether is_encoded must accept the bytes. An accepted row must also pass a full decode
    // below.
    bool ok;
  };
  // The refused rows each break one rule. In "data longer than the body" the data would take 4
  // bytes, leaving 13 of the 16 that offset and time need. "bytes after the body" holds a good
  // record plus one byte, and is refused because the list must be exactly one record.
  const std::vector<stored> table = {
      {"entry", framed(bytes{}.str("abc").u64(1).u32(2).u32(3)), true},
      {"empty entry", framed(bytes{}.str("").u64(1).u32(2).u32(3)), true},
      {"later version, more fields", bytes{}.frame(bytes{}.str("a").u64(1).u32(2).u32(3).u8(9), 2, 1), true},
      {"too new", bytes{}.frame(bytes{}.str("a").u64(1).u32(2).u32(3), 2, 2), false},
      {"data longer than the body", framed(bytes{}.u32(4).u8('a').u64(1).u32(2).u32(3)), false},
      {"body shorter than said", bytes{}.u8(1).u8(1).u32(40).str("a").u64(1).u32(2).u32(3), false},
      {"bytes after the body", bytes{}.raw(framed(bytes{}.str("a").u64(1).u32(2).u32(3))).u8(0), false},
      {"too short", bytes{}.u8(1).u8(1).u32(0), false},
      {"nothing", bytes{}, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f::part_list_entry::is_encoded(to_list(c.b.s)), c.ok);
    // The answer must not depend on how the bytes are split, so the same record is also checked
    // with each number in it cut across segments.
    list bytewise;  // the same in segments of one byte
    for (char ch : c.b.s) bytewise.push_back(vesk::buffer::ptr(&ch, 1));
    EXPECT_EQ(f::part_list_entry::is_encoded(bytewise), c.ok);
    // Ties the cheap check to the real decoder: what is_encoded accepts must decode without an
    // error and be consumed to the last byte, including the version 2 record with its extra field.
    if (c.ok) (void)decoded<f::part_list_entry>(c.b.s);
  }

  // A reply written from stored entries is the reply's encoding, whatever
  // the entries' sizes (small ones copied, large ones shared), and their
  // number.
  for (std::size_t n : {0u, 1u, 3u}) {
    // The sizes are there to reach both ways of adding an entry, copied and shared, as well as one
    // without data.
    for (std::size_t len : {0u, 100u, 5000u}) {
      SCOPED_TRACE(fmt::format("{} entries of {} bytes", n, len));
      f::op::list_part_reply want;
      want.tag = "tag";
      // True for 1 and 3 entries and false for 0, so both values of the flag are written.
      want.more = n % 2 == 1;
      want.part_full = true;
      list out;
      // Takes the tag first, then the stored entries in order, then the flags through finish. The
      // entry count stands ahead of the entries in the bytes, yet it is not passed in here, so out
      // is a complete reply only once finish has run.
      f::op::list_part_reply_encoder enc(out, want.tag);
      for (std::size_t i = 0; i < n; ++i) {
        // Letter, offset and time all change with i, so entries swapped or repeated in the reply
        // would show. For i = 2 the data is made of "c", the offset is 514 and the time is 2
        // seconds and 2 nanoseconds.
        f::part_list_entry e{to_list(std::string(len, static_cast<char>('a' + i))), 512 + i,
                             at_ns(i * 1'000'000'001)};
        list one;
        e.encode(one);
        // add receives bytes and no record, so the test first makes sure that they are one
        // well-formed entry.
        ASSERT_TRUE(f::part_list_entry::is_encoded(one));
        enc.add(one);
        want.entries.push_back(e);
      }
      enc.finish(want.more, want.part_full);
      EXPECT_EQ(hex(out.to_str()), hex(encoded(want)));
    }
  }
}

// The code and text of the error a decode of s as T throws.
template <class T>
std::pair<boost::system::error_code, std::string> decode_error(const std::string& s) {
  list bl = to_list(s);
  auto p = bl.cbegin();
  T v;
  try {
    v.decode(p);
  } catch (const vesk::buffer::error& e) {
    return {e.code(), e.what()};
  }
  // Reached when nothing was thrown. The default error code returned next means success, so the
  // caller's comparisons with an expected error fail as well.
  ADD_FAILURE() << "decoded";
  return {};
}

TEST(FifoRecords, Framing) {
  // A too new compatible version is refused, naming the decoder.
  auto [ec, what] = decode_error<f::objv>(
      bytes{}.frame(bytes{}.str("a").u64(1), 2, 2).s);
  EXPECT_EQ(ec, vesk::buffer::errc::malformed_input);
  // The number is pinned besides the enumerator, as is 2 for end_of_buffer further down, because a
  // caller may compare the plain value.
  EXPECT_EQ(ec.value(), 3);
  EXPECT_THAT(what, testing::HasSubstr("talvo::cls::fifo::objv::decode"));
  EXPECT_THAT(what, testing::HasSubstr(" no longer understand old encoding version 1 < 2"));

  // A newer version with compatible version 1 is read; its extra fields are
  // skipped and the iterator lands after them.
  std::string newer = bytes{}.frame(bytes{}.str("a").u64(1).u64(77), 7, 1).s + "tail";
  list bl = to_list(newer);
  auto p = bl.cbegin();
  f::objv v;
  v.decode(p);
  EXPECT_EQ(v, (f::objv{"a", 1}));
  EXPECT_EQ(p.get_remaining(), 4u);

  // A body longer than the input is refused before any field is read.
  bytes longer;
  // Announces 100 bytes of body where 13 follow.
  longer.u8(1).u8(1).u32(100).str("a").u64(1);
  v = f::objv{"keep", 9};
  std::tie(ec, what) = decode_error<f::objv>(longer.s);
  EXPECT_EQ(ec, vesk::buffer::errc::malformed_input);
  EXPECT_THAT(what, testing::HasSubstr(" decode past end of struct encoding"));
  {
    list b = to_list(longer.s);
    auto q = b.cbegin();
    EXPECT_THROW(v.decode(q), vesk::buffer::malformed_input);
    // The old value survives because the length is checked before the first field is assigned.
    EXPECT_EQ(v, (f::objv{"keep", 9}));
  }

  // Fields that run past the body are refused too.
  bytes shorter;
  // The body length of 5 covers just the string, 4 + 1 bytes. The 8 bytes of the number are
  // present in the input but outside the body, so the error is malformed input and not end of
  // buffer.
  shorter.u8(1).u8(1).u32(5).str("a").u64(1);
  std::tie(ec, what) = decode_error<f::objv>(shorter.s);
  EXPECT_EQ(ec, vesk::buffer::errc::malformed_input);
  EXPECT_THAT(what, testing::HasSubstr("talvo::cls::fifo::objv::decode"));
  EXPECT_THAT(what, testing::HasSubstr(" decode past end of struct encoding"));

  // Input that ends inside a field is an end of buffer (code 2).
  std::tie(ec, what) = decode_error<f::objv>(std::string("\x01\x01", 2));
  EXPECT_EQ(ec, vesk::buffer::errc::end_of_buffer);
  EXPECT_EQ(ec.value(), 2);

  // Input that ends where the tags map should begin.
  std::tie(ec, what) = decode_error<f::info>(
      framed(bytes{}.str("").raw(objv_bytes("", 0)).str("").raw(params_bytes(0, 0, 0))
                 .i64(0).i64(-1).i64(0).i64(-1)).s);
  EXPECT_EQ(ec, vesk::buffer::errc::end_of_buffer);

  // A nested record's own framing is checked too.
  std::tie(ec, what) = decode_error<f::op::get_meta>(
      framed(bytes{}.u8(1).frame(bytes{}.str("a").u64(1), 1, 3)).s);
  EXPECT_EQ(ec, vesk::buffer::errc::malformed_input);
  EXPECT_THAT(what, testing::HasSubstr("talvo::cls::fifo::objv::decode"));
  EXPECT_THAT(what, testing::StartsWith("void talvo::cls::fifo::objv::decode("));
  EXPECT_THAT(what, testing::HasSubstr(" no longer understand old encoding version 1 < 3:"));

  // A hostile count cannot drive an allocation: it runs out of input first.
  std::tie(ec, what) = decode_error<f::op::push_part>(
      framed(bytes{}.str("t").u32(0xffffffff)).s);
  EXPECT_EQ(ec, vesk::buffer::errc::end_of_buffer);
  std::tie(ec, what) = decode_error<f::info>(
      framed(bytes{}.str("").raw(objv_bytes("", 0)).str("").raw(params_bytes(0, 0, 0))
                 .i64(0).i64(0).i64(0).i64(0).u32(0x7fffffff)).s);
  EXPECT_EQ(ec, vesk::buffer::errc::end_of_buffer);
}

TEST(FifoRecords, DecodeOverwritesEveryField) {
  // The target starts with tags, a journal and a head tag that the new record lacks. Decoding must
  // clear the containers before filling them: merging would leave tags 1 and 9 next to 2.
  f::info i;
  i.id = "old";
  i.tags = {{1, "x"}, {9, "y"}};
  i.journal = {{1, {Op::create, 1, "x"}}};
  i.head_tag = "x";
  f::info fresh;
  fresh.id = "new";
  fresh.tags = {{2, "z"}};
  list bl;
  fresh.encode(bl);
  auto p = bl.cbegin();
  i.decode(p);
  EXPECT_EQ(i, fresh);
}

TEST(FifoRecords, JournalKeepsRepeatedKeysInOrder) {
  f::info i;
  // Two operations on part 5 share one key, and their insertion order carries meaning, create
  // before set_head. Part 2 is added last to show that order across keys follows the part number,
  // not the insertion.
  i.journal.emplace(5, f::journal_entry{Op::create, 5, "t"});
  i.journal.emplace(5, f::journal_entry{Op::set_head, 5, "t"});
  i.journal.emplace(2, f::journal_entry{Op::remove, 2, ""});
  f::info back = decoded<f::info>(encoded(i));
  ASSERT_EQ(back.journal.size(), 3u);
  auto [b, e] = back.journal.equal_range(5);
  // Must stop the test on failure, because the lines after it dereference both elements.
  ASSERT_EQ(std::distance(b, e), 2);
  EXPECT_EQ(b->second.op, Op::create);
  EXPECT_EQ(std::next(b)->second.op, Op::set_head);

  // A tag key that repeats keeps its first value.
  bytes tags_twice = framed(bytes{}.str("").raw(objv_bytes("", 0)).str("").raw(params_bytes(0, 0, 0))
                                .i64(0).i64(-1).i64(0).i64(-1)
                                .u32(2).i64(4).str("first").i64(4).str("second")
                                .str("").u32(0));
  // Both pairs have to be read even though the second is dropped, or the fields after the map
  // would be taken from the wrong place. decoded also checks that the record is consumed in full.
  f::info t = decoded<f::info>(tags_twice.s);
  EXPECT_EQ(t.tags, (std::map<std::int64_t, std::string>{{4, "first"}}));
}

TEST(FifoRecords, ObjvComparesAndPrints) {
  EXPECT_NE((f::objv{"a", 10}), (f::objv{"b", 10}));
  EXPECT_NE((f::objv{"a", 10}), (f::objv{"a", 11}));
  EXPECT_EQ((f::objv{"a", 10}), (f::objv{"a", 10}));
  // fmt and the test framework print through separate paths, and both must give the instance
  // followed by the version in braces.
  EXPECT_EQ(fmt::format("{}", f::objv{"fooz", 10}), "fooz{10}");
  EXPECT_EQ(testing::PrintToString(f::objv{"abc", 5}), "abc{5}");
}

TEST(FifoRecords, PartOid) {
  f::info i;
  i.oid_prefix = "p";
  EXPECT_EQ(i.part_oid(12), "p.12");
  i.oid_prefix = "foo.123.";
  // The dot is added without looking at the prefix, so a prefix that ends in one yields two.
  // Changing this would make existing part objects unreachable under their names.
  EXPECT_EQ(i.part_oid(0), "foo.123..0");
}

// ---- apply_update -------------------------------------------------------------

f::journal_entry je(Op op, std::int64_t part, std::string tag = "t") {
  return {op, part, std::move(tag)};
}

TEST(FifoRecords, ApplyUpdate) {
  struct step {
    const char* name;
    f::update u;
    std::optional<std::string> error;  // text the update fails with
  };
  // The same record runs through all the steps, so each one starts from what the steps before it
  // left. Inserting or reordering steps changes the later results and the indices used at the end.
  f::info i;
  i.head_part_num = 4;
  i.max_push_part_num = 4;
  i.tags = {{4, "t4"}};
  i.head_tag = "t4";

  // A repeated journal entry is refused for the same part and operation even if the tag differs,
  // as "other" against "t5" shows. Removal goes by part: the one entry given in journal_remove,
  // with another operation and an empty tag, clears all three journaled for part 5.
  const std::vector<step> steps = {
      {"nothing to change", {}, std::nullopt},
      {"create and set_head of part 5",
       {.journal_add = {je(Op::create, 5, "t5"), je(Op::set_head, 5, "t5")}},
       std::nullopt},
      {"create of part 5 again",
       {.journal_add = {je(Op::create, 5, "other")}},
       "multiple concurrent operations on same part are not allowed, part num=5"},
      {"set_head 5 again is compared with the create",
       {.journal_add = {je(Op::set_head, 5, "t5")}},
       std::nullopt},
      {"a repeat inside one update, after a valid change",
       {.tail_part_num = 3, .journal_add = {je(Op::create, 7), je(Op::create, 7)}},
       "multiple concurrent operations on same part are not allowed, part num=7"},
      {"numbers, then the head moves to 5",
       {.tail_part_num = 1, .head_part_num = 5, .min_push_part_num = 2, .max_push_part_num = 5},
       std::nullopt},
      {"remove every entry of part 5", {.journal_remove = {je(Op::remove, 5, "")}}, std::nullopt},
      {"a head without a tag", {.head_part_num = 6}, std::nullopt},
  };
  std::vector<f::info> after;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Kept for the refused steps. The update with two creates of part 7 also sets the tail to 3,
    // and that change must not remain when the journal part is rejected.
    f::info before = i;
    auto r = i.apply_update(s.u);
    EXPECT_EQ(r, s.error);
    if (r) {
      EXPECT_EQ(i, before) << "a refused update changes nothing";
    }
    // Refused steps are recorded too, so after[n] stays the state following steps[n].
    after.push_back(i);
  }
  // After the create and set_head of part 5.
  EXPECT_EQ(after[1].tags.at(5), "t5");
  EXPECT_EQ(after[1].journal.count(5), 2u);
  EXPECT_EQ(after[1].head_part_num, 4) << "journaling does not move the head";
  // set_head 5 again is journaled a second time.
  EXPECT_EQ(after[3].journal.count(5), 3u);
  // The head move drops the old head's tag and takes the new one's.
  EXPECT_EQ(after[5].head_part_num, 5);
  EXPECT_EQ(after[5].head_tag, "t5");
  EXPECT_EQ(after[5].tags.count(4), 0u);
  EXPECT_EQ(after[5].tail_part_num, 1);
  EXPECT_EQ(after[5].min_push_part_num, 2);
  EXPECT_EQ(after[5].max_push_part_num, 5);
  EXPECT_EQ(after[6].journal.count(5), 0u);
  EXPECT_EQ(after[7].head_part_num, 6);
  // Part 6 has no tag on record, so the head tag becomes empty instead of keeping "t5", and the
  // tag of the old head 5 is dropped all the same.
  EXPECT_EQ(after[7].head_tag, "");
  EXPECT_EQ(after[7].tags.count(5), 0u);
}

// ---- markers --------------------------------------------------------------------

// An entry's record decodes alike whether it lies in one segment (read in
// place) or is spread over segments of one byte (read field by field): the
// same value and position, or an error from both.
TEST(FifoRecords, EntryDecodesAlikeWholeAndInSegments) {
  const bytes entry = framed(bytes{}.str("abc").u64(1).u32(2).u32(3));
  struct item {
    std::string name;
    bytes b;
    bool ok;
  };
  // Two rows carry data lengths that are too large in different ways: 4 still lies within the body
  // but leaves too little for the other fields, while 400 goes past the whole input. The row of
  // two entries checks the position, since the second decode starts where the first one stopped.
  const std::vector<item> table = {
      {"entry", entry, true},
      {"empty entry", framed(bytes{}.str("").u64(1).u32(2).u32(3)), true},
      {"later version, more fields", bytes{}.frame(bytes{}.str("a").u64(1).u32(2).u32(3).u8(9), 2, 1), true},
      {"too new", bytes{}.frame(bytes{}.str("a").u64(1).u32(2).u32(3), 2, 2), false},
      {"data longer than the body", framed(bytes{}.u32(4).u8('a').u64(1).u32(2).u32(3)), false},
      {"data past the end", framed(bytes{}.u32(400).u8('a').u64(1).u32(2).u32(3)), false},
      {"body shorter than said", bytes{}.u8(1).u8(1).u32(40).str("a").u64(1).u32(2).u32(3), false},
      {"body too short for the fields", framed(bytes{}.str("").u64(1).u32(2)), false},
      {"two entries", bytes{}.raw(entry).raw(framed(bytes{}.str("de").u64(9).u32(8).u32(7))), true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    list whole = to_list(c.b.s);
    list bytewise;
    for (char ch : c.b.s) bytewise.push_back(vesk::buffer::ptr(&ch, 1));
    auto read = [](const list& bl) {
      std::vector<f::part_list_entry> got;
      auto p = bl.cbegin();
      try {
        while (!p.end()) {
          // The element is added before it is decoded, so after an error the last one may be half
          // filled. The whole vector is therefore given up and an empty optional returned.
          got.emplace_back();
          got.back().decode(p);
        }
      } catch (const vesk::buffer::error&) {
        return std::optional<std::vector<f::part_list_entry>>();
      }
      return std::optional(got);
    };
    const auto a = read(whole);
    const auto b = read(bytewise);
    EXPECT_EQ(a.has_value(), c.ok);
    EXPECT_EQ(b.has_value(), c.ok);
    // Values are compared when both readings succeed; a reading that fails alone is already caught
    // by the two checks against c.ok.
    if (a && b) {
      EXPECT_TRUE(*a == *b);
    }
  }
}

TEST(FifoMarkers, Format) {
  struct item {
    std::int64_t part;
    std::uint64_t ofs;
    std::string want;
  };
  constexpr auto i64 = std::numeric_limits<std::int64_t>();
  // Twenty characters hold the largest 64-bit offset, so markers with non-negative parts sort as
  // text in numeric order: without the padding "10" would come before "9". Zeros go in front of
  // the minus sign, and the smallest part number fills its 20 characters exactly.
  const std::vector<item> table = {
      {3, 4096, "00000000000000000003:00000000000000004096"},
      {0, 0, "00000000000000000000:00000000000000000000"},
      {9, 10, "00000000000000000009:00000000000000000010"},
      {99, 100, "00000000000000000099:00000000000000000100"},
      {-10, 12345, "00000000000000000-10:00000000000000012345"},
      {i64.max(), std::numeric_limits<std::uint64_t>::max(), "09223372036854775807:18446744073709551615"},
      {-1, 7, "000000000000000000-1:00000000000000000007"},
      {i64.min(), 10000000000000000000u, "-9223372036854775808:10000000000000000000"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(nf::format_marker(c.part, c.ofs), c.want) << c.part << ':' << c.ofs;
    // The text form the markers are defined by.
    EXPECT_EQ(fmt::format("{:0>20}:{:0>20}", c.part, c.ofs), c.want);
  }
  auto back = nf::parse_marker(nf::format_marker(0, 0));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::pair(std::int64_t{0}, std::uint64_t{0}));
}

TEST(FifoMarkers, Parse) {
  using pos = std::pair<std::int64_t, std::uint64_t>;
  struct item {
    std::string text;
    std::optional<pos> want;
  };
  // Parsing is looser than formatting in that padding is optional, and strict otherwise. A minus
  // is accepted for the part but not for the offset, a plus for neither, and no spaces or trailing
  // text are allowed. Each number just past its 64-bit range is refused, not wrapped. The last row
  // needs the explicit length of 4, as the string would otherwise end at the zero byte.
  const std::vector<item> table = {
      {"00000000000000000003:00000000000000004096", pos{3, 4096}},
      {"3:4096", pos{3, 4096}},
      {"-2:0", pos{-2, 0}},
      {"-9223372036854775808:0", pos{std::numeric_limits<std::int64_t>::min(), 0}},
      {"9223372036854775807:18446744073709551615",
       pos{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()}},
      {"", std::nullopt},
      {"3", std::nullopt},
      {":5", std::nullopt},
      {"3:", std::nullopt},
      {"3:x", std::nullopt},
      {"+3:5", std::nullopt},
      {"3:-5", std::nullopt},
      {"3:+5", std::nullopt},
      {"3 :5", std::nullopt},
      {" 3:5", std::nullopt},
      {"3:5 ", std::nullopt},
      {"3:5:6", std::nullopt},
      {"-:5", std::nullopt},
      {"3:18446744073709551616", std::nullopt},
      {"9223372036854775808:0", std::nullopt},
      {"abc", std::nullopt},
      {std::string("3\0:5", 4), std::nullopt},
  };
  for (const auto& t : table) {
    EXPECT_EQ(nf::parse_marker(t.text), t.want) << '"' << t.text << '"';
  }
}

// ---- error category -----------------------------------------------------------

TEST(FifoErrors, Category) {
  namespace be = boost::system::errc;
  struct item {
    nf::errc e;
    const char* text;
    // from_code returns negative errno values, so the table holds them negated.
    int errno_value;
    be::errc_t condition;
  };
  const std::vector<item> table = {
      {nf::errc::raced, "Retry-race count exceeded", -ECANCELED, be::operation_canceled},
      {nf::errc::inconsistency, "Inconsistent result! New head before old head", -EIO,
       be::io_error},
      {nf::errc::entry_too_large, "Pushed entry too large", -E2BIG, be::value_too_large},
      {nf::errc::invalid_marker, "Invalid marker string", -EINVAL, be::invalid_argument},
      {nf::errc::update_failed, "Update failed", -EINVAL, be::invalid_argument},
  };
  // A cast to a reference throws if the category is not a converting_category, which fails the
  // test here, before from_code is used.
  const auto& cat = dynamic_cast<const vesk::converting_category&>(nf::error_category());
  EXPECT_STREQ(cat.name(), "FIFO");
  // Error codes are equal when both value and category match, so repeated calls have to give the
  // same category object.
  EXPECT_EQ(&cat, &nf::error_category());
  for (const auto& t : table) {
    SCOPED_TRACE(t.text);
    // Relies on the implicit conversion from the enum, which must lead to the same code as
    // make_error_code.
    boost::system::error_code ec = t.e;
    EXPECT_EQ(ec.category(), nf::error_category());
    EXPECT_EQ(ec.message(), t.text);
    EXPECT_EQ(ec, nf::make_error_code(t.e));
    EXPECT_EQ(ec, t.condition);
    EXPECT_EQ(cat.from_code(ec.value()), t.errno_value);
    // The buffer is much shorter than the texts, yet the full text is expected, so this overload
    // must return a pointer to the text itself and not a copy cut to the buffer.
    char buf[4];
    EXPECT_STREQ(cat.message(ec.value(), buf, sizeof buf), t.text);
  }
  // Too large compares with EOVERFLOW, not with E2BIG.
  EXPECT_NE(boost::system::error_code(nf::errc::entry_too_large), be::argument_list_too_long);
  EXPECT_NE(boost::system::error_code(nf::errc::raced), be::io_error);
  EXPECT_EQ(cat.message(0), "No error");
  EXPECT_EQ(cat.message(6), "Unknown error");
  EXPECT_EQ(cat.message(-1), "Unknown error");
  // Values without a meaning in this category turn into -EDOM, and their condition stays in the
  // category itself, so they do not match a generic errno condition by accident.
  for (int v : {0, 6, -1}) {
    EXPECT_EQ(cat.from_code(v), -EDOM);
    EXPECT_EQ(cat.default_error_condition(v), boost::system::error_condition(v, cat));
  }
}

TEST(FifoTags, RandomAlphanumeric) {
  const std::string a = gen_rand_alphanumeric_plain(nullptr, 16);
  const std::string b = gen_rand_alphanumeric_plain(nullptr, 16);
  EXPECT_EQ(a.size(), 16u);
  // isalnum is undefined for negative arguments other than EOF, hence the cast from char.
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // Equal strings are possible by chance, but with 16 random characters the odds are negligible.
  EXPECT_NE(a, b);
  EXPECT_EQ(gen_rand_alphanumeric_plain(nullptr, 0), "");
  EXPECT_EQ(gen_rand_alphanumeric_plain(nullptr, 1000).size(), 1000u);
}

}  // namespace
