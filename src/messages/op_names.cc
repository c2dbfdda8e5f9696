/*
 * Turns operation codes and request flags into the texts that log lines print. The two code
 * lookups return string literals, so a caller has nothing to free. The flag text is built bit by
 * bit, with each set bit looked up in a constant table. Nothing is shared between calls except
 * constants.
 */
#include "messages/op_names.h"

#include <fmt/format.h>

#include "include/osd_ops.h"

const char* vesk_pool_op_name(int op) noexcept {
  switch (op) {
    case POOL_OP_CREATE:
      return "create";
    case POOL_OP_DELETE:
      return "delete";
    case POOL_OP_CREATE_SNAP:
      return "create_snap";
    case POOL_OP_DELETE_SNAP:
      return "delete_snap";
    case POOL_OP_CREATE_UNMANAGED_SNAP:
      return "create_unmanaged_snap";
    case POOL_OP_DELETE_UNMANAGED_SNAP:
      return "delete_unmanaged_snap";
  }
  return "???";
}

const char* vesk_osd_backoff_op_name(int op) noexcept {
  switch (op) {
    case VESK_OSD_BACKOFF_OP_BLOCK:
      return "block";
    case VESK_OSD_BACKOFF_OP_ACK_BLOCK:
      return "ack-block";
    case VESK_OSD_BACKOFF_OP_UNBLOCK:
      return "unblock";
  }
  return "???";
}

namespace {
// Names of the request flag bits this layer knows; others print as numbers.
struct flag_name {
  unsigned bit;
  const char* name;
};
// The lookup compares whole values, so an entry must hold exactly one bit; a mask of two bits
// would never match. The order here has no effect on the output.
constexpr flag_name flag_names[] = {
    {VESK_OSD_FLAG_ACK, "ack"},
    {VESK_OSD_FLAG_ONNVRAM, "onnvram"},
    {VESK_OSD_FLAG_ONDISK, "ondisk"},
    {VESK_OSD_FLAG_RETRY, "retry"},
    {VESK_OSD_FLAG_READ, "read"},
    {VESK_OSD_FLAG_WRITE, "write"},
    {VESK_OSD_FLAG_ORDERSNAP, "ordersnap"},
    {VESK_OSD_FLAG_BALANCE_READS, "read_any_replica"},
    {VESK_OSD_FLAG_PGOP, "pgop"},
    {VESK_OSD_FLAG_LOCALIZE_READS, "read_nearest_replica"},
    {VESK_OSD_FLAG_RWORDERED, "rw_ordered"},
    {VESK_OSD_FLAG_IGNORE_CACHE, "ignore_cache"},
    {VESK_OSD_FLAG_SKIPRWLOCKS, "skip_rw_locks"},
    {VESK_OSD_FLAG_IGNORE_OVERLAY, "ignore_overlay"},
    {0x200000, "redirected"},
    {VESK_OSD_FLAG_KNOWN_REDIR, "known_redirect"},
    {VESK_OSD_FLAG_FULL_TRY, "full_ok"},
    {VESK_OSD_FLAG_FULL_FORCE, "full_forced"},
    {VESK_OSD_FLAG_IGNORE_REDIRECT, "ignore_redirect"},
    {VESK_OSD_FLAG_RETURNVEC, "return_vector"},
};

// Returns null for a bit without an entry, which tells the caller to print the number instead.
const char* flag_text(unsigned bit) noexcept {
  for (const auto& f : flag_names) {
    if (f.bit == bit) return f.name;
  }
  return nullptr;
}
}  // namespace

// For example, 0x200000 has only bit 21 set and gives "redirected". With bit 31 set as well, and
// no table entry for it, the result is "redirected+0x80000000".
std::string vesk_osd_flag_string(std::uint32_t flags) {
  std::string s;
  for (unsigned bit = 0; bit < 32; ++bit) {
    unsigned f = 1u << bit;
    if (!(flags & f)) continue;
    if (!s.empty()) s += '+';
    if (const char* name = flag_text(f)) {
      s += name;
    } else {
      s += fmt::format("{:#x}", f);
    }
  }
  return s;
}
