/*
 * Turns sub-operation codes, per-op flag words, watch operations and watch events into text for
 * printing. The name functions are plain switches that return string literals, so they allocate
 * nothing and the caller must not free the result. Flag words can combine several bits, so they go
 * through flag_string, which walks a table and builds a new string.
 */
#include "include/osd_ops.h"

#include <fmt/format.h>

const char* vesk_osd_op_name(int op) noexcept {
  switch (op) {
    case VESK_OSD_OP_READ: return "read";
    case VESK_OSD_OP_STAT: return "stat";
    case VESK_OSD_OP_MAPEXT: return "mapext";
    case VESK_OSD_OP_MASKTRUNC: return "masktrunc";
    case VESK_OSD_OP_SPARSE_READ: return "sparse-read";
    case VESK_OSD_OP_NOTIFY: return "notify";
    case VESK_OSD_OP_NOTIFY_ACK: return "notify-ack";
    case VESK_OSD_OP_ASSERT_VER: return "assert-version";
    case VESK_OSD_OP_LIST_WATCHERS: return "list-watchers";
    case VESK_OSD_OP_LIST_SNAPS: return "list-snaps";
    case VESK_OSD_OP_SYNC_READ: return "sync_read";
    case VESK_OSD_OP_OMAPGETKEYS: return "omap-get-keys";
    case VESK_OSD_OP_OMAPGETVALS: return "omap-get-vals";
    case VESK_OSD_OP_OMAPGETHEADER: return "omap-get-header";
    case VESK_OSD_OP_OMAPGETVALSBYKEYS: return "omap-get-vals-by-keys";
    case VESK_OSD_OP_OMAP_CMP: return "omap-cmp";
    case VESK_OSD_OP_CMPEXT: return "cmpext";
    case VESK_OSD_OP_WRITE: return "write";
    case VESK_OSD_OP_WRITEFULL: return "writefull";
    case VESK_OSD_OP_TRUNCATE: return "truncate";
    case VESK_OSD_OP_ZERO: return "zero";
    case VESK_OSD_OP_DELETE: return "delete";
    case VESK_OSD_OP_APPEND: return "append";
    case VESK_OSD_OP_CREATE: return "create";
    case VESK_OSD_OP_ROLLBACK: return "rollback";
    case VESK_OSD_OP_WATCH: return "watch";
    case VESK_OSD_OP_OMAPSETVALS: return "omap-set-vals";
    case VESK_OSD_OP_OMAPSETHEADER: return "omap-set-header";
    case VESK_OSD_OP_OMAPCLEAR: return "omap-clear";
    case VESK_OSD_OP_OMAPRMKEYS: return "omap-rm-keys";
    case VESK_OSD_OP_SETALLOCHINT: return "set-alloc-hint";
    case VESK_OSD_OP_WRITESAME: return "write-same";
    case VESK_OSD_OP_GETXATTR: return "getxattr";
    case VESK_OSD_OP_GETXATTRS: return "getxattrs";
    case VESK_OSD_OP_CMPXATTR: return "cmpxattr";
    case VESK_OSD_OP_SETXATTR: return "setxattr";
    case VESK_OSD_OP_RESETXATTRS: return "resetxattrs";
    case VESK_OSD_OP_RMXATTR: return "rmxattr";
    case VESK_OSD_OP_CALL: return "call";
    case VESK_OSD_OP_PGNLS: return "pgnls";
    case VESK_OSD_OP_PGNLS_FILTER: return "pgnls-filter";
    case VESK_OSD_OP_SCRUBLS: return "scrubls";
    // A non-null fallback lets a caller stream the result unchecked, even for a code it does not
    // know.
    default: return "???";
  }
}

namespace {

struct flag_name {
  uint32_t bit;
  const char* name;
};

// Names come out in table order, not bit order. With a table that names 0x1 "a" and 0x2 "b", flags
// 0x13 give "a+b+0x10"; flags of 0 give an empty string.
std::string flag_string(uint32_t flags, const flag_name* names, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (flags & names[i].bit) {
      if (!out.empty()) out += '+';
      out += names[i].name;
      // Clearing each named bit leaves only the unnamed ones for the hex part below. flags is a
      // by-value copy, so the caller's word is unchanged.
      flags &= ~names[i].bit;
    }
  }
  if (flags) {
    if (!out.empty()) out += '+';
    out += fmt::format("{:#x}", flags);
  }
  return out;
}

// The order here fixes the order in the printed text. A flag without an entry still shows up, as
// part of the hex remainder.
constexpr flag_name op_flag_names[] = {
    {VESK_OSD_OP_FLAG_EXCL, "excl"},
    {VESK_OSD_OP_FLAG_FAILOK, "failok"},
    {VESK_OSD_OP_FLAG_FADVISE_RANDOM, "fadvise_random"},
    {VESK_OSD_OP_FLAG_FADVISE_SEQUENTIAL, "fadvise_sequential"},
    {VESK_OSD_OP_FLAG_FADVISE_WILLNEED, "fadvise_willneed"},
    {VESK_OSD_OP_FLAG_FADVISE_DONTNEED, "fadvise_dontneed"},
    {VESK_OSD_OP_FLAG_FADVISE_NOCACHE, "fadvise_nocache"},
};

}  // namespace

// The table's size is taken from the array itself, so adding an entry needs no change here.
std::string vesk_osd_op_flag_string(uint32_t flags) {
  return flag_string(flags, op_flag_names, std::size(op_flag_names));
}

// The OSDOp printer puts this after the op's own name, which is why a watch registration reads
// "watch watch".
const char* vesk_osd_watch_op_name(int op) noexcept {
  switch (op) {
    case VESK_OSD_WATCH_OP_UNWATCH: return "unwatch";
    case VESK_OSD_WATCH_OP_WATCH: return "watch";
    case VESK_OSD_WATCH_OP_RECONNECT: return "reconnect";
    case VESK_OSD_WATCH_OP_PING: return "ping";
    default: return "???";
  }
}

const char* vesk_watch_event_name(int e) noexcept {
  switch (e) {
    case VESK_WATCH_EVENT_NOTIFY: return "notify";
    case VESK_WATCH_EVENT_NOTIFY_COMPLETE: return "notify_complete";
    case VESK_WATCH_EVENT_DISCONNECT: return "disconnect";
    default: return "???";
  }
}

