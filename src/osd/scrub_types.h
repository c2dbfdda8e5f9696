// Wire forms of the scrub listing: its argument, its reply, and the two kinds
// of report it carries (one encoded report per buffer of the reply).
#pragma once

#include <cstdint>
#include <vector>

#include "include/buffer.h"
#include "include/talvo_types.h"

// scrub_ls_arg_t := versioned struct v1, compat 1:
//    u32 interval, u32 get_snapsets (0 objects, 1 snapshot sets),
//    object_id_t start_after (string name, string nspace, string locator,
//    u64 snap), u64 max_return
struct scrub_ls_arg_t {
  uint32_t interval = 0;
  uint32_t get_snapsets = 0;
  libtalvo::object_id_t start_after;
  uint64_t max_return = 0;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const scrub_ls_arg_t&, const scrub_ls_arg_t&) = default;
};

// scrub_ls_result_t := versioned struct v1, compat 1:
//    u32 interval, u32 count, count buffers (u32 length + bytes)
struct scrub_ls_result_t {
  uint32_t interval = 0;
  std::vector<vesk::buffer::list> vals;

  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);

  friend bool operator==(const scrub_ls_result_t&, const scrub_ls_result_t&) = default;
};

// inconsistent_obj_wrapper := versioned struct v1, compat 1:
//    u64 errors, object_id_t object, u64 version,
//    u32 count, count (i32 osd, i8 shard, shard_info),
//    u64 union_errors
// shard_info := versioned struct v1, compat 1:
//    u64 errors, u32 count + (string, buffer) attrs, u64 size,
//    optional u32 data_digest, optional u32 omap_digest, u8 primary
struct inconsistent_obj_wrapper : libtalvo::inconsistent_obj_t {
  void encode(vesk::buffer::list& bl) const;
  // Replaces every field; a repeated copy keeps its first report.
  void decode(vesk::buffer::list::const_iterator& bl);
};

// inconsistent_snapset_wrapper := versioned struct v1, compat 1:
//    u64 errors, object_id_t object, u32 count + u64 clones,
//    u32 count + u64 missing, buffer ss_bl (u32 length + bytes)
struct inconsistent_snapset_wrapper : libtalvo::inconsistent_snapset_t {
  void encode(vesk::buffer::list& bl) const;
  void decode(vesk::buffer::list::const_iterator& bl);
};
