// The OSDs' snapshot clones and usage figures, on a store without sockets.
#include <gtest/gtest.h>

#include "include/osd_ops.h"
#include "osd_server/ObjectStore.h"
#include "osd_server/SnapStore.h"
#include "osd_server/StoreStats.h"

namespace {

using namespace vesk::osd_server;

// Drives an object store by direct calls, in the order a write needs: before_write takes the
// snapshot context and may keep the current object as a clone, then execute runs the operations.
// Reads at a snapshot go through execute_at_snap, which answers from a clone or from the head. The
// fixture's helpers share one store, key and tid counter. The quota and figures tests build stores
// of their own, to set a limit or to start from zero usage.
class SnapStoreTest : public ::testing::Test {
 protected:
  ObjectStore store;
  const ObjectKey key{{}, {}, "obj"};
  std::uint64_t tid = 1;

  void write(std::string_view data, std::uint64_t seq = 0, std::vector<snapid_t> snaps = {}) {
    // This has to precede execute, which overwrites the data a clone would keep. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(store.snaps().before_write(store, 1, key, seq, snaps), 0);
    std::vector<OSDOp> ops;
    OSDOp o(VESK_OSD_OP_WRITEFULL);
    o.indata.append(data);
    o.op.extent.length = static_cast<std::uint32_t>(data.size());
    ops.push_back(std::move(o));
    ASSERT_EQ(store.execute(request(), ops).result, 0);
  }
  StoreRequest request() {
    StoreRequest r;
    r.pool = 1;
    r.object = key;
    r.pg = pg_t(0, 1);
    r.reqid = osd_reqid_t(entity_name_t::CLIENT(4), 1, tid++);
    return r;
  }
  // (result, data) of a whole read at snap.
  std::pair<int, std::string> read_at(std::uint64_t snap) {
    std::vector<OSDOp> ops(1, OSDOp(VESK_OSD_OP_READ));
    const int r = execute_at_snap(store.snaps(), store, 1, key, snap, ops);
    return {r, ops[0].outdata.to_str()};
  }
};

TEST_F(SnapStoreTest, ClonesFollowSnapshotContexts) {
  write("v1", 1, {1});  // created after snapshot 1
  write("v2", 2, {2, 1});
  write("v2b", 2, {2, 1});  // same context: no clone
  write("v3", 5, {5, 4, 2, 1});
  // Snapshot 3 appears in no context, so it is not found although it lies between the two clones.
  // Snapshot 6 is newer than the last sequence and gets the head. "v2" is never seen, because
  // "v2b" replaced it under the same sequence.
  struct row {
    std::uint64_t snap;
    int r;
    const char* data;
  } rows[] = {{1, -ENOENT, ""}, {2, 0, "v1"}, {3, -ENOENT, ""}, {4, 0, "v2b"},
              {5, 0, "v2b"},    {6, 0, "v3"}};
  for (const auto& r : rows) {
    auto [res, data] = read_at(r.snap);
    EXPECT_EQ(res, r.r) << r.snap;
    if (res == 0) {
      EXPECT_EQ(data, r.data) << r.snap;
    }
  }
  const auto ls = store.snaps().list(store, 1, key);
  EXPECT_EQ(ls.seq, snapid_t(5));
  ASSERT_EQ(ls.clones.size(), 2u);
  EXPECT_EQ(ls.clones[0].cloneid, snapid_t(2));
  EXPECT_EQ(ls.clones[0].snaps, std::vector<snapid_t>{snapid_t(2)});
  // The write at sequence 5 clones "v2b" for the snapshots newer than sequence 2, newest first; 2
  // and 1 were dealt with by earlier writes.
  EXPECT_EQ(ls.clones[1].snaps, (std::vector<snapid_t>{snapid_t(5), snapid_t(4)}));
  EXPECT_EQ(store.usage(1).clones, 2u);
  EXPECT_EQ(StoreStats::to_pool_stat(store.usage(1))[pool_stat_t::OBJECT_CLONES], 2);

  // Dropping snapshot 4 keeps the clone for 5; dropping 5 too removes it.
  store.snaps().trim(1, [](std::uint64_t s) { return s == 4; });
  EXPECT_EQ(read_at(5).second, "v2b");
  store.snaps().trim(1, [](std::uint64_t s) { return s == 4 || s == 5; });
  EXPECT_EQ(read_at(5).first, -ENOENT);
  // The clone for snapshot 2 is the one left, and it goes with the pool.
  EXPECT_EQ(store.snaps().clone_count(1), 1u);
  store.remove_pool(1);
  EXPECT_EQ(store.snaps().clone_count(1), 0u);
}

// Clones and the records of sequences are held against the store's quota:
// a write whose clone would not fit fails with -ENOSPC before it runs, and
// trimming or removing the pool gives their bytes back.
TEST(SnapStoreQuota, ClonesAreCharged) {
  StoreLimits lim;
  // The limit is 1024 KiB and each object has 400 KiB of data: a head and one clone take 800 KiB
  // and fit, a second clone would need 1200 KiB.
  lim.max_store_bytes = 1u << 20;
  ObjectStore store(lim);
  std::uint64_t tid = 1;
  auto write = [&](const std::string& name, char c, std::uint64_t seq, std::vector<snapid_t> snaps) {
    const ObjectKey key{{}, {}, name};
    // Returning here keeps execute from running, so a refused clone leaves the head as it was.
    if (int r = store.snaps().before_write(store, 1, key, seq, snaps); r < 0) return r;
    StoreRequest req;
    req.pool = 1;
    req.object = key;
    req.reqid = osd_reqid_t(entity_name_t::CLIENT(4), 1, tid++);
    std::vector<OSDOp> ops(1, OSDOp(VESK_OSD_OP_WRITEFULL));
    ops[0].indata.append(std::string(400u << 10, c));
    ops[0].op.extent.length = 400u << 10;
    return store.execute(req, ops).result;
  };
  ASSERT_EQ(write("obj", 'a', 0, {}), 0);
  const std::uint64_t head = store.used_bytes();
  ASSERT_EQ(write("obj", 'b', 1, {snapid_t(1)}), 0);
  const std::uint64_t one_clone = store.used_bytes();
  // Strictly more than twice the first figure, so the clone's data alone is not enough to pass.
  EXPECT_GT(one_clone, 2 * head) << "the clone was not charged";
  EXPECT_EQ(write("obj", 'c', 2, {snapid_t(2), snapid_t(1)}), -ENOSPC);
  EXPECT_EQ(store.snaps().clone_count(1), 1u);
  EXPECT_EQ(store.used_bytes(), one_clone);
  EXPECT_EQ(store.get(1, ObjectKey{{}, {}, "obj"}).data.to_str()[0], 'b');
  // Trimming the snapshot gives the clone's bytes back: now it fits.
  store.snaps().trim(1, [](std::uint64_t s) { return s == 1; });
  EXPECT_EQ(store.snaps().clone_count(1), 0u);
  // More than the 400 KiB of data has to come back, so what was charged on top of the data is
  // released too.
  EXPECT_LT(store.used_bytes(), one_clone - (400u << 10));
  EXPECT_EQ(write("obj", 'c', 2, {snapid_t(2), snapid_t(1)}), 0);
  EXPECT_EQ(store.snaps().clone_count(1), 1u);

  // Records of sequences for names that never become objects cost too.
  int refused = 0;
  // Each name is over 1000 bytes, so if names are charged the 1 MiB limit is reached well before
  // 10000 rounds; the bound ends the loop if they are not.
  for (int i = 0; i < 10000 && refused == 0; ++i) {
    refused = store.snaps().before_write(store, 1, ObjectKey{{}, {}, std::string(1000, 'n') + std::to_string(i)},
                                         1, {});
  }
  EXPECT_EQ(refused, -ENOSPC);
  store.remove_pool(1);
  EXPECT_EQ(store.used_bytes(), 0u);
}

TEST_F(SnapStoreTest, WritesAtASnapshotAreRefused) {
  write("v1");
  std::vector<OSDOp> ops(1, OSDOp(VESK_OSD_OP_WRITEFULL));
  // The object exists and could be written at the head; naming a snapshot alone makes the write
  // fail.
  EXPECT_EQ(execute_at_snap(store.snaps(), store, 1, key, 3, ops), -EROFS);
}

TEST_F(SnapStoreTest, RollbackThroughTheStore) {
  // The store reaches rollback_call through this handler, so without it the prepared operations
  // could not be carried out by execute.
  store.set_class_handler([](ObjectTxn& txn, std::string_view cls, std::string_view,
                             const vesk::buffer::list&, vesk::buffer::list&) {
    return cls == rollback_class ? rollback_call(txn) : -EOPNOTSUPP;
  });
  write("v1", 1, {1});
  write("v2", 2, {2, 1});
  auto rollback = [&](std::vector<std::uint64_t> snaps) {
    std::vector<OSDOp> ops;
    for (auto s : snaps) {
      OSDOp o(VESK_OSD_OP_ROLLBACK);
      o.op.snap.snapid = s;
      ops.push_back(std::move(o));
    }
    int r = prepare_rollback(store.snaps(), store, 1, key, ops);
    if (r == 0) r = store.execute(request(), ops).result;
    // Runs after a failure as well, so that no prepared rollback is left for a later request to
    // pick up.
    finish_rollback();
    return r;
  };
  EXPECT_EQ(rollback({2, 1}), -EINVAL) << "two different snapshots";
  EXPECT_EQ(rollback({2}), 0);
  EXPECT_EQ(store.get(1, key).data.to_str(), "v1");
  EXPECT_EQ(rollback({1}), 0);  // did not exist then
  EXPECT_FALSE(store.get(1, key).exists);
  // Without a prepared rollback the internal call does nothing.
  std::vector<OSDOp> none(1, OSDOp(VESK_OSD_OP_CALL));
  // The input is the class name followed directly by the method name, without a separator; these
  // two lengths tell where each ends.
  none[0].op.cls.class_len = static_cast<std::uint8_t>(rollback_class.size());
  none[0].op.cls.method_len = static_cast<std::uint8_t>(rollback_method.size());
  none[0].indata.append(rollback_class);
  none[0].indata.append(rollback_method);
  EXPECT_EQ(store.execute(request(), none).result, -EINVAL);
}

TEST(StoreStatsTest, FiguresFromTheStore) {
  ObjectStore store;
  StoreStats stats(store);
  EXPECT_EQ(stats.statfs(std::nullopt).kb_used, 0u);
  std::vector<OSDOp> ops(1, OSDOp(VESK_OSD_OP_WRITEFULL));
  ops[0].indata.append(std::string(3000, 'x'));
  ops[0].op.extent.length = 3000;
  StoreRequest r;
  r.pool = 2;
  r.object.name = "a";
  r.pg = pg_t(0, 2);
  ASSERT_EQ(store.execute(r, ops).result, 0);
  const auto st = stats.pool_stats(2);
  EXPECT_EQ(st[pool_stat_t::OBJECTS], 1);
  EXPECT_EQ(st[pool_stat_t::BYTES], 3000);
  EXPECT_EQ(st[pool_stat_t::STORED_ALLOCATED], 3000);
  const auto fs = stats.statfs(2);
  // 3000 bytes are about 2.93 KiB and count as 3, so the division does not truncate.
  EXPECT_EQ(fs.kb_used, 3u);
  EXPECT_EQ(fs.num_objects, 1u);
  EXPECT_EQ(fs.kb, fs.kb_used + fs.kb_avail);
  // Pool 3 was never written and shows nothing, while no pool at all means the whole store.
  EXPECT_EQ(stats.statfs(3).num_objects, 0u);
  EXPECT_EQ(stats.statfs(std::nullopt).num_objects, 1u);
}

}  // namespace
