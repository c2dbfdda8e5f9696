/*
 * Maps each errc value to a text, to a generic condition for comparisons and to a negative errno
 * value. The three switches are independent, so a new enumerator needs a case in each of them, and
 * values outside the enumeration fall through to the return after the switch.
 */
#include "neotalvo/cls/fifo/error.h"

#include <cerrno>

namespace neotalvo::cls::fifo {

namespace {

const char* text(int ev) noexcept {
  switch (static_cast<errc>(ev)) {
    case errc::raced:
      return "Retry-race count exceeded";
    case errc::inconsistency:
      return "Inconsistent result! New head before old head";
    case errc::entry_too_large:
      return "Pushed entry too large";
    case errc::invalid_marker:
      return "Invalid marker string";
    case errc::update_failed:
      return "Update failed";
  }
  return ev == 0 ? "No error" : "Unknown error";
}

}  // namespace

const char* error_category::name() const noexcept { return "FIFO"; }

boost::system::error_condition error_category::default_error_condition(int ev) const noexcept {
  using boost::system::errc::make_error_condition;
  namespace be = boost::system::errc;
  switch (static_cast<errc>(ev)) {
    case errc::raced:
      // The push code relies on this: is_canceled in fifo.cc also matches errc::raced, so
      // Pusher::head_moved counts it as a lost race.
      return make_error_condition(be::operation_canceled);
    case errc::inconsistency:
      return make_error_condition(be::io_error);
    case errc::entry_too_large:
      return make_error_condition(be::value_too_large);
    case errc::invalid_marker:
    case errc::update_failed:
      return make_error_condition(be::invalid_argument);
  }
  return {ev, *this};
}

bool error_category::equivalent(int ev, const boost::system::error_condition& c) const noexcept {
  // Both invalid_marker and update_failed equal invalid_argument here, so telling them apart takes
  // the code itself.
  return default_error_condition(ev) == c;
}

std::string error_category::message(int ev) const { return text(ev); }

const char* error_category::message(int ev, char*, std::size_t) const noexcept { return text(ev); }

int error_category::from_code(int ev) const noexcept {
  switch (static_cast<errc>(ev)) {
    case errc::raced:
      return -ECANCELED;
    case errc::inconsistency:
      return -EIO;
    case errc::entry_too_large:
      // This differs from the condition above, which is value_too_large (EOVERFLOW).
      return -E2BIG;
    case errc::invalid_marker:
    case errc::update_failed:
      return -EINVAL;
  }
  return -EDOM;
}

const boost::system::error_category& error_category() noexcept {
  // The keyword class is needed because this function hides the type of the same name.
  static const class error_category instance;
  return instance;
}

}  // namespace neotalvo::cls::fifo
