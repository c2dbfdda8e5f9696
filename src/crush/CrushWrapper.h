// The placement hierarchy with its names, and the weighted choice of OSDs for
// a placement group.
//
// The choice ranks every device under the rule's root by a weighted hash draw
// of (input, device) and takes the best ones, at most one per failure-domain
// bucket. A device's rank does not depend on the other devices, so taking one
// device away only changes the groups that had chosen it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crush/crush.h"
#include "include/buffer.h"

namespace vesk::common {
class VeskContext;
}  // namespace vesk::common

class CrushWrapper {
 public:
  // Type, bucket and device names; rule names.
  std::map<int32_t, std::string> type_map;
  std::map<int32_t, std::string> name_map;
  std::map<int32_t, std::string> rule_name_map;
  // Device classes: device id -> class id, class id -> name.
  std::map<int32_t, int32_t> class_map;
  std::map<int32_t, std::string> class_name;
  // Weight overrides by id; their arrays belong to this wrapper.
  std::map<int64_t, crush_choose_arg_map> choose_args;
  crush_map* crush = nullptr;
  // Whether the reverse name table and the rule tables are current.
  bool have_rmaps = false;

  // An empty wrapper with no record; create() makes one.
  CrushWrapper() = default;
  CrushWrapper(const CrushWrapper&) = delete;
  CrushWrapper& operator=(const CrushWrapper&) = delete;
  // Frees the record, then every choose-args array, then the tables.
  ~CrushWrapper();

  // Replaces the record by a new empty one with the default tunables.
  void create();

  // ---- building (not for maps shared with readers) ----
  void set_type_name(int32_t type, std::string name);
  // Returns the id of the named type, or -1.
  int32_t get_type_id(std::string_view name) const;
  // Returns the id of the named bucket or device, or CRUSH_ITEM_NONE.
  int32_t get_item_id(std::string_view name) const;
  // Adds an empty bucket of the given type and returns its id.
  // Returns -EINVAL for an unknown type or a name in use.
  int add_bucket(int32_t type, std::string name, int32_t* id);
  // Places device id (weight 16.16) under the buckets named by loc (type name
  // -> bucket name), creating missing buckets and linking each to the next
  // higher type of loc. Returns 0, or -EINVAL (bad id, unknown type, device
  // or bucket already placed elsewhere), -EEXIST (name in use).
  int insert_item(int32_t id, uint32_t weight, std::string name,
                  const std::multimap<std::string, std::string>& loc);
  // Adds rule ruleno: devices under root_name, one per bucket of type
  // failure_domain (type 0 = each device), in mode CRUSH_RULE_FIRSTN or
  // CRUSH_RULE_INDEP. Returns 0 or -EINVAL / -ENOENT.
  int add_simple_rule(int32_t ruleno, std::string name, std::string_view root_name,
                      std::string_view failure_domain, uint8_t mode);
  // Recomputes bucket weights and the per-rule device tables; call after
  // building. Throws buffer::malformed_input on an inconsistent hierarchy
  // (an item in two buckets, a cycle, a missing item or root).
  void finalize();

  // ---- queries ----
  bool rule_exists(int32_t ruleno) const;
  int32_t get_max_devices() const { return crush ? crush->max_devices : 0; }
  // Returns the parent bucket of item, or 0 when it has none.
  int32_t get_parent(int32_t item) const;
  // Returns the weight of device id in its bucket (16.16), 0 when unplaced.
  uint32_t get_device_weight(int32_t id) const;

  // Chooses up to maxout devices for input x by rule ruleno into out.
  // weight: per device id, the in-weight (16.16; missing entries count 0);
  // avail: when given, per device id whether it may be chosen now.
  // FIRSTN: the best-ranked available devices, in rank order, fewer when the
  // rule runs out of failure domains. INDEP: the devices ranked for the
  // in-weights alone keep their positions when available; each other slot
  // takes the next-ranked available device, or CRUSH_ITEM_NONE.
  void do_rule(int32_t ruleno, uint32_t x, std::vector<int>& out, int maxout,
               const std::vector<uint32_t>& weight,
               const std::vector<bool>* avail = nullptr) const;

  // Returns the type id of the lowest bucket that contains device id and is
  // named in loc (type name -> bucket name): smaller is nearer. Negative
  // (-ENOENT) when no bucket of loc contains the device.
  int get_common_ancestor_distance(vesk::common::VeskContext* cct, int32_t id,
                                   const std::multimap<std::string, std::string>& loc) const;

  // crush := versioned struct v1, compat 1:
  //    tunables: u32 local tries, u32 local fallback tries, u32 total tries,
  //              u32 descend once, u8 vary r, u8 stable, u8 straw version,
  //              u32 allowed bucket algorithms
  //    i32 max_devices
  //    u32 n, n times (i32 id, i32 type, u32 m, m times (i32 item, u32 weight))
  //    u32 n, n times (i32 ruleno, i32 root, i32 failure domain type, u8 mode)
  //    type names, item names, rule names: each u32 n, n times (i32, string)
  void encode(vesk::buffer::list& bl) const;
  // Replaces the hierarchy. Throws buffer errors on malformed input; the
  // wrapper is unchanged then.
  void decode(vesk::buffer::list::const_iterator& p);

  // Upper bound of device ids that a decoded hierarchy may use.
  static constexpr int32_t max_devices_limit = 1 << 16;
  // Upper bounds of the rules and of the devices under all rules' roots
  // (counted once per rule), so that a hostile hierarchy cannot make the
  // derived tables huge.
  static constexpr std::size_t max_rules = 64;
  static constexpr std::size_t max_leaves = 1 << 20;

 private:
  struct leaf_t {
    int32_t id;
    uint32_t weight;
    int32_t domain;
  };
  void release_choose_args() noexcept;
  void rebuild_caches();

  // Derived by finalize().
  std::map<int32_t, int32_t> parent;              // item -> bucket
  std::map<int32_t, std::vector<leaf_t>> leaves;  // rule -> devices under its root
  std::map<std::string, int32_t, std::less<>> name_rmap;
};
