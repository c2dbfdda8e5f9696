/*
 * Builds the requests of the class "fifo" and unpacks its replies. Builders fill a request struct,
 * encode it into a buffer of its own and add it to the operation with op.exec, while two of the
 * push_part overloads write the same wire form straight from a span through encode_entries. Reads
 * also pass a lambda holding the caller's raw result pointers, which hands the reply to the
 * matching function in detail, where decode_reply turns a decoding exception into an error code.
 * No state is kept between calls.
 */
#include "neotalvo/cls/fifo/calls.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/endian/conversion.hpp>

namespace neotalvo::cls::fifo {

namespace fifo = talvo::cls::fifo;
namespace fop = talvo::cls::fifo::op;
using vesk::buffer::list;

namespace {

constexpr std::string_view cls = "fifo";

template <class Req>
list encoded(const Req& req) {
  list bl;
  req.encode(bl);
  return bl;
}

// Decodes a whole reply of type T from bl; returns the buffer error's code
// when the reply does not decode.
template <class T>
boost::system::error_code decode_reply(const list& bl, T& out) {
  // Only buffer errors are turned into codes; another exception passes through. A throw halfway
  // leaves out partly filled.
  try {
    auto p = bl.cbegin();
    out.decode(p);
  } catch (const vesk::buffer::error& e) {
    return e.code();
  }
  return {};
}

}  // namespace

void create_meta(WriteOp& op, std::string_view id, std::optional<fifo::objv> objv,
                 std::optional<std::string_view> oid_prefix, bool exclusive,
                 std::uint64_t max_part_size, std::uint64_t max_entry_size) {
  fop::create_meta cm;
  cm.id = id;
  cm.version = std::move(objv);
  if (oid_prefix) cm.oid_prefix.emplace(*oid_prefix);
  cm.max_part_size = max_part_size;
  cm.max_entry_size = max_entry_size;
  cm.exclusive = exclusive;
  // exec is also called with callbacks, so the cast makes this null an error-slot pointer. No slot
  // is given here: the caller sees a failure through the operation's own completion.
  op.exec(cls, "create_meta", encoded(cm), static_cast<boost::system::error_code*>(nullptr));
}

void get_meta(ReadOp& op, std::optional<fifo::objv> objv, boost::system::error_code* ec_out,
              fifo::info* info, std::uint32_t* part_header_size,
              std::uint32_t* part_entry_overhead) {
  fop::get_meta gm;
  gm.version = std::move(objv);
  op.exec(cls, "get_meta", encoded(gm),
          [ec_out, info, part_header_size, part_entry_overhead](boost::system::error_code ec,
                                                                const list& bl) {
            detail::get_meta_reply(ec, bl, ec_out, info, part_header_size, part_entry_overhead);
          });
}

void update_meta(WriteOp& op, const fifo::objv& objv, const fifo::update& u) {
  op.exec(cls, "update_meta", encoded(fop::update_meta(objv, u)),
          static_cast<boost::system::error_code*>(nullptr));
}

void part_init(WriteOp& op, std::string_view tag, fifo::data_params params) {
  fop::init_part ip;
  ip.tag = tag;
  ip.params = params;
  op.exec(cls, "init_part", encoded(ip), static_cast<boost::system::error_code*>(nullptr));
}

void push_part(WriteOp& op, std::string_view tag, std::deque<list> entries,
               fu2::unique_function<void(boost::system::error_code, int)> f) {
  fop::push_part pp;
  pp.tag = tag;
  // The sum must be taken before the next line moves the deque away.
  for (const auto& e : entries) pp.total_length += e.length();
  pp.data = std::move(entries);
  op.exec(cls, "push_part", encoded(pp),
          [f = std::move(f)](boost::system::error_code ec, int r, const list&) mutable {
            // The exchange empties f before running it, so a second call would do nothing, and
            // what f captured is released as soon as it returns. An empty f is skipped.
            if (f) std::exchange(f, nullptr)(ec, r);
          });
  op.returnvec();
}

void push_part(WriteOp& op, std::string_view tag, std::span<const list> entries,
               fu2::unique_function<void(boost::system::error_code, int)> f) {
  op.exec(cls, "push_part", detail::encode_push_part(tag, entries),
          [f = std::move(f)](boost::system::error_code ec, int r, const list&) mutable {
            if (f) std::exchange(f, nullptr)(ec, r);
          });
  op.returnvec();
}

void push_part(WriteOp& op, std::string_view tag, std::span<const detail::push_entry> entries,
               fu2::unique_function<void(boost::system::error_code, int)> f) {
  op.exec(cls, "push_part", detail::encode_push_part(tag, entries),
          [f = std::move(f)](boost::system::error_code ec, int r, const list&) mutable {
            if (f) std::exchange(f, nullptr)(ec, r);
          });
  op.returnvec();
}

void trim_part(WriteOp& op, std::optional<std::string_view> tag, std::uint64_t ofs,
               bool exclusive) {
  fop::trim_part tp;
  if (tag) tp.tag.emplace(*tag);
  tp.offset = ofs;
  tp.exclusive = exclusive;
  op.exec(cls, "trim_part", encoded(tp), static_cast<boost::system::error_code*>(nullptr));
}

void list_part(ReadOp& op, std::optional<std::string_view> tag, std::uint64_t ofs,
               std::uint64_t max_entries, boost::system::error_code* ec_out,
               std::vector<fifo::part_list_entry>* entries, bool* more, bool* full_part,
               std::string* ptag) {
  fop::list_part lp;
  if (tag) lp.tag.emplace(*tag);
  lp.offset = ofs;
  // Going through uint32_t keeps the low 32 bits: 4294967301 (2^32 + 5) is sent as 5.
  lp.max_entries = static_cast<std::int32_t>(static_cast<std::uint32_t>(max_entries));
  op.exec(cls, "part_list", encoded(lp),
          [ec_out, entries, more, full_part, ptag](boost::system::error_code ec, const list& bl) {
            detail::list_part_reply(ec, bl, ec_out, entries, more, full_part, ptag);
          });
}

void get_part_info(ReadOp& op, boost::system::error_code* out_ec, fifo::part_header* header) {
  // The request has no fields to set, but its encoding is still sent as the call's input.
  op.exec(cls, "get_part_info", encoded(fop::get_part_info{}),
          [out_ec, header](boost::system::error_code ec, const list& bl) {
            detail::get_part_info_reply(ec, bl, out_ec, header);
          });
}

namespace detail {

namespace {

// These overloads and the share_into pair give a buffer list and a push_entry the same interface,
// so that encode_entries can be written once for both.
template <typename F>
void for_each_segment(const list& e, F&& f) {
  for (const auto& b : e.buffers()) f(b.c_str(), b.length());
}
template <typename F>
void for_each_segment(const push_entry& e, F&& f) {
  e.for_each_segment(std::forward<F>(f));
}
void share_into(const list& e, list& bl) { bl.append(e); }
void share_into(const push_entry& e, list& bl) { e.share_into(bl); }

template <typename Entry>
list encode_entries(std::string_view tag, std::span<const Entry> entries) {
  // Room for the fields and the entries that are copied, in one block.
  std::size_t copied = 6 + 4 + tag.size() + 4 + 8;
  // Each entry needs 4 bytes for its length, plus its data if it is copied. With a 16-byte tag and
  // entries of 100 and 2000 bytes the sum is 38 + 104 + 4 = 146. The size test must match the one
  // in the loop below, or the estimate is off.
  for (const auto& e : entries) copied += 4 + (e.length() < small_entry ? e.length() : 0);
  // The cap of 1 MiB is applied before the narrowing to unsigned, so a huge batch cannot wrap the
  // size.
  list bl(static_cast<unsigned>(std::min<std::size_t>(copied, 1u << 20)));
  std::uint64_t total_length = 0;
  ENCODE_START(1, 1, bl);
  vesk::encode(tag, bl);
  vesk::encode(static_cast<std::uint32_t>(entries.size()), bl);
  for (const auto& e : entries) {
    const unsigned len = e.length();
    // The length goes in as raw bytes rather than through vesk::encode, so the byte order has to
    // be fixed by hand.
    const std::uint32_t le = boost::endian::native_to_little(static_cast<std::uint32_t>(len));
    // An entry of 1023 bytes is copied, one of 1024 is shared; the encoded bytes are the same
    // either way.
    if (len < small_entry) {
      // Length and bytes written in place: most batches are of small
      // entries, and this is the work done per entry.
      char* d = bl.obtain_contiguous_space(4 + len);
      // A 3-byte entry obtains 7 bytes: the length fills the first 4, and d then moves through the
      // rest segment by segment. The commit must name the same size as was obtained. An empty
      // entry writes just its zero length.
      std::memcpy(d, &le, 4);
      d += 4;
      for_each_segment(e, [&d](const char* p, unsigned n) {
        std::memcpy(d, p, n);
        d += n;
      });
      bl.commit_contiguous_space(4 + len);
    } else {
      // Only the length is copied here. The data stays in the caller's buffers, which must not be
      // modified while the request is in use.
      bl.append(reinterpret_cast<const char*>(&le), 4);
      share_into(e, bl);
    }
    total_length += len;
  }
  // The total follows the entries in the encoding, which lets the loop above compute it in the
  // same pass.
  vesk::encode(total_length, bl);
  ENCODE_FINISH(bl);
  return bl;
}

}  // namespace

list encode_push_part(std::string_view tag, std::span<const list> entries) {
  return encode_entries(tag, entries);
}

list encode_push_part(std::string_view tag, std::span<const push_entry> entries) {
  return encode_entries(tag, entries);
}

void get_meta_reply(boost::system::error_code ec, const list& bl,
                    boost::system::error_code* ec_out, fifo::info* info,
                    std::uint32_t* part_header_size, std::uint32_t* part_entry_overhead) {
  fop::get_meta_reply reply;
  // Decoding is tried only after a successful call, so the call's own error is never replaced by a
  // decoding error.
  if (!ec) ec = decode_reply(bl, reply);
  if (ec_out) *ec_out = ec;
  if (info) *info = std::move(reply.info);
  if (part_header_size) *part_header_size = reply.part_header_size;
  if (part_entry_overhead) *part_entry_overhead = reply.part_entry_overhead;
}

void list_part_reply(boost::system::error_code ec, const list& bl,
                     boost::system::error_code* ec_out,
                     std::vector<fifo::part_list_entry>* entries, bool* more, bool* full_part,
                     std::string* ptag) {
  fop::list_part_reply reply;
  if (!ec) ec = decode_reply(bl, reply);
  // Returning here keeps a partly decoded reply away from the caller's slots. Since success does
  // not write ec_out, a caller that reuses its slot must clear it first, as FIFO::Lister::list
  // does with read_ec.
  if (ec) {
    if (ec_out) *ec_out = ec;
    return;
  }
  if (entries) *entries = std::move(reply.entries);
  if (more) *more = reply.more;
  if (full_part) *full_part = reply.part_full;
  if (ptag) *ptag = std::move(reply.tag);
}

void get_part_info_reply(boost::system::error_code ec, const list& bl,
                         boost::system::error_code* out_ec, fifo::part_header* header) {
  fop::get_part_info_reply reply;
  if (!ec) ec = decode_reply(bl, reply);
  if (ec) {
    if (out_ec) *out_ec = ec;
    return;
  }
  if (header) *header = std::move(reply.header);
}

}  // namespace detail
}  // namespace neotalvo::cls::fifo
