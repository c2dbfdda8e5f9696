// A test's own directory for the files it writes (keyrings, logs,
// configuration, admin sockets), so that a run leaves the temporary directory
// as it found it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::test {

// A fresh directory under the system's temporary directory ($TMPDIR, else
// /tmp), mode 0700, removed with everything in it when the object goes,
// however the test ended. A fixture holds one as a member, a test without a
// fixture as a local. A Unix socket's path must stay under 108 bytes: a test
// that binds one here needs a short $TMPDIR.
class TempDir {
 public:
  // Throws std::system_error when the directory cannot be made.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    dir = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return dir; }

  // Returns the path of `name` in the directory; nothing is created.
  std::string operator/(std::string_view name) const { return (dir / name).string(); }

  // Writes `text` to the file `name` in the directory, readable by its owner
  // only (0600, as the daemon writes its keyring), replacing a file of that
  // name; returns its path. Throws std::system_error on failure.
  std::string write_file(std::string_view name, std::string_view text) const {
    const std::string path = *this / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = n < 0 ? errno : EIO;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "write " + path);
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "close " + path);
    }
    return path;
  }

 private:
  std::filesystem::path dir;
};

}  // namespace vesk::test
