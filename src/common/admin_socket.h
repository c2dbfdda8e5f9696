// The admin socket: a Unix-domain socket on which a running program answers
// commands from local tools (see vesk-asok), such as dumps of its requests
// in flight or of its perf counters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "include/buffer.h"

namespace vesk {
class Formatter;
}

// One argument of a command, as the request carried it.
using cmd_vartype =
    std::variant<std::string, bool, std::int64_t, double,
                 std::vector<std::string>, std::vector<std::int64_t>,
                 std::vector<double>>;
// The arguments of a command by name; "prefix" holds the command itself.
using cmdmap_t = std::map<std::string, cmd_vartype, std::less<>>;

// What a component registers to answer commands. The socket calls
// call_async on its own thread; its default runs call and finishes at once.
class AdminSocketHook {
 public:
  using finish_t =
      std::function<void(int result, const std::string& error,
                         vesk::buffer::list& out)>;

  // Answers `command`: writes structured output through `f` and/or raw
  // output to `out`; returns 0 or more on success, a negative errno with a
  // message in `errss` on failure.
  virtual int call(std::string_view command, const cmdmap_t& cmdmap,
                   vesk::Formatter* f, std::ostream& errss,
                   vesk::buffer::list& out) = 0;

  // Answers and then calls on_finish exactly once, from any thread, with
  // the result, the error text and the raw output. Throws
  // std::bad_function_call if on_finish is empty.
  virtual void call_async(std::string_view command, const cmdmap_t& cmdmap,
                          vesk::Formatter* f,
                          const vesk::buffer::list& inbl,
                          finish_t on_finish);

  virtual ~AdminSocketHook();
};

// Serves registered commands on a socket file. Requests and replies are
// framed as described in admin_socket_client.h. One thread serves one
// connection at a time; every read and write on a connection has a time
// limit, so a stalled peer cannot hold the socket.
class AdminSocket {
 public:
  // The largest request accepted; a longer one gets an error reply.
  static constexpr std::size_t max_request = 64 * 1024;

  AdminSocket();
  ~AdminSocket();
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;

  // Creates the socket file at `path` (mode 0600; its directory is created
  // with mode 0700 if missing) and starts serving. A stale socket file left
  // by a dead process is replaced; a live one, or a file that is not a
  // socket, is left alone and fails. Returns 0, or a negative errno with a
  // message in *err. Requires: not serving.
  int init(const std::string& path, std::string* err = nullptr);
  // Stops serving and removes the socket file. Idempotent.
  void shutdown();

  // Registers `hook` for `command` (words separated by spaces). Returns 0,
  // -EEXIST (-17) if the command is registered already, or -EINVAL for an
  // empty command. The hook must stay alive until unregistered.
  int register_command(std::string_view command, AdminSocketHook* hook,
                       std::string_view help);
  // Unregisters every command of `hook`; when it returns, the hook is not
  // running and will not be called again (unless called by the hook
  // itself, which it then does not wait for).
  void unregister_commands(const AdminSocketHook* hook);

  // The path served, empty when not serving.
  std::string get_path() const;

  // Runs one request as if received on the socket: parses it, dispatches it
  // and returns the result with the output (or the error text).
  std::pair<int, std::string> execute(std::string_view request);

 private:
  struct command_info {
    AdminSocketHook* hook;
    std::string help;
  };
  class help_hook;

  void serve();
  void handle_connection(int fd);

  std::unique_ptr<help_hook> help;

  std::mutex exec_lock;  // serialises command execution
  mutable std::mutex lock;
  std::condition_variable hook_done;
  std::map<std::string, command_info, std::less<>> commands;  // guarded by lock
  const AdminSocketHook* running_hook = nullptr;              // guarded by lock
  std::thread::id running_thread;                             // guarded by lock
  std::string path;                                           // guarded by lock

  int listen_fd = -1;
  int wake_rd = -1;
  int wake_wr = -1;
  dev_t sock_dev = 0;
  ino_t sock_ino = 0;
  std::thread thread;
};
