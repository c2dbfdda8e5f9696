/*
 * Pins the encoders' byte layout with hex strings and checks what the decoders do with whole,
 * shortened, oversized and newer input. Many values go through check_codec, which encodes, decodes
 * from one segment and from one segment per byte, and then tries each shorter input. The records
 * give the framing macros something to wrap, the strict one and the compact one, beside a bare
 * record without a header. The framing tests edit header bytes by hand and look at the error
 * raised or at the offset where the iterator stops.
 */
#include "include/encoding.h"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "include/uuid.h"

using vesk::buffer::end_of_buffer;
using vesk::buffer::list;
using vesk::buffer::malformed_input;
using vesk::buffer::ptr;

// Records at namespace scope, so that their decoders' signatures (which the
// error texts carry) read plainly.

// A record with list-based codecs in the strict framing, version 2.
struct strict_rec {
  uint32_t a = 0;
  std::string b;
  void encode(list& bl) const {
    // Writes version 2, oldest accepted reader 1 and room for a 4-byte body length; ENCODE_FINISH
    // fills in the length, known only once the fields are out. A field added here must be added to
    // decode at the same place.
    ENCODE_START(2, 1, bl);
    vesk::encode(a, bl);
    vesk::encode(b, bl);
    ENCODE_FINISH(bl);
  }
  void decode(list::const_iterator& p) {
    // 2 is the newest version this decoder knows; a record whose compat byte is higher is refused.
    // DECODE_FINISH then moves past any body bytes the fields left unread.
    DECODE_START(2, p);
    vesk::decode(a, p);
    vesk::decode(b, p);
    DECODE_FINISH(p);
  }
  friend bool operator==(const strict_rec&, const strict_rec&) = default;
};

// A compact record in the compact framing, version 2.
struct compact_rec {
  uint8_t type = 0;
  int64_t num = 0;
  DENC(compact_rec, v, p) {
    // One field list drives encoding and decoding. The header has the same six bytes as the strict
    // one, but its compat is 2.
    DENC_START(2, 2, p);
    vesk::denc(v.type, p);
    vesk::denc(v.num, p);
    DENC_FINISH(p);
  }
  friend bool operator==(const compact_rec&, const compact_rec&) = default;
};

// A compact record without framing, nesting a list value.
struct compact_bl {
  std::string name;
  list data;
  DENC(compact_bl, v, p) {
    vesk::denc(v.name, p);
    vesk::denc(v.data, p);
  }
  friend bool operator==(const compact_bl&, const compact_bl&) = default;
};

// A framed compact record whose body holds a shared list value.
struct compact_framed_bl {
  std::string name;
  list data;
  DENC(compact_framed_bl, v, p) {
    DENC_START(1, 1, p);
    vesk::denc(v.name, p);
    vesk::denc(v.data, p);
    DENC_FINISH(p);
  }
  friend bool operator==(const compact_framed_bl&, const compact_framed_bl&) = default;
};

namespace {

std::string hex(const list& bl) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // unsigned char matters: a negative char shifted right would index before the digits.
  for (unsigned char c : bl.to_str()) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string unhex(std::string_view h) {
  std::string s;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      // Together with the loop's i += 2 this moves on by one, past the space. In "03 01" i goes 0,
      // 2, back to 1, then 3. Spaces may stand only between whole bytes.
      --i;
      continue;
    }
    s.push_back(static_cast<char>(v(h[i]) << 4 | v(h[i + 1])));
  }
  return s;
}

list flat(std::string_view s) {
  list bl;
  bl.append(s);
  return bl;
}

// One segment per byte: every multi-byte read crosses segments.
list shredded(std::string_view s) {
  list bl;
  for (char c : s) bl.push_back(ptr(&c, 1));
  return bl;
}

template <class T>
T decode_all(const list& bl) {
  T v{};
  auto p = bl.cbegin();
  vesk::decode(v, p);
  EXPECT_TRUE(p.end()) << "bytes left after the value";
  return v;
}

// Encodes v and compares with the bytes, decodes the bytes (flat and
// shredded) and compares with v, and checks that every shortened input fails
// with end_of_buffer (or, past the 6-byte header of a strictly framed record,
// with malformed_input for the body length beyond the input).
template <class T>
void check_codec(const T& v, std::string_view hexbytes, bool strict_framed = false) {
  std::string bytes = unhex(hexbytes);
  list enc;
  vesk::encode(v, enc);
  EXPECT_EQ(hex(enc), hex(flat(bytes)));
  EXPECT_TRUE(decode_all<T>(flat(bytes)) == v);
  EXPECT_TRUE(decode_all<T>(shredded(bytes)) == v);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    T out{};
    list cut = flat(std::string_view(bytes).substr(0, n));
    auto p = cut.cbegin();
    // From 6 bytes on the header is whole, so the body length can be compared with what follows. A
    // 16-byte record fails with end_of_buffer at cuts 0 to 5 and with malformed_input at 6 to 15.
    if (strict_framed && n >= 6) {
      EXPECT_THROW(vesk::decode(out, p), malformed_input) << "cut at " << n;
    } else {
      EXPECT_THROW(vesk::decode(out, p), end_of_buffer) << "cut at " << n;
    }
  }
}

}  // namespace

TEST(Encoding, Primitives) {
  check_codec<uint8_t>(0xab, "ab");
  // Integers go out low byte first, so 0x1234 becomes 34 12.
  check_codec<uint16_t>(0x1234, "3412");
  check_codec<uint32_t>(0x12345678, "78563412");
  check_codec<uint64_t>(0x0102030405060708ull, "0807060504030201");
  check_codec<int32_t>(-1, "ffffffff");
  check_codec<int64_t>(-2, "feffffffffffffff");
  check_codec<int8_t>(-1, "ff");
  check_codec<bool>(true, "01");
  check_codec<bool>(false, "00");
  check_codec<std::string>("", "00000000");
  check_codec<std::string>("abc", "03000000 616263");
  list sv;
  vesk::encode(std::string_view("abc"), sv);
  EXPECT_EQ(hex(sv), "03000000616263");
}

TEST(Encoding, Containers) {
  check_codec(std::vector<uint32_t>{1, 2}, "02000000 01000000 02000000");
  check_codec(std::vector<std::string>{"a", ""}, "02000000 01000000 61 00000000");
  check_codec(std::list<uint16_t>{7}, "01000000 0700");
  check_codec(std::pair<uint8_t, std::string>{1, "x"}, "01 01000000 78");
  check_codec(std::optional<uint32_t>{5}, "01 05000000");
  check_codec(std::optional<uint32_t>{}, "00");
  check_codec(boost::optional<std::string>{"q"}, "01 01000000 71");
  check_codec(std::map<std::string, uint32_t>{{"a", 1}, {"b", 2}},
              "02000000 01000000 61 01000000 01000000 62 02000000");
  check_codec(boost::container::flat_set<std::string>{"k"}, "01000000 01000000 6b");
  check_codec(std::set<uint8_t>{3, 1}, "02000000 01 03");
  check_codec(std::vector<std::pair<unsigned long, unsigned long>>{{1, 2}},
              "01000000 0100000000000000 0200000000000000");
  check_codec(flat("hi"), "02000000 6869");
  boost::container::flat_map<std::string, list> m;
  m["k"] = flat("vv");
  check_codec(m, "01000000 01000000 6b 02000000 7676");
}

TEST(Encoding, Uuid) {
  uuid_d u;
  ASSERT_TRUE(u.parse("00112233-4455-6677-8899-aabbccddeeff"));
  // A fixed 16 bytes need no length in front, and they follow the order of the text form.
  check_codec(u, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(u.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  uuid_d before = u;
  EXPECT_FALSE(u.parse("not an id"));
  EXPECT_EQ(u, before);
  EXPECT_FALSE(uuid_d::generate_random().is_zero());
}

TEST(Encoding, SetsAndMapsSortAndDropRepeats) {
  // Unsorted input with a repeated key: sorted, first value kept.
  auto fs = decode_all<boost::container::flat_set<std::string>>(flat(unhex(
      "03000000 01000000 62 01000000 61 01000000 62")));
  EXPECT_EQ(fs, (boost::container::flat_set<std::string>{"a", "b"}));
  // The input pairs are 2:1, 1:2, 2:3. The map keeps 1 for key 2 and drops the later 3; the
  // multimap below keeps both, in input order.
  auto m = decode_all<std::map<uint8_t, uint8_t>>(flat(unhex("03000000 0201 0102 0203")));
  EXPECT_EQ(m, (std::map<uint8_t, uint8_t>{{1, 2}, {2, 1}}));
  auto mm = decode_all<std::multimap<uint8_t, uint8_t>>(flat(unhex("03000000 0201 0102 0203")));
  std::vector<std::pair<uint8_t, uint8_t>> got(mm.begin(), mm.end());
  EXPECT_EQ(got, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 2}, {2, 1}, {2, 3}}));
}

TEST(Encoding, DecodeClearsTheTarget) {
  // Starts with stale contents: a decoder that added to its target instead of replacing it would
  // give four elements.
  std::vector<uint32_t> v{9, 9, 9};
  list bl = flat(unhex("01000000 05000000"));
  auto p = bl.cbegin();
  vesk::decode(v, p);
  EXPECT_EQ(v, std::vector<uint32_t>{5});
  std::string s = "stale";
  list sb = flat(unhex("01000000 41"));
  auto q = sb.cbegin();
  vesk::decode(s, q);
  EXPECT_EQ(s, "A");
  list l = flat("old");
  list lb = flat(unhex("00000000"));
  auto r = lb.cbegin();
  vesk::decode(l, r);
  EXPECT_EQ(l.length(), 0u);
}

TEST(Encoding, HostileCountsFailBeforeAllocating) {
  // Each claims far more than the input holds.
  const char* cases[] = {
      "ffffffff 01000000",           // vector<uint64_t>
      "ffffffff",                    // vector<uint64_t>, nothing after
  };
  // 0xffffffff elements of 8 bytes would need about 32 GiB. Expecting end_of_buffer rules out a
  // failed allocation as the reason for stopping.
  for (const char* c : cases) {
    std::vector<uint64_t> v;
    list bl = flat(unhex(c));
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode(v, p), end_of_buffer) << c;
  }
  // After the count, the x bytes also read as a length: 0x78787878, far more than the 5000
  // present.
  std::string big = unhex("ffffffff") + std::string(5000, 'x');
  {
    std::vector<std::string> v;
    list bl = shredded(big);  // multi-segment and over a page: field by field
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode(v, p), end_of_buffer);
  }
  {
    std::map<std::string, std::string> m;
    list bl = flat(big);
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode(m, p), end_of_buffer);
  }
  {
    std::string s;
    list bl = flat(big);
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode(s, p), end_of_buffer);
  }
  {
    list l;
    list bl = shredded(big);
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode(l, p), end_of_buffer);
  }
  {
    // The first record would start with version and compat 0x78, which the framing refuses with
    // malformed_input. Getting end_of_buffer shows the count itself is turned down before any
    // record is read.
    std::vector<strict_rec> v;
    list bl = flat(big);
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode(v, p), end_of_buffer);
  }
  {
    std::vector<uint64_t> v;
    list bl = flat(std::string(16, '\0'));
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode_nohead(3, v, p), end_of_buffer);
  }
}

TEST(Encoding, DecodeNohead) {
  std::vector<uint64_t> v{7, 8};
  list bl = flat(unhex("0100000000000000 0200000000000000"));
  auto p = bl.cbegin();
  // A count of 0 leaves the target alone and reads nothing, unlike a decode with its own count,
  // which clears. A count of 2 then replaces the old values.
  vesk::decode_nohead(0, v, p);
  EXPECT_EQ(v, (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(p.get_off(), 0u);
  vesk::decode_nohead(2, v, p);
  EXPECT_EQ(v, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(p.end());
}

TEST(Encoding, LargeFragmentedRemainderDecodesFieldByField) {
  // The same bytes decode alike whether read from a contiguous view or field
  // by field through a fragmented list of more than a page.
  std::vector<std::string> v;
  for (int i = 0; i < 500; ++i) v.push_back(std::string(i % 13, 'a' + i % 26));
  list enc;
  vesk::encode(v, enc);
  // The sum is 4 + 500 * 4 + 2979 = 4983 bytes. At a page or less the shredded list might be
  // gathered into one view, and the field-by-field path would go untested.
  ASSERT_GT(enc.length(), vesk::_page_size);
  std::string bytes = enc.to_str();
  EXPECT_EQ(decode_all<std::vector<std::string>>(shredded(bytes)), v);
  EXPECT_EQ(decode_all<std::vector<std::string>>(flat(bytes)), v);
}

TEST(StrictFraming, RoundTripAndLayout) {
  strict_rec r{7, "ab"};
  // Body of 10 bytes: 4 for a, 4 for the length of b, 2 for its text.
  check_codec(r, "02 01 0a000000 07000000 02000000 6162", true);
  // In a container, over a shredded list.
  std::vector<strict_rec> v{r, {1, ""}};
  list enc;
  vesk::encode(v, enc);
  EXPECT_EQ(decode_all<std::vector<strict_rec>>(shredded(enc.to_str())), v);
}

TEST(StrictFraming, Errors) {
  // The error texts open with the full signature of the decoder, so renaming or moving strict_rec
  // changes them.
  const std::string sig = "void strict_rec::decode(vesk::buffer::list::const_iterator&)";
  struct Case {
    const char* name;
    const char* bytes;
    std::string text;
  };
  // In the first case compat 3 is above the decoder's 2; in the second the length says 11 where 10
  // bytes follow.
  const Case cases[] = {
      {"compat too new", "03 03 0a000000 07000000 02000000 6162",
       sig + " no longer understand old encoding version 2 < 3"},
      {"length past the input", "02 01 0b000000 07000000 02000000 6162",
       sig + " decode past end of struct encoding"},
      // The string runs 2 bytes past the 8-byte body, into the next bytes.
      {"fields past the body", "02 01 08000000 07000000 02000000 6162",
       sig + " decode past end of struct encoding"},
  };
  for (const auto& c : cases) {
    strict_rec r;
    list bl = flat(unhex(c.bytes));
    auto p = bl.cbegin();
    try {
      vesk::decode(r, p);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const malformed_input& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text) << c.name;
      EXPECT_EQ(e.code(), vesk::buffer::errc::malformed_input);
    }
  }
}

TEST(StrictFraming, NewerWriterIsSkippedAndOlderCompatAccepted) {
  // Version 7, compat 1, two extra body bytes, then a trailing byte.
  list bl = flat(unhex("07 01 0c000000 07000000 02000000 6162 eeee ff"));
  auto p = bl.cbegin();
  strict_rec r;
  vesk::decode(r, p);
  EXPECT_EQ(r, (strict_rec{7, "ab"}));
  // 6 header bytes plus the stated 12, of which the fields used 10. The final ff belongs to
  // whatever comes next and must stay unread.
  EXPECT_EQ(p.get_off(), 18u);
}

TEST(CompactFraming, RoundTripAndLayout) {
  check_codec(compact_rec{1, -1}, "02 02 09000000 01 ffffffffffffffff");
  // An empty input fails before anything is read.
  compact_rec r;
  list empty;
  auto p = empty.cbegin();
  EXPECT_THROW(vesk::decode(r, p), end_of_buffer);
  std::vector<compact_rec> v{{1, 2}, {3, 4}};
  list enc;
  vesk::encode(v, enc);
  EXPECT_EQ(decode_all<std::vector<compact_rec>>(shredded(enc.to_str())), v);
}

TEST(CompactFraming, ShortLengthFailsLongerIsSkipped) {
  compact_rec r;
  // The fields take 9 bytes but the length says 8, which shows only after they are read; so the
  // error comes from the finishing step and names it.
  list bl = flat(unhex("02 02 08000000 01 ffffffffffffffff"));
  auto p = bl.cbegin();
  try {
    vesk::decode(r, p);
    ADD_FAILURE() << "no error";
  } catch (const malformed_input& e) {
    const std::string text =
        "static void compact_rec::_denc_finish(vesk::buffer::ptr::const_iterator&, "
        "__u8*, __u8*, char**, uint32_t*)";
    EXPECT_EQ(std::string(e.what()).substr(0, text.size() + 1), text + ":");
  }
  // A longer body is skipped, from one segment or gathered from many.
  std::string longer = unhex("02 02 0b000000 01 0200000000000000 aaaa 55");
  for (const list& in : {flat(longer), shredded(longer)}) {
    auto q = in.cbegin();
    vesk::decode(r, q);
    EXPECT_EQ(r, (compact_rec{1, 2}));
    // 6 + 11 = 17: the two aa bytes are passed over and 55 is left.
    EXPECT_EQ(q.get_off(), 17u);
  }
  // A body length past the input runs out.
  list past = flat(unhex("02 02 ff000000 01 0200000000000000"));
  auto q = past.cbegin();
  // 255 bytes are claimed and 9 follow. Unlike the strict framing, which calls this malformed, the
  // compact one reports the end of the buffer.
  EXPECT_THROW(vesk::decode(r, q), end_of_buffer);
}

TEST(CompactFraming, ListValuesShareTheInput) {
  std::string payload(1000, 'p');
  compact_bl c{"n", flat(payload)};
  list enc;
  vesk::encode(c, enc);
  // Large list values are shared by the encoder, not copied.
  bool shared = false;
  for (const ptr& b : enc.buffers()) shared |= b.c_str() == c.data.front().c_str();
  EXPECT_TRUE(shared);
  list in = flat(enc.to_str());
  auto dec = decode_all<compact_bl>(in);
  EXPECT_EQ(dec, c);
  // 9 bytes come before the data: 4 + 1 for the name and 4 for the data's length. An equal address
  // shows the decoded list is a window on the input.
  EXPECT_EQ(dec.data.front().c_str(), in.front().c_str() + 9);
  EXPECT_EQ(decode_all<compact_bl>(shredded(enc.to_str())), c);
}

TEST(Encoding, MutableIteratorDecodes) {
  list bl = flat(unhex("05000000 06000000"));
  auto p = bl.begin();
  uint32_t a, b;
  vesk::decode(a, p);
  vesk::decode(b, p);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 6u);
  EXPECT_TRUE(p.end());
}

TEST(CompactFraming, BodyLengthCountsSharedBytes) {
  std::string payload(3000, 'q');
  compact_framed_bl c{"nm", flat(payload)};
  list enc;
  vesk::encode(c, enc);
  ASSERT_EQ(enc.length(), 6u + 4 + 2 + 4 + 3000);
  uint32_t body;
  enc.copy(2, 4, reinterpret_cast<char*>(&body));
  // Shared bytes are not copied into the encoder's own space, so they have to be added: counting
  // only copied bytes would give 10, not 3010.
  EXPECT_EQ(body, 4u + 2 + 4 + 3000);
  EXPECT_EQ(decode_all<compact_framed_bl>(enc), c);
  EXPECT_EQ(decode_all<compact_framed_bl>(shredded(enc.to_str())), c);
  // Following fields land after the shared bytes.
  list two;
  vesk::encode(std::vector<compact_framed_bl>{c, c}, two);
  auto back = decode_all<std::vector<compact_framed_bl>>(two);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], c);
}
