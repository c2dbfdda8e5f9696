// Error codes of the FIFO client.
#pragma once

#include <boost/system/error_code.hpp>

#include "common/error_code.h"

namespace neotalvo::cls::fifo {

enum class errc {
  raced = 1,        // a metadata race was retried too often
  inconsistency,    // the metadata or a part contradicts itself
  entry_too_large,  // an entry exceeds the FIFO's maximum entry size
  invalid_marker,   // a marker text that is no marker
  update_failed,    // a metadata update that does not apply
};

// The category of errc, named "FIFO". Its codes compare with the generic
// conditions: raced with ECANCELED, inconsistency with EIO, entry_too_large
// with EOVERFLOW, invalid_marker and update_failed with EINVAL.
class error_category final : public vesk::converting_category {
 public:
  const char* name() const noexcept override;
  boost::system::error_condition default_error_condition(int ev) const noexcept override;
  bool equivalent(int ev, const boost::system::error_condition& c) const noexcept override;
  using vesk::converting_category::equivalent;
  std::string message(int ev) const override;
  const char* message(int ev, char* buffer, std::size_t len) const noexcept override;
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

}  // namespace neotalvo::cls::fifo

namespace boost::system {
template <>
struct is_error_code_enum<::neotalvo::cls::fifo::errc> : std::true_type {};
}  // namespace boost::system
