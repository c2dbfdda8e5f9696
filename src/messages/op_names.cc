#include "messages/op_names.h"

#include <fmt/format.h>

// Weak until the OSD protocol constants of the records layer carry the same
// functions; theirs take precedence at link time.
#define VESK_NAMES_WEAK __attribute__((weak))

VESK_NAMES_WEAK const char* vesk_pool_op_name(int op) noexcept {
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

VESK_NAMES_WEAK const char* vesk_osd_backoff_op_name(int op) noexcept {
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
constexpr flag_name flag_names[] = {
    {0x1, "ack"},
    {0x2, "onnvram"},
    {0x4, "ondisk"},
    {0x8, "retry"},
    {0x10, "read"},
    {0x20, "write"},
    {0x100, "read_any_replica"},
    {0x400, "pgop"},
    {0x2000, "read_nearest_replica"},
    {0x4000, "rw_ordered"},
    {0x8000, "ignore_cache"},
    {0x20000, "ignore_overlay"},
    {0x200000, "redirected"},
    {0x800000, "full_ok"},
    {0x1000000, "full_forced"},
};

const char* flag_text(unsigned bit) noexcept {
  for (const auto& f : flag_names) {
    if (f.bit == bit) return f.name;
  }
  return nullptr;
}
}  // namespace

VESK_NAMES_WEAK std::string vesk_osd_flag_string(std::uint32_t flags) {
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
