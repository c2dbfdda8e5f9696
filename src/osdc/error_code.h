// The engine's own error codes: failures that are not an OSD's answer (a pool
// or snapshot that does or does not exist, a failed precondition, an
// unsupported operation, a command that timed out).
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>

#include "common/error_code.h"

enum class osdc_errc : int {
  pool_does_not_exist = 1,
  pool_already_exists,
  precondition_not_satisfied,
  operation_not_supported,
  snapshot_already_exists,
  snapshot_does_not_exist,
  operation_timed_out,
};

namespace boost::system {
template <>
struct is_error_code_enum<::osdc_errc> {
  static constexpr bool value = true;
};
}  // namespace boost::system

// The category named "osdc"; created on first use and never destroyed.
const boost::system::error_category& osdc_category() noexcept;

inline boost::system::error_code make_error_code(osdc_errc e) noexcept {
  return {static_cast<int>(e), osdc_category()};
}
inline boost::system::error_condition make_error_condition(osdc_errc e) noexcept {
  return {static_cast<int>(e), osdc_category()};
}
