// The wire codec without sockets: checksums, hello records, and frames fed to
// the reader in every chunking and under every protection, intact, damaged
// and forged.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msg/crc32c.h"
#include "msg/frames.h"

namespace {

using namespace vesk::msgr;
using vesk::buffer::list;

// Runs the codec purely in memory: frames are built from seeded random bytes, sealed into one
// string, cut into pieces and pushed through a frame_reader, and the result is compared with what
// went in. The sealing and the checking protector share a key but advance separately, so a stream
// has to be read from its first frame by a reader whose protector is fresh. Damage is applied to
// the finished bytes, with the preamble's checksum recomputed where a later check is the one under
// test.
TEST(Crc32c, KnownValueAndContinuation) {
  // 0xe3069283 is the standard CRC-32C check value for these nine digits. Both implementations
  // must give it, since the loop below compares them only with each other and with their own
  // continuations.
  const std::string s = "123456789";
  EXPECT_EQ(crc32c(0, s.data(), s.size()), 0xe3069283u);
  EXPECT_EQ(crc32c_table(0, s.data(), s.size()), 0xe3069283u);
  std::mt19937 rng(7);
  std::vector<char> buf(5000);
  for (auto& c : buf) c = static_cast<char>(rng());
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 4096u, 5000u}) {
    // Passing the first part's checksum as the seed for the rest must equal one pass over the
    // whole. Cuts at 0 and len make one of the two parts empty, which must leave the checksum as
    // it was.
    for (std::size_t cut : {std::size_t{0}, len / 3, len}) {
      const auto whole = crc32c_table(0, buf.data(), len);
      EXPECT_EQ(crc32c(crc32c(0, buf.data(), cut), buf.data() + cut, len - cut), whole) << len;
      EXPECT_EQ(crc32c_table(crc32c_table(0, buf.data(), cut), buf.data() + cut, len - cut), whole);
    }
  }
}

wire::hello sample_hello() {
  wire::hello h;
  // The type is a single set bit; the damage cases below show that 0 and a value with two bits set
  // are refused.
  h.entity_type = 8;
  h.entity_num = 4242;
  h.address.type = 2;
  h.address.nonce = 77;
  h.address.family = 2;
  h.address.port = 6789;
  h.address.ip = {127, 0, 0, 1};
  h.features_supported = 0x3f01cfb9fffdffffull;
  h.features_required = 0x1000;
  h.challenge = vesk::auth::make_challenge();
  return h;
}

TEST(Hello, RoundTripAndDamage) {
  const auto h = sample_hello();
  const auto b = wire::encode_hello(h);
  wire::hello back;
  ASSERT_FALSE(wire::decode_hello(b, back));
  EXPECT_EQ(back, h);

  struct damage {
    const char* name;
    std::size_t at;
    unsigned char value;
    errc want;
  };
  // Offsets follow the record's layout: an 8-byte banner whose last byte is the version, 1 byte of
  // entity type, 8 of entity number, 28 of address and 16 for the two feature words. The
  // protection byte is therefore at 8 + 1 + 8 + 28 + 16 = 61, and the address family starts 8
  // bytes into the address, at 25.
  const damage cases[] = {
      {"banner", 0, 'X', errc::bad_banner},
      {"older protocol version", 7, 1, errc::version_mismatch},
      {"newer protocol version", 7, 3, errc::version_mismatch},
      {"protection", 8 + 1 + 8 + 28 + 16, 3, errc::bad_hello},
      {"entity type zero", 8, 0, errc::bad_hello},
      {"entity type two bits", 8, 3, errc::bad_hello},
      {"address family", 8 + 1 + 8 + 8, 99, errc::bad_hello},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy, so exactly one byte differs from a good record.
    auto d = b;
    d[c.at] = c.value;
    wire::hello out;
    EXPECT_EQ(wire::decode_hello(d, out), make_error_code(c.want)) << c.name;
  }
  wire::hello out;
  // A record one byte short still has its banner and fails as a bad hello; three bytes cannot hold
  // the banner, so that is the error reported.
  EXPECT_EQ(wire::decode_hello(std::span(b).first(b.size() - 1), out), make_error_code(errc::bad_hello));
  EXPECT_EQ(wire::decode_hello(std::span(b).first(3), out), make_error_code(errc::bad_banner));
}

// Overwrites four bytes in place, lowest byte first, so put32(s, 4, 34) stores 34, 0, 0, 0 at
// offsets 4 to 7. The string must already reach at + 4, as nothing here grows it.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Rewrites the preamble's checksum so that only the intended damage shows.
void reseal(std::string& s) { put32(s, 20, crc32c(0, s.data(), 20)); }

// Both ends' protectors of one direction, keyed alike.
struct link {
  wire::frame_protector tx, rx;
  // Key and iv are filled with neighbouring values: the default gives a key of 1s and an iv of 2s.
  // Another key_byte gives a link whose frames this one must refuse.
  explicit link(wire::protection p, unsigned char key_byte = 1) {
    vesk::auth::direction_key k;
    k.key.fill(key_byte);
    k.iv.fill(static_cast<unsigned char>(key_byte + 1));
    tx.arm(p, k, true);
    rx.arm(p, k, false);
  }
};

const wire::protection all_modes[] = {wire::protection::checksum, wire::protection::integrity,
                                      wire::protection::encryption};

// A body that fails its check: the checksum's error, or the tag's.
errc body_error(wire::protection p) {
  return p == wire::protection::checksum ? errc::bad_section_crc : errc::frame_not_genuine;
}

// The content depends only on n and seed, while segment decides how it is split: 250 bytes with
// segment 100 become pieces of 100, 100 and 50. Segment 0 means one piece, and n = 0 gives an
// empty list.
list bytes_list(std::size_t n, unsigned seed, std::size_t segment = 0) {
  list l;
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  if (segment == 0) segment = n ? n : 1;
  for (std::size_t off = 0; off < n; off += segment)
    l.append(vesk::buffer::copy(s.data() + off, static_cast<unsigned>(std::min(segment, n - off))));
  return l;
}

struct test_frame {
  wire::msg_header h;
  list payload, middle, data;
};

// Everything in the frame follows from the sizes and the seed, so a failure repeats exactly.
// Payload and data are split into pieces of 100 and 4096 bytes, so sealing and gathering have to
// walk lists of several segments.
test_frame make_frame(std::size_t p, std::size_t m, std::size_t d, unsigned seed) {
  test_frame f;
  f.h = {seed, seed * 3ull, static_cast<std::uint16_t>(40 + seed), 63, 8, 3, 8, -5 + seed, 17};
  f.payload = bytes_list(p, seed, 100);
  f.middle = bytes_list(m, seed + 1);
  f.data = bytes_list(d, seed + 2, 4096);
  return f;
}

// The bytes of f as the next frame sealed by `tx`.
std::string wire_bytes(const test_frame& f, wire::frame_protector& tx) {
  wire::frame_envelope env;
  // Room for the three sections' ciphertext, handed over only under encryption. Like env, it has
  // to outlive the loop that copies from iov, because the gathered buffers refer to memory and do
  // not own it.
  std::vector<unsigned char> sealed(f.payload.length() + f.middle.length() + f.data.length());
  const bool enc = tx.mode() == wire::protection::encryption;
  wire::encode_frame(f.h, f.payload, f.middle, f.data, tx, env, enc ? sealed.data() : nullptr);
  std::vector<boost::asio::const_buffer> iov;
  wire::gather_frame(env, f.payload, f.middle, f.data, iov, enc ? sealed.data() : nullptr);
  std::string out;
  for (auto& b : iov) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

std::string wire_bytes(const test_frame& f) {
  // This protector is never armed, and its frames are read by a reader that was given no protector
  // either.
  wire::frame_protector checksums;
  return wire_bytes(f, checksums);
}

// Feeds `stream` in chunks of `chunk` bytes to a reader that checks frames
// with `rx` (checksums when null); returns the frames, stopping at an error.
// With `granted` the reader is metered: each body it wants is granted at
// once, its length recorded there.
std::vector<wire::frame> feed(const std::string& stream, std::size_t chunk, std::size_t max_frame,
                              boost::system::error_code& ec, bool* mid = nullptr,
                              wire::frame_protector* rx = nullptr, std::vector<std::size_t>* granted = nullptr) {
  wire::frame_reader r(max_frame, granted != nullptr);
  if (rx) r.protect(rx);
  std::vector<wire::frame> out;
  std::size_t pos = 0;
  ec.clear();
  while (pos < stream.size()) {
    auto buf = r.prepare();
    // With an empty buffer n would be 0 and pos would never advance.
    EXPECT_GT(buf.size(), 0u);
    const std::size_t n = std::min({buf.size(), chunk, stream.size() - pos});
    std::memcpy(buf.data(), stream.data() + pos, n);
    r.commit(n);
    pos += n;
    // One commit can complete several frames, so next is called until it yields nothing. If the
    // reader then waits for a grant, the grant is given and next is tried again before more bytes
    // are supplied.
    while (true) {
      while (auto f = r.next(ec)) out.push_back(std::move(*f));
      if (ec || !r.body_wanted()) break;
      // Nothing of the body is held before it is granted.
      EXPECT_EQ(r.body_bytes_held(), 0u);
      EXPECT_TRUE(r.mid_frame());
      // The length has to be noted before the grant, since body_wanted is zero afterwards.
      granted->push_back(r.body_wanted());
      r.grant_body();
      EXPECT_FALSE(r.body_wanted());
    }
    // Frames completed before the error are still returned, which lets callers count how many
    // passed. On this path mid is left untouched.
    if (ec) return out;
  }
  if (mid) *mid = r.mid_frame();
  return out;
}

TEST(FrameReader, RoundTripInEveryChunking) {
  // A mix that crosses the staging buffer's end, a frame that needs its own
  // buffer, and empty sections.
  std::vector<test_frame> frames;
  frames.push_back(make_frame(0, 0, 0, 1));
  frames.push_back(make_frame(30, 0, 0, 2));
  frames.push_back(make_frame(1000, 10, 50000, 3));
  frames.push_back(make_frame(20, 0, 200000, 4));
  frames.push_back(make_frame(5, 5, 5, 5));
  // Bodies held in several chunks: sections across chunk ends, and an
  // epilogue split by one.
  const std::size_t chunk = wire::frame_reader::chunk_size;
  frames.push_back(make_frame(3000, 7, 2 * chunk + 12345, 6));
  // Header, payload and data add up to chunk - 8 bytes, so the epilogue's first 8 bytes end the
  // first chunk and the rest begin the next.
  frames.push_back(make_frame(100, 0, chunk - wire::msg_header_len - 100 - 8, 7));
  frames.push_back(make_frame(chunk + 3, 2, 0, 8));
  for (int i = 0; i < 50; ++i) frames.push_back(make_frame(100 + i * 37, 0, i * 211, 10 + i));
  std::string stream;
  for (const auto& f : frames) stream += wire_bytes(f);

  // A metered reader wants each body that does not fit its staging buffer,
  // once, with the body's length (the sections and the epilogue).
  std::vector<std::size_t> large;
  for (const auto& f : frames) {
    const std::size_t body = wire::msg_header_len + f.payload.length() + f.middle.length() + f.data.length() +
                             wire::epilogue_len;
    // The preamble counts towards the staging buffer but not towards the length of the body that
    // is granted.
    if (wire::preamble_len + body > wire::frame_reader::staging_size) large.push_back(body);
  }
  // Pins how many frames take the large path, so that a change to the buffer sizes cannot quietly
  // leave the metered case with nothing to check.
  ASSERT_EQ(large.size(), 4u);
  for (const bool metered : {false, true}) {
    // Pieces of 7 bytes split the fixed-size parts at shifting places, while the last size
    // delivers the whole stream as fast as the reader's buffers accept it.
    for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{65536}, stream.size()}) {
      SCOPED_TRACE(metered ? "metered" : "unmetered");
      boost::system::error_code ec;
      // Starts as true so that the check below passes only if feed reached the end and cleared it.
      bool mid = true;
      std::vector<std::size_t> granted;
      auto got = feed(stream, piece, 64 << 20, ec, &mid, nullptr, metered ? &granted : nullptr);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_FALSE(mid);
      // Stops here on a mismatch, because the loop indexes both vectors by the same i.
      ASSERT_EQ(got.size(), frames.size()) << piece;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].header, frames[i].h);
        EXPECT_TRUE(got[i].payload.contents_equal(frames[i].payload)) << i;
        EXPECT_TRUE(got[i].middle.contents_equal(frames[i].middle)) << i;
        EXPECT_TRUE(got[i].data.contents_equal(frames[i].data)) << i;
      }
      if (metered) {
        // The lengths must come in stream order and once each, however the stream was cut.
        EXPECT_EQ(granted, large) << piece;
      }
    }
  }
}

TEST(FrameReader, ProtectedStreamsRoundTripAndEncryptionHidesTheSections) {
  const std::size_t chunk = wire::frame_reader::chunk_size;
  std::vector<test_frame> frames;
  frames.push_back(make_frame(0, 0, 0, 1));
  frames.push_back(make_frame(1000, 10, 50000, 3));
  frames.push_back(make_frame(3000, 7, 2 * chunk + 12345, 6));
  for (int i = 0; i < 20; ++i) frames.push_back(make_frame(100 + i * 37, 0, i * 211, 10 + i));
  // 64 pseudo-random bytes are long enough not to turn up in ciphertext by chance, so finding them
  // means the payload was sent in clear.
  const std::string marker = frames[1].payload.to_str().substr(0, 64);
  for (auto mode : all_modes) {
    link l(mode);
    std::string stream;
    for (const auto& f : frames) stream += wire_bytes(f, l.tx);
    // The sections travel in clear unless encrypted.
    EXPECT_EQ(stream.find(marker) != std::string::npos, mode != wire::protection::encryption) << mode;
    for (std::size_t piece : {std::size_t{7}, std::size_t{65536}, stream.size()}) {
      link fresh(mode);  // a reader counts from the stream's first frame
      boost::system::error_code ec;
      auto got = feed(stream, piece, 64 << 20, ec, nullptr, &fresh.rx);
      ASSERT_FALSE(ec) << mode << " " << ec.message();
      ASSERT_EQ(got.size(), frames.size()) << mode << " " << piece;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].header, frames[i].h) << mode << " " << i;
        EXPECT_TRUE(got[i].payload.contents_equal(frames[i].payload)) << mode << " " << i;
        EXPECT_TRUE(got[i].middle.contents_equal(frames[i].middle)) << mode << " " << i;
        EXPECT_TRUE(got[i].data.contents_equal(frames[i].data)) << mode << " " << i;
      }
    }
  }
}

// A forger on the stream, who knows the layout and can recompute every CRC
// but holds no key: each change to the order or content of genuine frames,
// and each frame of its own, is refused at the first frame it touches, and
// the genuine frames before that pass.
TEST(FrameReader, AuthenticatedStreamRefusesForgeries) {
  const std::size_t chunk = wire::frame_reader::chunk_size;
  for (auto mode : {wire::protection::integrity, wire::protection::encryption}) {
    link l(mode);
    std::vector<std::string> f;  // genuine frames 0..3, one of them chunked
    // All four come from one sender, so each is sealed for its own place in the stream. Frame 2
    // carries two chunks of data, so the chunked path is covered as well.
    for (unsigned i = 0; i < 4; ++i) f.push_back(wire_bytes(make_frame(50 + i, 0, i == 2 ? 2 * chunk : 100, i), l.tx));
    link other(mode, 9);  // a key the forger made up
    const std::string forged = wire_bytes(make_frame(50, 0, 100, 0), other.tx);
    link back(mode);  // the reverse direction's frames replayed this way
    std::string flipped = f[1];
    // Flips one bit of the payload's byte 10. The preamble is unchanged, so its checksum still
    // passes and only the tag can catch this.
    flipped[wire::preamble_len + wire::msg_header_len + 10] ^= 1;
    std::string relength = f[1];
    relength.resize(relength.size() - 1);  // one byte fewer in the data...
    // The data length sits at offset 16 in four bytes. Announcing 99 instead of 100 keeps the
    // total consistent with the removed byte, so the reader sees a complete frame and takes the
    // old 100th data byte as the start of the epilogue.
    for (int i = 0; i < 4; ++i) relength[16 + i] = 0;
    relength[16] = static_cast<char>(99);  // ...announced, and the CRC fixed
    reseal(relength);
    struct tc {
      const char* name;
      std::vector<std::string> stream;
      std::size_t genuine;  // frames accepted before the refusal
    };
    // In "replayed", frames 0 and 1 are accepted and the second copy of frame 1 arrives where
    // frame 2 is due, so two pass. In "dropped", frame 2 arrives where frame 1 is due, so only one
    // does.
    const tc cases[] = {
        {"replayed", {f[0], f[1], f[1]}, 2},
        {"reordered", {f[0], f[2], f[1]}, 1},
        {"dropped", {f[0], f[2]}, 1},
        {"dropped first", {f[1]}, 0},
        {"injected", {f[0], forged, f[1]}, 1},
        {"changed", {f[0], flipped}, 1},
        {"shortened", {f[0], relength}, 1},
        {"chunked frame replayed", {f[0], f[1], f[2], f[2]}, 3},
    };
    for (const auto& c : cases) {
      link rx(mode);
      std::string s;
      for (const auto& x : c.stream) s += x;
      boost::system::error_code ec;
      auto got = feed(s, 4096, 64 << 20, ec, nullptr, &rx.rx);
      EXPECT_EQ(got.size(), c.genuine) << mode << " " << c.name;
      EXPECT_EQ(ec, make_error_code(errc::frame_not_genuine)) << mode << " " << c.name;
    }
  }
}

TEST(FrameReader, ALargeFrameTakesMemoryOnlyAsItsBytesArrive) {
  const std::size_t chunk = wire::frame_reader::chunk_size;
  const auto s = wire_bytes(make_frame(10, 0, 60 << 20, 1));
  wire::frame_reader r(64 << 20);
  boost::system::error_code ec;
  std::size_t pos = 0;
  // Takes an absolute stream position, not a count, so successive calls carry on where the last
  // one stopped. No frame may come out on the way, as the body is never completed.
  auto feed_to = [&](std::size_t until) {
    while (pos < until) {
      auto buf = r.prepare();
      const std::size_t n = std::min(buf.size(), until - pos);
      std::memcpy(buf.data(), s.data() + pos, n);
      r.commit(n);
      pos += n;
      EXPECT_FALSE(r.next(ec));
      ASSERT_FALSE(ec);
    }
  };
  // Announced 60 MiB; sent the preamble and a little.
  feed_to(wire::preamble_len + 100);
  EXPECT_LE(r.body_bytes_held(), chunk);
  // Two and a half chunks of the stream, less the preamble, are between two and three chunks of
  // body. The upper bound rules out reserving the announced size, and the lower one shows that the
  // bytes are really kept.
  feed_to(5 * chunk / 2);
  EXPECT_LE(r.body_bytes_held(), 3 * chunk);
  EXPECT_GE(r.body_bytes_held(), 2 * chunk);
  EXPECT_TRUE(r.mid_frame());
}

TEST(FrameReader, PartialFrameIsHeld) {
  const auto s = wire_bytes(make_frame(10, 0, 10, 1));
  // The cuts leave a single byte, a whole preamble without its body, and a frame lacking only its
  // last byte. Each counts as being inside a frame and none is an error.
  for (std::size_t cut : {std::size_t{1}, wire::preamble_len, s.size() - 1}) {
    boost::system::error_code ec;
    bool mid = false;
    auto got = feed(s.substr(0, cut), 3, 1 << 20, ec, &mid);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(mid) << cut;
  }
}

TEST(FrameReader, DamageIsReported) {
 for (auto mode : all_modes) {
  const errc body = body_error(mode);
  // Seals with a new link on each call, so every frame is the first of its stream and matches the
  // new reader link made for each run below.
  auto sealed = [&](const test_frame& f) {
    link l(mode);
    return wire_bytes(f, l.tx);
  };
  const auto good = sealed(make_frame(100, 3, 1000, 1));
  const std::size_t payload_at = wire::preamble_len + wire::msg_header_len;
  struct damage {
    const char* name;
    std::function<void(std::string&)> apply;
    std::size_t max_frame;
    errc want;
  };
  // Preamble faults give the same error in every mode, while body faults give the mode's own.
  // Cases that alter the preamble call reseal to get past its checksum, except the first, which
  // tests that checksum. The last case has no frame limit to help it: added in 32 bits, 0xfffffff0
  // + 100 + 3 would wrap to 87 and look small, yet it must be refused as too large.
  const damage cases[] = {
      {"preamble byte", [](std::string& s) { s[5] ^= 1; }, 1 << 20, errc::bad_preamble_crc},
      {"unknown tag", [](std::string& s) { s[0] = 9; reseal(s); }, 1 << 20, errc::bad_tag},
      {"flags", [](std::string& s) { s[1] = 1; reseal(s); }, 1 << 20, errc::bad_tag},
      {"header length", [](std::string& s) { put32(s, 4, 34); reseal(s); }, 1 << 20, errc::bad_header},
      {"header byte", [](std::string& s) { s[wire::preamble_len + 3] ^= 4; }, 1 << 20, body},
      {"payload byte", [=](std::string& s) { s[payload_at + 50] ^= 0x80; }, 1 << 20, body},
      {"data byte", [](std::string& s) { s[s.size() - 20] ^= 1; }, 1 << 20, body},
      {"epilogue byte", [](std::string& s) { s[s.size() - 1] ^= 1; }, 1 << 20, body},
      {"over the maximum", [](std::string&) {}, 1000, errc::frame_too_large},
      {"section near 4 GiB", [](std::string& s) { put32(s, 16, 0xfffffff0u); reseal(s); }, ~std::size_t{0},
       errc::frame_too_large},
  };
  const auto big = sealed(make_frame(100, 3, 3 * wire::frame_reader::chunk_size, 2));
  // Damage in the middle and near the end of a body of more than three chunks shows that the check
  // covers bytes held in separate chunks.
  const damage big_cases[] = {
      {"data byte of a chunked frame", [](std::string& s) { s[s.size() / 2] ^= 1; }, 64 << 20, body},
      {"epilogue of a chunked frame", [](std::string& s) { s[s.size() - 9] ^= 1; }, 64 << 20, body},
  };
  for (const auto& c : big_cases) {
    std::string s = big;
    c.apply(s);
    link l(mode);
    boost::system::error_code ec;
    auto got = feed(s, 100000, c.max_frame, ec, nullptr, &l.rx);
    EXPECT_TRUE(got.empty()) << mode << " " << c.name;
    EXPECT_EQ(ec, make_error_code(c.want)) << mode << " " << c.name;
  }
  for (const auto& c : cases) {
    // One byte at a time and all at once must report the same error, so the outcome cannot depend
    // on how the bytes arrive.
    for (std::size_t chunk : {std::size_t{1}, good.size()}) {
      std::string s = good;
      c.apply(s);
      link l(mode);
      boost::system::error_code ec;
      auto got = feed(s, chunk, c.max_frame, ec, nullptr, &l.rx);
      EXPECT_TRUE(got.empty()) << mode << " " << c.name;
      EXPECT_EQ(ec, make_error_code(c.want)) << mode << " " << c.name << " chunk " << chunk;
    }
  }
 }
}

}  // namespace
