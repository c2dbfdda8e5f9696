// Base of the system's error categories.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/generic_category.hpp>

namespace vesk {

// An error category whose codes can be turned back into the negative errno
// values that object classes and the wire carry.
class converting_category : public boost::system::error_category {
 public:
  constexpr converting_category() noexcept = default;

  // Returns the negative errno that stands for code ev of this category.
  virtual int from_code(int ev) const noexcept = 0;

 protected:
  ~converting_category() = default;
};

// Returns the error code of a call's result r that reports failure as a
// negative errno value: success for 0 or more, otherwise errno -r in the
// generic category.
inline boost::system::error_code to_error_code(int r) noexcept {
  if (r >= 0) return {};
  return {-r, boost::system::generic_category()};
}

}  // namespace vesk
