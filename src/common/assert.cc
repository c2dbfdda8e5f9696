/*
 * Turns a failed assertion or an explicit abort into a report and ends the process. Both entry
 * points build one string, a header from place() followed by a message line, and give it to
 * report_and_abort, which offers it to the installed hook before writing it to stderr and
 * aborting. The hook is the only state kept between calls.
 */
#include "include/vesk_assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#include <fmt/format.h>

namespace vesk {
namespace {

std::atomic<assert_hook_t> g_hook{nullptr};

[[noreturn]] void report_and_abort(const std::string& report) {
  // The acquire load pairs with the release store in set_assert_hook, so the hook sees whatever
  // its installer wrote beforehand. A hook that returns does not prevent the abort.
  if (auto hook = g_hook.load(std::memory_order_acquire)) {
    hook(report);
  }
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

std::string place(const char* file, const char* function) {
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  return fmt::format(
      "{}: In function '{}' thread {:x} time {:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}\n",
      file, function, static_cast<unsigned long>(::pthread_self()),
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
      tm.tm_sec, ts.tv_nsec / 1000);
}

}  // namespace

void set_assert_hook(assert_hook_t hook) noexcept {
  g_hook.store(hook, std::memory_order_release);
}

void __vesk_assert_fail(const char* assertion, const char* file, int line,
                        const char* function) {
  report_and_abort(place(file, function) +
                   fmt::format("{}: {}: FAILED vesk_assert({})\n", file, line,
                               assertion));
}

void __vesk_assert_fail(const assert_data& ctx) {
  __vesk_assert_fail(ctx.assertion, ctx.file, ctx.line, ctx.function);
}

void __vesk_abort(const char* file, int line, const char* function,
                  const std::string& msg) {
  report_and_abort(place(file, function) +
                   fmt::format("{}: {}: {}\n", file, line, msg));
}

}  // namespace vesk
