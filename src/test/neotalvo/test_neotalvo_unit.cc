// The client API without a cluster: error category, Object and IOContext,
// the sub-operations every builder appends, the listing decoders, the
// handle's moves and the build's errors.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/vesk_context.h"
#include "common/error_code.h"
#include "include/encoding.h"
#include "mon/MonClient.h"
#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "neotalvo/detail/decoders.h"
#include "neotalvo/error.h"

using namespace std::literals;
using boost::container::flat_map;
using boost::container::flat_set;
using vesk::buffer::list;

namespace {

// ---- error category ------------------------------------------------------------------

TEST(NeotalvoError, Table) {
  namespace be = boost::system::errc;
  const auto& cat = neotalvo::error_category();
  EXPECT_STREQ("TALVO", cat.name());
  auto c1 = make_error_code(neotalvo::errc::pool_does_not_exist);
  auto c2 = make_error_code(neotalvo::errc::invalid_snapcontext);
  EXPECT_EQ("Pool does not exist", c1.message());
  EXPECT_EQ("Invalid snapcontext", c2.message());
  EXPECT_TRUE(c1 == be::no_such_file_or_directory);
  EXPECT_TRUE(c1 == boost::system::error_condition(2, vesk::vesk_category()));
  EXPECT_TRUE(c2 == be::invalid_argument);
  EXPECT_FALSE(c2 == be::no_such_file_or_directory);
  // The cast reaches from_code, which maps a category code to a negative errno value. Code 1 gives
  // -2, which is why c1 also equals condition 2 of vesk_category above.
  const auto& conv = static_cast<const vesk::converting_category&>(cat);
  EXPECT_EQ(-2, conv.from_code(1));
  EXPECT_EQ(-22, conv.from_code(2));
  EXPECT_EQ(-33, conv.from_code(3));
  EXPECT_EQ("Unknown error", cat.message(3));
  // The buffer is big enough for "abc" but not for the message. The overload must return the whole
  // text through its result and leave the buffer alone; a truncated copy would change "abc" and
  // fail the second check.
  char buf[4] = "abc";
  EXPECT_STREQ("Unknown error", cat.message(3, buf, sizeof(buf)));
  EXPECT_STREQ("abc", buf);
  // Success stays success when converted back.
  EXPECT_EQ(0, conv.from_code(0));
  EXPECT_EQ("No error", cat.message(0));
}

// A call's negative errno result becomes that errno in the generic category,
// which also compares equal once converted to a standard error code; 0 and
// above are success.
TEST(NeotalvoError, ToErrorCode) {
  struct tcase {
    int r;
    int want;
  };
  // 7 stands for calls that return a count or length on success: it must give value 0, not 7. A
  // result of -ENOENT loses its sign and becomes ENOENT.
  for (const tcase& c : {tcase{0, 0}, tcase{7, 0}, tcase{-ENOENT, ENOENT},
                         tcase{-EOPNOTSUPP, EOPNOTSUPP}, tcase{-ETIMEDOUT, ETIMEDOUT}}) {
    const boost::system::error_code ec = vesk::to_error_code(c.r);
    EXPECT_EQ(ec.value(), c.want) << c.r;
    EXPECT_EQ(bool(ec), c.want != 0) << c.r;
    if (c.want) {
      // The category is compared by address, so another category that happens to hold the same
      // number does not pass. The check is skipped for success, where just the value and the bool
      // conversion matter.
      EXPECT_EQ(&ec.category(), &boost::system::generic_category()) << c.r;
      EXPECT_EQ(std::error_code(ec), std::error_condition(c.want, std::generic_category()))
          << c.r;
    }
  }
}

// ---- values ------------------------------------------------------------------------

TEST(NeotalvoValues, ObjectOrderHashAndNull) {
  // Two ways of constructing the same name must agree in both equality and hash, or an unordered
  // container keyed by Object could hold the same name twice.
  neotalvo::Object a("a"), ab("ab"), a2(std::string("a"));
  EXPECT_LT(a, ab);
  EXPECT_EQ(a, a2);
  EXPECT_EQ(std::hash<neotalvo::Object>{}(a), std::hash<neotalvo::Object>{}(a2));
  std::ostringstream s;
  s << ab;
  EXPECT_EQ("ab", s.str());
  EXPECT_EQ("ab"sv, std::string_view(ab));
  // The cast selects the const char* constructor, and a null pointer there must surface as
  // std::logic_error instead of being read as an empty name.
  EXPECT_THROW(neotalvo::Object(static_cast<const char*>(nullptr)), std::logic_error);
}

TEST(NeotalvoValues, IOContextDefaultsKeyHashAndSnaps) {
  neotalvo::IOContext ioc;
  EXPECT_EQ(-1, ioc.pool());
  EXPECT_FALSE(ioc.key());
  EXPECT_FALSE(ioc.hash());
  EXPECT_FALSE(ioc.read_snap());
  EXPECT_FALSE(ioc.write_snap_context());
  std::ostringstream s;
  s << ioc;
  EXPECT_EQ("-1::", s.str());

  // Key and hash exclude each other: setting the hash to 5 drops key "k", and setting a key again
  // drops the hash. An empty key does not count as a key, so it leaves the optional unset.
  ioc.key("k"sv);
  ioc.hash(5);
  EXPECT_FALSE(ioc.key());
  EXPECT_EQ(5, *ioc.hash());
  ioc.key(std::string("k"));
  EXPECT_FALSE(ioc.hash());
  EXPECT_EQ("k"sv, *ioc.key());
  ioc.key(""sv);
  EXPECT_FALSE(ioc.key());

  // 2^64 - 2 is the value that means no snapshot, so setting it reads back as an empty optional
  // and not as a number. An ordinary id such as 4 is returned as given.
  ioc.read_snap(0xfffffffffffffffeULL);
  EXPECT_FALSE(ioc.read_snap());
  ioc.read_snap(4);
  EXPECT_EQ(4u, *ioc.read_snap());

  // The pair is the sequence number followed by snapshot ids from newest to oldest. Here the
  // newest id, 5, equals the sequence, which is allowed.
  ioc.write_snap_context(std::make_pair(uint64_t{5}, std::vector<uint64_t>{5, 3}));
  ASSERT_TRUE(ioc.write_snap_context());
  EXPECT_EQ(5u, ioc.write_snap_context()->first);
  // Not strictly decreasing: refused, and the previous context stays.
  try {
    ioc.write_snap_context(std::make_pair(uint64_t{5}, std::vector<uint64_t>{3, 5}));
    FAIL() << "an invalid snapshot context was accepted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(EINVAL, e.code().value());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Invalid snap context."));
  }
  EXPECT_EQ((std::vector<uint64_t>{5, 3}), ioc.write_snap_context()->second);
  ioc.write_snap_context(std::nullopt);
  EXPECT_FALSE(ioc.write_snap_context());
}

// Read snapshot and write context take no part in equality or hashing: b differs from a in both
// and still compares equal. Code that uses IOContext as a map key therefore cannot tell such
// contexts apart.
TEST(NeotalvoValues, IOContextComparesPoolNamespaceKeyOnly) {
  neotalvo::IOContext a(3, "ns"sv), b(3, std::string("ns"));
  a.key("k"sv);
  b.key("k"sv);
  b.read_snap(7);
  b.write_snap_context(std::make_pair(uint64_t{2}, std::vector<uint64_t>{}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<neotalvo::IOContext>{}(a), std::hash<neotalvo::IOContext>{}(b));
  std::ostringstream s;
  s << a;
  EXPECT_EQ("3:ns:k", s.str());
  // Here c has no key while a has "k", yet a sorts first because "ns" is less than "nt": the
  // namespace is decided before the key. Pool -1 sorts below pool 3.
  neotalvo::IOContext c(3, "nt"sv), d(-1);
  EXPECT_LT(a, c);
  EXPECT_LT(d, a);
  EXPECT_NE(a, c);
}

// ---- builders: the sub-operation bytes --------------------------------------------

// Reaches the engine operation a builder fills.
struct Peek : neotalvo::Op {
  // Naming op through Peek satisfies the access check, and the resulting pointer to member belongs
  // to Op, so it can be applied to any ReadOp or WriteOp. No Peek object is ever created or cast
  // to.
  static const ObjectOperation& of(const neotalvo::Op& o) { return o.*(&Peek::op); }
};

// Shifts put the low byte first whatever the host's byte order, so the expected bytes are fixed:
// le32(10) is 0a 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// A string is encoded as a 32-bit length followed by its bytes, without a terminator. str("k")
// therefore takes 5 bytes, which the length sums in the case table rely on.
std::string str(std::string_view v) { return le32(static_cast<uint32_t>(v.size())) + std::string(v); }
// Pads the expected arguments with zeros to the 28 bytes that are compared, so a builder that
// leaves stray bytes after its own fields fails too. Longer input would be cut silently; the
// widest case uses 24 bytes.
std::string args(std::string a) {
  a.resize(28, '\0');
  return a;
}
list bl_of(std::string_view s) {
  list b;
  b.append(s);
  return b;
}

// Says which of a sub-operation's result slots the builder must fill. The check is for presence
// alone; what a handler does with a reply is covered by the decoder tests further down.
struct Slots {
  bool out_bl, out_ec, handler;
};

// build is given both builders and fills one of them; write tells the test which one to inspect.
// arg_bytes is compared over the full argument area and input with the data that goes along with
// the sub-operation.
struct BuilderCase {
  const char* name;
  std::function<void(neotalvo::ReadOp&, neotalvo::WriteOp&)> build;
  bool write;
  uint16_t code;
  uint32_t flags;
  std::string arg_bytes;
  std::string input;
  Slots slots;
};

// Targets for the output pointers the builders take. No operation is executed here, so they are
// not written. Static storage lets the captureless lambdas in the table name them, and keeps the
// pointers valid after the table is built.
list g_out;
boost::system::error_code g_ec;
uint64_t g_u64;
vesk::real_clock::time_point g_time;
std::vector<std::pair<uint64_t, uint64_t>> g_extents;
flat_map<std::string, list> g_kv;
flat_set<std::string> g_keys;
bool g_more;
std::vector<neotalvo::ObjWatcher> g_watchers;
neotalvo::SnapSet g_snaps;

const std::string ten(10, 'x');

// One row per builder call. A row that passes no error pointer expects out_ec to be empty, and a
// null output can remove the handler as well: list_snaps with two nulls fills no slot, while with
// both pointers it fills out_ec and the handler.
std::vector<BuilderCase> builder_cases() {
  using R = neotalvo::ReadOp;
  using W = neotalvo::WriteOp;
  // For omap calls the second 64-bit argument is the length of the encoded input. get_omap_vals
  // with start "a" and prefix "p" gives 5 + 8 + 5 = 18; without either, the empty strings still
  // take 4 bytes each, so 4 + 8 + 4 = 16. An absent optional is thus sent as an empty string, not
  // left out.
  return {
      {"assert_exists", [](R& r, W&) { r.assert_exists(); }, false, 0x1202, 0, args(""), "",
       {false, false, true}},
      {"assert_version", [](R& r, W&) { r.assert_version(7); }, false, 0x1208, 0,
       args(le64(0) + le64(7)), "", {false, false, false}},
      {"cmpext", [](R& r, W&) { r.cmpext(10, bl_of("abc"), &g_u64); }, false, 0x1220, 0,
       args(le64(10) + le64(3)), "abc", {false, false, true}},
      {"cmpxattr_string",
       [](R& r, W&) { r.cmpxattr("nm", neotalvo::cmpxattr_op::eq, bl_of("val")); }, false, 0x1303,
       0, args(le32(2) + le32(3) + "\x01\x01"), "nmval", {false, false, false}},
      {"cmpxattr_u64", [](R& r, W&) { r.cmpxattr("nm", neotalvo::cmpxattr_op::gt, uint64_t{5}); },
       false, 0x1303, 0, args(le32(2) + le32(8) + "\x03\x02"), "nm" + le64(5),
       {false, false, false}},
      {"cmp_omap",
       [](R& r, W&) {
         // Each assertion is encoded as key, value and then the comparison number as 32 bits. With
         // the leading count this makes 4 + 5 + 5 + 4 = 18 bytes.
         r.cmp_omap({{"k", {bl_of("v"), 2}}});
       },
       false, 0x1219, 0, args(le64(0) + le64(18)), le32(1) + str("k") + str("v") + le32(2),
       {false, false, false}},
      {"exec_out", [](R& r, W&) { r.exec("fifo", "get_meta", bl_of(ten), &g_out, &g_ec); }, false,
       0x1401, 0, args("\x04\x08"s + '\0' + le32(10)), "fifoget_meta" + ten,
       {true, true, false}},
      {"exec_ec_empty_input", [](R& r, W&) { r.exec("fifo", "get_meta", list{}, &g_ec); }, false,
       0x1401, 0, args("\x04\x08"s + '\0' + le32(0)), "fifoget_meta", {false, true, false}},
      {"exec_fn2",
       [](R& r, W&) {
         // A callback receives the error and the data itself, so it takes the handler slot, and
         // both out_bl and out_ec stay empty. The argument bytes hold the lengths of class, method
         // and input, here 1, 1 and 1.
         r.exec("c", "m", bl_of("i"), [](boost::system::error_code, const list&) {});
       },
       false, 0x1401, 0, args("\x01\x01"s + '\0' + le32(1)), "cmi", {false, false, true}},
      {"exec_fn3",
       [](R& r, W&) {
         // The callback form with the extra int result must produce the same bytes and the same
         // slots as the two-argument form.
         r.exec("c", "m", bl_of("i"), [](boost::system::error_code, int, const list&) {});
       },
       false, 0x1401, 0, args("\x01\x01"s + '\0' + le32(1)), "cmi", {false, false, true}},
      {"read", [](R& r, W&) { r.read(1, 2, &g_out, &g_ec); }, false, 0x1201, 0,
       args(le64(1) + le64(2)), "", {true, true, false}},
      {"sparse_read", [](R& r, W&) { r.sparse_read(1, 2, &g_out, &g_extents, &g_ec); }, false,
       0x1205, 0, args(le64(1) + le64(2)), "", {false, true, true}},
      {"stat", [](R& r, W&) { r.stat(&g_u64, &g_time, &g_ec); }, false, 0x1202, 0, args(""), "",
       {false, true, true}},
      {"get_xattr", [](R& r, W&) { r.get_xattr("nm", &g_out, &g_ec); }, false, 0x1301, 0,
       args(le32(2) + le32(0)), "nm", {true, true, false}},
      {"get_xattrs", [](R& r, W&) { r.get_xattrs(&g_kv, &g_ec); }, false, 0x1302, 0, args(""), "",
       {false, true, true}},
      {"get_omap_header", [](R& r, W&) { r.get_omap_header(&g_out, &g_ec); }, false, 0x1213, 0,
       args(""), "", {true, true, false}},
      {"get_omap_keys", [](R& r, W&) { r.get_omap_keys(std::nullopt, 2, &g_keys, &g_more, &g_ec); },
       false, 0x1211, 0, args(le64(0) + le64(12)), le32(0) + le64(2), {false, true, true}},
      {"get_omap_vals_both",
       [](R& r, W&) { r.get_omap_vals("a"sv, "p"sv, 3, &g_kv, &g_more, &g_ec); }, false, 0x1212,
       0, args(le64(0) + le64(18)), str("a") + le64(3) + str("p"), {false, true, true}},
      {"get_omap_vals_none",
       [](R& r, W&) { r.get_omap_vals(std::nullopt, std::nullopt, 3, &g_kv, nullptr, &g_ec); },
       false, 0x1212, 0, args(le64(0) + le64(16)), le32(0) + le64(3) + le32(0),
       {false, true, true}},
      {"get_omap_vals_prefix_only",
       [](R& r, W&) { r.get_omap_vals(std::nullopt, "p"sv, 3, &g_kv, nullptr, nullptr); }, false,
       0x1212, 0, args(le64(0) + le64(17)), le32(0) + le64(3) + str("p"),
       {false, false, true}},
      {"get_omap_vals_by_keys",
       [](R& r, W&) { r.get_omap_vals_by_keys({"a", "b"}, &g_kv, &g_ec); }, false, 0x1214, 0,
       args(le64(0) + le64(14)), le32(2) + str("a") + str("b"), {false, true, true}},
      {"list_watchers", [](R& r, W&) { r.list_watchers(&g_watchers, &g_ec); }, false, 0x1209, 0,
       args(""), "", {false, true, true}},
      {"list_snaps", [](R& r, W&) { r.list_snaps(&g_snaps, &g_ec); }, false, 0x120A, 0, args(""),
       "", {false, true, true}},
      {"list_snaps_nothing", [](R& r, W&) { r.list_snaps(nullptr, nullptr); }, false, 0x120A, 0,
       args(""), "", {false, false, false}},
      {"create_excl", [](R&, W& w) { w.create(true); }, true, 0x220D, 1, args(""), "",
       {false, false, false}},
      {"create", [](R&, W& w) { w.create(false); }, true, 0x220D, 0, args(""), "",
       {false, false, false}},
      {"write", [](R&, W& w) { w.write(5, bl_of("xy")); }, true, 0x2201, 0,
       args(le64(5) + le64(2)), "xy", {false, false, false}},
      {"write_full", [](R&, W& w) { w.write_full(bl_of("xy")); }, true, 0x2202, 0,
       args(le64(0) + le64(2)), "xy", {false, false, false}},
      {"append", [](R&, W& w) { w.append(bl_of("xy")); }, true, 0x2206, 0, args(le64(0) + le64(2)),
       "xy", {false, false, false}},
      {"writesame", [](R&, W& w) { w.writesame(4, 16, bl_of("ab")); }, true, 0x2226, 0,
       args(le64(4) + le64(16) + le64(2)), "ab", {false, false, false}},
      {"truncate", [](R&, W& w) { w.truncate(9); }, true, 0x2203, 0, args(le64(9)), "",
       {false, false, false}},
      {"zero", [](R&, W& w) { w.zero(3, 4); }, true, 0x2204, 0, args(le64(3) + le64(4)), "",
       {false, false, false}},
      {"remove", [](R&, W& w) { w.remove(); }, true, 0x2205, 0, args(""), "",
       {false, false, false}},
      {"rollback", [](R&, W& w) { w.rollback(12); }, true, 0x220E, 0, args(le64(12)), "",
       {false, false, false}},
      {"setxattr", [](R&, W& w) { w.setxattr("nm", bl_of("v")); }, true, 0x2301, 0,
       args(le32(2) + le32(1)), "nmv", {false, false, false}},
      {"rmxattr", [](R&, W& w) { w.rmxattr("nm"); }, true, 0x2304, 0, args(le32(2) + le32(0)),
       "nm", {false, false, false}},
      {"set_omap", [](R&, W& w) { w.set_omap({{"k", bl_of("v")}}); }, true, 0x2215, 0,
       args(le64(0) + le64(14)), le32(1) + str("k") + str("v"), {false, false, false}},
      {"set_omap_header", [](R&, W& w) { w.set_omap_header(bl_of("h")); }, true, 0x2216, 0,
       args(le64(0) + le64(1)), "h", {false, false, false}},
      {"clear_omap", [](R&, W& w) { w.clear_omap(); }, true, 0x2217, 0, args(""), "",
       {false, false, false}},
      {"rm_omap_keys", [](R&, W& w) { w.rm_omap_keys({"k"}); }, true, 0x2218, 0,
       args(le64(0) + le64(9)), le32(1) + str("k"), {false, false, false}},
      {"set_alloc_hint",
       [](R&, W& w) {
         // Combining two enumerators yields an integer, hence the cast back. The bits add up to 3
         // in the arguments. The row also expects sub-operation flag 2, the bit set_failok uses,
         // although the case never calls that setter: the hint sets it by itself.
         w.set_alloc_hint(100, 10,
                          static_cast<neotalvo::alloc_hint::alloc_hint_t>(
                              neotalvo::alloc_hint::sequential_write |
                              neotalvo::alloc_hint::random_write));
       },
       true, 0x2223, 2, args(le64(100) + le64(10) + le32(3)), "", {false, false, false}},
  };
}

TEST(NeotalvoBuilders, SubOperationBytes) {
  for (const auto& c : builder_cases()) {
    SCOPED_TRACE(c.name);
    neotalvo::ReadOp r;
    neotalvo::WriteOp w;
    c.build(r, w);
    // ReadOp and WriteOp are separate types, so one branch is cast to the common base to give the
    // conditional a single reference type and avoid a copy.
    const neotalvo::Op& op = c.write ? static_cast<const neotalvo::Op&>(w) : r;
    const ObjectOperation& o = Peek::of(op);
    // This has to be fatal: if a builder appended nothing, indexing ops[0] below would be out of
    // bounds. A failure here also ends the loop, so later rows are not run.
    ASSERT_EQ(1u, op.size());
    EXPECT_EQ(0, o.flags);
    const OSDOp& sub = o.ops[0];
    EXPECT_EQ(c.code, uint16_t(sub.op.op));
    EXPECT_EQ(c.flags, uint32_t(sub.op.flags));
    // The explicit length matters because the arguments contain zero bytes, at which a plain C
    // string conversion would stop.
    EXPECT_EQ(c.arg_bytes, std::string(sub.op.raw, 28));
    EXPECT_EQ(c.input, sub.indata.to_str());
    EXPECT_EQ(c.slots.out_bl, o.out_bl[0] != nullptr);
    EXPECT_EQ(c.slots.out_ec, o.out_ec[0] != nullptr);
    EXPECT_EQ(c.slots.handler, static_cast<bool>(o.out_handler[0]));
    EXPECT_EQ(nullptr, o.out_rval[0]);
  }
}

TEST(NeotalvoBuilders, FlagsAndText) {
  neotalvo::WriteOp w;
  std::ostringstream empty;
  empty << w;
  EXPECT_EQ("[]", empty.str());
  // returnvec, balance_reads and ordersnap act on the operation as a whole: they append no
  // sub-operation, and their bits accumulate in the operation's own flags.
  w.returnvec();
  EXPECT_EQ(0u, w.size());
  EXPECT_EQ(0x4000000, Peek::of(w).flags);
  w.balance_reads();
  w.ordersnap();
  EXPECT_EQ(0x4000000 | 0x100 | 0x40, Peek::of(w).flags);

  w.create(false);
  // Sub-operation flag setters replace the previous value instead of adding to it. After set_excl
  // (1) and set_failok (2) the result is 2, not 3.
  w.set_excl();
  w.set_failok();
  EXPECT_EQ(2u, uint32_t(Peek::of(w).ops[0].op.flags));
  w.remove();
  std::ostringstream two;
  two << w;
  EXPECT_EQ('[', two.str().front());
  EXPECT_EQ(']', two.str().back());
  EXPECT_NE(std::string::npos, two.str().find(' '));

  // Pairs each switch index with the bit its setter must leave. A fresh read is built for each
  // pair because the setters need a sub-operation to act on.
  const std::pair<int, uint32_t> setters[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8},
                                              {4, 0x10}, {5, 0x20}, {6, 0x40}};
  for (auto [i, bit] : setters) {
    neotalvo::ReadOp r;
    r.read(0, 1, nullptr);
    switch (i) {
      case 0: r.set_excl(); break;
      case 1: r.set_failok(); break;
      case 2: r.set_fadvise_random(); break;
      case 3: r.set_fadvise_sequential(); break;
      case 4: r.set_fadvise_willneed(); break;
      case 5: r.set_fadvise_dontneed(); break;
      case 6: r.set_fadvise_nocache(); break;
    }
    EXPECT_EQ(bit, uint32_t(Peek::of(r).ops[0].op.flags)) << i;
  }
}

// The argument bytes hold class and method lengths in one byte each, so 255 is the longest name
// that fits. The length is checked before anything is appended, which leaves the operation usable
// with its one earlier sub-operation after both throws.
TEST(NeotalvoBuilders, LongClassOrMethodNameIsRefusedBeforeAppending) {
  neotalvo::ReadOp r;
  r.exec(std::string(255, 'c'), "m", list{});
  EXPECT_EQ(1u, r.size());
  EXPECT_THROW(r.exec(std::string(256, 'c'), "m", list{}), boost::system::system_error);
  EXPECT_THROW(r.exec("c", std::string(300, 'm'), list{}, &g_ec), boost::system::system_error);
  EXPECT_EQ(1u, r.size());
}

TEST(NeotalvoBuildersDeathTest, FlagSetterOnEmptyOperation) {
  neotalvo::ReadOp r;
  // The statement runs in a child process, so the abort does not end the test program. The pattern
  // is a regular expression matched against the assertion's text, which is why the parentheses are
  // escaped.
  EXPECT_DEATH(r.set_failok(), "!ops.empty\\(\\)");
}

TEST(NeotalvoBuilders, MoveKeepsOperationAndMtime) {
  neotalvo::WriteOp a;
  a.create(true);
  a.set_mtime(vesk::real_clock::time_point(vesk::real_clock::duration(42)));
  neotalvo::WriteOp b(std::move(a));
  EXPECT_EQ(1u, b.size());
  neotalvo::WriteOp c;
  c.remove();
  c.remove();
  // Assignment must replace the two removes in c, not append to them: the size drops from 2 to 1
  // and the remaining code is that of create.
  c = std::move(b);
  EXPECT_EQ(1u, c.size());
  EXPECT_EQ(0x220D, uint16_t(Peek::of(c).ops[0].op.op));
}

// ---- listing decoders -----------------------------------------------------------------

using KeySet = flat_set<std::string>;
using KV = flat_map<std::string, list>;

// Builds a reply as a count, the keys and, when given, one trailing byte for the more flag.
// Passing nullopt models a reply that ends after the keys, which the decoder must accept.
list keys_reply(std::vector<std::string> keys, std::optional<uint8_t> more) {
  list bl;
  vesk::encode(static_cast<uint32_t>(keys.size()), bl);
  for (auto& k : keys) vesk::encode(k, bl);
  if (more) vesk::encode(*more, bl);
  return bl;
}

TEST(NeotalvoDecoders, KeysMoreFlag) {
  // The limit is 2 in each case. Without a trailing byte the decoder infers the flag from the
  // count: two keys fill the page and give true, one key gives false. A trailing byte overrides
  // that guess, so two keys followed by 0 give false.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::optional<uint8_t> trailing;
    bool want_set;
    bool more;
  } cases[] = {
      {"full page, no trailing byte", {"a", "b"}, std::nullopt, true, true},
      {"short page, no trailing byte", {"a"}, std::nullopt, true, false},
      {"trailing 0 wins over a full page", {"a", "b"}, 0, true, false},
      {"trailing 1", {"a"}, 1, true, true},
      {"flag only, full page", {"a", "b"}, std::nullopt, false, true},
      {"flag only, trailing 0", {"a", "b"}, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old entry must be gone afterwards, since the decoder replaces the set's contents. The
    // flag starts as the opposite of the expected value, so a decoder that never writes it fails.
    KeySet keys{"old"};
    bool more = !c.more;
    // With a null set the keys still have to be read past, because the count and the trailing byte
    // decide the flag.
    ObjectOperation::CB_ObjectOperation_decodekeys<KeySet> h{2, c.want_set ? &keys : nullptr,
                                                              &more, nullptr, nullptr};
    h({}, 0, keys_reply(c.keys, c.trailing));
    EXPECT_EQ(c.more, more);
    if (c.want_set) {
      EXPECT_EQ(KeySet(c.keys.begin(), c.keys.end()), keys);
    }
  }
}

TEST(NeotalvoDecoders, ValsShortReplyAndNegativeResult) {
  list bl;
  // The count promises two pairs but one follows, so decoding runs off the end. The failure must
  // reach both outputs: -5 (-EIO) in rval and end_of_buffer in ec.
  vesk::encode(uint32_t{2}, bl);
  vesk::encode("k"s, bl);
  vesk::encode(bl_of("v"), bl);  // the second pair is missing
  KV kv;
  int rval = 0;
  boost::system::error_code ec;
  ObjectOperation::CB_ObjectOperation_decodevals<KV> h{0, &kv, nullptr, &rval, &ec};
  h({}, 0, bl);
  EXPECT_EQ(-5, rval);
  EXPECT_EQ(vesk::buffer::make_error_code(vesk::buffer::errc::end_of_buffer), ec);

  KV untouched{{"x", bl_of("y")}};
  int r2 = 0;
  boost::system::error_code ec2;
  ObjectOperation::CB_ObjectOperation_decodevals<KV> n{0, &untouched, nullptr, &r2, &ec2};
  // With a negative result the decoder must return before reading the data. The same truncated
  // reply is passed in, so any attempt to decode it would show up in r2 or ec2, and the existing
  // entry must survive.
  n({}, -2, bl);
  EXPECT_EQ(1u, untouched.size());
  EXPECT_EQ(0, r2);
  EXPECT_FALSE(ec2);
}

TEST(NeotalvoDecoders, WatchersAppend) {
  obj_list_watch_response_t resp;
  entity_addr_t addr(entity_addr_t::TYPE_LEGACY, 77);
  ASSERT_TRUE(addr.parse("127.0.0.1:6800/77"));
  resp.entries.emplace_back(entity_name_t::CLIENT(4100), 9, 30, addr);
  list bl;
  resp.encode(bl);
  std::vector<neotalvo::ObjWatcher> w;
  ObjectOperation::CB_ObjectOperation_decodewatchersneo h{&w, nullptr, nullptr};
  h({}, 0, bl);
  // Decoding the same reply twice leaves two equal entries, because this decoder adds to the
  // caller's vector. Callers that reuse a vector have to clear it themselves.
  h({}, 0, bl);
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(4100, w[0].client_id);
  EXPECT_EQ(9u, w[0].cookie);
  EXPECT_EQ(30u, w[0].timeout);
  EXPECT_EQ("127.0.0.1:6800/77", w[0].address);
  EXPECT_EQ(w[0], w[1]);

  int rval = 0;
  boost::system::error_code ec;
  list cut;
  // Dropping the last three bytes makes the encoded response end too early, so the decoder must
  // report the error through rval and ec and not let the exception out.
  cut.substr_of(bl, 0, bl.length() - 3);
  ObjectOperation::CB_ObjectOperation_decodewatchersneo s{&w, &rval, &ec};
  s({}, 0, cut);
  EXPECT_EQ(-5, rval);
  EXPECT_TRUE(ec);
}

TEST(NeotalvoDecoders, SnapsReplace) {
  obj_list_snap_response_t resp;
  clone_info ci;
  ci.cloneid = 4;
  ci.snaps = {4, 3};
  ci.overlap = {{0, 10}};
  ci.size = 100;
  resp.clones.push_back(ci);
  resp.seq = 6;
  list bl;
  resp.encode(bl);
  neotalvo::SnapSet ss;
  // Three stale entries are put in first. Unlike the watcher decoder, this one must overwrite the
  // list, leaving just the one clone from the reply.
  ss.clone_list.resize(3);
  ObjectOperation::CB_ObjectOperation_decodesnaps h{&ss, nullptr, nullptr};
  h({}, 0, bl);
  ASSERT_EQ(1u, ss.clone_list.size());
  EXPECT_EQ(4u, ss.clone_list[0].clone_id);
  EXPECT_EQ((std::vector<uint64_t>{4, 3}), ss.clone_list[0].snapshot_ids);
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}}), ss.clone_list[0].overlaps);
  EXPECT_EQ(100u, ss.clone_list[0].clone_size);
  EXPECT_EQ(6u, ss.sequence);
}

// ---- the handle's moves ----------------------------------------------------------------

// A client that only says when it goes.
class CountedClient final : public neotalvo::detail::Client {
 public:
  // The intrusive_ptr takes a reference of its own on the context, so the caller keeps the one it
  // holds and must still release it.
  CountedClient(boost::asio::io_context& ioc, vesk::common::VeskContext* vct, MonClient& monc,
                int* destroyed)
      : Client(ioc, boost::intrusive_ptr<vesk::common::VeskContext>(vct), monc, nullptr),
        destroyed(destroyed) {}
  ~CountedClient() override { ++*destroyed; }
  int get_instance_id() const override { return 7; }

 private:
  // Not owned; the counter must outlive the client, because the destructor writes to it.
  int* destroyed;
};

TEST(NeotalvoHandle, MoveAssignmentKeepsOrHandsOverTheClient) {
  VeskInitParameters ip;
  auto* vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
  boost::asio::io_context ioc;
  {
    // The nested scopes fix the order of destruction: the handles and their clients go first, then
    // the MonClient they refer to, then the io_context, and the context reference is dropped last
    // by put().
    MonClient monc(vct, ioc);
    int gone_a = 0, gone_b = 0;
    {
      neotalvo::TALVO a(std::make_unique<CountedClient>(ioc, vct, monc, &gone_a));
      neotalvo::TALVO b(std::make_unique<CountedClient>(ioc, vct, monc, &gone_b));
      auto& same = a;
      // Source and target are the same object here. An assignment that released its client before
      // taking the new one would destroy it, and gone_a would become 1.
      a = std::move(same);
      EXPECT_EQ(0, gone_a) << "a handle moved into itself keeps its client";
      EXPECT_EQ(7, a.instance_id());
      // The old client is destroyed during the assignment, not later, while b's client changes
      // owner without being destroyed. After the scope ends both counters are 1, so the emptied b
      // does not destroy its former client again.
      a = std::move(b);
      EXPECT_EQ(1, gone_a) << "the client it had goes";
      EXPECT_EQ(0, gone_b);
      EXPECT_EQ(7, a.instance_id());
    }
    EXPECT_EQ(1, gone_a);
    EXPECT_EQ(1, gone_b);
  }
  vct->put();
}

// ---- building a handle -------------------------------------------------------------

// A configuration file named in VESK_CONF that does not exist fails the build
// with ENOENT, and what the user sees names the file.
TEST(NeotalvoBuild, MissingConfigurationFileIsNamed) {
  const std::string path = testing::TempDir() + "no-such-dir-for-build/vesk.conf";
  const char* old = std::getenv("VESK_CONF");
  // The value is copied before setenv runs, since changing the environment may invalidate the
  // pointer getenv returned. An unset variable is kept apart from an empty one so that it can be
  // unset again afterwards.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VESK_CONF", path.c_str(), 1);
  boost::asio::io_context ioc;
  boost::system::error_code got;
  int calls = 0;
  // Capturing starts before the build so that messages written during the call itself, and not
  // just those from the completion, are included.
  testing::internal::CaptureStderr();
  neotalvo::TALVO::Builder{}.build(ioc, [&](boost::system::error_code ec, neotalvo::TALVO) {
    got = ec;
    ++calls;
  });
  // run_for returns as soon as no work is left, so the 20 seconds are an upper bound and not a
  // delay. The completion runs inside this call, which makes reading got and calls afterwards free
  // of races.
  ioc.run_for(std::chrono::seconds(20));  // the completion is posted; nothing else runs
  const std::string said = testing::internal::GetCapturedStderr();
  if (saved) {
    ::setenv("VESK_CONF", saved->c_str(), 1);
  } else {
    ::unsetenv("VESK_CONF");
  }
  EXPECT_EQ(calls, 1) << "the build's completion within 20 s";
  EXPECT_EQ(got, boost::system::errc::no_such_file_or_directory);
  EXPECT_NE(said.find(path), std::string::npos) << said;
}

}  // namespace
