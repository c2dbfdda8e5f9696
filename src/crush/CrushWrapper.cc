/*
 * Builds, serialises and queries the device tree behind placement. Edits change only the record
 * and the name tables; the parent links, the per-rule device lists and the summed bucket weights
 * are derived from them in one pass that also validates the tree. Both finalize() and decode() run
 * that pass, and queries such as do_rule() read its results, so finalize() has to follow the last
 * edit. Nothing here takes a lock, so a map must not be edited while other threads read it.
 */
#include "crush/CrushWrapper.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include <boost/container/small_vector.hpp>

#include "include/encoding.h"
#include "include/vesk_assert.h"

CrushWrapper::~CrushWrapper() {
  if (crush) crush_destroy(crush);
  release_choose_args();
}

// Frees from the inside out, because each level holds the pointers needed to reach the next.
// Clearing the map at the end lets create() and later the destructor both call this without
// freeing an array twice.
void CrushWrapper::release_choose_args() noexcept {
  for (auto& [id, m] : choose_args) {
    if (m.args) {
      for (uint32_t i = 0; i < m.size; ++i) {
        crush_choose_arg& a = m.args[i];
        if (a.weight_set) {
          for (uint32_t j = 0; j < a.weight_set_positions; ++j) {
            std::free(a.weight_set[j].weights);
          }
          std::free(a.weight_set);
        }
        std::free(a.ids);
      }
      std::free(m.args);
    }
  }
  choose_args.clear();
}

void CrushWrapper::create() {
  if (crush) crush_destroy(crush);
  crush = crush_create();
  release_choose_args();
  vesk_assert(crush);
  have_rmaps = false;
  // The tunables are stored and encoded with the record, but do_rule() reads none of them, so
  // changing one does not move a placement.
  crush->choose_local_tries = 0;
  crush->choose_local_fallback_tries = 0;
  crush->choose_total_tries = 50;
  crush->chooseleaf_descend_once = 1;
  crush->chooseleaf_vary_r = 1;
  crush->chooseleaf_stable = 1;
  crush->straw_calc_version = 1;
  crush->allowed_bucket_algs = (1 << 1) | (1 << 2) | (1 << 4) | (1 << 5);
}

void CrushWrapper::set_type_name(int32_t type, std::string name) {
  type_map[type] = std::move(name);
}

int32_t CrushWrapper::get_type_id(std::string_view name) const {
  for (const auto& [id, n] : type_map) {
    if (n == name) return id;
  }
  return -1;
}

// Scans name_map instead of name_rmap, so it also sees names added since the last rebuild. If two
// ids share a name, the lowest id wins, as it does in name_rmap.
int32_t CrushWrapper::get_item_id(std::string_view name) const {
  for (const auto& [id, n] : name_map) {
    if (n == name) return id;
  }
  return CRUSH_ITEM_NONE;
}

int CrushWrapper::add_bucket(int32_t type, std::string name, int32_t* id) {
  vesk_assert(crush);
  if (type <= 0 || !type_map.contains(type)) return -EINVAL;
  if (get_item_id(name) != CRUSH_ITEM_NONE) return -EINVAL;
  // Bucket ids grow downwards, and the first key of the ordered map is the lowest. With buckets -1
  // and -2 present, the new one is -3.
  int32_t nid = crush->buckets.empty() ? -1 : crush->buckets.begin()->first - 1;
  crush_bucket& b = crush->buckets[nid];
  b.id = nid;
  b.type = type;
  name_map[nid] = std::move(name);
  have_rmaps = false;
  if (id) *id = nid;
  return 0;
}

int CrushWrapper::insert_item(int32_t id, uint32_t weight, std::string name,
                              const std::multimap<std::string, std::string>& loc) {
  vesk_assert(crush);
  if (id < 0 || id >= max_devices_limit) return -EINVAL;
  for (const auto& [bid, b] : crush->buckets) {
    if (std::find(b.items.begin(), b.items.end(), id) != b.items.end()) return -EINVAL;
  }
  if (int32_t other = get_item_id(name); other != CRUSH_ITEM_NONE && other != id) return -EEXIST;
  // The buckets of loc, lowest type first.
  std::map<int32_t, std::string> chain;
  // Keying by type id makes the walk below climb from the lowest level, whatever the order in loc.
  // If loc gives one type twice, the later entry wins. The test refuses unknown types (-1) and
  // also type 0, which is the level of the devices themselves.
  for (const auto& [tname, bname] : loc) {
    int32_t t = get_type_id(tname);
    if (t <= 0) return -EINVAL;
    chain[t] = bname;
  }
  name_map[id] = std::move(name);
  crush->max_devices = std::max(crush->max_devices, id + 1);
  int32_t child = id;
  uint32_t child_weight = weight;
  // Climbs until it meets a bucket that already exists. With host h1 new and root default present,
  // the device goes into h1, h1 goes into default, and the walk stops. If every bucket is new, the
  // topmost one is left without a parent.
  for (const auto& [t, bname] : chain) {
    int32_t bid = get_item_id(bname);
    bool existed = bid != CRUSH_ITEM_NONE;
    if (!existed) {
      if (int r = add_bucket(t, bname, &bid); r < 0) return r;
    } else if (bid >= 0 || crush->buckets.at(bid).type != t) {
      return -EINVAL;
    }
    crush_bucket& b = crush->buckets.at(bid);
    if (std::find(b.items.begin(), b.items.end(), child) == b.items.end()) {
      b.items.push_back(child);
      // For a child bucket this value is provisional: rebuild_caches() overwrites it with the
      // bucket's summed weight.
      b.item_weights.push_back(child_weight);
    }
    if (existed) break;  // the rest of the chain is already linked
    child = bid;
  }
  have_rmaps = false;
  return 0;
}

int CrushWrapper::add_simple_rule(int32_t ruleno, std::string name, std::string_view root_name,
                                  std::string_view failure_domain, uint8_t mode) {
  vesk_assert(crush);
  int32_t root = get_item_id(root_name);
  if (root == CRUSH_ITEM_NONE || root >= 0) return -ENOENT;
  // An empty name selects type 0, where each device is its own domain. An unknown name yields -1
  // and is refused below.
  int32_t t = failure_domain.empty() ? 0 : get_type_id(failure_domain);
  if (t < 0) return -EINVAL;
  if (mode != CRUSH_RULE_FIRSTN && mode != CRUSH_RULE_INDEP) return -EINVAL;
  crush->rules[ruleno] = crush_rule{root, t, mode};
  rule_name_map[ruleno] = std::move(name);
  have_rmaps = false;
  return 0;
}

void CrushWrapper::finalize() {
  vesk_assert(crush);
  rebuild_caches();
}

// The parent, leaves and name_rmap tables are built in locals and swapped in after the last check,
// so a throw keeps the previous ones; bucket weights are written straight into the record. The
// order matters: parent links feed the depth walk, and depth decides the order in which weights
// are summed.
void CrushWrapper::rebuild_caches() {
  std::map<int32_t, int32_t> np;
  auto bad = [](const char* what) { throw vesk::buffer::malformed_input(what); };
  for (const auto& [bid, b] : crush->buckets) {
    if (bid >= 0 || b.id != bid) bad("crush: bad bucket id");
    if (b.items.size() != b.item_weights.size()) bad("crush: bucket weights");
    for (int32_t item : b.items) {
      // Device ids must lie below max_devices and negative items must be known buckets. The later
      // at() lookups of child buckets rely on this.
      if (item >= 0 ? item >= crush->max_devices : !crush->buckets.contains(item)) {
        bad("crush: bucket item does not exist");
      }
      if (!np.emplace(item, bid).second) bad("crush: item in two buckets");
    }
  }
  // Depth of every bucket below its root, memoised; a chain longer than the
  // number of buckets is a cycle.
  std::map<int32_t, int> depth;
  for (const auto& [bid, b] : crush->buckets) {
    std::vector<int32_t> path;
    int32_t at = bid;
    int base = -1;
    while (true) {
      if (auto d = depth.find(at); d != depth.end()) {
        base = d->second;
        break;
      }
      path.push_back(at);
      // With -1 and -2 inside each other, the path becomes -2, -1, -2. Its length 3 exceeds the 2
      // buckets, so the climb ends here instead of looping.
      if (path.size() > crush->buckets.size()) bad("crush: cycle in the hierarchy");
      auto p = np.find(at);
      if (p == np.end()) break;
      at = p->second;
    }
    // Numbers the path from the top down. For -2 inside -1 the path is -2, -1, so -1 gets depth 0
    // and -2 gets depth 1. If the climb stopped at a bucket of known depth, counting continues
    // from there.
    for (auto it = path.rbegin(); it != path.rend(); ++it) depth[*it] = ++base;
  }
  // Bucket weights, children (deeper) before parents.
  std::vector<std::pair<int, int32_t>> by_depth;
  // The depth is negated so that an ascending sort puts the deepest buckets first; a parent then
  // reads child weights that are already final.
  for (const auto& [bid, d] : depth) by_depth.emplace_back(-d, bid);
  std::sort(by_depth.begin(), by_depth.end());
  for (const auto& [d, bid] : by_depth) {
    crush_bucket& b = crush->buckets.at(bid);
    uint64_t sum = 0;
    for (std::size_t i = 0; i < b.items.size(); ++i) {
      if (b.items[i] < 0) b.item_weights[i] = crush->buckets.at(b.items[i]).weight;
      sum += b.item_weights[i];
    }
    // The 64-bit sum is capped, so a total beyond 32 bits saturates instead of wrapping to a small
    // weight.
    b.weight = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  }
  // Devices under each rule's root, with their failure-domain bucket.
  std::map<int32_t, std::vector<leaf_t>> nl;
  if (crush->rules.size() > max_rules) bad("crush: too many rules");
  std::size_t total_leaves = 0;
  for (const auto& [ruleno, r] : crush->rules) {
    // The failure-domain bucket of each bucket under the root, top down.
    std::map<int32_t, int32_t> domain_of;
    auto rb = crush->buckets.find(r.root);
    if (rb == crush->buckets.end()) bad("crush: rule root does not exist");
    if (r.mode != CRUSH_RULE_FIRSTN && r.mode != CRUSH_RULE_INDEP) bad("crush: rule mode");
    std::vector<leaf_t>& out = nl[ruleno];
    int32_t root_domain = CRUSH_ITEM_NONE;
    // The root may itself be a failure-domain bucket or lie inside one. All its devices then share
    // that domain, and the rule can choose only one of them.
    for (int32_t at = r.root;;) {
      if (crush->buckets.at(at).type == r.failure_domain_type) {
        root_domain = at;
        break;
      }
      auto p = np.find(at);
      if (p == np.end()) break;
      at = p->second;
    }
    domain_of[r.root] = root_domain;
    std::vector<int32_t> stack{r.root};
    while (!stack.empty()) {
      const int32_t bid = stack.back();
      const crush_bucket& b = crush->buckets.at(bid);
      const int32_t dom = domain_of.at(bid);
      stack.pop_back();
      for (std::size_t i = 0; i < b.items.size(); ++i) {
        int32_t item = b.items[i];
        if (item < 0) {
          const bool is_domain = crush->buckets.at(item).type == r.failure_domain_type;
          // The first matching bucket on the way down counts for everything below it. Devices with
          // no such bucket above them keep CRUSH_ITEM_NONE, which do_rule() treats as conflicting
          // with nothing.
          domain_of[item] = dom == CRUSH_ITEM_NONE && is_domain ? item : dom;
          stack.push_back(item);
          continue;
        }
        // The count runs across rules: two rules over the same 1000 devices add up to 2000.
        if (++total_leaves > max_leaves) bad("crush: hierarchy too large");
        out.push_back(leaf_t{item, b.item_weights[i], r.failure_domain_type > 0 ? dom : item});
      }
    }
    std::sort(out.begin(), out.end(), [](const leaf_t& a, const leaf_t& b) { return a.id < b.id; });
  }
  std::map<std::string, int32_t, std::less<>> nr;
  for (const auto& [id, n] : name_map) nr.emplace(n, id);
  parent.swap(np);
  leaves.swap(nl);
  name_rmap.swap(nr);
  have_rmaps = true;
}

bool CrushWrapper::rule_exists(int32_t ruleno) const {
  return crush && crush->rules.contains(ruleno);
}

// The result 0 cannot be mistaken for a parent, because bucket ids are negative.
int32_t CrushWrapper::get_parent(int32_t item) const {
  auto p = parent.find(item);
  return p == parent.end() ? 0 : p->second;
}

uint32_t CrushWrapper::get_device_weight(int32_t id) const {
  auto p = parent.find(id);
  if (p == parent.end()) return 0;
  const crush_bucket& b = crush->buckets.at(p->second);
  for (std::size_t i = 0; i < b.items.size(); ++i) {
    if (b.items[i] == id) return b.item_weights[i];
  }
  return 0;
}

// Drops devices without weight, hashes the rest, turns the hashes into weighted scores if the
// weights differ, then picks by mode. A rule missing from the derived tables or a maxout of 0
// gives an empty out, in INDEP mode too. The result depends only on the arguments and the map, so
// equal inputs give equal placements.
void CrushWrapper::do_rule(int32_t ruleno, uint32_t x, std::vector<int>& out, int maxout,
                           const std::vector<uint32_t>& weight,
                           const std::vector<bool>* avail) const {
  out.clear();
  auto lt = leaves.find(ruleno);
  if (lt == leaves.end() || maxout <= 0) return;
  const std::vector<leaf_t>& cand = lt->second;
  const uint8_t mode = crush->rules.at(ruleno).mode;

  // Weighted draw: ln(u) / w for a hash-uniform u in (0, 1]; the largest
  // wins, so a device is ranked first with probability proportional to its
  // weight. Devices of weight 0 never rank. When all weights are equal the
  // order is that of the hashes, and the logarithms are skipped. Scores are
  // kept as order-preserving unsigned keys; ties go to the lower id.
  struct ranked {
    uint64_t key;
    int32_t id;
    int32_t domain;
    bool usable;
  };
  // Filled in place: building each entry apart and copying it in costs more
  // than the hashing.
  boost::container::small_vector<ranked, 128> r(cand.size(), boost::container::default_init);
  boost::container::small_vector<uint64_t, 128> w(cand.size(), boost::container::default_init);
  std::size_t n = 0;
  bool uniform = true;
  for (const leaf_t& l : cand) {
    const uint32_t in = static_cast<std::size_t>(l.id) < weight.size() ? weight[l.id] : 0;
    if (in == 0 || l.weight == 0) continue;
    // Both factors are 16.16, so 1.0 times 1.0 is 0x10000 * 0x10000 = 2^32, which is 1.0 in the
    // product's format.
    const uint64_t lw = uint64_t(l.weight) * in;  // 32.32 fixed point
    if (n > 0 && lw != w[0]) uniform = false;
    w[n] = lw;
    ranked& e = r[n++];
    e.key = crush_hash32_3(x, static_cast<uint32_t>(l.id), static_cast<uint32_t>(ruleno));
    e.id = l.id;
    e.domain = l.domain;
    // Unlike a zero weight, being unavailable does not remove the device from the ranking: INDEP
    // has to know which slot it would hold.
    e.usable = !avail || (static_cast<std::size_t>(l.id) < avail->size() && (*avail)[l.id]);
  }
  // Entries from n on were never initialised, so they must go before anything compares them.
  r.resize(n);
  if (!uniform) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      // A hash giving u = 0.5 scores about -0.69 at weight 1 and -0.35 at weight 2, so the heavier
      // device ranks higher. Adding 1 to the hash keeps u above zero, where the logarithm is
      // finite.
      const double score =
          std::log((double(r[i].key) + 1.0) / 4294967296.0) / (double(w[i]) / 4294967296.0);
      // Non-positive doubles order inversely to their bit patterns.
      r[i].key = ~std::bit_cast<uint64_t>(score);
    }
  }
  auto better = [](const ranked& a, const ranked& b) {
    return a.key != b.key ? a.key > b.key : a.id < b.id;
  };

  boost::container::small_vector<int32_t, 16> used;
  auto domain_used = [](int32_t d, const auto& u) {
    return d != CRUSH_ITEM_NONE && std::find(u.begin(), u.end(), d) != u.end();
  };
  if (mode == CRUSH_RULE_FIRSTN && maxout <= 8) {
    // Repeated selection of the best remaining candidate: cheaper than a
    // sort for the few replicas usually wanted. Chosen entries are marked
    // by clearing usable.
    while (static_cast<int>(out.size()) < maxout) {
      ranked* best = nullptr;
      for (ranked& c : r) {
        if (!c.usable || (best && !better(c, *best))) continue;
        if (domain_used(c.domain, used)) continue;
        best = &c;
      }
      if (!best) break;
      best->usable = false;
      out.push_back(best->id);
      used.push_back(best->domain);
    }
    return;
  }
  // This order yields the same picks as the selection loop above, so going from 8 to 9 replicas
  // only appends a device.
  std::sort(r.begin(), r.end(), better);
  if (mode == CRUSH_RULE_FIRSTN) {
    for (const ranked& c : r) {
      if (static_cast<int>(out.size()) >= maxout) break;
      if (!c.usable || domain_used(c.domain, used)) continue;
      out.push_back(c.id);
      used.push_back(c.domain);
    }
    return;
  }
  // Positional: rank for the in-weights alone, then refill the slots whose
  // device may not be chosen now, keeping every other slot where it is.
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < r.size() && static_cast<int>(taken.size()) < maxout; ++i) {
    if (domain_used(r[i].domain, used)) continue;
    taken.push_back(i);
    used.push_back(r[i].domain);
  }
  boost::container::small_vector<int32_t, 16> kept_domains;
  // The domain of an unavailable device is not kept, so its slot may be refilled from the same
  // bucket.
  for (std::size_t i : taken) {
    if (r[i].usable) kept_domains.push_back(r[i].domain);
  }
  std::vector<bool> in_base(r.size(), false);
  for (std::size_t i : taken) in_base[i] = true;
  std::size_t next = 0;
  // Take A, B, C, D ranked in that order in separate domains, maxout 3 and B unavailable: the base
  // is A, B, C and the result A, D, C. Each slot pushes one entry, so out ends with exactly maxout
  // entries.
  for (int slot = 0; slot < maxout; ++slot) {
    if (slot < static_cast<int>(taken.size()) && r[taken[slot]].usable) {
      out.push_back(r[taken[slot]].id);
      continue;
    }
    int32_t pick = CRUSH_ITEM_NONE;
    // The position is shared by all slots, so no spare is used twice. A candidate passed over need
    // not be looked at again, because the set of kept domains only grows.
    for (; next < r.size(); ++next) {
      if (in_base[next] || !r[next].usable || domain_used(r[next].domain, kept_domains)) continue;
      pick = r[next].id;
      kept_domains.push_back(r[next].domain);
      ++next;
      break;
    }
    out.push_back(pick);
  }
}

int CrushWrapper::get_common_ancestor_distance(vesk::common::VeskContext*, int32_t id,
                                               const std::multimap<std::string, std::string>& loc) const {
  for (auto p = parent.find(id); p != parent.end(); p = parent.find(p->second)) {
    const int32_t bid = p->second;
    const crush_bucket& b = crush->buckets.at(bid);
    auto tn = type_map.find(b.type);
    auto bn = name_map.find(bid);
    // Skipping a bucket without a name still climbs to its parent, since the loop header advances
    // p. The climb ends because rebuild_caches() rejects cycles.
    if (tn == type_map.end() || bn == name_map.end()) continue;
    auto [lo, hi] = loc.equal_range(tn->second);
    for (auto q = lo; q != hi; ++q) {
      if (q->second == bn->second) return b.type;
    }
  }
  return -ENOENT;
}

// The field order must match decode(). Bucket totals, parent links and rule tables are left out
// because decode() derives them again. Device classes and weight overrides are not part of this
// format.
void CrushWrapper::encode(vesk::buffer::list& bl) const {
  vesk_assert(crush);
  ENCODE_START(1, 1, bl);
  vesk::encode(crush->choose_local_tries, bl);
  vesk::encode(crush->choose_local_fallback_tries, bl);
  vesk::encode(crush->choose_total_tries, bl);
  vesk::encode(crush->chooseleaf_descend_once, bl);
  vesk::encode(crush->chooseleaf_vary_r, bl);
  vesk::encode(crush->chooseleaf_stable, bl);
  vesk::encode(crush->straw_calc_version, bl);
  vesk::encode(crush->allowed_bucket_algs, bl);
  vesk::encode(crush->max_devices, bl);
  vesk::encode(static_cast<uint32_t>(crush->buckets.size()), bl);
  for (const auto& [id, b] : crush->buckets) {
    vesk::encode(id, bl);
    vesk::encode(b.type, bl);
    vesk::encode(static_cast<uint32_t>(b.items.size()), bl);
    for (std::size_t i = 0; i < b.items.size(); ++i) {
      vesk::encode(b.items[i], bl);
      vesk::encode(b.item_weights[i], bl);
    }
  }
  vesk::encode(static_cast<uint32_t>(crush->rules.size()), bl);
  for (const auto& [id, r] : crush->rules) {
    vesk::encode(id, bl);
    vesk::encode(r.root, bl);
    vesk::encode(r.failure_domain_type, bl);
    vesk::encode(r.mode, bl);
  }
  vesk::encode(type_map, bl);
  vesk::encode(name_map, bl);
  vesk::encode(rule_name_map, bl);
  ENCODE_FINISH(bl);
}

void CrushWrapper::decode(vesk::buffer::list::const_iterator& p) {
  // Decoded into a scratch wrapper and swapped in at the end, so that a
  // failure leaves this one as it was.
  CrushWrapper n;
  n.create();
  crush_map& c = *n.crush;
  DECODE_START(1, p);
  vesk::decode(c.choose_local_tries, p);
  vesk::decode(c.choose_local_fallback_tries, p);
  vesk::decode(c.choose_total_tries, p);
  vesk::decode(c.chooseleaf_descend_once, p);
  vesk::decode(c.chooseleaf_vary_r, p);
  vesk::decode(c.chooseleaf_stable, p);
  vesk::decode(c.straw_calc_version, p);
  vesk::decode(c.allowed_bucket_algs, p);
  vesk::decode(c.max_devices, p);
  if (c.max_devices < 0 || c.max_devices > max_devices_limit) {
    throw vesk::buffer::malformed_input("crush: max_devices out of range");
  }
  uint32_t nb;
  vesk::decode(nb, p);
  // The smallest bucket entry takes 12 bytes: id, type and item count at 4 each. Likewise an item
  // takes 8 and a rule 13, with its one-byte mode. Checking ni comes before the resize calls,
  // which would otherwise allocate whatever the input claims.
  vesk::check_decode_count(nb, p.get_remaining(), 12);
  while (nb--) {
    int32_t id, type;
    uint32_t ni;
    vesk::decode(id, p);
    vesk::decode(type, p);
    vesk::decode(ni, p);
    vesk::check_decode_count(ni, p.get_remaining(), 8);
    // Without the duplicate test, operator[] would return the earlier bucket and the second entry
    // would overwrite it.
    if (id >= 0 || c.buckets.contains(id)) throw vesk::buffer::malformed_input("crush: bad bucket id");
    crush_bucket& b = c.buckets[id];
    b.id = id;
    b.type = type;
    b.items.resize(ni);
    b.item_weights.resize(ni);
    for (uint32_t i = 0; i < ni; ++i) {
      vesk::decode(b.items[i], p);
      vesk::decode(b.item_weights[i], p);
    }
  }
  uint32_t nr;
  vesk::decode(nr, p);
  vesk::check_decode_count(nr, p.get_remaining(), 13);
  while (nr--) {
    int32_t id;
    crush_rule r;
    vesk::decode(id, p);
    vesk::decode(r.root, p);
    vesk::decode(r.failure_domain_type, p);
    vesk::decode(r.mode, p);
    if (!c.rules.emplace(id, r).second) throw vesk::buffer::malformed_input("crush: rule twice");
  }
  vesk::decode(n.type_map, p);
  vesk::decode(n.name_map, p);
  vesk::decode(n.rule_name_map, p);
  DECODE_FINISH(p);
  // Runs on the scratch wrapper, so an inconsistent tree also throws before this object changes.
  n.rebuild_caches();
  // After the swaps n owns the old record and weight overrides, and its destructor frees them. The
  // class tables and overrides of this wrapper end up empty.
  std::swap(crush, n.crush);
  type_map.swap(n.type_map);
  name_map.swap(n.name_map);
  rule_name_map.swap(n.rule_name_map);
  class_map.swap(n.class_map);
  class_name.swap(n.class_name);
  choose_args.swap(n.choose_args);
  parent.swap(n.parent);
  leaves.swap(n.leaves);
  name_rmap.swap(n.name_rmap);
  have_rmaps = n.have_rmaps;
}
