// The object class "fifo": the FIFO's metadata object and its part objects,
// kept inside the OSDs.
#pragma once

#include <cstdint>

#include "objclass/objclass.h"

namespace talvo::cls::fifo {

// Bytes a part counts for its header and for each entry besides the entry's
// own bytes. A part of max_part_size holds
// (max_part_size - part_header_size) / (length + part_entry_overhead) entries
// of one length. These are accounting charges reported by "get_meta", not
// sizes of stored bytes.
inline constexpr std::uint32_t part_header_size = 512;
inline constexpr std::uint32_t part_entry_overhead = 64;

struct class_options {
  // Most entries one "part_list" call returns, whatever count it asks for; the
  // reply says when more follow. The daemon sets it from its configuration
  // ("osd_fifo_max_list_entries").
  std::uint32_t max_list_entries = 512;
};

// Registers the methods of class "fifo" into registry: create_meta,
// get_meta, update_meta, init_part, push_part, trim_part, part_list and
// get_part_info. Returns 0; -EINVAL for a listing cap of 0; or the first
// registration error (-EEXIST when the class is already registered).
int register_class(vesk::objclass::class_registry& registry, const class_options& options = {});

}  // namespace talvo::cls::fifo
