// A set of values kept as disjoint, non-adjacent half-open runs [start,
// start + len), ordered by start. Used for snapshot ids, where removals come in
// long runs.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <utility>

#include "include/encoding.h"
#include "include/vesk_assert.h"

template <typename T, template <typename, typename, typename...> class C = std::map>
class interval_set {
 public:
  using map_t = C<T, T>;
  using const_iterator = typename map_t::const_iterator;

  interval_set() = default;

  bool empty() const noexcept { return m.empty(); }
  std::size_t num_intervals() const noexcept { return m.size(); }
  // Number of values in the set.
  uint64_t size() const noexcept { return _size; }
  const_iterator begin() const noexcept { return m.begin(); }
  const_iterator end() const noexcept { return m.end(); }
  void clear() noexcept {
    m.clear();
    _size = 0;
  }
  const map_t& get_map() const noexcept { return m; }

  // Returns whether v is in the set.
  bool contains(T v) const {
    auto p = find_le(v);
    return p != m.end() && uint64_t(v) < uint64_t(p->first) + uint64_t(p->second);
  }
  // Returns whether every value of [start, start + len) is in the set.
  bool contains(T start, T len) const {
    auto p = find_le(start);
    return p != m.end() &&
           uint64_t(start) + uint64_t(len) <= uint64_t(p->first) + uint64_t(p->second);
  }

  // Adds [start, start + len), merging with runs it overlaps or touches.
  // Requires len > 0 and no wrap past the largest value.
  void union_insert(T start, T len) {
    vesk_assert(uint64_t(len) > 0);
    uint64_t s = start, e = uint64_t(start) + uint64_t(len);
    vesk_assert(e > s);
    auto p = find_le(start);
    if (p == m.end()) p = m.begin();
    while (p != m.end() && uint64_t(p->first) <= e) {
      const uint64_t ps = p->first, pe = ps + uint64_t(p->second);
      if (pe < s) {
        ++p;
        continue;
      }
      s = std::min(s, ps);
      e = std::max(e, pe);
      _size -= pe - ps;
      p = m.erase(p);
    }
    m.emplace(T(s), T(e - s));
    _size += e - s;
  }
  void insert(T v) { union_insert(v, T(1)); }

  // Adds every run of o.
  void union_of(const interval_set& o) {
    for (const auto& [s, l] : o.m) union_insert(s, l);
  }

  // Removes [start, start + len) as far as it is in the set.
  void subtract(T start, T len) {
    if (uint64_t(len) == 0) return;
    const uint64_t s = start, e = uint64_t(start) + uint64_t(len);
    auto p = find_le(start);
    if (p == m.end()) p = m.begin();
    while (p != m.end() && uint64_t(p->first) < e) {
      const uint64_t ps = p->first, pe = ps + uint64_t(p->second);
      if (pe <= s) {
        ++p;
        continue;
      }
      // Flat maps invalidate iterators on insertion: look the next run up
      // again after changing the map.
      m.erase(p);
      _size -= pe - ps;
      if (ps < s) {
        m.emplace(T(ps), T(s - ps));
        _size += s - ps;
      }
      if (pe > e) {
        m.emplace(T(e), T(pe - e));
        _size += pe - e;
        break;
      }
      p = m.lower_bound(T(s));
    }
  }
  // Removes every run of o as far as it is in the set.
  void subtract(const interval_set& o) {
    for (const auto& [s, l] : o.m) subtract(s, l);
  }

  friend bool operator==(const interval_set& a, const interval_set& b) {
    return a._size == b._size && a.m.size() == b.m.size() &&
           std::equal(a.m.begin(), a.m.end(), b.m.begin(),
                      [](const auto& x, const auto& y) {
                        return x.first == y.first && x.second == y.second;
                      });
  }

  // interval_set := u32 count, count times (start, len) as two u64
  void encode(vesk::buffer::list& bl) const {
    vesk::encode(static_cast<uint32_t>(m.size()), bl);
    for (const auto& [s, l] : m) {
      vesk::encode(uint64_t(s), bl);
      vesk::encode(uint64_t(l), bl);
    }
  }
  // Throws malformed_input for runs that are empty, wrap, overlap, touch or
  // come out of order: only what encode writes is accepted.
  void decode(vesk::buffer::list::const_iterator& p) {
    uint32_t n;
    vesk::decode(n, p);
    vesk::check_decode_count(n, p.get_remaining(), 16);
    map_t nm;
    uint64_t total = 0, prev_end = 0;
    bool first = true;
    while (n--) {
      uint64_t s, l;
      vesk::decode(s, p);
      vesk::decode(l, p);
      if (l == 0 || s + l < s || (!first && s <= prev_end)) {
        throw vesk::buffer::malformed_input("interval_set: bad run");
      }
      first = false;
      prev_end = s + l;
      total += l;
      nm.emplace_hint(nm.end(), T(s), T(l));
    }
    m.swap(nm);
    _size = total;
  }

 private:
  // The run starting at or before v, or end().
  const_iterator find_le(T v) const {
    auto p = m.upper_bound(v);
    if (p == m.begin()) return m.end();
    return --p;
  }
  typename map_t::iterator find_le(T v) {
    auto p = m.upper_bound(v);
    if (p == m.begin()) return m.end();
    return --p;
  }

  map_t m;
  uint64_t _size = 0;
};

// "[" start "~" len "," ... "]"
template <typename T, template <typename, typename, typename...> class C>
std::ostream& operator<<(std::ostream& out, const interval_set<T, C>& s) {
  out << "[";
  bool first = true;
  for (const auto& [a, l] : s) {
    if (!first) out << ",";
    first = false;
    out << uint64_t(a) << "~" << uint64_t(l);
  }
  return out << "]";
}
