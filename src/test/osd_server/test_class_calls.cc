// Object-class calls run by the store through the class registry.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo.h"
#include "cls/fifo/cls_fifo_types.h"
#include "include/osd_ops.h"
#include "osd_server/ClassContext.h"
#include "osd_server/ObjectStore.h"
#include "test/support/osd_op_builders.h"

namespace {

namespace f = talvo::cls::fifo;
using vesk::buffer::list;
using namespace vesk::osd_server;

using vesk::test::call_op;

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

}  // namespace
