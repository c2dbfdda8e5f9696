// Buffer list and codec figures beside memcpy of the same bytes.
//   build/src/test/bench/bench_buffer
// Each pair (X and X_memcpy) moves the same number of bytes; compare their
// bytes_per_second.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "include/encoding.h"

using vesk::buffer::list;
using vesk::buffer::ptr;

namespace {

// A typical request record: ids, a name, a few numbers, a small attribute
// map and a payload of the size given.
struct record {
  uint64_t pool = 3;
  uint32_t seed = 0x1234;
  int64_t tid = 77;
  std::string oid = "rbd_data.1234567890abcdef.0000000000000001";
  std::vector<uint64_t> snaps{1, 2, 3, 4};
  std::map<std::string, std::string> attrs{{"a", "xyz"}, {"bb", "0123456789"}};
  list payload;

  // The order of the fields is the encoded layout; decode reads them in the same order, so a
  // change here needs the same change there.
  void encode(list& bl) const {
    ENCODE_START(1, 1, bl);
    vesk::encode(pool, bl);
    vesk::encode(seed, bl);
    vesk::encode(tid, bl);
    vesk::encode(oid, bl);
    vesk::encode(snaps, bl);
    vesk::encode(attrs, bl);
    vesk::encode(payload, bl);
    ENCODE_FINISH(bl);
  }
  void decode(list::const_iterator& p) {
    DECODE_START(1, p);
    vesk::decode(pool, p);
    vesk::decode(seed, p);
    vesk::decode(tid, p);
    vesk::decode(oid, p);
    vesk::decode(snaps, p);
    vesk::decode(attrs, p);
    vesk::decode(payload, p);
    DECODE_FINISH(p);
  }
};

record make_record(unsigned payload) {
  record r;
  // A payload of 0 appends an empty string, leaving a record that measures the other fields alone.
  r.payload.append(std::string(payload, 'p'));
  return r;
}

void BM_EncodeRecord(benchmark::State& state) {
  record r = make_record(static_cast<unsigned>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Created and destroyed within the loop, so the list's own allocations are part of the time.
    list bl;
    r.encode(bl);
    // The record does not change, so the length is the same in each iteration and the last one can
    // stand for all in the total below.
    bytes = bl.length();
    benchmark::DoNotOptimize(bl);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRecord)->Arg(0)->Arg(4096)->Arg(65536);

void BM_DecodeRecord(benchmark::State& state) {
  record r = make_record(static_cast<unsigned>(state.range(0)));
  list bl;
  r.encode(bl);
  list in;
  in.append(bl.to_str());  // as received: one segment
  for (auto _ : state) {
    // A fresh record each time, so building its default name, vector and map is timed along with
    // the decoding.
    record out;
    // Decoding advances the iterator, so each iteration starts again from the front.
    auto p = in.cbegin();
    out.decode(p);
    benchmark::DoNotOptimize(out);
  }
  // Counts the encoded length, framing included, which matches what the encode and memcpy figures
  // count for the same argument.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.length()));
}
BENCHMARK(BM_DecodeRecord)->Arg(0)->Arg(4096)->Arg(65536);

// The bare figure for both: one copy of the encoded bytes.
void BM_Record_memcpy(benchmark::State& state) {
  record r = make_record(static_cast<unsigned>(state.range(0)));
  list bl;
  r.encode(bl);
  std::string src = bl.to_str();
  // Allocated once outside the loop, so the figure is the copy alone, without the allocations that
  // the encode loop pays for.
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume that the bytes are read, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Record_memcpy)->Arg(0)->Arg(4096)->Arg(65536);

// Small appends (a u32 at a time), then reading them back.
void BM_AppendSmall(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    list bl;
    for (uint32_t i = 0; i < n; ++i) vesk::encode(i, bl);
    auto p = bl.cbegin();
    // Summing the values gives each decode a visible use, so the reads are not optimised away.
    uint32_t sum = 0, v;
    for (uint32_t i = 0; i < n; ++i) {
      vesk::decode(v, p);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  // Each value counts as 4 bytes once, although it is written and then read: 16 values give 64
  // bytes per iteration, 4096 give 16384. The memcpy twin counts the same way, so the two rates
  // compare.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 4));
}
BENCHMARK(BM_AppendSmall)->Arg(16)->Arg(4096);

void BM_AppendSmall_memcpy(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  // Sized in advance and reused, so unlike the list it never grows inside the loop.
  std::vector<char> buf(n * 4);
  for (auto _ : state) {
    for (uint32_t i = 0; i < n; ++i) std::memcpy(buf.data() + 4 * i, &i, 4);
    benchmark::ClobberMemory();
    uint32_t sum = 0, v;
    for (uint32_t i = 0; i < n; ++i) {
      std::memcpy(&v, buf.data() + 4 * i, 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 4));
}
BENCHMARK(BM_AppendSmall_memcpy)->Arg(16)->Arg(4096);

// Appending many shared segments and iterating them (copying the bytes out):
// the list's work is bookkeeping plus one copy, memcpy's is the copy alone.
void BM_ManySegments(benchmark::State& state) {
  const auto segs = static_cast<int>(state.range(0));
  const unsigned seg_len = 512;
  std::vector<ptr> pieces;
  // Built before timing starts, so the loop measures sharing the segments and not filling them.
  // The letters repeat after 26 segments.
  for (int i = 0; i < segs; ++i) pieces.emplace_back(std::string(seg_len, 'a' + i % 26));
  // Must hold all that the copy below writes: 64 segments of 512 bytes make 32768 bytes, 1024 make
  // 524288.
  std::vector<char> out(static_cast<std::size_t>(segs) * seg_len);
  for (auto _ : state) {
    list bl;
    for (const ptr& p : pieces) bl.append(p);
    auto it = bl.cbegin();
    it.copy(bl.length(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ManySegments)->Arg(64)->Arg(1024);

// Appending whole lists (sharing, no byte copied) and walking the segments.
void BM_AppendListShared(benchmark::State& state) {
  const auto segs = static_cast<int>(state.range(0));
  list src;
  for (int i = 0; i < segs; ++i) src.push_back(ptr(std::string(512, 'x')));
  for (auto _ : state) {
    list bl;
    bl.append(src);
    std::size_t total = 0;
    // Reads only the lengths and touches no payload byte, so the reported rate is nominal: it
    // reflects the cost per segment, not memory bandwidth.
    for (const ptr& p : bl.buffers()) total += p.length();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.length()));
}
BENCHMARK(BM_AppendListShared)->Arg(64)->Arg(1024);

void BM_ManySegments_memcpy(benchmark::State& state) {
  const auto segs = static_cast<int>(state.range(0));
  const unsigned seg_len = 512;
  std::vector<std::string> pieces;
  // The same sizes and letters as in BM_ManySegments, held as separate strings, so that the copy
  // also jumps between allocations.
  for (int i = 0; i < segs; ++i) pieces.emplace_back(seg_len, 'a' + i % 26);
  std::vector<char> out(static_cast<std::size_t>(segs) * seg_len);
  for (auto _ : state) {
    // Restarts at the front of out in each iteration and advances by one segment per piece, ending
    // exactly at its end.
    char* d = out.data();
    for (const auto& p : pieces) {
      std::memcpy(d, p.data(), seg_len);
      d += seg_len;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ManySegments_memcpy)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
