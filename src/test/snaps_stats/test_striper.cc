// Striping: layouts mapped to object extents and back, and the reassembly of
// the pieces read from objects into the caller's buffer.
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/vesk_context.h"
#include "log/Log.h"
#include "osdc/Striper.h"
#include "test/support/temp_dir.h"

namespace {

using pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Arguments are stripe unit, stripe count and object size, in that order. Pool and namespace are
// fixed so that the locators of named extents can be checked.
file_layout_t layout(std::uint32_t su, std::uint32_t sc, std::uint32_t os) {
  file_layout_t l;
  l.stripe_unit = su;
  l.stripe_count = sc;
  l.object_size = os;
  l.pool_id = 7;
  l.pool_namespace = "ns";
  return l;
}

// One expected object extent. buffer holds (buffer offset, length) pairs in the order their bytes
// lie in the object, so their lengths add up to length.
struct want_extent {
  std::uint64_t objectno, offset, length;
  pairs buffer;
};

vesk::buffer::list bytes(std::string_view s) {
  vesk::buffer::list bl;
  bl.append(s);
  return bl;
}

std::string str(const vesk::buffer::list& bl) { return bl.to_str(); }

// ---- object counts and mapping --------------------------------------------

TEST(Striper, NumObjects) {
  struct row {
    std::uint64_t size, objects;
  };
  // Two 4096-byte units per object and three objects per set make a set of 24576 bytes. Byte 12288
  // opens the second round in object 0, so the count stays 3 until 24577. At 30000, the 5424 bytes
  // after the first set put 4096 in object 3 and 1328 in object 4: five objects.
  const auto l = layout(4096, 3, 8192);
  for (auto [size, objects] : std::vector<row>{{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {12288, 3},
                                               {12289, 3}, {24576, 3}, {24577, 4}, {30000, 5}}) {
    EXPECT_EQ(Striper::get_num_objects(l, size), objects) << "size " << size;
  }
}

TEST(Striper, FileToExtentsTable) {
  struct row {
    const char* name;
    file_layout_t l;
    std::uint64_t off, len, buffer_off;
    std::vector<want_extent> want;
  };
  // In the mid-block row, byte 5000 lies 904 into object 1, which takes 3192 bytes at buffer 100.
  // Object 2 follows at 3292, and the last 2712 bytes return to object 0 at 7388, though its
  // extent is listed first. With a stripe count of 1, the 15384 bytes form one buffer range
  // instead of one per unit.
  const std::vector<row> rows = {
      {"whole stripes and a short tail", layout(4096, 3, 8192), 0, 30000, 0,
       {{0, 0, 8192, {{0, 4096}, {12288, 4096}}},
        {1, 0, 8192, {{4096, 4096}, {16384, 4096}}},
        {2, 0, 8192, {{8192, 4096}, {20480, 4096}}},
        {3, 0, 4096, {{24576, 4096}}},
        {4, 0, 1328, {{28672, 1328}}}}},
      {"mid-block start, stored by object number", layout(4096, 3, 8192), 5000, 10000, 100,
       {{0, 4096, 2712, {{7388, 2712}}},
        {1, 904, 3192, {{100, 3192}}},
        {2, 0, 4096, {{3292, 4096}}}}},
      {"one object per set takes the object size as unit", layout(4096, 1, 16384), 1000, 20000, 0,
       {{0, 1000, 15384, {{0, 15384}}}, {1, 0, 4616, {{15384, 4616}}}}},
      {"unit equal to object size", layout(1024, 2, 1024), 0, 3000, 0,
       {{0, 0, 1024, {{0, 1024}}}, {1, 0, 1024, {{1024, 1024}}}, {2, 0, 952, {{2048, 952}}}}},
      {"single byte deep into the file", layout(4096, 3, 8192), 24576 * 2 + 5, 1, 0,
       {{6, 5, 1, {{0, 1}}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    striper::LightweightObjectExtents got;
    Striper::file_to_extents(nullptr, &r.l, r.off, r.len, 0, r.buffer_off, &got);
    ASSERT_EQ(got.size(), r.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].objectno, r.want[i].objectno) << i;
      EXPECT_EQ(got[i].offset, r.want[i].offset) << i;
      EXPECT_EQ(got[i].length, r.want[i].length) << i;
      EXPECT_EQ(pairs(got[i].buffer_extents.begin(), got[i].buffer_extents.end()), r.want[i].buffer)
          << i;
    }
    // The named forms carry the same pieces with the layout's locator.
    std::vector<ObjectExtent> named;
    Striper::file_to_extents(nullptr, "obj.%08llx", &r.l, r.off, r.len, 0, named, r.buffer_off);
    ASSERT_EQ(named.size(), r.want.size());
    std::map<object_t, std::vector<ObjectExtent>> by_name;
    Striper::file_to_extents(nullptr, "obj.%08llx", &r.l, r.off, r.len, 0, by_name, r.buffer_off);
    EXPECT_EQ(by_name.size(), r.want.size());
    for (std::size_t i = 0; i < named.size(); ++i) {
      EXPECT_EQ(named[i].objectno, r.want[i].objectno);
      EXPECT_EQ(named[i].length, r.want[i].length);
      EXPECT_EQ(named[i].buffer_extents, r.want[i].buffer);
      EXPECT_EQ(named[i].locator.pool, 7);
      EXPECT_EQ(named[i].locator.name_space, "ns");
      EXPECT_EQ(named[i].locator.hash, -1);
      EXPECT_TRUE(named[i].locator.key.empty());
      // Checked first because operator[] on the next line would insert an empty vector for an
      // unknown name, and front() on that is undefined.
      ASSERT_EQ(by_name.count(named[i].object), 1u);
      EXPECT_EQ(by_name[named[i].object].front().offset, named[i].offset);
    }
  }
}

// Both ranges lie in the first block of object 0, and the second starts at 100, where the first
// ended, so the extent grows to 300 bytes. The buffer ranges stay separate entries even though
// they touch.
TEST(Striper, RepeatedCallsMergeWhereTheyMeet) {
  const auto l = layout(4096, 3, 8192);
  striper::LightweightObjectExtents got;
  Striper::file_to_extents(nullptr, &l, 0, 100, 0, 0, &got);
  Striper::file_to_extents(nullptr, &l, 100, 200, 0, 100, &got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, 300u);
  EXPECT_EQ(pairs(got[0].buffer_extents.begin(), got[0].buffer_extents.end()),
            (pairs{{0, 100}, {100, 200}}));
}

TEST(Striper, ObjectNames) {
  // One-byte objects, one per set, make the object number equal to the file offset, so the offset
  // picks the number to be formatted.
  const auto l = layout(1, 1, 1);
  std::vector<ObjectExtent> v;
  Striper::file_to_extents(nullptr, "obj.%08llx", &l, 10, 1, 0, v);
  Striper::file_to_extents(nullptr, "obj.%08llx", &l, 4294967296ULL, 1, 0, v);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].object.name, "obj.0000000a");
  EXPECT_EQ(v[1].object.name, "obj.100000000");
  // A name longer than strlen(format) + 31 characters is cut to that length.
  v.clear();
  Striper::file_to_extents(nullptr, "%040llu", &l, 5, 1, 0, v);
  ASSERT_EQ(v.size(), 1u);
  // strlen("%040llu") + 31 characters of the 40 that the format makes.
  EXPECT_EQ(v[0].object.name, std::string(38, '0'));
}

TEST(Striper, TruncateSizes) {
  const auto l = layout(4096, 3, 8192);
  // For a file cut to 13000, the first round takes 12288 bytes, 4096 per object, and the other 712
  // go to the second block of object 0: 4096 + 712 = 4808. Objects past the end get 0.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> per_object = {
      {0, 4808}, {1, 4096}, {2, 4096}, {3, 0}, {4, 0}, {100, 0}};
  for (auto [ono, want] : per_object) {
    EXPECT_EQ(Striper::object_truncate_size(nullptr, &l, ono, 13000), want) << ono;
    EXPECT_EQ(Striper::object_truncate_size(nullptr, &l, ono, 0), 0u);
    EXPECT_EQ(Striper::object_truncate_size(nullptr, &l, ono, ~0ULL), ~0ULL);
  }
  // The lightweight extents take their truncation size from it.
  striper::LightweightObjectExtents got;
  Striper::file_to_extents(nullptr, &l, 0, 13000, 13000, 0, &got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].truncate_size, 4808u);
  EXPECT_EQ(got[1].truncate_size, 4096u);
}

TEST(Striper, BackToTheFile) {
  auto l = layout(4096, 3, 8192);
  // Object 4 is the second object of the second set, so its first block starts at 24576 + 4096 =
  // 28672, and offset 100 is byte 28772.
  EXPECT_EQ(Striper::get_file_offset(nullptr, &l, 4, 100), 28772u);
  pairs got = {{1, 1}};  // kept: new ranges are appended
  // The 9000 bytes run past the object's 8192. Its first block gives 4096 - 100 = 3996 bytes, its
  // second 4096, and the remaining 908 continue at 53248, where the object in the same position of
  // the next set begins.
  Striper::extent_to_file(nullptr, &l, 4, 100, 9000, got);
  EXPECT_EQ(got, (pairs{{1, 1}, {28772, 3996}, {40960, 4096}, {53248, 908}}));
  // Every byte maps back where file_to_extents put it.
  striper::LightweightObjectExtents ext;
  // Passing 777 as the buffer offset too makes buffer offsets equal to file offsets, so the buffer
  // extents can be compared directly with what extent_to_file returns.
  Striper::file_to_extents(nullptr, &l, 777, 50000, 0, 777, &ext);
  for (const auto& e : ext) {
    pairs back;
    Striper::extent_to_file(nullptr, &l, e.objectno, e.offset, e.length, back);
    EXPECT_EQ(back, pairs(e.buffer_extents.begin(), e.buffer_extents.end()));
  }
}

// Layouts whose object size is not a whole number of stripe units: an object
// holds the whole units that fit (the whole object size with one object per
// set), and truncation sizes and object counts agree with where the bytes go.
TEST(Striper, ObjectSizeNotAMultipleOfTheUnit) {
  {
    SCOPED_TRACE("su 2, sc 1, os 3");
    // With one object per set, the full 3 bytes of an object are used. Byte 3 therefore opens
    // object 1, a 4-byte file has 1 byte there, and offset 2 of object 1 is byte 3 + 2 = 5.
    const auto l = layout(2, 1, 3);
    striper::LightweightObjectExtents got;
    Striper::file_to_extents(nullptr, &l, 3, 1, 0, 0, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].objectno, 1u);
    EXPECT_EQ(got[0].offset, 0u);
    EXPECT_EQ(Striper::object_truncate_size(nullptr, &l, 1, 4), 1u);
    EXPECT_EQ(Striper::get_file_offset(nullptr, &l, 1, 2), 5u);
  }
  {
    SCOPED_TRACE("su 2, sc 2, os 3");
    // One whole 2-byte unit fits in 3 bytes, so an object holds 2 bytes and a set 4. The fifth
    // byte starts the next set in object 2.
    const auto l = layout(2, 2, 3);
    striper::LightweightObjectExtents got;
    Striper::file_to_extents(nullptr, &l, 0, 5, 0, 0, &got);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(Striper::get_num_objects(l, 5), 3u);
  }
  {
    SCOPED_TRACE("su 512, sc 2, os 2051");
    // Four units fit in 2051, so an object is full at 2048 bytes and a set at 4096. Byte 4096 is
    // thus the first of object 2, and 4097 bytes need three objects.
    const auto l = layout(512, 2, 2051);
    EXPECT_EQ(Striper::object_truncate_size(nullptr, &l, 0, 10000), 2048u);
    EXPECT_EQ(Striper::get_num_objects(l, 4097), 3u);
  }
}

// Where each byte of a file of `size` bytes goes, found by dealing the file
// out as a layout describes it: blocks go to the objects of a set in turn,
// round after round while another whole block fits in each, then the next set
// begins. With one object per set the block is the whole object.
struct place {
  std::uint64_t objectno, offset;
  friend bool operator==(const place&, const place&) = default;
};
std::ostream& operator<<(std::ostream& out, const place& p) {
  return out << "object " << p.objectno << " offset " << p.offset;
}

// The result is indexed by file offset and gives the place of that byte. object_size must be at
// least stripe_unit: with a smaller one and several objects per set, rounds would be 0, a set
// would add no bytes, and the outer loop would not end.
std::vector<place> deal(const file_layout_t& l, std::uint64_t size) {
  const std::uint64_t block = l.stripe_count == 1 ? l.object_size : l.stripe_unit;
  const std::uint64_t rounds = l.object_size / block;
  std::vector<place> where;
  for (std::uint64_t set = 0; where.size() < size; ++set) {
    for (std::uint64_t round = 0; round < rounds; ++round) {
      for (std::uint64_t pos = 0; pos < l.stripe_count; ++pos) {
        for (std::uint64_t b = 0; b < block; ++b) {
          where.push_back({set * l.stripe_count + pos, round * block + b});
        }
      }
    }
  }
  where.resize(size);
  return where;
}

// Random layouts, many of them with an object size that is not a whole number
// of stripe units, against the dealt model: file ranges to object extents
// (with their truncation sizes), object bytes back to the file, and object
// counts.
TEST(Striper, RandomLayoutsAgreeWithTheModel) {
  for (unsigned seed = 0; seed < 500; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
      return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    const auto su = static_cast<std::uint32_t>(pick(1, 8));
    const auto sc = static_cast<std::uint32_t>(pick(1, 4));
    // Starting at su keeps at least one whole unit in an object, which both deal and the striper
    // require. Sizes in between leave a remainder that holds no data when sc is above 1.
    const auto os = static_cast<std::uint32_t>(pick(su, 4 * su + 3));
    auto l = layout(su, sc, os);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": su " << su << " sc " << sc
                                      << " os " << os);
    const std::uint64_t size = pick(1, 3 * sc * os);
    const auto where = deal(l, size);

    // File ranges to object extents.
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t off = pick(0, size - 1);
      const std::uint64_t len = pick(1, size - off);
      const std::uint64_t trunc = pick(1, size);
      const std::uint64_t buffer_off = pick(0, 100);
      striper::LightweightObjectExtents got;
      Striper::file_to_extents(nullptr, &l, off, len, trunc, buffer_off, &got);
      std::uint64_t covered = 0;
      for (std::size_t k = 0; k < got.size(); ++k) {
        const auto& e = got[k];
        if (k > 0) {
          ASSERT_LE(got[k - 1].objectno, e.objectno);
        }
        // o walks the object's bytes without a break while the buffer ranges jump. Subtracting
        // buffer_off makes a buffer position relative to the range, and adding off gives the file
        // byte.
        std::uint64_t o = e.offset;
        for (const auto& [boff, blen] : e.buffer_extents) {
          for (std::uint64_t j = 0; j < blen; ++j) {
            ASSERT_EQ(where[off + boff - buffer_off + j], (place{e.objectno, o + j}))
                << "file byte " << off + boff - buffer_off + j << " of " << off << "~" << len;
          }
          o += blen;
          covered += blen;
        }
        EXPECT_EQ(o, e.offset + e.length);
        std::uint64_t held = 0;
        // Counts how many of the file's first trunc bytes the model puts in this object. An object
        // fills from offset 0 upward, so the count is also its truncated length.
        for (std::uint64_t x = 0; x < trunc; ++x) held += where[x].objectno == e.objectno;
        EXPECT_EQ(e.truncate_size, held) << "object " << e.objectno << ", file cut to " << trunc;
      }
      // The byte loop can check just the ranges that were returned; this sum shows when part of
      // the request is missing.
      EXPECT_EQ(covered, len);
    }

    // Object bytes back to the file.
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t x = pick(0, size - 1);
      const auto [ono, ooff] = where[x];
      EXPECT_EQ(Striper::get_file_offset(nullptr, &l, ono, ooff), x) << where[x];
      // Up to the end of the file's bytes in that object.
      std::uint64_t last = x;
      // Finds the last file byte in the same object. Its object offset is the highest in use, so
      // the length picked next ends within the file and the lookups for the returned ranges stay
      // inside where.
      for (std::uint64_t y = x; y < size; ++y) {
        if (where[y].objectno == ono) last = y;
      }
      const std::uint64_t olen = pick(1, where[last].offset - ooff + 1);
      pairs back;
      Striper::extent_to_file(nullptr, &l, ono, ooff, olen, back);
      std::uint64_t o = ooff;
      for (const auto& [foff, flen] : back) {
        for (std::uint64_t j = 0; j < flen; ++j) {
          ASSERT_EQ(where[foff + j], (place{ono, o + j})) << "file byte " << foff + j;
        }
        o += flen;
      }
      EXPECT_EQ(o, ooff + olen);
    }

    // Truncation sizes and object counts, for every size up to the file's.
    std::set<std::uint64_t> objects;
    std::map<std::uint64_t, std::uint64_t> held;
    for (std::uint64_t n = 1; n <= size; ++n) {
      objects.insert(where[n - 1].objectno);
      ++held[where[n - 1].objectno];
      ASSERT_EQ(Striper::get_num_objects(l, n), objects.size()) << "file of " << n;
      // Goes one object past the highest in use; held[ono] creates a 0 for it, which is the size
      // expected there.
      for (std::uint64_t ono = 0; ono <= *objects.rbegin() + 1; ++ono) {
        ASSERT_EQ(Striper::object_truncate_size(nullptr, &l, ono, n), held[ono])
            << "object " << ono << ", file cut to " << n;
      }
    }
  }
}

TEST(Striper, PrintsExtent) {
  striper::LightweightObjectExtent e(0, 0, 8192, 0);
  e.buffer_extents = {{0, 4096}, {12288, 4096}};
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "extent(0 0~8192 -> [0,4096,12288,4096])");
}

TEST(Striper, ZeroGeometryIsRefused) {
  // A zero field is reported by an exception, unlike the broken contracts in the death test below.
  // The third layout also has an object size below its stripe unit, yet it must throw, so the zero
  // check has to come before that assertion.
  for (auto l : {layout(0, 3, 8192), layout(4096, 0, 8192), layout(4096, 3, 0)}) {
    striper::LightweightObjectExtents got;
    pairs back;
    try {
      Striper::file_to_extents(nullptr, &l, 0, 10, 0, 0, &got);
      FAIL() << "accepted";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
    }
    EXPECT_TRUE(got.empty());
    EXPECT_THROW(Striper::get_num_objects(l, 10), boost::system::system_error);
    EXPECT_THROW(Striper::get_file_offset(nullptr, &l, 1, 1), boost::system::system_error);
    EXPECT_THROW(Striper::extent_to_file(nullptr, &l, 1, 1, 1, back), boost::system::system_error);
    EXPECT_THROW(Striper::object_truncate_size(nullptr, &l, 1, 5), boost::system::system_error);
    EXPECT_TRUE(back.empty());
  }
}

// EXPECT_DEATH runs its statement in a child process and matches the child's error output, so got
// stays untouched here and can be shared by the calls.
TEST(StriperDeathTest, ContractViolationsStop) {
  const auto l = layout(4096, 3, 8192);
  const auto small = layout(8192, 3, 4096);
  striper::LightweightObjectExtents got;
  EXPECT_DEATH(Striper::file_to_extents(nullptr, &l, 0, 0, 0, 0, &got), "len > 0");
  EXPECT_DEATH(Striper::file_to_extents(nullptr, &small, 0, 1, 0, 0, &got), "object_size >= su");
  // A range whose end passes 2^64 would wrap to the start of the file.
  EXPECT_DEATH(Striper::file_to_extents(nullptr, &l, ~0ULL - 9, 20, 0, 0, &got), "len - 1 <=");
  // The shortest range that wraps: its first byte is the last addressable one and its second would
  // be byte 0. The check uses len - 1, the distance to the last byte, so a range that ends exactly
  // at 2^64 still passes.
  EXPECT_DEATH(Striper::file_to_extents(nullptr, &l, ~0ULL, 2, 0, 0, &got), "len - 1 <=");
  EXPECT_DEATH(Striper::get_num_objects(small, 1), "object_size >= su");
}

// A range that ends exactly at 2^64 is whole: its last byte is the file's
// last addressable one.
TEST(Striper, RangeEndingAtTheTopOfTheAddressSpace) {
  const auto l = layout(4096, 3, 8192);
  striper::LightweightObjectExtents got;
  // 2^64 bytes are 2^52 blocks, which leaves 4 when divided by the six blocks of a set. The last
  // block is therefore the fourth of its set, the second one in the set's first object. The ten
  // bytes end at offset 8191 and start at 8182.
  Striper::file_to_extents(nullptr, &l, ~0ULL - 9, 10, 0, 0, &got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, 10u);
  EXPECT_EQ(got[0].offset, 8191u - 9);
  EXPECT_EQ(Striper::get_file_offset(nullptr, &l, got[0].objectno, got[0].offset), ~0ULL - 9);
}

// ---- reassembly -------------------------------------------------------------

TEST(StripedReadResult, PlainAddShortSource) {
  Striper::StripedReadResult r;
  auto bl = bytes("0123456789");
  // Ten bytes meet extents that ask for twelve: the piece at 0 gets 4, and the piece at 4 gets the
  // remaining 6 while its second member keeps the intended 8.
  r.add_partial_result(nullptr, bl, {{0, 4}, {4, 8}});
  EXPECT_EQ(bl.length(), 0u);
  EXPECT_EQ(r.total_intended_len, 12u);
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0].first.length(), 4u);
  EXPECT_EQ(r.pieces[4].first.length(), 6u);
  EXPECT_EQ(r.pieces[4].second, 8u);
  // Assembly empties the pieces, so copies are kept for the other two forms.
  auto r2 = r;

  vesk::buffer::list out;
  r.assemble_result(nullptr, out, true);
  EXPECT_EQ(str(out), std::string("0123456789") + std::string(2, '\0'));
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(r.total_intended_len, 12u);
  vesk::buffer::list again;
  r.assemble_result(nullptr, again, true);
  EXPECT_EQ(again.length(), 0u);

  auto r3 = r2;
  vesk::buffer::list no_tail;
  r2.assemble_result(nullptr, no_tail, false);
  EXPECT_EQ(str(no_tail), "0123456789");

  char buf[12];
  // The fill shows that the zeros found at the end were written by the assembly.
  std::memset(buf, 'x', sizeof buf);
  r3.assemble_result(nullptr, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, 12), std::string("0123456789") + std::string(2, '\0'));
}

TEST(StripedReadResult, HolesBetweenDataAreZeroed) {
  Striper::StripedReadResult r;
  auto a = bytes("abc");
  auto b = bytes("de");
  r.add_partial_result(nullptr, a, {{0, 8}});
  r.add_partial_result(nullptr, b, {{8, 4}});
  vesk::buffer::list out;
  // The 5 bytes missing from the first piece are zeroed even without a zero tail, because data
  // follows them. The 2 missing from the second are at the end and are left off.
  r.assemble_result(nullptr, out, false);
  EXPECT_EQ(str(out), std::string("abc") + std::string(5, '\0') + "de");
}

TEST(StripedReadResult, MoveAddWithOneExtentTakesTheList) {
  Striper::StripedReadResult r;
  auto bl = bytes("abcdef");
  r.add_partial_result(nullptr, std::move(bl), striper::BufferExtents{{100, 6}});
  EXPECT_EQ(bl.length(), 0u);
  EXPECT_EQ(str(r.pieces[100].first), "abcdef");
  // A list longer than its place is cut to it.
  Striper::StripedReadResult r2;
  auto longer = bytes("abcdefgh");
  r2.add_partial_result(nullptr, std::move(longer), striper::BufferExtents{{0, 4}});
  EXPECT_EQ(str(r2.pieces[0].first), "abcd");
  // Several extents split the list.
  Striper::StripedReadResult r3;
  auto split = bytes("abcdefgh");
  r3.add_partial_result(nullptr, std::move(split), striper::BufferExtents{{0, 3}, {3, 5}});
  EXPECT_EQ(str(r3.pieces[0].first), "abc");
  EXPECT_EQ(str(r3.pieces[3].first), "defgh");
}

// One sparse read: map gives object offset to length of the regions with data, and data holds
// their bytes run together with nothing for the holes.
struct sparse_row {
  const char* name;
  std::map<std::uint64_t, std::uint64_t> map;
  std::string data;
  // Object offset at which the read began; it corresponds to the start of the first buffer extent.
  std::uint64_t bl_off;
  pairs buffer;
  // piece offset -> (data, target length)
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> pieces;
  std::string plain;  // plain-buffer assembly
  // Keyed by buffer offset like the pieces, but listing just the ranges with real data.
  std::map<std::uint64_t, std::uint64_t> sparse_map;
  std::string sparse_data;
};

TEST(StripedReadResult, SparseTable) {
  const std::string z4(4, '\0');
  // A hole becomes a piece with empty data. In the second row the hole from 2 to 6 is split at 4,
  // where the next buffer extent begins. In the fourth, region 10 of a read that began at 8 lands
  // at buffer 2. In the last, 2 bytes for a region of 4 keep the target length 4, so the plain
  // buffer gets two zeros while the sparse map says 2.
  const std::vector<sparse_row> rows = {
      {"hole, data, hole at end", {{4, 4}}, "DATA", 0, {{100, 12}},
       {{100, {"", 4}}, {104, {"DATA", 4}}, {108, {"", 4}}}, z4 + "DATA" + z4, {{104, 4}}, "DATA"},
      {"cursor carries over extents", {{0, 2}, {6, 2}}, "abcd", 0, {{0, 4}, {4, 4}},
       {{0, {"ab", 2}}, {2, {"", 2}}, {4, {"", 2}}, {6, {"cd", 2}}},
       std::string("ab") + z4 + "cd", {{0, 2}, {6, 2}}, "abcd"},
      {"empty region skipped", {{0, 0}, {2, 2}}, "xy", 0, {{0, 4}},
       {{0, {"", 2}}, {2, {"xy", 2}}}, std::string(2, '\0') + "xy", {{2, 2}}, "xy"},
      {"read began inside the object", {{10, 3}}, "abc", 8, {{0, 5}},
       {{0, {"", 2}}, {2, {"abc", 3}}}, std::string(2, '\0') + "abc", {{2, 3}}, "abc"},
      {"data list shorter than its regions", {{0, 4}}, "ab", 0, {{0, 4}},
       {{0, {"ab", 4}}}, std::string("ab") + std::string(2, '\0'), {{0, 2}}, "ab"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The overloads take either a map and a list by reference, or vectors of pairs and a list that
    // is moved in. Both must give the same pieces.
    for (bool by_move : {false, true}) {
      Striper::StripedReadResult res;
      auto bl = bytes(r.data);
      if (by_move) {
        pairs m(r.map.begin(), r.map.end());
        res.add_partial_sparse_result(nullptr, std::move(bl), m, r.bl_off,
                                      striper::BufferExtents(r.buffer.begin(), r.buffer.end()));
      } else {
        res.add_partial_sparse_result(nullptr, bl, r.map, r.bl_off, r.buffer);
      }
      std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> got;
      for (const auto& [off, p] : res.pieces) got[off] = {str(p.first), p.second};
      EXPECT_EQ(got, r.pieces) << by_move;
      std::uint64_t total = 0;
      for (const auto& b : r.buffer) total += b.second;
      EXPECT_EQ(res.total_intended_len, total);

      auto copy = res;
      std::string plain(total, 'x');
      // Piece offsets are not indexes into the output: in the first row the piece at 100 fills the
      // start of a 12-byte buffer.
      res.assemble_result(nullptr, plain.data(), plain.size());
      EXPECT_EQ(plain, r.plain);

      std::map<std::uint64_t, std::uint64_t> m;
      vesk::buffer::list data;
      copy.assemble_result(nullptr, &m, &data);
      EXPECT_EQ(m, r.sparse_map);
      EXPECT_EQ(str(data), r.sparse_data);
    }
  }
}

TEST(StripedReadResult, SparseWithEmptyMapIsPlain) {
  Striper::StripedReadResult a, b;
  auto x = bytes("0123456789");
  auto y = bytes("0123456789");
  // An empty map is taken as data without holes, not as a read that found nothing.
  a.add_partial_sparse_result(nullptr, x, {}, 0, {{0, 4}, {4, 8}});
  b.add_partial_result(nullptr, y, {{0, 4}, {4, 8}});
  EXPECT_EQ(a.pieces, b.pieces);
  EXPECT_EQ(a.total_intended_len, b.total_intended_len);
}

// The sparse add's log line prints the extent map as it is held: a map as
// {offset=length,...}, a vector of pairs as [offset,length,...].
TEST(StripedReadResult, SparseAddLogsItsExtentMap) {
  VeskInitParameters ip;
  vesk::common::VeskContext* vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
  vesk::test::TempDir dir;
  const std::string path = dir / "log";
  vct->_log->set_log_to_stderr(false);
  vct->_log->set_log_file(path);
  ASSERT_EQ(vct->_log->reopen_log_file(), 0);
  ASSERT_EQ(vct->_conf.set_val("debug_striper", "10"), 0);
  Striper::StripedReadResult a, b;
  auto x = bytes("abcd");
  // The same regions go in as a map and then as a vector, which selects the two overloads and so
  // the two printed forms.
  a.add_partial_sparse_result(vct, x, {{0, 2}, {6, 2}}, 0, {{0, 8}});
  b.add_partial_sparse_result(vct, bytes("abcd"), pairs{{0, 2}, {6, 2}}, 0,
                              striper::BufferExtents{{0, 8}});
  vct->_log->flush();
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(") 4 covering {0=2,6=2} (offset 0) to [0,8]"), std::string::npos) << text;
  EXPECT_NE(text.find(") 4 covering [0,2,6,2] (offset 0) to [0,8]"), std::string::npos) << text;
  vct->put();
}

TEST(StripedReadResult, ZeroTailAfterSparseHoles) {
  Striper::StripedReadResult r;
  auto bl = bytes("DATA");
  r.add_partial_sparse_result(nullptr, bl, {{4, 4}}, 0, {{100, 12}});
  vesk::buffer::list out;
  // The trailing hole is a piece without data, and the zero tail covers it. Output starts with the
  // piece at 100, so it is 12 bytes long, not 112.
  r.assemble_result(nullptr, out, true);
  EXPECT_EQ(str(out), std::string(4, '\0') + "DATA" + std::string(4, '\0'));
}

TEST(StripedReadResultDeathTest, PlainAssemblyChecksTiling) {
  Striper::StripedReadResult r;
  auto bl = bytes("0123456789");
  r.add_partial_result(nullptr, bl, {{0, 4}, {4, 8}});
  char buf[12];
  EXPECT_DEATH(r.assemble_result(nullptr, buf, 11), "buffer && length == total_intended_len");
  Striper::StripedReadResult gap;
  auto a = bytes("abcd");
  auto b = bytes("efgh");
  gap.add_partial_result(nullptr, a, {{0, 4}});
  // The intended lengths add up to 4 + 8 = 12, so the length check passes and the gap trips the
  // tiling check: below the piece at 8, a 4-byte piece would have to begin at 4, not 0.
  gap.add_partial_result(nullptr, b, {{8, 8}});
  EXPECT_DEATH(gap.assemble_result(nullptr, buf, 12), "p->first == end - p->second.second");
  // The list assembly ignores the gap.
  vesk::buffer::list out;
  // The pieces are still here because the failed assembly ran in a child process.
  gap.assemble_result(nullptr, out, false);
  EXPECT_EQ(str(out), "abcdefgh");
}

}  // namespace
