// OSD-protocol records: request ids, placement groups, object locators, the
// sub-operation record OSDOp, and the listing records that come back as the
// output of sub-operations (watchers, snapshots, placement-group listings).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <set>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/hobject.h"
#include "include/buffer.h"
#include "include/encoding.h"
#include "include/neotalvo_entry.h"
#include "include/object.h"
#include "include/osd_ops.h"
#include "msg/msg_types.h"

// "[" the values in decimal separated by "," "]" (up and acting sets).
std::ostream& operator<<(std::ostream& out, const std::vector<int>& v);

// ---- request ids ------------------------------------------------------------------

// The identity of one client request. Counts as set when name.type, name.num
// or tid is nonzero; inc alone does not count.
//
// osd_reqid_t := compact versioned struct v2, compat 2 (27 bytes in all):
//    u8 name.type, i64 name.num, u64 tid, i32 inc
struct osd_reqid_t {
  entity_name_t name;
  uint64_t tid = 0;
  int32_t inc = 0;

  osd_reqid_t() = default;
  osd_reqid_t(const entity_name_t& n, int32_t i, uint64_t t) : name(n), tid(t), inc(i) {}

  bool is_set() const noexcept { return name.type != 0 || name.num != 0 || tid != 0; }

  DENC(osd_reqid_t, v, p) {
    DENC_START(2, 2, p);
    vesk::denc(v.name, p);
    vesk::denc(v.tid, p);
    vesk::denc(v.inc, p);
    DENC_FINISH(p);
  }

  friend bool operator==(const osd_reqid_t&, const osd_reqid_t&) = default;
  friend auto operator<=>(const osd_reqid_t& a, const osd_reqid_t& b) {
    if (auto c = a.name <=> b.name; c != 0) return c;
    if (auto c = a.tid <=> b.tid; c != 0) return c;
    return a.inc <=> b.inc;
  }
};

// name "." inc ":" tid, e.g. "client.4.5:9".
std::ostream& operator<<(std::ostream& out, const osd_reqid_t& r);

template <>
struct std::hash<osd_reqid_t> {
  std::size_t operator()(const osd_reqid_t& r) const noexcept {
    return std::hash<entity_name_t>{}(r.name) ^ (r.tid * 0x9e3779b97f4a7c15ull) ^
           static_cast<uint32_t>(r.inc);
  }
};

// ---- placement groups ------------------------------------------------------------

// Returns x folded into [0, b): x & bmask when that is below b, else
// x & (bmask >> 1). bmask is the smallest all-ones mask covering b - 1. The
// result changes for few x when b grows, which keeps data movement small.
constexpr uint32_t vesk_stable_mod(uint32_t x, uint32_t b, uint32_t bmask) noexcept {
  return (x & bmask) < b ? (x & bmask) : (x & (bmask >> 1));
}

// Returns the smallest all-ones mask covering n - 1 (0 for n <= 1).
constexpr uint32_t vesk_pg_mask(uint32_t n) noexcept {
  uint32_t m = 0;
  while (n > 1 && m < n - 1) m = (m << 1) | 1;
  return m;
}

// A placement group: a pool and a placement seed.
//
// pg_t := u8 1, u64 pool, u32 seed, i32 -1   (17 bytes; the last field is
//         retired and always -1)
struct pg_t {
  uint64_t m_pool = 0;
  uint32_t m_seed = 0;

  constexpr pg_t() noexcept = default;
  constexpr pg_t(uint32_t seed, uint64_t pool) noexcept : m_pool(pool), m_seed(seed) {}

  uint64_t pool() const noexcept { return m_pool; }
  uint32_t ps() const noexcept { return m_seed; }
  void set_pool(uint64_t p) noexcept { m_pool = p; }
  void set_ps(uint32_t s) noexcept { m_seed = s; }

  // Returns whether this group gets children when the pool's group count
  // goes from old_pg_num to new_pg_num, and adds them to *children when
  // given. Requires this group to exist under old_pg_num.
  bool is_split(uint32_t old_pg_num, uint32_t new_pg_num, std::set<pg_t>* children) const;
  // Returns whether this group is merged into another when the count goes
  // from old_pg_num down to new_pg_num; stores that group in *parent when
  // given.
  bool is_merge_source(uint32_t old_pg_num, uint32_t new_pg_num, pg_t* parent) const;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const pg_t&, const pg_t&) = default;
  friend auto operator<=>(const pg_t& a, const pg_t& b) {
    if (auto c = a.m_pool <=> b.m_pool; c != 0) return c;
    return a.m_seed <=> b.m_seed;
  }
};

// pool "." seed in lower-case hex, e.g. "3.1f".
std::ostream& operator<<(std::ostream& out, const pg_t& pg);

template <>
struct std::hash<pg_t> {
  std::size_t operator()(const pg_t& p) const noexcept {
    return std::hash<uint64_t>{}(p.m_pool * 0x9e3779b97f4a7c15ull ^ p.m_seed);
  }
};

// A shard of an erasure-coded placement group; NO_SHARD (-1) elsewhere.
struct shard_id_t {
  int8_t id = -1;

  constexpr shard_id_t() noexcept = default;
  constexpr explicit shard_id_t(int8_t i) noexcept : id(i) {}
  constexpr operator int8_t() const noexcept { return id; }

  static const shard_id_t NO_SHARD;

  friend bool operator==(const shard_id_t&, const shard_id_t&) = default;
  friend auto operator<=>(const shard_id_t&, const shard_id_t&) = default;
};
inline constexpr shard_id_t shard_id_t::NO_SHARD{};

std::ostream& operator<<(std::ostream& out, const shard_id_t& s);

// A placement group with a shard.
//
// spg_t := versioned struct v1, compat 1 (24 bytes in all):
//    pg_t (17 bytes), i8 shard
struct spg_t {
  pg_t pgid;
  shard_id_t shard = shard_id_t::NO_SHARD;

  constexpr spg_t() noexcept = default;
  constexpr explicit spg_t(pg_t p, shard_id_t s = shard_id_t::NO_SHARD) noexcept
      : pgid(p), shard(s) {}

  uint64_t pool() const noexcept { return pgid.pool(); }
  uint32_t ps() const noexcept { return pgid.ps(); }
  const pg_t& get_pgid() const noexcept { return pgid; }
  bool is_no_shard() const noexcept { return shard == shard_id_t::NO_SHARD; }

  void encode(vesk::buffer::list& bl) const;
  // Strict: rejects compat above 1 and a length beyond the input; skips
  // what newer writers appended.
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const spg_t&, const spg_t&) = default;
  friend auto operator<=>(const spg_t& a, const spg_t& b) {
    if (auto c = a.pgid <=> b.pgid; c != 0) return c;
    return a.shard <=> b.shard;
  }
};

// The group, then "s" and the shard when there is one: "3.1f", "3.1fs2".
std::ostream& operator<<(std::ostream& out, const spg_t& pg);

template <>
struct std::hash<spg_t> {
  std::size_t operator()(const spg_t& p) const noexcept {
    return std::hash<pg_t>{}(p.pgid) ^ static_cast<uint8_t>(p.shard.id);
  }
};

// ---- object locators -------------------------------------------------------------

// Where an object is placed: its pool, an optional locator key that replaces
// the name for hashing, its namespace, and an optional explicit hash.
//
// object_locator_t := versioned struct v1, compat 1:
//    i64 pool, string key, string namespace, i64 hash
struct object_locator_t {
  int64_t pool = -1;
  std::string key;
  std::string name_space;
  int64_t hash = -1;

  object_locator_t() = default;
  explicit object_locator_t(int64_t po) : pool(po) {}
  object_locator_t(int64_t po, std::string ns) : pool(po), name_space(std::move(ns)) {}
  object_locator_t(int64_t po, std::string ns, int64_t h)
      : pool(po), name_space(std::move(ns)), hash(h) {}
  object_locator_t(int64_t po, std::string k, std::string ns)
      : pool(po), key(std::move(k)), name_space(std::move(ns)) {}
  explicit object_locator_t(const hobject_t& soid)
      : pool(soid.pool), key(soid.get_key()), name_space(soid.name_space) {}

  int64_t get_pool() const noexcept { return pool; }
  void clear() {
    pool = -1;
    key.clear();
    name_space.clear();
    hash = -1;
  }
  bool empty() const noexcept { return pool == -1; }

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const object_locator_t&, const object_locator_t&) = default;
};

// "@" pool, then ";" namespace when not empty, then ":" key when not empty;
// namespace and key escaped (common/escaped.h).
std::ostream& operator<<(std::ostream& out, const object_locator_t& l);

// ---- sub-operations -----------------------------------------------------------------

// One sub-operation in memory: its wire record, the object it applies to
// (used by the cluster side), its input and output data, and its result.
struct OSDOp {
  vesk_osd_op op;
  sobject_t soid;
  vesk::buffer::list indata;
  vesk::buffer::list outdata;
  int32_t rval = 0;

  OSDOp() noexcept { std::memset(&op, 0, sizeof(op)); }
  explicit OSDOp(int code) noexcept : OSDOp() { op.op = static_cast<uint16_t>(code); }

  // After a request was sent: empties every op's output and keeps of its
  // input only what its printer shows (an attribute's name, a class call's
  // class and method names). Codes, flags, arguments and payload_len stay.
  static void clear_data(boost::container::small_vector<OSDOp, 2>& ops);

  // Moves each op's input into data, in order, setting payload_len.
  template <class V>
  static void merge_indata(V& ops, vesk::buffer::list& data) {
    for (auto& o : ops) {
      o.op.payload_len = o.indata.length();
      data.claim_append(o.indata);
    }
  }
  // Hands out data to the ops' inputs by their payload_len, in order.
  // Throws end_of_buffer when data is shorter than the lengths claim.
  template <class V>
  static void split_indata(V& ops, const vesk::buffer::list& data) {
    auto p = data.cbegin();
    for (auto& o : ops) {
      o.indata.clear();
      if (o.op.payload_len) p.copy(o.op.payload_len, o.indata);
    }
  }
  // Moves each op's output into data, in order, setting payload_len.
  template <class V>
  static void merge_outdata(V& ops, vesk::buffer::list& data) {
    for (auto& o : ops) {
      o.op.payload_len = o.outdata.length();
      data.claim_append(o.outdata);
    }
  }
  // Hands out data to the ops' outputs by their payload_len, in order.
  // Throws end_of_buffer when data is shorter than the lengths claim.
  template <class V>
  static void split_outdata(V& ops, const vesk::buffer::list& data) {
    auto p = data.cbegin();
    for (auto& o : ops) {
      o.outdata.clear();
      if (o.op.payload_len) p.copy(o.op.payload_len, o.outdata);
    }
  }
};

// The op's name, then its arguments as far as they say something ("read
// 0~4096", "call fifo.get_meta", "setxattr name (5)", "watch watch cookie 7"),
// then " [" the per-op flags "]" when any are set.
std::ostream& operator<<(std::ostream& out, const OSDOp& op);
// "[" each op as above, separated by "," "]".
std::ostream& operator<<(std::ostream& out, const boost::container::small_vector<OSDOp, 2>& ops);
std::ostream& operator<<(std::ostream& out, const std::vector<OSDOp>& ops);

// ---- replies of listing sub-operations ------------------------------------------------

// One watcher of an object.
//
// watch_item_t := versioned struct v2, compat 1:
//    entity_name_t (9 bytes), u64 cookie, u32 timeout_seconds,
//    from version 2: entity_addr_t
struct watch_item_t {
  entity_name_t name;
  uint64_t cookie = 0;
  uint32_t timeout_seconds = 0;
  entity_addr_t addr;

  watch_item_t() = default;
  watch_item_t(entity_name_t n, uint64_t c, uint32_t t, const entity_addr_t& a)
      : name(n), cookie(c), timeout_seconds(t), addr(a) {}

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const watch_item_t&, const watch_item_t&) = default;
};

std::ostream& operator<<(std::ostream& out, const watch_item_t& w);

// The watchers of an object.
//
// obj_list_watch_response_t := versioned struct v1, compat 1:
//    u32 count, count watch_item_t
struct obj_list_watch_response_t {
  std::list<watch_item_t> entries;

  void encode(vesk::buffer::list& bl) const;
  // Replaces entries.
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const obj_list_watch_response_t&,
                         const obj_list_watch_response_t&) = default;
};

// One clone of an object.
//
// clone_info := versioned struct v1, compat 1:
//    u64 cloneid, u32 count + u64 snaps, u32 count + (u64 offset, u64 length)
//    overlap, u64 size
struct clone_info {
  snapid_t cloneid;
  std::vector<snapid_t> snaps;
  std::vector<std::pair<uint64_t, uint64_t>> overlap;
  uint64_t size = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const clone_info&, const clone_info&) = default;
};

// The clones of an object and its snapshot sequence.
//
// obj_list_snap_response_t := versioned struct v2, compat 1:
//    u32 count, count clone_info, from version 2: u64 seq
// (an encoding of version 1 decodes with seq = head)
struct obj_list_snap_response_t {
  std::vector<clone_info> clones;
  snapid_t seq;

  void encode(vesk::buffer::list& bl) const;
  // Replaces clones.
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const obj_list_snap_response_t&,
                         const obj_list_snap_response_t&) = default;
};

// The reply of a placement-group listing: where the next listing continues,
// and the entries found (each three strings: namespace, name, locator key).
//
// pg_nls_response_template<T> := versioned struct v1, compat 1:
//    hobject_t handle, u32 n, n times (string nspace, string oid,
//    string locator)
template <class T>
struct pg_nls_response_template {
  hobject_t handle;
  std::vector<T> entries;

  void encode(vesk::buffer::list& bl) const {
    ENCODE_START(1, 1, bl);
    handle.encode(bl);
    vesk::encode(static_cast<uint32_t>(entries.size()), bl);
    for (const T& e : entries) {
      vesk::encode(e.nspace, bl);
      vesk::encode(e.oid, bl);
      vesk::encode(e.locator, bl);
    }
    ENCODE_FINISH(bl);
  }

  // Replaces entries.
  void decode(vesk::buffer::list::const_iterator& bl) {
    DECODE_START(1, bl);
    handle.decode(bl);
    uint32_t n;
    vesk::decode(n, bl);
    // Each entry is at least three empty strings.
    vesk::check_decode_count(n, bl.get_remaining(), 12);
    entries.clear();
    entries.reserve(vesk::decode_reserve_count<T>(n));
    while (n--) {
      T& e = entries.emplace_back();
      vesk::decode(e.nspace, bl);
      vesk::decode(e.oid, bl);
      vesk::decode(e.locator, bl);
    }
    DECODE_FINISH(bl);
  }

  friend bool operator==(const pg_nls_response_template&, const pg_nls_response_template&) = default;
};
