// The placement hierarchy record: tunables, buckets and rules. Devices (OSDs)
// are the leaves, with ids 0 .. max_devices - 1; buckets have negative ids.
// A rule names a root bucket, the bucket type whose members must differ
// between the replicas of one group (the failure domain), and its mode.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

// The empty slot of a positional (erasure-coded) placement.
inline constexpr int32_t CRUSH_ITEM_NONE = 0x7fffffff;

// Rule modes: replicas in ranked order, or fixed positions whose empty slots
// stay in place.
inline constexpr uint8_t CRUSH_RULE_FIRSTN = 1;
inline constexpr uint8_t CRUSH_RULE_INDEP = 2;

struct crush_bucket {
  int32_t id = 0;
  int32_t type = 0;
  // Total weight of the items (16.16 fixed point); computed.
  uint32_t weight = 0;
  std::vector<int32_t> items;
  // One per item, 16.16 fixed point; for child buckets it is their weight.
  std::vector<uint32_t> item_weights;
};

struct crush_rule {
  int32_t root = 0;
  int32_t failure_domain_type = 0;
  uint8_t mode = CRUSH_RULE_FIRSTN;
};

struct crush_map {
  // Tunables, in this order.
  uint32_t choose_local_tries = 0;
  uint32_t choose_local_fallback_tries = 0;
  uint32_t choose_total_tries = 0;
  uint32_t chooseleaf_descend_once = 0;
  uint8_t chooseleaf_vary_r = 0;
  uint8_t chooseleaf_stable = 0;
  uint8_t straw_calc_version = 0;
  uint32_t allowed_bucket_algs = 0;

  int32_t max_devices = 0;
  std::map<int32_t, crush_bucket> buckets;
  std::map<int32_t, crush_rule> rules;
};

// Per-bucket weight overrides, as C arrays owned by their holder and released
// with free().
struct crush_weight_set {
  uint32_t* weights;
  uint32_t size;
};
struct crush_choose_arg {
  int32_t* ids;
  uint32_t ids_size;
  crush_weight_set* weight_set;
  uint32_t weight_set_positions;
};
struct crush_choose_arg_map {
  crush_choose_arg* args;
  uint32_t size;
};

// Returns a new empty record (tunables zero), or null when out of memory.
crush_map* crush_create() noexcept;
// Releases a record from crush_create; null is ignored.
void crush_destroy(crush_map* map) noexcept;

// A well-mixed 32-bit hash of two and three values; the placement depends on
// it bit for bit.
uint32_t crush_hash32_2(uint32_t a, uint32_t b) noexcept;
uint32_t crush_hash32_3(uint32_t a, uint32_t b, uint32_t c) noexcept;
