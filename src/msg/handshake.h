// One end of the messenger's handshake, without sockets: it is given the bytes
// the peer sent and says what to send and how much to read next, so that the
// whole exchange, and every way it fails, is testable in memory.
//
// The exchange (the connecting end C speaks first, A is the accepting end):
//   C -> A  hello(C)        (read in two steps: the banner, whose version
//   A -> C  hello(A)         must be ours, then the rest)
//   C -> A  proof(C) = HMAC(secret, "connecting" label, hello(C), hello(A))
//   A -> C  status, proof(A) = HMAC(secret, "accepting" label, hello(C), hello(A))
//   C -> A  auth_done
// then frames both ways. Each end checks the other's proof in constant time
// and the features the other requires; A answers a bad proof with a status
// and closes, C closes without auth_done when A's proof is wrong. Then each
// direction's frames are sealed under a key derived from the secret and both
// hellos (see frame_protector), as the stronger of the two protections that
// the hellos asked for says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

#include "auth/auth_proof.h"
#include "msg/Policy.h"
#include "msg/frames.h"

namespace vesk::msgr {

class handshake {
 public:
  enum class role { connecting, accepting };

  // What this end does next: write `send` (valid until the next call), then
  // close with `error` when it is set; otherwise the handshake is complete
  // when `done`, or else read exactly `expect` bytes and pass them to
  // received().
  struct step {
    wire::bytes send;
    std::size_t expect = 0;
    boost::system::error_code error;
    bool done = false;
  };

  // This end as its hello shows it.
  struct identity {
    std::uint8_t entity_type = 0;
    std::int64_t entity_num = -1;
    wire::addr address;
    wire::protection protect = wire::protection::integrity;
  };

  // Returns the policy for peers of an entity type; the accepting end asks
  // once it read the peer's hello, the connecting end before it starts.
  using policy_lookup = std::function<Policy(int peer_type)>;

  // `secret` null: every handshake fails with no_keyring. `expected_type`:
  // the entity type the connecting end wants at the other side (unused when
  // accepting). `secret` must outlive the handshake.
  handshake(role r, const auth::secret_key* secret, identity me, policy_lookup policy_of,
            int expected_type = 0);
  handshake(const handshake&) = delete;
  handshake& operator=(const handshake&) = delete;

  step start();
  // Requires: in.size() equals the last step's `expect`.
  step received(wire::bytes in);
  // The error a connection closed by the peer in the current phase means:
  // closing instead of the last byte is how the accepting end's peer says
  // that it rejected our proof. Anywhere else a close says nothing of what
  // the peer made of our bytes (it may have gone away, hit a limit, or be of
  // another version that closes without answering): none is returned, and
  // the close is an ordinary connection fault.
  boost::system::error_code peer_closed() const;

  role get_role() const noexcept { return role_; }
  // Known once the peer's hello was read.
  const wire::hello& peer() const noexcept { return peer_; }
  bool knows_peer() const noexcept { return peer_known_; }
  // The policy in force: the connecting end's from the start, the accepting
  // end's once the peer's hello was read.
  const Policy& policy() const noexcept { return policy_; }
  // The feature bits both ends offer; meaningful once done.
  std::uint64_t features() const noexcept {
    return policy_.features_supported & peer_.features_supported;
  }
  // The version byte of the peer's banner; meaningful once its banner was
  // read.
  unsigned peer_version() const noexcept { return peer_hello_bytes_[wire::banner.size() - 1]; }
  // Once done: how frames are protected, and this end's keys for sending
  // and for receiving them (requires a secret). Throws what
  // auth::derive_session_keys throws.
  wire::protection protection() const noexcept { return wire::stronger(me_.protect, peer_.protect); }
  void session_keys(auth::direction_key& send, auth::direction_key& receive) const;

 private:
  enum class phase { start, read_banner, read_hello, read_reply, read_proof, read_done, done, failed };
  step fail(boost::system::error_code ec, wire::bytes send = {});
  bool features_ok() const;
  wire::hello_bytes encode_mine();
  step on_banner(wire::bytes in);
  step on_hello(wire::bytes in);
  step on_reply(wire::bytes in);
  step on_proof(wire::bytes in);
  step on_done(wire::bytes in);

  const role role_;
  const auth::secret_key* const secret_;
  const identity me_;
  const policy_lookup policy_of_;
  const int expected_type_;
  phase phase_ = phase::start;
  Policy policy_;
  wire::hello_bytes my_hello_{};
  auth::challenge my_challenge_{};
  wire::hello_bytes peer_hello_bytes_{};
  wire::hello peer_;
  bool peer_known_ = false;
  auth::proof proof_{};
  std::array<unsigned char, wire::auth_reply_len> reply_{};
  unsigned char done_byte_ = wire::auth_done;
};

}  // namespace vesk::msgr
