// Base of the system's error categories.
#pragma once

#include <boost/system/error_category.hpp>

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

}  // namespace vesk
