// The configuration values of one context. Values come in layers, and the
// highest layer that holds a value wins, whatever the order in which the
// layers were filled: defaults < files < monitors < VESK_ARGS < set_val.
// Not locked: the owning ConfigProxy serialises access.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/variant/get.hpp>

#include "common/entity_name.h"
#include "common/options.h"
#include "log/SubsystemMap.h"

// Flags of context initialisation (common_preinit) and of parse_config_files.
inline constexpr int VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE = 0x2;
inline constexpr int VESK_INIT_FLAG_NO_MON_CONFIG = 0x20;

namespace vesk {

// Returns the value as T. Integral T accepts any integral or size option whose
// value fits in T; floating-point T accepts numbers. Throws boost::bad_get when
// the option (std::monostate: none) is of another type.
template <typename T>
T option_value_as(const option_value& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::chrono::seconds> || std::is_same_v<T, option_size>) {
    if (auto p = std::get_if<T>(&v)) return *p;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto p = std::get_if<double>(&v)) return static_cast<T>(*p);
  } else if constexpr (std::is_integral_v<T>) {
    auto fits = [](auto x) { return std::in_range<T>(x); };
    if (auto p = std::get_if<std::int64_t>(&v); p && fits(*p)) return static_cast<T>(*p);
    if (auto p = std::get_if<std::uint64_t>(&v); p && fits(*p)) return static_cast<T>(*p);
    if (auto p = std::get_if<option_size>(&v); p && fits(p->value)) return static_cast<T>(p->value);
  } else {
    static_assert(!sizeof(T), "no option holds this type");
  }
  throw boost::bad_get();
}

}  // namespace vesk

class md_config_t {
 public:
  enum level_t : int {
    LEVEL_DEFAULT,
    LEVEL_FILE,
    LEVEL_MON,
    LEVEL_ENV,
    LEVEL_OVERRIDE,
    LEVEL_MAX
  };

  // Most bytes a configuration file may have.
  static constexpr std::size_t max_file_size = 4u << 20;

  md_config_t();

  // The entity whose sections of a configuration file apply ("[global]", then
  // "[<type>]", then "[<type>.<id>]", each overriding the one before).
  EntityName name;
  // The cluster name; it names the default configuration files.
  std::string cluster = "vesk";
  // Gather levels of the log subsystems, kept equal to the "debug_*" values.
  vesk::logging::SubsystemMap subsys;

  // Reads configuration files into the file layer, replacing it.
  // `conf_files` is a list "a, b" (each file read in order, all must exist).
  // When it is null: nothing is read if `flags` holds
  // VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE; otherwise the list in the
  // environment variable VESK_CONF, or else the first file found of
  // "/etc/vesk/<cluster>.conf", "$HOME/.vesk/<cluster>.conf" and
  // "./<cluster>.conf" (none found is no error).
  // Returns 0; or -ENOENT (a file missing), -EACCES/-EIO, -EFBIG, or -EINVAL
  // (a malformed line, an unknown key, a bad value), having changed nothing
  // and written one line per fault, naming file, line and key, to `warnings`
  // (standard error when null).
  int parse_config_files(const char* conf_files, std::ostream* warnings, int flags);
  // The same for the text of one file; `origin` names it in messages.
  int parse_config_text(std::string_view text, std::string_view origin, std::ostream* warnings);

  // Reads "--key=value" and "--key value" arguments (dashes and underscores
  // alike; a boolean key alone means true) from the environment variable into
  // the environment layer, replacing it. Returns 0 (also when unset), or
  // -EINVAL having changed nothing and written each fault to `err` (standard
  // error when null). `module_type` is the entity type; reserved.
  int parse_env(std::uint32_t module_type, const char* env_var = "VESK_ARGS",
                std::ostream* err = nullptr);
  // The same for an argument list; `origin` names it in messages.
  int parse_argv(const std::vector<std::string>& args, std::string_view origin,
                 std::ostream* err = nullptr);

  // Sets a value in the override layer. Returns 0, -ENOENT for an unknown key
  // or -EINVAL for a bad value (with a message in `err` when given).
  int set_val(std::string_view key, std::string_view value, std::ostream* err = nullptr);
  // Drops a value of the override layer. Returns 0, or -ENOENT.
  int rm_val(std::string_view key);
  // Replaces the monitor layer with the given values. Keys unknown here and
  // bad values are skipped with a warning in `err`, where the monitor's keys
  // and values are escaped (common/escaped.h). Returns the count skipped.
  int set_mon_vals(const std::map<std::string, std::string>& values, std::ostream* err = nullptr);

  // Returns the value in force, or std::monostate for an unknown key.
  vesk::option_value get_val_generic(std::string_view key) const;
  // Returns the value in force as T; see option_value_as.
  template <typename T>
  T get_val(std::string_view key) const {
    return vesk::option_value_as<T>(get_val_generic(key));
  }
  // Returns the value in force in text form, or nullopt for an unknown key.
  std::optional<std::string> get_val_str(std::string_view key) const;

  // Returns the names of the keys whose value in force changed since the last
  // call, and forgets them.
  std::set<std::string> take_changed();
  // Returns the files the last parse_config_files read.
  const std::vector<std::string>& get_parsed_files() const { return parsed_files; }

 private:
  struct staged {
    int rank;
    std::size_t seq;
    std::size_t index;
    vesk::option_value value;
  };

  void set_level(std::size_t index, level_t level, std::optional<vesk::option_value> v);
  void replace_level(level_t level, const std::vector<staged>& values);
  const vesk::option_value& effective(std::size_t index) const;
  int parse_one_file(const std::string& path, std::size_t file_no, std::vector<staged>* out,
                     std::ostream& err);
  int parse_text(std::string_view text, std::string_view path, std::size_t file_no,
                 std::vector<staged>* out, std::ostream& err);
  int section_rank(std::string_view section) const;

  using layers = std::array<std::optional<vesk::option_value>, LEVEL_MAX>;
  std::vector<layers> values;  // one per option, in all_options() order
  std::set<std::string> changed;
  std::vector<std::string> parsed_files;
};
