// Who talks on the network: entity names (monitor 3, client 4107, ...),
// network addresses and their pairing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/entity_name.h"
#include "include/encoding.h"

// Entity types, as they travel in entity_name_t::type (the named ones are in
// common/entity_name.h).
inline constexpr uint8_t VESK_ENTITY_TYPE_ANY = 0xff;

// "mon", "mds", "osd", "client", "mgr", "auth", "any", or "unknown".
const char* vesk_entity_type_name(int type) noexcept;

// The name of one participant: its type and number. The number is negative
// while it is not assigned yet.
//
// entity_name_t :=
//    u8 type, i64 num     (9 bytes, no framing)
struct entity_name_t {
  static constexpr int64_t NEW = -1;

  uint8_t type = 0;
  int64_t num = 0;

  constexpr entity_name_t() noexcept = default;
  constexpr entity_name_t(uint8_t t, int64_t n) noexcept : type(t), num(n) {}

  static constexpr entity_name_t MON(int64_t n = NEW) noexcept { return {VESK_ENTITY_TYPE_MON, n}; }
  static constexpr entity_name_t MDS(int64_t n = NEW) noexcept { return {VESK_ENTITY_TYPE_MDS, n}; }
  static constexpr entity_name_t OSD(int64_t n = NEW) noexcept { return {VESK_ENTITY_TYPE_OSD, n}; }
  static constexpr entity_name_t CLIENT(int64_t n = NEW) noexcept {
    return {VESK_ENTITY_TYPE_CLIENT, n};
  }
  static constexpr entity_name_t MGR(int64_t n = NEW) noexcept { return {VESK_ENTITY_TYPE_MGR, n}; }

  bool is_new() const noexcept { return num < 0; }
  bool is_mon() const noexcept { return type == VESK_ENTITY_TYPE_MON; }
  bool is_osd() const noexcept { return type == VESK_ENTITY_TYPE_OSD; }
  bool is_client() const noexcept { return type == VESK_ENTITY_TYPE_CLIENT; }
  bool is_mgr() const noexcept { return type == VESK_ENTITY_TYPE_MGR; }
  const char* type_str() const noexcept { return vesk_entity_type_name(type); }

  friend bool operator==(const entity_name_t&, const entity_name_t&) = default;
  friend auto operator<=>(const entity_name_t&, const entity_name_t&) = default;
};

namespace vesk {
template <>
struct denc_traits<entity_name_t> {
  static constexpr bool supported = true;
  // Always read from a contiguous view of the rest of the input.
  static constexpr bool need_contiguous = true;
  static constexpr std::size_t fixed_size = 9;
  static constexpr std::size_t min_size = 9;
  static void bound_encode(const entity_name_t&, std::size_t& p) { p += 9; }
  static void encode(const entity_name_t& v, buffer::list::contiguous_appender& p) {
    denc_traits<uint8_t>::encode(v.type, p);
    denc_traits<int64_t>::encode(v.num, p);
  }
  static void decode(entity_name_t& v, buffer::ptr::const_iterator& p) {
    denc_traits<uint8_t>::decode(v.type, p);
    denc_traits<int64_t>::decode(v.num, p);
  }
};
}  // namespace vesk

// The type's name, "." and the number; ".?" for an unassigned number.
std::ostream& operator<<(std::ostream& out, const entity_name_t& n);

template <>
struct std::hash<entity_name_t> {
  std::size_t operator()(const entity_name_t& n) const noexcept {
    return std::hash<int64_t>{}(n.num) ^ (std::size_t{n.type} << 56);
  }
};

// "1.2.3.4:6789", "[::1]:6789", "-" for family 0, otherwise
// "(unrecognized address family N)". A null pointer prints "-".
std::ostream& operator<<(std::ostream& out, const sockaddr* sa);

// A network address: an IPv4 or IPv6 socket address, a type, and a nonce that
// tells apart successive processes on the same address.
//
// entity_addr_t (written form) :=
//    u8 marker 1
//    versioned struct v1, compat 1:
//      u32 type, u32 nonce, u32 elen,
//      elen bytes of socket address, its u16 family little-endian first
// Decoding also accepts the legacy form :=
//    u8 marker 0, u8 ignored, u16 ignored, u32 nonce,
//    128 bytes of socket-address storage, its u16 family big-endian first
struct entity_addr_t {
  static constexpr uint32_t TYPE_NONE = 0;
  static constexpr uint32_t TYPE_LEGACY = 1;
  static constexpr uint32_t TYPE_V2 = 2;

  uint32_t type = TYPE_NONE;
  uint32_t nonce = 0;
  union {
    sockaddr sa;
    sockaddr_in sin;
    sockaddr_in6 sin6;
  } u;

  entity_addr_t() noexcept { std::memset(&u, 0, sizeof(u)); }
  entity_addr_t(uint32_t t, uint32_t n) noexcept : type(t), nonce(n) {
    std::memset(&u, 0, sizeof(u));
  }

  uint32_t get_type() const noexcept { return type; }
  void set_type(uint32_t t) noexcept { type = t; }
  uint32_t get_nonce() const noexcept { return nonce; }
  void set_nonce(uint32_t n) noexcept { nonce = n; }

  int get_family() const noexcept { return u.sa.sa_family; }
  void set_family(int f) noexcept { u.sa.sa_family = static_cast<sa_family_t>(f); }
  const sockaddr* get_sockaddr() const noexcept { return &u.sa; }
  // Size of the socket address of the current family (0 when it has none).
  socklen_t get_sockaddr_len() const noexcept;
  // Copies an IPv4 or IPv6 socket address in. Returns false (and changes
  // nothing) for any other family.
  bool set_sockaddr(const sockaddr* sa) noexcept;
  // Port in host order; 0 for a family without ports.
  int get_port() const noexcept;
  void set_port(int port) noexcept;

  // True when no address is set, or it is the wildcard address.
  bool is_blank_ip() const noexcept;
  bool is_ip() const noexcept { return get_family() == AF_INET || get_family() == AF_INET6; }

  // Parses the printed form ("1.2.3.4:6789/12", "[::1]:6789/12"; port and
  // nonce optional) into an address of type TYPE_LEGACY. Returns false and
  // leaves the record unchanged when s is anything else.
  bool parse(std::string_view s);

  void encode(vesk::buffer::list& bl) const;
  // Throws malformed_input ("entity_addr_t marker != 1",
  // "elen smaller than family len", "elen exceeds sockaddr len", or a framing
  // text) or end_of_buffer. Any socket address held before is cleared first.
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const entity_addr_t& a, const entity_addr_t& b) noexcept {
    return a.type == b.type && a.nonce == b.nonce && std::memcmp(&a.u, &b.u, sizeof(a.u)) == 0;
  }
  friend std::strong_ordering operator<=>(const entity_addr_t& a, const entity_addr_t& b) noexcept {
    if (auto c = a.type <=> b.type; c != 0) return c;
    if (auto c = a.nonce <=> b.nonce; c != 0) return c;
    return std::memcmp(&a.u, &b.u, sizeof(a.u)) <=> 0;
  }
};

// "-" when no address is set; otherwise the socket address, "/" and the
// nonce in decimal.
std::ostream& operator<<(std::ostream& out, const entity_addr_t& a);

template <>
struct std::hash<entity_addr_t> {
  std::size_t operator()(const entity_addr_t& a) const noexcept;
};

// The addresses one entity listens on.
//
// entity_addrvec_t := versioned struct v1, compat 1: u32 count, the addresses
struct entity_addrvec_t {
  std::vector<entity_addr_t> v;

  entity_addrvec_t() = default;
  explicit entity_addrvec_t(const entity_addr_t& a) : v{a} {}

  bool empty() const noexcept { return v.empty(); }
  std::size_t size() const noexcept { return v.size(); }
  // The first address, or a blank one.
  entity_addr_t front() const { return v.empty() ? entity_addr_t() : v.front(); }

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const entity_addrvec_t&, const entity_addrvec_t&) = default;
  friend auto operator<=>(const entity_addrvec_t& a, const entity_addrvec_t& b) {
    return std::lexicographical_compare_three_way(a.v.begin(), a.v.end(), b.v.begin(), b.v.end());
  }
};

// One address alone; several as "[" a "," b ... "]"; none as "[]".
std::ostream& operator<<(std::ostream& out, const entity_addrvec_t& av);

// An entity's name with its address.
//
// entity_inst_t := entity_name_t (9 bytes), entity_addr_t
struct entity_inst_t {
  entity_name_t name;
  entity_addr_t addr;

  entity_inst_t() = default;
  entity_inst_t(entity_name_t n, const entity_addr_t& a) : name(n), addr(a) {}

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const entity_inst_t&, const entity_inst_t&) = default;
  friend auto operator<=>(const entity_inst_t&, const entity_inst_t&) = default;
};

// The name, one blank, the address.
std::ostream& operator<<(std::ostream& out, const entity_inst_t& i);
