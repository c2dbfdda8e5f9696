#include "auth/auth_proof.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "include/vesk_assert.h"

namespace vesk::auth {
namespace {

std::string_view label(role r) {
  return r == role::connecting ? std::string_view("vesk msgr proof: connecting side")
                               : std::string_view("vesk msgr proof: accepting side");
}

}  // namespace

challenge make_challenge() {
  challenge c;
  if (RAND_bytes(c.data(), static_cast<int>(c.size())) != 1)
    throw std::runtime_error("secure random source failed");
  return c;
}

proof compute_proof(const secret_key& key, role r, std::span<const unsigned char> connecting_hello,
                    std::span<const unsigned char> accepting_hello) {
  vesk_assert(!key.empty());
  const auto l = label(r);
  std::vector<unsigned char> msg;
  msg.reserve(l.size() + connecting_hello.size() + accepting_hello.size());
  msg.insert(msg.end(), l.begin(), l.end());
  msg.insert(msg.end(), connecting_hello.begin(), connecting_hello.end());
  msg.insert(msg.end(), accepting_hello.begin(), accepting_hello.end());
  proof p{};
  unsigned int len = 0;
  const unsigned char* ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(),
                                 msg.size(), p.data(), &len);
  vesk_assert(ok != nullptr && len == p.size());
  return p;
}

bool proofs_equal(const proof& a, const proof& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::auth
