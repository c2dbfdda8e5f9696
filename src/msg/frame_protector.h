// What makes a connection's frames genuine once the handshake is done: each
// frame is sealed under the sending direction's session key with its number
// on the connection bound into the nonce, so that the receiving end, which
// counts the frames it took, finds a frame changed, injected, replayed, out of
// order, or one missing before it. One protector serves one direction of one
// connection and keeps its cipher context for the connection's life: no
// context is made per frame.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "auth/auth_proof.h"
#include "include/buffer.h"

struct evp_cipher_ctx_st;

namespace vesk::msgr::wire {

struct frame_envelope;

// How frames are protected. Each end says in its hello what it wants; the
// stronger of the two is used, so one end that asks for encryption gets it.
enum class protection : std::uint8_t {
  // CRC32C per section, no key: catches line damage, not a forger. Only
  // for measuring what authentication costs; both ends must ask for it.
  checksum = 0,
  // An AES-256-GCM tag over the whole frame; the sections travel in clear.
  integrity = 1,
  // AES-256-GCM with the message header and sections encrypted.
  encryption = 2,
};
std::ostream& operator<<(std::ostream& out, protection p);
// Parses "checksum", "integrity" or "encryption".
bool parse_protection(std::string_view s, protection& out);
inline protection stronger(protection a, protection b) { return a > b ? a : b; }

inline constexpr std::size_t tag_len = 16;

class frame_protector {
 public:
  // Checks checksums only until arm().
  frame_protector() = default;
  ~frame_protector();
  frame_protector(const frame_protector&) = delete;
  frame_protector& operator=(const frame_protector&) = delete;

  // From now on frames are protected as `p` says, under `k` unless `p` is
  // checksum, numbered from 0. `sending` says which way this protector
  // works. Throws std::bad_alloc or std::runtime_error when the cipher
  // cannot be set up.
  void arm(protection p, const auth::direction_key& k, bool sending);
  protection mode() const noexcept { return mode_; }
  // Frames sealed or opened so far.
  std::uint64_t frames() const noexcept { return count_; }

  // Sending end: `env.prefix` holds the frame's preamble and header. Fills
  // the epilogue. In encryption mode, also encrypts the header in place and
  // the three sections into `out` (room for all their bytes), which then go
  // on the wire in their stead; the lists are never written.
  void seal(frame_envelope& env, const vesk::buffer::list& payload, const vesk::buffer::list& middle,
            const vesk::buffer::list& data, unsigned char* out);

  // Receiving end: `preamble` and `epilogue` are the frame's, `lens` its four
  // section lengths, `body` the sections back to back (writable: decrypted
  // in place in encryption mode). Returns false when the frame is not the
  // next genuine one; the protector is then of no further use.
  bool open(const unsigned char* preamble, const std::uint32_t lens[4],
            std::span<const boost::asio::mutable_buffer> body, const unsigned char* epilogue);

 private:
  void begin_frame();

  evp_cipher_ctx_st* ctx_ = nullptr;
  protection mode_ = protection::checksum;
  bool sending_ = false;
  std::array<unsigned char, auth::session_iv_len> iv_{};
  std::uint64_t count_ = 0;
};

}  // namespace vesk::msgr::wire
