// The messenger's wire format, kept apart from the sockets: the hello and
// authentication records of the handshake, and the frames that carry messages.
// Every decoder here treats its input as hostile and checks lengths before it
// allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "auth/auth_proof.h"
#include "include/buffer.h"
#include "msg/frame_protector.h"

namespace vesk::msgr {

// The messenger's errors. Texts are full sentences for the log.
enum class errc {
  bad_banner = 1,        // the peer does not speak this protocol
  bad_hello,             // a hello field is out of range
  bad_preamble_crc,      // the frame preamble's checksum does not match
  bad_section_crc,       // a section's checksum does not match
  bad_tag,               // unknown frame tag or non-zero reserved bits
  bad_header,            // header section of the wrong length or content
  frame_too_large,       // a frame over the configured maximum
  unknown_type,          // no message class for the header type
  malformed_message,     // the message's payload does not decode
  auth_failed,           // the peer's proof of the cluster secret is wrong
  auth_rejected,         // the peer refused our proof
  feature_mismatch,      // one end lacks features the other requires
  no_keyring,            // no usable cluster secret: connections are refused
  closed_mid_frame,      // the peer closed the stream inside a frame
  timed_out,             // the handshake or a started frame did not complete in time
  shutting_down,         // the messenger is shutting down
  no_memory,             // no memory was left for the connection's frames
  write_stalled,         // the peer took none of our bytes for the frame timeout
  frame_not_genuine,     // a frame failed its authentication tag
  wrong_sender,          // a frame's header names another sender than the peer
  version_mismatch,      // the peer speaks another version of the protocol
  idle,                  // no session, and nothing received for the idle timeout
  over_connection_cap,   // closed to make room for a newer connection
};

const boost::system::error_category& msgr_category() noexcept;
inline boost::system::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), msgr_category()};
}

}  // namespace vesk::msgr

template <>
struct boost::system::is_error_code_enum<vesk::msgr::errc> : std::true_type {};

namespace vesk::msgr::wire {

using bytes = std::span<const unsigned char>;

// The first bytes each end sends: the protocol's name and, last, its version.
// A peer of another version is refused on its banner, before anything else
// of its hello is read.
inline constexpr unsigned char protocol_version = 2;
inline constexpr std::array<unsigned char, 8> banner = {'V', 'E', 'S', 'K', 'M', 'S', 'G', protocol_version};

// An address as the hello carries it.
struct addr {
  std::uint32_t type = 0;
  std::uint32_t nonce = 0;
  std::uint16_t family = 0;  // AF_INET, AF_INET6 or 0 for none
  std::uint16_t port = 0;
  std::array<unsigned char, 16> ip{};  // IPv4 in the first 4 bytes
  bool operator==(const addr&) const = default;
};

// hello :=
//    banner: 8 bytes
//    entity: u8 type, i64 num
//    address: u32 type, u32 nonce, u16 family, u16 port, 16 bytes ip
//    features: u64 supported, u64 required
//    protection: u8 (0 checksum, 1 integrity, 2 encryption), asked for
//    challenge: 32 bytes
struct hello {
  std::uint8_t entity_type = 0;
  std::int64_t entity_num = -1;
  addr address;
  std::uint64_t features_supported = 0;
  std::uint64_t features_required = 0;
  protection protect = protection::integrity;
  auth::challenge challenge{};
  bool operator==(const hello&) const = default;
};
inline constexpr std::size_t hello_len = 8 + 1 + 8 + 28 + 8 + 8 + 1 + auth::challenge_len;
using hello_bytes = std::array<unsigned char, hello_len>;

hello_bytes encode_hello(const hello& h);
// Returns success or bad_banner / version_mismatch (the banner of another
// version: banner_version() says which) / bad_hello (an entity type that is
// not a single known bit, an unknown address family or protection).
boost::system::error_code decode_hello(bytes in, hello& h);
// Checks the first banner.size() bytes of a hello: success, bad_banner or
// version_mismatch.
boost::system::error_code check_banner(bytes in);

// The accepting end's answer to the connecting end's proof:
// auth_reply := u8 status, 32 bytes proof (zero unless status is ok)
enum class auth_status : std::uint8_t { ok = 0, bad_proof = 1, features = 2 };
inline constexpr std::size_t auth_reply_len = 1 + auth::proof_len;
// The connecting end's last handshake byte, after it checked the reply.
inline constexpr unsigned char auth_done = 0xAC;

// The message header section:
// header := u64 seq, u64 tid, u16 type, u16 priority, u16 version,
//           u16 compat_version, u8 src type, i64 src num, u16 data offset
struct msg_header {
  std::uint64_t seq = 0;
  std::uint64_t tid = 0;
  std::uint16_t type = 0;
  std::uint16_t priority = 0;
  std::uint16_t version = 0;
  std::uint16_t compat_version = 0;
  std::uint8_t src_type = 0;
  std::int64_t src_num = 0;
  std::uint16_t data_off = 0;
  bool operator==(const msg_header&) const = default;
};
inline constexpr std::size_t msg_header_len = 8 + 8 + 2 * 4 + 1 + 8 + 2;

// frame :=
//    preamble: u8 tag (1), u8 flags (0), u16 reserved (0),
//              u32 header length (msg_header_len), u32 payload length,
//              u32 middle length, u32 data length,
//              u32 CRC32C of the 20 bytes before
//    sections: header, payload, middle, data, back to back
//    epilogue: 16 bytes, the AES-256-GCM tag of the frame under the
//              sending direction's key, with the frame's number on the
//              connection in the nonce; additional data is the preamble
//              and, unless encrypted, the sections
//              (checksum protection: u32 CRC32C of each of the four
//              sections, in that order)
// The preamble keeps its own CRC32C: it is checked before the body is
// awaited, so that damaged lengths fail at once rather than stall; a forger
// can recompute it, but not the tag that covers the preamble as well.
inline constexpr std::uint8_t tag_message = 1;
inline constexpr std::size_t preamble_len = 24;
inline constexpr std::size_t epilogue_len = 16;

// A received or outgoing frame's content.
struct frame {
  msg_header header;
  vesk::buffer::list payload;
  vesk::buffer::list middle;
  vesk::buffer::list data;
};

// The fixed-size pieces around an outgoing frame's sections; the sections go
// on the wire from the caller's buffers, unchanged.
struct frame_envelope {
  std::array<unsigned char, preamble_len + msg_header_len> prefix;
  std::array<unsigned char, epilogue_len> epilogue;
};

// Fills `env` for a frame of `h` and the three sections, sealed by `p` (the
// next frame of its direction) over the sections' segments where they are.
// In encryption mode the sections' ciphertext goes to `sealed`, which has
// room for all their bytes; otherwise `sealed` is unused.
void encode_frame(const msg_header& h, const vesk::buffer::list& payload,
                  const vesk::buffer::list& middle, const vesk::buffer::list& data,
                  frame_protector& p, frame_envelope& env, unsigned char* sealed = nullptr);

// Appends to `out` the buffers that put the frame on the wire: the envelope's
// prefix, every segment of the three sections (or, when `sealed` is set,
// their ciphertext from there), the epilogue. `env`, the lists and `sealed`
// must outlive the write.
template <typename Vec>
void gather_frame(const frame_envelope& env, const vesk::buffer::list& payload,
                  const vesk::buffer::list& middle, const vesk::buffer::list& data, Vec& out,
                  const unsigned char* sealed = nullptr) {
  out.emplace_back(env.prefix.data(), env.prefix.size());
  if (sealed) {
    const std::size_t n = std::size_t{payload.length()} + middle.length() + data.length();
    if (n) out.emplace_back(sealed, n);
  } else {
    for (const vesk::buffer::list* l : {&payload, &middle, &data})
      for (const auto& seg : l->buffers())
        if (seg.length()) out.emplace_back(seg.c_str(), seg.length());
  }
  out.emplace_back(env.epilogue.data(), env.epilogue.size());
}

// Assembles frames out of a byte stream, without copying section bytes: small
// frames are cut out of a shared staging buffer that the socket reads into;
// a frame larger than that gets buffers of its own, that the socket then
// reads into directly. Those are allocated as the bytes arrive, a chunk at a
// time, never for the whole announced length at once: a peer that announces
// a large frame and stalls holds no more memory than it actually sent.
//
// A metered reader leaves the admission of a large frame's body to its
// owner, who counts what all its readers receive at once: after the frame's
// preamble, next() returns no frame and body_wanted() says how long the body
// is, until the owner calls grant_body(); until then nothing is read.
//
// Use: read into prepare(), commit() what was read, then call next() until it
// returns no frame (and, when metered, grant_body() once body_wanted()). After
// an error the reader is unusable.
class frame_reader {
 public:
  static constexpr std::size_t staging_size = 64 * 1024;
  // The largest buffer allocated at once for a large frame's body.
  static constexpr std::size_t chunk_size = 1024 * 1024;

  // `max_frame` bounds the sum of the four sections of any frame. Frames
  // are checked by checksum until protect().
  explicit frame_reader(std::size_t max_frame, bool metered = false);

  // Every frame from now on must pass `p` (which must outlive the reader's
  // use), in its order on the stream.
  void protect(frame_protector* p) noexcept { guard_ = p; }

  // Returns where the next bytes go; never empty. Throws std::bad_alloc when
  // no memory is left for them (the reader stays usable). Requires that no
  // body is wanted.
  boost::asio::mutable_buffer prepare();
  // Records that n bytes were written at the start of the last prepare().
  void commit(std::size_t n);
  // Returns the next complete frame; nullopt when more bytes are needed or on
  // error (then `ec` says why: bad_preamble_crc, bad_tag, bad_header,
  // frame_too_large, bad_section_crc under checksum protection or else
  // frame_not_genuine). Nothing of a frame that fails is handed out.
  std::optional<frame> next(boost::system::error_code& ec);
  // Whether bytes of an unfinished frame are held.
  bool mid_frame() const noexcept { return state_ != state::preamble || begin_ != end_; }
  // The bytes of buffers held for the current large frame's body.
  std::size_t body_bytes_held() const noexcept { return own_.length() + chunk_.length(); }

  // Metered: the length of the large frame's body that waits for
  // grant_body(), else 0.
  std::size_t body_wanted() const noexcept { return state_ == state::body_wanted ? body_len_ : 0; }
  // Lets the wanted body be read. Throws std::bad_alloc when no memory is
  // left for its first buffer (the reader stays as it was).
  void grant_body();
  // Whether a granted body is being read: once a frame is handed out and
  // this is false, the body granted before is complete.
  bool reading_granted_body() const noexcept { return state_ == state::body_own; }
  // Lets go of every buffer held; the reader is unusable afterwards.
  void drop_buffers() noexcept;

 private:
  enum class state { preamble, body_staged, body_wanted, body_own };
  std::optional<frame> cut(const vesk::buffer::ptr& buf, std::size_t off,
                           boost::system::error_code& ec);
  std::optional<frame> cut_list(boost::system::error_code& ec);
  void restage();

  const std::size_t max_frame_;
  const bool metered_;
  frame_protector checksums_;
  frame_protector* guard_ = &checksums_;
  state state_ = state::preamble;
  std::array<unsigned char, preamble_len> pre_{};  // the current frame's
  std::uint32_t lens_[4] = {};
  std::size_t body_len_ = 0;  // sections + epilogue of the current frame
  vesk::buffer::ptr stage_;
  std::size_t begin_ = 0;  // first unconsumed byte in stage_
  std::size_t end_ = 0;    // end of the bytes read into stage_
  // The current large frame's body: the full chunks, then the one being
  // filled; own_fill_ counts the body bytes received.
  vesk::buffer::list own_;
  vesk::buffer::ptr chunk_;
  std::size_t chunk_fill_ = 0;
  std::size_t own_fill_ = 0;
  std::vector<boost::asio::mutable_buffer> body_iov_;  // kept for the next large frame
};

}  // namespace vesk::msgr::wire
