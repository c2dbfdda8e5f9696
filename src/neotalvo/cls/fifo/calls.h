// Calls of the object class "fifo", added to an operation builder.
//
// Each function encodes its request into a fresh buffer and appends one
// class call to the builder; nothing is sent until the caller executes the
// operation on the right object (the metadata object, or a part object named
// by talvo::cls::fifo::info::part_oid). Result pointers may be null (that
// result is skipped); the others must stay valid until the operation's
// completion has run, since the engine writes them just before it.
//
// A reply that does not decode never throws: its buffer error (malformed
// input or end of buffer) lands in the call's error slot instead.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "cls/fifo/cls_fifo_types.h"
#include "include/buffer.h"
#include "include/function2.h"
#include "neotalvo/cls/fifo/api.h"

namespace neotalvo::cls::fifo {

// "create_meta": creates the metadata object with the given id and limits;
// oid_prefix names the part objects (the class picks one when absent). The
// call's failure is the whole operation's.
void create_meta(WriteOp& op, std::string_view id,
                 std::optional<talvo::cls::fifo::objv> objv,
                 std::optional<std::string_view> oid_prefix, bool exclusive,
                 std::uint64_t max_part_size, std::uint64_t max_entry_size);

// "get_meta": reads the metadata, failing when objv is given and differs from
// the stored version. Every given slot is written whatever the outcome; after
// a failure the sizes are 0 and the record default (or partly decoded).
void get_meta(ReadOp& op, std::optional<talvo::cls::fifo::objv> objv,
              boost::system::error_code* ec_out, talvo::cls::fifo::info* info,
              std::uint32_t* part_header_size, std::uint32_t* part_entry_overhead);

// "update_meta": applies u to the metadata if its version is still objv; the
// class answers ECANCELED otherwise.
void update_meta(WriteOp& op, const talvo::cls::fifo::objv& objv,
                 const talvo::cls::fifo::update& u);

// "init_part": initialises a part object (created by an earlier step of the
// same write) with its tag and limits.
void part_init(WriteOp& op, std::string_view tag, talvo::cls::fifo::data_params params);

// "push_part": appends entries to the part whose tag is tag. f receives the
// call's error and the number of entries stored, from the front of entries;
// ERANGE means the part is full. Sets the operation's return-vector flag so
// that the count comes back.
void push_part(WriteOp& op, std::string_view tag, std::deque<vesk::buffer::list> entries,
               fu2::unique_function<void(boost::system::error_code, int)> f);
// The same from entries the caller keeps: they are encoded at once (sharing
// their buffers), without a copy of the sequence.
void push_part(WriteOp& op, std::string_view tag, std::span<const vesk::buffer::list> entries,
               fu2::unique_function<void(boost::system::error_code, int)> f);

namespace detail {
// An entry while a push holds it: its bytes shared with the caller's list.
// Those in one segment, nearly every entry, are held without a list node of
// their own, so that holding a batch costs no allocation per entry; an entry
// in several segments keeps a list of them.
class push_entry {
 public:
  explicit push_entry(const vesk::buffer::list& bl) : len_(bl.length()) {
    if (bl.get_num_buffers() == 1) {
      seg_ = bl.front();
    } else if (bl.get_num_buffers() > 1) {
      segs_ = bl;
    }
  }
  unsigned length() const noexcept { return len_; }
  // Calls f(const char*, unsigned) for each of the entry's segments, in order.
  template <typename F>
  void for_each_segment(F&& f) const {
    if (seg_.length()) {
      f(seg_.c_str(), seg_.length());
      return;
    }
    for (const auto& b : segs_.buffers()) f(b.c_str(), b.length());
  }
  // Appends the entry's bytes to bl, shared.
  void share_into(vesk::buffer::list& bl) const {
    if (seg_.length()) {
      bl.append(seg_);
    } else {
      bl.append(segs_);
    }
  }

 private:
  vesk::buffer::ptr seg_;
  vesk::buffer::list segs_;
  unsigned len_;
};
}  // namespace detail

// The same from entries a push holds.
void push_part(WriteOp& op, std::string_view tag, std::span<const detail::push_entry> entries,
               fu2::unique_function<void(boost::system::error_code, int)> f);

// "trim_part": drops the part's entries before ofs, and the one at ofs too
// unless exclusive.
void trim_part(WriteOp& op, std::optional<std::string_view> tag, std::uint64_t ofs,
               bool exclusive);

// "part_list": lists at most max_entries entries after ofs (only the low 32
// bits of the count travel). On a failed call or an undecodable reply only
// ec_out is written; on success it is left as the caller set it.
void list_part(ReadOp& op, std::optional<std::string_view> tag, std::uint64_t ofs,
               std::uint64_t max_entries, boost::system::error_code* ec_out,
               std::vector<talvo::cls::fifo::part_list_entry>* entries, bool* more,
               bool* full_part, std::string* ptag);

// "get_part_info": reads the part's header. On failure only ec_out is
// written.
void get_part_info(ReadOp& op, boost::system::error_code* out_ec,
                   talvo::cls::fifo::part_header* header);

namespace detail {

// The request of "push_part", the same bytes as talvo::cls::fifo::op::push_part
// holding these entries encodes, made without a deque of them. Entries of
// fewer than small_entry bytes are copied into the request, larger ones
// shared: sharing costs an allocation per entry, and the send a slot of its
// gather list (a batch of small entries shared would take several system
// calls to write), more than copying a few hundred bytes.
inline constexpr unsigned small_entry = 1024;
vesk::buffer::list encode_push_part(std::string_view tag,
                                    std::span<const vesk::buffer::list> entries);
vesk::buffer::list encode_push_part(std::string_view tag, std::span<const push_entry> entries);

// The reply callbacks of get_meta, list_part and get_part_info: each takes
// the call's error and reply data and fills the caller's slots as described
// above. Run by the engine once the reply is in.
void get_meta_reply(boost::system::error_code ec, const vesk::buffer::list& bl,
                    boost::system::error_code* ec_out, talvo::cls::fifo::info* info,
                    std::uint32_t* part_header_size, std::uint32_t* part_entry_overhead);
void list_part_reply(boost::system::error_code ec, const vesk::buffer::list& bl,
                     boost::system::error_code* ec_out,
                     std::vector<talvo::cls::fifo::part_list_entry>* entries, bool* more,
                     bool* full_part, std::string* ptag);
void get_part_info_reply(boost::system::error_code ec, const vesk::buffer::list& bl,
                         boost::system::error_code* out_ec, talvo::cls::fifo::part_header* header);

}  // namespace detail
}  // namespace neotalvo::cls::fifo
