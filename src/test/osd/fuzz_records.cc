// Feeds arbitrary bytes to the decoders of the OSD records and reply
// listings. The first byte picks the decoder; the rest is the input, tried
// from one segment and from a list cut into small segments. Every input must
// decode or throw a buffer error; whatever decodes must print, re-encode and
// decode again to an equal record, and an object id that decoded must pass
// its maximum test.
//
// Run longer by hand:
//   build-fuzz/src/test/osd/fuzz_records -max_total_time=600 <corpus dir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>

#include "common/hobject.h"
#include "include/encoding.h"
#include "include/neotalvo_entry.h"
#include "include/talvo_types.h"
#include "msg/msg_types.h"
#include "osd/osd_types.h"
#include "osd/scrub_types.h"

using vesk::buffer::list;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_records: %s\n", what);
  std::abort();
}

list cut(std::string_view s, std::size_t seg) {
  list bl;
  for (std::size_t i = 0; i < s.size(); i += seg) {
    bl.push_back(vesk::buffer::copy(s.data() + i, static_cast<unsigned>(std::min(seg, s.size() - i))));
  }
  return bl;
}

template <class T>
void print(const T& v) {
  if constexpr (requires(std::ostream& o) { o << v; }) {
    std::ostringstream ss;
    ss << v;
  }
}

void touch(const hobject_t& h) {
  (void)h.is_max();
  hobject_t back;
  if (!back.parse(h.to_str()) || !(back == h)) fail("hobject text does not round-trip");
}
void touch(const pg_nls_response_template<neotalvo::Entry>& r) {
  touch(r.handle);
}
void touch(const pg_nls_response_template<libtalvo::ListObjectImpl>& r) {
  touch(r.handle);
}
template <class T>
void touch(const T&) {}

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (requires { a == b; }) {
    return a == b;
  } else {
    return true;
  }
}

template <class T>
void encode_any(const T& v, list& bl) {
  if constexpr (requires { v.encode(bl); }) {
    v.encode(bl);
  } else {
    vesk::encode(v, bl);
  }
}

template <class T>
void decode_any(T& v, list::const_iterator& p) {
  if constexpr (requires { v.decode(p); }) {
    v.decode(p);
  } else {
    vesk::decode(v, p);
  }
}

// Decodes the input; checks the decoded record as the header says.
template <class T>
void run(std::string_view in) {
  for (std::size_t seg : {in.size() + 1, std::size_t{1}, std::size_t{7}}) {
    list bl = seg > in.size() ? cut(in, in.size() + 1) : cut(in, seg);
    T v{};
    auto p = bl.cbegin();
    try {
      decode_any(v, p);
    } catch (const vesk::buffer::error&) {
      continue;
    }
    touch(v);
    print(v);
    list again;
    encode_any(v, again);
    T w{};
    auto q = again.cbegin();
    try {
      decode_any(w, q);
    } catch (const vesk::buffer::error&) {
      fail("a decoded record does not decode after re-encoding");
    }
    if (!q.end()) fail("re-encoded record not consumed");
    if (!same(v, w)) fail("re-encoded record differs");
  }
}

void run_text(std::string_view in) {
  hobject_t h;
  if (h.parse(in)) touch(h);
  entity_addr_t a;
  if (a.parse(in)) {
    std::ostringstream ss;
    ss << a;
  }
}

void run_ops(std::string_view in) {
  // Up to four op records, then data handed out by their lengths.
  std::vector<OSDOp> ops(std::min<std::size_t>(4, in.size() / sizeof(vesk_osd_op)));
  for (auto& o : ops) {
    std::memcpy(&o.op, in.data(), sizeof(o.op));
    in.remove_prefix(sizeof(o.op));
  }
  list data = cut(in, 5);
  try {
    OSDOp::split_outdata(ops, data);
    OSDOp::split_indata(ops, data);
  } catch (const vesk::buffer::error&) {
  }
  print(ops);
  boost::container::small_vector<OSDOp, 2> sv(ops.begin(), ops.end());
  OSDOp::clear_data(sv);
  print(sv);
}


// Builds a valid encoding of sample and applies the edits: each pair of
// input bytes (position, value) XORs one byte, a zero value cuts the
// encoding there instead. Reaches the decoders' inner paths that random
// bytes rarely get past the framing to.
template <class T>
void run_mutated(const T& sample, std::string_view edits) {
  list bl;
  encode_any(sample, bl);
  std::string s = bl.to_str();
  for (std::size_t i = 0; i + 1 < edits.size() && i < 32 && !s.empty(); i += 2) {
    std::size_t pos = static_cast<unsigned char>(edits[i]) % s.size();
    auto v = static_cast<unsigned char>(edits[i + 1]);
    if (v == 0) {
      s.resize(pos);
    } else {
      s[pos] = static_cast<char>(s[pos] ^ v);
    }
  }
  run<T>(s);
}

entity_addr_t sample_addr() {
  entity_addr_t a;
  a.parse("10.1.2.3:6800/77");
  return a;
}

template <class T>
void pick(bool mutate, std::string_view in, const T& sample) {
  if (mutate) {
    run_mutated(sample, in);
  } else {
    run<T>(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // High bit: edit a valid encoding; otherwise decode the raw bytes.
  const bool mutate = data[0] & 0x80;
  switch ((data[0] & 0x7f) % 26) {
    case 0: pick(mutate, in, spg_t(pg_t(0x1f, 3), shard_id_t(2))); break;
    case 1: pick(mutate, in, osd_reqid_t(entity_name_t::CLIENT(4), 5, 9)); break;
    case 2: pick(mutate, in, std::vector<snapid_t>{1, 2, VESK_NOSNAP}); break;
    case 3: pick(mutate, in, std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {20, 30}}); break;
    case 4: pick(mutate, in, hobject_t(object_t("obj"), "key", 5, 0x1234, 3, "ns")); break;
    case 5: pick(mutate, in, object_locator_t(3, "key", "ns")); break;
    case 6: pick(mutate, in, pg_t(0x1f, 3)); break;
    case 7: pick(mutate, in, sample_addr()); break;
    case 8: {
      entity_addrvec_t v;
      v.v = {sample_addr(), entity_addr_t()};
      pick(mutate, in, v);
      break;
    }
    case 9: pick(mutate, in, entity_inst_t(entity_name_t::OSD(3), sample_addr())); break;
    case 10: pick(mutate, in, watch_item_t(entity_name_t::CLIENT(4), 7, 30, sample_addr())); break;
    case 11: {
      obj_list_watch_response_t r;
      r.entries.emplace_back(entity_name_t::CLIENT(4), 7, 30, sample_addr());
      r.entries.emplace_back(entity_name_t::CLIENT(5), 8, 0, entity_addr_t());
      pick(mutate, in, r);
      break;
    }
    case 12: {
      clone_info c;
      c.cloneid = 4;
      c.snaps = {3, 4};
      c.overlap = {{0, 4096}};
      c.size = 8192;
      pick(mutate, in, c);
      break;
    }
    case 13: {
      obj_list_snap_response_t r;
      r.clones.resize(2);
      r.clones[0].snaps = {1, 2};
      r.clones[1].overlap = {{1, 2}};
      r.seq = 9;
      pick(mutate, in, r);
      break;
    }
    case 14: {
      pg_nls_response_template<neotalvo::Entry> r;
      r.handle = hobject_t(object_t("next"), "", VESK_NOSNAP, 0x10, 3, "");
      r.entries = {{"", "a", ""}, {"ns", "b", "key"}};
      pick(mutate, in, r);
      break;
    }
    case 15: {
      pg_nls_response_template<libtalvo::ListObjectImpl> r;
      r.handle = hobject_t::get_max();
      r.entries = {{"ns", "b", "key"}};
      pick(mutate, in, r);
      break;
    }
    case 16: pick(mutate, in, boost::container::flat_set<std::string>{"a", "bc"}); break;
    case 17: {
      boost::container::flat_map<std::string, list> m;
      m["k"].append(std::string_view("value"));
      m["l"];
      pick(mutate, in, m);
      break;
    }
    case 18: pick(mutate, in, std::vector<std::string>{"x", "", "yz"}); break;
    case 19: pick(mutate, in, scrub_ls_arg_t{7, 1, {"obj", "ns", "loc", 3}, 100}); break;
    case 20: {
      scrub_ls_result_t r;
      r.interval = 3;
      r.vals.resize(2);
      r.vals[0].append(std::string_view("abc"));
      pick(mutate, in, r);
      break;
    }
    case 21: {
      inconsistent_obj_wrapper o;
      o.object = {"obj", "", "", VESK_NOSNAP};
      o.shards[{1, -1}].attrs["_"].append(std::string_view("oi"));
      o.shards[{2, 0}].data_digest = 5;
      pick(mutate, in, o);
      break;
    }
    case 22: {
      inconsistent_snapset_wrapper ss;
      ss.object = {"obj", "ns", "", 1};
      ss.clones = {1, 2};
      ss.ss_bl.append(std::string_view("ss"));
      pick(mutate, in, ss);
      break;
    }
    case 23: pick(mutate, in, entity_name_t::CLIENT(4)); break;
    case 24: run_text(in); break;
    case 25: run_ops(in); break;
  }
  return 0;
}
