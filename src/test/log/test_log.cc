/*
 * Writes log lines through a real context or a bare Log object, flushes, then reads the file back
 * and checks what arrived. The context tests go through the ldout macros and the configuration, so
 * they also cover gather levels and changes at run time. The others submit entries directly, which
 * lets them choose the time stamps and the limits. In each test flush() has to come before the
 * file is read, since submitting a line only queues it; the exception is the assertion test, where
 * the dying process must flush by itself.
 */
#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// ldout takes its subsystem from this macro, which is why the tests look for "objecter:" in the
// lines and set debug_objecter.
#define dout_subsys vesk_subsys_objecter
#include "common/dout.h"
#include "include/vesk_assert.h"
#include "log/Log.h"
#include "test/support/temp_dir.h"

using vesk::common::VeskContext;

namespace {

// A missing file reads as an empty string, so a test sees it as missing lines and not as an
// exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the text adds no empty line, so the number of elements is the number of
// lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LogFile : public ::testing::Test {
 protected:
  boost::intrusive_ptr<VeskContext> make_context() {
    VeskInitParameters ip;
    // The false keeps intrusive_ptr from adding a reference: it takes over the one common_preinit
    // returns. With a second one the context would never be freed.
    boost::intrusive_ptr<VeskContext> cct(common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0), false);
    EXPECT_EQ(cct->_conf.set_val("log_file", path), 0);
    EXPECT_EQ(cct->_conf.set_val("log_to_stderr", "false"), 0);
    // These tests count every line they write.
    EXPECT_EQ(cct->_conf.set_val("log_repeat_limit", "0"), 0);
    // A death test's child aborts before its admin socket is removed: keep
    // such leftovers out of the machine-wide run directory.
    EXPECT_EQ(cct->_conf.set_val("run_dir", dir.path().string()), 0);
    // Comes after the settings, so that the log starts out with this test's file and not with the
    // default one.
    common_init_finish(cct.get());
    return cct;
  }

  vesk::test::TempDir dir;
  // Needs dir to be constructed already, so it must stay declared below it.
  const std::string path = dir / "log";
};

TEST_F(LogFile, LinesFromManyThreadsArriveWholeAndInOrderPerThread) {
  auto cct = make_context();
  cct->_log->start();
  // Longer than the 4096 bytes an entry holds without the heap, so these lines take the overflow
  // path too.
  const std::string big(5000, 'z');
  constexpr int threads = 4, per_thread = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        ldout(cct, 0) << "t" << t << " n" << i << (i % 50 == 0 ? big : std::string()) << dendl;
      }
    });
  }
  // All lines must have been submitted before the flush, or the count below could miss some.
  for (auto& t : ts) t.join();
  cct->_log->flush();
  auto lines = lines_of(read_file(path));
  // 4 threads with 300 lines each make 1200. A line torn apart or merged with another would change
  // the count or fail to parse below.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  // Threads may interleave in any way, so the next expected number is kept for each thread on its
  // own.
  std::vector<int> next(threads, 0);
  for (auto& l : lines) {
    auto at = l.find(" objecter: t");
    ASSERT_NE(at, std::string::npos) << l;
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + at, " objecter: t%d n%d", &t, &n), 2) << l;
    EXPECT_EQ(n, next[t]++) << "lines of one thread keep their order";
    if (n % 50 == 0) {
      EXPECT_TRUE(l.ends_with(big));
    }
  }
}

int evaluated = 0;
int side_effect() {
  ++evaluated;
  return 42;
}

TEST_F(LogFile, GatherLevelDecidesAndSkippedLinesCostNoEvaluation) {
  auto cct = make_context();
  ASSERT_EQ(cct->_conf.set_val("debug_objecter", "5"), 0);
  // The counter is global, so it is reset in case the tests are repeated in one process.
  evaluated = 0;
  ldout(cct, 6) << "hidden " << side_effect() << dendl;
  EXPECT_EQ(evaluated, 0);
  ldout(cct, 5) << "shown " << side_effect() << dendl;
  // Setting debug_objecter does not touch monc, which keeps its own level and hides this line.
  lsubdout(cct, monc, 1) << "monc hidden " << side_effect() << dendl;
  lderr(cct) << "error line" << dendl;
  // Of the three calls to side_effect() only the one in the shown line ran: a skipped line must
  // not evaluate what is streamed into it.
  EXPECT_EQ(evaluated, 1);
  cct->_log->flush();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" 5 objecter: shown 42")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("-1 objecter: error line")) << lines[1];
}

TEST_F(LogFile, FullQueueWithoutWriterIsWrittenBySubmitter) {
  auto cct = make_context();  // writer never started
  // Five lines more than the queue takes. With no writer thread, the submitter has to write the
  // full queue itself, and flush() handles the rest.
  const int n = static_cast<int>(vesk::logging::Log::max_new) + 5;
  for (int i = 0; i < n; ++i) ldout(cct, 0) << "line " << i << dendl;
  cct->_log->flush();
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(lines.back().ends_with("line " + std::to_string(n - 1)));
}

TEST_F(LogFile, ChangingTheLogFileAtRunTimeReopensIt) {
  auto cct = make_context();
  cct->_log->start();
  ldout(cct, 0) << "first" << dendl;
  const std::string other = path + ".2";
  ASSERT_EQ(cct->_conf.set_val("log_file", other), 0);
  // The new name is set but not yet applied, so this flush still writes "first" to the old file;
  // apply_changes() is what makes the log switch.
  cct->_log->flush();
  cct->_conf.apply_changes(nullptr);
  ldout(cct, 0) << "second" << dendl;
  cct->_log->flush();
  EXPECT_NE(read_file(path).find("first"), std::string::npos);
  EXPECT_EQ(read_file(path).find("second"), std::string::npos);
  EXPECT_NE(read_file(other).find("second"), std::string::npos);
}

TEST_F(LogFile, UnwritableLogFileFailsToOpenWithoutCrash) {
  // Declared before the log, which holds a pointer to it, and so destroyed after it.
  vesk::logging::SubsystemMap subs;
  vesk::logging::Log log(&subs);
  log.set_log_file("/nonexistent-dir/x/y.log");
  log.set_log_to_stderr(false);
  ::testing::internal::CaptureStderr();
  // The directory does not exist, so opening fails with -ENOENT; the log object must stay usable.
  EXPECT_EQ(log.reopen_log_file(), -ENOENT);
  vesk::logging::MutableEntry e(0, 0);
  e.get_ostream() << "goes to standard error instead";
  log.submit_entry(std::move(e));
  log.flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unable to open log file \"/nonexistent-dir/x/y.log\""), std::string::npos)
      << err;
  // Standard error was switched off above, yet the line appears there: with no file open it is the
  // last place left.
  EXPECT_NE(err.find("general: goes to standard error instead"), std::string::npos) << err;
}

TEST_F(LogFile, FailedAssertionIsWrittenToTheLogAndFlushed) {
  // The child of a "fast" death test shares this test's file name.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child process writes to the same path, and the parent reads the file once the child is
  // dead. The statement never calls flush(), so the text can only be there if the failing
  // assertion wrote out the queue, including the line queued before it.
  EXPECT_DEATH(
      {
        auto cct = make_context();
        cct->_log->start();
        ldout(cct, 0) << "before the failure" << dendl;
        int answer = 41;
        vesk_assert(answer == 42);
      },
      "FAILED vesk_assert\\(answer == 42\\)");
  auto text = read_file(path);
  auto before = text.find("before the failure");
  auto report = text.find("FAILED vesk_assert(answer == 42)");
  ASSERT_NE(before, std::string::npos) << text;
  ASSERT_NE(report, std::string::npos) << text;
  EXPECT_LT(before, report);
}

}  // namespace

namespace {

// Submits a line with the given stamp (seconds) and priority.
void submit_at(vesk::logging::Log& log, std::uint64_t sec, short prio, const std::string& text) {
  // Setting the stamp by hand lets a test move through time windows without waiting.
  vesk::logging::MutableEntry e(prio, 0);
  e.stamp.ns = sec * 1000000000ull;
  e.get_ostream() << text;
  log.submit_entry(std::move(e));
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view what) {
  std::size_t n = 0;
  // Adds 0 or 1 for each line, so a line that holds the text twice still counts once.
  for (const auto& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

// Lines an outsider can repeat at will (a level-0 line per bad connection,
// differing only in addresses) are written a few times per window, then
// counted and summarised; debug lines and lines of other kinds are not held.
TEST_F(LogFile, RepeatedLinesAreRateLimited) {
  vesk::logging::SubsystemMap subs;
  vesk::logging::Log log(&subs);
  log.set_log_file(path);
  log.set_log_to_stderr(false);
  ASSERT_EQ(log.reopen_log_file(), 0);
  log.set_repeat_limit(10, 10);
  const std::uint64_t t0 = 1'800'000'000;  // the start of a window
  for (int i = 0; i < 10000; ++i) {
    // i / 2000 runs from 0 to 4, so all 10000 lines fall into the first ten seconds. They differ
    // only in their numbers and must be taken as one kind.
    submit_at(log, t0 + i / 2000, 0,
              fmt::format("con(0x{:x}) 127.0.0.1:{}/{} dropping connection: bad banner", 0x7f00 + i,
                          30000 + i, i * 7));
    if (i % 1000 == 0) submit_at(log, t0, 0, fmt::format("osd.{} marked up", i));
    if (i % 1000 == 0) submit_at(log, t0, 20, fmt::format("debug trace {}", i));
  }
  // The next window: the count of what was left out comes first.
  submit_at(log, t0 + 10, 0, "con(0x1) 127.0.0.1:1/1 dropping connection: bad banner");
  log.flush();
  const auto lines = lines_of(read_file(path));
  // Ten lines pass in the first window, the summary quotes the same text, and one line opens the
  // next window: 12 in all.
  EXPECT_EQ(count_containing(lines, "dropping connection: bad banner"), 10u + 1u + 1u);
  EXPECT_EQ(count_containing(lines, "marked up"), 10u);
  EXPECT_EQ(count_containing(lines, "debug trace"), 10u);
  // 10000 lines less the 10 that were written.
  ASSERT_EQ(count_containing(lines, "9990 more line(s) like"), 1u);
  EXPECT_TRUE(lines.back().ends_with("con(0x1) 127.0.0.1:1/1 dropping connection: bad banner"));
}

// The log file is bounded: past the size it is renamed to "<file>.1" and
// started anew, so the two together stay near twice the bound.
TEST_F(LogFile, FileIsRotatedPastItsSize) {
  vesk::logging::SubsystemMap subs;
  vesk::logging::Log log(&subs);
  log.set_log_file(path);
  log.set_log_to_stderr(false);
  ASSERT_EQ(log.reopen_log_file(), 0);
  log.set_max_file_size(64 * 1024);
  const std::string pad(100, 'p');
  for (int i = 0; i < 20000; ++i) {
    submit_at(log, 1'800'000'000, 5, fmt::format("line {} {}", i, pad));
    // Writes in batches of at most about a hundred lines, which bounds how far the file can grow
    // past its limit between two checks.
    if (i % 100 == 0) log.flush();
  }
  log.flush();
  const std::string old = path + ".1";
  // The allowance is one batch: 100 lines of up to 200 bytes. Over 2 MB are written in all, so
  // without rotation this would fail by a wide margin.
  EXPECT_LE(std::filesystem::file_size(path), 64u * 1024 + 100 * 200);
  ASSERT_TRUE(std::filesystem::exists(old));
  EXPECT_LE(std::filesystem::file_size(old), 64u * 1024 + 100 * 200);
  // The newest line must be in the current file, not lost in a rotation.
  EXPECT_TRUE(lines_of(read_file(path)).back().ends_with(fmt::format("line 19999 {}", pad)));
}

}  // namespace
