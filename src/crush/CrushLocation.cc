/*
 * Turns the option text, or the machine's host name when there is none, into type and name pairs.
 * Each new map is built in a local and swapped in whole under the mutex, so a reader copying the
 * location gets the old one or the new one, never a mix.
 */
#include "crush/CrushLocation.h"

#include <unistd.h>

#include <cerrno>

#include "common/vesk_context.h"

namespace vesk::crush {

CrushLocation::CrushLocation(vesk::common::VeskContext* c) : cct(c) { update_from_conf(); }

int CrushLocation::parse_loc_multimap(std::string_view s,
                                      std::multimap<std::string, std::string>* out) {
  std::multimap<std::string, std::string> r;
  auto sep = [](char c) { return c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n'; };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && sep(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t j = i;
    while (j < s.size() && !sep(s[j])) ++j;
    std::string_view pair = s.substr(i, j - i);
    std::size_t eq = pair.find('=');
    // Only the first '=' splits the pair, so a=b=c gives a and b=c. Returning here leaves out
    // untouched.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size()) return -EINVAL;
    r.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    i = j;
  }
  out->swap(r);
  return 0;
}

int CrushLocation::update_from_conf() {
  std::string s;
  if (cct) s = cct->_conf.get_val<std::string>("crush_location");
  std::multimap<std::string, std::string> l;
  if (s.empty()) {
    char host[256] = {};
    // The last byte stays zero, so a name cut to fit is still terminated.
    if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
    std::string h(host);
    if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
    if (!h.empty()) l.emplace("host", h);
    l.emplace("root", "default");
  } else if (int r = parse_loc_multimap(s, &l); r < 0) {
    return r;
  }
  std::lock_guard g(lock);
  loc.swap(l);
  return 0;
}

std::multimap<std::string, std::string> CrushLocation::get_location() const {
  std::lock_guard g(lock);
  return loc;
}

}  // namespace vesk::crush
