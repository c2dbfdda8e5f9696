#include "common/cmdparse.h"

#include <boost/json.hpp>

namespace vesk::common {

namespace {

namespace json = boost::json;

// Converts one member value; returns false for kinds a command cannot hold.
bool convert(const json::value& v, cmd_vartype& out) {
  switch (v.kind()) {
    case json::kind::string:
      out = std::string(v.get_string());
      return true;
    case json::kind::bool_:
      out = v.get_bool();
      return true;
    case json::kind::int64:
      out = v.get_int64();
      return true;
    case json::kind::uint64:
      // Beyond int64: kept as a number rather than wrapped around.
      out = static_cast<double>(v.get_uint64());
      return true;
    case json::kind::double_:
      out = v.get_double();
      return true;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out = std::vector<std::string>();
        return true;
      }
      if (a[0].is_string()) {
        std::vector<std::string> r;
        r.reserve(a.size());
        for (const auto& e : a) {
          if (!e.is_string()) return false;
          r.emplace_back(e.get_string());
        }
        out = std::move(r);
        return true;
      }
      bool all_int = true;
      for (const auto& e : a) {
        if (e.is_int64()) continue;
        if (e.is_uint64() || e.is_double()) {
          all_int = false;
          continue;
        }
        return false;
      }
      if (all_int) {
        std::vector<std::int64_t> r;
        r.reserve(a.size());
        for (const auto& e : a) r.push_back(e.get_int64());
        out = std::move(r);
      } else {
        std::vector<double> r;
        r.reserve(a.size());
        for (const auto& e : a) r.push_back(e.to_number<double>());
        out = std::move(r);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool cmdmap_from_json(const std::vector<std::string>& cmd, cmdmap_t* mapp, std::ostream& ss) {
  std::string text;
  for (const auto& w : cmd) text += w;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    ss << "failed to parse command as JSON: " << ec.message();
    return false;
  }
  if (!v.is_object()) {
    ss << "command is not a JSON object";
    return false;
  }
  // A member of an unsupported kind fails the parse but does not stop it: the
  // other members still land in the map, so that a printer looking for the
  // prefix finds it wherever the bad member stands and keeps hiding what the
  // prefix says to hide.
  bool ok = true;
  for (const auto& [key, value] : v.get_object()) {
    cmd_vartype out;
    if (!convert(value, out)) {
      if (ok) {
        ss << "field '" << std::string_view(key) << "' holds an unsupported kind of value";
      }
      ok = false;
      continue;
    }
    (*mapp)[std::string(key)] = std::move(out);
  }
  return ok;
}

}  // namespace vesk::common
