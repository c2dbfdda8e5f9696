/*
 * Implements an object id's total order, its text and wire forms, and its hash. cmp reads the
 * bit-reversed hash cache, so the paths that take in a hash (the constructor, which parse also
 * uses, and decode) go through set_hash. to_str and parse mirror each other field by field, as do
 * encode and decode, so a change to one side needs the matching change on the other.
 */
#include "common/hobject.h"

#include <charconv>
#include <ostream>

#include <fmt/format.h>

#include "include/vesk_assert.h"

hobject_t::hobject_t(object_t o, const std::string& k, snapid_t s, uint32_t h, int64_t p,
                     std::string ns)
    : oid(std::move(o)), snap(s), pool(p), name_space(std::move(ns)) {
  set_hash(h);
  // Needs oid already set, as the initializer list does: set_key compares k with the name.
  set_key(k);
}

bool hobject_t::is_max() const {
  vesk_assert(!max || (*this == hobject_t(hobject_t::get_max())));
  return max;
}

bool hobject_t::is_min() const noexcept {
  // max must be tested too, because the maximum id equals the minimum in the other fields.
  return !max && snap == 0 && hash == 0 && pool == std::numeric_limits<int64_t>::min() &&
         oid.name.empty() && key.empty() && name_space.empty();
}

void hobject_t::swap(hobject_t& o) noexcept {
  std::swap(*this, o);
}

int cmp(const hobject_t& l, const hobject_t& r) noexcept {
  if (l.max != r.max) return l.max ? 1 : -1;
  if (l.pool != r.pool) return l.pool < r.pool ? -1 : 1;
  // Hashes 1 and 2 reverse to 0x80000000 and 0x40000000, so the object with hash 2 comes first.
  if (l.bit_reversed_hash != r.bit_reversed_hash) {
    return l.bit_reversed_hash < r.bit_reversed_hash ? -1 : 1;
  }
  if (int c = l.name_space.compare(r.name_space); c != 0) return c < 0 ? -1 : 1;
  if (int c = l.get_effective_key().compare(r.get_effective_key()); c != 0) return c < 0 ? -1 : 1;
  // Separates ids that share an effective key, such as name "a" with key "b" and name "b" with no
  // key.
  if (int c = l.oid.name.compare(r.oid.name); c != 0) return c < 0 ? -1 : 1;
  if (l.snap != r.snap) return l.snap < r.snap ? -1 : 1;
  return 0;
}

// ---- text form ----------------------------------------------------------------
//
// pool ":" hash ":" namespace ":" key ":" name ":" snap, with pool in signed
// decimal, hash as 8 lower-case hex digits, snap as the snapid printer writes
// it, and '%', ':' and bytes outside printable ASCII in the strings written as
// "%" and two hex digits. The maximum id is "MAX".

namespace {

void append_escaped(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (c == '%' || c == ':' || c < 0x20 || c >= 0x7f) {
      fmt::format_to(std::back_inserter(out), "%{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie within s: for "%41" i + 2 is 2 and the size 3, while "%4" is refused.
    if (i + 2 >= s.size()) return false;
    int hi = hex_digit(s[i + 1]);
    int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

template <class T>
bool parse_int(std::string_view s, T& v, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed, so "12x" fails, as does a number too large for T.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// For example, pool 3, hash 0x1f, no namespace or key, name "a:b" and the head snapshot give
// "3:0000001f:::a%3ab:head".
std::string hobject_t::to_str() const {
  if (max) return "MAX";
  std::string out = fmt::format("{}:{:08x}:", pool, hash);
  append_escaped(out, name_space);
  out.push_back(':');
  append_escaped(out, key);
  out.push_back(':');
  append_escaped(out, oid.name);
  out.push_back(':');
  if (snap == VESK_NOSNAP) {
    out += "head";
  } else if (snap == VESK_SNAPDIR) {
    out += "snapdir";
  } else {
    // Hexadecimal without a prefix, so snapshot 26 is "1a". "head" and "snapdir" cannot be
    // mistaken for numbers, since h and s are not hex digits.
    fmt::format_to(std::back_inserter(out), "{:x}", snap.val);
  }
  return out;
}

bool hobject_t::parse(std::string_view s) {
  if (s == "MAX") {
    *this = get_max();
    return true;
  }
  std::string_view part[6];
  // Splits at the first five colons. Those inside strings were escaped, so a surplus colon ends up
  // in the last part, which then fails to parse as a snapshot.
  for (int i = 0; i < 5; ++i) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    part[i] = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  part[5] = s;
  int64_t p;
  uint32_t h;
  if (!parse_int(part[0], p) || part[1].size() != 8 || !parse_int(part[1], h, 16)) return false;
  std::string ns, k, name;
  if (!unescape(part[2], ns) || !unescape(part[3], k) || !unescape(part[4], name)) return false;
  uint64_t sn;
  if (part[5] == "head") {
    sn = VESK_NOSNAP;
  } else if (part[5] == "snapdir") {
    sn = VESK_SNAPDIR;
  } else if (!parse_int(part[5], sn, 16)) {
    return false;
  }
  // A key equal to the name is never written; accepting one would make an id
  // that differs from the one printed.
  if (!k.empty() && k == name) return false;
  *this = hobject_t(object_t(std::move(name)), k, sn, h, p, std::move(ns));
  return true;
}

std::ostream& operator<<(std::ostream& out, const hobject_t& o) {
  return out << o.to_str();
}

// ---- wire form ----------------------------------------------------------------

void hobject_t::encode(vesk::buffer::list& bl) const {
  // The reversed hashes are not written; decode derives them again from hash.
  ENCODE_START(1, 1, bl);
  vesk::encode(oid, bl);
  vesk::encode(key, bl);
  vesk::encode(snap, bl);
  vesk::encode(hash, bl);
  vesk::encode(max, bl);
  vesk::encode(pool, bl);
  vesk::encode(name_space, bl);
  ENCODE_FINISH(bl);
}

void hobject_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(oid, bl);
  vesk::decode(key, bl);
  vesk::decode(snap, bl);
  // Read into a local so that set_hash updates the caches along with the hash.
  uint32_t h;
  vesk::decode(h, bl);
  set_hash(h);
  vesk::decode(max, bl);
  vesk::decode(pool, bl);
  vesk::decode(name_space, bl);
  DECODE_FINISH(bl);
  // Restores the rule that a key equal to the name is stored empty. parse refuses such input,
  // whereas here it is accepted and normalized.
  if (key == oid.name) key.clear();
  // Only the maximum id itself may carry the flag: anything else would break
  // is_max's contract for every later user of this id.
  if (max && !(*this == get_max())) {
    throw vesk::buffer::malformed_input("hobject_t with max set is not the maximum id");
  }
}

// Uses the stored key, as operator== does, not the effective one. max is left out, so the minimum
// and maximum ids share a hash value and equality tells them apart.
std::size_t std::hash<hobject_t>::operator()(const hobject_t& o) const noexcept {
  std::size_t h = std::hash<std::string>{}(o.oid.name);
  h ^= std::hash<std::string>{}(o.get_key()) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(o.name_space) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= (std::size_t{o.get_hash()} << 32) ^ o.snap.val ^ static_cast<std::size_t>(o.pool);
  return h;
}
