// Records of the legacy client interface that the engine fills: listing
// entries and scrub-inconsistency reports.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "include/buffer.h"

namespace libtalvo {

using snap_t = uint64_t;

// One listed object: namespace, name, locator key (empty when none).
struct ListObjectImpl {
  std::string nspace;
  std::string oid;
  std::string locator;

  friend bool operator==(const ListObjectImpl&, const ListObjectImpl&) = default;
};

// nspace "/" (when not empty), oid, "@" locator (when not empty), each
// escaped (common/escaped.h): they come from an OSD's listing.
std::ostream& operator<<(std::ostream& out, const ListObjectImpl& l);

// An object (and snapshot) named in a scrub report.
struct object_id_t {
  std::string name;
  std::string nspace;
  std::string locator;
  snap_t snap = 0;

  friend bool operator==(const object_id_t&, const object_id_t&) = default;
  friend auto operator<=>(const object_id_t&, const object_id_t&) = default;
};

// One copy of an object: the OSD that holds it and, on erasure-coded pools,
// the shard (-1 elsewhere). Eight bytes.
struct osd_shard_t {
  int32_t osd = -1;
  int8_t shard = -1;

  friend bool operator==(const osd_shard_t&, const osd_shard_t&) = default;
  friend auto operator<=>(const osd_shard_t&, const osd_shard_t&) = default;
};

// What scrub found about one copy. errors is a bit set of the cluster's
// per-copy error kinds.
struct shard_info_t {
  uint64_t errors = 0;
  std::map<std::string, vesk::buffer::list> attrs;
  uint64_t size = 0;
  std::optional<uint32_t> data_digest;
  std::optional<uint32_t> omap_digest;
  bool primary = false;

  friend bool operator==(const shard_info_t&, const shard_info_t&) = default;
};

// An object whose copies disagree: errors (the object-level error bits), the
// object, its version, the report of each copy, and union_errors (the union
// of the copies' error bits).
struct inconsistent_obj_t {
  uint64_t errors = 0;
  object_id_t object;
  uint64_t version = 0;
  std::map<osd_shard_t, shard_info_t> shards;
  uint64_t union_errors = 0;

  friend bool operator==(const inconsistent_obj_t&, const inconsistent_obj_t&) = default;
};

// An object whose snapshot set is inconsistent: the error bits, the object,
// its clones, the clones that are missing, and the raw snapshot set.
struct inconsistent_snapset_t {
  uint64_t errors = 0;
  object_id_t object;
  std::vector<snap_t> clones;
  std::vector<snap_t> missing;
  vesk::buffer::list ss_bl;

  friend bool operator==(const inconsistent_snapset_t&, const inconsistent_snapset_t&) = default;
};

}  // namespace libtalvo
