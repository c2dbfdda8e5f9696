// The assertion handler of the common layer. A failed check reports the
// condition text, source file, line and function, then aborts the process:
// callers rely on those exact texts, so the macros pass them through untouched.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

struct assert_data {
  const char* assertion;
  const char* file;
  int line;
  const char* function;
};

// Reports "FAILED vesk_assert(<assertion>)" with its place and aborts.
[[noreturn]] void __vesk_assert_fail(const char* assertion, const char* file,
                                     int line, const char* function);
[[noreturn]] void __vesk_assert_fail(const assert_data& ctx);
// Reports the message with its place and aborts.
[[noreturn]] void __vesk_abort(const char* file, int line, const char* function,
                               const std::string& msg);

// Called with the full report before the process aborts, so that the log can
// write it out and flush. Set once at start-up; nullptr writes to stderr only.
using assert_hook_t = void (*)(std::string_view report);
void set_assert_hook(assert_hook_t hook) noexcept;

}  // namespace vesk

#define vesk_assert(expr)                                                    \
  (static_cast<bool>(expr)                                                   \
       ? void(0)                                                             \
       : ::vesk::__vesk_assert_fail(#expr, __FILE__, __LINE__,               \
                                    __PRETTY_FUNCTION__))
// Like vesk_assert, also where assertions would otherwise be compiled out.
#define vesk_assert_always(expr) vesk_assert(expr)
#define vesk_abort()                                                         \
  ::vesk::__vesk_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__,              \
                       "abort() called")
#define vesk_abort_msg(msg)                                                  \
  ::vesk::__vesk_abort(__FILE__, __LINE__, __PRETTY_FUNCTION__, (msg))
