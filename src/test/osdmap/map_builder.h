// Builds cluster maps for tests, the fuzz seeds and the benchmark: n OSDs,
// each on its own host, hosts grouped into racks, all existing, up and in;
// rule 0 replicated over hosts, rule 1 positional over hosts.
#pragma once

#include <memory>
#include <string>

#include "crush/CrushWrapper.h"
#include "osd/OSDMap.h"

namespace test_map {

inline entity_addrvec_t osd_addr(int osd, uint32_t nonce = 1) {
  entity_addr_t a;
  a.parse("127.0.0.1:" + std::to_string(6800 + osd) + "/" + std::to_string(nonce));
  return entity_addrvec_t(a);
}

// A hierarchy for n OSDs (ids 0 .. n-1), rack_size hosts per rack.
inline std::shared_ptr<CrushWrapper> build_crush(int n, int rack_size = 4) {
  auto c = std::make_shared<CrushWrapper>();
  c->create();
  c->set_type_name(0, "osd");
  c->set_type_name(1, "host");
  c->set_type_name(2, "rack");
  c->set_type_name(3, "root");
  for (int i = 0; i < n; ++i) {
    std::multimap<std::string, std::string> loc{{"host", "host" + std::to_string(i)},
                                                {"rack", "rack" + std::to_string(i / rack_size)},
                                                {"root", "default"}};
    c->insert_item(i, 0x10000, "osd." + std::to_string(i), loc);
  }
  c->add_simple_rule(0, "replicated", "default", "host", CRUSH_RULE_FIRSTN);
  c->add_simple_rule(1, "positional", "default", "host", CRUSH_RULE_INDEP);
  c->finalize();
  return c;
}

inline pg_pool_t make_pool(uint32_t pg_num, uint8_t size = 3,
                           uint8_t type = pg_pool_t::TYPE_REPLICATED) {
  pg_pool_t p;
  p.type = type;
  p.size = size;
  p.min_size = size > 1 ? size - 1 : 1;
  p.crush_rule = type == pg_pool_t::TYPE_ERASURE ? 1 : 0;
  p.set_pg_num(pg_num);
  return p;
}

// A map at epoch 1 with n OSDs and pools 1 .. npools named "pool<id>".
inline std::unique_ptr<OSDMap> build_map(int n, int npools, uint32_t pg_num, uint8_t size = 3) {
  auto m = std::make_unique<OSDMap>();
  uuid_d f;
  f.parse("8d5a8b5e-1c7e-4f0e-9a53-2f6a3b1e0c11");
  m->set_fsid(f);
  m->set_epoch(1);
  m->set_flags(VESK_OSDMAP_SORTBITWISE);
  m->set_max_osd(n);
  for (int i = 0; i < n; ++i) {
    m->set_state(i, VESK_OSD_EXISTS | VESK_OSD_UP);
    m->set_weight(i, VESK_OSD_IN);
    m->set_addrs(i, osd_addr(i), osd_addr(i, 2));
  }
  m->set_crush(build_crush(n));
  for (int p = 1; p <= npools; ++p) {
    m->set_pool(p, "pool" + std::to_string(p), make_pool(pg_num, size));
  }
  m->set_pool_max(npools);
  m->finalize();
  return m;
}

inline std::string encoded(const OSDMap& m) {
  vesk::buffer::list bl;
  m.encode(bl);
  return bl.to_str();
}

}  // namespace test_map
