// vesk-asok <socket path> <command words...>
// Sends one command to a running program's admin socket and prints the
// reply: the output on standard output (exit status 0), or the error on
// standard error (exit status 1). "help" lists the commands the program
// answers. A single argument starting with '{' is sent as a complete request.
#include <iostream>
#include <string>
#include <vector>

#include "common/admin_socket_client.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <socket path> <command words...>\n"
              << "       " << argv[0] << " <socket path> help\n";
    return 2;
  }
  const std::string path = argv[1];
  const std::vector<std::string> words(argv + 2, argv + argc);
  vesk::common::admin_reply reply;
  std::string err;
  const int r = vesk::common::admin_socket_request(
      path, vesk::common::make_admin_request(words, true), &reply, &err);
  if (r < 0) {
    std::cerr << argv[0] << ": " << err << "\n";
    return 1;
  }
  if (reply.result < 0) {
    std::cerr << argv[0] << ": error " << reply.result << ": " << reply.text
              << "\n";
    return 1;
  }
  std::cout << reply.text;
  if (!reply.text.empty() && reply.text.back() != '\n') {
    std::cout << '\n';
  }
  return 0;
}
