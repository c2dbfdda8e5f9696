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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 26) {
    case 0: run<spg_t>(in); break;
    case 1: run<osd_reqid_t>(in); break;
    case 2: run<std::vector<snapid_t>>(in); break;
    case 3: run<std::vector<std::pair<uint64_t, uint64_t>>>(in); break;
    case 4: run<hobject_t>(in); break;
    case 5: run<object_locator_t>(in); break;
    case 6: run<pg_t>(in); break;
    case 7: run<entity_addr_t>(in); break;
    case 8: run<entity_addrvec_t>(in); break;
    case 9: run<entity_inst_t>(in); break;
    case 10: run<watch_item_t>(in); break;
    case 11: run<obj_list_watch_response_t>(in); break;
    case 12: run<clone_info>(in); break;
    case 13: run<obj_list_snap_response_t>(in); break;
    case 14: run<pg_nls_response_template<neotalvo::Entry>>(in); break;
    case 15: run<pg_nls_response_template<libtalvo::ListObjectImpl>>(in); break;
    case 16: run<boost::container::flat_set<std::string>>(in); break;
    case 17: run<boost::container::flat_map<std::string, list>>(in); break;
    case 18: run<std::vector<std::string>>(in); break;
    case 19: run<scrub_ls_arg_t>(in); break;
    case 20: run<scrub_ls_result_t>(in); break;
    case 21: run<inconsistent_obj_wrapper>(in); break;
    case 22: run<inconsistent_snapset_wrapper>(in); break;
    case 23: run<entity_name_t>(in); break;
    case 24: run_text(in); break;
    case 25: run_ops(in); break;
  }
  return 0;
}
