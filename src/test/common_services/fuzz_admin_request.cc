// Feeds arbitrary bytes to the admin socket's request handling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/admin_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AdminSocket sock;
  (void)sock.execute(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
