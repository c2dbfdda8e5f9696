/*
 * Drives the handshake as a state machine: start() sets up the first read, received() picks a
 * handler by phase_, and the handler checks its input, moves phase_ on and returns what to send
 * and how much to read next. The encoded hellos, kept byte for byte in my_hello_ and
 * peer_hello_bytes_, feed the proofs and the session keys. Both ends must therefore pass them in
 * the same order, the connecting end's first. Steps hand out spans into members, so the object
 * must outlive the write.
 */
#include "msg/handshake.h"

#include <cstring>

namespace vesk::msgr {

handshake::handshake(role r, const auth::secret_key* secret, identity me, policy_lookup policy_of,
                     int expected_type)
    : role_(r), secret_(secret), me_(me), policy_of_(std::move(policy_of)), expected_type_(expected_type) {
  // The connecting end's hello goes out first and carries its feature bits, so its policy is
  // needed before start(). The accepting end keeps a default policy until on_hello().
  if (role_ == role::connecting) policy_ = policy_of_(expected_type_);
}

// Once failed, a further received() falls to its default case and fails again. `send` lets a
// refusal still reach the peer before the close.
handshake::step handshake::fail(boost::system::error_code ec, wire::bytes send) {
  phase_ = phase::failed;
  step s;
  s.send = send;
  s.error = ec;
  return s;
}

// Each end's required bits must all be among the other's supported ones: requiring 0b0110 of a
// peer that supports 0b0100 leaves 0b0100, which differs, so it fails. Requiring nothing passes.
bool handshake::features_ok() const {
  return (peer_.features_supported & policy_.features_required) == policy_.features_required &&
         (policy_.features_supported & peer_.features_required) == peer_.features_required;
}

// Needs policy_ to be set. Each call draws a new challenge, so the result must be kept as
// my_hello_ and not encoded again: proofs and keys have to cover the hello that was sent.
wire::hello_bytes handshake::encode_mine() {
  wire::hello h;
  h.entity_type = me_.entity_type;
  h.entity_num = me_.entity_num;
  h.address = me_.address;
  h.features_supported = policy_.features_supported;
  h.features_required = policy_.features_required;
  h.protect = me_.protect;
  h.challenge = my_challenge_ = auth::make_challenge();
  return wire::encode_hello(h);
}

handshake::step handshake::start() {
  // Later steps dereference secret_ without a check and rely on this one.
  if (!secret_) return fail(errc::no_keyring);
  phase_ = phase::read_banner;
  step s;
  s.expect = wire::banner.size();
  if (role_ == role::connecting) {
    my_hello_ = encode_mine();
    s.send = my_hello_;
  }
  return s;
}

handshake::step handshake::received(wire::bytes in) {
  switch (phase_) {
    case phase::read_banner: return on_banner(in);
    case phase::read_hello: return on_hello(in);
    case phase::read_reply: return on_reply(in);
    case phase::read_proof: return on_proof(in);
    case phase::read_done: return on_done(in);
    default: return fail(errc::bad_hello);
  }
}

boost::system::error_code handshake::peer_closed() const {
  if (phase_ == phase::read_done) return errc::auth_rejected;
  return {};
}

void handshake::session_keys(auth::direction_key& send, auth::direction_key& receive) const {
  const bool c = role_ == role::connecting;
  // Arguments are ordered by role, not by mine and theirs, so that both ends derive the same pair;
  // each then sends with the key the other receives with.
  const auto k = auth::derive_session_keys(*secret_, c ? my_hello_ : peer_hello_bytes_,
                                           c ? peer_hello_bytes_ : my_hello_,
                                           c ? my_challenge_ : peer_.challenge,
                                           c ? peer_.challenge : my_challenge_);
  send = c ? k.from_connecting : k.from_accepting;
  receive = c ? k.from_accepting : k.from_connecting;
}

// A peer of another version is refused on its banner alone: the rest of its
// hello may be of another length, and is not read.
handshake::step handshake::on_banner(wire::bytes in) {
  if (in.size() != wire::banner.size()) return fail(errc::bad_hello);
  // Copied before the check so that peer_version() can name the version of a peer that is refused.
  std::memcpy(peer_hello_bytes_.data(), in.data(), in.size());
  if (auto e = wire::check_banner(in)) return fail(e);
  phase_ = phase::read_hello;
  step s;
  s.expect = wire::hello_len - wire::banner.size();
  return s;
}

handshake::step handshake::on_hello(wire::bytes in) {
  if (in.size() != wire::hello_len - wire::banner.size()) return fail(errc::bad_hello);
  std::memcpy(peer_hello_bytes_.data() + wire::banner.size(), in.data(), in.size());
  if (auto e = wire::decode_hello(peer_hello_bytes_, peer_)) return fail(e);
  // Set ahead of the type and feature checks, so the peer is known even when those fail.
  peer_known_ = true;
  step s;
  if (role_ == role::connecting) {
    if (peer_.entity_type != expected_type_) return fail(errc::bad_hello);
    if (!features_ok()) return fail(errc::feature_mismatch);
    proof_ = auth::compute_proof(*secret_, auth::role::connecting, my_hello_, peer_hello_bytes_);
    phase_ = phase::read_reply;
    s.send = proof_;
    s.expect = wire::auth_reply_len;
  } else {
    // The features this end offers and requires depend on who the peer is.
    policy_ = policy_of_(peer_.entity_type);
    // Must follow the policy lookup, whose feature bits go into this hello.
    my_hello_ = encode_mine();
    phase_ = phase::read_proof;
    s.send = my_hello_;
    s.expect = auth::proof_len;
  }
  return s;
}

handshake::step handshake::on_reply(wire::bytes in) {
  if (in.size() != wire::auth_reply_len) return fail(errc::bad_hello);
  // A refusal carries a zeroed proof, so the status is sorted out first; otherwise it would end as
  // auth_failed instead of auth_rejected.
  switch (static_cast<wire::auth_status>(in[0])) {
    case wire::auth_status::ok: break;
    case wire::auth_status::bad_proof: return fail(errc::auth_rejected);
    case wire::auth_status::features: return fail(errc::feature_mismatch);
    default: return fail(errc::bad_hello);
  }
  auth::proof theirs;
  std::memcpy(theirs.data(), in.data() + 1, theirs.size());
  const auto want = auth::compute_proof(*secret_, auth::role::accepting, my_hello_, peer_hello_bytes_);
  if (!auth::proofs_equal(theirs, want)) return fail(errc::auth_failed);
  phase_ = phase::done;
  step s;
  s.send = {&done_byte_, 1};
  s.done = true;
  return s;
}

handshake::step handshake::on_proof(wire::bytes in) {
  if (in.size() != auth::proof_len) return fail(errc::bad_hello);
  std::memcpy(proof_.data(), in.data(), in.size());
  const auto want = auth::compute_proof(*secret_, auth::role::connecting, peer_hello_bytes_, my_hello_);
  // Refusals below send this with only the status byte set.
  reply_.fill(0);
  if (!auth::proofs_equal(proof_, want)) {
    reply_[0] = static_cast<unsigned char>(wire::auth_status::bad_proof);
    return fail(errc::auth_failed, reply_);
  }
  // Checked after the proof, so a peer without the secret gets bad_proof whatever its features.
  if (!features_ok()) {
    reply_[0] = static_cast<unsigned char>(wire::auth_status::features);
    return fail(errc::feature_mismatch, reply_);
  }
  reply_[0] = static_cast<unsigned char>(wire::auth_status::ok);
  const auto mine = auth::compute_proof(*secret_, auth::role::accepting, peer_hello_bytes_, my_hello_);
  std::memcpy(reply_.data() + 1, mine.data(), mine.size());
  // Not done yet: the peer still has to accept our proof, and a close in this phase is what
  // peer_closed() reports as auth_rejected.
  phase_ = phase::read_done;
  step s;
  s.send = reply_;
  s.expect = 1;
  return s;
}

handshake::step handshake::on_done(wire::bytes in) {
  if (in.size() != 1 || in[0] != wire::auth_done) return fail(errc::bad_hello);
  phase_ = phase::done;
  step s;
  s.done = true;
  return s;
}

}  // namespace vesk::msgr
