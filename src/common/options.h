// The typed table of configuration options: every key the configuration
// accepts, with its type, default and meaning.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vesk {

// A byte count; accepts the suffixes B, K, M, G, T (powers of 1024, with or
// without a trailing "i" or "iB").
struct option_size {
  std::uint64_t value = 0;
  auto operator<=>(const option_size&) const = default;
};

// std::monostate stands for "no such option".
using option_value = std::variant<std::monostate, std::string, bool, std::int64_t,
                                  std::uint64_t, double, option_size, std::chrono::seconds>;

struct Option {
  enum class type_t { str, boolean, int64, uint64, float64, size, secs };

  std::string_view name;
  type_t type;
  std::string_view default_text;
  std::string_view description;
  // Inclusive bounds for numeric types (counts for sizes and seconds).
  std::optional<double> min;
  std::optional<double> max;
  // The log subsystem whose gather level this option holds, or -1.
  int subsys = -1;
};

std::string_view to_string(Option::type_t t);
std::string to_string(const option_value& v);
std::ostream& operator<<(std::ostream& out, const option_value& v);

// Returns every option, sorted by name.
std::span<const Option> all_options();
// Returns the option of that name, or nullptr. Dashes and spaces in `name`
// count as underscores.
const Option* find_option(std::string_view name);
// Returns `name` with dashes and spaces turned into underscores.
std::string normalize_key(std::string_view name);

// Parses `text` as a value of `opt`. Returns the value, or nullopt with a
// message in `err` saying what is wrong with it.
std::optional<option_value> parse_option_value(const Option& opt, std::string_view text,
                                               std::string* err);

}  // namespace vesk
