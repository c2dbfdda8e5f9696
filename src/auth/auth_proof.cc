/*
 * Lets two ends of a connection show that they hold the same secret, then turns that secret into
 * separate keys for the two directions. An end puts a fresh challenge in its hello; once both
 * hellos are known, each side computes its own proof, recomputes the peer's and compares the two,
 * and both derive the session keys from the same inputs. No state is kept between calls. The two
 * ends agree only if both pass the connecting side's data first, whichever side they are.
 */
#include "auth/auth_proof.h"

#include <cstring>
#include <memory>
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
  // An HMAC under an empty key could be computed by anyone, so it must not count as a proof.
  vesk_assert(!key.empty());
  const auto l = label(r);
  std::vector<unsigned char> msg;
  msg.reserve(l.size() + connecting_hello.size() + accepting_hello.size());
  msg.insert(msg.end(), l.begin(), l.end());
  msg.insert(msg.end(), connecting_hello.begin(), connecting_hello.end());
  msg.insert(msg.end(), accepting_hello.begin(), accepting_hello.end());
  proof p{};
  unsigned int len = 0;
  // The one-shot HMAC returns null on failure and stores the digest length in len, 32 for SHA-256,
  // which has to fill proof exactly.
  const unsigned char* ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(),
                                 msg.size(), p.data(), &len);
  vesk_assert(ok != nullptr && len == p.size());
  return p;
}

bool proofs_equal(const proof& a, const proof& b) noexcept {
  // An ordinary memcmp may stop at the first differing byte, and its timing would tell how much of
  // a guessed proof was right.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::auth

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace vesk::auth {

// Each copy wipes its own bytes. OPENSSL_cleanse is used because a plain memset just before the
// object dies may be optimized away.
direction_key::~direction_key() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
}

namespace {

void hkdf(const secret_key& key, std::span<const unsigned char> salt, std::span<const unsigned char> info,
          direction_key& out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                       &EVP_KDF_free);
  if (!kdf) throw std::runtime_error("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                               &EVP_KDF_CTX_free);
  if (!ctx) throw std::runtime_error("no memory for the key derivation");
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers even for inputs, hence the casts. The size 0 given for the
  // digest name makes OpenSSL measure the string itself, and the end marker must stay last.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  // One derivation yields 32 + 12 = 44 bytes: bytes 0 to 31 become the key, 32 to 43 the nonce
  // base.
  std::array<unsigned char, session_key_len + session_iv_len> okm;
  if (EVP_KDF_derive(ctx.get(), okm.data(), okm.size(), params) != 1)
    throw std::runtime_error("the key derivation failed");
  std::memcpy(out.key.data(), okm.data(), session_key_len);
  std::memcpy(out.iv.data(), okm.data() + session_key_len, session_iv_len);
  OPENSSL_cleanse(okm.data(), okm.size());
}

}  // namespace

session_keys derive_session_keys(const secret_key& key, std::span<const unsigned char> connecting_hello,
                                 std::span<const unsigned char> accepting_hello,
                                 const challenge& connecting_challenge,
                                 const challenge& accepting_challenge) {
  vesk_assert(!key.empty());
  // The salt is 64 bytes, the connecting challenge in 0 to 31 and the accepting one in 32 to 63;
  // swapping them on one end would give it different keys.
  std::array<unsigned char, 2 * challenge_len> salt;
  std::memcpy(salt.data(), connecting_challenge.data(), challenge_len);
  std::memcpy(salt.data() + challenge_len, accepting_challenge.data(), challenge_len);
  session_keys out;
  // Both passes use the same secret, salt and hellos, so the label alone separates the two
  // directions.
  for (const bool from_connecting : {true, false}) {
    const std::string_view l = from_connecting ? std::string_view("vesk msgr frames: from connecting side")
                                               : std::string_view("vesk msgr frames: from accepting side");
    std::vector<unsigned char> info;
    info.reserve(l.size() + connecting_hello.size() + accepting_hello.size());
    info.insert(info.end(), l.begin(), l.end());
    info.insert(info.end(), connecting_hello.begin(), connecting_hello.end());
    info.insert(info.end(), accepting_hello.begin(), accepting_hello.end());
    hkdf(key, salt, info, from_connecting ? out.from_connecting : out.from_accepting);
  }
  return out;
}

}  // namespace vesk::auth
