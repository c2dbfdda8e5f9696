// A man in the middle for messenger tests: a loopback relay that, on the
// first connection it relays, tampers with one direction as a forger who
// knows the layout but not the cluster secret would: after the handshake it
// changes a frame, injects one of its own, replays, reorders or drops one,
// recomputing every CRC it can (the preamble's, and the four section
// checksums in the epilogue, as the layout of checksum protection has them);
// or it flips a bit of the handshake itself, as a bad link would. Later
// connections are relayed as they come, so that a client that reconnects
// gets through.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_proof.h"
#include "msg/crc32c.h"
#include "msg/frames.h"
#include "msg/msg_types.h"

namespace vesk::test {

class FrameRelay {
 public:
  enum class attack { none, change, inject, replay, reorder, drop, flip_handshake_bit };
  // Which way the tampered frames go.
  enum class way { to_server, to_client };

  // Relays to `server`; tampers with frame number `at` (from 0, after the
  // handshake) of direction `w` on the first connection, or, to flip a
  // handshake bit, with its byte number `at` of that direction.
  FrameRelay(const entity_addr_t& server, attack a, way w, std::size_t at)
      : server_(server), attack_(a), way_(w), at_(at) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_.parse(("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))).c_str());
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FrameRelay() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard l(lock_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }

  // From now on, every connection is tampered with as the first one was:
  // a peer that a client never gets through to.
  void tamper_with_every_connection() { every_ = true; }

  entity_addrvec_t addrs() const { return entity_addrvec_t(addr_); }
  // Connections relayed so far, and whether the attack was carried out.
  int connections() const { return conns_.load(); }
  bool attacked() const { return attacked_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int s = ::socket(server_.get_family(), SOCK_STREAM, 0);
      if (::connect(s, server_.get_sockaddr(), server_.get_sockaddr_len()) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      const bool tamper = conns_.fetch_add(1) == 0 || every_;
      std::lock_guard l(lock_);
      fds_.push_back(c);
      fds_.push_back(s);
      namespace wire = vesk::msgr::wire;
      // The handshake's bytes each way: hellos, proof and done byte one
      // way, hello and reply the other.
      const std::size_t hs_up = wire::hello_len + vesk::auth::proof_len + 1;
      const std::size_t hs_down = wire::hello_len + wire::auth_reply_len;
      const bool up = way_ == way::to_server;
      pumps_.emplace_back([=, this] { pump(c, s, hs_up, tamper && up); });
      pumps_.emplace_back([=, this] { pump(s, c, hs_down, tamper && !up); });
    }
  }

  static bool read_all(int fd, char* p, std::size_t n) {
    while (n) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  }
  static std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
    return v;
  }
  static void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  }
  // What a forger without the key can do to make a frame look right:
  // recompute the preamble's checksum and the sections' checksums in the
  // epilogue.
  static void recompute_crcs(std::string& f) {
    namespace wire = vesk::msgr::wire;
    put32(f, 20, vesk::msgr::crc32c(0, f.data(), 20));
    std::size_t pos = wire::preamble_len;
    const std::size_t epi = f.size() - wire::epilogue_len;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t len = get32(f, 4 + 4 * i);
      put32(f, epi + 4 * i, vesk::msgr::crc32c(0, f.data() + pos, len));
      pos += len;
    }
  }
  // A frame with its last payload byte changed: what the forger makes of a
  // genuine one, or builds anew from it as a template.
  static std::string forged_from(const std::string& genuine) {
    namespace wire = vesk::msgr::wire;
    std::string f = genuine;
    const std::size_t payload_end = wire::preamble_len + wire::msg_header_len + get32(f, 8);
    f[payload_end - 1] ^= 0x40;
    recompute_crcs(f);
    return f;
  }

  void pump(int from, int to, std::size_t handshake, bool tamper) {
    namespace wire = vesk::msgr::wire;
    // The handshake's bytes go on as they come: each end waits for the
    // other's before it sends more.
    bool ok = true;
    for (std::size_t left = handshake; ok && left;) {
      char buf[256];
      const ssize_t r = ::recv(from, buf, std::min(left, sizeof buf), 0);
      if (r < 0 && errno == EINTR) continue;
      const std::size_t done = handshake - left;
      if (r > 0 && tamper && attack_ == attack::flip_handshake_bit && at_ >= done &&
          at_ < done + static_cast<std::size_t>(r)) {
        buf[at_ - done] ^= 0x10;
        attacked_ = true;
      }
      ok = r > 0 && write_all(to, std::string(buf, static_cast<std::size_t>(r)));
      if (ok) left -= static_cast<std::size_t>(r);
    }
    std::optional<std::string> held;  // a frame kept back to be sent late
    for (std::size_t n = 0; ok; ++n) {
      std::string f(wire::preamble_len, '\0');
      if (!read_all(from, f.data(), f.size())) break;
      std::size_t body = wire::epilogue_len;
      for (int i = 0; i < 4; ++i) body += get32(f, 4 + 4 * i);
      f.resize(wire::preamble_len + body);
      if (!read_all(from, f.data() + wire::preamble_len, body)) break;
      if (!tamper || attack_ == attack::flip_handshake_bit || (n != at_ && n != at_ + 1)) {
        ok = write_all(to, f);
        continue;
      }
      if (n == at_) attacked_ = true;
      switch (attack_) {
        case attack::none:
        case attack::flip_handshake_bit: ok = write_all(to, f); break;
        case attack::change: ok = write_all(to, n == at_ ? forged_from(f) : f); break;
        case attack::inject:
          ok = (n != at_ || write_all(to, forged_from(f))) && write_all(to, f);
          break;
        case attack::replay: ok = write_all(to, f) && (n != at_ || write_all(to, f)); break;
        case attack::reorder:
          if (n == at_) {
            held = f;
          } else {
            ok = write_all(to, f) && write_all(to, *held);
          }
          break;
        case attack::drop:
          if (n != at_) ok = write_all(to, f);
          break;
      }
    }
    // Either end gone: the other sees the connection end too.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  const entity_addr_t server_;
  const attack attack_;
  const way way_;
  const std::size_t at_;
  int lfd_ = -1;
  entity_addr_t addr_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> every_{false};
  std::atomic<int> conns_{0};
  std::atomic<bool> attacked_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> fds_;              // guarded by lock_
  std::vector<std::thread> pumps_;    // guarded by lock_ until the acceptor ended
};

}  // namespace vesk::test
