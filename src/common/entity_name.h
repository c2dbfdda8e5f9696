// The name of an entity of the cluster: a type (client, monitor, OSD, ...) and
// an id, printed "<type>.<id>" (for example "client.admin").
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

inline constexpr std::uint32_t VESK_ENTITY_TYPE_MON = 0x01;
inline constexpr std::uint32_t VESK_ENTITY_TYPE_MDS = 0x02;
inline constexpr std::uint32_t VESK_ENTITY_TYPE_OSD = 0x04;
inline constexpr std::uint32_t VESK_ENTITY_TYPE_CLIENT = 0x08;
inline constexpr std::uint32_t VESK_ENTITY_TYPE_MGR = 0x10;
inline constexpr std::uint32_t VESK_ENTITY_TYPE_AUTH = 0x20;

// Returns "mon", "mds", "osd", "client", "mgr", "auth", or "unknown".
std::string_view entity_type_name(std::uint32_t type);

class EntityName {
 public:
  EntityName() = default;

  void set(std::uint32_t type, std::string_view id);
  // Parses "<type>.<id>". Returns false (and changes nothing) when the text
  // has no known type or no id.
  bool from_str(std::string_view s);

  std::uint32_t get_type() const { return type; }
  const std::string& get_id() const { return id; }
  std::string_view get_type_name() const { return entity_type_name(type); }
  const std::string& to_str() const { return text; }
  bool has_default_id() const { return id == "admin"; }

  friend bool operator==(const EntityName& a, const EntityName& b) {
    return a.type == b.type && a.id == b.id;
  }
  friend std::ostream& operator<<(std::ostream& out, const EntityName& n) {
    return out << n.text;
  }

 private:
  std::uint32_t type = 0;
  std::string id;
  std::string text;  // "<type>.<id>"
};
