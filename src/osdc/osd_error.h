// Error categories that every component of the client stack shares: the
// answers of OSDs (a positive errno in the "osd" category, equivalent to the
// generic condition of the same value) and the common layer's own
// conditions.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include "common/error_code.h"

// An OSD's negative result r travels as {-r, osd_category()}.
const boost::system::error_category& osd_category() noexcept;

inline boost::system::error_code osd_error_code(int r) noexcept {
  return r < 0 ? boost::system::error_code(-r, osd_category()) : boost::system::error_code();
}

namespace vesk {

// Conditions of the common layer that several components report alike.
enum class common_errc : int {
  not_in_map = 1,
  does_not_exist = 2,
  failure = 3,
  exists = 4,
};

const boost::system::error_category& vesk_category() noexcept;

inline boost::system::error_code make_error_code(common_errc e) noexcept {
  return {static_cast<int>(e), vesk_category()};
}

}  // namespace vesk

namespace boost::system {
template <>
struct is_error_code_enum<::vesk::common_errc> {
  static constexpr bool value = true;
};
}  // namespace boost::system
