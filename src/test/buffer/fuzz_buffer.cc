// Feeds arbitrary bytes to the decoders, from one segment and from a list cut
// into small segments; every input must either decode or throw a buffer error.
// What decodes is encoded again, and that encoding must decode to a value that
// encodes to the same bytes.
//
// Then the input drives a program of list operations checked against a plain
// string holding the same bytes.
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

// Strict framing around one fixed-width field and two counted ones, so arbitrary input reaches
// nested lengths inside a bounded body. encode and decode must name the fields in the same order.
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
  // Errors are caught here because try_decode takes any buffer error for rejected input; one
  // thrown by our own bytes would pass unnoticed there.
  try {
    list once;
    vesk::encode(v, once);
    T again{};
    auto p = once.cbegin();
    vesk::decode(again, p);
    list twice;
    vesk::encode(again, twice);
    // Compares encodings, not the input: a map given as b, a decodes but is written back sorted.
    // Comparing bytes also spares T an operator==.
    if (!p.end() || !(once == twice)) __builtin_trap();
  } catch (...) {
    __builtin_trap();  // our own encoding must decode
  }
}

template <class T>
void try_decode(const list& bl) {
  auto p = bl.cbegin();
  try {
    // Values are read back to back until the input is used up or one fails. The loop ends only
    // because each type given here takes at least one byte; even an empty optional has its flag
    // byte.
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

// Reads program bytes; 0 once they are used up.
struct program {
  const uint8_t* p;
  const uint8_t* e;
  unsigned next() { return p < e ? *p++ : 0; }
  unsigned next16() { return next() | next() << 8; }
  bool done() const { return p >= e; }
};

void check_same(const list& bl, const std::string& model) {
  // The length is checked against the segments as well as the text, so a total that drifts from
  // its parts is caught at the step that caused it.
  if (bl.length() != model.size() || bl.to_str() != model) __builtin_trap();
  std::size_t n = 0;
  for (const auto& b : bl.buffers()) n += b.length();
  if (n != model.size()) __builtin_trap();
}

void run_list_program(program prog) {
  list bl;
  std::string model;
  list other;  // a second list sharing bytes with the first
  int steps = 0;
  // At most 199 operations run, each taking five bytes; zeros fill in when the input ends midway.
  while (!prog.done() && ++steps < 200) {
    unsigned op = prog.next() % 13;
    unsigned a = prog.next16(), b = prog.next16();
    std::size_t len = model.size();
    // off falls in 0..len and cnt in 0..len - off, so each range is valid and no operation should
    // throw. With len 10, a 25 and b 20: off is 25 % 11 = 3, cnt is 20 % 8 = 4.
    unsigned off = len ? a % (len + 1) : 0;
    unsigned cnt = len - off ? b % (len - off + 1) : 0;
    switch (op) {
      case 0: {  // append bytes
        std::string s(a % 3000, static_cast<char>(b));
        bl.append(s);
        model += s;
        break;
      }
      case 1: {  // a hole filled later
        auto f = bl.append_hole(4);
        bl.append(std::string_view("xy"));
        f.copy_in(4, "HOLE");
        model += "HOLExy";
        break;
      }
      case 2:
        // Source and target are the same list, so the old segments must survive until the new ones
        // are taken.
        bl.substr_of(bl, off, cnt);
        model = model.substr(off, cnt);
        break;
      case 3: {
        list claimed;
        bl.splice(off, cnt, &claimed);
        if (claimed.to_str() != model.substr(off, cnt)) __builtin_trap();
        model.erase(off, cnt);
        // other keeps references to removed bytes, so later operations on bl work beside a list
        // that shares its memory.
        other.claim_append(claimed);
        break;
      }
      case 4: {
        list copy(bl);
        bl.append(copy);
        model += model;
        break;
      }
      case 5: {
        list piece;
        piece.substr_of(bl, off, cnt);
        other = piece;
        bl.claim_append(piece);
        model += model.substr(off, cnt);
        if (!piece.empty()) __builtin_trap();
        break;
      }
      case 6:
        bl.rebuild();
        break;
      case 7: {  // reads of every kind over [off, off + cnt)
        auto it = bl.cbegin(off);
        // The first half is copied and the rest taken as a ptr: cnt 5 gives 2 and 3. An empty ptr
        // may have a null c_str(), hence the fallback to an empty string.
        std::string got(cnt / 2, '\0');
        it.copy(got.size(), got.data());
        vesk::buffer::ptr sh;
        it.copy_shallow(cnt - cnt / 2, sh);
        got.append(sh.c_str() ? sh.c_str() : "", sh.length());
        if (got != model.substr(off, cnt)) __builtin_trap();
        list l;
        auto it2 = bl.cbegin(off);
        it2.copy(cnt, l);
        if (l.to_str() != got) __builtin_trap();
        const char* d;
        // it2 now stands at off + cnt. Asking for a + 1 bytes keeps the request above zero, so a
        // return of 0 means the end.
        std::string walk;
        while (std::size_t n = it2.get_ptr_and_advance(a + 1, &d)) walk.append(d, n);
        if (walk != model.substr(off + cnt)) __builtin_trap();
        break;
      }
      case 8: {
        vesk::buffer::ptr w(std::string(a % 100 + 1, 'w'));
        bl.push_back(vesk::buffer::ptr(w, 0, w.length() / 2));
        model += std::string(w.length() / 2, 'w');
        break;
      }
      case 9: {
        unsigned n = a % 5000;
        char* sp = bl.obtain_contiguous_space(n);
        std::memset(sp, 'c', n);
        // Only half of the space is committed: of 7 bytes obtained 3 count, and the rest must not
        // show.
        bl.commit_contiguous_space(n / 2);
        model += std::string(n / 2, 'c');
        break;
      }
      case 10:
        if (cnt) {
          std::string repl(cnt, 'r');
          bl.rebuild();  // private bytes first: others share the segments
          bl.copy_in(off, cnt, repl.data());
          model.replace(off, cnt, repl);
        }
        break;
      case 11:
        if (a % 8 == 0) {
          bl.clear();
          model.clear();
        }
        break;
      case 12: {
        list shared;
        shared.append(std::string(a % 600, 's'));
        {
          // The bound of 8 covers the literal bytes, 2 + 6; the list is shared and does not count
          // towards it. The appender must be gone before bl is compared.
          auto ap = bl.get_contiguous_appender(8, false);
          ap.append("12", 2);
          ap.append(shared);
          ap.append("345678", 6);
        }
        model += "12" + std::string(a % 600, 's') + "345678";
        break;
      }
    }
    check_same(bl, model);
    if (model.size() > 1 << 16) {  // keeps runs fast
      bl.clear();
      model.clear();
    }
  }
  list moved(std::move(bl));
  check_same(moved, model);
  if (bl.length() != 0 || !bl.buffers().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* d = reinterpret_cast<const char*>(data);
  list flat;
  flat.append(d, static_cast<unsigned>(size));
  run_all(flat);
  // The first byte picks a segment size for the fragmented copy.
  if (size > 1) {
    // Gives 1 to 7; the cast keeps a negative char from giving a negative remainder. A first byte
    // of 9 cuts pieces of 3.
    std::size_t piece = 1 + static_cast<uint8_t>(d[0]) % 7;
    list frag;
    for (std::size_t o = 1; o < size; o += piece) {
      frag.push_back(vesk::buffer::copy(d + o, static_cast<unsigned>(std::min(piece, size - o))));
    }
    run_all(frag);
  }
  run_list_program(program{data, data + size});
  return 0;
}
