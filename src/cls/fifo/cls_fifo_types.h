// Records of the FIFO: its metadata, parts and journal, and the request and
// reply payloads of the object class "fifo". Shared by the FIFO client and the
// class itself, so each record has both its encoder and its decoder.
//
// Every record is framed: u8 version 1, u8 compatible version 1, u32 body
// length, then the fields in wire order. Integers are little-endian. A time
// stamp is u32 seconds then u32 nanoseconds. Decoders reject a compatible
// version above 1 and a body longer than the input, skip body bytes after the
// known fields, and reject fields that run past the body.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/ostream.h>

#include "common/vesk_time.h"
#include "include/buffer.h"
#include "include/encoding.h"

namespace talvo::cls::fifo {

// objv :=
//    frame, instance: string, ver: u64
struct objv {
  std::string instance;
  std::uint64_t ver = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const objv&, const objv&) = default;
};
// Prints the instance followed by the counter in braces: abc{5}.
std::ostream& operator<<(std::ostream& out, const objv& v);

// data_params :=
//    frame, max_part_size: u64, max_entry_size: u64, extra_param: u64
struct data_params {
  std::uint64_t max_part_size = 0;
  std::uint64_t max_entry_size = 0;
  // Copied from the metadata into every new part; no meaning to the client,
  // and none to the class either.
  std::uint64_t extra_param = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const data_params&, const data_params&) = default;
};
std::ostream& operator<<(std::ostream& out, const data_params& p);

// journal_entry :=
//    frame, op: i32, part_num: i64, part_tag: string
struct journal_entry {
  // The numbers travel; a decoded entry may hold any other value.
  enum class Op : std::int32_t {
    invalid = 0,
    create = 1,
    set_head = 2,
    remove = 3,
  };

  Op op = Op::invalid;
  std::int64_t part_num = 0;
  std::string part_tag;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const journal_entry&, const journal_entry&) = default;
};
std::ostream& operator<<(std::ostream& out, journal_entry::Op op);
std::ostream& operator<<(std::ostream& out, const journal_entry& e);

// part_header :=
//    frame, tag: string, params: data_params,
//    value1 .. value6: u64 each, time_value: time stamp
// The values belong to whoever keeps the part (see cls_fifo.cc); a client
// reads only what entries_ever_stored tells.
struct part_header {
  std::string tag;
  data_params params;
  std::uint64_t value1 = 0;
  std::uint64_t value2 = 0;
  std::uint64_t value3 = 0;
  std::uint64_t value4 = 0;
  std::uint64_t value5 = 0;
  std::uint64_t value6 = 0;
  vesk::real_clock::time_point time_value{};

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const part_header&, const part_header&) = default;
};
std::ostream& operator<<(std::ostream& out, const part_header& h);

// Returns how many entries the part has stored since it was made, trimmed
// since or not, as the class keeps the count (value4).
inline std::uint64_t entries_ever_stored(const part_header& h) { return h.value4; }

// A change to the metadata; absent and empty members change nothing.
struct update {
  std::optional<std::int64_t> tail_part_num{};
  std::optional<std::int64_t> head_part_num{};
  std::optional<std::int64_t> min_push_part_num{};
  std::optional<std::int64_t> max_push_part_num{};
  std::vector<journal_entry> journal_add{};
  std::vector<journal_entry> journal_remove{};

  friend bool operator==(const update&, const update&) = default;
};
std::ostream& operator<<(std::ostream& out, const update& u);

// info :=
//    frame, id: string, version: objv, oid_prefix: string, params: data_params,
//    tail_part_num: i64, head_part_num: i64, min_push_part_num: i64,
//    max_push_part_num: i64, tags: map<i64, string>, head_tag: string,
//    journal: multimap<i64, journal_entry>
// (tags travel before head_tag, unlike the member order.)
struct info {
  std::string id;
  objv version;
  std::string oid_prefix;
  data_params params;
  std::int64_t tail_part_num = 0;
  std::int64_t head_part_num = -1;
  std::int64_t min_push_part_num = 0;
  std::int64_t max_push_part_num = -1;
  std::string head_tag;
  std::map<std::int64_t, std::string> tags;
  std::multimap<std::int64_t, journal_entry> journal;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const info&, const info&) = default;

  // Returns the name of part object part_num: "<oid_prefix>.<part_num>".
  std::string part_oid(std::int64_t part_num) const;

  // Applies u to this record. Returns no text on success. When a journal_add
  // entry has the same op as the first journaled entry of its part (counting
  // the entries added before it by u), returns the error text and leaves the
  // record unchanged: an update is applied whole or not at all.
  std::optional<std::string> apply_update(const update& u);
};
std::ostream& operator<<(std::ostream& out, const info& i);

// part_list_entry :=
//    frame, data: bytes, offset: u64, mtime: time stamp
struct part_list_entry {
  vesk::buffer::list data;
  std::uint64_t offset = 0;
  vesk::real_clock::time_point mtime{};

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const part_list_entry&, const part_list_entry&) = default;

  // Appends the record of an entry whose len bytes are read from p, copied:
  // a part keeps each entry in one block of its own rather than sharing the
  // request's buffer (which would live as long as any of its entries).
  // Requires len bytes to remain at p (else throws end_of_buffer).
  static void encode_copying(vesk::buffer::list& bl, vesk::buffer::list::const_iterator& p,
                             std::uint32_t len, std::uint64_t offset,
                             vesk::real_clock::time_point mtime);
  // The length of the record of an entry of len bytes.
  static constexpr std::size_t encoded_length(std::uint32_t len) { return std::size_t{len} + 26; }
  // Whether bl holds one whole record that decodes (its frame and its
  // fields' lengths agree with its length), checked without decoding it.
  static bool is_encoded(const vesk::buffer::list& bl);
};
std::ostream& operator<<(std::ostream& out, const part_list_entry& e);

namespace op {

// create_meta :=
//    frame, id: string, version: optional<objv>, spare_string1: string,
//    spare_string2: string, oid_prefix: optional<string>,
//    max_part_size: u64, max_entry_size: u64, exclusive: bool
struct create_meta {
  std::string id;
  std::optional<objv> version;
  std::string spare_string1;
  std::string spare_string2;
  std::optional<std::string> oid_prefix;
  std::uint64_t max_part_size = 0;
  std::uint64_t max_entry_size = 0;
  bool exclusive = false;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const create_meta&, const create_meta&) = default;
};

// get_meta :=
//    frame, version: optional<objv>
struct get_meta {
  std::optional<objv> version;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const get_meta&, const get_meta&) = default;
};

// get_meta_reply :=
//    frame, info: info, part_header_size: u32, part_entry_overhead: u32
struct get_meta_reply {
  fifo::info info;
  std::uint32_t part_header_size = 0;
  std::uint32_t part_entry_overhead = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const get_meta_reply&, const get_meta_reply&) = default;
};

// update_meta :=
//    frame, version: objv, tail_part_num: optional<i64>,
//    head_part_num: optional<i64>, min_push_part_num: optional<i64>,
//    max_push_part_num: optional<i64>, journal_add: vector<journal_entry>,
//    journal_remove: vector<journal_entry>
struct update_meta {
  objv version;
  std::optional<std::int64_t> tail_part_num;
  std::optional<std::int64_t> head_part_num;
  std::optional<std::int64_t> min_push_part_num;
  std::optional<std::int64_t> max_push_part_num;
  std::vector<journal_entry> journal_add;
  std::vector<journal_entry> journal_remove;

  update_meta() = default;
  update_meta(const objv& v, const fifo::update& u)
      : version(v), tail_part_num(u.tail_part_num), head_part_num(u.head_part_num),
        min_push_part_num(u.min_push_part_num), max_push_part_num(u.max_push_part_num),
        journal_add(u.journal_add), journal_remove(u.journal_remove) {}

  // Returns the change this request carries.
  fifo::update get_update() const {
    return {tail_part_num, head_part_num, min_push_part_num, max_push_part_num,
            journal_add, journal_remove};
  }

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const update_meta&, const update_meta&) = default;
};

// init_part :=
//    frame, tag: string, params: data_params
struct init_part {
  std::string tag;
  data_params params;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const init_part&, const init_part&) = default;
};

// push_part :=
//    frame, tag: string, data: u32 count then each entry as bytes,
//    total_length: u64 (sum of the entries' lengths)
struct push_part {
  std::string tag;
  std::deque<vesk::buffer::list> data;
  std::uint64_t total_length = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const push_part&, const push_part&) = default;
};

// A push_part request read in place: the same checks as push_part::decode,
// but the entries stay in the request's bytes and are read one at a time,
// so that a part copies each entry once, into what it keeps, without a
// list per entry on the way.
class push_part_reader {
 public:
  // Reads the request whole from bl, which must outlive the reader and stay
  // unchanged. Throws as push_part::decode does for bytes that do not decode.
  explicit push_part_reader(const vesk::buffer::list& bl);

  const std::string& tag() const noexcept { return tag_; }
  std::uint32_t count() const noexcept { return count_; }
  // The sum of the entries' lengths, and the total the request states.
  std::uint64_t entries_length() const noexcept { return entries_length_; }
  std::uint64_t total_length() const noexcept { return total_length_; }

  // Reads the next entry's length and returns it; its bytes follow at
  // entry_bytes(), which the caller moves past them (or drops the reader).
  // Requires an entry not read yet (fewer than count() calls so far).
  std::uint32_t next_entry();
  vesk::buffer::list::const_iterator& entry_bytes() noexcept { return pos_; }

 private:
  std::string tag_;
  std::uint32_t count_ = 0;
  std::uint64_t entries_length_ = 0;
  std::uint64_t total_length_ = 0;
  vesk::buffer::list::const_iterator pos_;  // at the next entry's length
};

// trim_part :=
//    frame, tag: optional<string>, offset: u64, exclusive: bool
struct trim_part {
  std::optional<std::string> tag;
  std::uint64_t offset = 0;
  bool exclusive = false;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const trim_part&, const trim_part&) = default;
};

// list_part :=
//    frame, tag: optional<string>, offset: u64, max_entries: i32
struct list_part {
  std::optional<std::string> tag;
  std::uint64_t offset = 0;
  std::int32_t max_entries = 100;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const list_part&, const list_part&) = default;
};

// list_part_reply :=
//    frame, tag: string, entries: vector<part_list_entry>, more: bool,
//    part_full: bool
struct list_part_reply {
  std::string tag;
  std::vector<part_list_entry> entries;
  bool more = false;
  bool part_full = false;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const list_part_reply&, const list_part_reply&) = default;
};

// Writes a list_part_reply, the same bytes as list_part_reply::encode, from
// entries already encoded as a part keeps them, so that a listing neither
// decodes nor re-encodes them: the constructor writes the fields before the
// entries, add appends one, finish writes the rest. The tag is written at
// once. bl must not be changed otherwise until finish.
class list_part_reply_encoder {
 public:
  list_part_reply_encoder(vesk::buffer::list& bl, std::string_view tag);
  // Appends one encoded part_list_entry (see part_list_entry::is_encoded).
  // Small ones are copied, larger ones shared: a shared segment costs an
  // allocation and a slot in the send's gather list, more than copying a
  // few hundred bytes.
  void add(const vesk::buffer::list& entry);
  void finish(bool more, bool part_full);

 private:
  vesk::buffer::list& bl_;
  vesk::buffer::list::contiguous_filler frame_;
  vesk::buffer::list::contiguous_filler count_;
  unsigned start_;
  std::uint32_t entries_ = 0;
};

// get_part_info :=
//    frame (no fields): exactly 01 01 00 00 00 00
struct get_part_info {
  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const get_part_info&, const get_part_info&) = default;
};

// get_part_info_reply :=
//    frame, header: part_header
struct get_part_info_reply {
  part_header header;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& p);
  friend bool operator==(const get_part_info_reply&, const get_part_info_reply&) = default;
};

}  // namespace op
}  // namespace talvo::cls::fifo

template <>
struct fmt::formatter<talvo::cls::fifo::objv> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<talvo::cls::fifo::journal_entry> : fmt::ostream_formatter {};
