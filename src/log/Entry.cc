/*
 * Reads the system's wall clock, coarse or precise, and packs seconds and nanoseconds into one
 * 64-bit count: 2 s and 5 ns give 2000000005.
 */
#include "log/Entry.h"

#include <ctime>

namespace vesk::logging {
namespace {
log_time read(clockid_t id, bool coarse) {
  std::timespec ts{};
  ::clock_gettime(id, &ts);
  return log_time{static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
                      static_cast<std::uint64_t>(ts.tv_nsec),
                  coarse};
}
}  // namespace

log_time log_clock::coarse_now() { return read(CLOCK_REALTIME_COARSE, true); }
log_time log_clock::fine_now() { return read(CLOCK_REALTIME, false); }

}  // namespace vesk::logging
