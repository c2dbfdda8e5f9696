/*
 * Answers JSON commands on a Unix-domain socket from one background thread. init prepares the
 * socket file and starts serve, which accepts a connection and hands it to handle_connection; that
 * collects the request, passes it to execute and writes back the framed result. execute finds the
 * hook in a table shared under lock, then calls it with lock released, while exec_lock keeps
 * commands one at a time. It also records the running hook, so unregister_commands can wait for
 * it. shutdown writes to a pipe that both poll loops watch, then joins the thread.
 */
#include "common/admin_socket.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/Formatter.h"
#include "include/vesk_assert.h"

namespace {

// Each read or write on a connection must make progress within this time.
constexpr int io_timeout_ms = 5000;

std::string errno_text(int e) { return std::strerror(e); }

// Returns the words of `s` joined by single spaces.
std::string normalize_command(std::string_view s) {
  // A run of blanks, or blanks at either end, adds nothing, so "  perf   dump " gives "perf dump"
  // and blanks alone give an empty string.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// Converts one request member to a command argument; false if its type is
// not one an argument may have.
bool to_argument(const boost::json::value& v, cmd_vartype* out) {
  switch (v.kind()) {
    case boost::json::kind::string:
      *out = std::string(v.get_string());
      return true;
    case boost::json::kind::bool_:
      *out = v.get_bool();
      return true;
    case boost::json::kind::int64:
      *out = v.get_int64();
      return true;
    case boost::json::kind::uint64:
      // Arguments have no unsigned type, so a value above the int64 maximum is refused here
      // instead of wrapping to a negative number.
      if (v.get_uint64() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      *out = static_cast<std::int64_t>(v.get_uint64());
      return true;
    case boost::json::kind::double_:
      *out = v.get_double();
      return true;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // One pass rules out the element types that do not fit, then the narrowest remaining type
      // wins: [1, 2] becomes int64 and [1, 2.5] becomes double. An empty array rules out nothing
      // and so becomes an empty string vector. An integer above the int64 maximum fails only the
      // ints test, so inside an array it is converted to double.
      bool strings = true, ints = true, numbers = true;
      for (const auto& e : a) {
        strings = strings && e.is_string();
        ints = ints && (e.is_int64() ||
                        (e.is_uint64() &&
                         e.get_uint64() <= static_cast<std::uint64_t>(
                                               std::numeric_limits<std::int64_t>::max())));
        numbers = numbers && e.is_number();
      }
      if (strings) {
        std::vector<std::string> r;
        r.reserve(a.size());
        for (const auto& e : a) r.emplace_back(e.get_string());
        *out = std::move(r);
      } else if (ints) {
        std::vector<std::int64_t> r;
        r.reserve(a.size());
        for (const auto& e : a) r.push_back(e.to_number<std::int64_t>());
        *out = std::move(r);
      } else if (numbers) {
        std::vector<double> r;
        r.reserve(a.size());
        for (const auto& e : a) r.push_back(e.to_number<double>());
        *out = std::move(r);
      } else {
        return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Waits until fd is ready for `events` or the wake pipe is readable.
// Returns true when fd is ready; false on shutdown, timeout or error.
bool wait_io(int fd, short events, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, io_timeout_ms);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // The wake pipe is checked before fd, so shutdown wins even when the peer is ready too. The
    // byte in the pipe is never read, which keeps this true for every later wait.
    if (r <= 0 || p[1].revents != 0) {
      return false;
    }
    // A hangup or error counts as ready: the caller's next read or send then reports what
    // happened.
    return (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool write_all(int fd, const char* data, std::size_t len, int wake_fd) {
  while (len > 0) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error; without it the signal
    // could end the whole process.
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_io(fd, POLLOUT, wake_fd)) return false;
        continue;
      }
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the most significant byte first, whatever the host's byte order. A result of -22 arrives
// as 0xFFFFFFEA and is sent as FF FF FF EA.
void put_be32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

void AdminSocketHook::call_async(std::string_view command,
                                 const cmdmap_t& cmdmap, vesk::Formatter* f,
                                 const vesk::buffer::list&,
                                 finish_t on_finish) {
  // The output lives on this stack frame, so on_finish must use or copy it before returning.
  vesk::buffer::list out;
  std::ostringstream errss;
  const int r = call(command, cmdmap, f, errss, out);
  on_finish(r, errss.str(), out);
}

AdminSocketHook::~AdminSocketHook() = default;

// "help": every command with its help text.
class AdminSocket::help_hook final : public AdminSocketHook {
 public:
  explicit help_hook(AdminSocket* s) : s(s) {}
  int call(std::string_view, const cmdmap_t&, vesk::Formatter* f,
           std::ostream&, vesk::buffer::list&) override {
    // Taking lock here works because execute releases it before calling a hook; the mutex is not
    // recursive, so holding it across the call would deadlock "help".
    std::lock_guard l(s->lock);
    for (const auto& [cmd, info] : s->commands) {
      f->dump_string(cmd, info.help);
    }
    return 0;
  }

 private:
  AdminSocket* s;
};

AdminSocket::AdminSocket() : help(std::make_unique<help_hook>(this)) {
  // Registered in the constructor body, when the lock and the command table, declared after help,
  // already exist.
  register_command("help", help.get(), "list available commands");
}

// The serving thread uses the members, so it must be joined before they are destroyed.
AdminSocket::~AdminSocket() { shutdown(); }

int AdminSocket::register_command(std::string_view command,
                                  AdminSocketHook* hook,
                                  std::string_view help_text) {
  // Stored in the same normalized form that execute looks up, so differences in spacing cannot
  // hide a command or register it twice.
  std::string cmd = normalize_command(command);
  if (cmd.empty() || hook == nullptr) {
    return -EINVAL;
  }
  std::lock_guard l(lock);
  if (commands.contains(cmd)) {
    return -EEXIST;
  }
  commands.emplace(std::move(cmd), command_info{hook, std::string(help_text)});
  return 0;
}

void AdminSocket::unregister_commands(const AdminSocketHook* hook) {
  std::unique_lock l(lock);
  // Erasing comes first: execute looks up a hook and marks it running under the same lock, so
  // after this it is either already marked or can no longer be found.
  std::erase_if(commands, [hook](const auto& c) { return c.second.hook == hook; });
  hook_done.wait(l, [&] {
    // A hook that unregisters itself from within its own call would otherwise wait for itself
    // forever. The exemption goes by the thread that entered execute: a hook that finishes on
    // another thread must call on_finish before unregistering from there.
    return running_hook != hook || running_thread == std::this_thread::get_id();
  });
}

std::string AdminSocket::get_path() const {
  std::lock_guard l(lock);
  return path;
}

std::pair<int, std::string> AdminSocket::execute(std::string_view request) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(request, ec);
  if (ec) {
    return {-EINVAL, "invalid request: " + ec.message()};
  }
  if (!v.is_object()) {
    return {-EINVAL, "invalid request: not a JSON object"};
  }
  // All members become arguments, including "prefix" and "format", so the hook sees those two as
  // well. One member of an unsupported type, such as null or a nested object, rejects the whole
  // request.
  cmdmap_t cmdmap;
  for (const auto& m : v.get_object()) {
    cmd_vartype arg;
    if (!to_argument(m.value(), &arg)) {
      return {-EINVAL, "invalid request: bad argument \"" +
                           std::string(m.key()) + "\""};
    }
    cmdmap.insert_or_assign(std::string(m.key()), std::move(arg));
  }
  const auto p = cmdmap.find("prefix");
  if (p == cmdmap.end() || !std::holds_alternative<std::string>(p->second)) {
    return {-EINVAL, "invalid request: no command (\"prefix\")"};
  }
  const std::string command = normalize_command(std::get<std::string>(p->second));
  bool pretty = false;
  if (const auto fm = cmdmap.find("format"); fm != cmdmap.end()) {
    const auto* s = std::get_if<std::string>(&fm->second);
    if (s && *s == "json-pretty") {
      pretty = true;
    } else if (!s || *s != "json") {
      return {-EINVAL, "invalid request: unknown format"};
    }
  }

  // Held until the reply is complete, so running_hook needs to describe just one command. It is
  // taken before lock, and that order must be kept. A hook must not call execute, since it would
  // block on this mutex.
  std::lock_guard exec(exec_lock);
  AdminSocketHook* hook = nullptr;
  {
    std::lock_guard l(lock);
    const auto c = commands.find(command);
    if (c == commands.end()) {
      return {-EINVAL, "unknown command \"" + command + "\" (try \"help\")"};
    }
    hook = c->second.hook;
    // Set in the same critical section as the lookup, leaving no gap in which unregister_commands
    // could return while the hook is about to run.
    running_hook = hook;
    running_thread = std::this_thread::get_id();
  }

  vesk::JSONFormatter f(pretty);
  std::promise<std::pair<int, std::string>> done;
  auto result = done.get_future();
  try {
    hook->call_async(command, cmdmap, &f, vesk::buffer::list(),
                     [&done](int r, const std::string& err,
                             vesk::buffer::list& out) {
                       // A failure sends the error text and drops the raw output; a success does
                       // the reverse.
                       done.set_value({r, r < 0 ? err : out.to_str()});
                     });
  } catch (const std::exception& e) {
    done.set_value({-EIO, std::string("command failed: ") + e.what()});
  }
  // Blocks until on_finish has been called, perhaps on another thread. The formatter, the
  // arguments and the promise are locals that the hook may still be using, so returning earlier
  // would leave it with dangling references.
  auto [r, text] = result.get();
  {
    std::lock_guard l(lock);
    // From here unregister_commands may return and its caller may destroy the hook, so the hook
    // must not be touched below.
    running_hook = nullptr;
    running_thread = {};
  }
  hook_done.notify_all();

  if (r < 0) {
    if (text.empty()) {
      text = errno_text(-r);
    }
    return {r, std::move(text)};
  }
  if (!f.empty()) {
    // Structured output goes in front of the raw output when a hook produced both.
    text.insert(0, f.flush_to_string());
  }
  return {r, std::move(text)};
}

int AdminSocket::init(const std::string& p, std::string* err) {
  auto fail = [err](int e, std::string msg) {
    if (err) *err = std::move(msg);
    return -e;
  };
  if (listen_fd >= 0) {
    return fail(EBUSY, "admin socket already serving " + get_path());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.empty()) {
    return fail(EINVAL, "admin socket path is empty");
  }
  // Equality is refused too, because the path needs a terminating NUL: with a 108-byte sun_path
  // the longest path is 107 bytes. The zeroed addr supplies that NUL after the memcpy.
  if (p.size() >= sizeof(addr.sun_path)) {
    return fail(ENAMETOOLONG, "admin socket path \"" + p + "\" is longer than " +
                                  std::to_string(sizeof(addr.sun_path) - 1) +
                                  " bytes");
  }
  std::memcpy(addr.sun_path, p.data(), p.size());

  // The directory: created private if it is missing.
  if (const auto slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = p.substr(0, slash);
    // Creates just the last directory level; a missing parent makes this fail. A directory that
    // exists keeps its mode.
    if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
      const int e = errno;
      return fail(e, "cannot create directory \"" + dir + "\": " + errno_text(e));
    }
  }

  // Something already there: replace only a socket nobody listens on.
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path is refused as not a socket, even
  // if it points to one.
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(EEXIST, "\"" + p + "\" exists and is not a socket");
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      const int e = errno;
      return fail(e, "socket: " + errno_text(e));
    }
    // The file alone does not tell whether its owner lives; a connection that succeeds shows that
    // someone is listening.
    const int r = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(probe);
    if (r == 0) {
      return fail(EADDRINUSE, "\"" + p + "\" is in use by another process");
    }
    // ENOENT is accepted because the file may have vanished since lstat, which is the state wanted
    // here.
    if (::unlink(p.c_str()) < 0 && errno != ENOENT) {
      const int e = errno;
      return fail(e, "cannot remove stale \"" + p + "\": " + errno_text(e));
    }
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    return fail(e, "socket: " + errno_text(e));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    const int e = errno;
    ::close(fd);
    return fail(e, "cannot bind \"" + p + "\": " + errno_text(e));
  }
  // Restrict the file before listening: no one can connect before then.
  if (::chmod(p.c_str(), 0600) < 0 || ::lstat(p.c_str(), &st) < 0 ||
      ::listen(fd, 16) < 0) {
    // Saved before the cleanup calls, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return fail(e, "cannot set up \"" + p + "\": " + errno_text(e));
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) < 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return fail(e, "pipe: " + errno_text(e));
  }
  // The members are set after the last step that reports an error through fail, so such a failure
  // leaves listen_fd at -1 and init can be tried again.
  listen_fd = fd;
  wake_rd = pipefd[0];
  wake_wr = pipefd[1];
  // The identity of the file just bound, which shutdown compares before it removes anything at the
  // path.
  sock_dev = st.st_dev;
  sock_ino = st.st_ino;
  {
    std::lock_guard l(lock);
    path = p;
  }
  // Started last, since serve reads the descriptors without a lock and relies on their being set
  // already.
  thread = std::thread(&AdminSocket::serve, this);
  (void)::pthread_setname_np(thread.native_handle(), "admin_socket");
  return 0;
}

void AdminSocket::shutdown() {
  if (listen_fd < 0) {
    return;
  }
  const char c = 0;
  while (::write(wake_wr, &c, 1) < 0 && errno == EINTR) {
  }
  // Waits for a command in progress to finish, so a hook on the serving thread must not call
  // shutdown. The descriptors are closed only afterwards; closed earlier, their numbers could be
  // reused while the thread still polls them.
  thread.join();
  ::close(listen_fd);
  ::close(wake_rd);
  ::close(wake_wr);
  listen_fd = wake_rd = wake_wr = -1;
  std::string p;
  {
    std::lock_guard l(lock);
    p = std::move(path);
    path.clear();
  }
  // Remove the file only if it is still ours.
  struct stat st;
  // Another process may have replaced the file meanwhile; comparing device and inode keeps its
  // socket from being deleted.
  if (::lstat(p.c_str(), &st) == 0 && st.st_dev == sock_dev &&
      st.st_ino == sock_ino) {
    ::unlink(p.c_str());
  }
}

void AdminSocket::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_rd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so waiting connections cannot delay shutdown.
    if (p[1].revents != 0) {
      return;
    }
    if ((p[0].revents & POLLIN) == 0) {
      continue;
    }
    // The connection must be non-blocking: reads and sends then return EAGAIN and go through
    // wait_io, which applies the time limit and notices shutdown.
    const int fd = ::accept4(listen_fd, nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      continue;
    }
    handle_connection(fd);
    ::close(fd);
  }
}

void AdminSocket::handle_connection(int fd) {
  std::string request;
  bool too_long = false;
  char buf[4096];
  for (bool done = false; !done;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_io(fd, POLLIN, wake_rd)) return;
        continue;
      }
      return;
    }
    // A peer may also end its request by closing its sending side; what has arrived by then is
    // executed.
    if (n == 0) {
      break;
    }
    std::size_t len = static_cast<std::size_t>(n);
    // The NUL ends the request, and any bytes after it in this buffer are ignored.
    if (const void* nul = std::memchr(buf, '\0', len)) {
      len = static_cast<std::size_t>(static_cast<const char*>(nul) - buf);
      done = true;
    }
    // Checked before appending, so request never grows past the limit. Sixteen full reads of 4096
    // bytes make exactly 65536 and pass; one more byte is too long. The NUL is not counted.
    if (request.size() + len > max_request) {
      too_long = true;
      break;
    }
    request.append(buf, len);
  }

  auto [r, text] = too_long
      ? std::pair<int, std::string>{-EINVAL, "request longer than " +
                                                 std::to_string(max_request) +
                                                 " bytes"}
      : execute(request);
  // The length travels in 32 bits, and a larger size would be truncated and break the framing.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    r = -EFBIG;
    text = "reply too large";
  }
  char header[8];
  // A negative result is sent as its two's complement bits, which the client casts back to a
  // signed value.
  put_be32(header, static_cast<std::uint32_t>(r));
  put_be32(header + 4, static_cast<std::uint32_t>(text.size()));
  if (write_all(fd, header, sizeof(header), wake_rd)) {
    write_all(fd, text.data(), text.size(), wake_rd);
  }
}
