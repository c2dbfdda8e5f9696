// Helpers for codec tables: building lists from hex, cutting them into
// segments, and checking a decoder both ways and on every truncation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "include/buffer.h"
#include "include/encoding.h"

namespace records_test {

using vesk::buffer::list;

// "01 0a ff" (blanks optional) to bytes.
inline std::string unhex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline list flat(std::string_view s) {
  list bl;
  bl.append(s);
  return bl;
}

// A list holding s in segments of seg bytes each, every segment its own
// buffer.
inline list fragmented(std::string_view s, std::size_t seg) {
  list bl;
  for (std::size_t i = 0; i < s.size(); i += seg) {
    bl.push_back(vesk::buffer::copy(s.data() + i, static_cast<unsigned>(std::min(seg, s.size() - i))));
  }
  return bl;
}

template <class T>
std::string encoded(const T& v) {
  list bl;
  vesk::encode(v, bl);
  return bl.to_str();
}

// Decodes one T from bl and expects all of bl consumed.
template <class T>
T decoded(const list& bl) {
  T v{};
  auto p = bl.cbegin();
  vesk::decode(v, p);
  EXPECT_TRUE(p.end()) << "left " << p.get_remaining() << " bytes";
  return v;
}

// Checks that v encodes to bytes, that bytes decode to v from one segment and
// from one-byte and three-byte segments (and re-encode to the same bytes),
// that an empty input throws end_of_buffer and every strict prefix throws a
// buffer error.
template <class T>
void check_both_ways(const T& v, std::string_view bytes) {
  EXPECT_EQ(hex(encoded(v)), hex(bytes));
  for (std::size_t seg : {bytes.size() + 1, std::size_t{1}, std::size_t{3}}) {
    list bl = seg > bytes.size() ? flat(bytes) : fragmented(bytes, seg);
    T d = decoded<T>(bl);
    EXPECT_TRUE(d == v) << "segments of " << seg;
    EXPECT_EQ(hex(encoded(d)), hex(bytes));
  }
  {
    list empty;
    T d{};
    auto p = empty.cbegin();
    EXPECT_THROW(vesk::decode(d, p), vesk::buffer::end_of_buffer);
  }
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    list bl = fragmented(bytes.substr(0, cut), 2);
    T d{};
    auto p = bl.cbegin();
    EXPECT_THROW(vesk::decode(d, p), vesk::buffer::error) << "cut at " << cut;
  }
}

// Decodes bytes into a T and returns the malformed_input text, or "" when
// it decoded, or "end_of_buffer".
template <class T>
std::string decode_error(std::string_view bytes) {
  list bl = flat(bytes);
  T v{};
  auto p = bl.cbegin();
  try {
    vesk::decode(v, p);
  } catch (const vesk::buffer::malformed_input& e) {
    std::string w = e.what();
    // what() is the text, ": " and the category's message.
    auto colon = w.rfind(": ");
    return colon == std::string::npos ? w : w.substr(0, colon);
  } catch (const vesk::buffer::end_of_buffer&) {
    return "end_of_buffer";
  }
  return "";
}

template <class T>
std::string printed(const T& v) {
  std::ostringstream ss;
  ss << v;
  return ss.str();
}

}  // namespace records_test
