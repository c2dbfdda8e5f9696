// The cluster secret and the keyring file that holds it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

namespace vesk::auth {

// A secret key. Its bytes are wiped when it is destroyed and never printed:
// operator<< writes only its length.
class secret_key {
 public:
  secret_key() = default;
  explicit secret_key(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  secret_key(const secret_key& o) : bytes_(o.bytes_) {}
  secret_key& operator=(const secret_key& o);
  secret_key(secret_key&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  secret_key& operator=(secret_key&& o) noexcept;
  ~secret_key();

  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  const unsigned char* data() const noexcept { return bytes_.data(); }

 private:
  void wipe() noexcept;
  std::vector<unsigned char> bytes_;
};

std::ostream& operator<<(std::ostream& out, const secret_key& k);

// The shortest and longest secret a keyring may hold, in bytes.
inline constexpr std::size_t min_secret_len = 16;
inline constexpr std::size_t max_secret_len = 1024;
// Keyring files larger than this are refused without being read.
inline constexpr std::size_t max_keyring_file_size = 64 * 1024;

// Parses keyring text:
//
//   keyring := line*
//   line    := blank | "#" comment | ";" comment | "[" entity name "]"
//            | "key" "=" base64 of the secret
//
// Spaces around names, "=" and values are ignored; the first "key" line gives
// the secret. Returns the secret, or an empty key with `ec` set to
// invalid_argument when there is no key line, the value is not base64 or its
// length is outside [min_secret_len, max_secret_len].
secret_key parse_keyring(std::string_view text, boost::system::error_code& ec);

// Reads and parses the keyring file at `path`. Returns the secret, or an empty
// key with `ec` set: no_such_file_or_directory (or the open error) when it
// cannot be read, file_too_large over max_keyring_file_size, otherwise as
// parse_keyring. Error texts never contain key material.
secret_key read_keyring(const std::string& path, boost::system::error_code& ec);

// Returns the keyring text for `key` under `entity` (for tools and tests that
// write keyring files).
std::string format_keyring(std::string_view entity, const secret_key& key);

// Returns a new random secret of `len` bytes from the system's secure source.
secret_key generate_secret(std::size_t len = 32);

}  // namespace vesk::auth
