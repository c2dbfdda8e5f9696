/*
 * Holds the secret in memory, reads it from keyring text or a file, writes it back as text and
 * generates new ones. Reading goes from file to text, to the first key line, to decoded bytes,
 * which move into a secret_key. Buffers that held the secret on the way are wiped once they have
 * been used, so a new step that copies it needs a wipe of its own. Parse and read failures come
 * back as an empty key with the error code set, while a failing random source throws.
 */
#include "auth/keyring.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vesk::auth {
namespace {

using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

// Dropping '\r' lets files with CRLF line ends parse. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decodes standard base64 with padding. Returns false on anything else.
bool decode_base64(std::string_view in, std::vector<unsigned char>& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  // EVP_DecodeBlock skips some surrounding white space by itself, so the strict alphabet is
  // enforced first.
  for (char c : in) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" decodes to 3 bytes, and taking off pad =
  // 1 leaves the 2 real ones.
  std::size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  // '=' only as trailing padding.
  if (in.substr(0, in.size() - pad).find('=') != std::string_view::npos) return false;
  out.assign(in.size() / 4 * 3, 0);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

}  // namespace

secret_key& secret_key::operator=(const secret_key& o) {
  if (this != &o) {
    // Wiping first matters because assigning to the vector could free or leave behind the old
    // bytes uncleared. The self-assignment test keeps this from destroying the source.
    wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}

secret_key& secret_key::operator=(secret_key&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

secret_key::~secret_key() { wipe(); }

void secret_key::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::ostream& operator<<(std::ostream& out, const secret_key& k) {
  return out << "secret_key(" << k.size() << " bytes)";
}

secret_key parse_keyring(std::string_view text, boost::system::error_code& ec) {
  ec.clear();
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    // The first '=' separates name and value; later ones may be base64 padding, as in "key =
    // QUI=".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "key") continue;
    std::vector<unsigned char> bytes;
    if (!decode_base64(trim(line.substr(eq + 1)), bytes) || bytes.size() < min_secret_len ||
        bytes.size() > max_secret_len) {
      if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
      // A bad first key line fails the whole parse; later key lines are not tried.
      ec = make_error_code(errc::invalid_argument);
      return {};
    }
    return secret_key(std::move(bytes));
  }
  ec = make_error_code(errc::invalid_argument);
  return {};
}

secret_key read_keyring(const std::string& path, boost::system::error_code& ec) {
  ec.clear();
  // The stream does not say why opening failed, so errno is cleared first to keep a stale value
  // from being reported.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = make_error_code(errno ? static_cast<errc::errc_t>(errno) : errc::no_such_file_or_directory);
    return {};
  }
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size < 0) {
    ec = make_error_code(errc::io_error);
    return {};
  }
  if (static_cast<std::size_t>(size) > max_keyring_file_size) {
    ec = make_error_code(errc::file_too_large);
    return {};
  }
  in.seekg(0);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), size);
  if (!in) {
    OPENSSL_cleanse(text.data(), text.size());
    ec = make_error_code(errc::io_error);
    return {};
  }
  secret_key k = parse_keyring(text, ec);
  // The text holds the secret in base64, so it is wiped whether or not parsing succeeded.
  OPENSSL_cleanse(text.data(), text.size());
  return k;
}

std::string format_keyring(std::string_view entity, const secret_key& key) {
  // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a NUL: 32
  // bytes need 4 * 11 + 1 = 45, of which the resize keeps 44.
  std::string b64(4 * ((key.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), key.data(),
                                static_cast<int>(key.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out;
  out.append("[").append(entity).append("]\n\tkey = ").append(b64).append("\n");
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

// Keep len within 16 to 1024 when the key is to go into a keyring file, since parse_keyring
// refuses other lengths.
secret_key generate_secret(std::size_t len) {
  std::vector<unsigned char> bytes(len);
  if (RAND_bytes(bytes.data(), static_cast<int>(len)) != 1)
    throw std::runtime_error("secure random source failed");
  return secret_key(std::move(bytes));
}

}  // namespace vesk::auth
