// Little-endian encoding of values into buffer lists, and decoding back.
//
// Primitive layouts (every wire format of the system):
//   integers      little-endian, exactly their width; bool and uint8 one byte
//   std::string   u32 length, then the bytes
//   sequences     u32 count, then the elements; std::pair: first, then second
//   optionals     u8 presence flag (1 present, 0 absent), then the value
//   buffer::list  u32 length, then the bytes
//   maps, sets    u32 count, then the elements (pairs for maps) in order
//
// Two kinds of record codecs plug in:
//  - Compact records declare DENC(Type, v, p) { ... } in the class body: one
//    function describes the fields for sizing, encoding into reserved
//    contiguous space and decoding from one contiguous span, optionally framed
//    with DENC_START / DENC_FINISH. They are always decoded from a contiguous
//    view of the rest of the input.
//  - Other records have members `void encode(buffer::list&) const` (or
//    `encode(buffer::list&, uint64_t features) const`) and
//    `void decode(buffer::list::const_iterator&)`, optionally framed with
//    ENCODE_START / ENCODE_FINISH and DECODE_START / DECODE_FINISH.
// Any other type gets a codec by specialising vesk::denc_traits. Containers
// work with every element type that has a codec.
//
// Call the functions qualified (vesk::encode, vesk::decode, vesk::denc):
// argument-dependent lookup does not reach this namespace from buffer types.
//
// Decoders treat input as hostile: counts and lengths are checked against the
// bytes that remain before anything is allocated. Running out of input throws
// buffer::end_of_buffer, inconsistent framing buffer::malformed_input.
#pragma once

#include <linux/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/optional.hpp>

#include "include/buffer.h"

namespace vesk {

// Codec description of T. A specialisation sets `supported` and provides:
//   need_contiguous  decode only from one contiguous span
//   fixed_size       encoded size when it never varies, else 0
//   min_size         a lower bound of the encoded size (for count checks)
//   bound_encode(const T&, size_t&)   adds an upper bound of the size
//   encode(const T&, buffer::list::contiguous_appender&)
//   decode(T&, buffer::ptr::const_iterator&)
//   decode(T&, buffer::list::const_iterator&)   unless need_contiguous
template <class T>
struct denc_traits {
  static constexpr bool supported = false;
};

template <class T>
concept denc_supported = denc_traits<T>::supported;

namespace detail {

template <class>
inline constexpr bool always_false = false;

template <class T>
concept member_encode_features =
    requires(const T& t, buffer::list& bl, uint64_t f) { t.encode(bl, f); };
template <class T>
concept member_encode = requires(const T& t, buffer::list& bl) { t.encode(bl); };
template <class T>
concept member_decode = requires(T& t, buffer::list::const_iterator& p) { t.decode(p); };
// A compact record (declared with DENC).
template <class T>
concept member_denc = requires(const T& c, T& m, std::size_t& s,
                               buffer::list::contiguous_appender& a,
                               buffer::ptr::const_iterator& p) {
  c.bound_encode(s);
  c.encode(a);
  m.decode(p);
};

template <class T>
constexpr std::size_t min_size_of() {
  if constexpr (denc_supported<T>) {
    return denc_traits<T>::min_size;
  } else {
    return 1;  // every record with its own codec writes at least one byte
  }
}

}  // namespace detail

// Throws end_of_buffer when count elements of at least min_elem_size bytes
// each cannot fit in the remaining bytes: such an input would run out anyway,
// and failing first keeps a hostile count from driving an allocation.
inline void check_decode_count(uint64_t count, std::size_t remaining,
                               std::size_t min_elem_size) {
  if (min_elem_size > 0 && count > remaining / min_elem_size) {
    throw buffer::end_of_buffer();
  }
}

// Number of elements to reserve for a decoded count that passed
// check_decode_count; capped so that the reservation never outgrows the input
// by more than a constant, whatever the element size.
template <class T>
std::size_t decode_reserve_count(uint64_t count) {
  constexpr std::size_t cap = std::max<std::size_t>(1, 65536 / sizeof(T));
  return static_cast<std::size_t>(std::min<uint64_t>(count, cap));
}

// ---- primitives -------------------------------------------------------------

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct denc_traits<T> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = sizeof(T);
  static constexpr std::size_t min_size = sizeof(T);
  static void bound_encode(const T&, std::size_t& p) { p += sizeof(T); }
  static void encode(const T& v, buffer::list::contiguous_appender& p) {
    T le = boost::endian::native_to_little(v);
    std::memcpy(p.get_pos_add(sizeof(T)), &le, sizeof(T));
  }
  template <class It>
  static void decode(T& v, It& p) {
    T le;
    p.copy(sizeof(T), reinterpret_cast<char*>(&le));
    v = boost::endian::little_to_native(le);
  }
};

template <>
struct denc_traits<bool> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = 1;
  static constexpr std::size_t min_size = 1;
  static void bound_encode(const bool&, std::size_t& p) { p += 1; }
  static void encode(const bool& v, buffer::list::contiguous_appender& p) {
    *p.get_pos_add(1) = v ? 1 : 0;
  }
  template <class It>
  static void decode(bool& v, It& p) {
    char c;
    p.copy(1, &c);
    v = c != 0;
  }
};

template <>
struct denc_traits<std::string> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 4;
  static void bound_encode(const std::string& v, std::size_t& p) { p += 4 + v.size(); }
  static void encode(const std::string& v, buffer::list::contiguous_appender& p) {
    denc_traits<uint32_t>::encode(static_cast<uint32_t>(v.size()), p);
    p.append(v.data(), v.size());
  }
  static void decode(std::string& v, buffer::ptr::const_iterator& p) {
    uint32_t len;
    denc_traits<uint32_t>::decode(len, p);
    const char* d = p.get_pos_add(len);
    v.assign(d, len);
  }
  static void decode(std::string& v, buffer::list::const_iterator& p) {
    uint32_t len;
    denc_traits<uint32_t>::decode(len, p);
    if (len > p.get_remaining()) throw buffer::end_of_buffer();
    v.clear();
    p.copy(len, v);
  }
};

// Encoding only: the same bytes as a std::string.
template <>
struct denc_traits<std::string_view> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 4;
  static void bound_encode(const std::string_view& v, std::size_t& p) { p += 4 + v.size(); }
  static void encode(const std::string_view& v, buffer::list::contiguous_appender& p) {
    denc_traits<uint32_t>::encode(static_cast<uint32_t>(v.size()), p);
    p.append(v.data(), v.size());
  }
};

// A list value: small ones are copied into the encoding, larger ones shared.
template <>
struct denc_traits<buffer::list> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = false;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 4;
  // Lists up to this size are copied rather than shared.
  static constexpr unsigned inline_max = 128;
  static void bound_encode(const buffer::list& v, std::size_t& p) {
    p += 4 + (v.length() <= inline_max ? v.length() : 0);
  }
  static void encode(const buffer::list& v, buffer::list::contiguous_appender& p) {
    denc_traits<uint32_t>::encode(v.length(), p);
    if (v.length() <= inline_max) {
      for (const buffer::ptr& b : v.buffers()) p.append(b.c_str(), b.length());
    } else {
      p.append(v);
    }
  }
  static void decode(buffer::list& v, buffer::ptr::const_iterator& p) {
    uint32_t len;
    denc_traits<uint32_t>::decode(len, p);
    buffer::ptr seg = p.get_ptr(len);
    v.clear();
    v.push_back(std::move(seg));
  }
  static void decode(buffer::list& v, buffer::list::const_iterator& p) {
    uint32_t len;
    denc_traits<uint32_t>::decode(len, p);
    if (len > p.get_remaining()) throw buffer::end_of_buffer();
    v.clear();
    p.copy(len, v);
  }
};

// ---- composites ---------------------------------------------------------------

template <class A, class B>
  requires(denc_supported<A> && denc_supported<B>)
struct denc_traits<std::pair<A, B>> {
  using ta = denc_traits<A>;
  using tb = denc_traits<B>;
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = ta::need_contiguous || tb::need_contiguous;
  static constexpr std::size_t fixed_size =
      (ta::fixed_size && tb::fixed_size) ? ta::fixed_size + tb::fixed_size : 0;
  static constexpr std::size_t min_size = ta::min_size + tb::min_size;
  static void bound_encode(const std::pair<A, B>& v, std::size_t& p) {
    ta::bound_encode(v.first, p);
    tb::bound_encode(v.second, p);
  }
  static void encode(const std::pair<A, B>& v, buffer::list::contiguous_appender& p) {
    ta::encode(v.first, p);
    tb::encode(v.second, p);
  }
  template <class It>
  static void decode(std::pair<A, B>& v, It& p) {
    ta::decode(v.first, p);
    tb::decode(v.second, p);
  }
};

namespace detail {

template <class Opt, class T>
struct optional_denc {
  using te = denc_traits<T>;
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = te::need_contiguous;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 1;
  static void bound_encode(const Opt& v, std::size_t& p) {
    p += 1;
    if (v) te::bound_encode(*v, p);
  }
  static void encode(const Opt& v, buffer::list::contiguous_appender& p) {
    *p.get_pos_add(1) = v ? 1 : 0;
    if (v) te::encode(*v, p);
  }
  template <class It>
  static void decode(Opt& v, It& p) {
    bool present;
    denc_traits<bool>::decode(present, p);
    if (present) {
      v.emplace();
      te::decode(*v, p);
    } else {
      v.reset();
    }
  }
};

// Upper bound of a u32 count followed by the elements, for any container
// whose elements all use the codec E.
template <class E, class C>
void counted_bound(const C& v, std::size_t& p) {
  p += 4;
  if constexpr (E::fixed_size > 0) {
    p += E::fixed_size * v.size();
  } else {
    for (const auto& e : v) E::bound_encode(e, p);
  }
}

// Sequences decode by appending in order.
template <class C>
struct sequence_denc {
  using T = typename C::value_type;
  using te = denc_traits<T>;
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = te::need_contiguous;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 4;
  static void bound_encode(const C& v, std::size_t& p) { counted_bound<te>(v, p); }
  static void encode(const C& v, buffer::list::contiguous_appender& p) {
    denc_traits<uint32_t>::encode(static_cast<uint32_t>(v.size()), p);
    for (const auto& e : v) te::encode(e, p);
  }
  template <class It>
  static void decode(C& v, It& p) {
    uint32_t n;
    denc_traits<uint32_t>::decode(n, p);
    decode_nohead(n, v, p);
  }
  template <class It>
  static void decode_nohead(uint32_t n, C& v, It& p) {
    check_decode_count(n, p.get_remaining(), te::min_size);
    v.clear();
    if constexpr (requires { v.reserve(std::size_t{}); }) {
      v.reserve(decode_reserve_count<T>(n));
    }
    while (n--) {
      v.emplace_back();
      te::decode(v.back(), p);
    }
  }
};

// Sets and maps decode by inserting with the end as hint: sorted input is
// appended, anything else finds its place, and a repeated key is dropped
// (kept in input order among equals for multi-containers).
template <class C, class E>
struct associative_denc {
  using te = denc_traits<E>;
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = te::need_contiguous;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 4;
  static void bound_encode(const C& v, std::size_t& p) { counted_bound<te>(v, p); }
  static void encode(const C& v, buffer::list::contiguous_appender& p) {
    denc_traits<uint32_t>::encode(static_cast<uint32_t>(v.size()), p);
    for (const auto& e : v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e)>, E>) {
        te::encode(e, p);
      } else {  // a map's pair<const K, V>
        denc_traits<typename E::first_type>::encode(e.first, p);
        denc_traits<typename E::second_type>::encode(e.second, p);
      }
    }
  }
  template <class It>
  static void decode(C& v, It& p) {
    uint32_t n;
    denc_traits<uint32_t>::decode(n, p);
    check_decode_count(n, p.get_remaining(), te::min_size);
    v.clear();
    if constexpr (requires { v.reserve(std::size_t{}); }) {
      v.reserve(decode_reserve_count<E>(n));
    }
    while (n--) {
      E e;
      te::decode(e, p);
      v.emplace_hint(v.end(), std::move(e));
    }
  }
};

template <class C, class K, class V>
struct map_denc : associative_denc<C, std::pair<K, V>> {
  static void bound_encode(const C& v, std::size_t& p) {
    using tk = denc_traits<K>;
    using tv = denc_traits<V>;
    p += 4;
    if constexpr (tk::fixed_size > 0 && tv::fixed_size > 0) {
      p += (tk::fixed_size + tv::fixed_size) * v.size();
    } else {
      for (const auto& e : v) {
        tk::bound_encode(e.first, p);
        tv::bound_encode(e.second, p);
      }
    }
  }
};

}  // namespace detail

template <class T>
  requires denc_supported<T>
struct denc_traits<std::optional<T>> : detail::optional_denc<std::optional<T>, T> {};
template <class T>
  requires denc_supported<T>
struct denc_traits<boost::optional<T>> : detail::optional_denc<boost::optional<T>, T> {};

template <class T, class A>
  requires denc_supported<T>
struct denc_traits<std::vector<T, A>> : detail::sequence_denc<std::vector<T, A>> {};
template <class T, class A>
  requires denc_supported<T>
struct denc_traits<std::list<T, A>> : detail::sequence_denc<std::list<T, A>> {};
template <class T, class A>
  requires denc_supported<T>
struct denc_traits<std::deque<T, A>> : detail::sequence_denc<std::deque<T, A>> {};
template <class T, std::size_t N>
  requires denc_supported<T>
struct denc_traits<boost::container::small_vector<T, N>>
    : detail::sequence_denc<boost::container::small_vector<T, N>> {};

template <class T, class C, class A>
  requires denc_supported<T>
struct denc_traits<std::set<T, C, A>> : detail::associative_denc<std::set<T, C, A>, T> {};
template <class T, class C, class A>
  requires denc_supported<T>
struct denc_traits<boost::container::flat_set<T, C, A>>
    : detail::associative_denc<boost::container::flat_set<T, C, A>, T> {};

template <class K, class V, class C, class A>
  requires(denc_supported<K> && denc_supported<V>)
struct denc_traits<std::map<K, V, C, A>> : detail::map_denc<std::map<K, V, C, A>, K, V> {};
template <class K, class V, class C, class A>
  requires(denc_supported<K> && denc_supported<V>)
struct denc_traits<std::multimap<K, V, C, A>>
    : detail::map_denc<std::multimap<K, V, C, A>, K, V> {};
template <class K, class V, class C, class A>
  requires(denc_supported<K> && denc_supported<V>)
struct denc_traits<boost::container::flat_map<K, V, C, A>>
    : detail::map_denc<boost::container::flat_map<K, V, C, A>, K, V> {};

// Compact records declared with DENC.
template <class T>
  requires detail::member_denc<T>
struct denc_traits<T> {
  static constexpr bool supported = true;
  static constexpr bool need_contiguous = true;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 1;
  static void bound_encode(const T& v, std::size_t& p) { v.bound_encode(p); }
  static void encode(const T& v, buffer::list::contiguous_appender& p) { v.encode(p); }
  static void decode(T& v, buffer::ptr::const_iterator& p) { v.decode(p); }
};

// ---- the encode and decode entry points -------------------------------------

// Codecs for containers of records that have only list-based members.
template <class T>
struct legacy_codec {
  static constexpr bool supported = false;
};

template <class T>
void encode(const T& v, buffer::list& bl, uint64_t features = 0);
template <class T>
void decode(T& v, buffer::list::const_iterator& p);

namespace detail {

// Decodes v from one contiguous span holding the rest of the input (shared
// when the rest lies in one segment, else gathered), then moves p past what
// was consumed.
template <class T>
void decode_contiguous(T& v, buffer::list::const_iterator& p) {
  using tr = denc_traits<T>;
  if (p.in_last_segment()) {
    const buffer::ptr& seg = p.current_node();
    buffer::ptr::const_iterator cp(&seg, p.current_node_offset());
    std::size_t at = cp.get_offset();
    tr::decode(v, cp);
    p += cp.get_offset() - at;
  } else {
    buffer::ptr tmp;
    auto t = p;
    t.copy_shallow(p.get_remaining(), tmp);
    buffer::ptr::const_iterator cp = tmp.cbegin();
    tr::decode(v, cp);
    p += cp.get_offset();
  }
}

template <class C>
struct legacy_sequence {
  using T = typename C::value_type;
  static constexpr bool supported = true;
  static void encode(const C& v, buffer::list& bl, uint64_t features) {
    vesk::encode(static_cast<uint32_t>(v.size()), bl);
    for (const auto& e : v) vesk::encode(e, bl, features);
  }
  static void decode(C& v, buffer::list::const_iterator& p) {
    uint32_t n;
    vesk::decode(n, p);
    decode_nohead(n, v, p);
  }
  static void decode_nohead(uint32_t n, C& v, buffer::list::const_iterator& p) {
    check_decode_count(n, p.get_remaining(), min_size_of<T>());
    v.clear();
    if constexpr (requires { v.reserve(std::size_t{}); }) {
      v.reserve(decode_reserve_count<T>(n));
    }
    while (n--) {
      v.emplace_back();
      vesk::decode(v.back(), p);
    }
  }
};

template <class C, class K, class V>
struct legacy_map {
  static constexpr bool supported = true;
  static void encode(const C& v, buffer::list& bl, uint64_t features) {
    vesk::encode(static_cast<uint32_t>(v.size()), bl);
    for (const auto& [k, val] : v) {
      vesk::encode(k, bl, features);
      vesk::encode(val, bl, features);
    }
  }
  static void decode(C& v, buffer::list::const_iterator& p) {
    uint32_t n;
    vesk::decode(n, p);
    check_decode_count(n, p.get_remaining(), min_size_of<K>() + min_size_of<V>());
    v.clear();
    while (n--) {
      std::pair<K, V> e;
      vesk::decode(e.first, p);
      vesk::decode(e.second, p);
      v.emplace_hint(v.end(), std::move(e));
    }
  }
};

template <class C, class T>
struct legacy_set {
  static constexpr bool supported = true;
  static void encode(const C& v, buffer::list& bl, uint64_t features) {
    vesk::encode(static_cast<uint32_t>(v.size()), bl);
    for (const auto& e : v) vesk::encode(e, bl, features);
  }
  static void decode(C& v, buffer::list::const_iterator& p) {
    uint32_t n;
    vesk::decode(n, p);
    check_decode_count(n, p.get_remaining(), min_size_of<T>());
    v.clear();
    while (n--) {
      T e;
      vesk::decode(e, p);
      v.emplace_hint(v.end(), std::move(e));
    }
  }
};

template <class T>
concept encodable = denc_supported<T> || member_encode<T> || member_encode_features<T> ||
                    legacy_codec<T>::supported;

}  // namespace detail

template <class T, class A>
  requires(!denc_supported<T>)
struct legacy_codec<std::vector<T, A>> : detail::legacy_sequence<std::vector<T, A>> {};
template <class T, class A>
  requires(!denc_supported<T>)
struct legacy_codec<std::list<T, A>> : detail::legacy_sequence<std::list<T, A>> {};
template <class T, std::size_t N>
  requires(!denc_supported<T>)
struct legacy_codec<boost::container::small_vector<T, N>>
    : detail::legacy_sequence<boost::container::small_vector<T, N>> {};
template <class K, class V, class C, class A>
  requires(!denc_supported<K> || !denc_supported<V>)
struct legacy_codec<std::map<K, V, C, A>> : detail::legacy_map<std::map<K, V, C, A>, K, V> {};
template <class K, class V, class C, class A>
  requires(!denc_supported<K> || !denc_supported<V>)
struct legacy_codec<std::multimap<K, V, C, A>>
    : detail::legacy_map<std::multimap<K, V, C, A>, K, V> {};
template <class K, class V, class C, class A>
  requires(!denc_supported<K> || !denc_supported<V>)
struct legacy_codec<boost::container::flat_map<K, V, C, A>>
    : detail::legacy_map<boost::container::flat_map<K, V, C, A>, K, V> {};
template <class T, class C, class A>
  requires(!denc_supported<T>)
struct legacy_codec<std::set<T, C, A>> : detail::legacy_set<std::set<T, C, A>, T> {};
template <class T, class C, class A>
  requires(!denc_supported<T>)
struct legacy_codec<boost::container::flat_set<T, C, A>>
    : detail::legacy_set<boost::container::flat_set<T, C, A>, T> {};
template <class A, class B>
  requires(!denc_supported<A> || !denc_supported<B>)
struct legacy_codec<std::pair<A, B>> {
  static constexpr bool supported = true;
  static void encode(const std::pair<A, B>& v, buffer::list& bl, uint64_t features) {
    vesk::encode(v.first, bl, features);
    vesk::encode(v.second, bl, features);
  }
  static void decode(std::pair<A, B>& v, buffer::list::const_iterator& p) {
    vesk::decode(v.first, p);
    vesk::decode(v.second, p);
  }
};
template <class T>
  requires(!denc_supported<T>)
struct legacy_codec<std::optional<T>> {
  static constexpr bool supported = true;
  static void encode(const std::optional<T>& v, buffer::list& bl, uint64_t features) {
    vesk::encode(static_cast<bool>(v), bl);
    if (v) vesk::encode(*v, bl, features);
  }
  static void decode(std::optional<T>& v, buffer::list::const_iterator& p) {
    bool present;
    vesk::decode(present, p);
    if (present) {
      v.emplace();
      vesk::decode(*v, p);
    } else {
      v.reset();
    }
  }
};

// Appends the encoding of v to bl. features is passed to records whose
// encoder takes feature bits.
template <class T>
void encode(const T& v, buffer::list& bl, uint64_t features) {
  using tr = denc_traits<T>;
  if constexpr (tr::supported) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      T le = boost::endian::native_to_little(v);
      bl.append(reinterpret_cast<const char*>(&le), sizeof(T));
    } else {
      std::size_t len = 0;
      tr::bound_encode(v, len);
      auto a = bl.get_contiguous_appender(len, false);
      tr::encode(v, a);
    }
  } else if constexpr (detail::member_encode_features<T>) {
    v.encode(bl, features);
  } else if constexpr (detail::member_encode<T>) {
    v.encode(bl);
  } else if constexpr (legacy_codec<T>::supported) {
    legacy_codec<T>::encode(v, bl, features);
  } else {
    static_assert(detail::always_false<T>, "no encoder for this type");
  }
}

// Reads v at p and moves p past it.
template <class T>
void decode(T& v, buffer::list::const_iterator& p) {
  using tr = denc_traits<T>;
  if constexpr (tr::supported) {
    if constexpr (tr::fixed_size > 0 && !tr::need_contiguous) {
      tr::decode(v, p);
    } else {
      if (p.end()) throw buffer::end_of_buffer();
      if constexpr (tr::need_contiguous) {
        detail::decode_contiguous(v, p);
      } else {
        // A large remainder spread over segments is read field by field
        // rather than gathered.
        if (p.in_last_segment() || p.get_remaining() <= _page_size) {
          detail::decode_contiguous(v, p);
        } else {
          tr::decode(v, p);
        }
      }
    }
  } else if constexpr (detail::member_decode<T>) {
    v.decode(p);
  } else if constexpr (legacy_codec<T>::supported) {
    legacy_codec<T>::decode(v, p);
  } else {
    static_assert(detail::always_false<T>, "no decoder for this type");
  }
}

// The same through a mutable iterator.
template <class T>
void decode(T& v, buffer::list::iterator& p) {
  buffer::list::const_iterator cp(p);
  decode(v, cp);
  p += cp.get_off() - p.get_off();
}

// Reads v from a contiguous span (compact records and primitives).
template <class T>
  requires denc_supported<T>
void decode(T& v, buffer::ptr::const_iterator& p) {
  denc_traits<T>::decode(v, p);
}

// Reads n elements without a leading count into v. With n = 0 nothing is read
// and v is left as it was; otherwise v is cleared first.
template <class C>
void decode_nohead(std::size_t n, C& v, buffer::list::const_iterator& p) {
  if (n == 0) return;
  if (n > UINT32_MAX) throw buffer::end_of_buffer();
  using T = typename C::value_type;
  if constexpr (denc_supported<T>) {
    if constexpr (denc_traits<T>::need_contiguous) {
      if (p.end()) throw buffer::end_of_buffer();
      // Gather once, then read the elements from the contiguous span.
      buffer::ptr tmp;
      auto t = p;
      t.copy_shallow(p.get_remaining(), tmp);
      auto cp = tmp.cbegin();
      detail::sequence_denc<C>::decode_nohead(static_cast<uint32_t>(n), v, cp);
      p += cp.get_offset();
    } else {
      detail::sequence_denc<C>::decode_nohead(static_cast<uint32_t>(n), v, p);
    }
  } else {
    detail::legacy_sequence<C>::decode_nohead(static_cast<uint32_t>(n), v, p);
  }
}

// ---- compact records ----------------------------------------------------------

// Sizes, encodes or decodes v according to the kind of p; the building block
// of DENC bodies.
template <class T>
  requires denc_supported<T>
void denc(const T& v, std::size_t& p) {
  denc_traits<T>::bound_encode(v, p);
}
template <class T>
  requires denc_supported<T>
void denc(const T& v, buffer::list::contiguous_appender& p) {
  denc_traits<T>::encode(v, p);
}
template <class T>
  requires denc_supported<T>
void denc(T& v, buffer::ptr::const_iterator& p) {
  denc_traits<T>::decode(v, p);
}

}  // namespace vesk

// Declares the framing helpers of a compact record; DENC uses it.
// The framing is the 6-byte versioned header (u8 version, u8 compat, u32 body
// length). Decoding reads the header without checking it, reads the fields,
// fails when they ran past the body and skips what is left of it.
#define DENC_HELPERS                                                                  \
  static void _denc_start(std::size_t& p, __u8*, __u8*, char**, uint32_t*) { p += 6; } \
  static void _denc_finish(std::size_t&, __u8*, __u8*, char**, uint32_t*) {}          \
  static void _denc_start(::vesk::buffer::list::contiguous_appender& p, __u8* struct_v, \
                          __u8* struct_compat, char** len_pos, uint32_t* start_off) {  \
    ::vesk::denc(*struct_v, p);                                                       \
    ::vesk::denc(*struct_compat, p);                                                  \
    *len_pos = p.get_pos_add(4);                                                      \
    *start_off = static_cast<uint32_t>(p.get_logical_offset());                       \
  }                                                                                   \
  static void _denc_finish(::vesk::buffer::list::contiguous_appender& p, __u8*, __u8*, \
                           char** len_pos, uint32_t* start_off) {                     \
    uint32_t len = static_cast<uint32_t>(p.get_logical_offset()) - *start_off;        \
    len = ::boost::endian::native_to_little(len);                                     \
    std::memcpy(*len_pos, &len, 4);                                                   \
  }                                                                                   \
  static void _denc_start(vesk::buffer::ptr::const_iterator& p, __u8* struct_v,       \
                          __u8* struct_compat, char** start_pos, uint32_t* struct_len) { \
    ::vesk::denc(*struct_v, p);                                                       \
    ::vesk::denc(*struct_compat, p);                                                  \
    ::vesk::denc(*struct_len, p);                                                     \
    *start_pos = const_cast<char*>(p.get_pos());                                      \
  }                                                                                   \
  static void _denc_finish(vesk::buffer::ptr::const_iterator& p, __u8*, __u8*,        \
                           char** start_pos, uint32_t* struct_len) {                  \
    std::size_t used = static_cast<std::size_t>(p.get_pos() - *start_pos);           \
    if (used > *struct_len) {                                                         \
      throw ::vesk::buffer::malformed_input(__PRETTY_FUNCTION__);                     \
    }                                                                                 \
    if (used < *struct_len) p += *struct_len - used;                                  \
  }

// In a class body: DENC(Type, v, p) { ...fields via vesk::denc(v.field, p)... }
// gives Type its compact codec (bound_encode, encode, decode members).
#define DENC(Type, v, p)                                                                 \
  DENC_HELPERS                                                                           \
  void bound_encode(std::size_t& p) const { _denc_friend(*this, p); }                    \
  void encode(::vesk::buffer::list::contiguous_appender& p) const { _denc_friend(*this, p); } \
  void decode(::vesk::buffer::ptr::const_iterator& p) { _denc_friend(*this, p); }        \
  template <typename _T, typename _P>                                                    \
  friend std::enable_if_t<std::is_same_v<_T, Type> || std::is_same_v<_T, const Type>>     \
  _denc_friend(_T& v, _P& p)

#define DENC_START(v, compat, p)                                                   \
  __u8 struct_v = (v);                                                             \
  __u8 struct_compat = (compat);                                                   \
  char* _denc_pchar;                                                               \
  uint32_t _denc_u32;                                                              \
  _denc_start(p, &struct_v, &struct_compat, &_denc_pchar, &_denc_u32);             \
  do {
#define DENC_FINISH(p)                                                             \
  }                                                                                \
  while (false)                                                                    \
    ;                                                                              \
  _denc_finish(p, &struct_v, &struct_compat, &_denc_pchar, &_denc_u32)

namespace vesk::detail {
std::string decode_old_version_text(const char* func, unsigned v, unsigned compat);
std::string decode_past_end_text(const char* func);
}  // namespace vesk::detail

// Framing of records with list-based codecs: a 6-byte header (u8 version, u8
// compat, u32 body length) reserved before the body and filled after it.
#define ENCODE_START(v, compat, bl)                                                  \
  __u8 struct_v = (v);                                                               \
  __u8 struct_compat = (compat);                                                     \
  ::vesk::buffer::list::contiguous_filler struct_filler = (bl).append_hole(6);       \
  const unsigned struct_start = (bl).length();                                       \
  do {
#define ENCODE_FINISH(bl)                                                            \
  }                                                                                  \
  while (false)                                                                      \
    ;                                                                                \
  {                                                                                  \
    struct_filler.copy_in(1, reinterpret_cast<const char*>(&struct_v));              \
    struct_filler.copy_in(1, reinterpret_cast<const char*>(&struct_compat));         \
    uint32_t struct_len = ::boost::endian::native_to_little(                         \
        static_cast<uint32_t>((bl).length() - struct_start));                        \
    struct_filler.copy_in(4, reinterpret_cast<const char*>(&struct_len));            \
  }

// Strict decoding: rejects an encoding whose compat exceeds v (the version this
// reader supports) and a body length beyond the input, then skips what is left
// of the body after the known fields, and rejects fields that ran past it.
// The error texts start with the decoding function's signature.
#define DECODE_START(v, bl)                                                          \
  __u8 struct_v, struct_compat;                                                      \
  ::vesk::decode(struct_v, bl);                                                      \
  ::vesk::decode(struct_compat, bl);                                                 \
  if ((v) < struct_compat) {                                                         \
    throw ::vesk::buffer::malformed_input(                                           \
        ::vesk::detail::decode_old_version_text(__PRETTY_FUNCTION__, (v), struct_compat)); \
  }                                                                                  \
  uint32_t struct_len;                                                               \
  ::vesk::decode(struct_len, bl);                                                    \
  if (struct_len > (bl).get_remaining()) {                                           \
    throw ::vesk::buffer::malformed_input(                                           \
        ::vesk::detail::decode_past_end_text(__PRETTY_FUNCTION__));                  \
  }                                                                                  \
  const unsigned struct_end = (bl).get_off() + struct_len;                           \
  do {
#define DECODE_FINISH(bl)                                                            \
  }                                                                                  \
  while (false)                                                                      \
    ;                                                                                \
  if (struct_end) {                                                                  \
    if ((bl).get_off() > struct_end) {                                               \
      throw ::vesk::buffer::malformed_input(                                         \
          ::vesk::detail::decode_past_end_text(__PRETTY_FUNCTION__));                \
    }                                                                                \
    if ((bl).get_off() < struct_end) (bl) += struct_end - (bl).get_off();            \
  }
