// Monitor commands that time out: withholding the monitor's replies stalls
// every client of the cluster for a moment, so this runs alone.
#include <unistd.h>

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "neotalvo/TALVO.h"
#include "spawn/spawn.h"

using namespace std::literals;
using boost::system::error_code;
using neotalvo::TALVO;

namespace {

// Has the monitor withhold its replies, times a command that then gets no answer, and releases the
// replies again. The release comes before the checks on the error and the time taken. The pool
// named in the timed command does not matter, as the test expects a time-out and not the monitor's
// verdict.
TEST(MonCommandSerial, TimesOutAfterTheConfiguredSeconds) {
  if (!std::getenv("VESK_CONF")) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
  boost::asio::io_context ioc;
  bool done = false;
  spawn::spawn_coroutine(ioc, [&](spawn::yield_context y) {
    TALVO r = TALVO::Builder{}.set_setting("talvo_mon_op_timeout", "1").build(ioc, y);
    r.mon_command({R"({"prefix":"test mon hold replies"})"}, {}, nullptr, nullptr, y);
    const auto start = std::chrono::steady_clock::now();
    error_code ec;
    std::string outs = "untouched";
    r.mon_command({R"({"prefix":"osd pool application enable","pool":"nope","app":"a"})"}, {},
                  &outs, nullptr, y[ec]);
    const auto took = std::chrono::steady_clock::now() - start;
    r.mon_command({R"({"prefix":"test mon release replies"})"}, {}, nullptr, nullptr, y);
    EXPECT_EQ(ec, boost::system::errc::timed_out) << ec.message();
    // The limit is one second: 900 ms allows for timer slack, ten seconds for a busy machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
    done = true;
  });
  ioc.run_for(60s);
  EXPECT_TRUE(done);
}

}  // namespace
