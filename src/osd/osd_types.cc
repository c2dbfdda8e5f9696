/*
 * Implements the OSD records' binary encoding, their text form, the split and merge arithmetic of
 * placement groups, and the trimming of sub-operations after sending. Most records are framed by
 * the ENCODE and DECODE macros and read their fields back in the order they were written, while
 * pg_t writes a fixed 17-byte layout by hand. Records nest by calling each other's encode and
 * decode, as spg_t does with pg_t and the listing replies do with their items. The list decoders
 * check the count from the wire against the remaining input before they build elements.
 */
#include "osd/osd_types.h"

#include <ios>
#include <ostream>
#include <string_view>

#include "common/escaped.h"

std::ostream& operator<<(std::ostream& out, const std::vector<int>& v) {
  out << '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out << ',';
    out << v[i];
  }
  return out << ']';
}

// The printed order differs from the comparison and wire order: inc comes before tid here, but
// after it there.
std::ostream& operator<<(std::ostream& out, const osd_reqid_t& r) {
  return out << r.name << '.' << r.inc << ':' << r.tid;
}

// ---- placement groups ------------------------------------------------------------

bool pg_t::is_split(uint32_t old_pg_num, uint32_t new_pg_num, std::set<pg_t>* children) const {
  // Only a growing count splits, and a seed outside the old groups has no children. The second
  // test also covers an old count of 0.
  if (new_pg_num <= old_pg_num || m_seed >= old_pg_num) return false;
  // A group s of the larger count is a child of ours when the objects that
  // now map to s mapped to us before: vesk_stable_mod(s, old_pg_num, m) is
  // our seed. With step = m + 1 that holds for s = seed + k * step (k >= 1),
  // and, when seed | step/2 is itself beyond the old groups, for
  // s = (seed | step/2) + k * step (k >= 0). Walking these progressions
  // costs nothing for a plain yes or no.
  const uint64_t step = uint64_t{vesk_pg_mask(old_pg_num)} + 1;
  // The walk uses 64-bit values so that s + step cannot wrap around when the counts come close to
  // the 32-bit limit.
  const uint64_t half = step / 2;
  // UINT64_MAX is never below a 32-bit group count, so the second walk does nothing unless the
  // next line sets its start.
  uint64_t starts[2] = {uint64_t{m_seed} + step, UINT64_MAX};
  // Growing from 6 to 16 groups gives step 8 and half 4. Seed 2 gets 10 from the first walk, and
  // since 2|4 = 6 was not yet a group, 6 and 14 from the second. Seed 1 gets only 9, because 1|4 =
  // 5 already existed and held its own objects.
  if (m_seed < half && (m_seed | half) >= old_pg_num) starts[1] = m_seed | half;
  bool split = false;
  for (uint64_t s0 : starts) {
    for (uint64_t s = s0; s < new_pg_num; s += step) {
      split = true;
      // Without a set to fill, the first child settles the answer.
      if (!children) return true;
      // Children are added to what the set already holds; it is not cleared first.
      children->insert(pg_t(static_cast<uint32_t>(s), m_pool));
    }
  }
  return split;
}

bool pg_t::is_merge_source(uint32_t old_pg_num, uint32_t new_pg_num, pg_t* parent) const {
  // The sources are exactly the seeds from new_pg_num up to old_pg_num - 1. On false, *parent is
  // left untouched.
  if (new_pg_num >= old_pg_num || m_seed < new_pg_num || m_seed >= old_pg_num) return false;
  // Shrinking from 12 to 5 groups uses mask 7: seed 11 goes to 11 & 7 = 3, while seed 6 stays at
  // 6, which is not below 5, and so falls back to 6 & 3 = 2.
  if (parent) *parent = pg_t(vesk_stable_mod(m_seed, new_pg_num, vesk_pg_mask(new_pg_num)), m_pool);
  return true;
}

void pg_t::encode(vesk::buffer::list& bl) const {
  // Room for the whole record is taken at once: 1 version byte, 8 for the pool, 4 for the seed and
  // 4 for the retired field. The commit below must name the same size.
  char* p = bl.obtain_contiguous_space(17);
  *p = 1;
  uint64_t pool_le = boost::endian::native_to_little(m_pool);
  uint32_t seed_le = boost::endian::native_to_little(m_seed);
  int32_t retired = boost::endian::native_to_little(int32_t{-1});
  // The fields start at offsets 1, 9 and 13, which are not aligned for their types, so they are
  // copied bytewise instead of stored through a cast pointer.
  std::memcpy(p + 1, &pool_le, 8);
  std::memcpy(p + 9, &seed_le, 4);
  std::memcpy(p + 13, &retired, 4);
  bl.commit_contiguous_space(17);
}

// The layout has no length prefix, so the cursor has to pass over all 17 bytes, the retired four
// included. Otherwise whatever follows, such as the shard in spg_t, would be read from the wrong
// place.
void pg_t::decode(vesk::buffer::list::const_iterator& bl) {
  uint8_t v;
  vesk::decode(v, bl);
  vesk::decode(m_pool, bl);
  vesk::decode(m_seed, bl);
  bl += 4;  // retired, always -1
}

std::ostream& operator<<(std::ostream& out, const pg_t& pg) {
  // The stream is put back to decimal because more numbers may follow, such as the shard number in
  // spg_t's printer.
  return out << pg.pool() << '.' << std::hex << pg.ps() << std::dec;
}

std::ostream& operator<<(std::ostream& out, const shard_id_t& s) {
  if (s == shard_id_t::NO_SHARD) return out << "NONE";
  // An int8_t would be streamed as a character, so it is widened to int first.
  return out << static_cast<int>(s.id);
}

// The pg_t has no framing of its own; with 6 bytes of framing here, the record takes 6 + 17 + 1 =
// 24 bytes.
void spg_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  pgid.encode(bl);
  vesk::encode(shard.id, bl);
  ENCODE_FINISH(bl);
}

void spg_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  pgid.decode(bl);
  vesk::decode(shard.id, bl);
  DECODE_FINISH(bl);
}

std::ostream& operator<<(std::ostream& out, const spg_t& pg) {
  out << pg.pgid;
  if (!pg.is_no_shard()) out << 's' << static_cast<int>(pg.shard.id);
  return out;
}

// ---- object locators -------------------------------------------------------------

void object_locator_t::encode(vesk::buffer::list& bl) const {
  // This field order is the wire format and must stay in step with decode.
  ENCODE_START(1, 1, bl);
  vesk::encode(pool, bl);
  vesk::encode(key, bl);
  vesk::encode(name_space, bl);
  vesk::encode(hash, bl);
  ENCODE_FINISH(bl);
}

void object_locator_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(pool, bl);
  vesk::decode(key, bl);
  vesk::decode(name_space, bl);
  vesk::decode(hash, bl);
  DECODE_FINISH(bl);
}

// The hash is not printed, so locators that differ only in it look the same. The different
// separators keep a lone namespace (";") apart from a lone key (":").
std::ostream& operator<<(std::ostream& out, const object_locator_t& l) {
  out << '@' << l.pool;
  if (!l.name_space.empty()) out << ';' << vesk::escaped(l.name_space);
  if (!l.key.empty()) out << ':' << vesk::escaped(l.key);
  return out;
}

// ---- sub-operations -----------------------------------------------------------------

namespace {

// Replaces bl by a fresh buffer holding its first n bytes, so that the
// (possibly large) original memory is released.
void keep_prefix(vesk::buffer::list& bl, unsigned n) {
  // The bytes go through a separate string because they must be copied out before clear drops the
  // old memory. Both callers check beforehand that bl holds at least n bytes.
  std::string head;
  bl.copy(0, n, head);
  bl.clear();
  bl.append(head);
}

}  // namespace

void OSDOp::clear_data(boost::container::small_vector<OSDOp, 2>& ops) {
  for (OSDOp& o : ops) {
    // Only the buffers are touched here; the op record stays, since the printer still takes codes,
    // lengths and flags from it.
    o.outdata.clear();
    const int code = o.op.op;
    if (vesk_osd_op_type_attr(code) && o.op.xattr.name_len &&
        o.indata.length() >= o.op.xattr.name_len) {
      // An attribute op with name_len 5 and 105 bytes of input keeps the first 5, which is the
      // part the printer reads.
      keep_prefix(o.indata, o.op.xattr.name_len);
    } else if (vesk_osd_op_type_exec(code) && o.op.cls.class_len &&
               o.indata.length() > unsigned{o.op.cls.class_len} + o.op.cls.method_len) {
      keep_prefix(o.indata, unsigned{o.op.cls.class_len} + o.op.cls.method_len);
    } else {
      // A write, for example, prints its extent from the op record, so dropping its data does not
      // change its text.
      o.indata.clear();
    }
  }
}

namespace {

// The first len bytes of bl from off, or as many as it holds.
std::string prefix_of(const vesk::buffer::list& bl, unsigned off, unsigned len) {
  std::string s;
  // This test also keeps the subtraction below from wrapping. With 10 bytes in bl, off 4 and len
  // 20 yield the 6 bytes that are left.
  if (off >= bl.length()) return s;
  bl.copy(off, std::min(len, bl.length() - off), s);
  return s;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const OSDOp& o) {
  const int code = o.op.op;
  out << vesk_osd_op_name(code);
  switch (code) {
    case VESK_OSD_OP_READ:
    case VESK_OSD_OP_SPARSE_READ:
    case VESK_OSD_OP_SYNC_READ:
    case VESK_OSD_OP_MAPEXT:
    case VESK_OSD_OP_MASKTRUNC:
    case VESK_OSD_OP_CMPEXT:
    case VESK_OSD_OP_WRITE:
    case VESK_OSD_OP_WRITEFULL:
    case VESK_OSD_OP_APPEND:
    case VESK_OSD_OP_ZERO:
      out << ' ' << o.op.extent.offset << '~' << o.op.extent.length;
      break;
    case VESK_OSD_OP_TRUNCATE:
      out << ' ' << o.op.extent.offset;
      break;
    case VESK_OSD_OP_WRITESAME:
      out << ' ' << o.op.writesame.offset << '~' << o.op.writesame.length << " data_len "
          << o.op.writesame.data_length;
      break;
    case VESK_OSD_OP_CALL:
      // Class and method names lie back to back at the start of the input with no separator, so
      // the lengths in the record tell them apart: "fifoget_meta" with lengths 4 and 8 prints as
      // "fifo.get_meta".
      out << ' ' << prefix_of(o.indata, 0, o.op.cls.class_len) << '.'
          << prefix_of(o.indata, o.op.cls.class_len, o.op.cls.method_len);
      break;
    case VESK_OSD_OP_WATCH:
      out << ' ' << vesk_osd_watch_op_name(o.op.watch.op) << " cookie " << o.op.watch.cookie;
      if (o.op.watch.gen) out << " gen " << o.op.watch.gen;
      break;
    case VESK_OSD_OP_NOTIFY:
      out << " cookie " << o.op.notify.cookie;
      break;
    case VESK_OSD_OP_ASSERT_VER:
      out << " v" << o.op.assert_ver.ver;
      break;
    case VESK_OSD_OP_ROLLBACK:
      out << ' ' << snapid_t(o.op.snap.snapid);
      break;
    case VESK_OSD_OP_SETALLOCHINT:
      out << " object_size " << o.op.alloc_hint.expected_object_size << " write_size "
          << o.op.alloc_hint.expected_write_size;
      break;
    case VESK_OSD_OP_PGNLS:
    case VESK_OSD_OP_PGNLS_FILTER:
      out << " start_epoch " << o.op.pgls.start_epoch;
      break;
    default:
      // Attribute ops are recognised by a test on the code instead of being listed as cases. The
      // number in parentheses is the length of the value, whose bytes are not printed. Other ops
      // that get here show their name alone.
      if (vesk_osd_op_type_attr(code)) {
        out << ' ' << prefix_of(o.indata, 0, o.op.xattr.name_len) << " (" << o.op.xattr.value_len
            << ')';
      }
      break;
  }
  if (o.op.flags) out << " [" << vesk_osd_op_flag_string(o.op.flags) << ']';
  return out;
}

namespace {

// Shared by the two public overloads below, so that both container types print alike.
template <class V>
std::ostream& print_ops(std::ostream& out, const V& ops) {
  out << '[';
  bool first = true;
  for (const OSDOp& o : ops) {
    if (!first) out << ',';
    first = false;
    out << o;
  }
  return out << ']';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const boost::container::small_vector<OSDOp, 2>& ops) {
  return print_ops(out, ops);
}

std::ostream& operator<<(std::ostream& out, const std::vector<OSDOp>& ops) {
  return print_ops(out, ops);
}

// ---- replies of listing sub-operations ------------------------------------------------

void watch_item_t::encode(vesk::buffer::list& bl) const {
  // Version 2 with compat 1 lets a reader that knows only version 1 take the leading fields. The
  // address therefore has to stay behind them.
  ENCODE_START(2, 1, bl);
  vesk::encode(name, bl);
  vesk::encode(cookie, bl);
  vesk::encode(timeout_seconds, bl);
  addr.encode(bl);
  ENCODE_FINISH(bl);
}

void watch_item_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(2, bl);
  vesk::decode(name, bl);
  vesk::decode(cookie, bl);
  vesk::decode(timeout_seconds, bl);
  if (struct_v >= 2) {
    addr.decode(bl);
  } else {
    // An older writer sends no address; a reused record must not keep one.
    addr = entity_addr_t();
  }
  DECODE_FINISH(bl);
}

std::ostream& operator<<(std::ostream& out, const watch_item_t& w) {
  return out << "watch_item(" << w.name << ' ' << w.addr << " cookie " << w.cookie << " timeout "
             << w.timeout_seconds << ')';
}

void obj_list_watch_response_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  // The count is narrowed to a fixed 32 bits, because size_t varies between platforms and the
  // decoder reads a uint32_t.
  vesk::encode(static_cast<uint32_t>(entries.size()), bl);
  for (const watch_item_t& w : entries) w.encode(bl);
  ENCODE_FINISH(bl);
}

void obj_list_watch_response_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  uint32_t n;
  vesk::decode(n, bl);
  // A watcher takes at least its framing, name, cookie and timeout.
  vesk::check_decode_count(n, bl.get_remaining(), 6 + 9 + 8 + 4);
  // The elements are appended one by one below, so entries left in a reused record must go first.
  entries.clear();
  while (n--) {
    entries.emplace_back().decode(bl);
  }
  DECODE_FINISH(bl);
}

// An empty clone takes 6 + 8 + 4 + 4 + 8 = 30 bytes. obj_list_snap_response_t::decode relies on
// that minimum, so a change to these fields must be carried over to its count check.
void clone_info::encode(vesk::buffer::list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(cloneid, bl);
  vesk::encode(snaps, bl);
  vesk::encode(overlap, bl);
  vesk::encode(size, bl);
  ENCODE_FINISH(bl);
}

void clone_info::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(1, bl);
  vesk::decode(cloneid, bl);
  vesk::decode(snaps, bl);
  vesk::decode(overlap, bl);
  vesk::decode(size, bl);
  DECODE_FINISH(bl);
}

void obj_list_snap_response_t::encode(vesk::buffer::list& bl) const {
  ENCODE_START(2, 1, bl);
  vesk::encode(static_cast<uint32_t>(clones.size()), bl);
  for (const clone_info& c : clones) c.encode(bl);
  // seq was added in version 2 and so follows the clones, where a version 1 layout ends.
  vesk::encode(seq, bl);
  ENCODE_FINISH(bl);
}

void obj_list_snap_response_t::decode(vesk::buffer::list::const_iterator& bl) {
  DECODE_START(2, bl);
  uint32_t n;
  vesk::decode(n, bl);
  // Resizing to a count from the wire must not allocate beyond what the
  // input can hold: a clone takes at least its framing, id, two empty
  // vectors and size.
  vesk::check_decode_count(n, bl.get_remaining(), 6 + 8 + 4 + 4 + 8);
  // Elements already in a reused record may survive the resize; the loop then decodes all four
  // fields of each over them.
  clones.resize(n);
  for (clone_info& c : clones) c.decode(bl);
  if (struct_v >= 2) {
    vesk::decode(seq, bl);
  } else {
    // Set explicitly, so that a reused record does not keep the seq of an earlier decode.
    seq = VESK_NOSNAP;
  }
  DECODE_FINISH(bl);
}

// Defined with its qualified name so that it belongs to namespace neotalvo, where
// argument-dependent lookup finds it for an Entry. A full entry prints as "space/name@key"; unlike
// in object_locator_t's printer, the parts are not escaped.
std::ostream& neotalvo::operator<<(std::ostream& out, const neotalvo::Entry& e) {
  if (!e.nspace.empty()) out << e.nspace << '/';
  out << e.oid;
  if (!e.locator.empty()) out << '@' << e.locator;
  return out;
}
