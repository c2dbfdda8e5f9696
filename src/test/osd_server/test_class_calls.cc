// Object-class calls run by the store through the class registry.
#include <malloc.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo.h"
#include "cls/fifo/cls_fifo_types.h"
#include "include/osd_ops.h"
#include "osd_server/ClassContext.h"
#include "osd_server/ObjectStore.h"
#include "test/support/osd_op_builders.h"
#include "test/support/proc_status.h"

namespace {

namespace f = talvo::cls::fifo;
using vesk::buffer::list;
using namespace vesk::osd_server;

using vesk::test::call_op;

// How far the process's resident size rose, at its highest, while fn ran.
std::uint64_t peak_growth(const std::function<void()>& fn) {
  ::malloc_trim(0);
  // Sets the high-water mark back to the resident size now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = vesk::test::proc_status_bytes("self", "VmRSS");
  fn();
  const std::uint64_t peak = vesk::test::proc_status_bytes("self", "VmHWM");
  return peak > before ? peak - before : 0;
}

class ClassCalls : public ::testing::Test {
 protected:
  vesk::objclass::class_registry registry;
  ObjectStore store;
  std::uint64_t tid = 1;

  ClassCalls() {
    EXPECT_EQ(f::register_class(registry), 0);
    registry.register_method("t", "refuse", vesk::objclass::wr,
                             [](vesk::objclass::method_context& ctx, const list& in, list&) {
                               ctx.write_full(in);
                               ctx.keep_changes_on_error();
                               return -ERANGE;
                             });
    registry.register_method("t", "fail", vesk::objclass::wr,
                             [](vesk::objclass::method_context& ctx, const list& in, list&) {
                               ctx.write_full(in);
                               return -EIO;
                             });
    store.set_class_handler(registry_dispatcher(registry));
  }

  StoreOutcome run(std::vector<OSDOp>& ops, const std::string& name) {
    StoreRequest r;
    r.pool = 1;
    r.object.name = name;
    r.reqid = osd_reqid_t(entity_name_t::CLIENT(1), 1, tid++);
    r.flags = VESK_OSD_FLAG_RETURNVEC;
    return store.execute(r, ops);
  }
  std::string data(const std::string& name) {
    return store.get(1, ObjectKey{{}, {}, name}).data.to_str();
  }
};

TEST_F(ClassCalls, FifoMetadataCreatedAndRead) {
  f::op::create_meta cm;
  cm.id = "fifo";
  cm.max_part_size = 4096;
  cm.max_entry_size = 128;
  list in;
  cm.encode(in);
  std::vector<OSDOp> ops;
  ops.push_back(call_op("fifo", "create_meta", in));
  ASSERT_EQ(run(ops, "fifo").result, 0);

  list gin;
  f::op::get_meta{}.encode(gin);
  std::vector<OSDOp> get;
  get.push_back(call_op("fifo", "get_meta", gin));
  ASSERT_EQ(run(get, "fifo").result, 0);
  f::op::get_meta_reply reply;
  auto p = get[0].outdata.cbegin();
  reply.decode(p);
  EXPECT_EQ(reply.info.id, "fifo");
  EXPECT_GT(reply.part_header_size, 0u);

  // Input that does not decode, and unknown names.
  std::vector<OSDOp> bad;
  bad.push_back(call_op("fifo", "get_meta", list()));
  bad[0].indata.append(std::string_view("\x09\x09\x09"));
  bad[0].op.cls.indata_len = 3;
  EXPECT_EQ(run(bad, "fifo").result, -EINVAL);
  for (auto [c, m] : {std::pair{"fifo", "nope"}, std::pair{"nope", "get_meta"}}) {
    std::vector<OSDOp> u;
    u.push_back(call_op(c, m, gin));
    EXPECT_EQ(run(u, "fifo").result, -EOPNOTSUPP);
  }
}

TEST_F(ClassCalls, ResentWriteCallRunsOnceAndResentReadCallAgain) {
  int runs = 0;
  registry.register_method("t", "count", vesk::objclass::wr,
                           [&runs](vesk::objclass::method_context& ctx, const list&, list&) {
                             ++runs;
                             list one;
                             one.append(std::string_view("x"));
                             return ctx.write(ctx.stat(nullptr, nullptr) == 0 ? 1 : 0, one);
                           });
  for (std::uint32_t flags : {VESK_OSD_FLAG_WRITE, VESK_OSD_FLAG_READ}) {
    StoreRequest r;
    r.pool = 1;
    r.object.name = flags == VESK_OSD_FLAG_WRITE ? "w" : "r";
    r.reqid = osd_reqid_t(entity_name_t::CLIENT(1), 1, tid++);
    r.flags = flags;
    runs = 0;
    for (int i = 0; i < 2; ++i) {
      std::vector<OSDOp> ops;
      ops.push_back(call_op("t", "count", list()));
      EXPECT_EQ(store.execute(r, ops).result, 0);
    }
    EXPECT_EQ(runs, flags == VESK_OSD_FLAG_WRITE ? 1 : 2);
  }
}

TEST_F(ClassCalls, MethodMayKeepItsChangesWhenItFails) {
  list in;
  in.append(std::string_view("kept"));
  std::vector<OSDOp> ops;
  ops.push_back(call_op("t", "refuse", in));
  ops.push_back(OSDOp(VESK_OSD_OP_DELETE));  // must not run
  EXPECT_EQ(run(ops, "k").result, -ERANGE);
  EXPECT_EQ(data("k"), "kept");

  std::vector<OSDOp> f2;
  f2.push_back(call_op("t", "fail", in));
  EXPECT_EQ(run(f2, "g").result, -EIO);
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "g"}).exists);
}

// A method's omap visits and moves see and leave what its listings and sets
// do, and a failing request takes a move back like any other change.
TEST_F(ClassCalls, OmapVisitsAndMovesMatchListingsAndSets) {
  using vesk::objclass::method_context;
  // "take": sets the keys given as "k=v" lines, in order; "fail" after them
  // makes the request fail.
  registry.register_method("t", "take", vesk::objclass::wr,
                           [](method_context& ctx, const list& in, list&) {
                             method_context::omap_entries vals;
                             std::string s = in.to_str();
                             for (std::size_t at = 0; at < s.size();) {
                               const auto end = std::min(s.find('\n', at), s.size());
                               const std::string line = s.substr(at, end - at);
                               at = end + 1;
                               if (line == "fail") {
                                 ctx.omap_take_vals(vals);
                                 return -EIO;
                               }
                               const auto eq = line.find('=');
                               list v;
                               v.append(std::string_view(line).substr(eq + 1));
                               vals.emplace_back(line.substr(0, eq), std::move(v));
                             }
                             return ctx.omap_take_vals(vals);
                           });
  // "both": for "<start after> <max>", writes what a visit sees, then what a
  // listing returns, each as "k=v;...|more".
  registry.register_method("t", "both", vesk::objclass::rd,
                           [](method_context& ctx, const list& in, list& out) {
                             const std::string s = in.to_str();
                             const auto sp = s.find(' ');
                             const std::string after = s.substr(0, sp);
                             const std::uint64_t max = std::stoull(s.substr(sp + 1));
                             std::string seen;
                             bool more = true;
                             int r = ctx.omap_visit_vals(
                                 after, max,
                                 [&](std::string_view k, const list& v) {
                                   seen += fmt::format("{}={};", k, v.to_str());
                                 },
                                 &more);
                             if (r < 0) return r;
                             seen += fmt::format("|{}", more);
                             std::map<std::string, list> vals;
                             more = true;
                             if (int r2 = ctx.omap_get_vals(after, max, &vals, &more); r2 != r) return -EDOM;
                             std::string listed;
                             for (const auto& [k, v] : vals) listed += fmt::format("{}={};", k, v.to_str());
                             listed += fmt::format("|{}", more);
                             out.append(seen + "\n" + listed);
                             return 0;
                           });
  auto call = [&](const char* method, const std::string& arg, list* out = nullptr) {
    list in;
    in.append(arg);
    std::vector<OSDOp> ops;
    ops.push_back(call_op("t", method, in));
    const int r = run(ops, "m").result;
    if (out) *out = ops[0].outdata;
    return r;
  };
  auto both = [&](const std::string& arg) {
    list out;
    EXPECT_EQ(call("both", arg, &out), 0) << arg;
    const std::string s = out.to_str();
    const auto nl = s.find('\n');
    EXPECT_EQ(s.substr(0, nl), s.substr(nl + 1)) << arg;
    return s.substr(0, nl);
  };

  // The object does not exist yet: both fail alike.
  {
    list in;
    in.append(std::string_view(" 5"));
    std::vector<OSDOp> ops;
    ops.push_back(call_op("t", "both", in));
    EXPECT_EQ(run(ops, "m").result, -ENOENT);
  }
  // Out of order and repeated keys: the last value of a key stays.
  ASSERT_EQ(call("take", "c=3\na=1\nb=2\na=4"), 0);
  struct item {
    std::string arg;
    std::string want;
  };
  const std::vector<item> table = {
      {" 10", "a=4;b=2;c=3;|false"},
      {" 2", "a=4;b=2;|true"},
      {"a 1", "b=2;|true"},
      {"b 5", "c=3;|false"},
      {"c 5", "|false"},
      {" 0", "|true"},
  };
  for (const auto& c : table) EXPECT_EQ(both(c.arg), c.want) << c.arg;
  // Replacing and adding in one call that fails leaves the keys as they were.
  EXPECT_EQ(call("take", "b=20\nd=5\nfail"), -EIO);
  EXPECT_EQ(both(" 10"), "a=4;b=2;c=3;|false");
  ASSERT_EQ(call("take", "b=20\nd=5"), 0);
  EXPECT_EQ(both(" 10"), "a=4;b=20;c=3;d=5;|false");
}

// Requests of many tiny entries whose cost the quota cannot take (an omap
// write, a FIFO push) are refused with -ENOSPC before their entries are
// built: at their peak they hold a small multiple of their own size, where
// the entries would hold some fifty times it. Within the quota they go
// through, and an object at the quota may still replace what it holds.
TEST_F(ClassCalls, RequestsPastTheQuotaAreRefusedBeforeTheyAreBuilt) {
  StoreLimits lim;
  lim.max_store_bytes = 16u << 20;
  ObjectStore small(lim);
  small.set_class_handler(registry_dispatcher(registry));
  auto run_in = [&](std::vector<OSDOp>& ops, const std::string& name) {
    StoreRequest r;
    r.pool = 1;
    r.object.name = name;
    r.reqid = osd_reqid_t(entity_name_t::CLIENT(1), 1, tid++);
    r.flags = VESK_OSD_FLAG_RETURNVEC | VESK_OSD_FLAG_WRITE;
    return small.execute(r, ops).result;
  };
  // A part whose size bounds nothing: only the quota does.
  {
    f::op::init_part ip;
    ip.tag = "t";
    ip.params.max_part_size = std::uint64_t{1} << 62;
    list in;
    ip.encode(in);
    auto ops = vesk::test::ops(OSDOp(VESK_OSD_OP_CREATE), call_op("fifo", "init_part", in));
    ASSERT_EQ(run_in(ops, "part"), 0);
  }
  auto omap_keys = [](std::uint32_t n, std::string_view value = "v") {
    std::map<std::string, list> m;
    for (std::uint32_t i = 0; i < n; ++i) m[fmt::format("{:07}", i)].append(value);
    OSDOp o(VESK_OSD_OP_OMAPSETVALS);
    vesk::encode(m, o.indata);
    o.op.extent.length = o.indata.length();
    return vesk::test::ops(std::move(o));
  };
  auto fifo_entries = [](std::uint32_t n) {
    f::op::push_part pp;
    pp.tag = "t";
    pp.data.resize(n);
    list in;
    pp.encode(in);
    return vesk::test::ops(call_op("fifo", "push_part", in));
  };
  struct Case {
    const char* name;
    const char* object;
    std::function<std::vector<OSDOp>()> ops;
    int result;
    int rval;  // the first op's
  };
  const Case cases[] = {
      // 16 MiB on the wire, 232 MB as entries.
      {"a million omap keys", "omap", [&] { return omap_keys(1'000'000); }, -ENOSPC, -ENOSPC},
      // 4 MiB on the wire, 270 MB as entries.
      {"a million empty FIFO entries", "part", [&] { return fifo_entries(1'000'000); }, -ENOSPC, -ENOSPC},
      {"omap keys within the quota", "omap", [&] { return omap_keys(20'000); }, 0, 0},
      {"FIFO entries within the quota", "part", [&] { return fifo_entries(20'000); }, 0, 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = c.ops();
    std::uint64_t size = 0;
    for (const auto& o : ops) size += o.indata.length();
    const std::uint64_t used = small.used_bytes();
    int result = 0;
    const std::uint64_t peak = peak_growth([&] { result = run_in(ops, c.object); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ops[0].rval, c.rval);
    if (c.result != 0) {
      EXPECT_EQ(small.used_bytes(), used);
      EXPECT_LT(peak, 3 * size + (4u << 20)) << "a refused request of " << size << " bytes peaked at " << peak;
    }
  }
  // The quota is full to the last MiB: setting the same keys again fits, as
  // the old values go; as many new keys do not.
  const std::uint64_t left = lim.max_store_bytes - small.used_bytes();
  ASSERT_GT(left, 2u << 20);
  {
    std::vector<OSDOp> fill;
    OSDOp w(VESK_OSD_OP_WRITESAME);
    w.op.writesame.length = left - (1u << 20);
    w.op.writesame.data_length = 1;
    w.indata.append(std::string_view("f"));
    fill.push_back(std::move(w));
    ASSERT_EQ(run_in(fill, "filler"), 0);
  }
  auto again = omap_keys(20'000, "w");
  EXPECT_EQ(run_in(again, "omap"), 0);
  auto more = omap_keys(20'000);
  EXPECT_EQ(run_in(more, "other omap"), -ENOSPC);
}

}  // namespace
