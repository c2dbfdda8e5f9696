/*
 * Gives the client API's error codes their text, their generic equivalents and their negative
 * errno values. The switches are separate, so a new errc value needs a case in text,
 * default_error_condition and from_code. Without one it reads as "Unknown error", maps to a
 * condition of this same category and converts to -EDOM.
 */
#include "neotalvo/error.h"

#include <cerrno>

#include "osdc/osd_error.h"

namespace neotalvo {

namespace {

const char* text(int ev) noexcept {
  switch (ev) {
    case 0:
      return "No error";
    case static_cast<int>(errc::pool_does_not_exist):
      return "Pool does not exist";
    case static_cast<int>(errc::invalid_snapcontext):
      return "Invalid snapcontext";
  }
  return "Unknown error";
}

}  // namespace

const char* category::name() const noexcept { return "TALVO"; }

boost::system::error_condition category::default_error_condition(int ev) const noexcept {
  namespace be = boost::system::errc;
  switch (ev) {
    case static_cast<int>(errc::pool_does_not_exist):
      return {static_cast<int>(vesk::common_errc::does_not_exist), vesk::vesk_category()};
    case static_cast<int>(errc::invalid_snapcontext):
      return be::make_error_condition(be::invalid_argument);
  }
  return {ev, *this};
}

bool category::equivalent(int ev, const boost::system::error_condition& c) const noexcept {
  namespace be = boost::system::errc;
  // The default condition of a missing pool is does_not_exist in the vesk category. This branch
  // makes the code match the generic ENOENT condition as well; the comparison below still covers
  // the first.
  if (ev == static_cast<int>(errc::pool_does_not_exist) &&
      c == be::make_error_condition(be::no_such_file_or_directory)) {
    return true;
  }
  return default_error_condition(ev) == c;
}

std::string category::message(int ev) const { return text(ev); }

const char* category::message(int ev, char*, std::size_t) const noexcept { return text(ev); }

int category::from_code(int ev) const noexcept {
  switch (ev) {
    case 0:
      return 0;
    case static_cast<int>(errc::pool_does_not_exist):
      return -ENOENT;
    case static_cast<int>(errc::invalid_snapcontext):
      return -EINVAL;
  }
  return -EDOM;
}

const boost::system::error_category& error_category() noexcept {
  static const class category instance;
  return instance;
}

}  // namespace neotalvo
