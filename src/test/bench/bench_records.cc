// OSD record codecs beside memcpy of the same bytes.
//   build/src/test/bench/bench_records
// Each pair (X and X_memcpy) moves the same number of bytes; compare their
// bytes_per_second.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/hobject.h"
#include "include/neotalvo_entry.h"
#include "osd/osd_types.h"

using vesk::buffer::list;

namespace {

// Serves both as the value of the HObject benchmarks and as the handle of the listing, so changing
// it shifts the byte counts of both groups.
hobject_t typical_id() {
  return hobject_t(object_t("rbd_data.1234567890abcdef.0000000000000001"), "", VESK_NOSNAP,
                   0x9abcdef0, 3, "ns");
}

// A listing reply of n entries, the largest reply the engine decodes often.
pg_nls_response_template<neotalvo::Entry> typical_listing(int n) {
  pg_nls_response_template<neotalvo::Entry> r;
  r.handle = typical_id();
  for (int i = 0; i < n; ++i) {
    // Names run from object.0 to object.(n-1): with n = 1000 they hold 10*8 + 90*9 + 900*10 = 9890
    // characters in all.
    r.entries.push_back({"", "object." + std::to_string(i), ""});
  }
  return r;
}

template <class T>
void encode_bench(benchmark::State& state, const T& v) {
  // Encoded once outside the timed loop, only to learn how many bytes each iteration produces.
  list probe;
  vesk::encode(v, probe);
  for (auto _ : state) {
    // A new list each time, so its setup and teardown are timed along with the encoding.
    list bl;
    vesk::encode(v, bl);
    benchmark::DoNotOptimize(bl);
  }
  state.SetBytesProcessed(state.iterations() * probe.length());
}

template <class T>
void decode_bench(benchmark::State& state, const T& v) {
  list bl;
  vesk::encode(v, bl);
  for (auto _ : state) {
    // T must be default-constructible; building and destroying it counts towards the decode time.
    T d;
    // A fresh cursor makes every iteration decode the same bytes from the start.
    auto p = bl.cbegin();
    vesk::decode(d, p);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * bl.length());
}

template <class T>
void memcpy_bench(benchmark::State& state, const T& v) {
  list bl;
  vesk::encode(v, bl);
  // Flattened into one contiguous string, with the destination sized up front, so the loop times
  // the copy alone.
  std::string src = bl.to_str();
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // With the escaped pointer above, this keeps the compiler from dropping copies whose result is
    // never read.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * src.size());
}

// All three must be given the same value, or their byte counts stop matching.
void BM_EncodeReqId(benchmark::State& s) { encode_bench(s, osd_reqid_t(entity_name_t::CLIENT(4), 1, 77)); }
void BM_DecodeReqId(benchmark::State& s) { decode_bench(s, osd_reqid_t(entity_name_t::CLIENT(4), 1, 77)); }
void BM_ReqId_memcpy(benchmark::State& s) { memcpy_bench(s, osd_reqid_t(entity_name_t::CLIENT(4), 1, 77)); }
BENCHMARK(BM_EncodeReqId);
BENCHMARK(BM_DecodeReqId);
BENCHMARK(BM_ReqId_memcpy);

void BM_EncodeHObject(benchmark::State& s) { encode_bench(s, typical_id()); }
void BM_DecodeHObject(benchmark::State& s) { decode_bench(s, typical_id()); }
void BM_HObject_memcpy(benchmark::State& s) { memcpy_bench(s, typical_id()); }
BENCHMARK(BM_EncodeHObject);
BENCHMARK(BM_DecodeHObject);
BENCHMARK(BM_HObject_memcpy);

// The listing is built before the timed loop starts, so its construction is not measured.
void BM_EncodeListing(benchmark::State& s) { encode_bench(s, typical_listing(s.range(0))); }
void BM_DecodeListing(benchmark::State& s) { decode_bench(s, typical_listing(s.range(0))); }
void BM_Listing_memcpy(benchmark::State& s) { memcpy_bench(s, typical_listing(s.range(0))); }
BENCHMARK(BM_EncodeListing)->Arg(1000);
BENCHMARK(BM_DecodeListing)->Arg(1000);
BENCHMARK(BM_Listing_memcpy)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
