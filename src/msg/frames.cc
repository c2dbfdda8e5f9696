/*
 * Turns hellos and message frames into wire bytes and back, and gives the messenger's error codes
 * their texts. On the way out, encode_frame() lays down the preamble and the header and has the
 * protector seal them with the sections. On the way in, the caller reads into the buffer from
 * prepare(), reports the byte count to commit(), and calls next() until it yields no frame. The
 * reader keeps small frames in a shared staging buffer and gathers larger bodies in chunks; either
 * way the sections handed out are windows into that memory, and the protector checks a frame
 * before its header is decoded.
 */
#include "msg/frames.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "msg/crc32c.h"

namespace vesk::msgr {
namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "messenger"; }
  std::string message(int ev) const override {
    // The switch has no default, so a value outside the enumeration falls through to the generic
    // text at the end.
    switch (static_cast<errc>(ev)) {
      case errc::bad_banner: return "The peer does not speak this messenger's protocol.";
      case errc::bad_hello: return "The peer's hello holds a value out of range.";
      case errc::bad_preamble_crc: return "A frame preamble failed its checksum.";
      case errc::bad_section_crc: return "A frame section failed its checksum.";
      case errc::bad_tag: return "A frame carries an unknown tag or non-zero reserved bits.";
      case errc::bad_header: return "A frame's message header is malformed.";
      case errc::frame_too_large: return "A frame is larger than the configured maximum.";
      case errc::unknown_type: return "A frame carries a message type that nothing decodes.";
      case errc::malformed_message: return "A message's payload does not decode.";
      case errc::auth_failed: return "The peer could not prove that it holds the cluster secret.";
      case errc::auth_rejected: return "The peer rejected our proof of the cluster secret.";
      case errc::feature_mismatch: return "One end lacks features that the other requires.";
      case errc::no_keyring: return "No usable cluster secret is configured; connections are refused.";
      case errc::closed_mid_frame: return "The peer closed the connection in the middle of a frame.";
      case errc::timed_out: return "The handshake or a started frame did not complete in time.";
      case errc::shutting_down: return "The messenger is shutting down.";
      case errc::no_memory: return "No memory was left for the connection's frames.";
      case errc::write_stalled: return "The peer took none of our bytes for longer than the frame timeout.";
      case errc::frame_not_genuine:
        return "A frame failed its authentication: it was changed, injected, replayed or reordered, or one before it was dropped.";
      case errc::wrong_sender: return "A frame names another sender than the peer that authenticated.";
      case errc::version_mismatch: return "The peer speaks another version of the messenger's protocol.";
      case errc::idle:
        return "The connection carried no session and its peer sent nothing for the idle timeout.";
      case errc::over_connection_cap:
        return "The connection was closed to make room for a newer one: the messenger held as many as it may.";
    }
    return "Unknown messenger error.";
  }
};

}  // namespace

// One object serves the whole process, because error codes compare equal only when their
// categories match. As a local static it is built on first use, which is thread-safe.
const boost::system::error_category& msgr_category() noexcept {
  static const category c;
  return c;
}

}  // namespace vesk::msgr

namespace vesk::msgr::wire {
namespace {

using boost::system::error_code;

// Little-endian writers and readers over a moving cursor.
struct writer {
  // Nothing checks bounds here: the caller must provide room for whatever it puts.
  unsigned char* p;
  template <typename T>
  void put(T v) {
    // The value is made unsigned before the shift, so a negative number goes out as its two's
    // complement bytes. The 16-bit value 0x1234 is written as 0x34, 0x12.
    for (std::size_t i = 0; i < sizeof(T); ++i) *p++ = static_cast<unsigned char>(
        static_cast<std::make_unsigned_t<T>>(v) >> (8 * i));
  }
  void put(std::span<const unsigned char> s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

// Reads without a bounds check, so callers establish the length first, as decode_hello() and
// next() do.
struct reader {
  const unsigned char* p;
  template <typename T>
  T get() {
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(*p++) << (8 * i));
    return static_cast<T>(v);
  }
  void get(std::span<unsigned char> s) {
    std::memcpy(s.data(), p, s.size());
    p += s.size();
  }
};

static_assert(epilogue_len == tag_len, "the epilogue holds the tag or the four checksums");

// The order and width of these fields are the wire format. decode_header() must read the same
// types in the same order, or the fields after a difference shift.
void encode_header(const msg_header& h, unsigned char* out) {
  writer w{out};
  w.put(h.seq);
  w.put(h.tid);
  w.put(h.type);
  w.put(h.priority);
  w.put(h.version);
  w.put(h.compat_version);
  w.put(h.src_type);
  w.put(h.src_num);
  w.put(h.data_off);
}

msg_header decode_header(const unsigned char* in) {
  reader r{in};
  msg_header h;
  h.seq = r.get<std::uint64_t>();
  h.tid = r.get<std::uint64_t>();
  h.type = r.get<std::uint16_t>();
  h.priority = r.get<std::uint16_t>();
  h.version = r.get<std::uint16_t>();
  h.compat_version = r.get<std::uint16_t>();
  h.src_type = r.get<std::uint8_t>();
  h.src_num = r.get<std::int64_t>();
  h.data_off = r.get<std::uint16_t>();
  return h;
}

// Each accepted value is a single bit, so a combination such as 3 is refused, and so is 0.
bool known_entity_type(std::uint8_t t) { return t == 1 || t == 2 || t == 4 || t == 8 || t == 16 || t == 32; }

}  // namespace

hello_bytes encode_hello(const hello& h) {
  hello_bytes out{};
  writer w{out.data()};
  w.put(std::span<const unsigned char>(banner));
  w.put(h.entity_type);
  w.put(h.entity_num);
  w.put(h.address.type);
  w.put(h.address.nonce);
  w.put(h.address.family);
  w.put(h.address.port);
  w.put(std::span<const unsigned char>(h.address.ip));
  w.put(h.features_supported);
  w.put(h.features_required);
  w.put(static_cast<std::uint8_t>(h.protect));
  w.put(std::span<const unsigned char>(h.challenge));
  return out;
}

// The last banner byte is the protocol version and the bytes before it are fixed. They are
// compared apart, so that a peer with another version is told from one that speaks something else.
// Input longer than the banner is accepted, as only its start is looked at.
error_code check_banner(bytes in) {
  if (in.size() < banner.size() || std::memcmp(in.data(), banner.data(), banner.size() - 1) != 0)
    return errc::bad_banner;
  if (in[banner.size() - 1] != protocol_version) return errc::version_mismatch;
  return {};
}

// The banner is checked before the length, so a peer of another version whose hello has another
// size still gives version_mismatch. `h` is written only once every check has passed.
error_code decode_hello(bytes in, hello& h) {
  if (auto e = check_banner(in)) return e;
  // The exact length is what keeps the unchecked reads below inside the input.
  if (in.size() != hello_len) return errc::bad_hello;
  reader r{in.data() + banner.size()};
  hello v;
  v.entity_type = r.get<std::uint8_t>();
  v.entity_num = r.get<std::int64_t>();
  v.address.type = r.get<std::uint32_t>();
  v.address.nonce = r.get<std::uint32_t>();
  v.address.family = r.get<std::uint16_t>();
  v.address.port = r.get<std::uint16_t>();
  r.get(v.address.ip);
  v.features_supported = r.get<std::uint64_t>();
  v.features_required = r.get<std::uint64_t>();
  const auto protect = r.get<std::uint8_t>();
  r.get(v.challenge);
  if (!known_entity_type(v.entity_type)) return errc::bad_hello;
  // The range is checked on the raw byte, before the cast, so that no value outside the
  // enumeration reaches stronger(), which compares the modes by number.
  if (protect > static_cast<std::uint8_t>(protection::encryption)) return errc::bad_hello;
  v.protect = static_cast<protection>(protect);
  if (v.address.family != 0 && v.address.family != 2 /* AF_INET */ && v.address.family != 10 /* AF_INET6 */)
    return errc::bad_hello;
  h = v;
  return {};
}

// The sealing comes last because the tag covers the finished preamble, its CRC included, and
// because encryption mode overwrites the encoded header in place.
void encode_frame(const msg_header& h, const vesk::buffer::list& payload,
                  const vesk::buffer::list& middle, const vesk::buffer::list& data,
                  frame_protector& p, frame_envelope& env, unsigned char* sealed) {
  writer w{env.prefix.data()};
  w.put(tag_message);
  w.put(std::uint8_t{0});
  w.put(std::uint16_t{0});
  w.put(static_cast<std::uint32_t>(msg_header_len));
  w.put(static_cast<std::uint32_t>(payload.length()));
  w.put(static_cast<std::uint32_t>(middle.length()));
  w.put(static_cast<std::uint32_t>(data.length()));
  // The CRC covers the 20 bytes written so far: tag, flags, two reserved bytes and four lengths.
  // It lets the receiver reject damaged lengths before it waits for a body, whereas the epilogue
  // arrives only after the body.
  w.put(crc32c(0, env.prefix.data(), preamble_len - 4));
  encode_header(h, env.prefix.data() + preamble_len);
  p.seal(env, payload, middle, data, sealed);
}

frame_reader::frame_reader(std::size_t max_frame, bool metered) : max_frame_(max_frame), metered_(metered) {}

// Returns where the next bytes from the peer belong. Call it after next() has asked for more, and
// follow it with commit() before anything else changes the state, since the two must agree on
// which buffer is being filled.
boost::asio::mutable_buffer frame_reader::prepare() {
  if (state_ == state::body_own) {
    if (chunk_fill_ == chunk_.length()) {
      // The chunk is full (or there is none yet): the next one holds at most
      // what is still to come.
      vesk::buffer::ptr next = vesk::buffer::create(
          static_cast<unsigned>(std::min(chunk_size, body_len_ - own_fill_)));
      if (chunk_.length()) own_.push_back(std::move(chunk_));
      chunk_ = std::move(next);
      chunk_fill_ = 0;
    }
    return {chunk_.c_str() + chunk_fill_, chunk_.length() - chunk_fill_};
  }
  // A new staging buffer is needed when there is none, when it is full, or when the current small
  // frame would run past its end, since cut() needs the frame in one piece. In a buffer of 100
  // bytes, a frame of 60 that starts at 70 would end at 130, so its first bytes are moved to the
  // front of a new one.
  if (!stage_.have_raw() || end_ == stage_.length() ||
      (state_ == state::body_staged && begin_ + preamble_len + body_len_ > stage_.length()))
    restage();
  // Frames handed out lie before begin_, so filling from end_ onwards does not touch their bytes.
  return {stage_.c_str() + end_, stage_.length() - end_};
}

// Starts a large body in its own chunks. It expects next() to have stopped at body_wanted, with
// begin_ just behind the preamble; a metered reader waits there until the caller makes this call.
void frame_reader::grant_body() {
  // The first chunk takes what was staged already (at most the staging
  // buffer, never more than a chunk).
  chunk_ = vesk::buffer::create(static_cast<unsigned>(std::min(chunk_size, body_len_)));
  own_fill_ = chunk_fill_ = std::min(end_ - begin_, body_len_);
  std::memcpy(chunk_.c_str(), stage_.c_str() + begin_, own_fill_);
  begin_ += own_fill_;
  state_ = state::body_own;
}

void frame_reader::drop_buffers() noexcept {
  own_.clear();
  chunk_.release();
  stage_.release();
  // The offsets index the buffers released above and go to zero with them, so that the next
  // prepare() starts a new staging buffer with nothing pending.
  begin_ = end_ = chunk_fill_ = own_fill_ = 0;
  body_iov_ = {};
}

// Moves the unconsumed bytes to a fresh staging buffer: the old one may still
// be referenced by frames handed out, so it is never written again.
void frame_reader::restage() {
  vesk::buffer::ptr fresh = vesk::buffer::create(staging_size);
  const std::size_t pending = end_ - begin_;
  // On the first call there is no old buffer and nothing pending, so the copy is skipped.
  if (pending) std::memcpy(fresh.c_str(), stage_.c_str() + begin_, pending);
  stage_ = std::move(fresh);
  begin_ = 0;
  end_ = pending;
}

// `n` is the number of bytes stored at the start of the buffer from the last prepare() and must
// not exceed its size. Both body counters move together: one tracks the chunk, the other the whole
// body.
void frame_reader::commit(std::size_t n) {
  if (state_ == state::body_own) {
    chunk_fill_ += n;
    own_fill_ += n;
  } else {
    end_ += n;
  }
}

std::optional<frame> frame_reader::cut(const vesk::buffer::ptr& buf, std::size_t off,
                                       error_code& ec) {
  // The const is cast away because open() decrypts in place in encryption mode.
  unsigned char* base = reinterpret_cast<unsigned char*>(const_cast<char*>(buf.c_str())) + off;
  const std::size_t sections = body_len_ - epilogue_len;
  const boost::asio::mutable_buffer body[1] = {{base, sections}};
  // This comes before decode_header(), as in encryption mode the header is still ciphertext until
  // then.
  if (!guard_->open(pre_.data(), lens_, body, base + sections)) {
    ec = guard_->mode() == protection::checksum ? errc::bad_section_crc : errc::frame_not_genuine;
    return std::nullopt;
  }
  frame f;
  f.header = decode_header(base);
  std::size_t pos = lens_[0];
  vesk::buffer::list* out[3] = {&f.payload, &f.middle, &f.data};
  for (int i = 1; i < 4; ++i) {
    // An empty section gets no window but keeps its place. With payload 10, middle 0 and data 5,
    // the payload starts right after the header and the data 10 bytes later.
    if (lens_[i])
      out[i - 1]->push_back(vesk::buffer::ptr(buf, static_cast<unsigned>(off + pos), lens_[i]));
    pos += lens_[i];
  }
  return f;
}

// The same as cut() for a body held in chunks, which are checked (and
// decrypted) where they are; the sections become lists of windows into the
// chunks, and only the 49 header and 16 epilogue bytes are copied, to be
// read whole.
std::optional<frame> frame_reader::cut_list(error_code& ec) {
  const std::size_t sections = body_len_ - epilogue_len;
  std::array<unsigned char, epilogue_len> epi;
  // The epilogue may straddle two chunks, while open() reads it through one pointer.
  own_.copy(static_cast<unsigned>(sections), epilogue_len, reinterpret_cast<char*>(epi.data()));
  auto& body = body_iov_;
  body.clear();
  std::size_t left = sections;
  for (const auto& seg : own_.buffers()) {
    if (!left) break;
    // Cuts the last piece so that the epilogue is not passed as body. With 1000 section bytes in
    // chunks of 600 and 416, the pieces are 600 and 400, and the last 16 bytes stay out.
    const std::size_t n = std::min<std::size_t>(left, seg.length());
    body.emplace_back(const_cast<char*>(seg.c_str()), n);
    left -= n;
  }
  if (!guard_->open(pre_.data(), lens_, body, epi.data())) {
    ec = guard_->mode() == protection::checksum ? errc::bad_section_crc : errc::frame_not_genuine;
    return std::nullopt;
  }
  frame f;
  vesk::buffer::list* out[3] = {&f.payload, &f.middle, &f.data};
  std::array<unsigned char, msg_header_len> head;
  // Copied after open(), which may have just decrypted these bytes in the chunks.
  own_.copy(0, msg_header_len, reinterpret_cast<char*>(head.data()));
  std::size_t pos = lens_[0];
  for (int i = 1; i < 4; ++i) {
    if (lens_[i]) out[i - 1]->substr_of(own_, static_cast<unsigned>(pos), lens_[i]);
    pos += lens_[i];
  }
  f.header = decode_header(head.data());
  return f;
}

// An empty result with `ec` clear means that more bytes, or a grant_body(), are needed. With `ec`
// set the stream cannot go on, as the reader does not skip the bad frame. One read may bring
// several frames, so call this again after each frame it returns.
std::optional<frame> frame_reader::next(error_code& ec) {
  ec.clear();
  if (state_ == state::preamble) {
    if (end_ - begin_ < preamble_len) return std::nullopt;
    reader r{reinterpret_cast<const unsigned char*>(stage_.c_str()) + begin_};
    const auto tag = r.get<std::uint8_t>();
    const auto flags = r.get<std::uint8_t>();
    const auto reserved = r.get<std::uint16_t>();
    for (auto& l : lens_) l = r.get<std::uint32_t>();
    const auto crc = r.get<std::uint32_t>();
    // The preamble is kept because open() authenticates it once the body is complete, and by then
    // the staging buffer may have been replaced.
    std::memcpy(pre_.data(), stage_.c_str() + begin_, preamble_len);
    // Checked before the fields, so that line damage is reported as such and not as a bad tag or
    // length.
    if (crc32c(0, stage_.c_str() + begin_, preamble_len - 4) != crc) {
      ec = errc::bad_preamble_crc;
      return std::nullopt;
    }
    if (tag != tag_message || flags != 0 || reserved != 0) {
      ec = errc::bad_tag;
      return std::nullopt;
    }
    if (lens_[0] != msg_header_len) {
      ec = errc::bad_header;
      return std::nullopt;
    }
    // The sum is taken in 64 bits, where four 32-bit lengths cannot wrap. The second limit below
    // keeps the body with its epilogue within 32 bits, which the narrowing casts to buffer offsets
    // rely on. Both apply before memory is taken for the body.
    const std::uint64_t total = std::uint64_t{lens_[0]} + lens_[1] + lens_[2] + lens_[3];
    if (total > max_frame_ || total > 0xffffffffu - epilogue_len) {
      ec = errc::frame_too_large;
      return std::nullopt;
    }
    body_len_ = static_cast<std::size_t>(total) + epilogue_len;
    begin_ += preamble_len;
    if (preamble_len + body_len_ <= staging_size) {
      state_ = state::body_staged;
      // Keep the preamble in front of the body so restage() can move both.
      begin_ -= preamble_len;
    } else if (metered_) {
      // The preamble is consumed here, so later calls stop at the body_wanted check below instead
      // of parsing it again.
      state_ = state::body_wanted;
      return std::nullopt;
    } else {
      state_ = state::body_wanted;
      grant_body();
    }
  }
  if (state_ == state::body_wanted) return std::nullopt;
  if (state_ == state::body_staged) {
    // begin_ still points at the preamble in this state, so its length counts towards the frame.
    if (end_ - begin_ < preamble_len + body_len_) return std::nullopt;
    auto f = cut(stage_, begin_ + preamble_len, ec);
    if (!f) return std::nullopt;
    // What follows the frame stays staged as the start of the next one.
    begin_ += preamble_len + body_len_;
    state_ = state::preamble;
    return f;
  }
  // state::body_own
  if (own_fill_ < body_len_) return std::nullopt;
  // prepare() puts a full chunk into own_ only when it needs another, so the last chunk is still
  // outside the list when the body is complete.
  if (chunk_fill_) own_.push_back(vesk::buffer::ptr(chunk_, 0, static_cast<unsigned>(chunk_fill_)));
  chunk_.release();
  chunk_fill_ = 0;
  auto f = cut_list(ec);
  if (!f) return std::nullopt;
  own_.clear();
  own_fill_ = 0;
  state_ = state::preamble;
  return f;
}

}  // namespace vesk::msgr::wire
