/*
 * Runs the ops of one request in order against a single object's ObjectTxn and records each op's
 * result code and output in the op itself. The loop hands each op to a switch that decodes its
 * input, calls the transaction and encodes the answer; comparisons and class method calls have
 * helpers of their own. All ops share the transaction, so a later op sees what earlier ones
 * changed, and they share one output budget. The first failure ends the run unless the op is
 * marked fail-ok, in which case a savepoint taken before it is restored and the run goes on.
 * Nothing is committed here: the caller gets the result and decides what becomes of the
 * transaction.
 */
#include "osd_server/OpExecutor.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "include/encoding.h"
#include "include/osd_ops.h"

namespace vesk::osd_server {

namespace {

using vesk::buffer::list;

// A compare-extent mismatch at byte i answers -(kMaxErrno + i), so that it
// never looks like an errno.
constexpr std::int64_t kMaxErrno = 4095;

// Returns the first n bytes of in as a string, or nullopt when in is shorter.
bool take_string(const list& in, unsigned off, std::uint64_t n, std::string& out) {
  // Testing off first keeps the subtraction from wrapping, and subtracting instead of adding off +
  // n keeps a huge n from wrapping past the check. On false, out is left as it was.
  if (off > in.length() || n > in.length() - off) return false;
  out.clear();
  if (n) in.copy(off, static_cast<unsigned>(n), out);
  return true;
}

// A list may be spread over several segments, so both sides are flattened before comparing. Only
// the sign of the result means anything.
int compare_lists(const list& a, const list& b) {
  const std::string sa = a.to_str(), sb = b.to_str();
  return sa.compare(sb);
}

// The comparison of cmpxattr: given (from the request) against stored.
int cmp_by_op(std::uint8_t op, int c) {
  // 1 means the comparison holds and 0 that it does not; an unknown operator gives a negative
  // errno, which callers must keep apart from a plain mismatch.
  switch (op) {
    case VESK_OSD_CMPXATTR_OP_EQ: return c == 0;
    case VESK_OSD_CMPXATTR_OP_NE: return c != 0;
    case VESK_OSD_CMPXATTR_OP_GT: return c > 0;
    case VESK_OSD_CMPXATTR_OP_GTE: return c >= 0;
    case VESK_OSD_CMPXATTR_OP_LT: return c < 0;
    case VESK_OSD_CMPXATTR_OP_LTE: return c <= 0;
    default: return -EINVAL;
  }
}

// Returns 1 on a match, -ECANCELED on a mismatch and another negative errno when the comparison
// could not be made. The input holds the name followed directly by the value.
int do_cmpxattr(ObjectTxn& txn, OSDOp& o) {
  const auto& a = o.op.xattr;
  const std::uint64_t name_len = a.name_len, value_len = a.value_len;
  std::string name;
  if (!take_string(o.indata, 0, name_len, name)) return -EINVAL;
  if (name_len + value_len > o.indata.length()) return -EINVAL;
  if (name.size() > txn.limits().max_attr_name_len) return -ENAMETOOLONG;
  list stored;
  // A missing attribute is not an error here: stored stays empty and is compared as an empty
  // string, or as 0 in the number mode. A missing object still fails with -ENOENT.
  if (int r = txn.getxattr(name, stored); r < 0 && r != -ENODATA) return r;
  int res;
  switch (a.cmp_mode) {
    case VESK_OSD_CMPXATTR_MODE_STRING: {
      std::string given;
      take_string(o.indata, static_cast<unsigned>(name_len), value_len, given);
      res = cmp_by_op(a.cmp_op, given.compare(stored.to_str()));
      break;
    }
    case VESK_OSD_CMPXATTR_MODE_U64: {
      if (value_len != 8) return -EINVAL;
      std::uint64_t given;
      // The request carries the number as 8 little-endian bytes, while the attribute holds it as
      // decimal text, so the two are brought to native integers in different ways.
      o.indata.copy(static_cast<unsigned>(name_len), 8, reinterpret_cast<char*>(&given));
      given = boost::endian::little_to_native(given);
      std::uint64_t have = 0;
      if (stored.length()) {
        const std::string s = stored.to_str();
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), have, 10);
        // The whole attribute must be a decimal number that fits 64 bits: "12a" stops the parser
        // before the end and is refused, not taken as 12.
        if (ec != std::errc{} || p != s.data() + s.size()) return -EINVAL;
      }
      // The request's value is the left side: given 5 and stored "7" make -1, so LT holds and GT
      // ends in -ECANCELED.
      res = cmp_by_op(a.cmp_op, given < have ? -1 : (given > have ? 1 : 0));
      break;
    }
    default:
      return -EINVAL;
  }
  if (res == 0) return -ECANCELED;
  return res;
}

int do_cmpext(ObjectTxn& txn, OSDOp& o) {
  const std::uint64_t off = o.op.extent.offset, len = o.op.extent.length;
  // Keeps want[i] in the loop below inside the input for every i under len.
  if (len > o.indata.length()) return -EINVAL;
  if (!txn.exists()) return -ENOENT;
  list have;
  if (int r = txn.read(off, len, have); r < 0) return r;
  const std::string want = o.indata.to_str();
  const std::string got = have.to_str();
  for (std::uint64_t i = 0; i < len; ++i) {
    // Bytes past the object's end compare as zeros, so a short object still matches a pattern
    // whose remainder is zero.
    const char g = i < got.size() ? got[i] : 0;
    if (g != want[i]) {
      // A mismatch at byte 10 answers -4105. The clamp keeps the sum within int for very large
      // offsets.
      return static_cast<int>(-std::min<std::int64_t>(kMaxErrno + static_cast<std::int64_t>(i),
                                                       std::numeric_limits<int>::max()));
    }
  }
  return 0;
}

// Every assertion must hold, and the first that does not ends the op. Each one pairs a key with
// the value to compare and the operator to use.
int do_omap_cmp(ObjectTxn& txn, OSDOp& o) {
  if (!txn.exists()) return -ENOENT;
  std::map<std::string, std::pair<list, std::int32_t>> assertions;
  auto p = o.indata.cbegin();
  vesk::decode(assertions, p);
  std::set<std::string> keys;
  for (const auto& [k, v] : assertions) keys.insert(k);
  AttrMap have;
  if (int r = txn.omap_get_vals_by_keys(keys, have); r < 0) return r;
  const list empty;
  for (const auto& [k, v] : assertions) {
    auto it = have.find(k);
    // A key the omap lacks compares as an empty value, so EQ against an empty value holds for it.
    const list& stored = it == have.end() ? empty : it->second;
    // The stored value is the left side here, the reverse of do_cmpxattr: LT holds when the stored
    // value sorts before the given one.
    const int c = compare_lists(stored, v.first);
    switch (v.second) {
      case VESK_OSD_CMPXATTR_OP_EQ: if (c != 0) return -ECANCELED; break;
      case VESK_OSD_CMPXATTR_OP_LT: if (!(c < 0)) return -ECANCELED; break;
      case VESK_OSD_CMPXATTR_OP_GT: if (!(c > 0)) return -ECANCELED; break;
      default: return -EINVAL;
    }
  }
  return 0;
}

int do_call(ObjectTxn& txn, OSDOp& o, const ClassCallFn* cls) {
  const auto& a = o.op.cls;
  const unsigned cl = a.class_len, ml = a.method_len;
  const std::uint64_t il = a.indata_len;
  // Summed in 64 bits because cl + ml alone could wrap as unsigned. Once this passes, the pieces
  // cut below lie inside the input: class name, method name, then the method's own input.
  if (std::uint64_t{cl} + ml + il > o.indata.length()) return -EINVAL;
  std::string cname, mname;
  take_string(o.indata, 0, cl, cname);
  take_string(o.indata, cl, ml, mname);
  list in;
  in.substr_of(o.indata, cl + ml, static_cast<unsigned>(il));
  if (!cls || !*cls) return -EOPNOTSUPP;
  try {
    return (*cls)(txn, cname, mname, in, o.outdata);
  } catch (const vesk::buffer::error&) {
    // A method that fails to decode its input fails like any op with malformed input, and the
    // request loop handles it as an ordinary error.
    return -EINVAL;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

// What a request may still produce; write-same takes its output from it
// before it builds it.
struct work_budget {
  std::uint64_t output_left;
  // Kept apart from the op's return code because a fail-ok op's error is absorbed, while passing
  // the budget must end the whole request.
  bool exceeded = false;
};

// Runs one op. Throws buffer errors for input that does not decode.
int run_op(ObjectTxn& txn, OSDOp& o, const ClassCallFn* cls, work_budget& budget) {
  const auto& ext = o.op.extent;
  const auto& xa = o.op.xattr;
  // Cases may leave partial output behind when they fail or throw: execute_ops clears outdata for
  // every negative result.
  switch (static_cast<int>(o.op.op)) {
    case VESK_OSD_OP_READ: {
      int r = txn.read(ext.offset, ext.length, o.outdata);
      // The length is overwritten with the count actually read, which is smaller than asked for
      // when the range runs past the object's end.
      if (r >= 0) o.op.extent.length = static_cast<std::uint64_t>(r);
      return r;
    }
    case VESK_OSD_OP_SPARSE_READ: {
      list data;
      int r = txn.read(ext.offset, ext.length, data);
      if (r < 0) return r;
      std::map<std::uint64_t, std::uint64_t> extents;
      // All bytes read are reported as one extent, holes included as zeros. A read that finds
      // nothing gives an empty map, not an extent of length 0.
      if (r > 0) extents.emplace(ext.offset, static_cast<std::uint64_t>(r));
      vesk::encode(extents, o.outdata);
      vesk::encode(data, o.outdata);
      return 0;
    }
    case VESK_OSD_OP_STAT: {
      std::uint64_t size, mtime;
      if (int r = txn.stat(&size, &mtime); r < 0) return r;
      vesk::encode(size, o.outdata);
      // The time goes out as whole seconds and the nanoseconds left over: 1500000000 ns becomes 1
      // and 500000000.
      vesk::encode(static_cast<std::uint32_t>(mtime / 1000000000ull), o.outdata);
      vesk::encode(static_cast<std::uint32_t>(mtime % 1000000000ull), o.outdata);
      return 0;
    }
    case VESK_OSD_OP_ASSERT_VER: {
      const std::uint64_t ver = o.op.assert_ver.ver;
      if (!txn.exists()) return -ENOENT;
      if (ver == 0) return -EINVAL;
      // The two errors tell the client which side is behind: with the object at version 7,
      // asserting 5 gives -ERANGE and asserting 9 gives -EOVERFLOW.
      if (ver < txn.user_version()) return -ERANGE;
      if (ver > txn.user_version()) return -EOVERFLOW;
      return 0;
    }
    case VESK_OSD_OP_CMPEXT:
      return do_cmpext(txn, o);
    case VESK_OSD_OP_GETXATTR: {
      std::string name;
      if (!take_string(o.indata, 0, xa.name_len, name)) return -EINVAL;
      if (name.size() > txn.limits().max_attr_name_len) return -ENAMETOOLONG;
      return txn.getxattr(name, o.outdata);
    }
    case VESK_OSD_OP_GETXATTRS: {
      AttrMap m;
      if (int r = txn.getxattrs(m); r < 0) return r;
      vesk::encode(m, o.outdata);
      return 0;
    }
    case VESK_OSD_OP_CMPXATTR:
      return do_cmpxattr(txn, o);
    case VESK_OSD_OP_LIST_WATCHERS: {
      // Only reached when the core has no watch table (which answers this
      // op itself when it has one): without a table nobody can watch, so
      // the list is empty, still in the encoded form a client decodes.
      if (!txn.exists()) return -ENOENT;
      obj_list_watch_response_t none;
      none.encode(o.outdata);
      return 0;
    }
    case VESK_OSD_OP_OMAPGETKEYS: {
      std::string start_after;
      std::uint64_t max;
      auto p = o.indata.cbegin();
      vesk::decode(start_after, p);
      vesk::decode(max, p);
      std::set<std::string> keys;
      bool more = false;
      // The transaction lowers max to its listing limit, so a client must go by more, not by the
      // number of keys it asked for, and continue after the last key received.
      if (int r = txn.omap_get_keys(start_after, max, keys, &more); r < 0) return r;
      vesk::encode(keys, o.outdata);
      vesk::encode(more, o.outdata);
      return 0;
    }
    case VESK_OSD_OP_OMAPGETVALS: {
      std::string start_after, prefix;
      std::uint64_t max;
      auto p = o.indata.cbegin();
      vesk::decode(start_after, p);
      // The wire order is start_after, max, prefix, unlike the argument order of omap_get_vals.
      vesk::decode(max, p);
      vesk::decode(prefix, p);
      AttrMap vals;
      bool more = false;
      if (int r = txn.omap_get_vals(start_after, prefix, max, vals, &more); r < 0) return r;
      vesk::encode(vals, o.outdata);
      vesk::encode(more, o.outdata);
      return 0;
    }
    case VESK_OSD_OP_OMAPGETHEADER:
      return txn.omap_get_header(o.outdata);
    case VESK_OSD_OP_OMAPGETVALSBYKEYS: {
      std::set<std::string> keys;
      auto p = o.indata.cbegin();
      vesk::decode(keys, p);
      AttrMap vals;
      if (int r = txn.omap_get_vals_by_keys(keys, vals); r < 0) return r;
      vesk::encode(vals, o.outdata);
      return 0;
    }
    case VESK_OSD_OP_OMAP_CMP:
      return do_omap_cmp(txn, o);
    case VESK_OSD_OP_WRITE:
      if (ext.length != o.indata.length()) return -EINVAL;
      return txn.write(ext.offset, o.indata);
    case VESK_OSD_OP_WRITEFULL:
      if (ext.length != o.indata.length()) return -EINVAL;
      return txn.write_full(o.indata);
    case VESK_OSD_OP_APPEND:
      if (ext.length != o.indata.length()) return -EINVAL;
      return txn.append(o.indata);
    case VESK_OSD_OP_WRITESAME: {
      const auto& w = o.op.writesame;
      const std::uint64_t off = w.offset, len = w.length, dl = w.data_length;
      // The zero test has to come before the modulo, which would otherwise divide by zero.
      if (dl == 0 || dl != o.indata.length() || len % dl != 0) return -EINVAL;
      // ObjectTxn::write checks the size as well, but only once the buffer exists; checking here
      // refuses the request before len bytes are allocated.
      if (off > txn.limits().max_object_size || len > txn.limits().max_object_size - off) {
        return -EFBIG;
      }
      if (len > budget.output_left) {
        budget.exceeded = true;
        return -E2BIG;
      }
      // One contiguous buffer: a short pattern repeated would otherwise make
      // a segment per repetition. The pattern is copied once, then the filled
      // part doubles, so the cost follows the output, not the repetitions.
      vesk::buffer::ptr bp(static_cast<unsigned>(len));
      if (len > 0) {
        char* p = bp.c_str();
        o.indata.copy(0, static_cast<unsigned>(dl), p);
        // With a 4-byte pattern and len 20, filled goes 4, 8, 16, 20. Copying at most filled bytes
        // keeps source and destination from overlapping, as memcpy requires.
        for (std::uint64_t filled = dl; filled < len;) {
          const std::uint64_t n = std::min(filled, len - filled);
          std::memcpy(p + filled, p, static_cast<std::size_t>(n));
          filled += n;
        }
      }
      budget.output_left -= len;
      list bl;
      bl.push_back(std::move(bp));
      return txn.write(off, bl);
    }
    case VESK_OSD_OP_TRUNCATE:
      return txn.truncate(ext.offset);
    case VESK_OSD_OP_ZERO:
      return txn.zero(ext.offset, ext.length);
    case VESK_OSD_OP_DELETE:
      return txn.remove();
    case VESK_OSD_OP_CREATE:
      return txn.create(o.op.flags & VESK_OSD_OP_FLAG_EXCL);
    case VESK_OSD_OP_SETALLOCHINT:
      // Placement hints mean nothing to this store; like any write, the op
      // brings the object into being.
      return txn.create(false);
    case VESK_OSD_OP_SETXATTR: {
      const std::uint64_t nl = xa.name_len, vl = xa.value_len;
      // This also covers the take_string call below, whose result is therefore not looked at. The
      // name's length limit is enforced by setxattr.
      if (nl + vl > o.indata.length()) return -EINVAL;
      std::string name;
      take_string(o.indata, 0, nl, name);
      list value;
      value.substr_of(o.indata, static_cast<unsigned>(nl), static_cast<unsigned>(vl));
      return txn.setxattr(name, value);
    }
    case VESK_OSD_OP_RMXATTR: {
      std::string name;
      if (!take_string(o.indata, 0, xa.name_len, name)) return -EINVAL;
      if (name.size() > txn.limits().max_attr_name_len) return -ENAMETOOLONG;
      return txn.rmxattr(name);
    }
    case VESK_OSD_OP_OMAPSETVALS: {
      // Each entry costs the store far more than its bytes on the wire: the
      // count alone tells whether the quota could take them, before they are
      // decoded. (A count that the input cannot hold, each entry being at
      // least the lengths of its key and value, is for the decoder to
      // refuse.)
      std::uint32_t count;
      auto p = o.indata.cbegin();
      vesk::decode(count, p);
      const bool plausible = std::uint64_t{count} * 2 * sizeof(std::uint32_t) <= p.get_remaining();
      // Charges each entry as if its key and value were empty, the least it can cost: 1000 entries
      // need at least 224000 bytes of room.
      if (plausible && !txn.may_grow(std::uint64_t{count} * omap_entry_charge(0, 0))) return -ENOSPC;
      AttrMap vals;
      // Back to the start, since decoding the map reads the count again.
      p = o.indata.cbegin();
      vesk::decode(vals, p);
      return txn.omap_set(vals);
    }
    case VESK_OSD_OP_OMAPSETHEADER:
      return txn.omap_set_header(o.indata);
    case VESK_OSD_OP_OMAPCLEAR:
      return txn.omap_clear();
    case VESK_OSD_OP_OMAPRMKEYS: {
      std::set<std::string> keys;
      auto p = o.indata.cbegin();
      vesk::decode(keys, p);
      return txn.omap_rm_keys(keys);
    }
    case VESK_OSD_OP_CALL:
      return do_call(txn, o, cls);
    default:
      return -EOPNOTSUPP;
  }
}

}  // namespace

// Returns 0 when the run reached its end, even if fail-ok ops failed on the way, or else the error
// that stopped it. On an error the transaction may still hold changes of earlier ops, so the
// caller must not commit on the strength of modified() alone.
int execute_ops(ObjectTxn& txn, std::span<OSDOp> ops, bool returnvec, const ClassCallFn* cls) {
  for (auto& o : ops) {
    // Cleared for all ops up front, so that those never reached after a failure report 0 and no
    // output.
    o.rval = 0;
    o.outdata.clear();
  }
  const StoreLimits& lim = txn.limits();
  // A request's work is bounded before any of it is done: its op count here,
  // the bytes its ops produce as they run.
  if (ops.size() > lim.max_ops_per_request) return -E2BIG;
  work_budget budget{lim.max_request_output};
  int result = 0;
  for (auto& o : ops) {
    const bool failok = o.op.flags & VESK_OSD_OP_FLAG_FAILOK;
    std::optional<ObjectTxn::Savepoint> sp;
    // Taken only for fail-ok ops. It must precede run_op, since restore goes back to exactly this
    // point and leaves the changes of earlier ops in place.
    if (failok) sp.emplace(txn.save());
    int r;
    txn.clear_keep_changes_on_error();
    try {
      r = run_op(txn, o, cls, budget);
    } catch (const vesk::buffer::error&) {
      r = -EINVAL;
    }
    // Output other than write-same's is measured only after the op has built it, so one op can
    // overshoot the budget before it is caught here.
    if (o.outdata.length() > budget.output_left) budget.exceeded = true;
    if (budget.exceeded) {
      r = -E2BIG;
      // Past the request's bound: the whole request fails, fail-ok or not,
      // and nothing of it is kept.
      txn.clear_keep_changes_on_error();
      o.outdata.clear();
      o.rval = r;
      result = r;
      break;
    }
    budget.output_left -= o.outdata.length();
    if (r < 0) {
      o.outdata.clear();
      if (failok) {
        // An op that asked to keep its changes skips the restore; its error is still reported in
        // its rval below.
        if (!txn.keeps_changes_on_error()) txn.restore(std::move(*sp));
        txn.clear_keep_changes_on_error();
      } else {
        o.rval = r;
        result = r;
        // The keep-changes request is left set here, so the caller can still ask
        // keeps_changes_on_error() about the op that failed.
        break;
      }
    }
    // Positive results reach the client only when it asked for them: a 4096-byte read reports 4096
    // with returnvec and 0 without. A fail-ok op's negative code passes through either way.
    o.rval = (r > 0 && !returnvec) ? 0 : r;
  }
  return result;
}

bool ops_may_write(std::span<const OSDOp> ops) noexcept {
  // Judged from the op codes alone, without running anything; an empty request gives false.
  return std::any_of(ops.begin(), ops.end(),
                     [](const OSDOp& o) { return vesk_osd_op_mode_modify(o.op.op); });
}

}  // namespace vesk::osd_server
