/*
 * Checks the streams behind log entries: text of any length comes back unchanged, and a stream is
 * reused without traces of its last user. An entry borrows its stream from a cache of the thread
 * and returns it when destroyed, so these tests depend on scopes and on the order of destruction.
 * Tests that need an untouched cache run in a thread of their own.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <string>
#include <thread>
#include <vector>

#include "common/StackStringStream.h"
#include "log/Entry.h"

using vesk::logging::MutableEntry;

// Count the calling thread's heap allocations in between (alloc_counter.cc).
void start_counting_allocations();
// Call it before any EXPECT, as the test library may allocate on the same thread.
std::size_t stop_counting_allocations();

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 26 bytes. 4096 is no multiple of 26, so losing or doubling one full
  // buffer shifts the letters and is noticed.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct chunking {
  const char* name;
  std::size_t total;
  std::size_t chunk;  // 0: one character at a time through put()
};

class LongLine : public ::testing::TestWithParam<chunking> {};

TEST_P(LongLine, ComesBackWholeAndInOrder) {
  const auto& c = GetParam();
  const std::string text = pattern(c.total);
  MutableEntry e(1, 14);
  auto& out = e.get_ostream();
  if (c.chunk == 0) {
    for (char ch : text) out.put(ch);
  } else {
    for (std::size_t i = 0; i < text.size(); i += c.chunk) {
      // substr shortens the last piece: 9000 bytes in pieces of 7 end with one of 5.
      out << std::string_view(text).substr(i, c.chunk);
    }
  }
  out << std::flush;
  EXPECT_TRUE(out.good());
  EXPECT_EQ(e.size(), text.size());
  EXPECT_EQ(e.strv(), text);
}

// 4096 fills the built-in buffer exactly. With pieces of 100, the one starting at 4000 crosses the
// boundary after 96 bytes.
INSTANTIATE_TEST_SUITE_P(
    Streams, LongLine,
    ::testing::Values(chunking{"exactly_full_one_insertion", 4096, 4096},
                      chunking{"one_insertion", 10000, 10000},
                      chunking{"small_pieces", 9000, 7},
                      chunking{"pieces_across_boundary", 12345, 100},
                      chunking{"large_pieces", 30000, 5000},
                      chunking{"single_characters", 8200, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Streams, NulCharactersAcrossTheBoundaryAreKept) {
  std::string text;
  // The very first byte is a nul, so any handling as a C string would return an empty line.
  for (int i = 0; i < 5000; ++i) text.push_back(i % 3 == 0 ? '\0' : 'x');
  MutableEntry e(1, 15);
  for (char ch : text) e.get_ostream().put(ch);
  EXPECT_EQ(e.strv(), text);
}

TEST(Streams, ReusedStreamIsClean) {
  const void* first = nullptr;
  {
    MutableEntry e(1, 14);
    auto& out = e.get_ostream();
    first = &out;
    // Leaves formatting, 6000 bytes of text and, below, an error state behind for the next user.
    out << std::hex << std::setprecision(2) << std::setfill('*') << pattern(6000);
    out.setstate(std::ios::failbit);
  }
  MutableEntry e(1, 14);
  auto& out = e.get_ostream();
  EXPECT_EQ(&out, first) << "the thread's last returned stream is taken first";
  EXPECT_TRUE(out.good());
  EXPECT_EQ(e.size(), 0u);
  out << 255 << ' ' << 3.14159 << ' ' << std::setw(3) << 7 << std::flush;
  // With the old settings kept this would read "ff 3.1 **7".
  EXPECT_EQ(e.strv(), "255 3.14159   7");
}

TEST(Streams, CacheKeepsAtMostEightStreams) {
  // The cache belongs to a thread, so a new thread starts with none of the streams other tests
  // returned.
  std::thread([] {
    std::vector<std::unique_ptr<CachedStackStringStream>> many;
    for (int i = 0; i < 11; ++i) many.push_back(std::make_unique<CachedStackStringStream>());
    // All 11 streams are in use at once; on return the cache keeps its maximum and the surplus is
    // freed.
    EXPECT_EQ(CachedStackStringStream::cached_streams(), 0u);
    many.clear();
    EXPECT_EQ(CachedStackStringStream::cached_streams(), CachedStackStringStream::max_elems);
    { CachedStackStringStream one; }
    EXPECT_EQ(CachedStackStringStream::cached_streams(), CachedStackStringStream::max_elems);
  }).join();
}

// Constructed before the thread's stream cache, so destroyed after it.
struct LateLogger {
  std::string* result;
  ~LateLogger() {
    MutableEntry e(1, 0);
    e.get_ostream() << "after the cache" << std::flush;
    *result = std::string(e.strv());
  }
};

TEST(Streams, EntriesWorkAfterTheThreadCacheIsGone) {
  std::string result;
  std::thread([&] {
    thread_local LateLogger late{nullptr};
    late.result = &result;
    MutableEntry e(1, 0);  // first use of the cache on this thread
    e.get_ostream() << "x";
  }).join();
  // join() also waits for the destructors of the thread's thread_local objects, so result has been
  // written by now.
  EXPECT_EQ(result, "after the cache");
}

TEST(Streams, LinesUpTo4096BytesAllocateNothingOnceTheThreadHasLogged) {
  const std::string text = pattern(4000);
  { MutableEntry warm(1, 14); }
  start_counting_allocations();
  for (int i = 0; i < 3; ++i) {
    MutableEntry e(1, 14);
    // 4000 + 1 + 5 + 1 + 4 = 4011 bytes, just within the built-in buffer.
    e.get_ostream() << std::string_view(text) << ' ' << 12345 << ' ' << "tail" << std::flush;
  }
  std::size_t small = stop_counting_allocations();
  start_counting_allocations();
  {
    MutableEntry e(1, 14);
    e.get_ostream() << text << text << std::flush;  // beyond 4096: the heap is used
  }
  std::size_t large = stop_counting_allocations();
  // Compared only after both windows are closed, so the checks' own allocations are not counted.
  EXPECT_EQ(small, 0u);
  EXPECT_GT(large, 0u);
}

TEST(Entries, CarryPriorityThreadSubsystemAndCoarseStamp) {
  MutableEntry e(-1, 31);
  EXPECT_EQ(e.prio, -1);
  EXPECT_EQ(e.subsys, 31);
  EXPECT_TRUE(pthread_equal(e.thread, pthread_self()));
  EXPECT_TRUE(e.stamp.coarse);
  // A lower bound of 1.6 billion seconds since 1970, in nanoseconds: it fails if the stamp is zero
  // or in another unit such as microseconds.
  EXPECT_GT(e.stamp.ns, 1'600'000'000ull * 1'000'000'000ull);
}

}  // namespace
