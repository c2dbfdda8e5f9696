/*
 * Turns the error numbers of the monitors and of the monitor client into text and into portable
 * conditions. An error_code carries a number and a category: its message comes from the category,
 * and comparing it with a generic condition goes through default_error_condition. Callers can
 * therefore test for an errno condition without knowing which side reported the error.
 */
#include "mon/mon_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

class mon_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mon"; }
  std::string message(int ev) const override {
    char buf[128];
    // The GNU strerror_r returns the text, which need not be in buf.
    return ::strerror_r(ev, buf, sizeof(buf));
  }
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    // Keeps the number and swaps the category: ENOENT becomes the generic
    // no_such_file_or_directory. This relies on positive values, as a negated errno would match no
    // errc constant.
    return {ev, boost::system::generic_category()};
  }
};

class monc_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "monc"; }
  std::string message(int ev) const override {
    switch (static_cast<monc_errc>(ev)) {
      case monc_errc::shutting_down:
        return "The monitor client is not running.";
      case monc_errc::session_reset:
        return "The monitor session was reset; the request may be sent again.";
      case monc_errc::rank_dne:
        return "No monitor has the requested rank.";
      case monc_errc::mon_dne:
        return "No monitor has the requested name.";
      case monc_errc::timed_out:
        return "No monitor answered in time.";
      case monc_errc::mon_unavailable:
        return "No monitor could be reached.";
    }
    return "Unknown monitor client error.";
  }
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    using boost::system::errc::make_error_condition;
    namespace errc = boost::system::errc;
    switch (static_cast<monc_errc>(ev)) {
      case monc_errc::shutting_down:
        return make_error_condition(errc::operation_canceled);
      case monc_errc::session_reset:
        return make_error_condition(errc::resource_unavailable_try_again);
      case monc_errc::rank_dne:
      case monc_errc::mon_dne:
        // Both lookup failures share this condition; a caller that must tell them apart compares
        // with the monc_errc value instead.
        return make_error_condition(errc::no_such_file_or_directory);
      case monc_errc::timed_out:
        return make_error_condition(errc::timed_out);
      case monc_errc::mon_unavailable:
        return make_error_condition(errc::host_unreachable);
    }
    // A number outside the enum, such as 7, stays in this category and equals no generic
    // condition.
    return {ev, *this};
  }
};

}  // namespace

const boost::system::error_category& mon_category() noexcept {
  // Categories without an id compare by address, so all codes must refer to this single instance.
  static const mon_error_category c;
  return c;
}

const boost::system::error_category& monc_category() noexcept {
  static const monc_error_category c;
  return c;
}
