/*
 * Checks lists, iterators, ptrs, the contiguous appender and the error types by comparing what
 * they give back with plain strings. segmented and pattern build many of the inputs: text whose
 * neighbouring bytes differ, cut at chosen places, so that reads cross segment borders. Where a
 * test is about sharing, it compares addresses rather than contents, since a copy would have equal
 * bytes. Each test builds its own lists and none depends on another's outcome.
 */
#include "include/buffer.h"

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

using vesk::buffer::end_of_buffer;
using vesk::buffer::list;
using vesk::buffer::malformed_input;
using vesk::buffer::ptr;

namespace {

// A list holding s with one segment per piece of the given size.
list segmented(std::string_view s, std::size_t piece) {
  // piece must not be zero, or the loop would not advance. pattern(100) cut by 7 gives 15
  // segments, the last of 2 bytes.
  list bl;
  for (std::size_t o = 0; o < s.size(); o += piece) {
    bl.push_back(ptr(s.substr(o, piece)));
  }
  return bl;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // A read misplaced by anything but a multiple of 26 gives other letters and fails the
  // comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST(BufferErrors, CodesAndTexts) {
  end_of_buffer eob;
  EXPECT_EQ(eob.code(), boost::system::error_code(2, vesk::buffer::buffer_category()));
  EXPECT_EQ(eob.code(), vesk::buffer::errc::end_of_buffer);
  // rfind from position 0 can match only at the start, so this is a prefix test; more text may
  // follow.
  EXPECT_EQ(std::string(eob.what()).rfind(eob.code().message(), 0), 0u);

  malformed_input mi("bad thing");
  EXPECT_EQ(mi.code(), boost::system::error_code(3, vesk::buffer::buffer_category()));
  EXPECT_EQ(std::string(mi.what()).rfind("bad thing: " + mi.code().message(), 0), 0u);
  malformed_input ms(std::string("other"));
  EXPECT_EQ(std::string(ms.what()).rfind("other: ", 0), 0u);
  EXPECT_TRUE(mi.code().failed());
  EXPECT_STREQ(vesk::buffer::buffer_category().name(), "buffer");

  // Callers catch them as system errors.
  try {
    throw end_of_buffer();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), 2);
  }
}

TEST(BufferList, GrowingPastTheLargestLengthIsACheckedError) {
  // One 16 MiB buffer shared 255 times: just under 4 GiB, and one more
  // would wrap the 32-bit length.
  const ptr big(vesk::buffer::create(16u << 20));
  list bl;
  for (int i = 0; i < 255; ++i) bl.push_back(big);
  const unsigned full = bl.length();
  EXPECT_EQ(full, 255u * (16u << 20));
  const unsigned segments = bl.get_num_buffers();
  // full is 0xff000000, so room is 0x00ffffff bytes, one less than big. One more big would reach
  // 2^32.
  const std::string room(0xffffffffu - full, 'r');
  struct tc {
    const char* name;
    std::function<void(list&)> grow;
  };
  const tc cases[] = {
      {"push_back", [&](list& l) { l.push_back(big); }},
      {"push_back moved", [&](list& l) { l.push_back(ptr(big)); }},
      {"push_front", [&](list& l) { l.push_front(ptr(big)); }},
      {"window of a ptr", [&](list& l) { l.append(big, 0, 16u << 20); }},
      {"bytes", [&](list& l) { l.append(std::string(room.size() + 1, 'x')); }},
      {"a list", [&](list& l) { l.append(list(l)); }},
      {"a claimed list", [&](list& l) {
         list other;
         other.push_back(big);
         l.claim_append(other);
       }},
      {"contiguous space", [&](list& l) {
         // Either call may throw; the test asks only that the pair does and that nothing is added.
         l.obtain_contiguous_space(room.size() + 1);
         l.commit_contiguous_space(room.size() + 1);
       }},
  };
  // The cases share bl, so each relies on the one before having left it unchanged.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_THROW(t.grow(bl), vesk::buffer::length_overflow);
    EXPECT_EQ(bl.length(), full) << "the list is left as it was";
    EXPECT_EQ(bl.get_num_buffers(), segments);
  }
  // Up to the last countable byte it grows.
  bl.append(room);
  // 0xff000000 + 0x00ffffff is the largest 32-bit value: the limit itself is allowed, and the
  // single byte below goes over it.
  EXPECT_EQ(bl.length(), 0xffffffffu);
  try {
    bl.append('x');
    ADD_FAILURE() << "no error";
  } catch (const vesk::buffer::error& e) {
    EXPECT_EQ(e.code(), vesk::buffer::errc::length_overflow);
    EXPECT_FALSE(e.code().message().empty());
  }
}

TEST(BufferList, ClearEmptyAndRefill) {
  list bl;
  bl.clear();
  EXPECT_EQ(bl.length(), 0u);
  EXPECT_EQ(bl.get_num_buffers(), 0u);
  bl.append(std::string_view("abc"));
  bl.clear();
  EXPECT_TRUE(bl.buffers().empty());
  bl.append(std::string_view("xyz"));
  EXPECT_EQ(bl.to_str(), "xyz");
}

TEST(BufferList, SmallAppendsShareOneSegment) {
  list bl;
  for (int i = 0; i < 100; ++i) bl.append(static_cast<char>('0' + i % 10));
  EXPECT_EQ(bl.length(), 100u);
  EXPECT_EQ(bl.get_num_buffers(), 1u);
  // Large appends continue in new segments without losing bytes.
  std::string big = pattern(100000);
  bl.append(big);
  EXPECT_EQ(bl.length(), 100100u);
  EXPECT_EQ(bl.to_str().substr(100), big);
}

TEST(BufferList, CopySharesMoveEmpties) {
  list a;
  a.append(std::string_view("hello world"));
  list b(a);
  EXPECT_EQ(a.front().c_str(), b.front().c_str());
  EXPECT_EQ(b.to_str(), "hello world");
  // Appending to the original does not show in the copy, nor the reverse.
  a.append(std::string_view("!"));
  // Both lists end at the same place in a shared buffer. If each wrote into the free space behind
  // it, the second append would overwrite the first.
  b.append(std::string_view("?"));
  EXPECT_EQ(a.to_str(), "hello world!");
  EXPECT_EQ(b.to_str(), "hello world?");

  list c(std::move(a));
  EXPECT_EQ(c.to_str(), "hello world!");
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(a.get_num_buffers(), 0u);
  EXPECT_TRUE(a.buffers().empty());
  // A moved-from list stays usable, and its new bytes must not land in the memory c now holds.
  a.append(std::string_view("again"));
  EXPECT_EQ(a.to_str(), "again");
  EXPECT_EQ(c.to_str(), "hello world!");

  list d;
  d.append(std::string_view("old"));
  d = std::move(c);
  EXPECT_EQ(d.to_str(), "hello world!");
  EXPECT_EQ(c.length(), 0u);
  d = b;
  EXPECT_EQ(d.to_str(), "hello world?");
}

TEST(BufferList, BytesOutliveTheListThatMadeThem) {
  list copy;
  {
    list orig;
    orig.append(std::string_view("persist"));
    copy = orig;
  }
  EXPECT_EQ(copy.to_str(), "persist");
}

TEST(BufferList, AppendListSharesSegments) {
  std::string big = pattern(5000);
  list payload = segmented(big, 1000);
  list bl;
  bl.append(std::string_view("hdr"));
  bl.append(payload);
  EXPECT_EQ(bl.length(), 5003u);
  EXPECT_EQ(bl.to_str(), "hdr" + big);
  // Every payload byte is the payload's own memory, not a copy.
  auto it = bl.buffers().begin();
  ++it;
  EXPECT_EQ(it->c_str(), payload.front().c_str());
  // Bytes appended afterwards come after the shared ones.
  bl.append(std::string_view("tail"));
  EXPECT_EQ(bl.to_str(), "hdr" + big + "tail");
  EXPECT_EQ(payload.to_str(), big);

  // The source grows while it is being read; the original 5007 bytes must be added once, giving
  // 10014.
  bl.append(bl);  // itself
  EXPECT_EQ(bl.to_str(), "hdr" + big + "tail" + "hdr" + big + "tail");
}

TEST(BufferList, ClaimAppendMovesSegments) {
  list a, b;
  a.append(std::string_view("one"));
  b.append(std::string_view("two"));
  const char* p = b.front().c_str();
  a.claim_append(b);
  EXPECT_EQ(a.to_str(), "onetwo");
  EXPECT_EQ(b.length(), 0u);
  EXPECT_TRUE(b.buffers().empty());
  EXPECT_EQ(a.back().c_str(), p);
  a.append(std::string_view("three"));
  b.append(std::string_view("four"));
  EXPECT_EQ(a.to_str(), "onetwothree");
  EXPECT_EQ(b.to_str(), "four");
}

TEST(BufferList, HoleFilledAfterTheBody) {
  list bl;
  bl.append(std::string_view("A"));
  auto hole = bl.append_hole(4);
  EXPECT_EQ(bl.length(), 5u);
  bl.append(pattern(10000));  // forces new segments after the hole
  // The hole keeps its own place in the list, so it still writes bytes 1 to 4 though 10000 more
  // were appended since.
  hole.copy_in(4, "WXYZ");
  EXPECT_EQ(bl.to_str().substr(0, 5), "AWXYZ");
}

TEST(BufferList, ContiguousSpace) {
  list bl;
  bl.append(std::string_view("ab"));
  char* p = bl.obtain_contiguous_space(3000);
  std::memset(p, 'x', 3000);
  // Written bytes count only once committed, so the length is still that of the first append.
  EXPECT_EQ(bl.length(), 2u);
  bl.commit_contiguous_space(3000);
  EXPECT_EQ(bl.length(), 3002u);
  EXPECT_EQ(bl.to_str(), "ab" + std::string(3000, 'x'));
}

TEST(BufferList, SubstrSpliceCopy) {
  std::string s = pattern(100);
  list bl = segmented(s, 7);
  list sub;
  // Bytes 5 to 34: the last two of the first segment and four whole ones, so both a partial and a
  // clean border are met.
  sub.substr_of(bl, 5, 30);
  EXPECT_EQ(sub.to_str(), s.substr(5, 30));
  EXPECT_THROW(sub.substr_of(bl, 90, 11), end_of_buffer);

  list claimed;
  list sp(bl);
  // sp shares its segments with bl, so splice has to cut windows and leave the bytes alone; bl is
  // checked below for that.
  sp.splice(10, 20, &claimed);
  EXPECT_EQ(claimed.to_str(), s.substr(10, 20));
  EXPECT_EQ(sp.to_str(), s.substr(0, 10) + s.substr(30));
  EXPECT_EQ(bl.to_str(), s);
  EXPECT_THROW(sp.splice(70, 11), end_of_buffer);

  char out[20];
  bl.copy(40, 20, out);
  EXPECT_EQ(std::string(out, 20), s.substr(40, 20));
  EXPECT_THROW(bl.copy(90, 11, out), end_of_buffer);
  std::string str;
  bl.copy(0, 3, str);
  EXPECT_EQ(str, s.substr(0, 3));

  list w(bl);
  w.rebuild();  // private bytes before overwriting shared ones
  w.copy_in(5, 3, "XYZ");
  EXPECT_EQ(w.to_str(), s.substr(0, 5) + "XYZ" + s.substr(8));
}

TEST(BufferList, RebuildAndCStr) {
  std::string s = pattern(50);
  list bl = segmented(s, 3);
  EXPECT_FALSE(bl.is_contiguous());
  // c_str() has to join the 17 segments to return one run of bytes, and the list stays joined
  // afterwards.
  EXPECT_EQ(std::string(bl.c_str(), bl.length()), s);
  EXPECT_TRUE(bl.is_contiguous());
  list empty;
  EXPECT_EQ(empty.c_str(), nullptr);
}

TEST(BufferList, EqualityAndZero) {
  std::string s = pattern(64);
  // Equality goes by bytes, not cuts: here 13 segments against 8.
  EXPECT_EQ(segmented(s, 5), segmented(s, 9));
  EXPECT_FALSE(segmented(s, 5) == segmented(s.substr(1), 9));
  list z;
  z.append_zero(100);
  EXPECT_TRUE(z.is_zero());
  EXPECT_TRUE(z.contents_equal(std::string(100, '\0').data(), 100));
  z.append('\1');
  EXPECT_FALSE(z.is_zero());
}

TEST(BufferList, Printers) {
  list bl;
  bl.append(std::string_view("AB\x01"));
  std::ostringstream h;
  bl.hexdump(h);
  EXPECT_EQ(h.str(),
            "00000000  41 42 01                                          |AB.|\n");
  std::ostringstream w;
  bl.write(1, -1, w);
  EXPECT_EQ(w.str(), "B\x01");
}

TEST(BufferIterator, ReadsAcrossSegments) {
  std::string s = pattern(100);
  list bl = segmented(s, 7);
  auto it = bl.cbegin();
  EXPECT_EQ(it.get_remaining(), 100u);
  char buf[30];
  it.copy(30, buf);
  EXPECT_EQ(std::string(buf, 30), s.substr(0, 30));
  EXPECT_EQ(it.get_off(), 30u);
  it.advance(10u);
  EXPECT_EQ(it.get_off(), 40u);
  EXPECT_EQ(*it, s[40]);
  // Going back from 40 to 20 leaves the current segment, so the iterator must find an earlier one.
  it.advance(-20);
  EXPECT_EQ(it.get_off(), 20u);
  it.seek(95);
  EXPECT_EQ(it.get_remaining(), 5u);
  // A read past the end throws and consumes nothing.
  EXPECT_THROW(it.copy(6, buf), end_of_buffer);
  EXPECT_EQ(it.get_off(), 95u);
  EXPECT_THROW(it.advance(std::size_t{6}), end_of_buffer);
  EXPECT_THROW(it.seek(101), end_of_buffer);
  it.copy(5, buf);
  EXPECT_TRUE(it.end());
  EXPECT_THROW(it.copy(1, buf), end_of_buffer);
}

TEST(BufferIterator, CopyIntoListShares) {
  std::string s = pattern(100);
  list bl = segmented(s, 10);
  auto it = bl.cbegin(5);
  list out;
  it.copy(30, out);
  EXPECT_EQ(out.to_str(), s.substr(5, 30));
  EXPECT_EQ(out.front().c_str(), bl.front().c_str() + 5);
  list rest;
  it.copy_all(rest);
  EXPECT_EQ(rest.to_str(), s.substr(35));
  EXPECT_TRUE(it.end());
}

TEST(BufferIterator, CopyShallowGathersOnlyWhenSpanning) {
  std::string s = pattern(100);
  list bl = segmented(s, 10);
  auto it = bl.cbegin(2);
  ptr p;
  it.copy_shallow(5, p);  // inside one segment: shared
  EXPECT_EQ(p.c_str(), bl.front().c_str() + 2);
  EXPECT_EQ(std::string(p.c_str(), 5), s.substr(2, 5));
  // Three bytes come from the first segment and seven from the second, so no single window can
  // hold them.
  it.copy_shallow(10, p);  // spans two segments: gathered
  EXPECT_EQ(std::string(p.c_str(), 10), s.substr(7, 10));
  EXPECT_EQ(it.get_off(), 17u);
  // 83 bytes remain at offset 17. The failure must not move the iterator, since copy_deep below
  // reads from there.
  EXPECT_THROW(it.copy_shallow(84, p), end_of_buffer);
  ptr d;
  it.copy_deep(3, d);
  EXPECT_EQ(std::string(d.c_str(), 3), s.substr(17, 3));
}

TEST(BufferIterator, PtrAndAdvanceAndCurrent) {
  std::string s = pattern(25);
  list bl = segmented(s, 10);
  auto it = bl.cbegin(4);
  EXPECT_EQ(it.get_current_ptr().length(), 6u);
  const char* d;
  // Gives at most what is left of the current segment, so 100 yields 6 and a caller has to loop.
  EXPECT_EQ(it.get_ptr_and_advance(100, &d), 6u);
  EXPECT_EQ(std::string(d, 6), s.substr(4, 6));
  EXPECT_EQ(it.get_ptr_and_advance(3, &d), 3u);
  EXPECT_EQ(std::string(d, 3), s.substr(10, 3));
}

TEST(BufferIterator, MutableCopyIn) {
  list bl = segmented("abcdefgh", 3);
  auto it = bl.begin(2);
  // W replaces the last byte of the first segment, and XYZ fills the second.
  it.copy_in(4, "WXYZ");
  EXPECT_EQ(bl.to_str(), "abWXYZgh");
  vesk::buffer::list::const_iterator c = it;
  EXPECT_EQ(c.get_off(), 6u);
}

TEST(BufferIterator, SeesBytesAppendedAfterReachingTheEnd) {
  list bl;
  bl.append(std::string_view("ab"));
  auto it = bl.cbegin();
  char buf[4];
  it.copy(2, buf);
  bl.push_back(ptr(std::string_view("cd")));
  // it had reached the end of the old last segment; it must step into the new one without being
  // made again.
  it.copy(2, buf);
  EXPECT_EQ(std::string(buf, 2), "cd");
}

TEST(BufferPtr, WindowsAndIterator) {
  ptr p(std::string_view("0123456789"));
  ptr sub(p, 2, 5);
  EXPECT_EQ(std::string(sub.c_str(), sub.length()), "23456");
  EXPECT_EQ(p.raw_nref(), 2u);
  char out[3];
  // The window has 5 bytes and 3 + 3 is 6; that p has more behind it does not help.
  EXPECT_THROW(sub.copy_out(3, 3, out), end_of_buffer);
  auto it = sub.cbegin();
  EXPECT_EQ(*it.get_pos_add(2), '2');
  ptr shared = it.get_ptr(2);
  EXPECT_EQ(shared.c_str(), p.c_str() + 4);
  EXPECT_EQ(it.get_remaining(), 1u);
  EXPECT_THROW(it.get_pos_add(2), end_of_buffer);
  EXPECT_EQ(it.get_offset(), 4u);

  ptr room(16);
  // With the length at 0 all 16 bytes are free room; append takes 2 and leaves 14.
  room.set_length(0);
  room.append(std::string_view("xy"));
  EXPECT_EQ(room.length(), 2u);
  EXPECT_EQ(room.unused_tail_length(), 14u);
}

TEST(ContiguousAppender, SharedListKeepsOrder) {
  std::string payload = pattern(4000);
  list src = segmented(payload, 1000);
  list bl;
  bl.append(std::string_view("<"));
  {
    auto a = bl.get_contiguous_appender(2 + payload.size() + 2, false);
    a.append("AB", 2);
    a.append(src);
    a.append("CD", 2);
    // Counts what went through this appender, AB, payload and CD, but not the < already in the
    // list; the out-of-band offset counts the shared bytes alone.
    EXPECT_EQ(a.get_logical_offset(), 4u + payload.size());
    EXPECT_EQ(a.get_out_of_band_offset(), payload.size());
  }
  EXPECT_EQ(bl.to_str(), "<AB" + payload + "CD");
  // Shared, not copied.
  bool found = false;
  for (const ptr& p : bl.buffers()) found |= p.c_str() == src.front().c_str();
  EXPECT_TRUE(found);
}

TEST(ContiguousAppender, DeepCopies) {
  list src = segmented("xyz", 1);
  list bl;
  {
    // A deep append copies the list into the reserved space, so the bound must include it: 1 + 3 +
    // 1.
    auto a = bl.get_contiguous_appender(5, true);
    a.append("A", 1);
    a.append(src);
    a.append("B", 1);
    // Hands over the bytes written so far, so bl can be measured while the appender is still
    // alive.
    a.flush_and_continue();
    EXPECT_EQ(bl.length(), 5u);
  }
  EXPECT_EQ(bl.to_str(), "AxyzB");
  EXPECT_EQ(bl.get_num_buffers(), 1u);
}

TEST(ContiguousAppenderDeathTest, WritingPastTheBoundAborts) {
  // The bound is a promise by the caller. Breaking it ends the process instead of raising a buffer
  // error that could be caught, so the code runs in a death test's child process.
  list bl;
  EXPECT_DEATH(
      {
        auto a = bl.get_contiguous_appender(2, false);
        a.append("abc", 3);
      },
      "exceeds its reserved bound");
}
