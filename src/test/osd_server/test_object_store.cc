/*
 * Sends requests to an ObjectStore through execute() and checks results, outputs, stored state,
 * versions and byte accounting. Builder functions turn arguments into OSDOp values; execute() runs
 * a vector of them in order against one object and writes rval and outdata back into that vector,
 * and get() then shows what was committed. The rule that recurs is that a failed request leaves
 * its object as it was. The fixture's helpers give each request a new id, because an id seen
 * before is answered from a record and not run again. Later tests set their own limits on work and
 * quota, or measure copying, heap use and resident size.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "include/encoding.h"
#include "include/osd_ops.h"
#include "osd_server/ObjectStore.h"
#include "test/support/alloc_fail.h"

namespace {

using vesk::buffer::list;
using namespace vesk::osd_server;
using namespace std::literals;

// The view carries its own length, so payloads with zero bytes in them survive, provided the
// caller passes a sized view and not a plain literal.
list bl(std::string_view s) {
  list b;
  b.append(s);
  return b;
}

// Builders of sub-operations, laid out as clients send them.
OSDOp extent_op(int code, std::uint64_t off, std::uint64_t len, list in = {}) {
  // Offset and length are set independently of the input, which lets a case claim more bytes than
  // it sends. Truncate uses the same layout with the new size in the offset: offset 4 cuts the
  // object to four bytes.
  OSDOp o(code);
  o.op.extent.offset = off;
  o.op.extent.length = len;
  o.indata = std::move(in);
  return o;
}
OSDOp write_op(std::uint64_t off, std::string_view s) {
  return extent_op(VESK_OSD_OP_WRITE, off, s.size(), bl(s));
}
// A length of 0 reads to the end of the object, so the defaults return the whole of it.
OSDOp read_op(std::uint64_t off = 0, std::uint64_t len = 0) {
  return extent_op(VESK_OSD_OP_READ, off, len);
}
OSDOp create_op(bool excl) {
  OSDOp o(VESK_OSD_OP_CREATE);
  // Without the flag, create succeeds on an object that exists and leaves its data alone; with it
  // the answer is -EEXIST.
  if (excl) o.op.flags = VESK_OSD_OP_FLAG_EXCL;
  return o;
}
// Name and value are joined in the input with nothing between them, so the two lengths are what
// splits them: "a" and "5" become "a5" with lengths 1 and 1. Ops that read or remove an attribute
// leave the value empty.
OSDOp xattr_op(int code, std::string_view name, std::string_view value = {}) {
  OSDOp o(code);
  o.op.xattr.name_len = name.size();
  o.op.xattr.value_len = value.size();
  o.indata.append(name);
  o.indata.append(value);
  return o;
}
// The same scheme with three parts: class "t", method "fail" and input "bad" are sent as
// "tfailbad" with lengths 1, 4 and 3.
OSDOp call_op(std::string_view cls, std::string_view method, std::string_view in) {
  OSDOp o(VESK_OSD_OP_CALL);
  o.op.cls.class_len = cls.size();
  o.op.cls.method_len = method.size();
  o.op.cls.indata_len = in.size();
  o.indata.append(cls);
  o.indata.append(method);
  o.indata.append(in);
  return o;
}
template <class T>
OSDOp encoded_op(int code, const T& v) {
  // The extent length repeats the size of the encoded input, so it has to be set after encoding.
  OSDOp o(code);
  vesk::encode(v, o.indata);
  o.op.extent.length = o.indata.length();
  return o;
}

// gtest builds a new fixture for every test, so the store starts empty and the ids start at 1
// again each time. The helpers work in pool 1 and on the object "obj" unless told otherwise.
class StoreTest : public ::testing::Test {
 protected:
  ObjectStore store;
  // Goes into the ids that req() hands out and grows with each, so two requests do not share an id
  // by accident. It is a plain integer: threads must not call req() at the same time.
  std::uint64_t next_tid = 1;

  StoreRequest req(std::string name = "obj", bool with_id = true) {
    StoreRequest r;
    r.pool = 1;
    r.object.name = std::move(name);
    r.pg = pg_t(7, 1);
    if (with_id) r.reqid = osd_reqid_t(entity_name_t::CLIENT(4), 1, next_tid++);
    // Seconds and nanoseconds in one number; stat is expected to split it into 1700000000 s and
    // 123456789 ns.
    r.mtime_ns = 1'700'000'000'123'456'789ull;
    return r;
  }
  // Takes the vector by reference because the results come back in it. Each call uses a new id, so
  // running the same vector twice executes it twice.
  StoreOutcome run(std::vector<OSDOp>& ops, std::string name = "obj") {
    return store.execute(req(std::move(name)), ops);
  }
  StoreOutcome run1(OSDOp op, OSDOp* out = nullptr, std::string name = "obj") {
    std::vector<OSDOp> ops;
    ops.push_back(std::move(op));
    auto r = run(ops, std::move(name));
    // The op was moved into the vector, so the one that now holds the results has to be moved back
    // out for a caller who wants them.
    if (out) *out = std::move(ops[0]);
    return r;
  }
  std::string data(std::string name = "obj") {
    // Reads the committed state by key and not through a read op. A missing object gives an empty
    // string, so this alone cannot tell it from an object without data.
    return store.get(1, ObjectKey{{}, {}, std::move(name)}).data.to_str();
  }
};

TEST_F(StoreTest, WriteReadStat) {
  EXPECT_EQ(run1(write_op(0, "hello world")).result, 0);
  OSDOp r;
  // Asks for 100 bytes from offset 6 of 11, so the read is cut to 5, and the op's extent length is
  // rewritten to the count returned.
  EXPECT_EQ(run1(read_op(6, 100), &r).result, 0);
  EXPECT_EQ(r.outdata.to_str(), "world");
  EXPECT_EQ(r.rval, 0);  // the byte count only with returnvec
  EXPECT_EQ(static_cast<std::uint64_t>(r.op.extent.length), 5u);

  OSDOp s;
  EXPECT_EQ(run1(OSDOp(VESK_OSD_OP_STAT), &s).result, 0);
  // The stat reply is the size in 64 bits, then seconds and nanoseconds in 32 bits each. The last
  // check makes sure that nothing follows them.
  auto p = s.outdata.cbegin();
  std::uint64_t size;
  std::uint32_t sec, nsec;
  vesk::decode(size, p);
  vesk::decode(sec, p);
  vesk::decode(nsec, p);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(sec, 1'700'000'000u);
  EXPECT_EQ(nsec, 123'456'789u);
  EXPECT_TRUE(p.end());
}

// Each case: ops run in order on a fresh object "obj" that holds "0123456789"
// (with the attribute "a" = "5" and omap k1..k3), the expected result, the
// expected data afterwards.
struct DataCase {
  const char* name;
  // A function and not a ready vector, as execute() writes into the ops it is given and each run
  // needs new ones. Being a plain function pointer, it takes only lambdas that capture nothing.
  std::vector<OSDOp> (*ops)();
  int result;
  std::string_view data_after;  // empty: object gone
};

// Expected strings with zero bytes carry the sv suffix, since a plain literal would end at the
// first zero. A cmpext mismatch reports its place as -4095 minus the index: "12x" against "123"
// differs at index 2, giving -4097. In the overflow row, 2^64 - 2 plus 3 bytes wraps to 1, so a
// limit check on the wrapped end alone would pass. The order of rows matters to the two
// assert_version rows.
const DataCase data_cases[] = {
    {"overwrite middle", [] { return std::vector<OSDOp>{write_op(2, "ab")}; }, 0, "01ab456789"},
    {"write past end fills zeros", [] { return std::vector<OSDOp>{write_op(12, "x")}; }, 0,
     "0123456789\0\0x"sv},
    {"write_full", [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_WRITEFULL, 0, 2, bl("zz"))}; },
     0, "zz"},
    {"append", [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_APPEND, 0, 1, bl("!"))}; }, 0,
     "0123456789!"},
    {"truncate shorter", [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_TRUNCATE, 4, 0)}; }, 0,
     "0123"},
    {"truncate longer", [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_TRUNCATE, 11, 0)}; }, 0,
     "0123456789\0"sv},
    {"zero keeps size", [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_ZERO, 8, 10)}; }, 0,
     "01234567\0\0"sv},
    {"remove", [] { return std::vector<OSDOp>{OSDOp(VESK_OSD_OP_DELETE)}; }, 0, {}},
    {"exclusive create over existing", [] { return std::vector<OSDOp>{create_op(true)}; }, -EEXIST,
     "0123456789"},
    {"plain create over existing", [] { return std::vector<OSDOp>{create_op(false)}; }, 0,
     "0123456789"},
    {"second op fails, first undone",
     [] { return std::vector<OSDOp>{write_op(0, "AAAA"), create_op(true)}; }, -EEXIST, "0123456789"},
    {"fail-ok op does not stop the rest",
     [] {
       std::vector<OSDOp> v;
       v.push_back(create_op(true));
       // Assigning flags replaces what create_op set, so the exclusive bit is given again; without
       // it the create would succeed and there would be no failure to excuse.
       v.back().op.flags = VESK_OSD_OP_FLAG_EXCL | VESK_OSD_OP_FLAG_FAILOK;
       v.push_back(write_op(0, "B"));
       return v;
     },
     0, "B123456789"},
    {"write length beyond its input", [] {
       // The op claims 10 bytes but carries 3. It comes second, so the write of "X" before it has
       // to be taken back as well.
       auto o = write_op(0, "abc");
       o.op.extent.length = 10;
       return std::vector<OSDOp>{write_op(0, "X"), std::move(o)};
     }, -EINVAL, "0123456789"},
    {"write past the size limit", [] { return std::vector<OSDOp>{write_op(1ull << 40, "x")}; }, -EFBIG,
     "0123456789"},
    {"offset overflow", [] { return std::vector<OSDOp>{write_op(~0ull - 1, "xyz")}; }, -EFBIG,
     "0123456789"},
    {"unknown op code", [] { return std::vector<OSDOp>{write_op(0, "Z"), OSDOp(0x2fff)}; }, -EOPNOTSUPP,
     "0123456789"},
    {"cmpext equal then write",
     [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_CMPEXT, 1, 3, bl("123")), write_op(0, "Q")}; },
     0, "Q123456789"},
    {"cmpext mismatch at byte 2",
     [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_CMPEXT, 1, 3, bl("12x")), write_op(0, "Q")}; },
     -4095 - 2, "0123456789"},
    {"cmpext past the end compares zeros",
     [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_CMPEXT, 9, 2, bl(std::string_view("9\0", 2)))}; },
     0, "0123456789"},
    {"cmpxattr string equal",
     [] {
       auto o = xattr_op(VESK_OSD_OP_CMPXATTR, "a", "5");
       o.op.xattr.cmp_op = VESK_OSD_CMPXATTR_OP_EQ;
       o.op.xattr.cmp_mode = VESK_OSD_CMPXATTR_MODE_STRING;
       return std::vector<OSDOp>{std::move(o), write_op(0, "C")};
     },
     0, "C123456789"},
    {"cmpxattr u64 greater fails",
     [] {
       // The operand is sent as eight raw bytes, while the stored attribute is the text "5", read
       // as a number. The operand stands on the left: 4 > 5 is false, hence -ECANCELED and no
       // write.
       std::uint64_t v = 4;
       std::string le(reinterpret_cast<const char*>(&v), 8);
       auto o = xattr_op(VESK_OSD_OP_CMPXATTR, "a", le);
       o.op.xattr.cmp_op = VESK_OSD_CMPXATTR_OP_GT;
       o.op.xattr.cmp_mode = VESK_OSD_CMPXATTR_MODE_U64;
       return std::vector<OSDOp>{std::move(o), write_op(0, "C")};
     },
     -ECANCELED, "0123456789"},
    {"cmpxattr bad mode",
     [] {
       auto o = xattr_op(VESK_OSD_OP_CMPXATTR, "a", "5");
       o.op.xattr.cmp_op = VESK_OSD_CMPXATTR_OP_EQ;
       // The value does equal the attribute, so it can only be the mode that brings the -EINVAL.
       o.op.xattr.cmp_mode = 9;
       return std::vector<OSDOp>{std::move(o)};
     },
     -EINVAL, "0123456789"},
    {"assert_version older", [] {
       OSDOp o(VESK_OSD_OP_ASSERT_VER);
       // The objects share one version counter, and its first value went to the seed of the
       // table's first row, so this object's version is higher. Moved to the top of the table,
       // this row would match and not fail.
       o.op.assert_ver.ver = 1;
       return std::vector<OSDOp>{std::move(o), write_op(0, "V")};
     }, -ERANGE, "0123456789"},
    {"assert_version newer", [] {
       OSDOp o(VESK_OSD_OP_ASSERT_VER);
       // Has to stay above the object's version. A row uses at most two versions, one for its seed
       // and one for its own write, so the 23 rows before this one and its own seed use at most
       // 47.
       o.op.assert_ver.ver = 100;
       return std::vector<OSDOp>{std::move(o)};
     }, -EOVERFLOW, "0123456789"},
    {"attribute name overruns input", [] {
       auto o = xattr_op(VESK_OSD_OP_SETXATTR, "b", "v");
       // The input is just the two bytes "bv"; a value length of 100 reaches past them.
       o.op.xattr.value_len = 100;
       return std::vector<OSDOp>{std::move(o)};
     }, -EINVAL, "0123456789"},
    {"attribute name too long",
     [] { return std::vector<OSDOp>{xattr_op(VESK_OSD_OP_SETXATTR, std::string(101, 'n'), "v")}; },
     -ENAMETOOLONG, "0123456789"},
    {"omap input that does not decode", [] {
       OSDOp o(VESK_OSD_OP_OMAPSETVALS);
       // An encoded map starts with a 32-bit entry count. These four bytes give a count other than
       // zero and no entry follows, so decoding runs out of input, and the write before it is
       // undone.
       o.indata.append(std::string_view("\xff\xff\xff\x7f", 4));
       return std::vector<OSDOp>{write_op(0, "W"), std::move(o)};
     }, -EINVAL, "0123456789"},
    {"omap_cmp equal then write", [] {
       // Each key carries the value to compare with and then the operator, in that order on the
       // wire.
       std::map<std::string, std::pair<list, std::int32_t>> m;
       m["k1"] = {bl("v1"), VESK_OSD_CMPXATTR_OP_EQ};
       return std::vector<OSDOp>{encoded_op(VESK_OSD_OP_OMAP_CMP, m), write_op(0, "M")};
     }, 0, "M123456789"},
    {"omap_cmp missing key compares as empty", [] {
       std::map<std::string, std::pair<list, std::int32_t>> m;
       // Here the stored value stands on the left, unlike in cmpxattr above: the missing key
       // counts as "", and "" < "v" holds. With the sides swapped the result would be -ECANCELED.
       m["zz"] = {bl("v"), VESK_OSD_CMPXATTR_OP_LT};
       return std::vector<OSDOp>{encoded_op(VESK_OSD_OP_OMAP_CMP, m)};
     }, 0, "0123456789"},
    {"omap_cmp mismatch", [] {
       std::map<std::string, std::pair<list, std::int32_t>> m;
       m["k1"] = {bl("nope"), VESK_OSD_CMPXATTR_OP_EQ};
       return std::vector<OSDOp>{encoded_op(VESK_OSD_OP_OMAP_CMP, m), write_op(0, "M")};
     }, -ECANCELED, "0123456789"},
    {"class call without registry", [] { return std::vector<OSDOp>{call_op("fifo", "x", "")}; },
     -EOPNOTSUPP, "0123456789"},
    {"class call names overrun input", [] {
       auto o = call_op("fifo", "get_meta", "");
       // The two names take 12 bytes, and 200 are claimed for the method alone. No class handler
       // is set here, yet the answer is -EINVAL and not -EOPNOTSUPP, so the lengths are checked
       // before the handler is looked for.
       o.op.cls.method_len = 200;
       return std::vector<OSDOp>{std::move(o)};
     }, -EINVAL, "0123456789"},
    {"writesame", [] {
       // The two-byte input is repeated to fill 4 bytes from offset 1: "0", then "abab", then the
       // old "56789".
       OSDOp o(VESK_OSD_OP_WRITESAME);
       o.op.writesame.offset = 1;
       o.op.writesame.length = 4;
       o.op.writesame.data_length = 2;
       o.indata = bl("ab");
       return std::vector<OSDOp>{std::move(o)};
     }, 0, "0abab56789"},
    {"writesame of a three-byte pattern, doubled as it fills", [] {
       OSDOp o(VESK_OSD_OP_WRITESAME);
       o.op.writesame.offset = 2;
       // 21 bytes are seven whole copies of the pattern. From offset 2 they end at 23, so the
       // object also grows from its 10 bytes.
       o.op.writesame.length = 21;
       o.op.writesame.data_length = 3;
       o.indata = bl("xyz");
       return std::vector<OSDOp>{std::move(o)};
     }, 0, "01xyzxyzxyzxyzxyzxyzxyz"},
    {"writesame of length 0", [] {
       OSDOp o(VESK_OSD_OP_WRITESAME);
       o.op.writesame.offset = 2;
       // With nothing to fill, the op succeeds and leaves the data alone, even though a pattern is
       // given.
       o.op.writesame.length = 0;
       o.op.writesame.data_length = 1;
       o.indata = bl("q");
       return std::vector<OSDOp>{std::move(o)};
     }, 0, "0123456789"},
};

TEST_F(StoreTest, DataCases) {
  for (const auto& c : data_cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store, and each works on an object named after it. Names have to be
    // unique, or a row would start from what another left behind.
    const std::string obj = c.name;
    std::vector<OSDOp> seed;
    seed.push_back(write_op(0, "0123456789"));
    seed.push_back(xattr_op(VESK_OSD_OP_SETXATTR, "a", "5"));
    std::map<std::string, list> om{{"k1", bl("v1")}, {"k2", bl("v2")}, {"k3", bl("v3")}};
    seed.push_back(encoded_op(VESK_OSD_OP_OMAPSETVALS, om));
    ASSERT_EQ(run(seed, obj).result, 0);
    const auto before = store.get(1, ObjectKey{{}, {}, obj}).user_version;

    auto ops = c.ops();
    EXPECT_EQ(run(ops, obj).result, c.result);
    const auto after = store.get(1, ObjectKey{{}, {}, obj});
    // An empty expected string means removed, so the table cannot describe an object that exists
    // without data.
    EXPECT_EQ(after.exists, !c.data_after.empty());
    EXPECT_EQ(after.data.to_str(), c.data_after);
    // A failed request changes nothing, not even the version.
    if (c.result != 0) {
      EXPECT_EQ(after.user_version, before);
    }
  }
}

TEST_F(StoreTest, FirstFailureIsTheResultAndLaterOpsDoNotRun) {
  std::vector<OSDOp> ops;
  ops.push_back(write_op(0, "x"));
  ops.push_back(read_op());
  // The object holds "x", so the compare differs at index 0 and returns -4095. That ends the
  // request: the read after it keeps rval 0 and an empty output, and the object that the first
  // write made is not kept.
  ops.push_back(extent_op(VESK_OSD_OP_CMPEXT, 0, 1, bl("y")));
  ops.push_back(read_op());
  auto out = run(ops);
  EXPECT_EQ(out.result, -4095);
  EXPECT_EQ(ops[0].rval, 0);
  EXPECT_EQ(ops[1].outdata.to_str(), "x");  // saw the scratch copy
  EXPECT_EQ(ops[2].rval, -4095);
  EXPECT_EQ(ops[3].rval, 0);
  EXPECT_TRUE(ops[3].outdata.empty());
  EXPECT_FALSE(store.get(1, ObjectKey{{}, {}, "obj"}).exists);
}

TEST_F(StoreTest, RemoveOfMissingObjectAndReadsOfIt) {
  // Reads, a remove and an omap clear give the same error, and none of them may bring the object
  // into being, which the count at the end checks.
  for (int code : {VESK_OSD_OP_DELETE, VESK_OSD_OP_STAT, VESK_OSD_OP_READ, VESK_OSD_OP_GETXATTRS,
                   VESK_OSD_OP_OMAPGETHEADER, VESK_OSD_OP_OMAPCLEAR}) {
    SCOPED_TRACE(vesk_osd_op_name(code));
    EXPECT_EQ(run1(OSDOp(code)).result, -ENOENT);
  }
  EXPECT_EQ(store.object_count(1), 0u);
}

TEST_F(StoreTest, UserVersionsAdvancePerCommittedWrite) {
  auto a = run1(write_op(0, "a"));
  auto b = run1(write_op(0, "b"));
  auto r = run1(read_op());
  // A failed write reports the object's current version, here that of b, just as the read before
  // it does.
  auto f = run1(create_op(true));
  // The first write to another object still gets a version above b's, since the counter is not
  // kept per object.
  auto c = run1(write_op(0, "c"), nullptr, "other");
  EXPECT_GT(a.user_version, 0u);
  EXPECT_GT(b.user_version, a.user_version);
  EXPECT_EQ(r.user_version, b.user_version);
  EXPECT_EQ(f.user_version, b.user_version);
  EXPECT_GT(c.user_version, b.user_version);

  OSDOp o(VESK_OSD_OP_ASSERT_VER);
  // Equality passes; data_cases covers an older version (-ERANGE) and a newer one (-EOVERFLOW).
  o.op.assert_ver.ver = b.user_version;
  EXPECT_EQ(run1(std::move(o)).result, 0);
}

TEST_F(StoreTest, PositiveReturnValuesOnlyWithReturnvec) {
  run1(write_op(0, "abcdef"));
  for (bool rv : {false, true}) {
    std::vector<OSDOp> ops;
    ops.push_back(read_op(0, 4));
    // Each pass gets a new id, though the read is the same. It returns 4 bytes both times, and the
    // flag alone decides whether rval carries that count.
    auto r = req();
    if (rv) r.flags = VESK_OSD_FLAG_RETURNVEC;
    EXPECT_EQ(store.execute(r, ops).result, 0);
    EXPECT_EQ(ops[0].rval, rv ? 4 : 0);
  }
}

TEST_F(StoreTest, AttributesAndOmap) {
  std::vector<OSDOp> w;
  w.push_back(xattr_op(VESK_OSD_OP_SETXATTR, "x", "1"));
  w.push_back(xattr_op(VESK_OSD_OP_SETXATTR, "y", "22"));
  // The keys sort as a, b, pa, pb; the paging and prefix checks below rest on that order.
  std::map<std::string, list> om{{"a", bl("1")}, {"b", bl("2")}, {"pa", bl("3")}, {"pb", bl("4")}};
  w.push_back(encoded_op(VESK_OSD_OP_OMAPSETVALS, om));
  w.push_back(extent_op(VESK_OSD_OP_OMAPSETHEADER, 0, 1, bl("H")));
  ASSERT_EQ(run(w).result, 0);

  std::vector<OSDOp> r;
  r.push_back(xattr_op(VESK_OSD_OP_GETXATTR, "y"));
  r.push_back(OSDOp(VESK_OSD_OP_GETXATTRS));
  r.push_back(xattr_op(VESK_OSD_OP_GETXATTR, "none"));
  // The attribute does not exist. Without fail-ok its -ENODATA would end the request, and the ops
  // after it would not run.
  r.back().op.flags = VESK_OSD_OP_FLAG_FAILOK;
  {
    OSDOp k(VESK_OSD_OP_OMAPGETKEYS);
    // The start key, then the greatest count. The start itself is left out of the reply: the two
    // keys after "a" are b and pa, and more is true because pb remains.
    vesk::encode(std::string("a"), k.indata);
    vesk::encode(std::uint64_t{2}, k.indata);
    r.push_back(std::move(k));
  }
  {
    OSDOp v(VESK_OSD_OP_OMAPGETVALS);
    vesk::encode(std::string(), v.indata);
    vesk::encode(std::uint64_t{10}, v.indata);
    // The prefix is a third field after start and count. "p" selects pa and pb, and as the limit
    // of 10 is not reached, more is false.
    vesk::encode(std::string("p"), v.indata);
    r.push_back(std::move(v));
  }
  // The key zz is not stored; it is left out of the reply and causes no error.
  r.push_back(encoded_op(VESK_OSD_OP_OMAPGETVALSBYKEYS, std::set<std::string>{"b", "zz"}));
  r.push_back(OSDOp(VESK_OSD_OP_OMAPGETHEADER));
  ASSERT_EQ(run(r).result, 0);
  EXPECT_EQ(r[0].outdata.to_str(), "22");
  std::map<std::string, list> attrs;
  auto p = r[1].outdata.cbegin();
  vesk::decode(attrs, p);
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(r[2].rval, -ENODATA);

  std::set<std::string> keys;
  bool more;
  p = r[3].outdata.cbegin();
  vesk::decode(keys, p);
  vesk::decode(more, p);
  EXPECT_EQ(keys, (std::set<std::string>{"b", "pa"}));
  EXPECT_TRUE(more);

  std::map<std::string, list> vals;
  p = r[4].outdata.cbegin();
  vesk::decode(vals, p);
  vesk::decode(more, p);
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_EQ(vals["pb"].to_str(), "4");
  EXPECT_FALSE(more);

  p = r[5].outdata.cbegin();
  // vals still holds the two entries decoded before; the size check below relies on decode
  // replacing them.
  vesk::decode(vals, p);
  ASSERT_EQ(vals.size(), 1u);
  EXPECT_EQ(vals["b"].to_str(), "2");
  EXPECT_EQ(r[6].outdata.to_str(), "H");

  std::vector<OSDOp> d;
  d.push_back(xattr_op(VESK_OSD_OP_RMXATTR, "x"));
  d.push_back(encoded_op(VESK_OSD_OP_OMAPRMKEYS, std::set<std::string>{"a", "b"}));
  ASSERT_EQ(run(d).result, 0);
  auto st = store.get(1, ObjectKey{{}, {}, "obj"});
  // What remains is the attribute y and the keys pa and pb.
  EXPECT_EQ(st.xattrs->size(), 1u);
  EXPECT_EQ(st.omap->size(), 2u);
}

TEST_F(StoreTest, FailedFailOkClassCallLeavesNoTrace) {
  store.set_class_handler([](ObjectTxn& txn, std::string_view cls, std::string_view method,
                             const list& in, list& out) -> int {
    // Another class is refused before anything is changed. The write and the output below come
    // before the method is looked at, so "fail" and "nope" leave something to be taken back.
    if (cls != "t") return -EOPNOTSUPP;
    txn.write_full(in);
    out.append(std::string_view("out"));
    if (method == "fail") return -EIO;
    // A positive return counts as success and, with the returnvec flag, becomes the op's rval.
    if (method == "count") return 7;
    if (method == "throw") {
      auto p = in.cbegin();
      std::uint64_t x;
      // The input "abc" is shorter than the eight bytes wanted, so decode throws out of the
      // handler, and the store answers -EINVAL.
      vesk::decode(x, p);
    }
    return method == "ok" ? 0 : -EOPNOTSUPP;
  });
  std::vector<OSDOp> ops;
  ops.push_back(call_op("t", "fail", "bad"));
  // The write of "bad" and the output "out" of this call have to vanish while the request goes on
  // to the next call, which leaves "good".
  ops.back().op.flags = VESK_OSD_OP_FLAG_FAILOK;
  ops.push_back(call_op("t", "count", "good"));
  auto r = req();
  r.flags = VESK_OSD_FLAG_RETURNVEC;
  EXPECT_EQ(store.execute(r, ops).result, 0);
  EXPECT_EQ(ops[0].rval, -EIO);
  EXPECT_TRUE(ops[0].outdata.empty());
  EXPECT_EQ(ops[1].rval, 7);
  EXPECT_EQ(ops[1].outdata.to_str(), "out");
  EXPECT_EQ(data(), "good");

  EXPECT_EQ(run1(call_op("t", "throw", "abc")).result, -EINVAL);
  EXPECT_EQ(run1(call_op("u", "ok", "abc")).result, -EOPNOTSUPP);
  EXPECT_EQ(run1(call_op("t", "nope", "abc")).result, -EOPNOTSUPP);
  EXPECT_EQ(data(), "good");
}

// The omap is changed in place and taken back change by change when a
// request (or a fail-ok step of it) fails: checked against a plain model over
// many random requests, with the store's byte count kept exact throughout.
TEST_F(StoreTest, OmapChangesAreTakenBackExactly) {
  // "scribble" changes the omap every way there is and then fails;
  // "trim" removes a range of keys and succeeds.
  store.set_class_handler([](ObjectTxn& txn, std::string_view, std::string_view method,
                             const list& in, list&) -> int {
    // The range is half open, like the two lower_bound calls on the model: k10 to k29 go and k30
    // stays.
    if (method == "trim") return txn.omap_remove_range("k1", "k3");
    // k05 may be there already, while "new" is never in the committed state, so both a changed and
    // an added key have to be undone.
    AttrMap m{{"k05", bl("scribbled")}, {"new", bl("x")}};
    txn.omap_set(m);
    txn.omap_rm_keys({"k10", "k20"});
    txn.omap_remove_range("k3", "k4");
    txn.omap_set_header(in);
    // Clearing after the edits and then setting keys again means that the way back leads through
    // the clear to the state before the first change.
    txn.omap_clear();
    txn.omap_set(m);
    return -EIO;
  });
  using Model = std::map<std::string, std::string>;
  // The expected state. model mirrors what is committed; next is a copy that follows one request
  // and replaces model only if the request succeeds.
  struct Object {
    bool exists = false;
    Model omap;
    std::string header;
  } model;
  // The seed is fixed, so a failing round turns up again at the same number in the next run.
  std::mt19937 rng(12345);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  // There are 50 possible keys, k00 to k49, few enough for requests to keep hitting the same ones.
  auto key = [&] { return fmt::format("k{:02}", pick(50)); };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    Object next = model;
    bool fails = false;
    std::vector<OSDOp> ops;
    const unsigned n = 1 + pick(4);
    // The loop ends at the first op expected to fail, so no op is queued after it.
    for (unsigned i = 0; i < n && !fails; ++i) {
      switch (pick(7)) {
        case 0: case 1: {
          std::map<std::string, list> vals;
          for (unsigned j = 0, m = 1 + pick(3); j < m; ++j) {
            auto k = key();
            auto v = std::string(pick(20), static_cast<char>('a' + pick(26)));
            // A key drawn twice within one op keeps the later value in both maps. Values may be
            // empty, as pick(20) can give 0.
            vals[k] = bl(v);
            next.omap[k] = v;
          }
          ops.push_back(encoded_op(VESK_OSD_OP_OMAPSETVALS, vals));
          next.exists = true;
          break;
        }
        case 2: {
          std::set<std::string> keys{key(), key()};
          ops.push_back(encoded_op(VESK_OSD_OP_OMAPRMKEYS, keys));
          // Setting keys or the header creates the object, but removing keys from one that does
          // not exist fails. What next holds no longer matters then, because it is dropped.
          if (!next.exists) fails = true;
          for (const auto& k : keys) next.omap.erase(k);
          break;
        }
        case 3:
          ops.push_back(call_op("c", "trim", ""));
          if (!next.exists) fails = true;
          next.omap.erase(next.omap.lower_bound("k1"), next.omap.lower_bound("k3"));
          break;
        case 4:
          // Must change nothing in the end, so next is left alone. If the object does not exist,
          // it must not exist after this step either.
          ops.push_back(call_op("c", "scribble", "h"));
          ops.back().op.flags = VESK_OSD_OP_FLAG_FAILOK;
          break;
        case 5: {
          auto h = std::string(pick(8), 'h');
          ops.push_back(extent_op(VESK_OSD_OP_OMAPSETHEADER, 0, h.size(), bl(h)));
          next.header = h;
          next.exists = true;
          break;
        }
        case 6:
          // One draw in three deletes and resets the expected state to no object, which a later op
          // of the same request may create again. The others clear keys and header but keep the
          // object.
          if (pick(3) == 0) {
            ops.push_back(OSDOp(VESK_OSD_OP_DELETE));
            if (!next.exists) fails = true;
            next = Object{};
          } else {
            ops.push_back(OSDOp(VESK_OSD_OP_OMAPCLEAR));
            if (!next.exists) fails = true;
            next.omap.clear();
            next.header.clear();
          }
          break;
      }
    }
    // One in five of the requests that would succeed gets a read of an absent attribute at its
    // end, so ops that were already applied have to be taken back.
    if (!fails && pick(5) == 0) {
      ops.push_back(xattr_op(VESK_OSD_OP_GETXATTR, "none"));  // fails the request
      fails = true;
    }
    const int result = run(ops).result;
    // Compares success or failure only, not which error came back.
    EXPECT_EQ(result == 0, !fails);
    if (result == 0) model = std::move(next);

    const auto st = store.get(1, ObjectKey{{}, {}, "obj"});
    ASSERT_EQ(st.exists, model.exists);
    Model got;
    // The pointer can be null; got then stays empty, and the model must have no keys either.
    if (st.omap) {
      for (const auto& [k, v] : *st.omap) got[k] = v.to_str();
    }
    ASSERT_EQ(got, model.omap);
    ASSERT_EQ(st.omap_header.to_str(), model.header);
    // The name "obj" is kept three times.
    std::uint64_t bytes = ObjectStore::object_overhead + 3 * 3 + model.header.size();
    for (const auto& [k, v] : model.omap) bytes += omap_entry_charge(k.size(), v.size());
    ASSERT_EQ(store.used_bytes(), model.exists ? bytes : 0);
  }
}

// Everything of an object a request may change, for comparing states.
std::string describe(const ObjectState& st) {
  // Version and charge are part of the text, so an undo that restores the contents but not the
  // bookkeeping shows up. Maps that are null are skipped below and therefore look the same as
  // empty ones.
  std::string s = fmt::format("exists {} version {} charge {} data \"{}\" header \"{}\"", st.exists,
                              st.user_version, st.charge, st.data.to_str(), st.omap_header.to_str());
  if (st.xattrs) {
    for (const auto& [k, v] : *st.xattrs) s += fmt::format(" xattr {}={}", k, v.to_str());
  }
  if (st.omap) {
    for (const auto& [k, v] : *st.omap) s += fmt::format(" omap {}={}", k, v.to_str());
  }
  return s;
}

// A request that runs out of memory at any allocation fails alone with
// -ENOMEM and leaves its object (and the quota) as they were; the same
// request then succeeds once memory is there.
TEST(StoreOutOfMemory, AnyFailedAllocationLeavesTheObjectAsItWas) {
  auto vals = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
    std::map<std::string, list> m;
    for (auto [k, v] : kv) m[k] = bl(v);
    return m;
  };
  struct Case {
    const char* name;
    const char* object;
    std::vector<OSDOp> (*ops)();
  };
  static const Case cases[] = {
      {"new and changed omap keys", "obj",
       [] {
         std::map<std::string, list> m;
         // The stored keys are k00, k01 and k03, so of these 40 keys three change their value and
         // 37 are new.
         for (int i = 0; i < 40; ++i) m[fmt::format("k{:02}", i)] = bl(fmt::format("new{}", i));
         return std::vector<OSDOp>{encoded_op(VESK_OSD_OP_OMAPSETVALS, m)};
       }},
      {"removed omap keys and a rewrite", "obj",
       [] {
         // Touches omap, data and attributes in one request, so a failure late in it has to undo
         // the parts before.
         return std::vector<OSDOp>{encoded_op(VESK_OSD_OP_OMAPRMKEYS, std::set<std::string>{"k01", "k03"}),
                                   write_op(2, "rewritten"),
                                   xattr_op(VESK_OSD_OP_SETXATTR, "x", "changed")};
       }},
      {"cleared omap and header", "obj",
       [] {
         return std::vector<OSDOp>{OSDOp(VESK_OSD_OP_OMAPCLEAR),
                                   extent_op(VESK_OSD_OP_OMAPSETHEADER, 0, 1, bl("h"))};
       }},
      {"removal", "obj", [] { return std::vector<OSDOp>{OSDOp(VESK_OSD_OP_DELETE)}; }},
      {"a new object", "fresh",
       [] {
         std::map<std::string, list> m{{"a", bl("1")}, {"b", bl("2")}};
         return std::vector<OSDOp>{write_op(0, "fresh"), encoded_op(VESK_OSD_OP_OMAPSETVALS, m)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store;
    std::uint64_t tid = 1;
    // Each try gets an id of its own; with a repeated one the store could answer from its record
    // and not run the ops.
    auto request = [&](const char* name) {
      StoreRequest r;
      r.pool = 1;
      r.object.name = name;
      r.pg = pg_t(7, 1);
      r.reqid = osd_reqid_t(entity_name_t::CLIENT(4), 1, tid++);
      return r;
    };
    std::vector<OSDOp> setup{write_op(0, "contents"), xattr_op(VESK_OSD_OP_SETXATTR, "x", "y"),
                             encoded_op(VESK_OSD_OP_OMAPSETVALS,
                                        vals({{"k00", "a"}, {"k01", "b"}, {"k03", "c"}})),
                             extent_op(VESK_OSD_OP_OMAPSETHEADER, 0, 3, bl("hdr"))};
    ASSERT_EQ(store.execute(request("obj"), setup).result, 0);
    const ObjectKey key{{}, {}, c.object};
    // For the row with the object "fresh" this describes an object that does not exist yet.
    const std::string was = describe(store.get(1, key));
    const std::uint64_t used = store.used_bytes();
    int failures = 0;
    // k sets how many allocations pass before they start to fail. Raising it by one each round
    // moves the point of failure through the request, until k is large enough and the request
    // succeeds.
    for (long k = 0;; ++k) {
      ASSERT_LT(k, 100000) << "never succeeded";
      // Ops and request are built before the failures are switched on, and the failures are
      // switched off again before any check, because building and describing allocate memory
      // themselves.
      auto ops = c.ops();
      const auto req = request(c.object);
      vesk::test::fail_allocations_after(k, false);
      const auto out = store.execute(req, ops);
      vesk::test::stop_failing_allocations();
      if (out.result == 0) break;
      ASSERT_EQ(out.result, -ENOMEM) << "allocation " << k;
      ++failures;
      ASSERT_EQ(describe(store.get(1, key)), was) << "allocation " << k;
      ASSERT_EQ(store.used_bytes(), used) << "allocation " << k;
    }
    // Without a single failure the row would have tested nothing, and the run that succeeded must
    // have changed the object.
    EXPECT_GT(failures, 0);
    EXPECT_NE(describe(store.get(1, key)), was);
  }
}

// A write to an object whose omap nobody else holds changes that omap where
// it is; one held elsewhere (a snapshot, a reader's copy) is left as it was.
TEST_F(StoreTest, OmapIsCopiedOnlyWhenShared) {
  std::map<std::string, list> vals;
  for (int i = 0; i < 1000; ++i) vals[fmt::format("{:04}", i)] = bl("v");
  ASSERT_EQ(run1(encoded_op(VESK_OSD_OP_OMAPSETVALS, vals)).result, 0);
  // The state returned by get() is a temporary that dies within the statement, so this pointer
  // holds no share of the omap. Keeping the state would make the omap shared and force the very
  // copy that must not happen here. The pointer is only compared, not followed.
  auto map_of = [&] { return store.get(1, ObjectKey{{}, {}, "obj"}).omap.get(); };
  const AttrMap* const first = map_of();
  std::map<std::string, list> one{{"x", bl("1")}};
  ASSERT_EQ(run1(encoded_op(VESK_OSD_OP_OMAPSETVALS, one)).result, 0);
  EXPECT_EQ(map_of(), first);
  ASSERT_EQ(run1(encoded_op(VESK_OSD_OP_OMAPRMKEYS, std::set<std::string>{"0001"})).result, 0);
  EXPECT_EQ(map_of(), first);

  // Holds a share of the omap, so the next change has to go to a copy. It also keeps the old map
  // alive, so the new one cannot turn up at the same address.
  const ObjectState held = store.get(1, ObjectKey{{}, {}, "obj"});
  std::map<std::string, list> two{{"y", bl("2")}};
  ASSERT_EQ(run1(encoded_op(VESK_OSD_OP_OMAPSETVALS, two)).result, 0);
  EXPECT_NE(map_of(), first);
  EXPECT_EQ(held.omap.get(), first);
  EXPECT_FALSE(held.omap->contains("y"));
  // The 1000 first keys plus x, less 0001. The store's own map has y on top of that.
  EXPECT_EQ(held.omap->size(), 1000u);
  EXPECT_EQ(store.get(1, ObjectKey{{}, {}, "obj"}).omap->size(), 1001u);
}

TEST_F(StoreTest, ResentWriteIsAnsweredFromTheRecord) {
  std::vector<OSDOp> ops;
  ops.push_back(extent_op(VESK_OSD_OP_APPEND, 0, 1, bl("a")));
  auto r = req();
  auto first = store.execute(r, ops);
  ASSERT_EQ(first.result, 0);
  // The id is the same, so the append does not run again: the data stays one "a", and the version
  // of the first run comes back.
  auto again = store.execute(r, ops);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.user_version, first.user_version);
  EXPECT_EQ(data(), "a");

  // Another incarnation of the same client is another request.
  r.reqid.inc = 2;
  EXPECT_FALSE(store.execute(r, ops).replayed);
  EXPECT_EQ(data(), "aa");

  // A failed write replays its failure.
  std::vector<OSDOp> ex;
  ex.push_back(create_op(true));
  auto r2 = req();
  EXPECT_EQ(store.execute(r2, ex).result, -EEXIST);
  auto again2 = store.execute(r2, ex);
  EXPECT_TRUE(again2.replayed);
  EXPECT_EQ(again2.result, -EEXIST);
  EXPECT_EQ(ex[0].rval, -EEXIST);
}

TEST_F(StoreTest, DupRecordIsBounded) {
  // Has room for two remembered requests. Three appends push out the oldest, so r3 is replayed
  // while r1 runs again. The fixture only supplies the ids here; its own store is not used.
  ObjectStore small({}, 2);
  auto r1 = req(), r2 = req(), r3 = req();
  for (auto* r : {&r1, &r2, &r3}) {
    std::vector<OSDOp> ops;
    ops.push_back(extent_op(VESK_OSD_OP_APPEND, 0, 1, bl("a")));
    small.execute(*r, ops);
  }
  std::vector<OSDOp> ops;
  ops.push_back(extent_op(VESK_OSD_OP_APPEND, 0, 1, bl("a")));
  EXPECT_TRUE(small.execute(r3, ops).replayed);
  EXPECT_FALSE(small.execute(r1, ops).replayed);  // forgotten
}

TEST_F(StoreTest, RememberedResultsAreBoundedInBytesAndKeepOnlySmallOutputs) {
  ObjectStore::DupLimits limits;
  // There are two bounds: one on the bytes of the record as a whole, one on the size of an output
  // worth keeping. A larger output is dropped while the results stay.
  limits.bytes = 16 * 1024;
  limits.output_bytes = 100;
  ObjectStore s({}, limits);
  // Takes the request by value, so the flag is set on a copy. With the flag, a read's rval is its
  // byte count, such as the 5 below.
  auto exec = [&](StoreRequest r, std::vector<OSDOp>& ops) {
    r.flags = VESK_OSD_FLAG_RETURNVEC;
    return s.execute(r, ops);
  };
  const std::string big(1 << 20, 'b');
  {
    std::vector<OSDOp> ops;
    ops.push_back(write_op(0, big));
    ASSERT_EQ(exec(req(), ops).result, 0);
  }
  // Writes that also read: the big reads are not remembered, small ones are.
  auto rbig = req(), rsmall = req();
  std::vector<OSDOp> first;
  for (int i = 0; i < 200; ++i) {
    std::vector<OSDOp> ops;
    // One "w" per request at offsets 0 to 199, each followed by a read of the whole 1 MiB object.
    // The object then starts with 200 times "w", which the later "swwww" relies on.
    ops.push_back(write_op(i, "w"));
    ops.push_back(read_op(0, 0));
    ASSERT_EQ(exec(i == 0 ? rbig : req(), ops).result, 0);
    if (i == 0) {
      EXPECT_EQ(ops[1].outdata.length(), big.size());
    }
  }
  EXPECT_LE(s.remembered_bytes(), limits.bytes);
  {
    std::vector<OSDOp> ops;
    ops.push_back(write_op(0, "s"));
    ops.push_back(read_op(0, 5));
    ASSERT_EQ(exec(rsmall, ops).result, 0);
    EXPECT_EQ(ops[1].outdata.to_str(), "swwww");
  }
  // The resend uses new ops, so the output found in them afterwards can only come from the record.
  std::vector<OSDOp> again;
  again.push_back(write_op(0, "s"));
  again.push_back(read_op(0, 5));
  auto out = exec(rsmall, again);
  EXPECT_TRUE(out.replayed);
  EXPECT_EQ(again[0].rval, 0);
  EXPECT_EQ(again[1].rval, 5);
  EXPECT_EQ(again[1].outdata.to_str(), "swwww");
  // The first big one was forgotten by now: bytes, not only the count, bound
  // the record (200 entries would fit the count).
  std::vector<OSDOp> old;
  old.push_back(write_op(0, "w"));
  old.push_back(read_op(0, 0));
  EXPECT_FALSE(exec(rbig, old).replayed);
  // A fresh big one replays its result, and says the output is gone.
  auto rlast = req();
  std::vector<OSDOp> last;
  last.push_back(write_op(0, "w"));
  last.push_back(read_op(0, 0));
  ASSERT_EQ(exec(rlast, last).result, 0);
  // last still holds the 1 MiB from the first run. The replay has to empty that output and mark
  // the read with -EOVERFLOW, while the write and the request as a whole keep their success.
  auto replay = exec(rlast, last);
  EXPECT_TRUE(replay.replayed);
  EXPECT_EQ(replay.result, 0);
  EXPECT_EQ(last[0].rval, 0);
  EXPECT_EQ(last[1].rval, -EOVERFLOW);
  EXPECT_TRUE(last[1].outdata.empty());
  // A write of many ops is remembered even when it alone is over the bound
  // (more ops than a request may carry by default, so allowed here).
  StoreLimits many_ops;
  // Makes room for the 2000 ops below. The resend shows that the newest entry is kept even though
  // it breaks the bound alone.
  many_ops.max_ops_per_request = 4096;
  ObjectStore tiny(many_ops, ObjectStore::DupLimits{3000, 1024, 100});
  auto rmany = req();
  std::vector<OSDOp> many;
  for (int i = 0; i < 2000; ++i) many.push_back(write_op(i, "m"));
  ASSERT_EQ(tiny.execute(rmany, many).result, 0);
  EXPECT_TRUE(tiny.execute(rmany, many).replayed);
}

TEST_F(StoreTest, OverlongNamesChangeNothing) {
  // Name and namespace each have their own limit, so they are overrun one at a time, and neither
  // refusal may leave an object behind.
  auto r = req(std::string(2049, 'n'));
  std::vector<OSDOp> ops;
  ops.push_back(write_op(0, "x"));
  EXPECT_EQ(store.execute(r, ops).result, -ENAMETOOLONG);
  auto n = req();
  n.object.nspace = std::string(257, 's');
  EXPECT_EQ(store.execute(n, ops).result, -ENAMETOOLONG);
  EXPECT_EQ(store.object_count(1), 0u);
}

TEST_F(StoreTest, DeletedPoolLosesObjectsAndRefusesRequests) {
  run1(write_op(0, "x"));
  // Pool 2 shows that removal touches only the pool it names. The first write to a pool needs no
  // set-up, but a write to the removed pool 1 gets -ENOENT and does not bring it back.
  auto other = req();
  other.pool = 2;
  std::vector<OSDOp> ops;
  ops.push_back(write_op(0, "y"));
  store.execute(other, ops);
  store.remove_pool(1);
  EXPECT_EQ(store.object_count(1), 0u);
  EXPECT_EQ(store.object_count(2), 1u);
  EXPECT_EQ(run1(write_op(0, "x")).result, -ENOENT);
  EXPECT_EQ(store.object_count(1), 0u);
}

TEST_F(StoreTest, ConcurrentAppendsAreAtomic) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Built by hand and not with req(), whose counter the threads would share without a lock.
        // Client t + 1 with tid i + 1 gives each append an id that no other one uses.
        StoreRequest r;
        r.pool = 1;
        r.object.name = "obj";
        r.reqid = osd_reqid_t(entity_name_t::CLIENT(t + 1), 1, i + 1);
        std::vector<OSDOp> ops;
        ops.push_back(extent_op(VESK_OSD_OP_APPEND, 0, 2, bl("ab")));
        store.execute(r, ops);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Two bytes from each of 4 x 200 appends make 1600, so a lost append would leave the object
  // shorter. The version has to be 800, one step for each commit.
  EXPECT_EQ(data().size(), 2u * kThreads * kEach);
  EXPECT_EQ(store.get(1, ObjectKey{{}, {}, "obj"}).user_version,
            static_cast<std::uint64_t>(kThreads * kEach));
}

// Every op code the client library's builders send, laid out as they lay it
// out, runs against an object that has data, an attribute and keys. Only the
// snapshot ops (list_snaps, rollback) are not offered yet.
TEST_F(StoreTest, EveryClientOpCodeRuns) {
  // Encodes the parts one after another in argument order, so a row can spell out a wire layout
  // field by field.
  auto payload = [](int code, auto&&... parts) {
    OSDOp o(code);
    (vesk::encode(parts, o.indata), ...);
    o.op.extent.length = o.indata.length();
    return o;
  };
  struct row {
    const char* what;
    // A std::function, since some rows capture payload and none. The argument is the seeded
    // object's version, which the assert_version row needs and the others ignore.
    std::function<OSDOp(std::uint64_t version)> op;
    int result;
  };
  const std::string none;
  // The op codes stand here as numbers and not as the named constants, so a constant that changes
  // makes its row fail and does not take the row along.
  const row rows[] = {
      {"stat", [](auto) { return OSDOp(0x1202); }, 0},
      {"assert_version",
       [](auto v) {
         OSDOp o(0x1208);
         o.op.assert_ver.ver = v;
         return o;
       },
       0},
      {"cmpext", [](auto) { return extent_op(0x1220, 2, 3, bl("234")); }, 0},
      {"cmpxattr string",
       [](auto) {
         auto o = xattr_op(0x1303, "a", "5");
         o.op.xattr.cmp_op = VESK_OSD_CMPXATTR_OP_EQ;
         o.op.xattr.cmp_mode = VESK_OSD_CMPXATTR_MODE_STRING;
         return o;
       },
       0},
      {"cmpxattr u64",
       [](auto) {
         // The operand is a 64-bit 5 and the stored attribute the text "5". They compare as equal
         // because this mode reads the text as a number.
         OSDOp o(0x1303);
         o.op.xattr.name_len = 1;
         o.op.xattr.value_len = 8;
         o.op.xattr.cmp_op = VESK_OSD_CMPXATTR_OP_EQ;
         o.op.xattr.cmp_mode = VESK_OSD_CMPXATTR_MODE_U64;
         o.indata.append("a"sv);
         vesk::encode(std::uint64_t{5}, o.indata);
         return o;
       },
       0},
      {"cmp_omap",
       [&](auto) {
         // A map of one entry written out by hand: count, key, value, operator. In data_cases the
         // same op gets its input from an encoded std::map.
         return payload(0x1219, std::uint32_t{1}, std::string("k1"), bl("v1"),
                        std::int32_t{VESK_OSD_CMPXATTR_OP_EQ});
       },
       0},
      {"read", [](auto) { return extent_op(0x1201, 0, 4); }, 0},
      {"sparse_read", [](auto) { return extent_op(0x1205, 0, 4); }, 0},
      {"get_xattr", [](auto) { return xattr_op(0x1301, "a"); }, 0},
      {"get_xattrs", [](auto) { return OSDOp(0x1302); }, 0},
      {"get_omap_header", [](auto) { return OSDOp(0x1213); }, 0},
      {"get_omap_keys", [&](auto) { return payload(0x1211, none, std::uint64_t{10}); }, 0},
      {"get_omap_vals",
       [&](auto) { return payload(0x1212, none, std::uint64_t{10}, std::string("k")); }, 0},
      {"get_omap_vals_by_keys",
       [&](auto) { return payload(0x1214, std::set<std::string>{"k1", "zz"}); }, 0},
      {"list_watchers", [](auto) { return OSDOp(0x1209); }, 0},
      {"list_snaps", [](auto) { return OSDOp(0x120A); }, -EOPNOTSUPP},
      {"create", [](auto) { return OSDOp(0x220D); }, 0},
      {"create exclusive",
       [](auto) {
         OSDOp o(0x220D);
         // The value 1 asks for an exclusive create, hence -EEXIST on the seeded object.
         o.op.flags = 1;
         return o;
       },
       -EEXIST},
      {"write", [](auto) { return extent_op(0x2201, 3, 2, bl("ab")); }, 0},
      {"write_full", [](auto) { return extent_op(0x2202, 0, 2, bl("ab")); }, 0},
      {"append", [](auto) { return extent_op(0x2206, 0, 2, bl("ab")); }, 0},
      {"writesame",
       [](auto) {
         OSDOp o(0x2226);
         o.op.writesame.offset = 1;
         o.op.writesame.length = 4;
         o.op.writesame.data_length = 2;
         o.indata.append("xy"sv);
         return o;
       },
       0},
      {"truncate", [](auto) { return extent_op(0x2203, 3, 0); }, 0},
      {"zero", [](auto) { return extent_op(0x2204, 1, 2); }, 0},
      {"remove", [](auto) { return extent_op(0x2205, 0, 0); }, 0},
      {"rollback",
       [](auto) {
         OSDOp o(0x220E);
         o.op.snap.snapid = 1;
         return o;
       },
       -EOPNOTSUPP},
      {"setxattr", [](auto) { return xattr_op(0x2301, "b", "7"); }, 0},
      {"rmxattr", [](auto) { return xattr_op(0x2304, "a"); }, 0},
      {"set_omap",
       [&](auto) { return payload(0x2215, std::map<std::string, list>{{"k9", bl("v9")}}); }, 0},
      {"set_omap_header", [](auto) { return extent_op(0x2216, 0, 1, bl("h")); }, 0},
      {"clear_omap", [](auto) { return OSDOp(0x2217); }, 0},
      {"rm_omap_keys", [&](auto) { return payload(0x2218, std::set<std::string>{"k1"}); }, 0},
      {"set_alloc_hint",
       [](auto) {
         OSDOp o(0x2223);
         o.op.alloc_hint.expected_object_size = 4096;
         o.op.alloc_hint.expected_write_size = 512;
         // With fail-ok the request returns 0 whether or not the store acts on the hint.
         o.op.flags = VESK_OSD_OP_FLAG_FAILOK;
         return o;
       },
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row has an object of its own, so one that removes or rewrites it does not disturb the
    // next. The check after the loop uses "every-stat" again and so depends on the name of the
    // first row.
    const std::string obj = std::string("every-") + r.what;
    std::vector<OSDOp> seed;
    seed.push_back(write_op(0, "0123456789"));
    seed.push_back(xattr_op(VESK_OSD_OP_SETXATTR, "a", "5"));
    seed.push_back(encoded_op(VESK_OSD_OP_OMAPSETVALS, std::map<std::string, list>{{"k1", bl("v1")}}));
    ASSERT_EQ(run(seed, obj).result, 0);
    const auto version = store.get(1, ObjectKey{{}, {}, obj}).user_version;
    EXPECT_EQ(run1(r.op(version), nullptr, obj).result, r.result);
  }
  // list_watchers answers the encoded empty list.
  OSDOp w;
  ASSERT_EQ(run1(OSDOp(VESK_OSD_OP_LIST_WATCHERS), &w, "every-stat").result, 0);
  obj_list_watch_response_t watchers;
  auto p = w.outdata.cbegin();
  watchers.decode(p);
  EXPECT_TRUE(watchers.entries.empty());
  EXPECT_TRUE(p.end());
  // For an object that does not exist the answer is an error and not an empty list.
  EXPECT_EQ(run1(OSDOp(VESK_OSD_OP_LIST_WATCHERS), nullptr, "nobody").result, -ENOENT);
}

}  // namespace

namespace {

// The pattern is repeated to fill len bytes, so a tiny input can ask for a lot of output. The
// bound tests below use this to reach the output limit with few ops.
OSDOp writesame_op(std::uint64_t off, std::uint64_t len, std::string_view pattern,
                   std::uint32_t flags = 0) {
  OSDOp o(VESK_OSD_OP_WRITESAME);
  o.op.writesame.offset = off;
  o.op.writesame.length = len;
  o.op.writesame.data_length = pattern.size();
  o.op.flags = flags;
  o.indata = bl(pattern);
  return o;
}

// One request's work is bounded: its op count and the bytes its ops
// produce. A request past either fails whole with -E2BIG and changes nothing.
TEST(StoreBounds, OneRequestsWorkIsBounded) {
  StoreLimits lim;
  // Small bounds keep the cases cheap: 16 ops and 4 MiB of output for a whole request.
  lim.max_ops_per_request = 16;
  lim.max_request_output = 4u << 20;
  struct Case {
    const char* name;
    std::vector<OSDOp> (*ops)();
    int result;
  };
  const Case cases[] = {
      {"ops at the bound", [] { return std::vector<OSDOp>(16, OSDOp(VESK_OSD_OP_STAT)); }, 0},
      {"one op past the bound", [] { return std::vector<OSDOp>(17, OSDOp(VESK_OSD_OP_STAT)); }, -E2BIG},
      {"the most ops a request can carry",
       [] {
         std::vector<OSDOp> v;
         // Run in full, these ops would write about 256 GiB, so the refusal has to come from the
         // count and not after the work.
         for (int i = 0; i < 65535; ++i) v.push_back(writesame_op(0, 4u << 20, "a"));
         return v;
       },
       -E2BIG},
      {"write-same output at the bound",
       [] { return std::vector<OSDOp>{writesame_op(0, 2u << 20, "a"), writesame_op(0, 2u << 20, "b")}; },
       0},
      {"write-same output past the bound",
       [] {
         // 2 MiB and 2 MiB reach the bound exactly. One byte more fails the request, and the two
         // writes before it are undone.
         return std::vector<OSDOp>{writesame_op(0, 2u << 20, "a"), writesame_op(0, 2u << 20, "b"),
                                   writesame_op(0, 1, "c")};
       },
       -E2BIG},
      {"fail-ok does not excuse the bound",
       [] {
         // The first op uses up the 4 MiB, so the second crosses the bound. Fail-ok excuses an
         // op's own error, but not this one.
         return std::vector<OSDOp>{writesame_op(0, 4u << 20, "a"),
                                   writesame_op(0, 1, "c", VESK_OSD_OP_FLAG_FAILOK)};
       },
       -E2BIG},
      {"reads count as output",
       [] {
         std::vector<OSDOp> v;
         // The seeded object has 1 MiB and a plain read returns all of it, so four reads would
         // just fit and the fifth passes 4 MiB.
         for (int i = 0; i < 5; ++i) v.push_back(read_op());
         return v;
       },
       -E2BIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store(lim);
    // No id is set, so the same request can carry first the seed and then the case; with an id,
    // the second call would be answered as a resend of the first.
    StoreRequest r;
    r.pool = 1;
    r.object.name = "obj";
    std::vector<OSDOp> seed;
    seed.push_back(writesame_op(0, 1u << 20, "s"));
    ASSERT_EQ(store.execute(r, seed).result, 0);
    auto ops = c.ops();
    EXPECT_EQ(store.execute(r, ops).result, c.result);
    const auto after = store.get(1, ObjectKey{{}, {}, "obj"});
    if (c.result != 0) {
      // The seed's 1 MiB of "s" must still be there; a write that got through would have put
      // another letter into the first byte.
      EXPECT_EQ(after.data.length(), 1u << 20);
      EXPECT_EQ(after.data.front()[0], 's');
      for (const auto& o : ops) EXPECT_LE(o.outdata.length(), lim.max_request_output);
    }
  }
}

}  // namespace

namespace {

// The resident size of this process in bytes, from /proc.
std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number after the label is in kB: stoull skips the blanks before it and stops at the
    // unit, and the factor turns it into bytes. Without such a line the function returns 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// On an object of many segments a write copies what it wrote and the small
// pieces beside it, never the long segments elsewhere; one-byte writes close
// together are gathered into few segments; the object reads back as written.
TEST(StoreCompaction, WritesCopyOnlyWhatIsAroundThem) {
  ObjectStore store;
  // A segment of 512 KiB starts at every 1 MiB, so a hole of the same size follows each but the
  // last. The model ends with the last segment, at 131 x 512 KiB.
  constexpr std::uint64_t seg = 512u << 10, extents = 66;
  StoreRequest r;
  r.pool = 1;
  r.object.name = "segmented";
  std::string model(2 * seg * extents - seg, '\0');
  std::vector<OSDOp> build;
  for (std::uint64_t i = 0; i < extents; ++i) {
    const std::string d(seg, static_cast<char>('a' + i % 26));
    build.push_back(write_op(2 * seg * i, d));
    model.replace(2 * seg * i, seg, d);
  }
  ASSERT_EQ(store.execute(r, build).result, 0);
  // Raw addresses of the buffers behind the object. The test counts on pieces cut from one buffer
  // sharing its address, so a piece with an unknown address is data that was copied.
  std::set<const char*> long_buffers;
  auto st = store.get(1, r.object);
  ASSERT_GT(st.data.get_num_buffers(), 64u);
  for (const auto& p : st.data.buffers()) {
    if (!is_hole(p)) long_buffers.insert(p.raw_c_str());
  }

  struct Write {
    const char* name;
    std::uint64_t off;
    std::uint64_t len;
  };
  // Segment i starts at 2 * seg * i and its hole begins seg later. The fourth write therefore
  // covers the last 8 bytes of segment 9 and the first 8 of the hole behind it.
  const Write writes[] = {
      {"a byte at the start", 0, 1},
      {"a byte inside a long segment", 2 * seg * 5 + 1000, 1},
      {"a byte inside a hole", 2 * seg * 7 + seg + 10, 1},
      {"a small write across a segment's end", 2 * seg * 9 + seg - 8, 16},
      {"a byte past the end", model.size() + 5000, 1},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string d(w.len, 'W');
    std::vector<OSDOp> ops{write_op(w.off, d)};
    ASSERT_EQ(store.execute(r, ops).result, 0);
    if (model.size() < w.off) model.resize(w.off, '\0');
    // replace() takes out at most what is left after the offset and puts in all of d. For the byte
    // past the end it removes 0 bytes and adds 1, so the model grows as the object does.
    model.replace(w.off, std::min<std::uint64_t>(w.len, model.size() - w.off), d);
    if (model.size() < w.off + w.len) model.resize(w.off + w.len);
    // Up to this point st held the state from before the write. Its buffers were still alive, so a
    // new buffer could not reuse one of their addresses and pass for an old one.
    st = store.get(1, r.object);
    std::uint64_t copied = 0;
    for (const auto& p : st.data.buffers()) {
      if (!is_hole(p) && !long_buffers.contains(p.raw_c_str())) copied += p.length();
    }
    // At most the write and a small piece either side of it.
    EXPECT_LE(copied, w.len + 2 * (64u << 10));
    // Takes the current buffers as known, so the next write has only its own copying counted.
    long_buffers.clear();
    for (const auto& p : st.data.buffers()) {
      if (!is_hole(p)) long_buffers.insert(p.raw_c_str());
    }
  }
  ASSERT_EQ(st.data.to_str(), model);

  // A thousand one-byte writes two bytes apart, into long data and into a
  // hole: a few segments per 64 KiB at most.
  const std::size_t segments_before = st.data.get_num_buffers();
  // The first base is the start of segment 20, the second the start of the hole after segment 30.
  // A thousand writes at every other byte span 1999 bytes.
  for (std::uint64_t base : {std::uint64_t{2 * seg * 20}, 2 * seg * 30 + seg}) {
    std::vector<OSDOp> ops;
    for (std::uint64_t i = 0; i < 1000; ++i) {
      ops.push_back(write_op(base + 2 * i, "y"));
      model[base + 2 * i] = 'y';
    }
    ASSERT_EQ(store.execute(r, ops).result, 0);
  }
  st = store.get(1, r.object);
  // The 2000 writes of both rounds together may add no more than 8 segments.
  EXPECT_LE(st.data.get_num_buffers(), segments_before + 8);
  EXPECT_EQ(st.data.to_str(), model);
}

// What the store charges is at least what it holds on the heap: for omap
// entries of tiny keys and for empty objects of long names, where the upkeep
// is most of it.
TEST(StoreQuota, ChargesAtLeastWhatTheHeapHolds) {
  struct Case {
    const char* name;
    // Each inner vector holds the ops of one request, so a case can spread its load over many
    // requests.
    std::vector<std::vector<OSDOp>> (*requests)();
  };
  static const Case cases[] = {
      {"omap entries of tiny keys",
       [] {
         std::vector<std::vector<OSDOp>> reqs;
         for (int r = 0; r < 4; ++r) {
           std::map<std::string, list> m;
           // The numbering goes on from one request to the next, which gives 100,000 distinct
           // entries with keys of 7 characters and values of one.
           for (int i = 0; i < 25000; ++i) m[fmt::format("{:07}", r * 25000 + i)] = bl("v");
           reqs.push_back({encoded_op(VESK_OSD_OP_OMAPSETVALS, m)});
         }
         return reqs;
       }},
      {"empty objects of long names",
       [] {
         std::vector<std::vector<OSDOp>> reqs(20000);
         for (auto& r : reqs) r.push_back(create_op(false));
         return reqs;
       }},
      {"small objects of short names",
       [] {
         std::vector<std::vector<OSDOp>> reqs(20000);
         for (auto& r : reqs) r.push_back(write_op(0, "x"));
         return reqs;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store;
    auto reqs = c.requests();
    const auto heap = ::mallinfo2().uordblks;
    int i = 0;
    for (auto& ops : reqs) {
      StoreRequest r;
      r.pool = 1;
      // The first letter of the case's name decides how objects are named, so renaming a row
      // changes what it measures. With "o" all requests go to one object, with "e" each gets a
      // number padded with zeros to 2000 characters, and the rest get a short number.
      switch (c.name[0]) {
        case 'o': r.object.name = "omap"; break;
        case 'e': r.object.name = fmt::format("{:02000}", i++); break;
        default: r.object.name = fmt::format("{}", i++); break;
      }
      ASSERT_EQ(store.execute(r, ops).result, 0);
    }
    reqs.clear();
    const auto held = ::mallinfo2().uordblks - heap;
    RecordProperty(c.name, fmt::format("{} bytes held, {} charged", held, store.used_bytes()));
    EXPECT_GE(store.used_bytes(), held) << "charged " << store.used_bytes() << " for " << held << " held";
  }
}

// Gaps that writes leave, truncation upwards and zeroed ranges take no
// memory: eight objects of the largest size made of one byte each stay far
// below what their sizes add up to (1 GiB), and they read back as zeros.
TEST(StoreHoles, GapsAreSparse) {
  ObjectStore store;
  const std::uint64_t max = store.limits().max_object_size;
  const std::uint64_t before = resident_bytes();
  for (int i = 0; i < 8; ++i) {
    StoreRequest r;
    r.pool = 1;
    r.object.name = "sparse" + std::to_string(i);
    std::vector<OSDOp> ops;
    // Four ways to make a hole, each used for two objects: a write far past the end, a truncation
    // upwards, zeroing all that lies before the last byte, and 128 writes spread over the full
    // size.
    switch (i % 4) {
      case 0: ops.push_back(write_op(max - 1, "x")); break;
      case 1: ops.push_back(write_op(0, "x")); ops.push_back(extent_op(VESK_OSD_OP_TRUNCATE, max, 0)); break;
      case 2: ops.push_back(write_op(max - 1, "x")); ops.push_back(extent_op(VESK_OSD_OP_ZERO, 0, max - 1)); break;
      case 3:
        // Many small writes far apart: compaction keeps the holes.
        for (std::uint64_t off = 0; off < max; off += max / 128) ops.push_back(write_op(off, "x"));
        break;
    }
    ASSERT_EQ(store.execute(r, ops).result, 0);
    // In the fourth way the last write lands max / 128 before the limit and adds one byte, so
    // these objects end that much earlier than the others.
    EXPECT_EQ(store.get(1, r.object).data.length(), i % 4 == 3 ? max - max / 128 + 1 : max);
  }
  EXPECT_LT(resident_bytes() - before, 64u << 20);
  // The bytes written and kept come to 262: one in each of six objects and 128 in each of the
  // other two. Names have 7 characters, so three copies take 21 of the 48 bytes allowed for here.
  EXPECT_LT(store.used_bytes(), 1024u + 8 * (ObjectStore::object_overhead + 3 * 16));

  StoreRequest r;
  r.pool = 1;
  r.object.name = "sparse0";
  std::vector<OSDOp> ops;
  // Length 0 reads to the end, so this returns the last 4096 bytes of the object made by a single
  // write at max - 1: zeros up to index 4094, then the "x" at 4095.
  ops.push_back(read_op(max - 4096, 0));
  ASSERT_EQ(store.execute(r, ops).result, 0);
  const std::string tail = ops[0].outdata.to_str();
  ASSERT_EQ(tail.size(), 4096u);
  EXPECT_EQ(tail.find_first_not_of('\0'), 4095u);
  EXPECT_EQ(tail.back(), 'x');
}

// The store's quota: writes that would pass it fail with -ENOSPC and change
// nothing; shrinking, removing and holes are always allowed.
TEST(StoreQuota, WritesPastTheQuotaFail) {
  StoreLimits lim;
  lim.max_store_bytes = 1u << 20;
  ObjectStore store(lim);
  // The steps run in order on one store and used_after is the running total, so adding or moving a
  // step changes the numbers expected of those after it.
  struct Step {
    const char* name;
    const char* object;
    std::vector<OSDOp> (*ops)();
    int result;
    std::uint64_t used_after;
  };
  // Each object is charged its name (one letter, kept three times) and its
  // overhead too.
  constexpr std::uint64_t o = ObjectStore::object_overhead + 3;
  // The quota is 1024 KiB. With 512 KiB held by a, the 600 KiB for c do not fit; once a is cut to
  // 1024 bytes the same write does. Object b is written at 100 MiB but pays for its one byte and
  // not for the hole before it.
  const Step steps[] = {
      {"half the quota", "a", [] { return std::vector<OSDOp>{writesame_op(0, 512u << 10, "a")}; }, 0,
       (512u << 10) + o},
      {"a hole costs nothing", "b", [] { return std::vector<OSDOp>{write_op(100u << 20, "b")}; }, 0,
       (512u << 10) + 1 + 2 * o},
      {"past the quota", "c", [] { return std::vector<OSDOp>{writesame_op(0, 600u << 10, "c")}; }, -ENOSPC,
       (512u << 10) + 1 + 2 * o},
      {"attributes and omap count", "b",
       [] {
         // A single value of 600 KiB on top of the 512 KiB already held: omap values count against
         // the quota as data does.
         std::map<std::string, list> om{{"key", bl(std::string(600u << 10, 'v'))}};
         return std::vector<OSDOp>{encoded_op(VESK_OSD_OP_OMAPSETVALS, om)};
       },
       -ENOSPC, (512u << 10) + 1 + 2 * o},
      {"shrinking is allowed", "a", [] { return std::vector<OSDOp>{extent_op(VESK_OSD_OP_TRUNCATE, 1024, 0)}; },
       0, 1024 + 1 + 2 * o},
      {"now it fits", "c", [] { return std::vector<OSDOp>{writesame_op(0, 600u << 10, "c")}; }, 0,
       1024 + 1 + (600u << 10) + 3 * o},
      {"removal returns the bytes", "c", [] { return std::vector<OSDOp>{OSDOp(VESK_OSD_OP_DELETE)}; }, 0,
       1024 + 1 + 2 * o},
      {"an omap within it", "b",
       [] {
         // Key and value have 3 and 5 characters, the arguments of omap_entry_charge in the
         // expected total.
         std::map<std::string, list> om{{"key", bl("value")}};
         return std::vector<OSDOp>{encoded_op(VESK_OSD_OP_OMAPSETVALS, om)};
       },
       0, 1024 + 1 + 2 * o + omap_entry_charge(3, 5)},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    StoreRequest r;
    r.pool = 1;
    r.object.name = st.object;
    const auto before = store.get(1, r.object);
    auto ops = st.ops();
    EXPECT_EQ(store.execute(r, ops).result, st.result);
    EXPECT_EQ(store.used_bytes(), st.used_after);
    // A refused step must leave version and length alone. For c, which does not exist at that
    // point, both states are those of a missing object.
    if (st.result != 0) {
      const auto after = store.get(1, r.object);
      EXPECT_EQ(after.user_version, before.user_version);
      EXPECT_EQ(after.data.length(), before.data.length());
    }
  }
  // Dropping the pool gives back all that its objects were charged, names and overhead included.
  store.remove_pool(1);
  EXPECT_EQ(store.used_bytes(), 0u);
}

}  // namespace
