// The messenger's wire header and footer of one message, with their fixed-size
// little-endian codecs. The header precedes the three sections (front = payload,
// middle, data); the footer follows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/endian/conversion.hpp>

// The sender of a message as the header carries it: entity type and number.
struct vesk_entity_name {
  std::uint8_t type = 0;
  std::int64_t num = 0;
};

inline constexpr std::uint16_t VESK_MSG_PRIO_LOW = 64;
inline constexpr std::uint16_t VESK_MSG_PRIO_DEFAULT = 127;
inline constexpr std::uint16_t VESK_MSG_PRIO_HIGH = 196;
inline constexpr std::uint16_t VESK_MSG_PRIO_HIGHEST = 255;

// header :=
//    u64 seq, u64 tid,
//    u16 type, u16 priority, u16 version,
//    u32 front_len, u32 middle_len, u32 data_len, u16 data_off,
//    u8 src.type, i64 src.num,
//    u16 compat_version, u16 reserved,
//    u32 crc (over the 49 bytes before it; computed by the messenger)
struct vesk_msg_header {
  std::uint64_t seq = 0;
  std::uint64_t tid = 0;
  std::uint16_t type = 0;
  std::uint16_t priority = 0;
  std::uint16_t version = 0;
  std::uint32_t front_len = 0;
  std::uint32_t middle_len = 0;
  std::uint32_t data_len = 0;
  std::uint16_t data_off = 0;
  vesk_entity_name src;
  std::uint16_t compat_version = 0;
  std::uint16_t reserved = 0;
  std::uint32_t crc = 0;
};

inline constexpr std::size_t VESK_MSG_HEADER_LEN = 53;
inline constexpr std::size_t VESK_MSG_HEADER_CRC_OFFSET = 49;

// footer :=
//    u32 front_crc, u32 middle_crc, u32 data_crc, u64 sig, u8 flags
struct vesk_msg_footer {
  std::uint32_t front_crc = 0;
  std::uint32_t middle_crc = 0;
  std::uint32_t data_crc = 0;
  std::uint64_t sig = 0;
  std::uint8_t flags = 0;
};

inline constexpr std::size_t VESK_MSG_FOOTER_LEN = 21;
// Footer flags: the message was sent whole; the sender computed no data crc.
inline constexpr std::uint8_t VESK_MSG_FOOTER_COMPLETE = 1;
inline constexpr std::uint8_t VESK_MSG_FOOTER_NOCRC = 2;

namespace vesk::msgr_detail {
template <class T>
inline void put(char*& p, T v) {
  v = boost::endian::native_to_little(v);
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}
template <class T>
inline T get(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return boost::endian::little_to_native(v);
}
}  // namespace vesk::msgr_detail

// Writes the header's VESK_MSG_HEADER_LEN wire bytes to out.
inline void encode_msg_header(const vesk_msg_header& h, char* out) {
  using vesk::msgr_detail::put;
  put(out, h.seq);
  put(out, h.tid);
  put(out, h.type);
  put(out, h.priority);
  put(out, h.version);
  put(out, h.front_len);
  put(out, h.middle_len);
  put(out, h.data_len);
  put(out, h.data_off);
  put(out, h.src.type);
  put(out, h.src.num);
  put(out, h.compat_version);
  put(out, h.reserved);
  put(out, h.crc);
}

// Reads a header from VESK_MSG_HEADER_LEN bytes at in. Every bit pattern is a
// header; the lengths in it are the messenger's to check against its limits.
inline vesk_msg_header decode_msg_header(const char* in) {
  using vesk::msgr_detail::get;
  vesk_msg_header h;
  h.seq = get<std::uint64_t>(in);
  h.tid = get<std::uint64_t>(in);
  h.type = get<std::uint16_t>(in);
  h.priority = get<std::uint16_t>(in);
  h.version = get<std::uint16_t>(in);
  h.front_len = get<std::uint32_t>(in);
  h.middle_len = get<std::uint32_t>(in);
  h.data_len = get<std::uint32_t>(in);
  h.data_off = get<std::uint16_t>(in);
  h.src.type = get<std::uint8_t>(in);
  h.src.num = get<std::int64_t>(in);
  h.compat_version = get<std::uint16_t>(in);
  h.reserved = get<std::uint16_t>(in);
  h.crc = get<std::uint32_t>(in);
  return h;
}

// Writes the footer's VESK_MSG_FOOTER_LEN wire bytes to out.
inline void encode_msg_footer(const vesk_msg_footer& f, char* out) {
  using vesk::msgr_detail::put;
  put(out, f.front_crc);
  put(out, f.middle_crc);
  put(out, f.data_crc);
  put(out, f.sig);
  put(out, f.flags);
}

// Reads a footer from VESK_MSG_FOOTER_LEN bytes at in.
inline vesk_msg_footer decode_msg_footer(const char* in) {
  using vesk::msgr_detail::get;
  vesk_msg_footer f;
  f.front_crc = get<std::uint32_t>(in);
  f.middle_crc = get<std::uint32_t>(in);
  f.data_crc = get<std::uint32_t>(in);
  f.sig = get<std::uint64_t>(in);
  f.flags = get<std::uint8_t>(in);
  return f;
}
