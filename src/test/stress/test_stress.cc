// Hostile clients of the cluster daemon, for scripts/stress.sh: each test
// plays one attack against the cluster that VESK_CONF names and checks that
// the daemon answers it with a clear error or holds no memory for it. When
// VESK_STRESS_PID names the daemon, its resident size (from /proc) is held to
// a bound. Stress.Load is plain traffic for the SIGTERM runs.
//
// Not part of the test command: scripts/stress.sh runs it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test/support/cluster_fixture.h"

namespace {

using namespace vesk::test;
using namespace std::chrono_literals;
using vesk::buffer::list;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kMaxObject = 128 * kMiB;

// The daemon's resident size in bytes, or 0 when VESK_STRESS_PID is not set.
std::uint64_t daemon_resident() {
  const char* pid = std::getenv("VESK_STRESS_PID");
  if (!pid || !*pid) return 0;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Waits (up to the deadline) until the daemon's resident size is below
// `bound`; returns the last size read (0 without a daemon to watch).
std::uint64_t resident_settles_below(std::uint64_t bound) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::uint64_t r = daemon_resident();
  while (r >= bound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    r = daemon_resident();
  }
  return r;
}

OSDOp extent_op(int code, std::uint64_t off, std::uint64_t len, std::string_view in = {}) {
  OSDOp o(code);
  o.op.extent.offset = off;
  o.op.extent.length = len;
  o.indata.append(in);
  return o;
}

OSDOp writesame_op(std::uint64_t off, std::uint64_t len, std::string_view pattern) {
  OSDOp o(VESK_OSD_OP_WRITESAME);
  o.op.writesame.offset = off;
  o.op.writesame.length = len;
  o.op.writesame.data_length = pattern.size();
  o.indata.append(pattern);
  return o;
}

class Stress : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One pool for the whole run: each new pool is a new map for every
    // client of the cluster, and the tests beside these need no such churn.
    static std::int64_t shared_pool = -1;
    if (shared_pool < 0) shared_pool = create_pool(fmt::format("stress-{}", ::getpid()));
    pool = shared_pool;
    ASSERT_GE(pool, 0);
    ASSERT_TRUE(map.have_pg_pool(pool));
  }

  // Sends ops to the object's primary and returns the request's result, or
  // 1 when no answer came. Other tests may mark OSDs down meanwhile: on a
  // reset the request goes again, under the same id (a write that ran is
  // answered from the OSD's record), with the newest map.
  int call(const std::string& name, std::vector<OSDOp> ops, int flags = VESK_OSD_FLAG_WRITE) {
    const std::uint64_t tid = next_tid++;
    for (int attempt = 0; attempt < 50; ++attempt) {
      follow_newest();
      const int osd = primary_of(name);
      if (osd < 0) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      ConnectionRef c = con(osd);
      std::vector<OSDOp> copy(ops.begin(), ops.end());
      send(osd, name, std::move(copy), tid, flags);
      boost::intrusive_ptr<MOSDOpReply> r;
      bool failed = false;
      col->wait([&] {
        for (auto& m : col->replies) {
          if (m->get_tid() == tid) r = m;
        }
        for (auto& x : col->resets) failed = failed || x == c;
        return r || failed;
      });
      if (r) return r->get_result();
      cons.erase(osd);
      std::this_thread::sleep_for(100ms);
    }
    return 1;
  }
  void follow_newest() {
    std::uint32_t newest = 0;
    {
      std::scoped_lock l(col->lock);
      for (auto& m : col->maps) newest = std::max(newest, m->get_last());
    }
    follow(newest);
  }

  // As send, stamped with a map epoch the OSDs have not seen.
  void send_from_the_future(const std::string& name, std::vector<OSDOp> ops) {
    pg_t raw;
    const int osd = primary_of(name, &raw);
    hobject_t ho(object_t(name), "", vesk::head, raw.ps(), pool, "");
    auto m = vesk::make_message<MOSDOp>(1, static_cast<long>(next_tid++), ho,
                                        spg_t(map.raw_pg_to_pg(raw)), map.get_epoch() + 1000,
                                        VESK_OSD_FLAG_WRITE, con(osd)->get_features());
    for (auto& o : ops) m->ops.push_back(std::move(o));
    con(osd)->send_message2(m);
  }

  // Request ids go on from test to test: the OSDs remember the results of
  // writes by id, and the tests share their pool.
  static inline std::uint64_t next_tid = 1;
};

// Writes of one byte at the end of the largest object, truncation upwards
// and zeroing: none of them may cost the object's size in memory.
TEST_F(Stress, SparseWritesHoldNoMemory) {
  const std::uint64_t before = daemon_resident();
  for (int i = 0; i < 8; ++i) {
    const std::string name = fmt::format("sparse-{}", i);
    std::vector<OSDOp> ops;
    ops.push_back(extent_op(VESK_OSD_OP_WRITE, kMaxObject - 1, 1, "x"));
    ASSERT_EQ(call(name, std::move(ops)), 0);
    const std::string other = fmt::format("truncated-{}", i);
    std::vector<OSDOp> t;
    t.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
    t.push_back(extent_op(VESK_OSD_OP_TRUNCATE, kMaxObject, 0));
    t.push_back(extent_op(VESK_OSD_OP_ZERO, 0, kMaxObject));
    ASSERT_EQ(call(other, std::move(t)), 0);
  }
  // Sixteen objects of 128 MiB: 2 GiB if their holes were memory.
  if (before) EXPECT_LT(daemon_resident(), before + 256 * kMiB);
  for (int i = 0; i < 8; ++i) {
    std::vector<OSDOp> d1, d2;
    d1.push_back(OSDOp(VESK_OSD_OP_DELETE));
    d2.push_back(OSDOp(VESK_OSD_OP_DELETE));
    EXPECT_EQ(call(fmt::format("sparse-{}", i), std::move(d1)), 0);
    EXPECT_EQ(call(fmt::format("truncated-{}", i), std::move(d2)), 0);
  }
}

// Filling the store: with the daemon's byte quota (VESK_STRESS_QUOTA_MB,
// as the daemon was given it) a write past it answers -ENOSPC, and the
// store holds no more than the quota.
TEST_F(Stress, QuotaAnswersNoSpace) {
  const char* q = std::getenv("VESK_STRESS_QUOTA_MB");
  if (!q || !*q) GTEST_SKIP() << "needs VESK_STRESS_QUOTA_MB, the daemon's osd_store_max_bytes";
  const std::uint64_t quota = std::stoull(q) * kMiB;
  const std::uint64_t before = daemon_resident();
  int written = 0;
  int result = 0;
  while (result == 0 && static_cast<std::uint64_t>(written) * 64 * kMiB <= quota + 64 * kMiB) {
    std::vector<OSDOp> ops;
    ops.push_back(writesame_op(0, 64 * kMiB, "q"));
    result = call(fmt::format("fill-{}", written), std::move(ops));
    if (result == 0) ++written;
  }
  EXPECT_EQ(result, -ENOSPC);
  EXPECT_LE(static_cast<std::uint64_t>(written) * 64 * kMiB, quota);
  if (before) EXPECT_LT(daemon_resident(), before + quota + 128 * kMiB);
  for (int i = 0; i < written; ++i) {
    std::vector<OSDOp> d;
    d.push_back(OSDOp(VESK_OSD_OP_DELETE));
    EXPECT_EQ(call(fmt::format("fill-{}", i), std::move(d)), 0);
  }
}

// Requests stamped with a future map epoch, sixteen of 16 MiB a round, whose
// sender then leaves: the OSD holds at most its bound of them, and nothing
// once the connection closed.
TEST_F(Stress, ParkedRequestsGoWithTheirConnection) {
  const std::uint64_t before = daemon_resident();
  const std::string name = "parked";
  const std::string big(16 * kMiB, 'p');
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 16; ++i) {
      std::vector<OSDOp> ops;
      ops.push_back(extent_op(VESK_OSD_OP_WRITEFULL, 0, big.size(), big));
      send_from_the_future(name, std::move(ops));
    }
    // A request of the current map behind them: its answer tells that the
    // OSD has taken them all.
    std::vector<OSDOp> st;
    st.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
    ASSERT_EQ(call(name, std::move(st)), 0);
    if (before) EXPECT_LT(daemon_resident(), before + 160 * kMiB);
    const int osd = primary_of(name);
    cons[osd]->mark_down();
    cons.erase(osd);
  }
  if (before) EXPECT_LT(resident_settles_below(before + 64 * kMiB), before + 64 * kMiB);
}

// Requests that ask for much work with few bytes are refused with a clear
// error instead of keeping an OSD busy: the most ops a request can carry,
// and write-same output past the request's bound.
TEST_F(Stress, AmplifyingRequestsAreRefused) {
  std::vector<OSDOp> many;
  for (int i = 0; i < 65535; ++i) many.push_back(writesame_op(0, kMaxObject, "a"));
  EXPECT_EQ(call("amplified", std::move(many)), -E2BIG);

  std::vector<OSDOp> big;
  for (int i = 0; i < 3; ++i) big.push_back(writesame_op(0, kMaxObject, "b"));
  EXPECT_EQ(call("amplified", std::move(big)), -E2BIG);

  // One full-size write-same is within bounds, and costs what it writes.
  std::vector<OSDOp> one;
  one.push_back(writesame_op(0, kMaxObject, "c"));
  EXPECT_EQ(call("amplified", std::move(one)), 0);
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call("amplified", std::move(del)), 0);
}

// Plain traffic for VESK_STRESS_SECONDS (5 by default): writes, reads and
// monitor commands, with no expectations, so that it can run while the
// daemon is stopped under it.
TEST_F(Stress, Load) {
  const char* s = std::getenv("VESK_STRESS_SECONDS");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s ? std::atoi(s) : 5);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const std::string name = fmt::format("load-{}", i % 16);
    std::vector<OSDOp> w;
    w.push_back(extent_op(VESK_OSD_OP_APPEND, 0, 4096, std::string(4096, 'l')));
    w.push_back(OSDOp(VESK_OSD_OP_STAT));
    const std::uint64_t tid = next_tid++;
    send(primary_of(name), name, std::move(w), tid);
    if (i % 8 == 0) {
      monc->start_mon_command(
          {R"({"prefix":"osd blocklist","blocklistop":"add","addr":"127.0.0.1:1/1","expire":0.5})"}, {},
          [](boost::system::error_code, std::string, list) {});
      auto r = reply(tid);
      if (!r) return;  // the daemon went away
    }
  }
}

}  // namespace
