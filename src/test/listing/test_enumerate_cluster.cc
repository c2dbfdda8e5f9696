// Object enumeration and commands through the client API against our cluster:
// a pool of 10000 objects in two namespaces enumerated page by page, resumed
// from cursors in the middle, split into ranges, and the calls' failures.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "neotalvo/TALVO.h"
#include "spawn/spawn.h"

using namespace std::literals;
using boost::system::error_code;
using neotalvo::Cursor;
using neotalvo::Entry;
using neotalvo::IOContext;
using neotalvo::TALVO;
using vesk::buffer::list;

namespace {

// Objects in each of the two namespaces. The pool is filled with 2 * 5000 = 10000 names, even
// numbers in the default namespace and odd ones in "odd".
constexpr int objects_per_ns = 5000;

// Runs f as a coroutine on a fresh io_context in the calling thread, until the work runs out or
// the limit passes. An ASSERT that fails inside f only returns from f, so done is still set and
// the deadline message is kept for a body that did not come back.
template <typename F>
void run_coro(F&& f, std::chrono::seconds limit = 120s) {
  boost::asio::io_context ioc;
  bool done = false;
  spawn::spawn_coroutine(ioc, [&](spawn::yield_context y) {
    f(ioc, y);
    done = true;
  });
  ioc.run_for(limit);
  ASSERT_TRUE(done) << "the coroutine did not end within the deadline";
}

// The answer to one enumeration call; next is where the following call has to begin.
struct page {
  error_code ec;
  std::vector<Entry> entries;
  Cursor next;
};

page enumerate(TALVO& r, const IOContext& io, const Cursor& b, const Cursor& e, std::uint32_t max,
               spawn::yield_context y) {
  page p;
  // Binding p.ec to the yield context puts a failure into the page instead of throwing it, so that
  // callers can compare the code.
  auto [v, next] = r.enumerate_objects(io, b, e, max, {}, y[p.ec]);
  p.entries = std::move(v);
  p.next = std::move(next);
  return p;
}

// Every entry from b to e, page by page; pages counts the calls.
std::vector<Entry> enumerate_all(TALVO& r, const IOContext& io, Cursor b, const Cursor& e,
                                 std::uint32_t max, spawn::yield_context y, int* pages = nullptr) {
  std::vector<Entry> all;
  // The bound ends the walk with a finite number of calls even if the cursor never reaches e.
  for (int n = 0; n < 100000; ++n) {
    page p = enumerate(r, io, b, e, max, y);
    EXPECT_FALSE(p.ec) << p.ec.message();
    if (p.ec) break;
    EXPECT_LE(p.entries.size(), max);
    for (auto& x : p.entries) all.push_back(std::move(x));
    if (pages) ++*pages;
    // Only the cursor tells that the walk is over. A page with fewer than max entries does not end
    // it, since a page may be short in the middle of the range.
    if (p.next == e || p.next == Cursor::end()) break;
    // Without strict progress the same page would be fetched again and its entries added twice.
    EXPECT_TRUE(b < p.next) << "every page moves on";
    b = std::move(p.next);
  }
  return all;
}

// Fills one pool for the whole suite, and the tests leave its objects alone. pool stays -1 until
// the lookup has answered; TearDownTestSuite takes that as nothing to delete, and SetUp as a
// failed preparation.
class EnumerateCluster : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VESK_CONF")) return;
    pool_name = fmt::format("enumerate-{}", ::getpid());
    run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
      TALVO r = TALVO::Builder{}.build(ioc, y);
      r.create_pool(pool_name, std::nullopt, y);
      pool = r.lookup_pool(pool_name, y);
      // Many writes in flight at once, so that filling the pool is quick.
      std::atomic<int> next{0};
      // Counts the writers still at work. They all run on the one thread that drives ioc, so a
      // plain int is enough.
      int running = 32;
      for (int w = 0; w < 32; ++w) {
        // The writers hold r, ioc, next and running by reference, so this outer coroutine must not
        // return before the last of them has ended; the timer loop below sees to that.
        spawn::spawn_coroutine(ioc, [&](spawn::yield_context wy) {
          // Each number goes to one writer. After 9999 every writer draws one more number, finds
          // it too large and stops, so next ends at 10032.
          for (int i; (i = next++) < 2 * objects_per_ns;) {
            IOContext io(pool);
            io.ns(std::string_view(i % 2 ? "odd" : ""));
            neotalvo::WriteOp op;
            op.create(false);
            r.execute(neotalvo::Object(fmt::format("obj-{:05}", i)), io, std::move(op), wy);
          }
          --running;
        });
      }
      boost::asio::steady_timer t(ioc);
      // Waiting on the timer suspends this coroutine and lets the writers run on the same thread;
      // a blocking sleep would stop them too.
      while (running > 0) {
        t.expires_after(10ms);
        t.async_wait(y);
      }
    }, 300s);
  }
  static void TearDownTestSuite() {
    if (pool < 0) return;
    run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
      TALVO r = TALVO::Builder{}.build(ioc, y);
      r.delete_pool(pool_name, y);
    });
  }
  void SetUp() override {
    if (!std::getenv("VESK_CONF")) GTEST_SKIP() << "needs a cluster (VESK_CONF)";
    ASSERT_GE(pool, 0);
  }

  // A set hides duplicates, so a caller that cares about them must compare the number of entries
  // as well.
  static std::set<std::string> names(const std::vector<Entry>& v) {
    std::set<std::string> s;
    for (const auto& e : v) s.insert(e.oid);
    return s;
  }
  // Has to follow the numbering of the fill loop: odd gives obj-00001 to obj-09999, otherwise it
  // is obj-00000 to obj-09998.
  static std::set<std::string> expected(bool odd) {
    std::set<std::string> s;
    for (int i = odd ? 1 : 0; i < 2 * objects_per_ns; i += 2) s.insert(fmt::format("obj-{:05}", i));
    return s;
  }

  static inline std::string pool_name;
  static inline std::int64_t pool = -1;
};

TEST_F(EnumerateCluster, EveryObjectOncePerNamespacePageByPage) {
  run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
    TALVO r = TALVO::Builder{}.build(ioc, y);
    for (const bool odd : {false, true}) {
      SCOPED_TRACE(odd ? "namespace odd" : "default namespace");
      IOContext io(pool);
      if (odd) io.ns(std::string_view("odd"));
      int pages = 0;
      auto all = enumerate_all(r, io, Cursor::begin(), Cursor::end(), 997, y, &pages);
      // The right count together with the right set of names rules out both duplicates and gaps.
      EXPECT_EQ(all.size(), static_cast<std::size_t>(objects_per_ns)) << "no object twice";
      EXPECT_EQ(names(all), expected(odd));
      // 5000 / 997 is 5 in integer division. This is only a lower bound, because short pages add
      // more calls.
      EXPECT_GE(pages, objects_per_ns / 997);
      for (const auto& e : all) EXPECT_EQ(e.nspace, odd ? "odd" : "");
    }
    // The pool form without a namespace is the default one; a key changes
    // nothing.
    for (auto key : {std::optional<std::string_view>(), std::optional<std::string_view>("k")}) {
      // This overload takes a completion object and not a token, so async_initiate turns the
      // coroutine into a handler, wraps it in one and suspends y until it is called.
      auto [v, next] = boost::asio::async_initiate<spawn::yield_context, TALVO::EnumerateSig>(
          [&](auto handler) {
            r.enumerate_objects(pool, Cursor::begin(), Cursor::end(), 20, {},
                                TALVO::EnumerateComp::make(r.get_executor(), std::move(handler)),
                                std::nullopt, key);
          },
          y);
      ASSERT_EQ(v.size(), 20u);
      for (const auto& e : v) EXPECT_EQ(e.nspace, "");
      // Only 20 of the 5000 entries were taken, so the cursor cannot be at the end yet.
      EXPECT_NE(next, Cursor::end());
    }
  });
}

TEST_F(EnumerateCluster, CursorsResumeFromTheMiddleAndSplitRangesCoverThePool) {
  run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
    TALVO r = TALVO::Builder{}.build(ioc, y);
    IOContext io(pool);
    io.ns(std::string_view("odd"));
    // Split points: where pages of 700 end.
    std::vector<Cursor> bounds{Cursor::begin()};
    std::vector<Entry> reference;
    // Full pages of 700 give 8 pages for 5000 objects, the last with 100. bounds then holds 9
    // cursors: the beginning, the ends of the first 7 pages, and the end. The index arithmetic
    // below relies on every page but the last being full.
    for (Cursor c = Cursor::begin();;) {
      page p = enumerate(r, io, c, Cursor::end(), 700, y);
      ASSERT_FALSE(p.ec);
      for (auto& e : p.entries) reference.push_back(e);
      if (p.next == Cursor::end()) break;
      bounds.push_back(p.next);
      c = p.next;
    }
    bounds.push_back(Cursor::end());
    ASSERT_GT(bounds.size(), 4u);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(objects_per_ns));

    // From the middle, through the cursor's text form.
    const std::size_t mid = bounds.size() / 2;
    auto text = bounds[mid].to_str();
    auto back = Cursor::from_str(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bounds[mid]);
    auto tail = enumerate_all(r, io, *back, Cursor::end(), 300, y);
    // bounds[mid] stands before entry mid * 700: with 9 bounds mid is 4, so the tail starts at
    // entry 2800 and has 2200 entries.
    std::vector<Entry> want(reference.begin() + static_cast<std::ptrdiff_t>(mid * 700),
                            reference.end());
    EXPECT_EQ(tail, want);

    // Ranges between the split points, each enumerated with a smaller page
    // size: together every object once, in the same order.
    std::vector<Entry> pieces;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      auto part = enumerate_all(r, io, bounds[i], bounds[i + 1], 333, y);
      // For the last range i is 7, and min(700, 5000 - 4900) gives 100. A range includes the entry
      // at its begin cursor and excludes the one at its end, or the split points would show up
      // twice in pieces.
      EXPECT_EQ(part.size(), std::min<std::size_t>(700, reference.size() - i * 700)) << i;
      for (auto& e : part) pieces.push_back(std::move(e));
    }
    EXPECT_EQ(pieces, reference);
  });
}

TEST_F(EnumerateCluster, FailuresAndImmediateAnswers) {
  run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
    TALVO r = TALVO::Builder{}.build(ioc, y);
    IOContext io(pool);
    // Five entries give a cursor strictly inside the pool. The cases use it as a begin that lies
    // after the end, and as both ends of an empty range.
    page first = enumerate(r, io, Cursor::begin(), Cursor::end(), 5, y);
    ASSERT_FALSE(first.ec);
    ASSERT_EQ(first.entries.size(), 5u);
    struct tc {
      const char* what;
      std::int64_t pool;
      Cursor b, e;
      std::uint32_t max;
      error_code ec;
      std::size_t entries;
    };
    // An empty ec stands for success: the last two rows have nothing left to list, which is an
    // answer and not an error.
    const std::vector<tc> cases = {
        {"max 0", pool, Cursor::begin(), Cursor::end(), 0,
         osdc_errc::precondition_not_satisfied, 0},
        {"begin after end", pool, first.next, Cursor::begin(), 10,
         osdc_errc::precondition_not_satisfied, 0},
        {"missing pool", 999999, Cursor::begin(), Cursor::end(), 10,
         osdc_errc::pool_does_not_exist, 0},
        {"from the end", pool, Cursor::end(), Cursor::end(), 10, {}, 0},
        {"empty range", pool, first.next, first.next, 10, {}, 0},
    };
    for (const auto& t : cases) {
      SCOPED_TRACE(t.what);
      IOContext tio(t.pool);
      page p = enumerate(r, tio, t.b, t.e, t.max, y);
      EXPECT_EQ(p.ec, t.ec) << p.ec.message();
      EXPECT_EQ(p.entries.size(), t.entries);
    }
    // Cursor values.
    EXPECT_EQ(Cursor::begin(), Cursor());
    EXPECT_EQ(Cursor::end(), Cursor(Cursor::end_magic_t{}));
    EXPECT_LT(Cursor::begin(), Cursor::end());
    EXPECT_LT(Cursor::begin(), first.next);
    EXPECT_EQ(Cursor::end().to_str(), "MAX");
    EXPECT_FALSE(Cursor::from_str("no cursor at all"));
    Cursor copy = first.next;
    EXPECT_EQ(copy, first.next);
  });
}

TEST_F(EnumerateCluster, CommandsThroughTheHandle) {
  run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
    TALVO r = TALVO::Builder{}.build(ioc, y);
    std::vector<std::string> words{R"({"prefix":"status"})"};
    list in;
    in.append("ignored"sv);
    auto [status, out] = r.osd_command(0, std::move(words), std::move(in), y);
    // Both arguments were moved in, so the call must really have taken their contents and left the
    // originals empty.
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(in.length(), 0u);
    EXPECT_NE(out.to_str().find("\"osd\":0"), std::string::npos) << out.to_str();

    error_code ec;
    auto [s2, o2] = r.osd_command(-1, {R"({"prefix":"status"})"}, {}, y[ec]);
    EXPECT_EQ(ec, boost::system::errc::invalid_argument);

    auto [s3, o3] = r.osd_command(0, {R"({"prefix":"nonsense"})"}, {}, y[ec]);
    // errc::invalid_argument is a condition, so a code of another category matches when that
    // category maps its value to it. The status text arrives along with the error.
    EXPECT_EQ(ec, boost::system::errc::invalid_argument) << "-22 from the OSD";
    EXPECT_NE(s3.find("unknown command prefix"), std::string::npos) << s3;

    // Doubled braces are fmt's escape for single ones: for pool 7 the command reads {"prefix":"pg
    // query","pgid":"7.0"}. ec still holds the previous error, which a success has to overwrite.
    auto [s4, o4] = r.pg_command(
        neotalvo::PG{pool, 0}, {fmt::format(R"({{"prefix":"pg query","pgid":"{}.0"}})", pool)},
        {}, y[ec]);
    EXPECT_FALSE(ec) << ec.message() << " " << s4;
    EXPECT_NE(o4.to_str().find("\"objects\":"), std::string::npos) << o4.to_str();
  });
}

}  // namespace
