/*
 * Protects outgoing frames and checks incoming ones, either with four CRC32C values or with
 * AES-256-GCM. arm() sets the mode, the key and the direction and restarts the frame count; after
 * it the sending end calls seal() and the receiving end open(), once per frame and in wire order.
 * The count goes into the GCM nonce, so the two ends agree only while they have counted the same
 * frames. In the GCM modes the preamble is authenticated but stays in clear, since the receiver
 * needs its lengths before it can decrypt the rest.
 */
#include "msg/frame_protector.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "include/vesk_assert.h"
#include "msg/crc32c.h"
#include "msg/frames.h"

namespace vesk::msgr::wire {

std::ostream& operator<<(std::ostream& out, protection p) {
  switch (p) {
    case protection::checksum: return out << "checksum";
    case protection::integrity: return out << "integrity";
    case protection::encryption: return out << "encryption";
  }
  return out << "protection(" << static_cast<int>(p) << ")";
}

// The enumerator values 0, 1 and 2 index the name table, so a new mode needs its place in both
// lists. The match is exact, case included, and `out` keeps its old value when nothing matches.
bool parse_protection(std::string_view s, protection& out) {
  for (auto p : {protection::checksum, protection::integrity, protection::encryption}) {
    static constexpr std::string_view names[] = {"checksum", "integrity", "encryption"};
    if (s == names[static_cast<int>(p)]) {
      out = p;
      return true;
    }
  }
  return false;
}

namespace {

// The cipher's calls take int lengths; longer runs go in pieces.
constexpr std::size_t max_step = std::size_t{1} << 30;

// Feeds [p, p+n) as additional data (out null) or through the cipher into out.
bool update(EVP_CIPHER_CTX* ctx, bool sending, unsigned char* out, const unsigned char* in, std::size_t n) {
  // A run of zero bytes makes no cipher call and counts as success, so empty sections need no
  // special case.
  while (n) {
    const int step = static_cast<int>(std::min(n, max_step));
    int outl = 0;
    const int ok = sending ? EVP_EncryptUpdate(ctx, out, &outl, in, step)
                           : EVP_DecryptUpdate(ctx, out, &outl, in, step);
    if (ok != 1) return false;
    in += step;
    // For additional data `out` has to stay null from piece to piece, as null is what tells the
    // cipher not to encrypt.
    if (out) out += step;
    n -= static_cast<std::size_t>(step);
  }
  return true;
}

}  // namespace

frame_protector::~frame_protector() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

void frame_protector::arm(protection p, const auth::direction_key& k, bool sending) {
  mode_ = p;
  sending_ = sending;
  count_ = 0;
  if (p == protection::checksum) return;
  if (!ctx_) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) throw std::bad_alloc();
  }
  // The key schedule is made once here; each frame only sets its nonce.
  const int ok = sending ? EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, k.key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, k.key.data(), nullptr);
  if (ok != 1) throw std::runtime_error("cannot set up AES-256-GCM");
  iv_ = k.iv;
}

// The nonce of frame n is the direction's base with n (big-endian) in its
// last 8 bytes, as TLS does: unique per frame under a key used for one
// direction of one connection only.
void frame_protector::begin_frame() {
  std::array<unsigned char, auth::session_iv_len> nonce = iv_;
  // The low byte of the count goes into the last nonce byte: count 0x0102 xors 0x02 into the last
  // byte and 0x01 into the one before it. Frame 0 uses the base unchanged.
  for (int i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<unsigned char>(count_ >> (8 * i));
  // Null cipher and key arguments keep the key schedule from arm() and replace the nonce alone.
  const int ok = sending_ ? EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data())
                          : EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data());
  vesk_assert(ok == 1);
}

void frame_protector::seal(frame_envelope& env, const vesk::buffer::list& payload,
                           const vesk::buffer::list& middle, const vesk::buffer::list& data,
                           unsigned char* out) {
  const vesk::buffer::list* secs[3] = {&payload, &middle, &data};
  if (mode_ == protection::checksum) {
    auto put = [&](int i, std::uint32_t v) {
      for (int b = 0; b < 4; ++b) env.epilogue[4 * i + b] = static_cast<unsigned char>(v >> (8 * b));
    };
    put(0, crc32c(0, env.prefix.data() + preamble_len, msg_header_len));
    for (int i = 0; i < 3; ++i) {
      // The CRC runs on from segment to segment, so it depends on the bytes and not on how the
      // list is split. An empty section gives 0.
      std::uint32_t c = 0;
      for (const auto& seg : secs[i]->buffers()) c = crc32c(c, seg.c_str(), seg.length());
      put(i + 1, c);
    }
    ++count_;
    return;
  }
  begin_frame();
  bool ok = true;
  unsigned char* head = env.prefix.data() + preamble_len;
  if (mode_ == protection::integrity) {
    ok = update(ctx_, true, nullptr, env.prefix.data(), env.prefix.size());
    for (auto* l : secs)
      for (const auto& seg : l->buffers())
        ok = ok && update(ctx_, true, nullptr, reinterpret_cast<const unsigned char*>(seg.c_str()), seg.length());
  } else {
    ok = update(ctx_, true, nullptr, env.prefix.data(), preamble_len) &&
         update(ctx_, true, head, head, msg_header_len);
    for (auto* l : secs)
      for (const auto& seg : l->buffers()) {
        ok = ok && update(ctx_, true, out, reinterpret_cast<const unsigned char*>(seg.c_str()), seg.length());
        out += seg.length();
      }
  }
  int outl = 0;
  // GCM holds back no bytes, so the final call has nothing to write and takes a null output. The
  // tag can be read only after it.
  ok = ok && EVP_EncryptFinal_ex(ctx_, nullptr, &outl) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), env.epilogue.data()) == 1;
  // Nothing the peer sent reaches here: only a broken library fails.
  vesk_assert(ok);
  ++count_;
}

bool frame_protector::open(const unsigned char* preamble, const std::uint32_t lens[4],
                           std::span<const boost::asio::mutable_buffer> body, const unsigned char* epilogue) {
  if (mode_ == protection::checksum) {
    // Walks the body a section at a time, across the segment bounds.
    std::size_t seg = 0, off = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint32_t c = 0;
      std::size_t left = lens[i];
      while (left) {
        if (seg >= body.size()) return false;
        const auto* p = static_cast<const unsigned char*>(body[seg].data()) + off;
        const std::size_t n = std::min(left, body[seg].size() - off);
        c = crc32c(c, p, n);
        left -= n;
        off += n;
        // A segment of zero bytes gives n = 0 and is stepped over here as well, so the loop still
        // moves on.
        if (off == body[seg].size()) {
          ++seg;
          off = 0;
        }
      }
      std::uint32_t want = 0;
      for (int b = 0; b < 4; ++b) want |= std::uint32_t{epilogue[4 * i + b]} << (8 * b);
      if (c != want) return false;
    }
    ++count_;
    return true;
  }
  begin_frame();
  // seal() may feed preamble and header in one call; the split makes no difference to the tag,
  // only the order of the bytes does.
  bool ok = update(ctx_, false, nullptr, preamble, preamble_len);
  const bool clear = mode_ == protection::integrity;
  for (const auto& b : body) {
    auto* p = static_cast<unsigned char*>(b.data());
    ok = ok && update(ctx_, false, clear ? nullptr : p, p, b.size());
  }
  unsigned char tag[tag_len];
  std::memcpy(tag, epilogue, tag_len);
  int outl = 0;
  // The tag must be set before the final call, which compares it. In encryption mode the body
  // already holds decrypted bytes by now, and they must not be used unless this succeeds.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx_, nullptr, &outl) == 1;
  if (!ok) return false;
  ++count_;
  return true;
}

}  // namespace vesk::msgr::wire
