/*
 * Implements two shared categories, one for errno answers from OSDs and one for the common layer's
 * conditions. The first carries the number through, changing only its sign, while the second maps
 * a fixed set of values to text and integers. Each accessor hands out a single static object,
 * since categories compare by identity.
 */
#include "osdc/osd_error.h"

#include <cstring>
#include <string>

namespace {

namespace bs = boost::system;

// An OSD's errno answers: the generic condition of the same value, and the
// system's text for it.
class osd_error_category final : public vesk::converting_category {
 public:
  const char* name() const noexcept override { return "osd"; }
  std::string message(int ev) const override {
    if (ev == 0) return "No error";
    return std::strerror(ev);
  }
  bs::error_condition default_error_condition(int ev) const noexcept override {
    return {ev, bs::generic_category()};
  }
  // Restores the sign that osd_error_code removed: a result of -2 travels as 2 and comes back as
  // -2.
  int from_code(int ev) const noexcept override { return ev == 0 ? 0 : -ev; }
};

class vesk_error_category final : public vesk::converting_category {
 public:
  const char* name() const noexcept override { return "vesk"; }
  std::string message(int ev) const override {
    switch (static_cast<vesk::common_errc>(ev)) {
      case vesk::common_errc::not_in_map:
        return "Not in map";
      case vesk::common_errc::does_not_exist:
        return "Does not exist";
      case vesk::common_errc::failure:
        return "Operation failed";
      case vesk::common_errc::exists:
        return "Already exists";
    }
    return ev == 0 ? "No error" : "Unknown error";
  }
  bs::error_condition default_error_condition(int ev) const noexcept override {
    return {ev, *this};
  }
  // Both not_in_map and does_not_exist become -2, so the integer no longer tells them apart.
  int from_code(int ev) const noexcept override {
    switch (static_cast<vesk::common_errc>(ev)) {
      case vesk::common_errc::not_in_map:
      case vesk::common_errc::does_not_exist:
        return -2;
      case vesk::common_errc::failure:
        return -5;
      case vesk::common_errc::exists:
        return -17;
    }
    return -33;
  }
};

}  // namespace

const boost::system::error_category& osd_category() noexcept {
  static const osd_error_category c;
  return c;
}

namespace vesk {
const boost::system::error_category& vesk_category() noexcept {
  static const vesk_error_category c;
  return c;
}
}  // namespace vesk
