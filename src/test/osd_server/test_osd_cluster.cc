// The daemon's OSDs against hand-built requests, on the cluster that
// scripts/run-tests.sh starts (VESK_CONF names its client configuration).
// One test walks every step, and it runs alone: marking an OSD down would
// disturb the requests of any other test running at the same time.
#include <cerrno>
#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "include/osd_ops.h"
#include "test/support/cluster_fixture.h"
#include "test/support/osd_op_builders.h"

namespace {

using namespace vesk::test;

class OSDCluster : public ClusterTest {};

// Whether something listens at the address right now (a bare TCP connect).
bool listens(const entity_addr_t& a) {
  const int fd = ::socket(a.get_sockaddr()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, a.get_sockaddr(), a.get_sockaddr_len()) == 0;
  ::close(fd);
  return ok;
}

TEST_F(OSDCluster, DaemonServesHandBuiltRequests) {
  pool = create_pool(fmt::format("osd-test-{}", ::getpid()));
  ASSERT_GE(pool, 0);
  std::uint64_t tid = 1;

  // Write, then read and stat.
  const int p = primary_of("obj");
  ASSERT_GE(p, 0);
  send(p, "obj", ops(op_with(VESK_OSD_OP_WRITEFULL, "hello")), tid);
  auto w = reply(tid++);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->get_result(), 0);
  send(p, "obj", ops(op_with(VESK_OSD_OP_READ), op_with(VESK_OSD_OP_STAT)), tid, VESK_OSD_FLAG_READ);
  auto r = reply(tid++);
  ASSERT_TRUE(r);
  std::vector<OSDOp> out;
  r->claim_ops(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].outdata.to_str(), "hello");
  EXPECT_EQ(out[1].outdata.length(), 16u);

  // An exclusive create over it fails and changes nothing.
  OSDOp excl(VESK_OSD_OP_CREATE);
  excl.op.flags = VESK_OSD_OP_FLAG_EXCL;
  send(p, "obj", ops(std::move(excl), op_with(VESK_OSD_OP_WRITEFULL, "lost")), tid);
  EXPECT_EQ(reply(tid++)->get_result(), -EEXIST);

  // A compound write whose second op fails leaves nothing behind.
  const int q = primary_of("gone");
  send(q, "gone", ops(op_with(VESK_OSD_OP_WRITEFULL, "x"), op_with(0x2fff)), tid);
  EXPECT_EQ(reply(tid++)->get_result(), -EOPNOTSUPP);
  send(q, "gone", ops(op_with(VESK_OSD_OP_STAT)), tid, VESK_OSD_FLAG_READ);
  EXPECT_EQ(reply(tid++)->get_result(), -ENOENT);

  // A resent write runs once.
  const std::uint64_t append_tid = tid++;
  send(p, "obj", ops(op_with(VESK_OSD_OP_APPEND, "!")), append_tid);
  ASSERT_TRUE(reply(append_tid));
  send(p, "obj", ops(op_with(VESK_OSD_OP_APPEND, "!")), append_tid,
       VESK_OSD_FLAG_WRITE | VESK_OSD_FLAG_RETRY);
  {
    // Both replies are there once a later request on the connection is answered.
    send(p, "obj", ops(op_with(VESK_OSD_OP_READ)), tid, VESK_OSD_FLAG_READ);
    auto rr = reply(tid++);
    ASSERT_TRUE(rr);
    std::vector<OSDOp> o;
    rr->claim_ops(o);
    EXPECT_EQ(o.at(0).outdata.to_str(), "hello!");
  }

  // The wrong OSD does not answer; the primary does.
  int wrong = -1;
  std::string other;
  for (int i = 0; other.empty() && i < 1000; ++i) {
    const int o = primary_of(fmt::format("o{}", i));
    if (o >= 0 && o != p) {
      wrong = o;
      other = fmt::format("o{}", i);
    }
  }
  ASSERT_FALSE(other.empty());
  const std::uint64_t lost = tid++;
  send(wrong, "obj", ops(op_with(VESK_OSD_OP_READ)), lost, VESK_OSD_FLAG_READ);
  send(wrong, other, ops(op_with(VESK_OSD_OP_WRITEFULL, "y")), tid);
  ASSERT_TRUE(reply(tid++));
  EXPECT_FALSE(has_reply(lost));
  send(p, "obj", ops(op_with(VESK_OSD_OP_READ)), lost, VESK_OSD_FLAG_READ);
  EXPECT_TRUE(reply(lost));

  // Marked down, the primary drops its connections and its groups move.
  ConnectionRef pc = con(p);
  ASSERT_EQ(command(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", p)), 0);
  follow_next();
  EXPECT_FALSE(map.is_up(p));
  EXPECT_TRUE(col->wait([&] {
    for (auto& c : col->resets) {
      if (c == pc) return true;
    }
    return false;
  }));
  const int moved = primary_of("obj");
  EXPECT_NE(moved, p);
  ASSERT_GE(moved, 0);
  send(moved, "obj", ops(op_with(VESK_OSD_OP_READ)), tid, VESK_OSD_FLAG_READ);
  auto mr = reply(tid++);
  ASSERT_TRUE(mr);
  std::vector<OSDOp> mo;
  mr->claim_ops(mo);
  EXPECT_EQ(mo.at(0).outdata.to_str(), "hello!");

  ASSERT_EQ(command(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", p)), 0);
  follow_next();
  EXPECT_TRUE(map.is_up(p));
  // An OSD listens again before any client hears that it is up, so a client
  // that connects on the map's word is never refused. A few rounds, since the
  // opposite order shows only as a race.
  EXPECT_TRUE(listens(map.get_addrs(p).front()));
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(command(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", p)), 0);
    follow_next();
    ASSERT_FALSE(map.is_up(p));
    ASSERT_EQ(command(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", p)), 0);
    follow_next();
    ASSERT_TRUE(map.is_up(p));
    EXPECT_TRUE(listens(map.get_addrs(p).front())) << "round " << round;
  }

  // A blocklisted client is refused.
  std::ostringstream me;
  me << msgr->get_myaddr();
  ASSERT_EQ(command(fmt::format(R"({{"prefix":"osd blocklist","blocklistop":"add","addr":"{}"}})",
                                me.str())),
            0);
  follow_next();
  const int bp = primary_of("obj");
  auto br = call_retrying(bp, "obj", [] { return ops(op_with(VESK_OSD_OP_WRITEFULL, "no")); }, tid++);
  ASSERT_TRUE(br);
  EXPECT_EQ(br->get_result(), -108);
  ASSERT_EQ(command(fmt::format(R"({{"prefix":"osd blocklist","blocklistop":"rm","addr":"{}"}})",
                                me.str())),
            0);
}

}  // namespace
