/*
 * Gives the osdc_errc values their text, their portable conditions and their negative integer
 * results through one category object. Comparing a code with a condition goes through equivalent,
 * which tries extra matches before it falls back on default_error_condition. The pool and snapshot
 * variants of a failure are told apart only by their text: they share a condition and an integer
 * result.
 */
#include "osdc/error_code.h"

#include "osdc/osd_error.h"

#include <string>

namespace {

namespace bs = boost::system;

class osdc_error_category final : public vesk::converting_category {
 public:
  const char* name() const noexcept override { return "osdc"; }

  const char* message(int ev, char*, std::size_t) const noexcept override {
    // Zero is no enumerator, so it is answered before the switch.
    if (ev == 0) return "No error";
    switch (static_cast<osdc_errc>(ev)) {
      case osdc_errc::pool_does_not_exist:
        return "Pool does not exist";
      case osdc_errc::pool_already_exists:
        return "Pool already exists";
      case osdc_errc::precondition_not_satisfied:
        return "Precondition for operation not satisfied";
      case osdc_errc::operation_not_supported:
        return "Operation not supported";
      case osdc_errc::snapshot_already_exists:
        return "Snapshot already exists";
      case osdc_errc::snapshot_does_not_exist:
        return "Snapshot does not exist";
      case osdc_errc::operation_timed_out:
        return "Operation timed out";
    }
    return "Unknown error";
  }
  std::string message(int ev) const override { return message(ev, nullptr, 0); }

  bs::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<osdc_errc>(ev)) {
      case osdc_errc::pool_does_not_exist:
      case osdc_errc::snapshot_does_not_exist:
        return {static_cast<int>(vesk::common_errc::does_not_exist), vesk::vesk_category()};
      case osdc_errc::pool_already_exists:
      case osdc_errc::snapshot_already_exists:
        return {static_cast<int>(vesk::common_errc::exists), vesk::vesk_category()};
      case osdc_errc::precondition_not_satisfied:
        return bs::errc::invalid_argument;
      case osdc_errc::operation_not_supported:
        return bs::errc::operation_not_supported;
      case osdc_errc::operation_timed_out:
        return bs::errc::timed_out;
    }
    // A value outside the enumeration stays a condition of this category.
    return {ev, *this};
  }

  // A condition holds a single category and value, so the default mapping to the vesk category
  // cannot also match a generic condition. The extra checks add those matches: pool_does_not_exist
  // equals vesk's does_not_exist, its not_in_map and the generic no_such_file_or_directory.
  bool equivalent(int ev, const bs::error_condition& c) const noexcept override {
    switch (static_cast<osdc_errc>(ev)) {
      case osdc_errc::pool_does_not_exist:
      case osdc_errc::snapshot_does_not_exist:
        if (c == bs::errc::no_such_file_or_directory) return true;
        if (c == bs::error_condition(static_cast<int>(vesk::common_errc::not_in_map), vesk::vesk_category()))
          return true;
        break;
      case osdc_errc::pool_already_exists:
      case osdc_errc::snapshot_already_exists:
        if (c == bs::errc::file_exists) return true;
        break;
      default:
        break;
    }
    return default_error_condition(ev) == c;
  }

  int from_code(int ev) const noexcept override {
    switch (static_cast<osdc_errc>(ev)) {
      case osdc_errc::pool_does_not_exist:
      case osdc_errc::snapshot_does_not_exist:
        return -2;
      case osdc_errc::pool_already_exists:
      case osdc_errc::snapshot_already_exists:
        return -17;
      case osdc_errc::precondition_not_satisfied:
        return -22;
      case osdc_errc::operation_not_supported:
        return -95;
      case osdc_errc::operation_timed_out:
        return -110;
    }
    // Reached by values that match no enumerator.
    return -33;
  }
};

}  // namespace

const boost::system::error_category& osdc_category() noexcept {
  // Categories compare by identity, so all codes must refer to this one object.
  static const osdc_error_category c;
  return c;
}
