/*
 * Turns files, text, arguments and single settings into layered option values and works out which
 * value is in force. Files, text and arguments are parsed into a staged list that becomes a layer
 * only if the whole input was free of faults; monitor values are staged too, but bad ones are
 * dropped and the rest applied. After construction every layer write goes through set_level, which
 * notes changed names and keeps the log levels in step. Options are addressed by their position in
 * vesk::all_options(). Parsing files reads name and cluster, so both must be set beforehand.
 */
#include "common/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/program_options/parsers.hpp>
#include <fmt/format.h>

#include "common/escaped.h"

namespace {

using vesk::Option;
using vesk::option_value;

// The result is a view into s, so it lives no longer than the text behind it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // An all-blank text has no first character to keep; without this return, substr would be called
  // with npos and throw.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Expects trimmed text. Blank counts as a comment, so callers use it both to skip lines and to
// check that nothing meaningful follows a closing quote or bracket.
bool is_comment(std::string_view s) { return s.empty() || s[0] == '#' || s[0] == ';'; }

// Splits "a, b" into its names.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    // Empty items are dropped, so "a,, b," gives just "a" and "b".
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Valid only for a pointer into the all_options() table, since it is a pointer difference; the
// result indexes values.
std::size_t option_index(const Option* o) {
  return static_cast<std::size_t>(o - vesk::all_options().data());
}

// Parses the value part of "key = value": a quoted text (in double quotes,
// where a backslash escapes a quote or a backslash) or a bare text up to an
// inline comment (# or ; after a blank).
// Returns false with a reason when the quotes are unbalanced.
bool parse_value_text(std::string_view raw, std::string* out, std::string* why) {
  raw = trim(raw);
  out->clear();
  if (!raw.empty() && raw[0] == '"') {
    std::size_t i = 1;
    for (; i < raw.size(); ++i) {
      char c = raw[i];
      // Only a quote or another backslash is escaped; before any other character the backslash is
      // kept, so "C:\dir" in quotes stays as written.
      if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
        out->push_back(raw[++i]);
      } else if (c == '"') {
        break;
      } else {
        out->push_back(c);
      }
    }
    // The loop leaves i on the closing quote, so reaching the end means none was found. A final \"
    // is an escaped quote and does not close the value.
    if (i >= raw.size()) {
      *why = "unterminated quoted value";
      return false;
    }
    if (!is_comment(trim(raw.substr(i + 1)))) {
      *why = "text after the quoted value";
      return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The blank is required so that values may contain these characters: a#b is kept whole, while
    // a #b gives a. With raw already trimmed, i == 0 means the value is nothing but a comment, and
    // it becomes empty.
    if ((raw[i] == '#' || raw[i] == ';') && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      raw = raw.substr(0, i);
      break;
    }
  }
  *out = std::string(trim(raw));
  return true;
}

}  // namespace

md_config_t::md_config_t() {
  auto opts = vesk::all_options();
  values.resize(opts.size());
  for (std::size_t i = 0; i < opts.size(); ++i) {
    std::string err;
    auto v = vesk::parse_option_value(opts[i], opts[i].default_text, &err);
    // A default that does not parse is a fault of the table itself.
    if (!v) {
      std::cerr << "configuration: bad default of \"" << opts[i].name << "\": " << err << "\n";
      std::abort();
    }
    // Every option gets a default here, which is what lets effective() dereference that layer
    // unchecked.
    values[i][LEVEL_DEFAULT] = std::move(*v);
    // Set directly rather than through set_level, so defaults are not reported as changes. An
    // option with a subsystem must hold a std::int64_t, or std::get throws.
    if (opts[i].subsys >= 0) {
      subsys.set_gather_level(static_cast<unsigned>(opts[i].subsys),
                              static_cast<int>(std::get<std::int64_t>(effective(i))));
    }
  }
}

// Scans from the highest layer down and returns a reference into values, which a later write to
// that layer may alter.
const option_value& md_config_t::effective(std::size_t index) const {
  const auto& l = values[index];
  for (int lv = LEVEL_MAX - 1; lv > LEVEL_DEFAULT; --lv) {
    if (l[lv]) return *l[lv];
  }
  return *l[LEVEL_DEFAULT];
}

// Writes one slot of one layer; std::nullopt empties it, letting a lower layer show through.
void md_config_t::set_level(std::size_t index, level_t level, std::optional<option_value> v) {
  // A copy is needed, because effective() may refer to the very slot the next line overwrites.
  option_value before = effective(index);
  values[index][level] = std::move(v);
  const option_value& after = effective(index);
  // Only the value in force matters: writing 5 to the file layer while the override layer holds 7
  // leaves 7 in force, so nothing is recorded.
  if (before == after) return;
  const Option& o = vesk::all_options()[index];
  changed.emplace(o.name);
  if (o.subsys >= 0) {
    subsys.set_gather_level(static_cast<unsigned>(o.subsys),
                            static_cast<int>(std::get<std::int64_t>(after)));
  }
}

void md_config_t::replace_level(level_t level, const std::vector<staged>& vals) {
  // Settle the new layer first, then switch option by option, so that an
  // option holding the same value in the old and new layer reports no change.
  std::vector<std::optional<option_value>> next(values.size());
  std::vector<const staged*> order;
  order.reserve(vals.size());
  for (auto& s : vals) order.push_back(&s);
  // Rank is compared before position, so a value from "[<type>.<id>]" in the first file beats one
  // from "[global]" in the second. Within one rank the later entry wins.
  std::stable_sort(order.begin(), order.end(), [](const staged* a, const staged* b) {
    return a->rank != b->rank ? a->rank < b->rank : a->seq < b->seq;
  });
  // Later entries overwrite earlier ones. Options not mentioned stay empty in next, so their old
  // value in this layer is removed.
  for (auto* s : order) next[s->index] = s->value;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (next[i] != values[i][level]) set_level(i, level, std::move(next[i]));
  }
}

// A higher rank overrides a lower one; -1 marks a section that belongs to some other entity.
int md_config_t::section_rank(std::string_view section) const {
  if (section == "global") return 0;
  if (section == name.get_type_name()) return 1;
  if (!name.to_str().empty() && section == name.to_str()) return 2;
  return -1;
}

int md_config_t::parse_one_file(const std::string& path, std::size_t file_no,
                                std::vector<staged>* out, std::ostream& err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved first, since writing to the stream may change it.
    int e = errno;
    err << path << ": unable to open configuration file: " << std::strerror(e) << "\n";
    return -e;
  }
  // Refuses directories, pipes and devices before opening; opening a pipe could block, and st_size
  // would not tell how much there is to read.
  if (!S_ISREG(st.st_mode)) {
    err << path << ": not a regular file\n";
    return -EINVAL;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_file_size) {
    err << path << ": configuration file larger than " << max_file_size << " bytes\n";
    return -EFBIG;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream need not set errno, and returning -0 would look like success, so EIO stands in
    // for zero.
    int e = errno ? errno : EIO;
    err << path << ": unable to open configuration file: " << std::strerror(e) << "\n";
    return -e;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank since stat gives a short read; parsing on would see the zero bytes left at
  // the end of text.
  if (static_cast<std::size_t>(in.gcount()) != text.size()) {
    err << path << ": unable to read configuration file\n";
    return -EIO;
  }
  return parse_text(text, path, file_no, out, err);
}

int md_config_t::parse_text(std::string_view text, std::string_view path, std::size_t file_no,
                            std::vector<staged>* out, std::ostream& err) {
  int result = 0;
  // Records the fault and lets the loop go on, so one pass reports every bad line, while the
  // result still fails the whole text.
  auto fault = [&](std::size_t line_no, std::string_view what) {
    err << path << ":" << line_no << ": " << what << "\n";
    result = -EINVAL;
  };
  // Keys before the first header belong to "global". Being local, the section does not carry over
  // from one file to the next.
  std::string section = "global";
  std::string_view rest = text;
  std::size_t line_no = 0;
  std::size_t seq = 0;
  while (!rest.empty()) {
    ++line_no;
    auto nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (raw.find('\0') != std::string_view::npos) {
      fault(line_no, "malformed line: contains a NUL byte");
      continue;
    }
    std::string_view line = trim(raw);
    if (is_comment(line)) continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) {
        fault(line_no, "malformed section header: missing ']'");
        continue;
      }
      auto sec = trim(line.substr(1, close - 1));
      if (sec.empty()) {
        fault(line_no, "malformed section header: empty name");
        continue;
      }
      if (!is_comment(trim(line.substr(close + 1)))) {
        fault(line_no, "malformed section header: text after ']'");
        continue;
      }
      section = std::string(sec);
      continue;
    }
    // The first '=' splits the line, so a = b=c gives key a and value b=c.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      fault(line_no, fmt::format("malformed line \"{}\": expected \"key = value\" or \"[section]\"",
                                 line.substr(0, 80)));
      continue;
    }
    auto key = trim(line.substr(0, eq));
    if (key.empty()) {
      fault(line_no, "malformed line: missing key before '='");
      continue;
    }
    std::string value, why;
    if (!parse_value_text(line.substr(eq + 1), &value, &why)) {
      fault(line_no, fmt::format("key \"{}\": malformed value: {}", key, why));
      continue;
    }
    const Option* opt = vesk::find_option(key);
    if (!opt) {
      fault(line_no, fmt::format("unknown key \"{}\"", key.substr(0, 80)));
      continue;
    }
    auto v = vesk::parse_option_value(*opt, value, &why);
    if (!v) {
      fault(line_no, fmt::format("key \"{}\": {}", opt->name, why));
      continue;
    }
    int rank = section_rank(section);
    if (rank < 0) continue;  // another entity's section: checked, not applied
    // The file number fills the high 32 bits so that later files sort after earlier ones: the
    // third value kept from file 1 gets 4294967298, above anything in file 0. The size limit keeps
    // the low part from spilling over.
    out->push_back(staged{rank, (file_no << 32) | seq++, option_index(opt), std::move(*v)});
  }
  return result;
}

int md_config_t::parse_config_files(const char* conf_files, std::ostream* warnings, int flags) {
  std::ostream& err = warnings ? *warnings : std::cerr;
  std::vector<std::string> files;
  bool search = false;
  if (conf_files) {
    // A list without names, such as "", reads no file and so empties the file layer.
    files = split_list(conf_files);
  } else if (flags & VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE) {
    return 0;
  } else if (const char* env = std::getenv("VESK_CONF"); env && *env) {
    files = split_list(env);
  } else {
    search = true;
    files.push_back(fmt::format("/etc/vesk/{}.conf", cluster));
    if (const char* home = std::getenv("HOME"); home && *home) {
      files.push_back(fmt::format("{}/.vesk/{}.conf", home, cluster));
    }
    files.push_back(fmt::format("{}.conf", cluster));
  }

  std::vector<staged> staged_values;
  std::vector<std::string> read;
  int result = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (search) {
      struct stat st{};
      // While searching, a path that cannot be examined is passed over; a listed file goes on to
      // parse_one_file, which reports it.
      if (::stat(files[i].c_str(), &st) != 0) continue;
    }
    int r = parse_one_file(files[i], i, &staged_values, err);
    // The first error is the one returned, but the remaining listed files are still parsed so that
    // their faults are reported too.
    if (r < 0 && result == 0) result = r;
    read.push_back(files[i]);
    if (search) break;
  }
  if (result < 0) return result;
  replace_level(LEVEL_FILE, staged_values);
  parsed_files = std::move(read);
  return 0;
}

int md_config_t::parse_config_text(std::string_view text, std::string_view origin,
                                   std::ostream* warnings) {
  std::ostream& err = warnings ? *warnings : std::cerr;
  if (text.size() > max_file_size) {
    err << origin << ": configuration larger than " << max_file_size << " bytes\n";
    return -EFBIG;
  }
  std::vector<staged> staged_values;
  int r = parse_text(text, origin, 0, &staged_values, err);
  if (r < 0) return r;
  replace_level(LEVEL_FILE, staged_values);
  // The file layer no longer comes from any file, so the old list would mislead.
  parsed_files.clear();
  return 0;
}

int md_config_t::parse_env(std::uint32_t /*module_type*/, const char* env_var, std::ostream* err) {
  const char* text = env_var ? std::getenv(env_var) : nullptr;
  // An unset or empty variable leaves the present environment layer as it is.
  if (!text || !*text) return 0;
  std::ostream& out = err ? *err : std::cerr;
  // The splitter takes an open quote to run to the end; a shell would not.
  bool quoted = false;
  // Both kinds of quote flip the same flag, so "it's" in double quotes counts three and is
  // refused. The c[1] test keeps a final backslash from stepping past the terminator.
  for (const char* c = text; *c; ++c) {
    if (*c == '\\' && c[1]) {
      ++c;
    } else if (*c == '"' || *c == '\'') {
      quoted = !quoted;
    }
  }
  if (quoted) {
    out << env_var << ": malformed arguments: unbalanced quote\n";
    return -EINVAL;
  }
  std::vector<std::string> args;
  // split_unix throws on an escape it does not know or a backslash at the very end.
  try {
    args = boost::program_options::split_unix(text);
  } catch (const std::exception& e) {
    out << env_var << ": malformed arguments: " << e.what() << "\n";
    return -EINVAL;
  }
  return parse_argv(args, env_var, err);
}

int md_config_t::parse_argv(const std::vector<std::string>& args, std::string_view origin,
                            std::ostream* err) {
  std::ostream& out = err ? *err : std::cerr;
  std::vector<staged> staged_values;
  int result = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (!tok.starts_with("--") || tok.size() == 2) {
      out << origin << ": unexpected argument \"" << tok.substr(0, 80)
          << "\": expected --key=value or --key value\n";
      result = -EINVAL;
      continue;
    }
    std::string_view body = std::string_view(tok).substr(2);
    std::string_view key = body;
    std::string value;
    auto eq = body.find('=');
    // Looked up before the value is taken, because only a boolean key may go without one.
    const Option* opt = vesk::find_option(eq == std::string_view::npos ? body : body.substr(0, eq));
    if (eq != std::string_view::npos) {
      key = body.substr(0, eq);
      value = body.substr(eq + 1);
    } else if (opt && opt->type == Option::type_t::boolean &&
               (i + 1 == args.size() || args[i + 1].starts_with("--"))) {
      value = "true";
    } else if (i + 1 < args.size()) {
      // Consumed even when the key is unknown, so its value is not reported as a second, stray
      // argument.
      value = args[++i];
    } else {
      out << origin << ": key \"" << key.substr(0, 80) << "\": missing value\n";
      result = -EINVAL;
      continue;
    }
    if (!opt) {
      out << origin << ": unknown key \"" << key.substr(0, 80) << "\"\n";
      result = -EINVAL;
      continue;
    }
    std::string why;
    auto v = vesk::parse_option_value(*opt, value, &why);
    if (!v) {
      out << origin << ": key \"" << opt->name << "\": " << why << "\n";
      result = -EINVAL;
      continue;
    }
    // All ranks are equal and i only grows, so the last of several settings of one option wins.
    staged_values.push_back(staged{0, i, option_index(opt), std::move(*v)});
  }
  if (result < 0) return result;
  replace_level(LEVEL_ENV, staged_values);
  return 0;
}

int md_config_t::set_val(std::string_view key, std::string_view value, std::ostream* err) {
  const Option* opt = vesk::find_option(key);
  if (!opt) {
    if (err) *err << "unknown key \"" << key.substr(0, 80) << "\"";
    return -ENOENT;
  }
  std::string why;
  auto v = vesk::parse_option_value(*opt, value, &why);
  if (!v) {
    if (err) *err << "key \"" << opt->name << "\": " << why;
    return -EINVAL;
  }
  // This is the top layer, so an accepted value is in force at once.
  set_level(option_index(opt), LEVEL_OVERRIDE, std::move(*v));
  return 0;
}

int md_config_t::rm_val(std::string_view key) {
  const Option* opt = vesk::find_option(key);
  if (!opt) return -ENOENT;
  // The next lower layer that holds a value takes over; when there was no override, nothing
  // changes and 0 is still returned.
  set_level(option_index(opt), LEVEL_OVERRIDE, std::nullopt);
  return 0;
}

int md_config_t::set_mon_vals(const std::map<std::string, std::string>& vals, std::ostream* err) {
  std::vector<staged> staged_values;
  int skipped = 0;
  std::size_t seq = 0;
  for (auto& [k, v] : vals) {
    const Option* opt = vesk::find_option(k);
    std::string why;
    std::optional<option_value> parsed;
    if (opt) parsed = vesk::parse_option_value(*opt, v, &why);
    // parsed stays empty for an unknown key as well as for a bad value, so one test covers both.
    if (!parsed) {
      if (err) {
        *err << "monitor configuration: skipping key \""
             << vesk::escaped(std::string_view(k).substr(0, 80)) << "\": "
             << vesk::escaped(opt ? why : "unknown key") << "\n";
      }
      ++skipped;
      continue;
    }
    staged_values.push_back(staged{0, seq++, option_index(opt), std::move(*parsed)});
  }
  // Applied even when some keys were skipped; a skipped option also loses the monitor value it had
  // before.
  replace_level(LEVEL_MON, staged_values);
  return skipped;
}

option_value md_config_t::get_val_generic(std::string_view key) const {
  const Option* opt = vesk::find_option(key);
  if (!opt) return std::monostate{};
  // Returned by value, so the caller's copy is unaffected by later changes.
  return effective(option_index(opt));
}

std::optional<std::string> md_config_t::get_val_str(std::string_view key) const {
  const Option* opt = vesk::find_option(key);
  if (!opt) return std::nullopt;
  return vesk::to_string(effective(option_index(opt)));
}

std::set<std::string> md_config_t::take_changed() {
  std::set<std::string> out;
  // The swap hands over the names and empties the set in one step. A key that changed and then
  // changed back is still listed.
  out.swap(changed);
  return out;
}
