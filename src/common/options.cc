/*
 * Holds the options' definitions and converts between their text and typed values. The fixed
 * entries and one debug option per log subsystem are merged on first use into a single sorted
 * table, which find_option searches by binary search. parse_option_value then takes the Option
 * found, reads the text according to its type, and checks the result against the option's bounds
 * before returning it. to_string goes the other way. No current values are kept here: the table is
 * constant once built, and the pointers and spans given out refer straight into it.
 */
#include "common/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/config_duration.h"
#include "log/SubsystemMap.h"

namespace vesk {
namespace {

using T = Option::type_t;

// Options that hold durations stop at the longest duration a clock takes
// without overflow (vesk::common::max_config_duration).
constexpr double kMaxSeconds = static_cast<double>(vesk::common::max_config_duration.count());

// The table. Keep entries in groups by user; the lookup sorts them.
const Option base_options[] = {
    // Identity and start-up.
    {"mon_host", T::str, "", "monitor addresses (host:port), separated by commas or spaces", {}, {}},
    {"keyring", T::str, "/etc/vesk/keyring", "path of the keyring file with the entity's secret key", {}, {}},
    {"no_mon_config", T::boolean, "false", "do not fetch configuration from the monitors at start-up", {}, {}},
    {"client_mount_timeout", T::float64, "300", "seconds to wait for authentication with the monitors", 0.0,
     kMaxSeconds},
    {"crush_location", T::str, "", "the client's location in the placement hierarchy (key=value pairs)", {}, {}},

    // Messenger.
    {"msgr_worker_threads", T::uint64, "3", "I/O threads of each messenger", 1.0, 64.0},
    {"msgr_max_frame_size", T::size, "64M",
     "largest frame a messenger accepts (all sections together); a larger one drops the connection", 64.0, {}},
    {"msgr_frame_timeout", T::float64, "30",
     "seconds a connection's handshake, or a frame once started, may take before the connection is dropped",
     0.01, kMaxSeconds},
    {"msgr_handshake_timeout", T::float64, "10",
     "seconds a connection may take to authenticate (at most msgr_frame_timeout)", 0.01, kMaxSeconds},
    {"msgr_frame_protection", T::str, "integrity",
     "how frames are protected after the handshake: \"integrity\" (an AES-256-GCM tag per frame, "
     "data in clear), \"encryption\" (the same, data encrypted) or \"checksum\" (CRC32C only, "
     "for measurement; used only when both ends ask for it); the stronger of both ends' choices applies",
     {}, {}},
    {"msgr_max_unauthenticated", T::uint64, "1024",
     "accepted connections of a messenger that have not authenticated yet; at the cap the oldest is closed",
     1.0, {}},
    {"msgr_max_unauthenticated_per_addr", T::uint64, "256",
     "accepted connections from one address that have not authenticated yet; at the cap its oldest is closed",
     1.0, {}},
    {"msgr_max_connections", T::uint64, "16384",
     "accepted connections, authenticated or not, that the messengers of a process hold together, and at "
     "most seven eighths of the process's descriptor limit; at the cap the one of them whose peer sent "
     "nothing for longest is closed, those that carry no session first",
     1.0, {}},
    {"msgr_max_connections_per_addr", T::uint64, "4096",
     "accepted connections, authenticated or not, that a messenger holds from one address; at the cap "
     "the one from that address whose peer sent nothing for longest is closed, those that carry no "
     "session first",
     1.0, {}},
    {"msgr_idle_timeout", T::float64, "600",
     "seconds an accepted connection that carries no session (no authenticated monitor session, no "
     "request to an OSD) may go without receiving anything before it is closed; 0 for never",
     0.0, kMaxSeconds},
    {"msgr_max_partial_frame_bytes", T::size, "256M",
     "bytes of large frames (over 64 KiB) that a messenger receives at once over all its connections, "
     "counted as announced (at least msgr_max_frame_size); a connection whose next frame would pass it "
     "stops reading until frames before it are complete or their connections closed, and is closed when "
     "its frame is not complete within msgr_frame_timeout all the same",
     1.0, {}},

    // Log.
    {"log_file", T::str, "", "file the log is appended to; empty for standard error", {}, {}},
    {"log_to_stderr", T::boolean, "false",
     "also write log lines to standard error when they go to a log file", {}, {}},
    {"log_repeat_limit", T::uint64, "10",
     "lines of one kind at level 1 or below written per log_repeat_window; the rest are counted; 0 for no limit",
     {}, {}},
    {"log_repeat_window", T::secs, "10", "the window of log_repeat_limit", 1.0, {}},
    {"log_max_file_size", T::size, "256M",
     "size past which the log file is renamed to \"<log_file>.1\" and started anew; 0 for no bound", {}, {}},

    // Admin socket.
    {"run_dir", T::str, "/run/vesk", "directory for the admin socket and other run-time files", {}, {}},
    {"admin_socket", T::str, "",
     "path of the admin socket; empty for \"<run_dir>/<cluster>-<name>.<pid>.<n>.asok\" (n numbers the contexts of the process)", {}, {}},

    // Client API.
    {"talvo_mon_op_timeout", T::secs, "0", "seconds before a monitor request times out; 0 for never", 0.0,
     kMaxSeconds},
    {"talvo_osd_op_timeout", T::secs, "0", "seconds before an OSD operation times out; 0 for never", 0.0,
     kMaxSeconds},
    {"client_notify_timeout", T::uint64, "10000", "milliseconds before a notify given no timeout of its own completes without the watchers that did not answer", {}, kMaxSeconds * 1000},

    // OSD client engine.
    {"objecter_tick_interval", T::float64, "5", "seconds between two ticks of the OSD client engine", 0.001,
     kMaxSeconds},
    {"objecter_timeout", T::float64, "10",
     "seconds after which an operation without reply counts as laggy and its OSD is pinged", 0.0, kMaxSeconds},
    {"objecter_inflight_op_bytes", T::size, "100M", "most bytes of operations in flight", {}, {}},
    {"objecter_inflight_ops", T::uint64, "1024", "most operations in flight", {}, {}},
    {"objecter_completion_locks_per_session", T::uint64, "32",
     "number of completion locks per OSD session", 1.0, 65536.0},
    {"objecter_retry_writes_after_first_reply", T::boolean, "false",
     "resend writes after the first reply when the target changes", {}, {}},
    {"objecter_debug_inject_relock_delay", T::boolean, "false",
     "test aid: always drop and re-take the engine lock while submitting", {}, {}},
    {"objecter_inject_no_watch_ping", T::boolean, "false", "test aid: send no watch pings", {}, {}},
    {"osd_client_op_priority", T::uint64, "63", "priority of client operations sent to OSDs", 1.0, 255.0},

    // Object classes in the OSDs.
    {"osd_fifo_max_list_entries", T::uint64, "512",
     "most entries one listing call of the FIFO class returns", 1.0, 4294967295.0},

    // Monitor of the cluster daemon.
    {"mon_max_kept_epochs", T::uint64, "500",
     "most map epochs the cluster daemon keeps as incremental maps for clients that are behind "
     "(at least seven eighths of them)", 1.0,
     1000000.0},
    {"mon_max_pools", T::uint64, "1024",
     "most pools the cluster daemon holds at a time; creating one more fails with \"disk quota "
     "exceeded\"", 1.0, 1000000.0},

    // OSDs of the cluster daemon.
    {"osd_max_object_name_len", T::uint64, "2048", "longest object name or locator key an OSD accepts",
     1.0, 65536.0},
    {"osd_max_object_namespace_len", T::uint64, "256", "longest object namespace an OSD accepts", 1.0,
     65536.0},
    {"osd_max_attr_name_len", T::uint64, "100", "longest attribute name an OSD accepts", 1.0, 65536.0},
    {"osd_max_object_size", T::size, "128M", "largest object an OSD keeps", 1.0, 4294967295.0},
    {"osd_max_omap_entries_per_request", T::uint64, "1024",
     "most keys one omap listing returns, whatever the request asks for", 1.0, {}},
    {"osd_max_ops_per_request", T::uint64, "1024",
     "most ops one request may carry; a request of more fails", 1.0, 65535.0},
    {"osd_max_request_output", T::size, "256M",
     "most bytes the ops of one request may produce (write-same output, reads, method output)", 1.0,
     {}},
    {"osd_store_max_bytes", T::size, "4G",
     "most bytes the daemon's objects may hold together (holes excepted); writes past it fail with "
     "\"no space left on device\"", 1.0, {}},
    {"osd_max_waiting_ops", T::uint64, "4096",
     "most requests one OSD holds while waiting for a newer map; later ones are dropped", 1.0, {}},
    {"osd_max_waiting_bytes", T::size, "64M",
     "most bytes of requests one OSD holds while waiting for a newer map; later ones are dropped", 1.0,
     {}},
    {"osd_waiting_op_timeout", T::secs, "30",
     "how long an OSD holds a request waiting for a newer map before it drops it", 1.0, {}},
    {"osd_max_queued_reply_bytes", T::size, "512M",
     "most bytes of replies and watch events the daemon's OSDs hold queued for their peers "
     "together; past it the peer that holds the most is disconnected", 1.0, {}},
    {"osd_max_watch_timeout", T::secs, "300",
     "longest a watch lasts without a ping, whatever timeout its client asks for", 1.0, {}},
    {"osd_max_notify_timeout", T::secs, "120",
     "longest a notify waits for its watchers, whatever timeout its client asks for", 1.0, {}},
    {"osd_max_notify_bytes", T::size, "256M",
     "most payload bytes the pending notifies of the daemon hold together; a notify past it fails "
     "with \"device or resource busy\"", 1.0, {}},
    {"osd_max_notify_fanout_bytes", T::size, "256M",
     "most bytes one notify may queue for its watchers: what each event holds (its payload and "
     "about a kilobyte besides) times its watchers; a notify past it fails with \"argument list too "
     "long\"", 1.0, {}},
};

// Owns the characters of the debug option names. Option holds only string_views, so these strings
// must stay where they are for as long as the table is used: adding to or changing the vector
// after table() has run would leave names dangling.
std::vector<std::string>& debug_names() {
  static std::vector<std::string> names = [] {
    std::vector<std::string> v;
// Each SUBSYS line of the included list becomes one string, so a subsystem written as foo gives
// "debug_foo".
#define SUBSYS(name, num, level) v.push_back("debug_" #name);
#include "log/subsys.h"
#undef SUBSYS
    return v;
  }();
  return names;
}

// Keeps the default levels as text, since default_text is a view of text for options of every
// type. The strings must outlive the table, just like those of debug_names().
std::vector<std::string>& debug_defaults() {
  static std::vector<std::string> defs = [] {
    std::vector<std::string> v;
#define SUBSYS(name, num, level) v.push_back(std::to_string(level));
#include "log/subsys.h"
#undef SUBSYS
    return v;
  }();
  return defs;
}

// Built once, on the first call; the language makes concurrent first calls wait for the
// initialization to finish. Later calls return the same vector, so pointers into it stay good.
const std::vector<Option>& table() {
  static const std::vector<Option> opts = [] {
    std::vector<Option> v(std::begin(base_options), std::end(base_options));
    std::vector<int> nums;
#define SUBSYS(name, num, level) nums.push_back(num);
#include "log/subsys.h"
#undef SUBSYS
    // The three vectors come from the same list in the same order, so index i means the same
    // subsystem in each. The subsystem's own number is taken from nums, as it need not equal its
    // position in the list.
    for (std::size_t i = 0; i < nums.size(); ++i) {
      v.push_back(Option{debug_names()[i], T::int64, debug_defaults()[i],
                         "gather level of the log subsystem", 0.0, 99.0, nums[i]});
    }
    // find_option's binary search relies on this order and must compare names in the same way.
    // Entries may therefore be written in base_options in any order, but two with the same name
    // would leave one of them out of reach.
    std::sort(v.begin(), v.end(),
              [](const Option& a, const Option& b) { return a.name < b.name; });
    return v;
  }();
  return opts;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127. Bytes are converted one at a time, so the length does
// not change.
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Succeeds only when the whole of `s` is one number that fits N: "12x" stops at the x and is
// refused, and so is a number too big for the type. On failure *out may be left unset, so callers
// must return before they read it.
template <typename N>
bool parse_number(std::string_view s, N* out) {
  if (s.empty()) return false;
  // std::from_chars takes no leading plus sign, so one is dropped here. A lone "+" leaves nothing
  // to parse and fails below.
  if (s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Both ends are inclusive, and a missing bound does not limit its side. With bounds 1 and 255,
// both 1 and 255 pass while 0 and 256 do not.
bool in_bounds(const Option& o, double v) {
  return (!o.min || v >= *o.min) && (!o.max || v <= *o.max);
}

// Builds the result in place (a copy of a variant holding a string through
// std::optional trips a false "maybe uninitialized" warning in sanitizer builds).
template <typename V>
std::optional<option_value> make_value(V&& v) {
  std::optional<option_value> r;
  // Naming the alternative outright keeps the variant's converting constructor from choosing one.
  // decay_t is needed because a call with a named variable deduces V as a reference, which is not
  // an alternative of option_value.
  r.emplace(std::in_place_type<std::decay_t<V>>, std::forward<V>(v));
  return r;
}

// Requires at least one bound: the last line reads o.max without testing it. That holds for a
// caller that comes here after in_bounds has failed, since an option without bounds cannot fail
// it.
std::string bounds_text(const Option& o) {
  if (o.min && o.max) return fmt::format("between {} and {}", *o.min, *o.max);
  if (o.min) return fmt::format("at least {}", *o.min);
  return fmt::format("at most {}", *o.max);
}

}  // namespace

// These words complete the message "is not a valid ..." in parse_option_value, so they are read by
// users.
std::string_view to_string(Option::type_t t) {
  switch (t) {
    case T::str: return "string";
    case T::boolean: return "boolean";
    case T::int64: return "integer";
    case T::uint64: return "unsigned integer";
    case T::float64: return "number";
    case T::size: return "size";
    case T::secs: return "seconds";
  }
  // Reached only by a value that is none of the enumerators. With no default label, a compiler can
  // warn when a new type is left out of the switch.
  return "?";
}

// Gives text that parse_option_value can read back for the same type. Sizes and durations are
// written as plain counts without a unit, so "64M" comes back as "67108864" and "2m" as "120".
std::string to_string(const option_value& v) {
  struct visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(option_size s) const { return std::to_string(s.value); }
    std::string operator()(std::chrono::seconds s) const { return std::to_string(s.count()); }
  };
  return std::visit(visitor{}, v);
}

// The variant itself belongs to std; argument-dependent lookup still finds this operator from
// other namespaces because option_size, one of its alternatives, is in vesk.
std::ostream& operator<<(std::ostream& out, const option_value& v) {
  return out << to_string(v);
}

std::span<const Option> all_options() { return table(); }

// Replaces character for character, so two dashes give two underscores, and letter case is kept.
// "osd client-op priority" becomes "osd_client_op_priority", whereas "Keyring" stays as it is and
// matches no option.
std::string normalize_key(std::string_view name) {
  std::string k(name);
  for (auto& c : k) {
    if (c == '-' || c == ' ') c = '_';
  }
  return k;
}

const Option* find_option(std::string_view name) {
  const auto& opts = table();
  std::string key = normalize_key(name);
  auto it = std::lower_bound(opts.begin(), opts.end(), key,
                             [](const Option& o, const std::string& k) { return o.name < k; });
  // lower_bound gives the first name not less than the key, which need not be the key itself:
  // "log" lands on "log_file". Only an exact match counts, so abbreviations are not accepted.
  if (it == opts.end() || it->name != key) return nullptr;
  return &*it;
}

// Each case checks syntax first and bounds last, so a message about the range implies that the
// text was well formed. `err` may be null, and it is left untouched on success. Apart from the
// spaces a size may have after its digits, blanks are not trimmed from numbers or booleans.
std::optional<option_value> parse_option_value(const Option& opt, std::string_view text,
                                               std::string* err) {
  // Returning the empty optional from here lets each case report and leave in a single return
  // statement.
  auto fail = [&](std::string msg) -> std::optional<option_value> {
    if (err) *err = std::move(msg);
    return std::nullopt;
  };
  auto bad_type = [&]() {
    return fail(fmt::format("value \"{}\" is not a valid {}", text, to_string(opt.type)));
  };
  auto out_of_bounds = [&]() {
    return fail(fmt::format("value \"{}\" is out of range: must be {}", text, bounds_text(opt)));
  };
  switch (opt.type) {
    // Any text is accepted, the empty one included, and bounds are not looked at, so a limit given
    // to a string option would have no effect.
    case T::str:
      return make_value(std::string(text));
    // Only these eight words count, in any letter case: "YES" is true, while "2" or "y" is refused
    // instead of being taken as true.
    case T::boolean: {
      std::string l = lower(text);
      if (l == "true" || l == "yes" || l == "on" || l == "1") return make_value(true);
      if (l == "false" || l == "no" || l == "off" || l == "0") return make_value(false);
      return bad_type();
    }
    case T::int64: {
      std::int64_t v;
      if (!parse_number(text, &v)) return bad_type();
      if (!in_bounds(opt, static_cast<double>(v))) return out_of_bounds();
      return make_value(v);
    }
    case T::uint64: {
      std::uint64_t v;
      // A leading minus is turned away before parsing, so "-1" is reported as not a valid unsigned
      // integer and not as out of range.
      if (text.starts_with('-') || !parse_number(text, &v)) return bad_type();
      if (!in_bounds(opt, static_cast<double>(v))) return out_of_bounds();
      return make_value(v);
    }
    case T::float64: {
      double v;
      // std::from_chars also reads "inf" and "nan" as doubles. They are refused here because an
      // infinity, or a NaN, would pass in_bounds for an option that has no bounds.
      if (!parse_number(text, &v) || !std::isfinite(v)) return bad_type();
      if (!in_bounds(opt, v)) return out_of_bounds();
      return make_value(v);
    }
    case T::size: {
      // Splits the text after its leading digits: "64 MB" gives the number 64 and the unit " MB".
      // Signs and fractions are refused, since "-5" has no leading digits and "1.5G" leaves ".5G"
      // as its unit.
      std::size_t i = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      std::uint64_t n;
      if (i == 0 || !parse_number(text.substr(0, i), &n)) return bad_type();
      // Lowering the unit makes "K" and "k" equal; the loop after it drops spaces between number
      // and unit. Spaces after the unit stay and make it invalid.
      std::string unit = lower(text.substr(i));
      while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
      unsigned shift = 0;
      if (!unit.empty()) {
        // The position of a letter is its power of 1024, so the order matters: m is at 2 and gives
        // a shift of 20, which makes "64M" 64 * 1048576 = 67108864.
        static constexpr std::string_view units = "bkmgt";
        auto pos = units.find(unit[0]);
        std::string_view rest = std::string_view(unit).substr(1);
        // The test against npos must come first, as npos would also satisfy pos > 0. That second
        // test keeps "b" from taking a suffix, so "5b" is valid and "5bb" or "5ib" is not.
        bool ok = pos != std::string_view::npos &&
                  (rest.empty() || (pos > 0 && (rest == "i" || rest == "ib" || rest == "b")));
        if (!ok) return bad_type();
        shift = static_cast<unsigned>(pos) * 10;
      }
      // Compares before shifting, because the shift would silently drop high bits. For T the limit
      // is 2^64 - 1 shifted right by 40, or 16777215: "16777215T" passes and "16777216T" does not.
      if (shift && n > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        return fail(fmt::format("value \"{}\" is too large", text));
      }
      n <<= shift;
      // Bounds are in bytes, so they are applied after the unit: with a minimum of 64, "63" is
      // refused and "1K" passes as 1024.
      if (!in_bounds(opt, static_cast<double>(n))) return out_of_bounds();
      return make_value(option_size{n});
    }
    case T::secs: {
      std::size_t i = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      std::int64_t n;
      // Only digits get this far, so n is never negative, and the overflow test below needs to
      // look at the upper end alone.
      if (i == 0 || !parse_number(text.substr(0, i), &n)) return bad_type();
      std::string unit = lower(text.substr(i));
      std::int64_t mult = 1;
      // The unit must follow the digits directly, as spaces are not skipped here: "5 m" is
      // refused. Letter case does not matter, so "5M" is five minutes, unlike in a size option.
      if (unit.empty() || unit == "s") mult = 1;
      else if (unit == "m") mult = 60;
      else if (unit == "h") mult = 3600;
      else if (unit == "d") mult = 86400;
      else return bad_type();
      // Dividing the maximum avoids the multiplication itself overflowing, which is undefined for
      // signed integers. With days, 106751991167300 is the largest count that passes.
      if (n > std::numeric_limits<std::int64_t>::max() / mult) {
        return fail(fmt::format("value \"{}\" is too large", text));
      }
      n *= mult;
      // The bounds count seconds whatever the unit, so "2h" is checked as 7200.
      if (!in_bounds(opt, static_cast<double>(n))) return out_of_bounds();
      return make_value(std::chrono::seconds(n));
    }
  }
  // Every case above returns, so only a type outside the enumeration ends up here.
  return bad_type();
}

}  // namespace vesk
