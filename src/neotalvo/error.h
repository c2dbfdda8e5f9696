// Error codes of the client API itself.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "common/error_code.h"

namespace neotalvo {

enum class errc {
  pool_does_not_exist = 1,  // the named pool is not in the cluster map
  invalid_snapcontext,      // a write snapshot context that is not well formed
};

// The category of errc, named "TALVO". pool_does_not_exist compares equal to
// the generic ENOENT condition, invalid_snapcontext to generic EINVAL.
class category final : public vesk::converting_category {
 public:
  const char* name() const noexcept override;
  boost::system::error_condition default_error_condition(int ev) const noexcept override;
  bool equivalent(int ev, const boost::system::error_condition& c) const noexcept override;
  using vesk::converting_category::equivalent;
  std::string message(int ev) const override;
  const char* message(int ev, char* buffer, std::size_t len) const noexcept override;
  // Success stays 0, so that a converted result never turns into a failure.
  int from_code(int ev) const noexcept override;
};

// Returns the one instance of the category.
const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), error_category()};
}

inline boost::system::error_condition make_error_condition(errc e) noexcept {
  return {static_cast<int>(e), error_category()};
}

}  // namespace neotalvo

namespace boost::system {
template <>
struct is_error_code_enum<::neotalvo::errc> : std::true_type {};
}  // namespace boost::system
