/*
 * Builds an admin request and carries out one exchange over a Unix-domain socket.
 * make_admin_request turns words into the JSON that the server parses; admin_socket_request
 * connects, sends it with a terminating NUL, then reads an 8-byte header and the text whose length
 * the header gives. Each exchange uses its own blocking connection, and no state is kept between
 * calls.
 */
#include "common/admin_socket_client.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace vesk::common {

namespace {

// Closes the socket on every return path of admin_socket_request; a negative fd, from a failed
// socket call, is skipped.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

// Each byte is widened to 32 unsigned bits before shifting, so a high first byte cannot overflow a
// signed int: FF FF FF EA gives 0xFFFFFFEA.
std::uint32_t get_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Reads exactly len bytes; returns 0, or a negative errno (-EPIPE for an
// early end).
int read_exact(int fd, char* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::read(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) {
      // A read that meets the end sets no errno, so this code stands for a peer that closed too
      // soon.
      return -EPIPE;
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string make_admin_request(const std::vector<std::string>& words,
                               bool pretty) {
  // A single word starting with '{' is taken as a finished JSON request and passed on unchanged;
  // pretty then has no effect.
  if (words.size() == 1 && !words[0].empty() && words[0][0] == '{') {
    return words[0];
  }
  std::string cmd;
  for (const auto& w : words) {
    if (!cmd.empty()) cmd += ' ';
    cmd += w;
  }
  // The words "perf" and "dump" without pretty give {"prefix":"perf dump","format":"json"}.
  // Serializing also escapes quotes and backslashes in the words.
  boost::json::object o;
  o["prefix"] = cmd;
  o["format"] = pretty ? "json-pretty" : "json";
  return boost::json::serialize(o);
}

// Returns 0 once a whole reply has arrived, even if the command itself failed; callers must check
// reply->result as well. On a negative return *reply is left untouched.
int admin_socket_request(const std::string& path, std::string_view request,
                         admin_reply* reply, std::string* err) {
  auto fail = [err](int e, std::string msg) {
    if (err) *err = std::move(msg);
    return -e;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return fail(EINVAL, "bad admin socket path \"" + path + "\"");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd_guard s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    const int e = errno;
    return fail(e, std::string("socket: ") + std::strerror(e));
  }
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    const int e = errno;
    return fail(e, "cannot connect to \"" + path + "\": " + std::strerror(e));
  }
  // Send the request and its terminating NUL. The server may reply and
  // close before it has read everything (a request that is too long): a
  // failed write still leaves its reply to read.
  std::string framed(request);
  framed.push_back('\0');
  const char* p = framed.data();
  std::size_t left = framed.size();
  while (left > 0) {
    const ssize_t n = ::send(s.fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }

  unsigned char header[8];
  if (const int r = read_exact(s.fd, reinterpret_cast<char*>(header), 8); r < 0) {
    return fail(-r, "no reply from \"" + path + "\": " + std::strerror(-r));
  }
  // Restores the sign of the server's result: 0xFFFFFFEA becomes -22.
  const auto result = static_cast<std::int32_t>(get_be32(header));
  const std::uint32_t len = get_be32(header + 4);
  if (len > max_admin_reply) {
    return fail(EMSGSIZE, "reply of " + std::to_string(len) + " bytes is too large");
  }
  // Grow with what arrives instead of trusting the announced length.
  std::string text;
  char buf[65536];
  std::size_t want = len;
  while (want > 0) {
    // A reply of 70000 bytes is read as 65536 and then 4464. Asking for no more than is still
    // wanted matters because read_exact fails unless it gets the full amount.
    const std::size_t chunk = std::min(want, sizeof(buf));
    if (const int r = read_exact(s.fd, buf, chunk); r < 0) {
      return fail(-r, "reply from \"" + path + "\" cut short: " + std::strerror(-r));
    }
    text.append(buf, chunk);
    want -= chunk;
  }
  // Filled in after the last read, so the caller never sees a partial reply.
  reply->result = result;
  reply->text = std::move(text);
  return 0;
}

}  // namespace vesk::common
