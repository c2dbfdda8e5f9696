/*
 * Turns cluster states into encoded OSDMap bytes, either as a whole map or as the difference
 * between two states. Both paths use the same conversion helpers for times, addresses, pools and
 * snapshot sets, so a field reads the same whichever way it arrives. OSD ids are indexes into the
 * state's osds vector. The CRUSH hierarchy depends on the OSD count alone, so the codec caches it
 * and rebuilds it when that count changes. The cache is plain member state with no lock here, so
 * calls on one codec must not overlap.
 */
#include "cluster/osdmap_codec.h"


#include <cmath>

#include "crush/CrushWrapper.h"
#include "osd/OSDMap.h"
#include "osd/pg_pool.h"

namespace vesk::cluster {

namespace {

// Splits seconds into whole seconds and nanoseconds: 2.5 becomes {2, 500000000}. The negated test
// also sends NaN to zero, and values past 32 bits are clamped, because casting either to uint32_t
// would be undefined.
utime_t to_utime(double secs) {
  if (!(secs > 0)) return {};
  if (secs >= 4294967295.0) return {4294967295u, 0};
  const double whole = std::floor(secs);
  return {static_cast<uint32_t>(whole), static_cast<uint32_t>((secs - whole) * 1e9)};
}

// Empty or unparsable text gives an empty vector, which encode_full tests before setting an
// address.
entity_addrvec_t to_addrvec(const std::string& text) {
  entity_addr_t a;
  if (text.empty() || !a.parse(text)) return {};
  return entity_addrvec_t(a);
}

// The up bit needs exists as well, so a record with up set but exists clear yields 0.
uint32_t osd_state(const osd_record& o) {
  return (o.exists ? VESK_OSD_EXISTS : 0) | (o.exists && o.up ? VESK_OSD_UP : 0);
}

// Size and min_size are narrowed to 8 bits, so they must lie within 0 to 255. A negative
// crush_rule means none was chosen and falls back to 0, the rule build_hierarchy adds. Of the
// record's flags only the full flag is carried over; FLAG_HASHPSPOOL is set for every pool.
pg_pool_t to_pg_pool(const pool_record& r) {
  pg_pool_t p;
  p.type = r.type;
  p.size = static_cast<uint8_t>(r.size);
  p.min_size = static_cast<uint8_t>(r.min_size);
  p.crush_rule = r.crush_rule < 0 ? 0 : r.crush_rule;
  p.set_pg_num(r.pg_num);
  p.flags = pg_pool_t::FLAG_HASHPSPOOL | (r.flags & POOL_FLAG_FULL ? pg_pool_t::FLAG_FULL : 0);
  p.last_change = r.last_change;
  p.snap_seq = r.snap_seq;
  p.snap_epoch = r.snap_epoch;
  for (const auto& [id, s] : r.snaps) {
    p.snaps[id] = pool_snap_info_t{id, utime_t(static_cast<uint32_t>(s.stamp_sec), 0), s.name};
  }
  return p;
}

// The std::set supplies each id once and in ascending order.
snap_interval_set_t to_intervals(const std::set<std::uint64_t>& snaps) {
  snap_interval_set_t s;
  for (auto id : snaps) s.insert(snapid_t(id));
  return s;
}

// One OSD per host under one root; rule 0 replicates over hosts.
std::shared_ptr<CrushWrapper> build_hierarchy(int n) {
  // Type names come first because the locations below refer to levels by name. OSD 2, for example,
  // lands as osd.2 in host2 under default, and the rule then picks that root and spreads over
  // hosts.
  auto c = std::make_shared<CrushWrapper>();
  c->create();
  c->set_type_name(0, "osd");
  c->set_type_name(1, "host");
  c->set_type_name(2, "root");
  for (int i = 0; i < n; ++i) {
    std::multimap<std::string, std::string> loc{{"host", "host" + std::to_string(i)},
                                                {"root", "default"}};
    c->insert_item(i, 0x10000, "osd." + std::to_string(i), loc);
  }
  c->add_simple_rule(0, "replicated", "default", "host", CRUSH_RULE_FIRSTN);
  c->finalize();
  return c;
}

class osdmap_codec final : public map_codec {
 public:
  vesk::buffer::list encode_full(const cluster_state& s) override {
    OSDMap m;
    m.set_fsid(s.fsid);
    m.set_epoch(s.epoch);
    m.set_flags(s.flags);
    const int n = static_cast<int>(s.osds.size());
    // The size is set before the loop so that every id below n has a slot.
    m.set_max_osd(n);
    for (int i = 0; i < n; ++i) {
      const auto& o = s.osds[i];
      m.set_state(i, osd_state(o));
      if (!o.exists) continue;
      // An OSD that no longer exists has no address, as the incremental that
      // removes it leaves it.
      m.set_weight(i, VESK_OSD_IN);
      if (auto av = to_addrvec(o.addr); !av.empty()) m.set_addrs(i, av, av);
    }
    m.set_crush(hierarchy(n));
    for (const auto& [id, p] : s.pools) {
      m.set_pool(id, p.name, to_pg_pool(p));
      if (!p.removed_snaps.empty()) m.set_removed_snaps_queue(id, to_intervals(p.removed_snaps));
    }
    m.set_pool_max(static_cast<int32_t>(s.pool_max));
    for (const auto& [addr, until] : s.blocklist) {
      entity_addr_t a;
      if (a.parse(addr)) m.blocklist_add(a, to_utime(until));
    }
    for (const auto& [pool, snaps] : s.new_removed_snaps) {
      m.set_new_removed_snaps(pool, to_intervals(snaps));
    }
    m.finalize();
    vesk::buffer::list bl;
    m.encode(bl);
    return bl;
  }

  // Fields that did not change are left unset in the incremental. Applying the result to prev's
  // map should lead to cur, so anything added to encode_full usually needs a counterpart here.
  vesk::buffer::list encode_incremental(const cluster_state& prev,
                                        const cluster_state& cur) override {
    OSDMap::Incremental inc(cur.epoch);
    inc.fsid = cur.fsid;
    if (cur.flags != prev.flags) inc.new_flags = static_cast<int32_t>(cur.flags);
    if (cur.pool_max != prev.pool_max) inc.new_pool_max = cur.pool_max;
    if (cur.osds.size() != prev.osds.size()) {
      inc.new_max_osd = static_cast<int32_t>(cur.osds.size());
      hierarchy(static_cast<int>(cur.osds.size())).get()->encode(inc.crush);
    }
    // A changed pool is sent whole rather than field by field; its name travels separately, only
    // when new or different.
    for (const auto& [id, p] : cur.pools) {
      auto i = prev.pools.find(id);
      if (i == prev.pools.end() || i->second != p) inc.new_pools[id] = to_pg_pool(p);
      if (i == prev.pools.end() || i->second.name != p.name) inc.new_pool_names[id] = p.name;
    }
    for (const auto& [id, p] : prev.pools) {
      if (!cur.pools.contains(id)) inc.old_pools.insert(id);
    }
    for (std::size_t i = 0; i < cur.osds.size(); ++i) {
      const osd_record& now = cur.osds[i];
      // An index past the end of prev.osds counts as an OSD that did not exist, so its state bits
      // start at 0.
      osd_record before;
      before.exists = false;
      if (i < prev.osds.size()) before = prev.osds[i];
      // The mask holds the bits to flip, not the new state: an OSD going from up to down yields
      // the up bit alone.
      uint32_t mask = osd_state(before) ^ osd_state(now);
      const int id = static_cast<int>(i);
      if (now.up && (!before.up || now.addr != before.addr) && !now.addr.empty()) {
        // Marking up with an address sets the up and exists bits itself.
        const auto av = to_addrvec(now.addr);
        inc.new_up_client[id] = av;
        inc.new_up_cluster[id] = av;
        // Bits already implied by the address must leave the mask, or they would be flipped back.
        // A new OSD that is up differs in both bits and both are cleared, so no new_state entry
        // remains.
        mask &= ~(VESK_OSD_UP | (before.exists ? 0u : VESK_OSD_EXISTS));
      }
      if (mask) inc.new_state[id] = mask;
      if (now.exists && !before.exists) inc.new_weight[id] = VESK_OSD_IN;
    }
    // An entry whose expiry moved is sent again as an addition; only addresses absent from cur go
    // to old_blocklist.
    for (const auto& [addr, until] : cur.blocklist) {
      auto i = prev.blocklist.find(addr);
      entity_addr_t a;
      if ((i == prev.blocklist.end() || i->second != until) && a.parse(addr)) {
        inc.blocklist_additions[a] = to_utime(until);
      }
    }
    for (const auto& [addr, until] : prev.blocklist) {
      entity_addr_t a;
      if (!cur.blocklist.contains(addr) && a.parse(addr)) inc.old_blocklist.push_back(a);
    }
    // These sets are copied from cur without comparing them to prev.
    for (const auto& [pool, snaps] : cur.new_removed_snaps) {
      inc.new_removed_snaps[pool] = to_intervals(snaps);
    }
    vesk::buffer::list bl;
    inc.encode(bl);
    return bl;
  }

 private:
  // Builds a new wrapper instead of changing the old one, which maps may still share.
  const std::shared_ptr<CrushWrapper>& hierarchy(int n) {
    if (n != crush_n) {
      crush = build_hierarchy(n);
      crush_n = n;
    }
    return crush;
  }

  std::shared_ptr<CrushWrapper> crush;
  // No OSD count equals -1, so the first call builds even for zero OSDs.
  int crush_n = -1;
};

}  // namespace

std::unique_ptr<map_codec> make_osdmap_codec() { return std::make_unique<osdmap_codec>(); }

}  // namespace vesk::cluster

