/*
 * Maps entity types to names and back by scanning one small table in either direction. from_str
 * assigns only through set, which rebuilds the printed text, so type, id and text change together.
 */
#include "common/entity_name.h"

#include <array>
#include <utility>

namespace {
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 6> types{{
    {VESK_ENTITY_TYPE_MON, "mon"},
    {VESK_ENTITY_TYPE_MDS, "mds"},
    {VESK_ENTITY_TYPE_OSD, "osd"},
    {VESK_ENTITY_TYPE_CLIENT, "client"},
    {VESK_ENTITY_TYPE_MGR, "mgr"},
    {VESK_ENTITY_TYPE_AUTH, "auth"},
}};
}  // namespace

std::string_view entity_type_name(std::uint32_t type) {
  for (auto& [t, n] : types) {
    if (t == type) return n;
  }
  return "unknown";
}

void EntityName::set(std::uint32_t t, std::string_view i) {
  type = t;
  id = i;
  text = std::string(entity_type_name(t)) + "." + id;
}

bool EntityName::from_str(std::string_view s) {
  auto dot = s.find('.');
  // Only the first dot splits: "client.a.b" gives the id "a.b", while "client." fails.
  if (dot == std::string_view::npos || dot + 1 == s.size()) return false;
  auto tn = s.substr(0, dot);
  for (auto& [t, n] : types) {
    if (n == tn) {
      set(t, s.substr(dot + 1));
      return true;
    }
  }
  return false;
}
