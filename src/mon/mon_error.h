// Error categories of the monitor side: the monitors' own answers (errno
// values) and the monitor client's errors.
#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

// The category of the negative errno values the monitors answer with, made
// positive. Its codes compare equal to the generic conditions of the same
// errno.
const boost::system::error_category& mon_category() noexcept;

// The monitor client's own errors.
enum class monc_errc {
  shutting_down = 1,  // the monitor client is not initialised, or stopping
  session_reset,      // the monitor session was reset; ask again
  rank_dne,           // no monitor of that rank
  mon_dne,            // no monitor of that name
  timed_out,          // no monitor answered in time
  mon_unavailable,    // no monitor could be reached
};

const boost::system::error_category& monc_category() noexcept;

inline boost::system::error_code make_error_code(monc_errc e) noexcept {
  return {static_cast<int>(e), monc_category()};
}
inline boost::system::error_condition make_error_condition(monc_errc e) noexcept {
  return {static_cast<int>(e), monc_category()};
}

template <>
struct boost::system::is_error_code_enum<monc_errc> : std::true_type {};
