// Feeds arbitrary bytes to the decoders, from one segment and from a list cut
// into small segments; every input must either decode or throw a buffer error.
// What decodes is encoded again, and that encoding must decode to a value that
// encodes to the same bytes.
//
// A longer run by hand, from the fuzz build:
//   build-fuzz/src/test/buffer/fuzz_buffer -max_total_time=3600 corpus/
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "include/encoding.h"
#include "include/uuid.h"

using vesk::buffer::list;

namespace {

struct strict_rec {
  uint32_t a = 0;
  std::string b;
  std::vector<uint64_t> c;
  void encode(list& bl) const {
    ENCODE_START(2, 1, bl);
    vesk::encode(a, bl);
    vesk::encode(b, bl);
    vesk::encode(c, bl);
    ENCODE_FINISH(bl);
  }
  void decode(list::const_iterator& p) {
    DECODE_START(2, p);
    vesk::decode(a, p);
    vesk::decode(b, p);
    vesk::decode(c, p);
    DECODE_FINISH(p);
  }
};

struct compact_rec {
  uint8_t type = 0;
  int64_t num = 0;
  list data;
  DENC(compact_rec, v, p) {
    DENC_START(2, 2, p);
    vesk::denc(v.type, p);
    vesk::denc(v.num, p);
    vesk::denc(v.data, p);
    DENC_FINISH(p);
  }
};

template <class T>
void check_reencoding(const T& v) {
  try {
    list once;
    vesk::encode(v, once);
    T again{};
    auto p = once.cbegin();
    vesk::decode(again, p);
    list twice;
    vesk::encode(again, twice);
    if (!p.end() || !(once == twice)) __builtin_trap();
  } catch (...) {
    __builtin_trap();  // our own encoding must decode
  }
}

template <class T>
void try_decode(const list& bl) {
  auto p = bl.cbegin();
  try {
    while (!p.end()) {
      T v{};
      vesk::decode(v, p);
      check_reencoding(v);
    }
  } catch (const vesk::buffer::error&) {
  }
}

void run_all(const list& bl) {
  try_decode<std::string>(bl);
  try_decode<std::vector<std::string>>(bl);
  try_decode<std::vector<uint64_t>>(bl);
  try_decode<std::map<std::string, list>>(bl);
  try_decode<boost::container::flat_map<std::string, list>>(bl);
  try_decode<boost::container::flat_set<std::string>>(bl);
  try_decode<std::vector<std::pair<unsigned long, unsigned long>>>(bl);
  try_decode<std::optional<std::vector<std::string>>>(bl);
  try_decode<uuid_d>(bl);
  try_decode<strict_rec>(bl);
  try_decode<std::vector<strict_rec>>(bl);
  try_decode<compact_rec>(bl);
  try_decode<std::vector<compact_rec>>(bl);
  try_decode<list>(bl);
  {
    std::vector<uint64_t> v;
    auto p = bl.cbegin();
    try {
      uint32_t n;
      vesk::decode(n, p);
      vesk::decode_nohead(n, v, p);
    } catch (const vesk::buffer::error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* d = reinterpret_cast<const char*>(data);
  list flat;
  flat.append(d, static_cast<unsigned>(size));
  run_all(flat);
  // The first byte picks a segment size for the fragmented copy.
  if (size > 1) {
    std::size_t piece = 1 + static_cast<uint8_t>(d[0]) % 7;
    list frag;
    for (std::size_t o = 1; o < size; o += piece) {
      frag.push_back(vesk::buffer::copy(d + o, static_cast<unsigned>(std::min(piece, size - o))));
    }
    run_all(frag);
  }
  return 0;
}
