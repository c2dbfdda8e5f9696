/*
 * Converts the FIFO's stored records, method requests and replies to bytes and back, prints them
 * as text, and applies updates to the metadata record. A record is a versioned frame around its
 * fields, and its decode reads them in the order its encode wrote them. Entries also have a
 * shorter path: a push request is walked in place, each entry is encoded straight from it, and a
 * listing checks the stored bytes and puts them into the reply without decoding them. The code on
 * that path builds and reads the layouts by hand, so it must change together with the plain encode
 * and decode methods.
 */
#include "cls/fifo/cls_fifo_types.h"

#include <cstring>

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

namespace talvo::cls::fifo {

using vesk::buffer::list;

namespace {

constexpr std::uint64_t ns_per_sec = 1000000000ULL;

// time stamp := u32 seconds, u32 nanoseconds
void encode_time(vesk::real_clock::time_point t, list& bl) {
  // The clock's count is taken as nanoseconds since its epoch: 1500000000 is written as 1 second
  // and 500000000 nanoseconds. Seconds have 32 bits, which last until the year 2106.
  const std::uint64_t ns = t.time_since_epoch().count();
  vesk::encode(static_cast<std::uint32_t>(ns / ns_per_sec), bl);
  vesk::encode(static_cast<std::uint32_t>(ns % ns_per_sec), bl);
}

void decode_time(vesk::real_clock::time_point& t, list::const_iterator& p) {
  std::uint32_t sec, nsec;
  vesk::decode(sec, p);
  vesk::decode(nsec, p);
  // The seconds are widened to 64 bits before the multiplication. nsec is not limited to one
  // second; a larger value just carries over, so 1 and 1500000000 give 2.5 seconds.
  t = vesk::real_clock::time_point(
      vesk::real_clock::duration(std::uint64_t{sec} * ns_per_sec + nsec));
}

// Each field starts with its own space, so calls can follow one another; an unset value prints as
// " head_part_num=none".
template <class T>
void print_optional(std::ostream& out, const char* name, const std::optional<T>& v) {
  out << ' ' << name << '=';
  if (v) {
    out << *v;
  } else {
    out << "none";
  }
}

}  // namespace

// ---- objv -------------------------------------------------------------------

void objv::encode(list& bl) const {
  // The two numbers are this layout's version and the oldest version a decoder must know to read
  // it. They are stored as one byte each, followed by a 32-bit body length. A new field belongs at
  // the end, where a decoder that does not know it can skip it by that length.
  ENCODE_START(1, 1, bl);
  vesk::encode(instance, bl);
  vesk::encode(ver, bl);
  ENCODE_FINISH(bl);
}

void objv::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(instance, p);
  vesk::decode(ver, p);
  DECODE_FINISH(p);
}

std::ostream& operator<<(std::ostream& out, const objv& v) {
  // Doubled braces are literal ones in fmt, so instance "abc" with ver 3 prints as abc{3}.
  return out << fmt::format("{}{{{}}}", v.instance, v.ver);
}

// ---- data_params ------------------------------------------------------------

void data_params::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(max_part_size, bl);
  vesk::encode(max_entry_size, bl);
  vesk::encode(extra_param, bl);
  ENCODE_FINISH(bl);
}

void data_params::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(max_part_size, p);
  vesk::decode(max_entry_size, p);
  vesk::decode(extra_param, p);
  DECODE_FINISH(p);
}

std::ostream& operator<<(std::ostream& out, const data_params& p) {
  return out << "{max_part_size=" << p.max_part_size << " max_entry_size=" << p.max_entry_size
             << " extra_param=" << p.extra_param << '}';
}

// ---- journal_entry ----------------------------------------------------------

void journal_entry::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  // The cast fixes the stored width at 32 bits, whatever type the enum has in memory.
  vesk::encode(static_cast<std::int32_t>(op), bl);
  vesk::encode(part_num, bl);
  vesk::encode(part_tag, bl);
  ENCODE_FINISH(bl);
}

void journal_entry::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  std::int32_t o;
  vesk::decode(o, p);
  // A number that names no known operation is kept, not refused; it survives being encoded again
  // and prints as "op(n)".
  op = static_cast<Op>(o);
  vesk::decode(part_num, p);
  vesk::decode(part_tag, p);
  DECODE_FINISH(p);
}

std::ostream& operator<<(std::ostream& out, journal_entry::Op op) {
  switch (op) {
    case journal_entry::Op::invalid:
      return out << "invalid";
    case journal_entry::Op::create:
      return out << "create";
    case journal_entry::Op::set_head:
      return out << "set_head";
    case journal_entry::Op::remove:
      return out << "remove";
  }
  return out << "op(" << static_cast<std::int32_t>(op) << ')';
}

std::ostream& operator<<(std::ostream& out, const journal_entry& e) {
  return out << '{' << e.op << " part_num=" << e.part_num << " part_tag=" << e.part_tag << '}';
}

// ---- part_header ------------------------------------------------------------

void part_header::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(tag, bl);
  // params writes a complete frame of its own inside this one, so it can grow without moving the
  // meaning of the values after it.
  params.encode(bl);
  vesk::encode(value1, bl);
  vesk::encode(value2, bl);
  vesk::encode(value3, bl);
  vesk::encode(value4, bl);
  vesk::encode(value5, bl);
  vesk::encode(value6, bl);
  encode_time(time_value, bl);
  ENCODE_FINISH(bl);
}

void part_header::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(tag, p);
  params.decode(p);
  vesk::decode(value1, p);
  vesk::decode(value2, p);
  vesk::decode(value3, p);
  vesk::decode(value4, p);
  vesk::decode(value5, p);
  vesk::decode(value6, p);
  decode_time(time_value, p);
  DECODE_FINISH(p);
}

std::ostream& operator<<(std::ostream& out, const part_header& h) {
  return out << "{tag=" << h.tag << " params=" << h.params << " values=" << h.value1 << ','
             << h.value2 << ',' << h.value3 << ',' << h.value4 << ',' << h.value5 << ','
             << h.value6 << " time=" << h.time_value.time_since_epoch().count() << '}';
}

// ---- update -----------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const update& u) {
  out << '{';
  print_optional(out, "tail_part_num", u.tail_part_num);
  print_optional(out, "head_part_num", u.head_part_num);
  print_optional(out, "min_push_part_num", u.min_push_part_num);
  print_optional(out, "max_push_part_num", u.max_push_part_num);
  out << " journal_add=[";
  for (const auto& e : u.journal_add) out << e;
  out << "] journal_remove=[";
  for (const auto& e : u.journal_remove) out << e;
  return out << "]}";
}

// ---- info -------------------------------------------------------------------

void info::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(id, bl);
  version.encode(bl);
  vesk::encode(oid_prefix, bl);
  params.encode(bl);
  vesk::encode(tail_part_num, bl);
  vesk::encode(head_part_num, bl);
  vesk::encode(min_push_part_num, bl);
  vesk::encode(max_push_part_num, bl);
  vesk::encode(tags, bl);
  vesk::encode(head_tag, bl);
  vesk::encode(journal, bl);
  ENCODE_FINISH(bl);
}

void info::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(id, p);
  version.decode(p);
  vesk::decode(oid_prefix, p);
  params.decode(p);
  vesk::decode(tail_part_num, p);
  vesk::decode(head_part_num, p);
  vesk::decode(min_push_part_num, p);
  vesk::decode(max_push_part_num, p);
  vesk::decode(tags, p);
  vesk::decode(head_tag, p);
  vesk::decode(journal, p);
  DECODE_FINISH(p);
}

// The object name is worked out on each call: prefix "q.abc" and part 3 give "q.abc.3". Existing
// parts are found only while the prefix and this format stay the same.
std::string info::part_oid(std::int64_t part_num) const {
  return fmt::format("{}.{}", oid_prefix, part_num);
}

// Returns nothing on success, or the reason for a refusal, in which case this record is unchanged.
// Comparing the version beforehand and raising it afterwards is left to the caller, as update_meta
// does.
std::optional<std::string> info::apply_update(const update& u) {
  // Every added entry is checked before anything changes. The entry compared
  // with is the first of its part in the journal as it will stand when the
  // entry is added: the earliest journaled one, else the earliest added
  // before it by this update.
  for (auto i = u.journal_add.begin(); i != u.journal_add.end(); ++i) {
    const journal_entry* first = nullptr;
    if (auto j = journal.lower_bound(i->part_num); j != journal.end() && j->first == i->part_num) {
      first = &j->second;
    } else {
      // This scan catches clashes inside one update: with nothing journaled for part 5, two create
      // entries for it pass the journal lookup, but the second finds the first here and the update
      // is refused. The work grows with the square of the number of added entries.
      for (auto k = u.journal_add.begin(); k != i; ++k) {
        if (k->part_num == i->part_num) {
          first = &*k;
          break;
        }
      }
    }
    if (first && first->op == i->op) {
      return fmt::format(
          "multiple concurrent operations on same part are not allowed, part num={}",
          i->part_num);
    }
  }

  if (u.tail_part_num) tail_part_num = *u.tail_part_num;
  if (u.min_push_part_num) min_push_part_num = *u.min_push_part_num;
  if (u.max_push_part_num) max_push_part_num = *u.max_push_part_num;
  for (const auto& e : u.journal_add) {
    // Recorded before the head is moved below, so one update can both create a part and make it
    // the head with the right tag.
    if (e.op == journal_entry::Op::create) tags[e.part_num] = e.part_tag;
    // The upper bound as hint places the entry behind those the part already has, which keeps the
    // earliest one first for the check above.
    journal.emplace_hint(journal.upper_bound(e.part_num), e.part_num, e);
  }
  // Erasing goes by part number alone, so it drops all of the part's entries, including one added
  // a few lines above; op and tag of the given entry are not compared. A tag recorded by a create
  // stays.
  for (const auto& e : u.journal_remove) journal.erase(e.part_num);
  // The old head's tag is dropped and the new head's is looked up: moving from 2 to 3 with tag "x"
  // recorded for 3 removes the tag of 2 and sets head_tag to "x". A head without a recorded tag
  // gets an empty one.
  if (u.head_part_num) {
    tags.erase(head_part_num);
    head_part_num = *u.head_part_num;
    auto t = tags.find(head_part_num);
    head_tag = t != tags.end() ? t->second : std::string();
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const info& i) {
  out << "{id=" << i.id << " version=" << i.version << " oid_prefix=" << i.oid_prefix
      << " params=" << i.params << " tail_part_num=" << i.tail_part_num
      << " head_part_num=" << i.head_part_num << " min_push_part_num=" << i.min_push_part_num
      << " max_push_part_num=" << i.max_push_part_num << " head_tag=" << i.head_tag
      << " tags=[";
  for (const auto& [n, t] : i.tags) out << n << ':' << t << ' ';
  out << "] journal=[";
  for (const auto& [n, e] : i.journal) out << n << ':' << e;
  return out << "]}";
}

// ---- part_list_entry --------------------------------------------------------

void part_list_entry::encode(list& bl) const {
  // encode_copying writes these same bytes, and decode_in_place and is_encoded read them by
  // position. An entry with 5 bytes of data has a body of 4 + 5 + 8 + 8 = 25 bytes and takes 31
  // with its frame.
  ENCODE_START(1, 1, bl);
  vesk::encode(data, bl);
  vesk::encode(offset, bl);
  encode_time(mtime, bl);
  ENCODE_FINISH(bl);
}

namespace {

template <class T>
T load_le(const char* p) {
  // The fields follow data of any length and may be unaligned, so the value is copied out instead
  // of being read through a cast pointer.
  T v;
  std::memcpy(&v, p, sizeof(v));
  return boost::endian::little_to_native(v);
}

// Reads the record at p when it lies whole in p's current segment and its
// frame is one decode accepts, with the same result as decode; returns false,
// having read nothing, for any other record. A listing reply's records lie
// in few segments, and the client decodes one per listed entry.
bool decode_in_place(part_list_entry& e, list::const_iterator& p) {
  // frame: version, compat, body length; then data length, data, offset
  // and time (16 bytes). A longer body is a later version's, its rest skipped.
  constexpr unsigned frame = 6, fields = 4 + 8 + 8;
  // The smallest record, one with no data, takes 6 + 20 = 26 bytes. Testing this first also rules
  // out an iterator at the end, which stands on no segment.
  if (p.get_remaining() < frame + fields) return false;
  const vesk::buffer::ptr& seg = p.current_node();
  const unsigned at = p.current_node_offset();
  const unsigned avail = seg.length() - at;
  if (avail < frame + fields) return false;
  const char* h = seg.c_str() + at;
  const auto compat = static_cast<std::uint8_t>(h[1]);
  const auto body = load_le<std::uint32_t>(h + 2);
  const auto len = load_le<std::uint32_t>(h + 6);
  // The order of the tests matters, as all the values are unsigned: avail is known to be at least
  // 26, and body is compared with fields before fields is subtracted from it. With body = 30, len
  // may be at most 10. Anything refused here is left to the general decoder to read or reject.
  if (compat > 1 || body > avail - frame || body < fields || len > body - fields) return false;
  e.data.clear();
  // The data starts after the frame and its own length: with at = 100 and len = 5 it is bytes 110
  // to 114 of the segment. Empty data leaves the list without any buffer.
  if (len) e.data.push_back(vesk::buffer::ptr(seg, at + frame + 4, len));
  const char* f = h + frame + 4 + len;
  e.offset = load_le<std::uint64_t>(f);
  const std::uint32_t sec = load_le<std::uint32_t>(f + 8);
  const std::uint32_t nsec = load_le<std::uint32_t>(f + 12);
  e.mtime = vesk::real_clock::time_point(
      vesk::real_clock::duration(std::uint64_t{sec} * ns_per_sec + nsec));
  // Moves by the stated body length, not by the fields read: a body of 30 with 5 bytes of data has
  // 5 unknown bytes at its end, which must be passed over to reach the next record.
  p += frame + body;
  return true;
}

}  // namespace

void part_list_entry::decode(list::const_iterator& p) {
  // On false, p has not moved, so the general path below starts at the same record. It takes the
  // records that are split over segments and reports the malformed ones.
  if (decode_in_place(*this, p)) return;
  DECODE_START(1, p);
  vesk::decode(data, p);
  vesk::decode(offset, p);
  decode_time(mtime, p);
  DECODE_FINISH(p);
}

void part_list_entry::encode_copying(list& bl, list::const_iterator& p, std::uint32_t len,
                                     std::uint64_t offset, vesk::real_clock::time_point mtime) {
  // Checked before the frame is opened, so that a length beyond the input neither leaves half a
  // record in bl nor reserves room for bytes that are not there.
  if (len > p.get_remaining()) throw vesk::buffer::end_of_buffer();
  ENCODE_START(1, 1, bl);
  vesk::encode(len, bl);
  // The bytes go straight into the list's own memory and become part of it only with the commit,
  // which must name the same length. The copy also moves p past the entry, where the reader
  // expects the next one.
  char* dest = bl.obtain_contiguous_space(len);
  p.copy(len, dest);
  bl.commit_contiguous_space(len);
  vesk::encode(offset, bl);
  encode_time(mtime, bl);
  ENCODE_FINISH(bl);
}

// Accepts exactly one whole record, with nothing after it. part_list relies on this to pass stored
// bytes on unread, as a damaged one would upset the decoding of everything behind it in the reply.
bool part_list_entry::is_encoded(const list& bl) {
  // frame (6 bytes), then the data's length, the data, offset and time
  // (16 bytes); a body longer than the fields is a later version's.
  constexpr unsigned frame = 6, fields = 4 + 8 + 8;
  if (bl.length() < frame + fields) return false;
  char copy[frame + 4];
  const char* head = copy;
  // A part's records are one block each: read in place.
  if (bl.front().length() >= sizeof(copy)) {
    head = bl.front().c_str();
  } else {
    // The first block is too short to hold the 10 bytes needed, so they are gathered from several
    // blocks.
    bl.copy(0, sizeof(copy), copy);
  }
  std::uint32_t body, data_len;
  std::memcpy(&body, head + 2, 4);
  std::memcpy(&data_len, head + 6, 4);
  body = boost::endian::little_to_native(body);
  data_len = boost::endian::little_to_native(data_len);
  // Since the list has at least 26 bytes, a body equal to its length minus 6 is at least 20, and
  // the last subtraction cannot wrap. For a list of 31 bytes the body must be 25 and the data at
  // most 5.
  return static_cast<std::uint8_t>(head[1]) <= 1 && body == bl.length() - frame &&
         data_len <= body - fields;
}

std::ostream& operator<<(std::ostream& out, const part_list_entry& e) {
  return out << "{offset=" << e.offset << " length=" << e.data.length()
             << " mtime=" << e.mtime.time_since_epoch().count() << '}';
}

// ---- payloads ---------------------------------------------------------------

namespace op {

void create_meta::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(id, bl);
  vesk::encode(version, bl);
  // The class's create_meta method does not use the two spare strings, but they hold places in the
  // layout: leaving one out would shift every field after it.
  vesk::encode(spare_string1, bl);
  vesk::encode(spare_string2, bl);
  vesk::encode(oid_prefix, bl);
  vesk::encode(max_part_size, bl);
  vesk::encode(max_entry_size, bl);
  vesk::encode(exclusive, bl);
  ENCODE_FINISH(bl);
}

void create_meta::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(id, p);
  vesk::decode(version, p);
  vesk::decode(spare_string1, p);
  vesk::decode(spare_string2, p);
  vesk::decode(oid_prefix, p);
  vesk::decode(max_part_size, p);
  vesk::decode(max_entry_size, p);
  vesk::decode(exclusive, p);
  DECODE_FINISH(p);
}

void get_meta::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  // Optional: when it is set, get_meta answers only if the stored version is the same, and fails
  // with -ECANCELED otherwise.
  vesk::encode(version, bl);
  ENCODE_FINISH(bl);
}

void get_meta::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(version, p);
  DECODE_FINISH(p);
}

void get_meta_reply::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  info.encode(bl);
  // Sent along so that a client can work out how many entries fit in a part with the same charges
  // the class uses.
  vesk::encode(part_header_size, bl);
  vesk::encode(part_entry_overhead, bl);
  ENCODE_FINISH(bl);
}

void get_meta_reply::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  info.decode(p);
  vesk::decode(part_header_size, p);
  vesk::decode(part_entry_overhead, p);
  DECODE_FINISH(p);
}

void update_meta::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  version.encode(bl);
  vesk::encode(tail_part_num, bl);
  vesk::encode(head_part_num, bl);
  vesk::encode(min_push_part_num, bl);
  vesk::encode(max_push_part_num, bl);
  vesk::encode(journal_add, bl);
  vesk::encode(journal_remove, bl);
  ENCODE_FINISH(bl);
}

void update_meta::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  version.decode(p);
  vesk::decode(tail_part_num, p);
  vesk::decode(head_part_num, p);
  vesk::decode(min_push_part_num, p);
  vesk::decode(max_push_part_num, p);
  vesk::decode(journal_add, p);
  vesk::decode(journal_remove, p);
  DECODE_FINISH(p);
}

void init_part::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(tag, bl);
  params.encode(bl);
  ENCODE_FINISH(bl);
}

void init_part::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(tag, p);
  params.decode(p);
  DECODE_FINISH(p);
}

void push_part::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(tag, bl);
  // push_part_reader parses this by hand as a 32-bit count followed by a 32-bit length and the
  // bytes for each entry, so the type of data cannot change alone.
  vesk::encode(data, bl);
  vesk::encode(total_length, bl);
  ENCODE_FINISH(bl);
}

void push_part::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(tag, p);
  vesk::decode(data, p);
  vesk::decode(total_length, p);
  DECODE_FINISH(p);
}

// Walks the whole request once, so that one cut short fails here, before push_part has touched the
// part. The reader keeps a position inside bl, which must therefore outlive it; a copy of the
// reader moves on independently.
push_part_reader::push_part_reader(const list& bl) {
  auto p = bl.cbegin();
  DECODE_START(1, p);
  vesk::decode(tag_, p);
  vesk::decode(count_, p);
  // Kept before the walk, so that next_entry starts at the first entry although p goes on to the
  // end.
  pos_ = p;
  // The count comes from the sender, so nothing is allocated from it. Entries of 3 and 5 bytes add
  // up to 8, which push_part compares with the total the sender stated.
  for (std::uint32_t i = 0; i < count_; ++i) {
    std::uint32_t len;
    vesk::decode(len, p);
    p += len;
    entries_length_ += len;
  }
  vesk::decode(total_length_, p);
  DECODE_FINISH(p);
}

// Leaves the position at the entry's data. The caller must move entry_bytes() on by exactly the
// returned length before the next call, and call no more than count() times, or other bytes are
// taken for a length.
std::uint32_t push_part_reader::next_entry() {
  std::uint32_t len;
  vesk::decode(len, pos_);
  return len;
}

void trim_part::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(tag, bl);
  vesk::encode(offset, bl);
  // Decides about the entry at offset itself: a trim at 512 removes the entry there when this is
  // false and keeps it when true.
  vesk::encode(exclusive, bl);
  ENCODE_FINISH(bl);
}

void trim_part::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(tag, p);
  vesk::decode(offset, p);
  vesk::decode(exclusive, p);
  DECODE_FINISH(p);
}

void list_part::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  vesk::encode(tag, bl);
  vesk::encode(offset, bl);
  vesk::encode(max_entries, bl);
  ENCODE_FINISH(bl);
}

void list_part::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(tag, p);
  vesk::decode(offset, p);
  vesk::decode(max_entries, p);
  DECODE_FINISH(p);
}

void list_part_reply::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  // list_part_reply_encoder produces this layout piece by piece on the sending side, while decode
  // below reads it, so field order and widths must match in all three.
  vesk::encode(tag, bl);
  vesk::encode(entries, bl);
  vesk::encode(more, bl);
  vesk::encode(part_full, bl);
  ENCODE_FINISH(bl);
}

void list_part_reply::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  vesk::decode(tag, p);
  vesk::decode(entries, p);
  vesk::decode(more, p);
  vesk::decode(part_full, p);
  DECODE_FINISH(p);
}

// Leaves a hole for the 6 frame bytes, which are known only at the end. start_ is the length after
// that hole, so the body length excludes the frame. bl must outlive the encoder, and nothing else
// may be appended to it until finish has run.
list_part_reply_encoder::list_part_reply_encoder(list& bl, std::string_view tag)
    : bl_(bl), frame_(bl.append_hole(6)), count_(nullptr), start_(bl.length()) {
  vesk::encode(tag, bl_);
  // The number of entries is not known yet either; finish fills in these 4 bytes from entries_.
  count_ = bl_.append_hole(4);
}

void list_part_reply_encoder::add(const list& entry) {
  constexpr unsigned copy_below = 1024;
  // Small entries are copied together, so that a long listing does not become a list of tiny
  // blocks and decode_in_place more often finds a record whole in one segment. An entry of 1023
  // bytes is copied, one of 1024 is appended as a list.
  if (entry.length() < copy_below) {
    for (const auto& b : entry.buffers()) bl_.append(b.c_str(), b.length());
  } else {
    bl_.append(entry);
  }
  ++entries_;
}

// To be called once, after the last add. Without it the holes are never filled and the reply
// cannot be decoded, which is why part_list calls it only when the listing has succeeded.
void list_part_reply_encoder::finish(bool more, bool part_full) {
  const std::uint32_t n = boost::endian::native_to_little(entries_);
  count_.copy_in(4, reinterpret_cast<const char*>(&n));
  vesk::encode(more, bl_);
  vesk::encode(part_full, bl_);
  const std::uint8_t version = 1, compat = 1;
  // Taken after both flags have been appended, as they belong to the body.
  const std::uint32_t len = boost::endian::native_to_little(bl_.length() - start_);
  // Each copy_in goes on where the one before it stopped: version in byte 0, compat in byte 1, the
  // length in bytes 2 to 5.
  frame_.copy_in(1, reinterpret_cast<const char*>(&version));
  frame_.copy_in(1, reinterpret_cast<const char*>(&compat));
  frame_.copy_in(4, reinterpret_cast<const char*>(&len));
}

void get_part_info::encode(list& bl) const {
  // The request has no fields, but the empty frame is still sent, so that a later version can add
  // some without changing how the request is read.
  ENCODE_START(1, 1, bl);
  ENCODE_FINISH(bl);
}

void get_part_info::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  DECODE_FINISH(p);
}

void get_part_info_reply::encode(list& bl) const {
  ENCODE_START(1, 1, bl);
  header.encode(bl);
  ENCODE_FINISH(bl);
}

void get_part_info_reply::decode(list::const_iterator& p) {
  DECODE_START(1, p);
  header.decode(p);
  DECODE_FINISH(p);
}

}  // namespace op
}  // namespace talvo::cls::fifo
