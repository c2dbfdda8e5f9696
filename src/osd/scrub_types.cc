/*
 * Turns the scrub listing's argument, reply and reports into wire bytes and back. The wrappers'
 * own methods write the outer versioned struct and call the local helpers for the object id and
 * the per-copy report nested inside it. Decoders fill the members in place, so one that throws
 * midway leaves a mix of old and new fields, and the object should then be discarded.
 */
#include "osd/scrub_types.h"

#include <ostream>

#include "common/escaped.h"
#include "include/encoding.h"

namespace {

// An object id gets no version header of its own. A field added here would shift the bytes that
// follow it in each struct that embeds it, so those structs' versions have to cover the change.
void encode_object_id(const libtalvo::object_id_t& o, vesk::buffer::list& bl) {
  vesk::encode(o.name, bl);
  vesk::encode(o.nspace, bl);
  vesk::encode(o.locator, bl);
  vesk::encode(o.snap, bl);
}

void decode_object_id(libtalvo::object_id_t& o, vesk::buffer::list::const_iterator& bl) {
  vesk::decode(o.name, bl);
  vesk::decode(o.nspace, bl);
  vesk::decode(o.locator, bl);
  vesk::decode(o.snap, bl);
}

// Unlike the object id, each copy's report has its own versioned envelope, nested in that of the
// enclosing report.
void encode_shard_info(const libtalvo::shard_info_t& s, vesk::buffer::list& bl) {
  ENCODE_START(1, 1, bl);
  vesk::encode(s.errors, bl);
  vesk::encode(s.attrs, bl);
  vesk::encode(s.size, bl);
  vesk::encode(s.data_digest, bl);
  vesk::encode(s.omap_digest, bl);
  vesk::encode(s.primary, bl);
  ENCODE_FINISH(bl);
}

void decode_shard_info(libtalvo::shard_info_t& s, vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(s.errors, bl);
  vesk::decode(s.attrs, bl);
  vesk::decode(s.size, bl);
  vesk::decode(s.data_digest, bl);
  vesk::decode(s.omap_digest, bl);
  vesk::decode(s.primary, bl);
  DECODE_FINISH(bl);
}

}  // namespace

// Empty parts are dropped together with their separator: namespace "ns", object "obj" and locator
// "key" print as ns/obj@key, and the object alone as obj.
std::ostream& libtalvo::operator<<(std::ostream& out, const libtalvo::ListObjectImpl& l) {
  if (!l.nspace.empty()) out << vesk::escaped(l.nspace) << '/';
  out << vesk::escaped(l.oid);
  if (!l.locator.empty()) out << '@' << vesk::escaped(l.locator);
  return out;
}

void scrub_ls_arg_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(interval, bl);
  vesk::encode(get_snapsets, bl);
  encode_object_id(start_after, bl);
  vesk::encode(max_return, bl);
  ENCODE_FINISH(bl);
}

void scrub_ls_arg_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(interval, bl);
  vesk::decode(get_snapsets, bl);
  decode_object_id(start_after, bl);
  vesk::decode(max_return, bl);
  DECODE_FINISH(bl);
}

// The entries of vals are already encoded reports and are carried as plain buffers; their contents
// are not looked at here.
void scrub_ls_result_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(interval, bl);
  vesk::encode(vals, bl);
  ENCODE_FINISH(bl);
}

void scrub_ls_result_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(interval, bl);
  vesk::decode(vals, bl);
  DECODE_FINISH(bl);
}

void inconsistent_obj_wrapper::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(errors, bl);
  encode_object_id(object, bl);
  vesk::encode(version, bl);
  // The count is written by hand because each value goes through encode_shard_info; decode reads
  // it back as the same 32-bit type.
  vesk::encode(static_cast<uint32_t>(shards.size()), bl);
  for (const auto& [where, info] : shards) {
    vesk::encode(where.osd, bl);
    vesk::encode(where.shard, bl);
    encode_shard_info(info, bl);
  }
  vesk::encode(union_errors, bl);
  ENCODE_FINISH(bl);
}

void inconsistent_obj_wrapper::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(errors, bl);
  decode_object_id(object, bl);
  vesk::decode(version, bl);
  uint32_t n;
  vesk::decode(n, bl);
  // A copy's report takes at least its place (5 bytes) and an empty
  // shard_info (6 + 8 + 4 + 8 + 1 + 1 + 1 bytes).
  vesk::check_decode_count(n, bl.get_remaining(), 5 + 29);
  // emplace does not overwrite an existing key, so reports left from an earlier use of this object
  // would otherwise survive the decode.
  shards.clear();
  while (n--) {
    libtalvo::osd_shard_t where;
    vesk::decode(where.osd, bl);
    vesk::decode(where.shard, bl);
    libtalvo::shard_info_t info;
    decode_shard_info(info, bl);
    shards.emplace(where, std::move(info));
  }
  vesk::decode(union_errors, bl);
  DECODE_FINISH(bl);
}

void inconsistent_snapset_wrapper::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(errors, bl);
  encode_object_id(object, bl);
  vesk::encode(clones, bl);
  vesk::encode(missing, bl);
  vesk::encode(ss_bl, bl);
  ENCODE_FINISH(bl);
}

void inconsistent_snapset_wrapper::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(errors, bl);
  decode_object_id(object, bl);
  vesk::decode(clones, bl);
  vesk::decode(missing, bl);
  vesk::decode(ss_bl, bl);
  DECODE_FINISH(bl);
}
