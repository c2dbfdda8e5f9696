/*
 * Serializes pool records and answers the questions about a pool that take more than a field
 * access: snapshot names, object hashes and placement seeds. hash_key turns an object's key into a
 * hash, raw_hash_to_pg folds such a hash onto the current groups, and raw_pg_to_pps makes the
 * input of the placement choice from the folded value. The encoders and decoders walk the same
 * fields in the same order, so a change to one needs the same change in its partner.
 */
#include "osd/pg_pool.h"

#include <string>

#include "common/str_hash.h"
#include "crush/crush.h"

void pool_snap_info_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(snapid, bl);
  vesk::encode(stamp, bl);
  vesk::encode(name, bl);
  ENCODE_FINISH(bl);
}

void pool_snap_info_t::decode(vesk::buffer::list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(snapid, p);
  vesk::decode(stamp, p);
  vesk::decode(name, p);
  DECODE_FINISH(p);
}

pg_pool_t::pg_pool_t(const pg_pool_t& o) = default;
pg_pool_t::~pg_pool_t() = default;

bool pg_pool_t::snap_exists(std::string_view name) const {
  return snap_exists_id(name) != snapid_t(0);
}

// The map is ordered by id, not by name, so this walks the entries and the first match ends the
// search. add_snap does not check for a name already in use; of two equal names the earlier entry
// in map order is found.
snapid_t pg_pool_t::snap_exists_id(std::string_view name) const {
  for (const auto& [id, info] : snaps) {
    if (info.name == name) return id;
  }
  return 0;
}

snapid_t pg_pool_t::add_snap(std::string name, utime_t stamp) {
  // Ids come from the counter and not from the keys still in snaps, so a removed id is not handed
  // out again: with snap_seq at 7 and snapshot 7 removed, the next one is 8.
  snapid_t s = snap_seq + 1;
  snap_seq = s;
  snaps[s] = pool_snap_info_t{s, stamp, std::move(name)};
  return s;
}

uint32_t pg_pool_t::hash_key(std::string_view key, std::string_view ns) const {
  if (ns.empty()) return vesk_str_hash(object_hash, key);
  std::string buf;
  buf.reserve(ns.size() + 1 + key.size());
  buf.append(ns);
  // The separator keeps the two parts apart: without it, namespace "a" with key "bc" and namespace
  // "ab" with key "c" would both hash "abc".
  buf.push_back('\037');
  buf.append(key);
  return vesk_str_hash(object_hash, buf);
}

uint32_t pg_pool_t::raw_pg_to_pps(pg_t pg) const {
  const uint32_t seed = raw_hash_to_pg(pg.ps());
  if (has_flag(FLAG_HASHPSPOOL)) return crush_hash32_2(seed, static_cast<uint32_t>(pg.pool()));
  // Without the flag the pool id is only added, so neighbouring pools share inputs: seed 5 in pool
  // 1 and seed 4 in pool 2 both give 6.
  return seed + static_cast<uint32_t>(pg.pool());
}

void pg_pool_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(flags, bl);
  vesk::encode(type, bl);
  vesk::encode(size, bl);
  vesk::encode(min_size, bl);
  vesk::encode(object_hash, bl);
  vesk::encode(crush_rule, bl);
  vesk::encode(pg_num, bl);
  vesk::encode(pg_num_pending, bl);
  vesk::encode(last_change, bl);
  vesk::encode(last_force_op_resend, bl);
  vesk::encode(snap_seq, bl);
  vesk::encode(snap_epoch, bl);
  vesk::encode(snaps, bl);
  vesk::encode(tiers, bl);
  vesk::encode(tier_of, bl);
  vesk::encode(read_tier, bl);
  vesk::encode(write_tier, bl);
  vesk::encode(stripe_width, bl);
  vesk::encode(peering_crush_bucket_count, bl);
  vesk::encode(peering_crush_bucket_target, bl);
  vesk::encode(peering_crush_bucket_barrier, bl);
  vesk::encode(peering_crush_mandatory_member, bl);
  vesk::encode(erasure_code_profile, bl);
  hit_set_params.encode(bl);
  ENCODE_FINISH(bl);
}

void pg_pool_t::decode(vesk::buffer::list::const_iterator& p) {
  // Everything is read into a local record and checked there, so a throw leaves the current object
  // as it was.
  pg_pool_t n;
  DECODE_START(1, p);
  vesk::decode(n.flags, p);
  vesk::decode(n.type, p);
  vesk::decode(n.size, p);
  vesk::decode(n.min_size, p);
  vesk::decode(n.object_hash, p);
  vesk::decode(n.crush_rule, p);
  vesk::decode(n.pg_num, p);
  vesk::decode(n.pg_num_pending, p);
  vesk::decode(n.last_change, p);
  vesk::decode(n.last_force_op_resend, p);
  vesk::decode(n.snap_seq, p);
  vesk::decode(n.snap_epoch, p);
  vesk::decode(n.snaps, p);
  vesk::decode(n.tiers, p);
  vesk::decode(n.tier_of, p);
  vesk::decode(n.read_tier, p);
  vesk::decode(n.write_tier, p);
  vesk::decode(n.stripe_width, p);
  vesk::decode(n.peering_crush_bucket_count, p);
  vesk::decode(n.peering_crush_bucket_target, p);
  vesk::decode(n.peering_crush_bucket_barrier, p);
  vesk::decode(n.peering_crush_mandatory_member, p);
  vesk::decode(n.erasure_code_profile, p);
  n.hit_set_params.decode(p);
  DECODE_FINISH(p);
  if (n.type != TYPE_REPLICATED && n.type != TYPE_ERASURE) {
    throw vesk::buffer::malformed_input("pg_pool_t: unknown type");
  }
  if (!vesk_str_hash_valid(n.object_hash)) throw vesk::buffer::malformed_input("pg_pool_t: unknown hash");
  if (n.size == 0 || n.min_size > n.size) throw vesk::buffer::malformed_input("pg_pool_t: bad size");
  if (n.pg_num == 0 || n.pg_num > max_pg_num || n.pg_num_pending == 0 ||
      n.pg_num_pending > max_pg_num) {
    throw vesk::buffer::malformed_input("pg_pool_t: bad pg_num");
  }
  // The mask is not on the wire, so it is derived once pg_num has passed its range check; a pg_num
  // of 12 gives 15. Left at 0, it would break raw_hash_to_pg and comparison with the encoded
  // record.
  n.pg_num_mask = vesk_pg_mask(n.pg_num);
  *this = std::move(n);
}

std::ostream& operator<<(std::ostream& out, const pg_pool_t& p) {
  out << "pool(" << (p.is_erasure() ? "erasure" : p.is_replicated() ? "replicated" : "unknown")
      << " size " << p.get_size() << " min_size " << p.get_min_size() << " crush_rule "
      << p.crush_rule << " pg_num " << p.pg_num;
  if (p.pg_num_pending != p.pg_num) out << " pg_num_pending " << p.pg_num_pending;
  // std::hex sticks to the stream, so std::dec must follow, or the epochs and tiers after it would
  // print in hexadecimal.
  out << " flags 0x" << std::hex << p.flags << std::dec << " last_change " << p.last_change;
  if (p.last_force_op_resend) out << " last_force_op_resend " << p.last_force_op_resend;
  if (p.has_read_tier()) out << " read_tier " << p.read_tier;
  if (p.has_write_tier()) out << " write_tier " << p.write_tier;
  if (p.stripe_width) out << " stripe_width " << p.stripe_width;
  return out << ")";
}
