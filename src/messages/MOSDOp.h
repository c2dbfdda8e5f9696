// The request that carries one compound operation on one object to the OSD
// serving its placement group, in four wire layouts chosen by the peer's
// features.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/hobject.h"
#include "common/str_hash.h"
#include "common/vesk_time.h"
#include "include/encoding.h"
#include "include/object.h"
#include "include/osd_ops.h"
#include "include/vesk_assert.h"
#include "messages/MOSDFastDispatchOp.h"
#include "messages/op_names.h"

// Feature bits that choose the request layout.
inline constexpr std::uint64_t VESK_FEATURE_OSDOP_LOCATOR = 1ull << 8;   // layout 6 and later
inline constexpr std::uint64_t VESK_FEATURE_OSDOP_RESEND = 1ull << 56;   // layout 7 and later
inline constexpr std::uint64_t VESK_FEATURE_OSDOP_SPG_A = 1ull << 21;    // with _B: layout 8
inline constexpr std::uint64_t VESK_FEATURE_OSDOP_SPG_B = 1ull << 57;

namespace _mosdop {

// The modification time as the request carries it.
struct op_mtime {
  std::uint32_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const op_mtime&, const op_mtime&) = default;
};

// A received request is decoded in two steps: decode_payload reads the head
// (placement group, epoch, flags, request id) of layouts 7 and 8 and leaves the
// rest at payload_cursor for finish_decode; older layouts are read whole at
// once. Built for sending, a request has nothing left to decode.
template <class V>
class MOSDOp final : public MOSDFastDispatchOp {
 public:
  static constexpr int HEAD_VERSION = 8;
  static constexpr int COMPAT_VERSION = 3;

 private:
  std::uint32_t client_inc = 0;
  std::uint32_t map_epoch = 0;
  std::uint32_t flags = 0;
  op_mtime mtime;
  std::int32_t retry_attempt = -1;
  hobject_t object;
  spg_t pgid;
  vesk::buffer::list::const_iterator payload_cursor;
  std::atomic<bool> partial_decode_needed{false};
  std::atomic<bool> final_decode_needed{false};

 public:
  V ops;

 private:
  snapid_t snap_seq;
  std::vector<snapid_t> snaps;
  std::uint64_t features = 0;
  bool data_merged = false;
  // Set by clear_buffers: the ops' input is trimmed, so the request can no
  // longer be encoded again.
  bool buffers_cleared = false;
  osd_reqid_t reqid;

 public:
  // An empty request to be filled by decoding.
  MOSDOp() : MOSDFastDispatchOp(VESK_MSG_OSD_OP, HEAD_VERSION, COMPAT_VERSION) {
    partial_decode_needed = true;
    final_decode_needed = true;
  }
  MOSDOp(int inc, long tid, const hobject_t& ho, const spg_t& pg, std::uint32_t epoch, int f,
         std::uint64_t feat)
      : MOSDFastDispatchOp(VESK_MSG_OSD_OP, HEAD_VERSION, COMPAT_VERSION),
        client_inc(static_cast<std::uint32_t>(inc)),
        map_epoch(epoch),
        flags(static_cast<std::uint32_t>(f)),
        object(ho),
        pgid(pg),
        features(feat) {
    set_tid(static_cast<std::uint64_t>(tid));
    reqid.inc = inc;
  }

  // ---- accessors of the head (valid once the head is decoded) ----------------
  spg_t get_spg() const override {
    vesk_assert(!partial_decode_needed);
    return pgid;
  }
  pg_t get_raw_pg() const {
    vesk_assert(!partial_decode_needed);
    return pg_t(object.get_hash(), pgid.pool());
  }
  std::uint32_t get_map_epoch() const override {
    vesk_assert(!partial_decode_needed);
    return map_epoch;
  }
  int get_flags() const {
    vesk_assert(!partial_decode_needed);
    return static_cast<int>(flags);
  }
  // The sender's id when it set one; otherwise the message's source, the
  // client incarnation and the tid.
  osd_reqid_t get_reqid() const {
    vesk_assert(!partial_decode_needed);
    if (reqid.is_set()) {
      return reqid;
    }
    if (!final_decode_needed) {
      vesk_assert(reqid.inc == (int32_t)client_inc);
    }
    return osd_reqid_t(get_source(), reqid.inc, header.tid);
  }

  // ---- accessors of the rest (valid once fully decoded) -----------------------
  object_locator_t get_object_locator() const {
    vesk_assert(!final_decode_needed);
    object_locator_t l;
    l.pool = object.pool;
    l.name_space = object.name_space;
    if (object.oid.name.empty()) {
      l.hash = object.get_hash();
    } else {
      l.key = object.get_key();
      l.hash = -1;
    }
    return l;
  }
  snapid_t get_snap_seq() const {
    vesk_assert(!final_decode_needed);
    return snap_seq;
  }
  const std::vector<snapid_t>& get_snaps() const { return snaps; }
  const hobject_t& get_hobj() const noexcept { return object; }
  const object_t& get_oid() const noexcept { return object.oid; }
  snapid_t get_snapid() const noexcept { return object.snap; }
  std::uint32_t get_client_inc() const noexcept { return client_inc; }
  op_mtime get_mtime() const noexcept { return mtime; }
  std::int32_t get_retry_attempt() const noexcept { return retry_attempt; }
  std::uint64_t get_features() const noexcept { return features; }
  bool is_retry_attempt() const noexcept { return flags & VESK_OSD_FLAG_RETRY; }
  bool head_decoded() const noexcept { return !partial_decode_needed; }
  bool fully_decoded() const noexcept { return !final_decode_needed; }

  // ---- setters used by the sender -------------------------------------------
  void set_snapid(snapid_t s) { object.snap = s; }
  void set_snaps(const std::vector<snapid_t>& s) { snaps = s; }
  void set_snap_seq(snapid_t s) { snap_seq = s; }
  void set_reqid(const osd_reqid_t& r) { reqid = r; }
  void set_mtime(vesk::real_clock::time_point t) {
    auto ns = t.time_since_epoch().count();
    mtime.sec = static_cast<std::uint32_t>(ns / 1000000000);
    mtime.nsec = static_cast<std::uint32_t>(ns % 1000000000);
  }
  // Stores the attempt number; a nonzero one marks the request as a retry.
  void set_retry_attempt(unsigned a) {
    if (a) {
      flags |= VESK_OSD_FLAG_RETRY;
    } else {
      flags &= ~static_cast<std::uint32_t>(VESK_OSD_FLAG_RETRY);
    }
    retry_attempt = static_cast<std::int32_t>(a);
  }

  // The layout version a peer with these features gets.
  static int layout_for(std::uint64_t f) noexcept {
    if (!(f & VESK_FEATURE_OSDOP_LOCATOR)) return 1;
    if (!(f & VESK_FEATURE_OSDOP_RESEND)) return 6;
    constexpr std::uint64_t both = VESK_FEATURE_OSDOP_SPG_A | VESK_FEATURE_OSDOP_SPG_B;
    if ((f & both) == both) return 8;
    return 7;
  }

  // Requires: the request was not sent yet (clear_buffers not called); a
  // resend builds a new request, since the sent one keeps only trimmed input.
  void encode_payload(std::uint64_t f) override {
    if (buffers_cleared) {
      vesk_abort_msg("an OSD request was encoded again after clear_buffers; a resend must build a new request");
    }
    if (!data_merged) {
      for (auto& o : ops) {
        if (o.indata.length()) {
          o.op.payload_len = o.indata.length();
          data.append(o.indata);
        }
      }
      data_merged = true;
    }
    // A second encode replaces the first rather than appending behind it.
    payload.clear();
    header.version = static_cast<std::uint16_t>(layout_for(f));
    switch (header.version) {
      case 1:
        encode_v1();
        break;
      case 6:
        encode_v6(f);
        break;
      case 7:
        encode_v7(f);
        break;
      default:
        encode_v8(f);
        break;
    }
  }

  // Reads the head of layouts 7 and 8, or the whole of older ones. Throws
  // vesk::buffer::end_of_buffer or malformed_input on a short or malformed
  // payload, and malformed_input for layouts newer than 8.
  void decode_payload() override {
    vesk_assert(partial_decode_needed && final_decode_needed);
    payload_cursor = payload.cbegin();
    auto& p = payload_cursor;
    const int v = header.version;
    if (v > HEAD_VERSION) {
      throw vesk::buffer::malformed_input("MOSDOp: unknown encoding version " +
                                          std::to_string(v));
    }
    if (v == 8) {
      vesk::decode(pgid, p);
      std::uint32_t hash;
      vesk::decode(hash, p);
      object.set_hash(hash);
      vesk::decode(map_epoch, p);
      vesk::decode(flags, p);
      vesk::decode(reqid, p);
      decode_trace(p);
    } else if (v == 7) {
      decode_raw_pg(p);
      object.set_hash(pgid.ps());
      vesk::decode(map_epoch, p);
      vesk::decode(flags, p);
      p += 12;
      vesk::decode(reqid, p);
    } else if (v <= 1) {
      decode_v1(p);
    } else {
      decode_v2_to_6(p, v);
    }
    partial_decode_needed = false;
  }

  // Reads the rest of a layout 7 or 8 request after decode_payload; does
  // nothing when the request is already fully decoded. Throws the buffer
  // errors on a short or malformed rest.
  void finish_decode() {
    vesk_assert(!partial_decode_needed);
    if (!final_decode_needed) {
      return;
    }
    auto& p = payload_cursor;
    vesk::decode(client_inc, p);
    decode_mtime(p);
    object_locator_t oloc;
    vesk::decode(oloc, p);
    vesk::decode(object.oid, p);
    decode_ops(p);
    vesk::decode(object.snap, p);
    vesk::decode(snap_seq, p);
    vesk::decode(snaps, p);
    vesk::decode(retry_attempt, p);
    vesk::decode(features, p);
    object.pool = static_cast<std::int64_t>(pgid.pool());
    object.set_key(oloc.key);
    object.name_space = oloc.name_space;
    OSDOp::split_indata(ops, data);
    // An unset request id stands for (source, incarnation, tid): keep its
    // incarnation equal to the request's, whatever the head carried, so that
    // get_reqid's check cannot be tripped by a peer.
    if (!reqid.is_set()) {
      reqid.inc = static_cast<std::int32_t>(client_inc);
    }
    final_decode_needed = false;
  }

  // After sending: drops the ops' output and trims their input to what the
  // printer shows.
  void clear_buffers() override {
    OSDOp::clear_data(ops);
    data_merged = false;
    buffers_cleared = true;
  }

  std::string_view get_type_name() const override { return "osd_op"; }

  void print(std::ostream& out) const override {
    out << "osd_op(";
    if (!partial_decode_needed) {
      out << get_reqid() << ' ' << pgid;
      if (final_decode_needed) {
        out << ' ' << get_raw_pg() << " (undecoded)";
      } else {
        out << ' ' << object << ' ' << ops << " snapc " << get_snap_seq() << '=' << snaps;
        if (flags & VESK_OSD_FLAG_RETRY) {
          out << " RETRY=" << retry_attempt;
        }
      }
      out << ' ' << vesk_osd_flag_string(flags) << " e" << map_epoch;
    }
    out << ")";
  }

 private:
  // The retired version field: 8 + 4 zero bytes.
  void encode_zero12() { payload.append_zero(12); }
  void encode_mtime() {
    vesk::encode(mtime.sec, payload);
    vesk::encode(mtime.nsec, payload);
  }
  void decode_mtime(vesk::buffer::list::const_iterator& p) {
    vesk::decode(mtime.sec, p);
    vesk::decode(mtime.nsec, p);
  }
  // ops := u16 count, then the 38-byte records
  void encode_ops() {
    vesk::encode(static_cast<std::uint16_t>(ops.size()), payload);
    for (const auto& o : ops) {
      payload.append(reinterpret_cast<const char*>(&o.op), sizeof(o.op));
    }
  }
  void decode_op_records(vesk::buffer::list::const_iterator& p, std::uint16_t n) {
    if (static_cast<std::size_t>(n) * sizeof(vesk_osd_op) > p.get_remaining()) {
      throw vesk::buffer::end_of_buffer();
    }
    ops.resize(n);
    for (auto& o : ops) {
      p.copy(sizeof(o.op), reinterpret_cast<char*>(&o.op));
    }
  }
  void decode_ops(vesk::buffer::list::const_iterator& p) {
    std::uint16_t n;
    vesk::decode(n, p);
    decode_op_records(p, n);
  }
  // The pg_t form: u8 1, u64 pool, u32 seed, i32 -1 (17 bytes).
  void decode_raw_pg(vesk::buffer::list::const_iterator& p) {
    std::uint8_t ignored;
    std::uint64_t pool;
    std::uint32_t seed;
    vesk::decode(ignored, p);
    vesk::decode(pool, p);
    vesk::decode(seed, p);
    p += 4;
    pgid = spg_t(pg_t(seed, pool));
  }
  // The old 8-byte form: u16 preferred (-1), u16 seed, u32 pool.
  void encode_old_pg(const pg_t& pg) {
    vesk::encode(std::int16_t(-1), payload);
    vesk::encode(static_cast<std::uint16_t>(pg.ps()), payload);
    vesk::encode(static_cast<std::uint32_t>(pg.pool()), payload);
  }
  void decode_old_pg(vesk::buffer::list::const_iterator& p) {
    std::uint16_t preferred, seed;
    std::uint32_t pool;
    vesk::decode(preferred, p);
    vesk::decode(seed, p);
    vesk::decode(pool, p);
    pgid = spg_t(pg_t(seed, pool));
  }
  // Tracing is not carried: the trace field is empty both ways.
  void encode_trace(vesk::buffer::list&, std::uint64_t) const {}
  void decode_trace(vesk::buffer::list::const_iterator&) {}

  // layout 8 := spg_t pgid, u32 hash, u32 map_epoch, u32 flags, reqid (27),
  //             trace, u32 client_inc, mtime (8), locator, oid, ops,
  //             u64 snap, u64 snap_seq, snaps, i32 retry_attempt, u64 features
  void encode_v8(std::uint64_t f) {
    vesk::encode(pgid, payload);
    vesk::encode(object.get_hash(), payload);
    vesk::encode(map_epoch, payload);
    vesk::encode(flags, payload);
    vesk::encode(reqid, payload);
    encode_trace(payload, f);
    vesk::encode(client_inc, payload);
    encode_mtime();
    vesk::encode(get_object_locator(), payload);
    vesk::encode(object.oid, payload);
    encode_tail(f);
  }
  // layout 7 := raw pg (17), u32 map_epoch, u32 flags, 12 zero bytes,
  //             reqid (27), u32 client_inc, mtime, locator, oid, ops,
  //             u64 snap, u64 snap_seq, snaps, i32 retry_attempt, u64 features
  void encode_v7(std::uint64_t f) {
    vesk::encode(get_raw_pg(), payload);
    vesk::encode(map_epoch, payload);
    vesk::encode(flags, payload);
    encode_zero12();
    vesk::encode(reqid, payload);
    vesk::encode(client_inc, payload);
    encode_mtime();
    vesk::encode(get_object_locator(), payload);
    vesk::encode(object.oid, payload);
    encode_tail(f);
  }
  // layout 6 := u32 client_inc, u32 map_epoch, u32 flags, mtime, 12 zero
  //             bytes, locator, raw pg (17), oid, ops, u64 snap, u64 snap_seq,
  //             snaps, i32 retry_attempt, u64 features, reqid (27; zero when unset)
  void encode_v6(std::uint64_t f) {
    vesk::encode(client_inc, payload);
    vesk::encode(map_epoch, payload);
    vesk::encode(flags, payload);
    encode_mtime();
    encode_zero12();
    vesk::encode(get_object_locator(), payload);
    vesk::encode(get_raw_pg(), payload);
    vesk::encode(object.oid, payload);
    encode_tail(f);
    vesk::encode(reqid.is_set() ? reqid : osd_reqid_t(), payload);
  }
  // ops, u64 snap, u64 snap_seq, snaps, i32 retry_attempt, u64 features
  void encode_tail(std::uint64_t f) {
    encode_ops();
    vesk::encode(object.snap, payload);
    vesk::encode(snap_seq, payload);
    vesk::encode(snaps, payload);
    vesk::encode(retry_attempt, payload);
    vesk::encode(f, payload);
  }
  // layout 1 := u32 client_inc, old pg (8), u32 0, u32 map_epoch, u32 flags,
  //             mtime, 12 zero bytes, u32 name length, u64 snap, u64 snap_seq,
  //             u32 snap count, u16 op count, the op records, the name's
  //             bytes, the snap ids
  // The placement group goes out in the 8-byte old form because that is what
  // a reader of this layout takes (decode_v1); the 17-byte form of the newer
  // layouts would shift every later field for such a peer.
  void encode_v1() {
    vesk::encode(client_inc, payload);
    encode_old_pg(get_raw_pg());
    vesk::encode(std::uint32_t(0), payload);
    vesk::encode(map_epoch, payload);
    vesk::encode(flags, payload);
    encode_mtime();
    encode_zero12();
    vesk::encode(static_cast<std::uint32_t>(object.oid.name.size()), payload);
    vesk::encode(object.snap, payload);
    vesk::encode(snap_seq, payload);
    vesk::encode(static_cast<std::uint32_t>(snaps.size()), payload);
    encode_ops();
    payload.append(object.oid.name);
    for (auto s : snaps) vesk::encode(s, payload);
  }

  void decode_v1(vesk::buffer::list::const_iterator& p) {
    vesk::decode(client_inc, p);
    decode_old_pg(p);
    p += 4;
    vesk::decode(map_epoch, p);
    vesk::decode(flags, p);
    decode_mtime(p);
    p += 12;
    std::uint32_t name_len, snap_count;
    std::uint16_t op_count;
    vesk::decode(name_len, p);
    vesk::decode(object.snap, p);
    vesk::decode(snap_seq, p);
    vesk::decode(snap_count, p);
    vesk::decode(op_count, p);
    decode_op_records(p, op_count);
    p.copy(name_len, object.oid.name);
    if (static_cast<std::uint64_t>(snap_count) * 8 > p.get_remaining()) {
      throw vesk::buffer::end_of_buffer();
    }
    vesk::decode_nohead(snap_count, snaps, p);
    pgid.pgid.set_ps(vesk_str_hash(2, object.oid.name));
    object.pool = static_cast<std::int64_t>(pgid.pool());
    object.set_hash(pgid.ps());
    retry_attempt = -1;
    features = 0;
    OSDOp::split_indata(ops, data);
    final_decode_needed = false;
    reqid = osd_reqid_t();
    reqid.inc = static_cast<std::int32_t>(client_inc);
  }

  void decode_v2_to_6(vesk::buffer::list::const_iterator& p, int v) {
    vesk::decode(client_inc, p);
    vesk::decode(map_epoch, p);
    vesk::decode(flags, p);
    decode_mtime(p);
    p += 12;
    object_locator_t oloc;
    oloc.pool = -1;
    oloc.hash = -1;
    vesk::decode(oloc, p);
    if (v >= 3) {
      decode_raw_pg(p);
    } else {
      decode_old_pg(p);
    }
    vesk::decode(object.oid, p);
    decode_ops(p);
    vesk::decode(object.snap, p);
    vesk::decode(snap_seq, p);
    vesk::decode(snaps, p);
    if (v >= 4) {
      vesk::decode(retry_attempt, p);
    } else {
      retry_attempt = -1;
    }
    if (v >= 5) {
      vesk::decode(features, p);
    } else {
      features = 0;
    }
    if (v >= 6) {
      vesk::decode(reqid, p);
    } else {
      reqid = osd_reqid_t();
    }
    object.pool = static_cast<std::int64_t>(pgid.pool());
    object.set_key(oloc.key);
    object.name_space = oloc.name_space;
    object.set_hash(pgid.ps());
    OSDOp::split_indata(ops, data);
    final_decode_needed = false;
    if (!reqid.is_set()) {
      reqid.inc = static_cast<std::int32_t>(client_inc);
    }
  }
};

}  // namespace _mosdop

using MOSDOp = _mosdop::MOSDOp<boost::container::small_vector<OSDOp, 2>>;
