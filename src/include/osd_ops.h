// OSD operation codes, request and per-op flags, and the 38-byte wire record
// of one sub-operation, shared by the client and the cluster daemon.
#pragma once

#include <cstdint>
#include <string>

#include <boost/endian/arithmetic.hpp>

// ---- operation codes ----------------------------------------------------------
// An op code is mode | type | number: bit 0x1000 marks reads, 0x2000 writes;
// bits 0x0f00 give the type.

inline constexpr int VESK_OSD_OP_MODE = 0xf000;
inline constexpr int VESK_OSD_OP_MODE_RD = 0x1000;
inline constexpr int VESK_OSD_OP_MODE_WR = 0x2000;

inline constexpr int VESK_OSD_OP_TYPE = 0x0f00;
inline constexpr int VESK_OSD_OP_TYPE_DATA = 0x0200;
inline constexpr int VESK_OSD_OP_TYPE_ATTR = 0x0300;
inline constexpr int VESK_OSD_OP_TYPE_EXEC = 0x0400;
inline constexpr int VESK_OSD_OP_TYPE_PG = 0x0500;

enum : int {
  // reads of data
  VESK_OSD_OP_READ = 0x1201,
  VESK_OSD_OP_STAT = 0x1202,
  VESK_OSD_OP_MAPEXT = 0x1203,
  VESK_OSD_OP_MASKTRUNC = 0x1204,
  VESK_OSD_OP_SPARSE_READ = 0x1205,
  VESK_OSD_OP_NOTIFY = 0x1206,
  VESK_OSD_OP_NOTIFY_ACK = 0x1207,
  VESK_OSD_OP_ASSERT_VER = 0x1208,
  VESK_OSD_OP_LIST_WATCHERS = 0x1209,
  VESK_OSD_OP_LIST_SNAPS = 0x120a,
  VESK_OSD_OP_SYNC_READ = 0x120b,
  VESK_OSD_OP_OMAPGETKEYS = 0x1211,
  VESK_OSD_OP_OMAPGETVALS = 0x1212,
  VESK_OSD_OP_OMAPGETHEADER = 0x1213,
  VESK_OSD_OP_OMAPGETVALSBYKEYS = 0x1214,
  VESK_OSD_OP_OMAP_CMP = 0x1219,
  VESK_OSD_OP_CMPEXT = 0x1220,
  // writes of data
  VESK_OSD_OP_WRITE = 0x2201,
  VESK_OSD_OP_WRITEFULL = 0x2202,
  VESK_OSD_OP_TRUNCATE = 0x2203,
  VESK_OSD_OP_ZERO = 0x2204,
  VESK_OSD_OP_DELETE = 0x2205,
  VESK_OSD_OP_APPEND = 0x2206,
  VESK_OSD_OP_CREATE = 0x220d,
  VESK_OSD_OP_ROLLBACK = 0x220e,
  VESK_OSD_OP_WATCH = 0x220f,
  VESK_OSD_OP_OMAPSETVALS = 0x2215,
  VESK_OSD_OP_OMAPSETHEADER = 0x2216,
  VESK_OSD_OP_OMAPCLEAR = 0x2217,
  VESK_OSD_OP_OMAPRMKEYS = 0x2218,
  VESK_OSD_OP_SETALLOCHINT = 0x2223,
  VESK_OSD_OP_WRITESAME = 0x2226,
  // attributes
  VESK_OSD_OP_GETXATTR = 0x1301,
  VESK_OSD_OP_GETXATTRS = 0x1302,
  VESK_OSD_OP_CMPXATTR = 0x1303,
  VESK_OSD_OP_SETXATTR = 0x2301,
  VESK_OSD_OP_RESETXATTRS = 0x2303,
  VESK_OSD_OP_RMXATTR = 0x2304,
  // object-class calls
  VESK_OSD_OP_CALL = 0x1401,
  // placement-group operations
  VESK_OSD_OP_PGNLS = 0x1505,
  VESK_OSD_OP_PGNLS_FILTER = 0x1506,
  VESK_OSD_OP_SCRUBLS = 0x1507,
};

constexpr bool vesk_osd_op_mode_read(int op) noexcept { return op & VESK_OSD_OP_MODE_RD; }
constexpr bool vesk_osd_op_mode_modify(int op) noexcept { return op & VESK_OSD_OP_MODE_WR; }
constexpr int vesk_osd_op_type(int op) noexcept { return op & VESK_OSD_OP_TYPE; }
constexpr bool vesk_osd_op_type_attr(int op) noexcept {
  return vesk_osd_op_type(op) == VESK_OSD_OP_TYPE_ATTR;
}
constexpr bool vesk_osd_op_type_exec(int op) noexcept {
  return vesk_osd_op_type(op) == VESK_OSD_OP_TYPE_EXEC;
}
constexpr bool vesk_osd_op_type_pg(int op) noexcept {
  return vesk_osd_op_type(op) == VESK_OSD_OP_TYPE_PG;
}

// The op's name ("read", "call", ...), or "???" for an unknown code.
const char* vesk_osd_op_name(int op) noexcept;

// ---- per-op flags (the record's flags field) ------------------------------------

enum : uint32_t {
  VESK_OSD_OP_FLAG_EXCL = 0x1,
  VESK_OSD_OP_FLAG_FAILOK = 0x2,
  VESK_OSD_OP_FLAG_FADVISE_RANDOM = 0x4,
  VESK_OSD_OP_FLAG_FADVISE_SEQUENTIAL = 0x8,
  VESK_OSD_OP_FLAG_FADVISE_WILLNEED = 0x10,
  VESK_OSD_OP_FLAG_FADVISE_DONTNEED = 0x20,
  VESK_OSD_OP_FLAG_FADVISE_NOCACHE = 0x40,
};

// The set flags' names joined by "+" ("excl+failok"); unknown bits in hex.
std::string vesk_osd_op_flag_string(uint32_t flags);

// ---- request flags (the whole operation) ------------------------------------------

enum : uint32_t {
  VESK_OSD_FLAG_ACK = 0x1,
  VESK_OSD_FLAG_ONNVRAM = 0x2,
  VESK_OSD_FLAG_ONDISK = 0x4,
  VESK_OSD_FLAG_RETRY = 0x8,
  VESK_OSD_FLAG_READ = 0x10,
  VESK_OSD_FLAG_WRITE = 0x20,
  VESK_OSD_FLAG_ORDERSNAP = 0x40,
  VESK_OSD_FLAG_BALANCE_READS = 0x100,
  VESK_OSD_FLAG_PGOP = 0x400,
  VESK_OSD_FLAG_LOCALIZE_READS = 0x2000,
  VESK_OSD_FLAG_RWORDERED = 0x4000,
  VESK_OSD_FLAG_IGNORE_CACHE = 0x8000,
  VESK_OSD_FLAG_SKIPRWLOCKS = 0x10000,
  VESK_OSD_FLAG_IGNORE_OVERLAY = 0x20000,
  VESK_OSD_FLAG_KNOWN_REDIR = 0x400000,
  VESK_OSD_FLAG_FULL_TRY = 0x800000,
  VESK_OSD_FLAG_FULL_FORCE = 0x1000000,
  VESK_OSD_FLAG_IGNORE_REDIRECT = 0x2000000,
  VESK_OSD_FLAG_RETURNVEC = 0x4000000,
};

// Their text form is vesk_osd_flag_string (messages/op_names.h).

// ---- argument values ------------------------------------------------------------

// The watch view's op byte.
enum : uint8_t {
  VESK_OSD_WATCH_OP_UNWATCH = 0,
  VESK_OSD_WATCH_OP_WATCH = 3,
  VESK_OSD_WATCH_OP_RECONNECT = 5,
  VESK_OSD_WATCH_OP_PING = 7,
};
const char* vesk_osd_watch_op_name(int op) noexcept;

// Watch events (the opcode of a watch-notify message).
enum : uint8_t {
  VESK_WATCH_EVENT_NOTIFY = 1,
  VESK_WATCH_EVENT_NOTIFY_COMPLETE = 2,
  VESK_WATCH_EVENT_DISCONNECT = 3,
};
const char* vesk_watch_event_name(int e) noexcept;

// The attribute view's compare mode and operator (cmpxattr).
enum : uint8_t {
  VESK_OSD_CMPXATTR_MODE_STRING = 1,
  VESK_OSD_CMPXATTR_MODE_U64 = 2,
};
enum : uint8_t {
  VESK_OSD_CMPXATTR_OP_EQ = 1,
  VESK_OSD_CMPXATTR_OP_NE = 2,
  VESK_OSD_CMPXATTR_OP_GT = 3,
  VESK_OSD_CMPXATTR_OP_GTE = 4,
  VESK_OSD_CMPXATTR_OP_LT = 5,
  VESK_OSD_CMPXATTR_OP_LTE = 6,
};

// Pool-operation and backoff codes and their names are in messages/op_names.h.

// ---- the wire record ----------------------------------------------------------------

// One sub-operation as it travels: 38 bytes, packed, little-endian.
//
// vesk_osd_op :=
//    u16 op, u32 flags,
//    28 bytes of arguments, laid out by the op (the views below),
//    u32 payload_len: this op's input bytes in the message's data section
struct vesk_osd_op {
  using le16 = boost::endian::little_uint16_t;
  using le32 = boost::endian::little_uint32_t;
  using le64 = boost::endian::little_uint64_t;

  struct extent_args {
    le64 offset, length, truncate_size;
    le32 truncate_seq;
  };
  struct xattr_args {
    le32 name_len, value_len;
    uint8_t cmp_op, cmp_mode;
  };
  struct cls_args {
    uint8_t class_len, method_len, argc;
    le32 indata_len;
  };
  struct snap_args {
    le64 snapid;
  };
  struct assert_ver_args {
    le64 unused, ver;
  };
  struct writesame_args {
    le64 offset, length, data_length;
  };
  struct alloc_hint_args {
    le64 expected_object_size, expected_write_size;
    le32 flags;
  };
  struct watch_args {
    le64 cookie, ver;
    uint8_t op;
    le32 gen, timeout;
  };
  struct notify_args {
    le64 cookie;
  };
  struct pgls_args {
    le64 count;
    le32 start_epoch;
  };

  le16 op;
  le32 flags;
  union {
    extent_args extent;
    xattr_args xattr;
    cls_args cls;
    snap_args snap;
    assert_ver_args assert_ver;
    writesame_args writesame;
    alloc_hint_args alloc_hint;
    watch_args watch;
    notify_args notify;
    pgls_args pgls;
    char raw[28];
  };
  le32 payload_len;
};
static_assert(sizeof(vesk_osd_op) == 38 && alignof(vesk_osd_op) == 1);
