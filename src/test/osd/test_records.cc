// Object ids, snapshot ids, request ids, placement groups, locators and the
// sub-operation record: codecs byte for byte, printers, order and hashes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <sstream>
#include <set>
#include <vector>

#include "common/hobject.h"
#include "common/snap_types.h"
#include "common/str_hash.h"
#include "include/object.h"
#include "include/osd_ops.h"
#include "osd/osd_types.h"
#include "test/osd/codec_check.h"

using namespace records_test;

// ---- snapshot ids and object names ---------------------------------------------------

TEST(SnapId, PrintsHeadSnapdirAndHexThenLeavesStreamDecimal) {
  struct {
    uint64_t v;
    const char* text;
  } cases[] = {{255, "ff"}, {VESK_NOSNAP, "head"}, {VESK_SNAPDIR, "snapdir"}, {0, "0"}};
  for (const auto& c : cases) {
    // Both passes expect a decimal 255 after the id, so the printer has to leave the stream in
    // decimal whatever base it found. One that put back the caller's std::hex would print " ff" in
    // the second pass.
    for (bool hex_before : {false, true}) {
      std::ostringstream ss;
      if (hex_before) ss << std::hex;
      ss << snapid_t(c.v) << ' ' << 255;
      EXPECT_EQ(ss.str(), std::string(c.text) + " 255") << hex_before;
    }
  }
  EXPECT_EQ(printed(std::vector<snapid_t>{1, VESK_NOSNAP, 0x1a}), "[1,head,1a]");
  EXPECT_EQ(printed(std::vector<snapid_t>{}), "[]");
  EXPECT_EQ(printed(std::vector<int>{3, -1, 12}), "[3,-1,12]");
}

TEST(SnapId, VectorTable) {
  // The count is 32 bits and each id 64 bits, all little-endian. VESK_NOSNAP is 2^64 - 2, hence
  // the lone fe in front of seven ff bytes.
  check_both_ways(std::vector<snapid_t>{1, VESK_NOSNAP},
                  unhex("02000000 0100000000000000 feffffffffffffff"));
  check_both_ways(std::vector<snapid_t>{}, unhex("00000000"));
}

// decode_nohead takes the element count from its caller and reads none from the input. A zero
// count has to leave both the vector and the iterator alone, while a nonzero count replaces the
// old elements instead of appending to them.
TEST(SnapId, DecodeNoheadZeroLeavesVectorAndNonzeroReplacesIt) {
  std::vector<snapid_t> v{7, 8};
  list bl = flat(unhex("0500000000000000 0600000000000000"));
  auto p = bl.cbegin();
  vesk::decode_nohead(0, v, p);
  EXPECT_EQ(v, (std::vector<snapid_t>{7, 8}));
  EXPECT_EQ(p.get_off(), 0u);
  vesk::decode_nohead(2, v, p);
  EXPECT_EQ(v, (std::vector<snapid_t>{5, 6}));
  EXPECT_TRUE(p.end());
}

TEST(SnapId, HostileCountDoesNotAllocate) {
  // A count of four billion with eight bytes behind it fails before any
  // reservation.
  EXPECT_EQ(decode_error<std::vector<snapid_t>>(unhex("ffffffff 0100000000000000")), "end_of_buffer");
}

TEST(PairVector, Table) {
  using V = std::vector<std::pair<uint64_t, uint64_t>>;
  check_both_ways(V{{0, 4096}, {8192, 1}},
                  unhex("02000000 0000000000000000 0010000000000000 0020000000000000 0100000000000000"));
  // The count claims 0x7fffffff pairs, but only the first half of one pair follows, so the decoder
  // has to run out of input and report it.
  EXPECT_EQ(decode_error<V>(unhex("ffffff7f 0000000000000000")), "end_of_buffer");
}

TEST(ObjectName, OrderPrintAndCodec) {
  EXPECT_LT(object_t("a"), object_t("b"));
  EXPECT_EQ(printed(object_t("obj")), "obj");
  // A sobject_t prints as the name, a slash and the snapshot id, with the id going through the
  // same words as above, here "head".
  EXPECT_EQ(printed(sobject_t(object_t("o"), VESK_NOSNAP)), "o/head");
  check_both_ways(object_t("ab"), unhex("02000000 6162"));
}

// ---- string hashes -----------------------------------------------------------------------

TEST(StrHash, FixedValues) {
  // These values place every object: they must never change.
  EXPECT_EQ(vesk_str_hash_linux("", 0), 0u);
  // 'a' = 97: (0 + 1552 + 6) * 11
  EXPECT_EQ(vesk_str_hash_linux("a", 1), 17138u);
  EXPECT_EQ(vesk_str_hash(VESK_STR_HASH_LINUX, "a"), 17138u);
  EXPECT_EQ(vesk_str_hash(VESK_STR_HASH_FNV, "foo"), vesk_str_hash_fnv("foo", 3));
  EXPECT_EQ(vesk_str_hash_fnv("", 0), 0xab3e7c0bu);
  EXPECT_EQ(vesk_str_hash_fnv("foo", 3), 0x6d5a5ca4u);
  // An unknown hash type yields 0 and does not abort, so a caller cannot tell a bad type from a
  // genuine hash of 0.
  EXPECT_EQ(vesk_str_hash(99, "foo"), 0u);
  EXPECT_STREQ(vesk_str_hash_name(VESK_STR_HASH_FNV), "fnv");
}

TEST(StrHash, FnvSpreadsLowBits) {
  // Names that differ in one character land in many groups of 16.
  std::vector<int> buckets(16);
  // 1600 names over 16 buckets average 100 each. The limits of 50 and 150 allow for chance but
  // fail for a hash whose low four bits hardly react to the last characters of a name.
  for (int i = 0; i < 1600; ++i) {
    std::string n = "obj." + std::to_string(i);
    ++buckets[vesk_str_hash(VESK_STR_HASH_FNV, n) & 15];
  }
  for (int b : buckets) {
    EXPECT_GT(b, 50);
    EXPECT_LT(b, 150);
  }
}

// ---- hobject_t ----------------------------------------------------------------------------

TEST(HObject, ReverseHelpers) {
  // Nibble reversal swaps the order of the hex digits and keeps each digit as it is; bit reversal
  // also mirrors the bits inside each digit. For 0x12345678 the first gives 0x87654321, and
  // mirroring each of those digits (8 to 1, 7 to e, 6 to 6 and so on) gives 0x1e6a2c48.
  EXPECT_EQ(reverse_nibbles(0x12345678u), 0x87654321u);
  EXPECT_EQ(reverse_bits(0x1u), 0x80000000u);
  EXPECT_EQ(reverse_bits(0x0000000fu), 0xf0000000u);
  EXPECT_EQ(reverse_bits(0x12345678u), 0x1e6a2c48u);
}

TEST(HObject, DefaultAndConstructor) {
  hobject_t d;
  // The default pool is the lowest 64-bit value, not 0 or -1. Pool is compared ahead of hash and
  // name, so a default id sorts before ids of real pools.
  EXPECT_EQ(d.pool, INT64_MIN);
  EXPECT_EQ(d.snap, 0u);
  EXPECT_EQ(d.get_hash(), 0u);
  EXPECT_FALSE(d.is_max());
  EXPECT_TRUE(d.is_min());

  hobject_t a(object_t("a"), "a", VESK_NOSNAP, 0x12345678, 3, "ns");
  // A key equal to the object name is redundant and is stored empty, so that two ids for the same
  // object compare equal however they were built. A differing key, as in b below, is kept and
  // becomes the effective key.
  EXPECT_EQ(a.get_key(), "");
  EXPECT_EQ(a.get_nibblewise_key(), 0x87654321u);
  EXPECT_EQ(a.get_bitwise_key(), 0x1e6a2c48u);
  hobject_t b(object_t("a"), "b", VESK_NOSNAP, 0x12345678, 3, "ns");
  EXPECT_EQ(b.get_key(), "b");
  EXPECT_EQ(b.get_effective_key(), "b");

  hobject_t moved(std::move(b));
  EXPECT_EQ(moved.get_key(), "b");
  EXPECT_EQ(moved.oid.name, "a");
}

TEST(HObject, MaxAndEquality) {
  hobject_t m = hobject_t::get_max();
  EXPECT_TRUE(m.is_max());
  EXPECT_FALSE(m == hobject_t());
  EXPECT_TRUE(m != hobject_t());
  hobject_t x(object_t("x"), "", 1, 2, 3, "");
  hobject_t y = x;
  EXPECT_EQ(x, y);
  // The hash is part of equality: two ids with the same name, snapshot and pool but another hash
  // are different ids.
  y.set_hash(3);
  EXPECT_NE(x, y);
}

TEST(HObjectDeath, MaxFlagOnOtherIdFailsTheAssertion) {
  // Only reachable by building such an id by hand; the decoder rejects it.
  hobject_t m = hobject_t::get_max();
  // The max flag stays set while the pool no longer matches the real maximum, which is the
  // contradiction that is_max() asserts against.
  m.pool = 1;
  // The statement runs in a child process, so its abort does not end the test run. The pattern is
  // a regular expression over the printed assertion, which is why its operators and brackets are
  // escaped; rewording the condition in is_max() means changing it here too.
  EXPECT_DEATH((void)m.is_max(), "!max \\|\\| \\(\\*this == hobject_t\\(hobject_t::get_max\\(\\)\\)\\)");
}

TEST(HObject, OrderGroupsPlacementGroupsTogether) {
  // Ids sorted by cmp: hashes are ordered by their reversed bits, so all the
  // objects whose low bits select one placement group are adjacent.
  std::vector<hobject_t> v;
  // Each of the four groups gets two hashes, for example 0x1 and 0x11 for group 1. Plain numeric
  // order would visit the groups as 0 1 2 3 0 1 2 3. With reversed bits 0x1 becomes 0x80000000 and
  // 0x11 becomes 0x88000000, so the order is 0, 10, 2, 12, 1, 11, 3, 13 (hex) and the pairs stay
  // together.
  for (uint32_t h : {0x0u, 0x1u, 0x2u, 0x3u, 0x10u, 0x11u, 0x12u, 0x13u}) {
    v.emplace_back(object_t("o" + std::to_string(h)), "", VESK_NOSNAP, h, 1, "");
  }
  std::sort(v.begin(), v.end());
  // Each group (hash & 3) forms one run.
  std::set<uint32_t> seen;
  for (std::size_t i = 0; i < v.size(); ++i) {
    uint32_t g = v[i].get_hash() & 3;
    // A new run begins wherever the group differs from that of the previous id. insert() reports
    // false when the group was already seen in an earlier run, which means the sort has split it.
    if (i == 0 || g != (v[i - 1].get_hash() & 3)) {
      EXPECT_TRUE(seen.insert(g).second) << "group " << g << " split at " << i;
    }
  }
  EXPECT_EQ(seen.size(), 4u);
  // Max after everything, min before everything, pool first.
  hobject_t lo = hobject_t();
  hobject_t hi = hobject_t::get_max();
  for (const auto& h : v) {
    EXPECT_LT(cmp(lo, h), 0);
    EXPECT_GT(cmp(hi, h), 0);
  }
  EXPECT_EQ(cmp(hi, hobject_t::get_max()), 0);
  hobject_t p2(object_t("a"), "", 0, 0, 2, "");
  // The id in pool 2 has hash 0, snapshot 0 and a smaller name than the first id of pool 1, so
  // only comparing the pool ahead of the other fields can put it last.
  EXPECT_LT(v.front(), p2);
  // Then namespace, key, name, snapshot.
  hobject_t base(object_t("n"), "", 5, 7, 1, "ns");
  EXPECT_LT(hobject_t(object_t("n"), "", 5, 7, 1, "a"), base);
  // The name "z" alone would sort this id after base; its key decides first. An id without a key
  // takes part in this comparison with its name.
  EXPECT_LT(hobject_t(object_t("z"), "k", 5, 7, 1, "ns"), base);  // key "k" < name "n"
  EXPECT_LT(hobject_t(object_t("m"), "", 5, 7, 1, "ns"), base);
  EXPECT_LT(hobject_t(object_t("n"), "", 4, 7, 1, "ns"), base);
  EXPECT_EQ(cmp(base, hobject_t(base)), 0);
}

TEST(HObject, TextRoundTrips) {
  // The last two ids hold the difficult characters: the separator and the escape sign in the name,
  // key and namespace, then a NUL, 0xff and a newline. The NUL is why that string is built with an
  // explicit length of 3; without it the literal would end at its first byte.
  std::vector<hobject_t> ids = {
      hobject_t(),
      hobject_t::get_max(),
      hobject_t(object_t("plain"), "", VESK_NOSNAP, 0xdeadbeef, 3, ""),
      hobject_t(object_t("a:b%c"), "key:1", 0x1f, 1, -1, "n:s"),
      hobject_t(object_t(std::string("\x00\xff\n", 3)), "", VESK_SNAPDIR, 0, INT64_MAX, "ns"),
  };
  for (const auto& h : ids) {
    // The target starts out full of other values, so a field that parse() forgot to overwrite,
    // such as an empty key or namespace, would show up as a mismatch.
    hobject_t back(object_t("junk"), "", 1, 1, 1, "junk");
    ASSERT_TRUE(back.parse(h.to_str())) << h.to_str();
    EXPECT_EQ(back, h) << h.to_str();
    EXPECT_EQ(printed(h), h.to_str());
  }
  EXPECT_EQ(hobject_t::get_max().to_str(), "MAX");
  // The text is pool, hash in hex, namespace, key, name and snapshot, separated by colons. Empty
  // fields keep their colons, hence the three in a row before the name.
  EXPECT_EQ(ids[2].to_str(), "3:deadbeef:::plain:head");
}

TEST(HObject, ParseRejectsAndLeavesIdUnchanged) {
  const hobject_t orig(object_t("keep"), "", 1, 2, 3, "");
  // One defect per text: nothing at all, junk after MAX, an empty name and snapshot, seven hash
  // digits instead of eight, a pool that is no number, a snapshot that is not hex, a cut-off
  // escape, an escape that is not hex, a key that repeats the name, and a surplus field.
  for (const char* bad : {"", "MAXX", "3:deadbeef::::", "3:deadbee:::x:head", "x:deadbeef:::x:head",
                          "3:deadbeef:::x:zz", "3:deadbeef:::%4:head", "3:deadbeef:::%zz:head",
                          "3:deadbeef::x:x:head", "3:deadbeef:::x:head:extra"}) {
    hobject_t h = orig;
    EXPECT_FALSE(h.parse(bad)) << bad;
    // parse() has to reach its verdict before it writes to the id, since callers may go on using
    // the old value after a failure.
    EXPECT_EQ(h, orig) << bad;
  }
}

TEST(HObject, CodecTable) {
  // Version, compat version and a 32-bit length come first. The length 0x21 is 33: two empty
  // strings at 4 bytes each, snapshot 8, hash 4, max flag 1, pool 8 and an empty namespace 4. The
  // three one-letter strings in the next case raise it to 36, or 0x24.
  check_both_ways(hobject_t(),
                  unhex("01 01 21000000"
                        "00000000 00000000 0000000000000000 00000000 00"
                        "0000000000000080 00000000"));
  check_both_ways(hobject_t(object_t("o"), "k", VESK_NOSNAP, 0x01020304, 5, "n"),
                  unhex("01 01 24000000"
                        "01000000 6f 01000000 6b feffffffffffffff 04030201 00"
                        "0500000000000000 01000000 6e"));
  // The maximum id differs from the default id in a single byte, the max flag, so losing that flag
  // would turn the largest id into the smallest.
  check_both_ways(hobject_t::get_max(),
                  unhex("01 01 21000000"
                        "00000000 00000000 0000000000000000 00000000 01"
                        "0000000000000080 00000000"));
}

TEST(HObject, DecodeRejectsBrokenMaxAndCanonicalisesKey) {
  // max set, pool 5: a peer's id that would trip the maximum test later.
  EXPECT_EQ(decode_error<hobject_t>(unhex("01 01 21000000"
                                          "00000000 00000000 0000000000000000 00000000 01"
                                          "0500000000000000 00000000")),
            "hobject_t with max set is not the maximum id");
  // A key equal to the name is stored empty, as the constructor would.
  hobject_t h = decoded<hobject_t>(flat(unhex("01 01 23000000"
                                              "01000000 61 01000000 61 0000000000000000 00000000 00"
                                              "0000000000000000 00000000")));
  EXPECT_EQ(h.get_key(), "");
  EXPECT_EQ(h, hobject_t(object_t("a"), "a", 0, 0, 0, ""));
}

TEST(HObject, DecodeFramingErrors) {
  // The error text begins with the decoder's full signature, so renaming decode() or changing its
  // parameter type changes the expected strings in this test.
  const char* sig = "void hobject_t::decode(vesk::buffer::list::const_iterator&)";
  EXPECT_EQ(decode_error<hobject_t>(unhex("02 02 00000000")),
            std::string(sig) + " no longer understand old encoding version 1 < 2");
  EXPECT_EQ(decode_error<hobject_t>(unhex("01 01 ff000000 00")),
            std::string(sig) + " decode past end of struct encoding");
}

// ---- request ids ----------------------------------------------------------------------

TEST(ReqId, Table) {
  // The length 0x15 is 21: entity type 1, number 8, request number 8 and incarnation 4. The
  // constructor takes the incarnation (5) before the request number (9), but the encoding stores
  // them the other way round.
  check_both_ways(osd_reqid_t(entity_name_t::CLIENT(4), 5, 9),
                  unhex("02 02 15000000 08 0400000000000000 0900000000000000 05000000"));
  check_both_ways(osd_reqid_t(),
                  unhex("02 02 15000000 00 0000000000000000 0000000000000000 00000000"));
  EXPECT_EQ(printed(osd_reqid_t(entity_name_t::CLIENT(4), 5, 9)), "client.4.5:9");
}

// An incarnation of 7 alone does not make an id set. A nonzero request number, entity type or
// entity number is enough by itself.
TEST(ReqId, IsSetIgnoresIncarnation) {
  EXPECT_FALSE(osd_reqid_t().is_set());
  EXPECT_FALSE(osd_reqid_t(entity_name_t(), 7, 0).is_set());
  EXPECT_TRUE(osd_reqid_t(entity_name_t(), 0, 1).is_set());
  EXPECT_TRUE(osd_reqid_t(entity_name_t(8, 0), 0, 0).is_set());
  EXPECT_TRUE(osd_reqid_t(entity_name_t(0, 1), 0, 0).is_set());
}

TEST(ReqId, LengthField) {
  // Shorter than the fields: the compact finisher's text. Longer: skipped.
  EXPECT_EQ(decode_error<osd_reqid_t>(
                unhex("02 02 14000000 08 0400000000000000 0900000000000000 05000000")),
            "static void osd_reqid_t::_denc_finish(vesk::buffer::ptr::const_iterator&, __u8*, "
            "__u8*, char**, uint32_t*)");
  // The length 0x17 is 23, two more than the 21 bytes of known fields. The decoder has to step
  // over aabb, so only cc remains for whatever follows the record.
  list bl = fragmented(unhex("02 02 17000000 08 0400000000000000 0900000000000000 05000000 aabb cc"), 4);
  auto p = bl.cbegin();
  osd_reqid_t r;
  vesk::decode(r, p);
  EXPECT_EQ(r, osd_reqid_t(entity_name_t::CLIENT(4), 5, 9));
  EXPECT_EQ(p.get_remaining(), 1u);
}

// ---- placement groups --------------------------------------------------------------------

TEST(PlacementGroup, SpgTable) {
  // The length 0x12 is 18: 17 bytes for the placement group (version 1, pool 8, seed 4 and a fixed
  // ffffffff) and 1 for the shard. With no shard given that last byte is ff. The 6 header bytes
  // bring the total to 24.
  check_both_ways(spg_t(pg_t(0x1f, 3)),
                  unhex("01 01 12000000 01 0300000000000000 1f000000 ffffffff ff"));
  check_both_ways(spg_t(pg_t(0, 1ull << 40), shard_id_t(2)),
                  unhex("01 01 12000000 01 0000000000010000 00000000 ffffffff 02"));
  EXPECT_EQ(encoded(spg_t()).size(), 24u);
}

TEST(PlacementGroup, SpgFramingErrorsAndSkip) {
  const std::string sig = "void spg_t::decode(vesk::buffer::list::const_iterator&)";
  struct {
    const char* name;
    const char* bytes;
    // An empty string stands for a decode that succeeds. A length one too long (0x13) fails
    // against the input and one too short (0x11) fails when the shard byte is read, both with the
    // same message.
    std::string error;
  } cases[] = {
      {"compat 2", "01 02 12000000 01 0300000000000000 1f000000 ffffffff ff",
       sig + " no longer understand old encoding version 1 < 2"},
      {"length past input", "01 01 13000000 01 0300000000000000 1f000000 ffffffff ff",
       sig + " decode past end of struct encoding"},
      {"length shorter than fields", "01 01 11000000 01 0300000000000000 1f000000 ffffffff ff",
       sig + " decode past end of struct encoding"},
      {"longer length is skipped", "01 01 14000000 01 0300000000000000 1f000000 ffffffff ff 0000", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<spg_t>(unhex(c.bytes)), c.error) << c.name;
  }
  list bl = flat(unhex("01 01 14000000 01 0300000000000000 1f000000 ffffffff 02 0000 77"));
  auto p = bl.cbegin();
  spg_t s;
  vesk::decode(s, p);
  EXPECT_EQ(s, spg_t(pg_t(0x1f, 3), shard_id_t(2)));
  EXPECT_EQ(p.get_remaining(), 1u);
}

TEST(PlacementGroup, PgTableAndPrinters) {
  check_both_ways(pg_t(0x1f, 3), unhex("01 0300000000000000 1f000000 ffffffff"));
  EXPECT_EQ(printed(pg_t(0x1f, 3)), "3.1f");
  EXPECT_EQ(printed(spg_t(pg_t(0x1f, 3))), "3.1f");
  EXPECT_EQ(printed(spg_t(pg_t(0x1f, 3), shard_id_t(2))), "3.1fs2");
  std::ostringstream ss;
  // As with snapshot ids, the seed prints in hex but the number after it has to come out as 10,
  // not a.
  ss << pg_t(0xff, 1) << ' ' << 10;
  EXPECT_EQ(ss.str(), "1.ff 10");
}

TEST(PlacementGroup, StableModAndSplitMerge) {
  // The mask is the smallest power of two not below the group count, minus one: 8 gives 7, and 12
  // rounds up to 16 and gives 15.
  EXPECT_EQ(vesk_pg_mask(1), 0u);
  EXPECT_EQ(vesk_pg_mask(8), 7u);
  EXPECT_EQ(vesk_pg_mask(12), 15u);
  // With 12 groups, hash 13 folds to 5 (13 & 15 = 13 >= 12, so 13 & 7).
  EXPECT_EQ(vesk_stable_mod(13, 12, 15), 5u);
  EXPECT_EQ(vesk_stable_mod(11, 12, 15), 11u);

  std::set<pg_t> children;
  EXPECT_TRUE(pg_t(1, 7).is_split(4, 8, &children));
  EXPECT_EQ(children, (std::set<pg_t>{pg_t(5, 7)}));
  children.clear();
  // Going from 2 to 8 groups adds seeds 2 to 7, and the odd ones came out of group 1. The children
  // are reported for the whole jump, not just for one doubling.
  EXPECT_TRUE(pg_t(1, 7).is_split(2, 8, &children));
  EXPECT_EQ(children, (std::set<pg_t>{pg_t(3, 7), pg_t(5, 7), pg_t(7, 7)}));
  // The only new group is 4, which takes its objects from group 0 (4 & 3 = 0), so group 1 does not
  // split although the count grew.
  EXPECT_FALSE(pg_t(1, 7).is_split(4, 5, nullptr));
  EXPECT_FALSE(pg_t(1, 7).is_split(8, 4, nullptr));
  EXPECT_FALSE(pg_t(6, 7).is_split(4, 8, nullptr));  // not a group under 4

  // Against the definition: s is a child when the objects of s mapped to us.
  for (uint32_t old_n = 1; old_n <= 9; ++old_n) {
    // Starting new_n at old_n covers the case without growth, where no group may split. The old
    // counts include ones that are not powers of two: from 3 to 5 groups, seed 3 folds to 1 (3 & 3
    // is not below 3, so 3 & 1) and seed 4 folds to 0.
    for (uint32_t new_n = old_n; new_n <= 20; ++new_n) {
      for (uint32_t seed = 0; seed < old_n; ++seed) {
        std::set<pg_t> want;
        for (uint32_t s = old_n; s < new_n; ++s) {
          if (vesk_stable_mod(s, old_n, vesk_pg_mask(old_n)) == seed) want.insert(pg_t(s, 1));
        }
        std::set<pg_t> got;
        EXPECT_EQ(pg_t(seed, 1).is_split(old_n, new_n, &got), !want.empty());
        // The answer must not depend on whether the caller asks for the list of children.
        EXPECT_EQ(pg_t(seed, 1).is_split(old_n, new_n, nullptr), !want.empty());
        EXPECT_EQ(got, want) << seed << " " << old_n << "->" << new_n;
      }
    }
  }
  // A hostile count costs nothing for the plain question.
  EXPECT_TRUE(pg_t(0, 1).is_split(3, UINT32_MAX, nullptr));

  pg_t parent;
  EXPECT_TRUE(pg_t(5, 7).is_merge_source(8, 4, &parent));
  EXPECT_EQ(parent, pg_t(1, 7));
  // Under 6 groups the mask is 7, and 6 & 7 = 6 is not below 6, so the next smaller mask applies:
  // 6 & 3 = 2. Masking once would name a parent that no longer exists.
  EXPECT_TRUE(pg_t(6, 7).is_merge_source(7, 6, &parent));
  EXPECT_EQ(parent, pg_t(2, 7));
  // Group 3 survives a shrink to 4 groups, so it is no merge source; only seeds at or above the
  // new count are. A growing count, as in the next line, never merges.
  EXPECT_FALSE(pg_t(3, 7).is_merge_source(8, 4, nullptr));
  EXPECT_FALSE(pg_t(5, 7).is_merge_source(4, 8, nullptr));
}

// ---- locators ------------------------------------------------------------------------------

TEST(Locator, PrinterAndCodec) {
  EXPECT_EQ(printed(object_locator_t(3, "k", "")), "@3:k");
  // With two arguments a std::string is the namespace, while the three-argument form takes the key
  // first. In print a semicolon introduces the namespace and a colon the key.
  EXPECT_EQ(printed(object_locator_t(3, std::string("ns"))), "@3;ns");
  EXPECT_EQ(printed(object_locator_t(3, "k", "ns")), "@3;ns:k");
  EXPECT_EQ(printed(object_locator_t(-1)), "@-1");
  object_locator_t l(3, "k", "ns");
  l.hash = 77;
  // The length 0x1b is 27: pool 8, key 4 + 1, namespace 4 + 2 and hash 8. The default locator
  // below has -1 for both pool and hash, so both are written as eight ff bytes.
  check_both_ways(l, unhex("01 01 1b000000 0300000000000000 01000000 6b 02000000 6e73"
                           "4d00000000000000"));
  check_both_ways(object_locator_t(), unhex("01 01 18000000 ffffffffffffffff 00000000 00000000"
                                            "ffffffffffffffff"));
}

// ---- the op record and OSDOp --------------------------------------------------------------

TEST(OpRecord, ArgumentLayouts) {
  // Each case sets one member and gives the byte offset and the little-endian bytes expected
  // there. The op code sits at 0, flags at 2, the arguments at 6 and the payload length at 34,
  // without padding. The argument layouts share the same bytes, which is why several cases name
  // offset 6.
  struct {
    const char* name;
    void (*fill)(vesk_osd_op&);
    std::size_t off;
    const char* bytes;
  } cases[] = {
      {"op code", [](vesk_osd_op& o) { o.op = 0x1401; }, 0, "0114"},
      {"flags", [](vesk_osd_op& o) { o.flags = 0x01020304; }, 2, "04030201"},
      {"attr name length", [](vesk_osd_op& o) { o.xattr.name_len = 5; }, 6, "05000000"},
      {"attr value length", [](vesk_osd_op& o) { o.xattr.value_len = 9; }, 10, "09000000"},
      {"attr compare op and mode",
       [](vesk_osd_op& o) {
         o.xattr.cmp_op = 3;
         o.xattr.cmp_mode = 2;
       },
       14, "0302"},
      {"class name length", [](vesk_osd_op& o) { o.cls.class_len = 4; }, 6, "04"},
      {"method name length", [](vesk_osd_op& o) { o.cls.method_len = 8; }, 7, "08"},
      {"class input length", [](vesk_osd_op& o) { o.cls.indata_len = 10; }, 9, "0a000000"},
      {"extent offset", [](vesk_osd_op& o) { o.extent.offset = 0x10; }, 6, "1000000000000000"},
      {"extent length", [](vesk_osd_op& o) { o.extent.length = 0x20; }, 14, "2000000000000000"},
      {"truncate seq", [](vesk_osd_op& o) { o.extent.truncate_seq = 1; }, 30, "01000000"},
      {"watch cookie", [](vesk_osd_op& o) { o.watch.cookie = 7; }, 6, "0700000000000000"},
      {"watch op", [](vesk_osd_op& o) { o.watch.op = 5; }, 22, "05"},
      {"watch gen", [](vesk_osd_op& o) { o.watch.gen = 2; }, 23, "02000000"},
      {"watch timeout", [](vesk_osd_op& o) { o.watch.timeout = 30; }, 27, "1e000000"},
      {"listing count", [](vesk_osd_op& o) { o.pgls.count = 100; }, 6, "6400000000000000"},
      {"listing epoch", [](vesk_osd_op& o) { o.pgls.start_epoch = 9; }, 14, "09000000"},
      {"assert version", [](vesk_osd_op& o) { o.assert_ver.ver = 3; }, 14, "0300000000000000"},
      {"alloc hint flags", [](vesk_osd_op& o) { o.alloc_hint.flags = 1; }, 22, "01000000"},
      {"payload length", [](vesk_osd_op& o) { o.payload_len = 0x0a; }, 34, "0a000000"},
  };
  for (const auto& c : cases) {
    OSDOp op;
    c.fill(op.op);
    std::string raw(reinterpret_cast<const char*>(&op.op), sizeof(op.op));
    std::string want = unhex(c.bytes);
    EXPECT_EQ(hex(raw.substr(c.off, want.size())), hex(want)) << c.name;
    // Everything else stays zero.
    raw.replace(c.off, want.size(), want.size(), '\0');
    // With the checked field blanked out, the whole record has to be 38 zero bytes. This catches a
    // changed record size as well as a member that is wider than expected or spills into its
    // neighbours.
    EXPECT_EQ(raw, std::string(38, '\0')) << c.name;
  }
}

TEST(OpRecord, ModeAndTypeBits) {
  EXPECT_TRUE(vesk_osd_op_mode_read(VESK_OSD_OP_READ));
  EXPECT_FALSE(vesk_osd_op_mode_modify(VESK_OSD_OP_READ));
  EXPECT_TRUE(vesk_osd_op_mode_modify(VESK_OSD_OP_SETXATTR));
  EXPECT_TRUE(vesk_osd_op_type_attr(VESK_OSD_OP_GETXATTR));
  EXPECT_TRUE(vesk_osd_op_type_exec(VESK_OSD_OP_CALL));
  EXPECT_TRUE(vesk_osd_op_type_pg(VESK_OSD_OP_PGNLS));
  // Known flags are joined by plus signs, and bits without a name are appended as one hex number,
  // so that no set bit is lost in a log.
  EXPECT_EQ(vesk_osd_op_flag_string(VESK_OSD_OP_FLAG_EXCL | VESK_OSD_OP_FLAG_FAILOK | 0x80000000u),
            "excl+failok+0x80000000");
  EXPECT_EQ(vesk_osd_op_flag_string(0), "");
  EXPECT_STREQ(vesk_osd_op_name(0x1999), "???");
}

namespace {

// Builds the input of a class call: class name, method name and call data back to back, with
// nothing but the lengths in the record to tell them apart. The two name lengths are single bytes,
// so names must stay within 255 characters.
OSDOp class_call(const std::string& cls, const std::string& method, unsigned input) {
  OSDOp o(VESK_OSD_OP_CALL);
  o.op.cls.class_len = static_cast<uint8_t>(cls.size());
  o.op.cls.method_len = static_cast<uint8_t>(method.size());
  o.op.cls.indata_len = input;
  o.indata.append(cls);
  o.indata.append(method);
  o.indata.append(std::string(input, 'x'));
  return o;
}

// Builds an attribute operation whose input is the name followed directly by the value; an empty
// value leaves just the name.
OSDOp attr_op(int code, const std::string& name, const std::string& value) {
  OSDOp o(code);
  o.op.xattr.name_len = static_cast<uint32_t>(name.size());
  o.op.xattr.value_len = static_cast<uint32_t>(value.size());
  o.indata.append(name);
  o.indata.append(value);
  return o;
}

}  // namespace

// clear_data() keeps only the names that printing needs. The two kinds of operation differ at the
// boundary: a class call whose input is exactly its names is emptied, whereas an attribute
// operation that is exactly its name keeps it.
TEST(OSDOp, ClearDataTable) {
  struct {
    const char* name;
    OSDOp op;
    std::string kept;
  } cases[] = {
      {"class call with input keeps the names", class_call("fifo", "get_meta", 8), "fifoget_meta"},
      {"class call without input empties", class_call("fifo", "get_meta", 0), ""},
      {"attribute with value keeps the name", attr_op(VESK_OSD_OP_SETXATTR, "name5", "value"),
       "name5"},
      {"attribute of exactly its name keeps it", attr_op(VESK_OSD_OP_GETXATTR, "name5", ""),
       "name5"},
      {"attribute shorter than its name empties",
       [] {
         OSDOp o = attr_op(VESK_OSD_OP_GETXATTR, "nam", "");
         // The record claims a name of 5 bytes while the input holds 3, so there is no complete
         // name to keep, and a copy of 5 bytes would run past the end.
         o.op.xattr.name_len = 5;
         return o;
       }(),
       ""},
      {"write empties", [] {
         OSDOp o(VESK_OSD_OP_WRITE);
         o.indata.append(std::string(100, 'd'));
         return o;
       }(), ""},
  };
  boost::container::small_vector<OSDOp, 2> ops;
  for (auto& c : cases) {
    c.op.outdata.append(std::string_view("out"));
    c.op.op.payload_len = c.op.indata.length();
    // The vector gets a copy, so the case keeps the original record for the byte comparison below.
    // That comparison includes payload_len, which goes on giving the length from before the
    // clearing.
    ops.push_back(c.op);
  }
  OSDOp::clear_data(ops);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].indata.to_str(), cases[i].kept) << cases[i].name;
    EXPECT_TRUE(ops[i].outdata.empty()) << cases[i].name;
    // The record itself is untouched.
    EXPECT_EQ(std::memcmp(&ops[i].op, &cases[i].op.op, sizeof(vesk_osd_op)), 0) << cases[i].name;
  }
}

TEST(OSDOp, ClearDataReleasesTheOriginalBuffer) {
  OSDOp o = class_call("fifo", "get_meta", 1000);
  vesk::buffer::list keep;
  keep.push_back(o.indata.front());  // a second reference to the input's memory
  auto before = keep.front().raw_nref();
  boost::container::small_vector<OSDOp, 2> ops;
  // Moving matters for the count: a copy left behind in o could hold a further reference to the
  // same memory.
  ops.push_back(std::move(o));
  OSDOp::clear_data(ops);
  // The count drops only if the kept names were copied into new memory. Keeping a slice of the old
  // buffer would print the same but hold on to the full 1000 bytes of input.
  EXPECT_EQ(keep.front().raw_nref(), before - 1);
}

TEST(OSDOp, PrintersAndMove) {
  boost::container::small_vector<OSDOp, 2> ops;
  OSDOp r(VESK_OSD_OP_READ);
  r.op.extent.offset = 0;
  r.op.extent.length = 4096;
  r.op.flags = VESK_OSD_OP_FLAG_FADVISE_DONTNEED;
  ops.push_back(r);
  ops.push_back(class_call("fifo", "get_meta", 3));
  OSDOp w(VESK_OSD_OP_WATCH);
  w.op.watch.cookie = 7;
  w.op.watch.op = VESK_OSD_WATCH_OP_WATCH;
  ops.push_back(w);
  ops.push_back(attr_op(VESK_OSD_OP_SETXATTR, "user.a", "xyz"));
  EXPECT_EQ(printed(ops),
            "[read 0~4096 [fadvise_dontneed],call fifo.get_meta,watch watch cookie 7,"
            "setxattr user.a (3)]");
  // The names survive clear_data, so a sent request still prints the same.
  OSDOp::clear_data(ops);
  // The value size (3) comes from the length in the record and the names from the kept input, so
  // neither needs the dropped data.
  EXPECT_EQ(printed(ops),
            "[read 0~4096 [fadvise_dontneed],call fifo.get_meta,watch watch cookie 7,"
            "setxattr user.a (3)]");

  OSDOp src = class_call("c", "m", 2);
  src.rval = -2;
  OSDOp dst(std::move(src));
  EXPECT_EQ(dst.indata.length(), 4u);
  EXPECT_EQ(dst.rval, -2);
  EXPECT_EQ(int(dst.op.op), VESK_OSD_OP_CALL);
  EXPECT_TRUE(src.indata.empty());  // NOLINT: checking the moved-from state
}

TEST(OSDOp, SplitAndMergeData) {
  std::vector<OSDOp> ops(3);
  ops[0].indata.append(std::string_view("abc"));
  ops[2].indata.append(std::string_view("defg"));
  vesk::buffer::list data;
  // merge_indata() joins the inputs in order and writes each operation's length into its
  // payload_len. The empty middle operation gets 0, which is how splitting later knows to skip it.
  OSDOp::merge_indata(ops, data);
  EXPECT_EQ(data.to_str(), "abcdefg");
  EXPECT_EQ(ops[0].op.payload_len, 3u);
  EXPECT_EQ(ops[1].op.payload_len, 0u);
  EXPECT_EQ(ops[2].op.payload_len, 4u);
  std::vector<OSDOp> back(3);
  // Only the lengths are carried over, as for a receiver that has the records and the joined data
  // but not the separate inputs.
  for (int i = 0; i < 3; ++i) back[i].op.payload_len = ops[i].op.payload_len;
  OSDOp::split_indata(back, data);
  EXPECT_EQ(back[0].indata.to_str(), "abc");
  EXPECT_EQ(back[2].indata.to_str(), "defg");
  // Lengths that claim more than the data holds fail cleanly.
  back[2].op.payload_len = 0xffffffff;
  EXPECT_THROW(OSDOp::split_outdata(back, data), vesk::buffer::end_of_buffer);
}

// ---- snapshot contexts --------------------------------------------------------------------

TEST(SnapContext, ValidityTable) {
  // A valid context has a sequence outside the reserved ids and snapshots that are nonzero,
  // strictly decreasing and not above the sequence. So {5, {5, 3, 1}} passes, while {9, {5, 5}}
  // fails for the repeat and {9, {5, 0}} for the zero, although it decreases.
  struct {
    const char* name;
    SnapContext c;
    bool valid;
  } cases[] = {
      {"none", {}, true},
      {"sequence only", {5, {}}, true},
      {"newest equals sequence", {5, {5, 3, 1}}, true},
      {"snapshot newer than sequence", {5, {6, 3}}, false},
      {"not decreasing", {9, {3, 5}}, false},
      {"repeated", {9, {5, 5}}, false},
      {"zero snapshot", {9, {5, 0}}, false},
      {"reserved sequence", {VESK_NOSNAP, {}}, false},
      {"reserved snapshot", {9, {VESK_SNAPDIR}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.is_valid(), c.valid) << c.name;
}

TEST(SnapContext, PrinterAndCodec) {
  SnapContext c(0x10, {0xf, 2});
  EXPECT_EQ(printed(c), "10=[f,2]");
  // Unlike the object id, this encoding has no version or length in front: the sequence comes
  // first, then the count and the ids. A field added at the end could therefore not be skipped by
  // an older decoder.
  check_both_ways(c, unhex("1000000000000000 02000000 0f00000000000000 0200000000000000"));
}
