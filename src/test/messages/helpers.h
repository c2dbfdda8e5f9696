// Byte-level helpers shared by the message tests.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "include/buffer.h"
#include "msg/Message.h"

namespace msgtest {

// Lower-case hex of the bytes, pairs separated by single blanks.
inline std::string hex(const vesk::buffer::list& bl) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto p = bl.cbegin(); !p.end(); ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The bytes of a hex text; blanks are ignored.
inline vesk::buffer::list unhex(std::string_view h) {
  vesk::buffer::list bl;
  int hi = -1;
  for (char c : h) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      bl.append(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return bl;
}

// Sends m through the wire form: encodes it for these features and decodes the
// sections with the registry, as the messenger does on both ends.
inline Message::ref wire_round_trip(Message& m, std::uint64_t features,
                                    boost::system::error_code& ec) {
  m.encode(features);
  vesk::buffer::list front = m.get_payload(), middle = m.get_middle(), data = m.get_data();
  return vesk::decode_message(m.get_header(), m.get_footer(), std::move(front),
                              std::move(middle), std::move(data), ec);
}

// Decodes payload bytes into a fresh message of class M with this header version.
template <class M>
boost::intrusive_ptr<M> decode_as(const vesk::buffer::list& payload, int version) {
  auto m = vesk::make_message<M>();
  m->get_header().version = static_cast<std::uint16_t>(version);
  m->set_payload(payload);
  m->decode_payload();
  return m;
}

template <class M>
std::string printed(const M& m) {
  std::ostringstream ss;
  m.print(ss);
  return ss.str();
}

}  // namespace msgtest
