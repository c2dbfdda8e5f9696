// The operation builders: each call appends one sub-operation with its
// arguments and input, and connects the caller's result slots.
#include <ostream>

#include <boost/system/system_error.hpp>

#include "include/encoding.h"
#include "include/osd_ops.h"
#include "neotalvo/TALVO.h"
#include "neotalvo/detail/decoders.h"

namespace neotalvo {

namespace {

// Per-sub-operation flags.
constexpr int op_flag_excl = 0x1;
constexpr int op_flag_failok = 0x2;
constexpr int op_flag_fadvise_random = 0x4;
constexpr int op_flag_fadvise_sequential = 0x8;
constexpr int op_flag_fadvise_willneed = 0x10;
constexpr int op_flag_fadvise_dontneed = 0x20;
constexpr int op_flag_fadvise_nocache = 0x40;

// Operation-wide flags.
constexpr int flag_balance_reads = 0x100;
// These bits are ORed into op.flags, a set apart from the per-sub-operation one: 0x40 is ordersnap
// here but fadvise_nocache above, so a constant of one set must not be used where the other is
// expected.
constexpr int flag_ordersnap = 0x40;
constexpr int flag_localize_reads = 0x2000;
constexpr int flag_rwordered = 0x4000;
constexpr int flag_ignore_cache = 0x8000;
constexpr int flag_skiprwlocks = 0x10000;
constexpr int flag_ignore_overlay = 0x20000;
constexpr int flag_full_try = 0x800000;
constexpr int flag_full_force = 0x1000000;
constexpr int flag_ignore_redirect = 0x2000000;
constexpr int flag_returnvec = 0x4000000;

// The wire carries each name's length in one byte, so a longer name would
// silently call another method; it is refused before anything is appended.
OSDOp& add_call(ObjectOperation& op, std::string_view cls, std::string_view method,
                const vesk::buffer::list& inbl) {
  // Both lengths are stored as std::uint8_t, and a 256-byte name would be cast to 0. Throwing
  // before add_op leaves the operation as it was.
  if (cls.size() > 255 || method.size() > 255) {
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
        "object-class or method name longer than 255 bytes");
  }
  OSDOp& o = op.add_op(VESK_OSD_OP_CALL);
  o.op.cls.class_len = static_cast<std::uint8_t>(cls.size());
  o.op.cls.method_len = static_cast<std::uint8_t>(method.size());
  o.op.cls.indata_len = inbl.length();
  // The three parts lie back to back in this order with no separator; only the lengths above tell
  // them apart. Class "abc", method "get" and 10 input bytes give lengths 3, 3 and 10, and 16
  // bytes of indata.
  o.indata.append(cls);
  o.indata.append(method);
  o.indata.append(inbl);
  return o;
}

// An op whose input is one encoded payload, its length in the extent view.
OSDOp& add_payload_op(ObjectOperation& op, int code, vesk::buffer::list&& payload) {
  OSDOp& o = op.add_op(code);
  o.op.extent.offset = 0;
  // The length is read before claim_append takes the payload's buffers; afterwards payload may no
  // longer report it.
  o.op.extent.length = payload.length();
  o.indata.claim_append(payload);
  return o;
}

// Writes only the name; a caller with a value appends exactly value_len bytes right after it,
// since nothing but the two lengths marks the boundary. The name "color" with a 3-byte value gives
// name_len 5, value_len 3 and 8 bytes of indata.
OSDOp& add_xattr_op(ObjectOperation& op, int code, std::string_view name, std::uint32_t value_len) {
  OSDOp& o = op.add_op(code);
  o.op.xattr.name_len = static_cast<std::uint32_t>(name.size());
  o.op.xattr.value_len = value_len;
  o.indata.append(name);
  return o;
}

// Adds no input. Callers that send data pass its length as len and append it themselves; for a
// read or a zero, len is just the range and indata gets nothing.
OSDOp& add_extent_op(ObjectOperation& op, int code, std::uint64_t off, std::uint64_t len) {
  OSDOp& o = op.add_op(code);
  o.op.extent.offset = off;
  o.op.extent.length = len;
  return o;
}

// An absent cursor or prefix is encoded as a zero-length string, because the payloads have a fixed
// sequence of fields and no marker for a missing one.
std::string_view or_empty(std::optional<std::string_view> s) { return s ? *s : std::string_view(); }

}  // namespace

Op::Op() = default;
Op::Op(Op&& rhs) : op(std::move(rhs.op)), mtime(rhs.mtime) {}
Op& Op::operator=(Op&& rhs) {
  op = std::move(rhs.op);
  mtime = rhs.mtime;
  return *this;
}
Op::~Op() = default;

std::size_t Op::size() const { return op.size(); }

// This and the setters below act on the sub-operation added last, so each call must follow the
// builder it is meant for before another one is called. After read() and then get_xattr(),
// set_failok() marks only the get_xattr.
void Op::set_excl() { op.set_last_op_flags(op_flag_excl); }
void Op::set_failok() { op.set_last_op_flags(op_flag_failok); }
void Op::set_fadvise_random() { op.set_last_op_flags(op_flag_fadvise_random); }
void Op::set_fadvise_sequential() { op.set_last_op_flags(op_flag_fadvise_sequential); }
void Op::set_fadvise_willneed() { op.set_last_op_flags(op_flag_fadvise_willneed); }
void Op::set_fadvise_dontneed() { op.set_last_op_flags(op_flag_fadvise_dontneed); }
void Op::set_fadvise_nocache() { op.set_last_op_flags(op_flag_fadvise_nocache); }

// These flags hold for the whole operation: each call ORs in one bit and no method here clears it,
// so the calls add up in any order. balance_reads() and localize_reads() together contribute
// 0x2100.
void Op::balance_reads() { op.flags |= flag_balance_reads; }
void Op::localize_reads() { op.flags |= flag_localize_reads; }
void Op::order_reads_writes() { op.flags |= flag_rwordered; }
void Op::ignore_cache() { op.flags |= flag_ignore_cache; }
void Op::skiprwlocks() { op.flags |= flag_skiprwlocks; }
void Op::ignore_overlay() { op.flags |= flag_ignore_overlay; }
void Op::full_try() { op.flags |= flag_full_try; }
void Op::full_force() { op.flags |= flag_full_force; }
void Op::ignore_redirect() { op.flags |= flag_ignore_redirect; }
void Op::ordersnap() { op.flags |= flag_ordersnap; }
void Op::returnvec() { op.flags |= flag_returnvec; }

// A stat with no place for its results: only whether the sub-operation succeeds matters.
void Op::assert_exists() { op.stat(nullptr, nullptr, nullptr); }

void Op::assert_version(std::uint64_t ver) {
  OSDOp& o = op.add_op(VESK_OSD_OP_ASSERT_VER);
  o.op.assert_ver.ver = ver;
}

// Sends the expected bytes along with the place to compare them. Comparing 16 bytes at 4096 gives
// an extent of offset 4096 and length 16. Of the handler's three slots only mismatch is connected,
// and it must stay valid until the handler has run.
void Op::cmpext(std::uint64_t off, vesk::buffer::list&& cmp_bl, std::uint64_t* mismatch) {
  OSDOp& o = add_extent_op(op, VESK_OSD_OP_CMPEXT, off, cmp_bl.length());
  o.indata.claim_append(cmp_bl);
  op.set_handler(ObjectOperation::CB_ObjectOperation_cmpext{nullptr, nullptr, mismatch});
}

void Op::cmpxattr(std::string_view name, cmpxattr_op cmp, const vesk::buffer::list& val) {
  OSDOp& o = add_xattr_op(op, VESK_OSD_OP_CMPXATTR, name, val.length());
  o.op.xattr.cmp_op = static_cast<std::uint8_t>(cmp);
  o.op.xattr.cmp_mode = VESK_OSD_CMPXATTR_MODE_STRING;
  o.indata.append(val);
}

void Op::cmpxattr(std::string_view name, cmpxattr_op cmp, std::uint64_t val) {
  // The 8 is the encoded size of val and must match what encode appends below; a value of another
  // width would need another length here.
  OSDOp& o = add_xattr_op(op, VESK_OSD_OP_CMPXATTR, name, 8);
  o.op.xattr.cmp_op = static_cast<std::uint8_t>(cmp);
  o.op.xattr.cmp_mode = VESK_OSD_CMPXATTR_MODE_U64;
  vesk::encode(val, o.indata);
}

// cmp_omap payload := u32 count, count times (string key, u32 length +
//    bytes of the value, i32 compare operator)
void Op::cmp_omap(
    const boost::container::flat_map<std::string, std::pair<vesk::buffer::list, int>>& assertions) {
  vesk::buffer::list bl;
  vesk::encode(static_cast<std::uint32_t>(assertions.size()), bl);
  for (const auto& [key, v] : assertions) {
    vesk::encode(key, bl);
    vesk::encode(v.first, bl);
    // The fixed-width cast keeps this field at four bytes on the wire whatever the size of int.
    vesk::encode(static_cast<std::int32_t>(v.second), bl);
  }
  add_payload_op(op, VESK_OSD_OP_OMAP_CMP, std::move(bl));
}

void Op::exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
              vesk::buffer::list* out, boost::system::error_code* ec) {
  add_call(op, cls, method, inbl);
  // back() is the slot of the sub-operation just added, so these lines must come after add_call.
  // Only the pointers are kept: what they point to must stay valid until the operation completes.
  op.out_bl.back() = out;
  op.out_ec.back() = ec;
}

void Op::exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
              boost::system::error_code* ec) {
  add_call(op, cls, method, inbl);
  op.out_ec.back() = ec;
}

void Op::exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
              fu2::unique_function<void(boost::system::error_code, const vesk::buffer::list&) &&> f) {
  add_call(op, cls, method, inbl);
  // Tested before wrapping: a lambda around an empty f would itself count as a handler and would
  // call an empty function on completion.
  if (f) {
    op.set_handler([f = std::move(f)](boost::system::error_code ec, int,
                                      const vesk::buffer::list& bl) mutable {
      // The && signature makes f callable once and only as an rvalue, so it is moved here, which
      // in turn needs the lambda to be mutable. The handler's integer result is dropped because f
      // does not take it.
      std::move(f)(ec, bl);
    });
  }
}

void Op::exec(std::string_view cls, std::string_view method, const vesk::buffer::list& inbl,
              fu2::unique_function<void(boost::system::error_code, int,
                                        const vesk::buffer::list&) &&> f) {
  add_call(op, cls, method, inbl);
  op.set_handler(std::move(f));
}

std::ostream& operator<<(std::ostream& out, const Op& o) {
  out << "[";
  bool first = true;
  for (const auto& sub : o.op.ops) {
    // The space goes before each sub-operation but the first, so two print as [a b] and none as
    // [].
    if (!first) out << " ";
    first = false;
    out << sub;
  }
  return out << "]";
}

// ---- reads ----

void ReadOp::read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out,
                  boost::system::error_code* ec) {
  add_extent_op(op, VESK_OSD_OP_READ, off, len);
  op.out_bl.back() = out;
  op.out_ec.back() = ec;
}

void ReadOp::sparse_read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out,
                         std::vector<std::pair<std::uint64_t, std::uint64_t>>* extents,
                         boost::system::error_code* ec) {
  add_extent_op(op, VESK_OSD_OP_SPARSE_READ, off, len);
  // out goes to the handler and not to out_bl as in read(), because the reply holds the extents
  // along with the data and must be decoded first. ec goes both to the handler and to out_ec.
  op.set_handler(ObjectOperation::CB_ObjectOperation_sparse_read<
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>>{out, extents, nullptr, ec});
  op.out_ec.back() = ec;
}

void ReadOp::stat(std::uint64_t* size, vesk::real_clock::time_point* mtime_out,
                  boost::system::error_code* ec) {
  op.stat(size, mtime_out, ec);
}

void ReadOp::get_xattr(std::string_view name, vesk::buffer::list* out,
                       boost::system::error_code* ec) {
  add_xattr_op(op, VESK_OSD_OP_GETXATTR, name, 0);
  op.out_bl.back() = out;
  op.out_ec.back() = ec;
}

void ReadOp::get_xattrs(boost::container::flat_map<std::string, vesk::buffer::list>* kv,
                        boost::system::error_code* ec) {
  op.add_op(VESK_OSD_OP_GETXATTRS);
  // The 0 and the null after kv stand where get_omap_vals passes max_return and truncated: this
  // call takes no limit and reports no truncation.
  op.set_handler(ObjectOperation::CB_ObjectOperation_decodevals<
                 boost::container::flat_map<std::string, vesk::buffer::list>>{0, kv, nullptr,
                                                                              nullptr, ec});
  op.out_ec.back() = ec;
}

void ReadOp::get_omap_header(vesk::buffer::list* out, boost::system::error_code* ec) {
  op.add_op(VESK_OSD_OP_OMAPGETHEADER);
  op.out_bl.back() = out;
  op.out_ec.back() = ec;
}

// get_omap_keys payload := string start_after, u64 max
void ReadOp::get_omap_keys(std::optional<std::string_view> start_after, std::uint64_t max_return,
                           boost::container::flat_set<std::string>* keys, bool* truncated,
                           boost::system::error_code* ec) {
  vesk::buffer::list bl;
  vesk::encode(or_empty(start_after), bl);
  vesk::encode(max_return, bl);
  add_payload_op(op, VESK_OSD_OP_OMAPGETKEYS, std::move(bl));
  // Set now, so that the caller's flag has a defined value even if the decoder never runs.
  if (truncated) *truncated = false;
  op.set_handler(ObjectOperation::CB_ObjectOperation_decodekeys<boost::container::flat_set<std::string>>{
      max_return, keys, truncated, nullptr, ec});
  op.out_ec.back() = ec;
}

// get_omap_vals payload := string start_after, u64 max, string filter_prefix
void ReadOp::get_omap_vals(std::optional<std::string_view> start_after,
                           std::optional<std::string_view> filter_prefix,
                           std::uint64_t max_return,
                           boost::container::flat_map<std::string, vesk::buffer::list>* kv,
                           bool* truncated, boost::system::error_code* ec) {
  vesk::buffer::list bl;
  vesk::encode(or_empty(start_after), bl);
  vesk::encode(max_return, bl);
  // The prefix goes last, after the maximum, although it comes before it in the parameter list;
  // the encoding order is the wire format and must not follow the parameters.
  vesk::encode(or_empty(filter_prefix), bl);
  add_payload_op(op, VESK_OSD_OP_OMAPGETVALS, std::move(bl));
  if (truncated) *truncated = false;
  op.set_handler(ObjectOperation::CB_ObjectOperation_decodevals<
                 boost::container::flat_map<std::string, vesk::buffer::list>>{max_return, kv,
                                                                              truncated, nullptr,
                                                                              ec});
  op.out_ec.back() = ec;
}

// get_omap_vals_by_keys payload := u32 count, count strings
void ReadOp::get_omap_vals_by_keys(
    const boost::container::flat_set<std::string>& keys,
    boost::container::flat_map<std::string, vesk::buffer::list>* kv,
    boost::system::error_code* ec) {
  vesk::buffer::list bl;
  // Encoding the set writes its count as well. An empty set is not skipped: it still adds a
  // sub-operation, with count 0.
  vesk::encode(keys, bl);
  add_payload_op(op, VESK_OSD_OP_OMAPGETVALSBYKEYS, std::move(bl));
  op.set_handler(ObjectOperation::CB_ObjectOperation_decodevals<
                 boost::container::flat_map<std::string, vesk::buffer::list>>{0, kv, nullptr,
                                                                              nullptr, ec});
  op.out_ec.back() = ec;
}

void ReadOp::list_watchers(std::vector<ObjWatcher>* watchers, boost::system::error_code* ec) {
  op.add_op(VESK_OSD_OP_LIST_WATCHERS);
  op.set_handler(ObjectOperation::CB_ObjectOperation_decodewatchersneo{watchers, nullptr, ec});
  op.out_ec.back() = ec;
}

void ReadOp::list_snaps(SnapSet* snaps, boost::system::error_code* ec) {
  op.add_op(VESK_OSD_OP_LIST_SNAPS);
  // When the caller wants neither result, no handler is connected and the sub-operation is sent
  // without a decoder.
  if (snaps || ec) {
    op.set_handler(ObjectOperation::CB_ObjectOperation_decodesnaps{snaps, nullptr, ec});
    op.out_rval.back() = nullptr;
    op.out_ec.back() = ec;
  }
}

// ---- writes ----

void WriteOp::set_mtime(vesk::real_clock::time_point t) { mtime = t; }

void WriteOp::create(bool exclusive) {
  OSDOp& o = op.add_op(VESK_OSD_OP_CREATE);
  o.op.flags = exclusive ? op_flag_excl : 0;
}

void WriteOp::write(std::uint64_t off, vesk::buffer::list&& bl) {
  OSDOp& o = add_extent_op(op, VESK_OSD_OP_WRITE, off, bl.length());
  o.op.extent.truncate_size = 0;
  o.op.extent.truncate_seq = 0;
  o.indata.claim_append(bl);
}

void WriteOp::write_full(vesk::buffer::list&& bl) {
  OSDOp& o = add_extent_op(op, VESK_OSD_OP_WRITEFULL, 0, bl.length());
  o.indata.claim_append(bl);
}

void WriteOp::append(vesk::buffer::list&& bl) {
  // The caller gives no position: the offset is a plain 0 and only the length describes the data,
  // which goes to the object's end.
  OSDOp& o = add_extent_op(op, VESK_OSD_OP_APPEND, 0, bl.length());
  o.indata.claim_append(bl);
}

void WriteOp::writesame(std::uint64_t off, std::uint64_t write_len, vesk::buffer::list&& bl) {
  OSDOp& o = op.add_op(VESK_OSD_OP_WRITESAME);
  o.op.writesame.offset = off;
  o.op.writesame.length = write_len;
  // data_length is the size of the pattern, length that of the range to fill with it: a 512-byte
  // bl with write_len 4096 sends 512 bytes that stand for eight copies.
  o.op.writesame.data_length = bl.length();
  o.indata.claim_append(bl);
}

// The new size travels as the extent's offset; the length is 0 because no data goes with it.
void WriteOp::truncate(std::uint64_t off) { add_extent_op(op, VESK_OSD_OP_TRUNCATE, off, 0); }

void WriteOp::zero(std::uint64_t off, std::uint64_t len) {
  add_extent_op(op, VESK_OSD_OP_ZERO, off, len);
}

void WriteOp::remove() { add_extent_op(op, VESK_OSD_OP_DELETE, 0, 0); }

void WriteOp::rollback(std::uint64_t snapid) {
  OSDOp& o = op.add_op(VESK_OSD_OP_ROLLBACK);
  o.op.snap.snapid = snapid;
}

void WriteOp::setxattr(std::string_view name, vesk::buffer::list&& bl) {
  OSDOp& o = add_xattr_op(op, VESK_OSD_OP_SETXATTR, name, bl.length());
  o.indata.claim_append(bl);
}

void WriteOp::rmxattr(std::string_view name) { add_xattr_op(op, VESK_OSD_OP_RMXATTR, name, 0); }

// set_omap payload := u32 count, count times (string key, u32 length + bytes)
void WriteOp::set_omap(const boost::container::flat_map<std::string, vesk::buffer::list>& map) {
  vesk::buffer::list bl;
  vesk::encode(map, bl);
  add_payload_op(op, VESK_OSD_OP_OMAPSETVALS, std::move(bl));
}

// The header's bytes become the payload as they are, with no count or length encoded in front; the
// extent's length alone delimits them.
void WriteOp::set_omap_header(vesk::buffer::list&& bl) {
  add_payload_op(op, VESK_OSD_OP_OMAPSETHEADER, std::move(bl));
}

void WriteOp::clear_omap() { op.add_op(VESK_OSD_OP_OMAPCLEAR); }

// rm_omap_keys payload := u32 count, count strings
void WriteOp::rm_omap_keys(const boost::container::flat_set<std::string>& to_rm) {
  vesk::buffer::list bl;
  vesk::encode(to_rm, bl);
  add_payload_op(op, VESK_OSD_OP_OMAPRMKEYS, std::move(bl));
}

void WriteOp::set_alloc_hint(std::uint64_t expected_object_size, std::uint64_t expected_write_size,
                             alloc_hint::alloc_hint_t flags) {
  OSDOp& o = op.add_op(VESK_OSD_OP_SETALLOCHINT);
  o.op.alloc_hint.expected_object_size = expected_object_size;
  o.op.alloc_hint.expected_write_size = expected_write_size;
  // The flag set after this reaches the hint only because the hint is still the last
  // sub-operation; another one added in between would get it instead.
  o.op.alloc_hint.flags = static_cast<std::uint32_t>(flags);
  // A hint the OSD cannot follow must not fail the operation.
  op.set_last_op_flags(op_flag_failok);
}

}  // namespace neotalvo
