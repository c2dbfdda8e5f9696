/*
 * Prints, parses, hashes and serializes the names and network addresses of the parties on the
 * network. An address lives in one union, and the family in its first field decides how every
 * accessor, printer and encoder reads the rest. Equality and hashing take the union's raw bytes,
 * so code that fills it clears it first. Address lists and name-address pairs add little of their
 * own and hand each address to the single-address code.
 */
#include "msg/msg_types.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <ostream>

#include <boost/endian/conversion.hpp>

const char* vesk_entity_type_name(int type) noexcept {
  switch (type) {
    case VESK_ENTITY_TYPE_MON:
      return "mon";
    case VESK_ENTITY_TYPE_MDS:
      return "mds";
    case VESK_ENTITY_TYPE_OSD:
      return "osd";
    case VESK_ENTITY_TYPE_CLIENT:
      return "client";
    case VESK_ENTITY_TYPE_MGR:
      return "mgr";
    case VESK_ENTITY_TYPE_AUTH:
      return "auth";
    case VESK_ENTITY_TYPE_ANY:
      return "any";
    default:
      return "unknown";
  }
}

std::ostream& operator<<(std::ostream& out, const entity_name_t& n) {
  out << vesk_entity_type_name(n.type);
  // A negative number means unassigned, so OSD() without an argument prints "osd.?".
  if (n.num < 0) return out << ".?";
  return out << '.' << n.num;
}

std::ostream& operator<<(std::ostream& out, const sockaddr* sa) {
  if (!sa) return out << '-';
  // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN];
  switch (sa->sa_family) {
    case 0:
      return out << '-';
    case AF_INET: {
      sockaddr_in sin;
      std::memcpy(&sin, sa, sizeof(sin));
      ::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf));
      return out << buf << ':' << ntohs(sin.sin_port);
    }
    case AF_INET6: {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, sa, sizeof(sin6));
      ::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof(buf));
      return out << '[' << buf << "]:" << ntohs(sin6.sin6_port);
    }
    default:
      return out << "(unrecognized address family " << sa->sa_family << ')';
  }
}

// The 0 for other families is also a signal to encode, which then checks whether the union holds
// anything at all.
socklen_t entity_addr_t::get_sockaddr_len() const noexcept {
  switch (get_family()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

// The pointer is read unchecked, so it must not be null and must point to a full structure of its
// family. Clearing the union first matters because an IPv4 address fills only part of it: leftover
// IPv6 bytes would make equal addresses compare and hash differently.
bool entity_addr_t::set_sockaddr(const sockaddr* sa) noexcept {
  switch (sa->sa_family) {
    case AF_INET:
      std::memset(&u, 0, sizeof(u));
      std::memcpy(&u.sin, sa, sizeof(sockaddr_in));
      return true;
    case AF_INET6:
      std::memset(&u, 0, sizeof(u));
      std::memcpy(&u.sin6, sa, sizeof(sockaddr_in6));
      return true;
    default:
      return false;
  }
}

int entity_addr_t::get_port() const noexcept {
  switch (get_family()) {
    case AF_INET:
      return ntohs(u.sin.sin_port);
    case AF_INET6:
      return ntohs(u.sin6.sin6_port);
    default:
      return 0;
  }
}

// Does nothing until a family is set, and keeps only the low 16 bits: 65537 becomes port 1.
void entity_addr_t::set_port(int port) noexcept {
  switch (get_family()) {
    case AF_INET:
      u.sin.sin_port = htons(static_cast<uint16_t>(port));
      break;
    case AF_INET6:
      u.sin6.sin6_port = htons(static_cast<uint16_t>(port));
      break;
    default:
      break;
  }
}

bool entity_addr_t::is_blank_ip() const noexcept {
  switch (get_family()) {
    case AF_INET:
      return u.sin.sin_addr.s_addr == INADDR_ANY;
    case AF_INET6:
      return std::memcmp(&u.sin6.sin6_addr, &in6addr_any, sizeof(in6addr_any)) == 0;
    default:
      return true;
  }
}

namespace {

// The whole of s must be the number: empty text, trailing characters and values too large for T
// all fail, so 65536 is refused for a uint16_t.
template <class T>
bool parse_number(std::string_view s, T& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool entity_addr_t::parse(std::string_view s) {
  // Built in a local and assigned only at the end, so a failure midway leaves this record
  // untouched.
  entity_addr_t a(TYPE_LEGACY, 0);
  std::string_view host;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    rest = s.substr(close + 1);
    std::string h(host);
    if (::inet_pton(AF_INET6, h.c_str(), &a.u.sin6.sin6_addr) != 1) return false;
    a.u.sin6.sin6_family = AF_INET6;
  } else {
    // An IPv6 address without brackets fails here: "::1" is cut at its first colon, leaving an
    // empty host.
    auto end = s.find_first_of(":/");
    host = s.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
    // inet_pton needs a terminating null, which a string_view does not promise.
    std::string h(host);
    if (::inet_pton(AF_INET, h.c_str(), &a.u.sin.sin_addr) != 1) return false;
    a.u.sin.sin_family = AF_INET;
  }
  if (!rest.empty() && rest.front() == ':') {
    auto slash = rest.find('/');
    uint16_t port;
    // For ":6789/12" the slash is at 5, so 4 characters from index 1 give "6789" and "/12" is left
    // for the nonce.
    if (!parse_number(rest.substr(1, slash == std::string_view::npos ? rest.npos : slash - 1), port)) {
      return false;
    }
    a.set_port(port);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.empty()) {
    if (rest.front() != '/' || !parse_number(rest.substr(1), a.nonce)) return false;
  }
  *this = a;
  return true;
}

void entity_addr_t::encode(vesk::buffer::list& bl) const {
  // The marker stands outside the versioned struct, since decode must read it before it knows
  // which form follows.
  vesk::encode(uint8_t{1}, bl);
  ENCODE_START(1, 1, bl);
  vesk::encode(type, bl);
  vesk::encode(nonce, bl);
  // The socket address as held: nothing for a record without one, the
  // family's own size for IPv4 and IPv6, and the whole union for a family
  // this system does not know (so that it travels unchanged).
  uint32_t elen = get_sockaddr_len();
  if (elen == 0) {
    static const char zero[sizeof(u)] = {};
    if (std::memcmp(&u, zero, sizeof(u)) != 0) elen = sizeof(u);
  }
  vesk::encode(elen, bl);
  if (elen) {
    // The family goes through the encoder for a fixed byte order; the bytes after it are copied as
    // held, with the port still in network order.
    vesk::encode(static_cast<uint16_t>(get_family()), bl);
    bl.append(reinterpret_cast<const char*>(&u.sa) + sizeof(u.sa.sa_family),
              elen - sizeof(u.sa.sa_family));
  }
  ENCODE_FINISH(bl);
}

void entity_addr_t::decode(vesk::buffer::list::const_iterator& bl) {
  // A record decoded into again must not keep bytes of its former address.
  std::memset(&u, 0, sizeof(u));
  uint8_t marker;
  vesk::decode(marker, bl);
  if (marker == 0) {
    bl += 3;  // u8 and u16 of no meaning
    vesk::decode(nonce, bl);
    // All 128 bytes are consumed whatever the family, which leaves the iterator at the end of the
    // legacy record.
    char storage[128];
    bl.copy(sizeof(storage), storage);
    uint16_t family;
    std::memcpy(&family, storage, 2);
    family = boost::endian::big_to_native(family);
    switch (family) {
      case AF_INET:
        std::memcpy(&u, storage, sizeof(sockaddr_in));
        // The copy brought in the big-endian family, so it is overwritten with the native value.
        u.sa.sa_family = AF_INET;
        type = TYPE_LEGACY;
        break;
      case AF_INET6:
        std::memcpy(&u, storage, sizeof(sockaddr_in6));
        u.sa.sa_family = AF_INET6;
        type = TYPE_LEGACY;
        break;
      default:
        // Family 0, or one this system does not know: no address.
        type = TYPE_NONE;
        break;
    }
    return;
  }
  if (marker != 1) throw vesk::buffer::malformed_input("entity_addr_t marker != 1");
  DECODE_START(1, bl);
  vesk::decode(type, bl);
  vesk::decode(nonce, bl);
  uint32_t elen;
  vesk::decode(elen, bl);
  if (elen) {
    // Without this check the subtraction below would wrap: an elen of 1 would give 4294967295.
    if (elen < sizeof(u.sa.sa_family)) {
      throw vesk::buffer::malformed_input("elen smaller than family len");
    }
    uint16_t family;
    vesk::decode(family, bl);
    uint32_t rest = elen - sizeof(u.sa.sa_family);
    // A shorter address is accepted, and the bytes it does not supply stay zero from the clearing
    // above.
    uint32_t room = (family == AF_INET ? sizeof(sockaddr_in) : sizeof(u)) - sizeof(u.sa.sa_family);
    if (rest > room) throw vesk::buffer::malformed_input("elen exceeds sockaddr len");
    u.sa.sa_family = family;
    bl.copy(rest, reinterpret_cast<char*>(&u.sa) + sizeof(u.sa.sa_family));
  }
  DECODE_FINISH(bl);
}

std::ostream& operator<<(std::ostream& out, const entity_addr_t& a) {
  // Both conditions are needed: a TYPE_LEGACY record without an address prints "-/0" instead.
  if (a.type == entity_addr_t::TYPE_NONE && a.get_family() == 0) return out << '-';
  return out << a.get_sockaddr() << '/' << a.nonce;
}

std::size_t std::hash<entity_addr_t>::operator()(const entity_addr_t& a) const noexcept {
  std::string_view bytes(reinterpret_cast<const char*>(&a.u), sizeof(a.u));
  // Type and nonce occupy separate halves of a 64-bit value: type 1 with nonce 12 gives
  // 0x10000000c.
  return std::hash<std::string_view>{}(bytes) ^ (std::size_t{a.type} << 32 | a.nonce);
}

void entity_addrvec_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(v, bl);
  ENCODE_FINISH(bl);
}

void entity_addrvec_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(v, bl);
  DECODE_FINISH(bl);
}

std::ostream& operator<<(std::ostream& out, const entity_addrvec_t& av) {
  if (av.v.size() == 1) return out << av.v.front();
  out << '[';
  for (std::size_t i = 0; i < av.v.size(); ++i) {
    if (i) out << ',';
    out << av.v[i];
  }
  return out << ']';
}

// The pair has no version frame of its own, so decode must read the fields in exactly this order.
void entity_inst_t::encode(vesk::buffer::list& bl) const {
  vesk::encode(name, bl);
  addr.encode(bl);
}

void entity_inst_t::decode(vesk::buffer::list::const_iterator& bl) {
  vesk::decode(name, bl);
  addr.decode(bl);
}

std::ostream& operator<<(std::ostream& out, const entity_inst_t& i) {
  return out << i.name << ' ' << i.addr;
}
