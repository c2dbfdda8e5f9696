// The daemon's map codec: the incrementals the monitor publishes take a
// client's map to exactly the full map of the same epoch.
#include "cluster/osdmap_codec.h"

#include <functional>

#include <gtest/gtest.h>

#include "cluster/mon_core.h"
#include "messages/MAuth.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/MMonCommand.h"
#include "messages/op_names.h"
#include "osd/OSDMap.h"

using namespace vesk::cluster;

namespace {

// Two maps count as equal here when their encodings match byte for byte, so a difference in any
// encoded field shows up, not just in the ones a test thinks to query.
std::string encoded(const OSDMap& m) {
  vesk::buffer::list bl;
  m.encode(bl);
  return bl.to_str();
}

class Codec : public ::testing::Test {
 protected:
  // Session 1 is opened and sends its MAuth first because pool_op later speaks as that session.
  // The client then starts from the full map of epoch 1, the base that the first incremental
  // builds on.
  Codec() : core(opts(), make_osdmap_codec()) {
    core.open_session(1);
    outbox out;
    core.handle(1, *vesk::make_message<MAuth>(), out);
    client.decode(core.full_map(1));
  }
  static MonitorCore::options opts() {
    MonitorCore::options o;
    o.fsid = uuid_d::generate_random();
    o.num_osds = 3;
    o.mon_addr = "127.0.0.1:1";
    return o;
  }
  // Runs one change, then applies every epoch it committed as the
  // incremental the codec makes (decoded as a client decodes it) and
  // compares the result with the full map of that epoch.
  std::uint64_t tid = 0;
  // The client map is never reset between calls, so each step builds on the result of the one
  // before. An ASSERT that fails inside f leaves only f, and the epoch check below still runs.
  void step(const std::function<void()>& f) {
    // The old state is copied before f runs, since the incremental is made from the states on both
    // sides of the change.
    std::map<std::uint32_t, cluster_state> states{{core.committed_epoch(), core.state()}};
    const auto before = core.committed_epoch();
    f();
    ASSERT_EQ(core.committed_epoch(), before + 1) << "one change, one epoch";
    auto inc_bl = codec->encode_incremental(states.at(before), core.state());
    OSDMap::Incremental inc(inc_bl);
    ASSERT_EQ(client.apply_incremental(inc), 0);
    OSDMap full;
    full.decode(core.full_map(core.committed_epoch()));
    EXPECT_EQ(encoded(client), encoded(full)) << "epoch " << core.committed_epoch();
  }
  // Returns the code of the last message in the outbox, so handle must leave at least one there,
  // with the MPoolOpReply at the end.
  int pool_op(std::uint32_t op, std::string name, std::int64_t pool = 0, std::uint64_t snap = 0) {
    auto m = vesk::make_message<MPoolOp>(core.state().fsid, ++tid, static_cast<std::uint32_t>(pool),
                                         std::move(name), op, 0);
    m->snapid = snap;
    outbox out;
    core.handle(1, *m, out);
    return static_cast<MPoolOpReply&>(*out.back().second).reply_code;
  }
  int command(std::string text) {
    std::string rs;
    vesk::buffer::list bl;
    outbox out;
    return core.command({std::move(text)}, rs, bl, out);
  }

  MonitorCore core;
  std::unique_ptr<map_codec> codec = make_osdmap_codec();
  OSDMap client;
};

// The test starts at epoch 1 and makes 14 steps of one epoch each, so it ends at epoch 15.
TEST_F(Codec, IncrementalsEqualFullMaps) {
  EXPECT_EQ(client.get_epoch(), 1u);
  EXPECT_TRUE(client.test_flag(VESK_OSDMAP_SORTBITWISE));
  EXPECT_EQ(client.get_max_osd(), 3);
  EXPECT_TRUE(client.exists(2));
  EXPECT_FALSE(client.is_up(2));
  outbox out;
  step([&] { core.osd_boot(0, "127.0.0.1:7000/5", out); });
  step([&] { core.osd_boot(1, "127.0.0.1:7001/5", out); });
  EXPECT_TRUE(client.is_up(0));
  step([&] { ASSERT_EQ(pool_op(POOL_OP_CREATE, "a"), 0); });
  // The id comes from the client's own map, so the later pool operations also depend on the
  // incremental having carried the pool over.
  const auto a = client.lookup_pg_pool_name("a");
  ASSERT_GE(a, 0);
  EXPECT_EQ(client.get_pg_pool(a)->size, 3);
  step([&] { ASSERT_EQ(pool_op(POOL_OP_CREATE_SNAP, "s", a), 0); });
  step([&] { ASSERT_EQ(pool_op(POOL_OP_DELETE_SNAP, "s", a), 0); });
  EXPECT_EQ(client.get_new_removed_snaps().size(), 1u);
  // The removed snapshot belongs to epoch 6 alone: creating "b" makes epoch 7, whose incremental
  // must empty the list again.
  step([&] { ASSERT_EQ(pool_op(POOL_OP_CREATE, "b"), 0); });
  EXPECT_TRUE(client.get_new_removed_snaps().empty());
  step([&] { ASSERT_EQ(command(R"({"prefix":"osd pool set","pool":"a","var":"pg_num","val":32})"), 0); });
  EXPECT_EQ(client.get_pg_pool(a)->pg_num, 32u);
  step([&] { ASSERT_EQ(command(R"({"prefix":"osd blocklist","blocklistop":"add","addr":"10.0.0.1:0/7"})"), 0); });
  entity_addr_t bad;
  ASSERT_TRUE(bad.parse("10.0.0.1:0/7"));
  EXPECT_TRUE(client.is_blocklisted(bad));
  step([&] { ASSERT_EQ(command(R"({"prefix":"osd set","key":"pause"})"), 0); });
  EXPECT_TRUE(client.test_flag(VESK_OSDMAP_PAUSERD | VESK_OSDMAP_PAUSEWR));
  step([&] { ASSERT_EQ(command(R"({"prefix":"osd down","ids":[0]})"), 0); });
  EXPECT_FALSE(client.is_up(0));
  step([&] { ASSERT_EQ(command(R"({"prefix":"osd up","ids":[0]})"), 0); });
  EXPECT_TRUE(client.is_up(0));
  // OSD 0 is still up here and boots again from another address, 7000/5 becoming 7100/6, which
  // must also fit in a single epoch.
  step([&] { core.osd_boot(0, "127.0.0.1:7100/6", out); });
  step([&] { ASSERT_EQ(command(R"({"prefix":"osd blocklist","blocklistop":"rm","addr":"10.0.0.1:0/7"})"), 0); });
  EXPECT_FALSE(client.is_blocklisted(bad));
  // The pool is picked by its id; the name passed is not that of the pool.
  step([&] { ASSERT_EQ(pool_op(POOL_OP_DELETE, "delete", a), 0); });
  EXPECT_LT(client.lookup_pg_pool_name("a"), 0);
  EXPECT_GE(client.lookup_pg_pool_name("b"), 0);
  EXPECT_EQ(client.get_epoch(), core.committed_epoch());
}

}  // namespace
