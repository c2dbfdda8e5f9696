// Mutual proof of a shared secret over a fresh handshake: each end sends a
// random challenge in its hello, then an HMAC-SHA256 under the secret of a
// role label and the whole transcript of both hellos. The label keeps one
// end's proof from being reflected back as the other's; the transcript binds
// the proof to the challenges and to everything else each hello declared.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "auth/keyring.h"

namespace vesk::auth {

inline constexpr std::size_t challenge_len = 32;
inline constexpr std::size_t proof_len = 32;

using challenge = std::array<unsigned char, challenge_len>;
using proof = std::array<unsigned char, proof_len>;

enum class role : unsigned char { connecting = 1, accepting = 2 };

// Returns a new challenge from the system's secure random source. Throws
// std::runtime_error when that source fails (nothing may go on without one).
challenge make_challenge();

// Returns HMAC-SHA256(key, label(r) || connecting_hello || accepting_hello).
// Requires !key.empty().
proof compute_proof(const secret_key& key, role r, std::span<const unsigned char> connecting_hello,
                    std::span<const unsigned char> accepting_hello);

// Compares two proofs in time independent of their contents.
bool proofs_equal(const proof& a, const proof& b) noexcept;

}  // namespace vesk::auth

namespace vesk::auth {

inline constexpr std::size_t session_key_len = 32;  // AES-256
inline constexpr std::size_t session_iv_len = 12;   // the AEAD's nonce

// The key of one direction of a connection and the nonce base its frame
// numbers are combined with.
struct direction_key {
  std::array<unsigned char, session_key_len> key{};
  std::array<unsigned char, session_iv_len> iv{};
  direction_key() = default;
  direction_key(const direction_key&) = default;
  direction_key& operator=(const direction_key&) = default;
  ~direction_key();
};

struct session_keys {
  direction_key from_connecting;  // frames the connecting end sends
  direction_key from_accepting;   // frames the accepting end sends
};

// Returns the keys of a connection whose handshake carried these two hellos,
// by HKDF-SHA256: the secret as input key material, both challenges as salt,
// a direction label and both hellos as info. A fresh challenge on either end
// gives fresh keys; the directions never share a key. Requires !key.empty().
// Throws std::runtime_error when the key derivation fails.
session_keys derive_session_keys(const secret_key& key, std::span<const unsigned char> connecting_hello,
                                 std::span<const unsigned char> accepting_hello,
                                 const challenge& connecting_challenge,
                                 const challenge& accepting_challenge);

}  // namespace vesk::auth
