// A peer of a messenger driven through a raw socket, for tests that play a
// hostile or misbehaving client: it speaks the handshake with a given key and
// then sends whatever bytes a test wants, frames included, sealed as the
// handshake keyed them.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "auth/auth_proof.h"
#include "common/entity_name.h"
#include "msg/frames.h"
#include "msg/msg_types.h"
#include "msg/write_batch.h"

namespace vesk::test {

// What the connecting end of a handshake keeps: how its frames are
// protected, and the key that seals them.
struct raw_session {
  vesk::msgr::wire::protection mode = vesk::msgr::wire::protection::integrity;
  vesk::auth::direction_key send;
};

// Reads exactly `n` bytes from `s` within `timeout`. Throws
// boost::system::system_error when the other end closes first, the socket
// fails, or the time runs out (timed_out).
inline void read_within(boost::asio::ip::tcp::socket& s, void* to, std::size_t n,
                        std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pf{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) == 0)
      throw boost::system::system_error(boost::asio::error::timed_out, "handshake");
    const auto got = ::recv(s.native_handle(), p, n, MSG_DONTWAIT);
    if (got == 0) throw boost::system::system_error(boost::asio::error::eof, "handshake");
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw boost::system::system_error(errno, boost::system::system_category(), "handshake");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Speaks the connecting end of the handshake on the connected socket `s`
// with `key`, as client 555, asking for integrity; returns what its frames
// need. Throws boost::system::system_error when the other end does not
// answer within `timeout`, closes or fails.
inline raw_session raw_handshake(boost::asio::ip::tcp::socket& s, const vesk::auth::secret_key& key,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  namespace asio = boost::asio;
  namespace wire = vesk::msgr::wire;
  wire::hello h;
  h.entity_type = VESK_ENTITY_TYPE_CLIENT;
  h.entity_num = 555;
  h.features_supported = ~0ull;
  h.protect = wire::protection::integrity;
  h.challenge = vesk::auth::make_challenge();
  const auto mine = wire::encode_hello(h);
  asio::write(s, asio::buffer(mine));
  wire::hello_bytes theirs;
  read_within(s, theirs.data(), theirs.size(), timeout);
  wire::hello peer;
  EXPECT_FALSE(wire::decode_hello(theirs, peer));
  const auto p = vesk::auth::compute_proof(key, vesk::auth::role::connecting, mine, theirs);
  asio::write(s, asio::buffer(p));
  std::array<unsigned char, wire::auth_reply_len> reply;
  read_within(s, reply.data(), reply.size(), timeout);
  EXPECT_EQ(reply[0], 0);
  const unsigned char done = wire::auth_done;
  asio::write(s, asio::buffer(&done, 1));
  const auto keys = vesk::auth::derive_session_keys(key, mine, theirs, h.challenge, peer.challenge);
  return {wire::stronger(h.protect, peer.protect), keys.from_connecting};
}

// Speaks the handshake with `key` (when `handshake`), as client 555, then
// whatever bytes a test sends. Its frames are protected as the accepting end
// asks (integrity at least). It connects from loopback address `from` when
// given (as "127.0.0.2").
class RawPeer {
 public:
  using tcp = boost::asio::ip::tcp;

  RawPeer(const entity_addr_t& to, const vesk::auth::secret_key& key, bool handshake,
          const char* from = nullptr)
      : sock(ioc) {
    namespace asio = boost::asio;
    tcp::endpoint ep;
    std::memcpy(ep.data(), to.get_sockaddr(), to.get_sockaddr_len());
    ep.resize(to.get_sockaddr_len());
    if (from) {
      sock.open(ep.protocol());
      sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    sock.connect(ep);
    if (!handshake) return;
    const raw_session rs = raw_handshake(sock, key);
    tx_.arm(rs.mode, rs.send, true);
  }
  // The bytes of the next frame this peer sends: message `type` from client
  // 555 with the given sections, sealed in turn (so a test that builds
  // frames sends them in the order built, or means not to).
  std::string frame(std::uint16_t type, const std::string& payload, const std::string& data = {},
                    std::int64_t src_num = 555) {
    namespace wire = vesk::msgr::wire;
    wire::msg_header h;
    h.seq = ++seq_;
    h.type = type;
    h.version = 1;
    h.src_type = VESK_ENTITY_TYPE_CLIENT;
    h.src_num = src_num;
    vesk::buffer::list p, m, d;
    p.append(payload);
    d.append(data);
    std::vector<unsigned char> sealed(p.length() + d.length());
    unsigned char* out = tx_.mode() == wire::protection::encryption ? sealed.data() : nullptr;
    wire::frame_envelope env;
    wire::encode_frame(h, p, m, d, tx_, env, out);
    std::vector<boost::asio::const_buffer> iov;
    wire::gather_frame(env, p, m, d, iov, out);
    std::string s;
    for (auto& b : iov) s.append(static_cast<const char*>(b.data()), b.size());
    return s;
  }
  // The frame that carries `m` from this peer, encoded for `features` as the
  // messenger does, sealed in turn.
  std::string frame_of(Message::ref m, std::uint64_t features) {
    vesk::msgr::write_batch b;
    b.messages().push_back(std::move(m));
    std::string out;
    for (auto& buf : b.prepare(VESK_ENTITY_TYPE_CLIENT, 555, features, seq_, tx_))
      out.append(static_cast<const char*>(buf.data()), buf.size());
    b.done();
    return out;
  }
  void send(const std::string& bytes) { boost::asio::write(sock, boost::asio::buffer(bytes)); }
  void shutdown_send() {
    boost::system::error_code ig;  // the other end may have closed already
    sock.shutdown(tcp::socket::shutdown_send, ig);
  }
  // Returns once the other end closed the connection.
  bool wait_closed() {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) sock.read_some(boost::asio::buffer(buf), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  tcp::socket& socket() noexcept { return sock; }

 private:
  boost::asio::io_context ioc;
  tcp::socket sock;
  vesk::msgr::wire::frame_protector tx_;
  std::uint64_t seq_ = 0;
};

// The bytes of a frame of message `type` (sequence 1, from a client) with the
// given payload and data sections, with checksums but no tag: for tests that
// send only its start, or mean it to fail.
inline std::string frame_bytes(std::uint16_t type, const std::string& payload, const std::string& data = {}) {
  namespace wire = vesk::msgr::wire;
  wire::msg_header h;
  h.seq = 1;
  h.type = type;
  h.version = 1;
  h.src_type = VESK_ENTITY_TYPE_CLIENT;
  vesk::buffer::list p, m, d;
  p.append(payload);
  d.append(data);
  wire::frame_envelope env;
  wire::frame_protector checksums;
  wire::encode_frame(h, p, m, d, checksums, env);
  std::vector<boost::asio::const_buffer> iov;
  wire::gather_frame(env, p, m, d, iov);
  std::string out;
  for (auto& b : iov) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

// Sends what `s` (from `pos`) the socket takes without waiting; returns the
// new position.
inline std::size_t send_some(boost::asio::ip::tcp::socket& sock, std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const auto n = ::send(sock.native_handle(), s.data() + pos, s.size() - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    pos += static_cast<std::size_t>(n);
  }
  return pos;
}

// Whether the other end closed `s` within `ms` milliseconds; a test that
// calls it expects nothing else to arrive on `s`.
inline bool closed_within(boost::asio::ip::tcp::socket& s, int ms) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  const auto n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads (and drops) what arrives on `s` until the other end closes it, at
// most `limit` bytes and until `until`. Returns whether it was closed; the
// bytes read are added to `received`. A daemon may send a peer something of
// its own accord (a backoff, a watch event), so that a readable socket alone
// does not tell it was closed.
inline bool ends_by(boost::asio::ip::tcp::socket& s, std::chrono::steady_clock::time_point until,
                    std::uint64_t limit = 1 << 20, std::uint64_t* received = nullptr) {
  const int fd = s.native_handle();
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  bool ended = false;
  while (!ended && got < limit && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) got += static_cast<std::uint64_t>(n);
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
  }
  if (received) *received += got;
  return ended;
}

}  // namespace vesk::test
