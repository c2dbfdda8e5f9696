// The in-memory object store behind the class tests: its object operations
// and its transaction rules.
#include <cerrno>

#include <gtest/gtest.h>

#include "include/encoding.h"
#include "objclass/mem_store.h"

namespace {

using vesk::buffer::list;
using vesk::objclass::class_registry;
using vesk::objclass::mem_context;
using vesk::objclass::mem_store;
using vesk::objclass::method_context;

list text(std::string_view s) {
  list bl;
  bl.append(s);
  return bl;
}

// Takes one context through a missing object, creation, data, attributes and omap keys in turn.
// Each block builds on the state the block before it left, so their order matters.
TEST(MemStore, ObjectOperations) {
  mem_store store;
  mem_context ctx(store, "o");
  // Starts at 1 so that the 0 expected after create can only have come from stat.
  std::uint64_t size = 1;
  list out;
  EXPECT_EQ(ctx.stat(&size, nullptr), -ENOENT);
  EXPECT_EQ(ctx.read(0, 0, &out), -ENOENT);
  EXPECT_EQ(ctx.getxattr("a", &out), -ENOENT);
  EXPECT_EQ(ctx.remove(), -ENOENT);
  EXPECT_EQ(ctx.omap_remove_range("a", "b"), -ENOENT);

  EXPECT_EQ(ctx.create(true), 0);
  EXPECT_EQ(ctx.create(true), -EEXIST);
  EXPECT_EQ(ctx.create(false), 0);
  EXPECT_EQ(ctx.stat(&size, nullptr), 0);
  EXPECT_EQ(size, 0u);

  // Writing at 3 into the empty object fills bytes 0 to 2 with zeros, and the write at 1 then
  // replaces bytes 1 and 2: six bytes in all. A read length of 0 means up to the end.
  EXPECT_EQ(ctx.write(3, text("abc")), 0);
  EXPECT_EQ(ctx.write(1, text("XY")), 0);
  EXPECT_EQ(ctx.read(0, 0, &out), 6);
  // The length is given because the literal starts with a NUL, at which a plain C string would
  // end.
  EXPECT_EQ(out.to_str(), std::string("\0XYabc", 6));
  out.clear();
  EXPECT_EQ(ctx.read(2, 2, &out), 2);
  EXPECT_EQ(out.to_str(), "Ya");
  out.clear();
  EXPECT_EQ(ctx.read(9, 2, &out), 0);
  // Growing back to 4 must add zeros, not bring back the bytes that the cut to 2 dropped.
  EXPECT_EQ(ctx.truncate(2), 0);
  EXPECT_EQ(ctx.truncate(4), 0);
  EXPECT_EQ(ctx.read(0, 0, &out), 4);
  EXPECT_EQ(out.to_str(), std::string("\0X\0\0", 4));
  EXPECT_EQ(ctx.write_full(text("new")), 0);
  EXPECT_EQ(ctx.stat(&size, nullptr), 0);
  EXPECT_EQ(size, 3u);
  // The end offset, 2^64 - 2 + 3, would wrap to 1 and pass for a tiny write.
  EXPECT_EQ(ctx.write(UINT64_MAX - 1, text("abc")), -EFBIG);

  out.clear();
  EXPECT_EQ(ctx.getxattr("a", &out), -ENODATA);
  EXPECT_EQ(ctx.setxattr("a", text("v")), 0);
  EXPECT_EQ(ctx.getxattr("a", &out), 1);
  EXPECT_EQ(out.to_str(), "v");

  EXPECT_EQ(ctx.omap_set_vals({{"a", text("1")}, {"b", text("2")}, {"c", text("3")},
                               {"d", text("4")}}), 0);
  std::map<std::string, list> vals;
  bool more = false;
  // The start key itself is left out: after "a" come "b" and "c", and "d" remains. The next call
  // gives "c" and "d"; the size stays 2 because the map is replaced, not added to.
  EXPECT_EQ(ctx.omap_get_vals("a", 2, &vals, &more), 0);
  EXPECT_EQ(vals.size(), 2u);
  EXPECT_EQ(vals.begin()->first, "b");
  EXPECT_TRUE(more);
  EXPECT_EQ(ctx.omap_get_vals("b", 2, &vals, &more), 0);
  EXPECT_EQ(vals.size(), 2u);
  EXPECT_FALSE(more) << "more says whether keys remain, not whether the count was reached";
  // The range excludes its end: "b" and "c" go, "d" stays.
  EXPECT_EQ(ctx.omap_remove_range("b", "d"), 0);
  EXPECT_EQ(ctx.omap_get_vals("", 10, &vals, nullptr), 0);
  EXPECT_EQ(vals.size(), 2u);
  EXPECT_EQ(vals.begin()->first, "a");
  EXPECT_EQ(std::next(vals.begin())->first, "d");

  EXPECT_TRUE(store.objects.empty()) << "nothing reaches the store before commit";
  ctx.commit();
  // Has to stop the test on failure, since operator[] below would insert an empty object.
  ASSERT_EQ(store.objects.count("o"), 1u);
  EXPECT_EQ(store.objects["o"].data.to_str(), "new");

  mem_context again(store, "o");
  EXPECT_EQ(again.remove(), 0);
  EXPECT_EQ(again.stat(nullptr, nullptr), -ENOENT);
  EXPECT_EQ(store.objects.count("o"), 1u);
  again.commit();
  EXPECT_EQ(store.objects.count("o"), 0u);
}

TEST(MemStore, CallsKeepOrDropTheirChanges) {
  class_registry reg;
  // Builds methods that write and reply before they return, so a failing one has something to
  // lose.
  auto writer = [](int result, bool keep) {
    return [result, keep](method_context& ctx, const list&, list& out) {
      ctx.write_full(text("changed"));
      out.append(std::string_view("reply"));
      if (keep) ctx.keep_changes_on_error();
      return result;
    };
  };
  ASSERT_EQ(reg.register_method("c", "ok", vesk::objclass::wr, writer(3, false)), 0);
  ASSERT_EQ(reg.register_method("c", "fails", vesk::objclass::wr, writer(-ERANGE, false)), 0);
  ASSERT_EQ(reg.register_method("c", "keeps", vesk::objclass::wr, writer(-ERANGE, true)), 0);
  // exec below passes an empty input, so decoding four bytes from it throws, and the caller sees
  // -EINVAL.
  ASSERT_EQ(reg.register_method("c", "throws", vesk::objclass::rd,
                                [](method_context&, const list& in, list&) {
                                  auto p = in.cbegin();
                                  std::uint32_t v;
                                  vesk::decode(v, p);
                                  return 0;
                                }),
            0);
  EXPECT_EQ(reg.register_method("c", "ok", vesk::objclass::rd, writer(0, false)), -EEXIST);
  EXPECT_EQ(reg.register_method("c", "", vesk::objclass::rd, writer(0, false)), -EINVAL);
  ASSERT_NE(reg.find("c", "ok"), nullptr);
  EXPECT_EQ(reg.find("c", "ok")->flags, vesk::objclass::wr);
  EXPECT_EQ(reg.find("c", "none"), nullptr);

  struct item {
    const char* method;
    int want;
    bool kept;
  };
  for (const item& t : {item{"fails", -ERANGE, false}, item{"throws", -EINVAL, false},
                        item{"missing", -EOPNOTSUPP, false}, item{"keeps", -ERANGE, true},
                        item{"ok", 3, true}}) {
    SCOPED_TRACE(t.method);
    // A new store for each row, or an object kept by one would be counted in the next.
    mem_store store;
    // Shows that a failure leaves the caller's list alone, even for "keeps", whose object survives
    // but whose reply does not.
    list out = text("untouched");
    EXPECT_EQ(store.exec(reg, "o", "c", t.method, list(), &out), t.want);
    EXPECT_EQ(store.objects.count("o"), t.kept ? 1u : 0u);
    EXPECT_EQ(out.to_str(), t.want >= 0 ? "reply" : "untouched");
  }
}

}  // namespace
