// Feeds arbitrary bytes to the cluster-map decoders: the full map, the
// incremental map (then applied to a map), the placement hierarchy and the
// pool record. Every input must decode or throw a buffer error; what decodes
// must encode to bytes that decode to the same encoding, and placement on a
// decoded map must stay within its OSDs.
//
// The first byte picks the decoder. When the corpus directory is empty, it is
// seeded with valid encodings of each kind.
//
// A longer run by hand, from the fuzz build:
//   build-fuzz/src/test/osdmap/fuzz_osdmap -max_total_time=3600 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "osd/OSDMap.h"
#include "test/osdmap/map_builder.h"

using vesk::buffer::list;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const OSDMap& base_map() {
  static std::unique_ptr<OSDMap> m = [] {
    auto b = test_map::build_map(6, 2, 16);
    b->set_pg_temp(pg_t(1, 1), {1, 2});
    return b;
  }();
  return *m;
}

const std::string& base_encoding() {
  static const std::string e = [] {
    list bl;
    base_map().encode(bl);
    return bl.to_str();
  }();
  return e;
}

void check_placement(const OSDMap& m) {
  int checked = 0;
  for (const auto& [id, pool] : m.get_pools()) {
    if (++checked > 8) break;
    for (uint32_t s = 0; s < std::min<uint32_t>(pool.get_pg_num(), 16); ++s) {
      std::vector<int> up, acting;
      int upp, actp;
      m._pg_to_up_acting_osds(pg_t(s, id), &up, &upp, &acting, &actp);
      check(up.size() <= pool.get_size());
      for (int o : up) check(o == CRUSH_ITEM_NONE || m.is_up(o));
      for (int o : acting) check(o == CRUSH_ITEM_NONE || m.is_up(o));
      check(upp == -1 || m.is_up(upp));
      check(actp == -1 || m.is_up(actp));
      if (actp >= 0) (void)m.get_xinfo(actp);
    }
  }
  for (int o = 0; o < std::min(m.get_max_osd(), 16); ++o) {
    if (m.exists(o)) (void)m.get_addrs(o);
  }
}

std::string enc_map(const OSDMap& m) {
  list bl;
  m.encode(bl);
  return bl.to_str();
}

void fuzz_full(const list& in) {
  OSDMap m;
  try {
    m.decode(in);
  } catch (const vesk::buffer::error&) {
    return;
  }
  const std::string once = enc_map(m);
  OSDMap again;
  list bl;
  bl.append(once);
  again.decode(bl);
  check(enc_map(again) == once);
  check_placement(m);
}

void fuzz_incremental(list& in) {
  std::optional<OSDMap::Incremental> inc;
  try {
    inc.emplace(in);
  } catch (const vesk::buffer::error&) {
    return;
  }
  list bl;
  inc->encode(bl);
  OSDMap::Incremental again(bl);
  list bl2;
  again.encode(bl2);
  check(bl.contents_equal(bl2));

  (void)base_encoding();
  OSDMap m;
  m.deepish_copy_from(base_map());
  const std::string before = enc_map(m);
  inc->epoch = m.get_epoch() + 1;
  inc->fsid = m.get_fsid();
  try {
    if (m.apply_incremental(*inc) < 0) {
      check(enc_map(m) == before);
      return;
    }
  } catch (const vesk::buffer::error&) {
    check(enc_map(m) == before);
    return;
  }
  check_placement(m);
  // The copy's changes never reach the map it was copied from.
  check(enc_map(base_map()) == base_encoding());
}

void fuzz_crush(const list& in) {
  CrushWrapper c;
  auto p = in.cbegin();
  try {
    c.decode(p);
  } catch (const vesk::buffer::error&) {
    return;
  }
  list bl;
  c.encode(bl);
  CrushWrapper d;
  auto q = bl.cbegin();
  d.decode(q);
  list bl2;
  d.encode(bl2);
  check(bl.contents_equal(bl2));
  std::vector<uint32_t> w(64, 0x10000);
  std::vector<bool> avail(64, true);
  std::vector<int> out;
  for (const auto& [ruleno, r] : c.crush->rules) {
    for (uint32_t x = 0; x < 4; ++x) {
      c.do_rule(ruleno, x, out, 5, w, &avail);
      for (int o : out) check(o == CRUSH_ITEM_NONE || (o >= 0 && o < 64));
    }
  }
}

void fuzz_pool(const list& in) {
  pg_pool_t pool;
  auto p = in.cbegin();
  try {
    pool.decode(p);
  } catch (const vesk::buffer::error&) {
    return;
  }
  list bl;
  pool.encode(bl);
  pg_pool_t again;
  auto q = bl.cbegin();
  again.decode(q);
  check(again == pool);
  check(pool.raw_hash_to_pg(0xffffffffu) < pool.get_pg_num());
}

void write_seed(const std::filesystem::path& dir, const char* name, char kind, const list& bl) {
  std::ofstream f(dir / name, std::ios::binary);
  f.put(kind);
  f << bl.to_str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The last argument that is not a flag is the corpus directory.
  for (int i = *argc - 1; i > 0; --i) {
    const char* a = (*argv)[i];
    if (a[0] == '-') continue;
    std::filesystem::path dir(a);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_empty(dir, ec)) break;
    list full, inc, crush, pool;
    base_map().encode(full);
    OSDMap::Incremental i2(2);
    i2.new_pools[7] = test_map::make_pool(8);
    i2.new_pool_names[7] = "seven";
    i2.new_up_client[1] = test_map::osd_addr(1, 5);
    i2.new_state[2] = VESK_OSD_UP;
    i2.new_pg_temp[pg_t(1, 7)] = {0, 3};
    i2.new_primary_affinity[3] = 0x8000;
    i2.new_removed_snaps[1].union_insert(3, 2);
    test_map::build_crush(6)->encode(i2.crush);
    i2.encode(inc);
    test_map::build_crush(5)->encode(crush);
    test_map::make_pool(12, 2, pg_pool_t::TYPE_ERASURE).encode(pool);
    write_seed(dir, "seed_full", 0, full);
    write_seed(dir, "seed_incremental", 1, inc);
    write_seed(dir, "seed_crush", 2, crush);
    write_seed(dir, "seed_pool", 3, pool);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  list bl;
  bl.append(reinterpret_cast<const char*>(data) + 1, static_cast<unsigned>(size - 1));
  switch (data[0] % 4) {
    case 0:
      fuzz_full(bl);
      break;
    case 1:
      fuzz_incremental(bl);
      break;
    case 2:
      fuzz_crush(bl);
      break;
    case 3:
      fuzz_pool(bl);
      break;
  }
  return 0;
}
