// Talking to an admin socket from another process.
//
// A request is one JSON object, ended by a NUL byte (or by the end of the
// peer's writing):
//     {"prefix": "<command words>", "format": "json" | "json-pretty", ...}
// where the other members are the command's arguments (strings, booleans,
// integers, floating-point numbers, or arrays of one of these).
// The reply is
//     result: int32, big-endian (0 or more: success; otherwise -errno)
//     length: uint32, big-endian
//     body: length bytes; the output on success, the error text otherwise
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common {

// The largest reply body a client accepts.
inline constexpr std::size_t max_admin_reply = 256 * 1024 * 1024;

struct admin_reply {
  int result = 0;
  std::string text;  // output, or error text when result < 0
};

// Returns the request for a command given as words (joined by spaces). A
// single word that starts with '{' is taken as a request already written.
std::string make_admin_request(const std::vector<std::string>& words,
                               bool pretty = false);

// Sends `request` to the admin socket at `path` and reads the reply.
// Returns 0 with the reply in *reply, or a negative errno with a message in
// *err when the socket cannot be reached or the reply is malformed.
int admin_socket_request(const std::string& path, std::string_view request,
                         admin_reply* reply, std::string* err);

}  // namespace vesk::common
