// The engine without a network: hand-built maps, a messenger whose
// connections record what is sent, and replies fed to the dispatcher.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/Formatter.h"
#include "common/perf_counters.h"
#include "common/vesk_context.h"
#include "messages/MCommand.h"
#include "messages/MCommandReply.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MOSDBackoff.h"
#include "messages/MOSDMap.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MPing.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfsReply.h"
#include "messages/MWatchNotify.h"
#include "mon/MonClient.h"
#include "include/neotalvo_entry.h"
#include "mon/mon_error.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"
#include "test/osdmap/map_builder.h"
#include "test/support/recording_messenger.h"
#include "test/support/temp_dir.h"
#include "test/support/within.h"

namespace bs = boost::system;
using vesk::buffer::list;

// Reaches the engine's private state for the tests.
class ObjecterTestPeer {
 public:
  explicit ObjecterTestPeer(Objecter& e) : e(e) {}
  OSDMap& map() { return *e.osdmap; }
  std::map<int, Objecter::OSDSession*>& sessions() { return e.osd_sessions; }
  Objecter::OSDSession* homeless() { return e.homeless_session; }
  void op_timeout(std::uint64_t tid) { e._op_timeout(tid); }
  void set_epoch_barrier(epoch_t b) { e.epoch_barrier = b; }
  bool relock_delay() { return e.inject_relock_delay; }
  bool command_map_check_pending(std::uint64_t tid) {
    return e.check_latest_map_commands.contains(tid);
  }
  // The op with tid, wherever it is attached.
  Objecter::Op* find_op(std::uint64_t tid) {
    for (auto& [osd, s] : e.osd_sessions) {
      if (auto p = s->ops.find(tid); p != s->ops.end()) return p->second;
    }
    if (auto p = e.homeless_session->ops.find(tid); p != e.homeless_session->ops.end()) {
      return p->second;
    }
    return nullptr;
  }
  bool reopen_pending(int osd) {
    std::shared_lock l(e.rwlock);
    return e.pending_reopens.contains(osd);
  }
  // A run of the pending reopen of osd's session in place of con.
  void reopen_later(int osd, ConnectionRef con) { e._reopen_later(osd, std::move(con)); }
  std::chrono::milliseconds reconnect_delay(int osd, bool refused) {
    std::unique_lock l(e.rwlock);
    return e._reconnect_delay(e.osd_sessions.at(osd), refused);
  }
  // Installs the edited map as a new epoch, as map intake does.
  void bump_epoch() {
    e.osdmap->set_epoch(e.osdmap->get_epoch() + 1);
    e.osdmap->finalize();
    e.prune_pg_mapping(e.osdmap->get_pools());
  }

 private:
  Objecter& e;
};

namespace {

using vesk::test::RecordingMessenger;
using vesk::test::within_5s;

// What an op's completion delivered, and how often.
struct outcome {
  std::atomic<int> calls{0};
  bs::error_code ec;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    configure();
    io = std::thread([this] { ioc.run(); });
    msgr = std::make_unique<RecordingMessenger>(vct);
    monc = std::make_unique<MonClient>(vct, ioc);
    engine = std::make_unique<Objecter>(vct, msgr.get(), monc.get(), ioc);
    peer = std::make_unique<ObjecterTestPeer>(*engine);
    engine->init();
    auto m = test_map::build_map(6, 2, 16);
    engine->start(m.get());
  }
  void TearDown() override {
    peer.reset();
    if (engine && engine->initialized) engine->shutdown();
    engine.reset();
    work.reset();
    io.join();
    monc.reset();
    msgr.reset();
    vct->put();
  }

  virtual void configure() {}

  std::unique_ptr<Objecter::OpCompletion> completion(std::shared_ptr<outcome> o) {
    return Objecter::OpCompletion::make(ioc.get_executor(), [o](bs::error_code ec) {
      o->ec = ec;
      ++o->calls;
    });
  }
  // Waits until the io_context has run what was queued before.
  void drain() {
    std::promise<void> p;
    boost::asio::post(ioc, [&] { p.set_value(); });
    p.get_future().wait();
  }

  static ObjectOperation write_op(const std::string& data) {
    ObjectOperation op;
    OSDOp& o = op.add_op(VESK_OSD_OP_WRITE);
    o.op.extent.length = data.size();
    o.indata.append(data);
    return op;
  }
  // Submits a write of data to oid in pool 1; returns its tid.
  std::uint64_t submit(const std::string& oid, std::shared_ptr<outcome> o,
                       const std::string& data = "data", int flags = VESK_OSD_FLAG_WRITE,
                       std::int64_t pool = 1) {
    ObjectOperation op = write_op(data);
    auto* p = new Objecter::Op(object_t(oid), object_locator_t(pool), std::move(op.ops), flags,
                               Objecter::Op::OnFinish(completion(std::move(o))), nullptr);
    std::uint64_t tid = 0;
    engine->op_submit(p, &tid);
    return tid;
  }
  Objecter::op_target_t target(const std::string& oid, int flags, std::int64_t pool = 1) {
    return Objecter::op_target_t(object_t(oid), object_locator_t(pool), flags);
  }
  int calc(Objecter::op_target_t& t, bool any_change = false) {
    std::shared_lock l(engine->rwlock);
    return engine->_calc_target(&t, nullptr, any_change);
  }
  // The acting set and primary of oid in pool 1 of the engine's map.
  int acting_of(const std::string& oid, std::vector<int>* acting, pg_t* raw = nullptr,
                std::int64_t pool = 1) {
    pg_t pg;
    peer->map().object_locator_to_pg(object_t(oid), object_locator_t(pool), pg);
    if (raw) *raw = pg;
    int primary = -1;
    peer->map().pg_to_up_acting_osds(peer->map().raw_pg_to_pg(pg), nullptr, nullptr, acting,
                                     &primary);
    return primary;
  }
  void edit_pool(std::int64_t id, const std::function<void(pg_pool_t&)>& f) {
    pg_pool_t p = *peer->map().get_pg_pool(id);
    f(p);
    peer->map().set_pool(id, peer->map().get_pool_name(id), p);
  }
  // A reply to the op last sent to osd, on its connection.
  boost::intrusive_ptr<MOSDOpReply> reply_to(const boost::intrusive_ptr<MOSDOp>& req, int result,
                                             int osd) {
    auto r = vesk::make_message<MOSDOpReply>(*req, result, peer->map().get_epoch(),
                                             VESK_OSD_FLAG_ONDISK);
    r->set_connection(ConnectionRef(msgr->con(osd)));
    return r;
  }
  void deliver(boost::intrusive_ptr<MOSDOpReply> r) { engine->ms_fast_dispatch(r.detach()); }

  // What stat_in_place sent, and to which OSD.
  struct sent_request {
    boost::intrusive_ptr<MOSDOp> req;
    int osd = -1;
  };
  // Submits a stat of oid in pool 1 whose result handler (when given) and
  // completion run in place, on the thread that delivers the reply.
  sent_request stat_in_place(const std::string& oid, Objecter::Op::OpFunc fin,
                             ObjectOperation::OutHandler handler = {}) {
    ObjectOperation op;
    op.add_op(VESK_OSD_OP_STAT);
    op.set_handler(std::move(handler));
    auto* o = new Objecter::Op(object_t(oid), object_locator_t(1), std::move(op.ops),
                               VESK_OSD_FLAG_READ, Objecter::Op::OnFinish(std::move(fin)), nullptr);
    std::swap(o->out_handler, op.out_handler);
    std::swap(o->out_bl, op.out_bl);
    std::swap(o->out_rval, op.out_rval);
    std::swap(o->out_ec, op.out_ec);
    std::uint64_t tid = 0;
    engine->op_submit(o, &tid);
    const int osd = peer->find_op(tid)->session->osd;
    return {msgr->con(osd)->last(), osd};
  }

  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io;
  std::unique_ptr<RecordingMessenger> msgr;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Objecter> engine;
  std::unique_ptr<ObjecterTestPeer> peer;
};

// ---------------------------------------------------------------------------
// Target calculation

TEST_F(EngineTest, TargetMissingPoolAndFirstCalculation) {
  auto t = target("a", VESK_OSD_FLAG_READ, 99);
  EXPECT_EQ(calc(t), Objecter::target_pool_dne);
  EXPECT_EQ(t.osd, -1);

  t = target("a", VESK_OSD_FLAG_READ);
  std::vector<int> acting;
  pg_t raw;
  const int primary = acting_of("a", &acting, &raw);
  EXPECT_EQ(calc(t), Objecter::target_need_resend) << "a first calculation sends";
  EXPECT_EQ(t.osd, primary);
  EXPECT_EQ(t.acting, acting);
  EXPECT_EQ(t.pgid, raw);
  EXPECT_EQ(t.actual_pgid.pgid, peer->map().raw_pg_to_pg(raw));
  EXPECT_EQ(t.actual_pgid.shard, shard_id_t::NO_SHARD);
  EXPECT_TRUE(t.pool_existed);
  EXPECT_EQ(calc(t), Objecter::target_no_action) << "same map, nothing to do";
}

TEST_F(EngineTest, TargetTiersAndIgnoreOverlay) {
  edit_pool(1, [](pg_pool_t& p) {
    p.read_tier = 2;
    p.write_tier = 2;
  });
  peer->bump_epoch();
  struct row {
    const char* name;
    int flags;
    std::int64_t want_pool;
  } rows[] = {
      {"read follows the read tier", VESK_OSD_FLAG_READ, 2},
      {"write follows the write tier", VESK_OSD_FLAG_WRITE, 2},
      {"0x20000 stays on the base pool", VESK_OSD_FLAG_READ | VESK_OSD_FLAG_IGNORE_OVERLAY, 1},
  };
  for (const auto& r : rows) {
    auto t = target("tiered", r.flags);
    EXPECT_EQ(calc(t), Objecter::target_need_resend) << r.name;
    EXPECT_EQ(t.target_oloc.pool, r.want_pool) << r.name;
    EXPECT_EQ(t.base_oloc.pool, 1) << r.name;
  }
}

TEST_F(EngineTest, TargetReplicaReads) {
  // Random replica: the chosen OSD is a member, marked as a replica unless
  // it is the primary; a write or a one-member set always uses the primary.
  std::vector<int> acting;
  const int primary = acting_of("r", &acting);
  ASSERT_EQ(acting.size(), 3u);
  std::set<int> chosen;
  for (unsigned seed = 1; seed < 40; ++seed) {
    std::srand(seed);
    auto t = target("r", VESK_OSD_FLAG_READ | VESK_OSD_FLAG_BALANCE_READS);
    calc(t);
    ASSERT_NE(std::find(acting.begin(), acting.end(), t.osd), acting.end());
    EXPECT_EQ(t.used_replica, t.osd != primary);
    chosen.insert(t.osd);
  }
  EXPECT_GT(chosen.size(), 1u) << "replicas are chosen too";
  auto w = target("r", VESK_OSD_FLAG_WRITE | VESK_OSD_FLAG_BALANCE_READS);
  calc(w);
  EXPECT_EQ(w.osd, primary);
  EXPECT_FALSE(w.used_replica);

  // Nearest replica: a location on the host of acting[1] makes it nearest;
  // a location that ties every member keeps the primary.
  {
    std::unique_lock l(engine->rwlock);
    engine->crush_location = {{"host", fmt::format("host{}", acting[1])}, {"root", "default"}};
  }
  auto n = target("r", VESK_OSD_FLAG_READ | VESK_OSD_FLAG_LOCALIZE_READS);
  calc(n);
  EXPECT_EQ(n.osd, acting[1]);
  EXPECT_TRUE(n.used_replica);
  {
    std::unique_lock l(engine->rwlock);
    engine->crush_location = {{"root", "default"}};
  }
  auto tie = target("r", VESK_OSD_FLAG_READ | VESK_OSD_FLAG_LOCALIZE_READS);
  calc(tie);
  EXPECT_EQ(tie.osd, primary);
  EXPECT_FALSE(tie.used_replica);
}

TEST_F(EngineTest, ReplicaReadWithPrimaryTempUsesActingPrimary) {
  // A primary-temp makes the second member primary; the replica choice must
  // not assume the first member is, and sends to the acting primary.
  std::vector<int> acting;
  pg_t raw;
  acting_of("pt", &acting, &raw);
  peer->map().set_primary_temp(peer->map().raw_pg_to_pg(raw), acting[1]);
  peer->bump_epoch();
  std::vector<int> now;
  const int primary = acting_of("pt", &now);
  ASSERT_EQ(primary, acting[1]);
  for (int flag : {VESK_OSD_FLAG_BALANCE_READS, VESK_OSD_FLAG_LOCALIZE_READS}) {
    auto t = target("pt", VESK_OSD_FLAG_READ | flag);
    calc(t);
    EXPECT_EQ(t.osd, primary);
    EXPECT_FALSE(t.used_replica);
  }
}

TEST_F(EngineTest, TargetErasureCodedShardAndReplicaRule) {
  peer->map().set_pool(3, "ec", test_map::make_pool(16, 4, pg_pool_t::TYPE_ERASURE));
  peer->bump_epoch();
  std::vector<int> acting;
  const int primary = acting_of("e", &acting, nullptr, 3);
  auto t = target("e", VESK_OSD_FLAG_READ | VESK_OSD_FLAG_BALANCE_READS, 3);
  EXPECT_EQ(calc(t), Objecter::target_need_resend);
  const auto pos = std::find(acting.begin(), acting.end(), primary) - acting.begin();
  EXPECT_EQ(static_cast<int>(t.actual_pgid.shard), pos);
  EXPECT_EQ(t.osd, primary) << "no replica reads on erasure-coded pools";
}

TEST_F(EngineTest, TargetPauseMatrix) {
  struct row {
    const char* name;
    std::uint32_t map_flags;
    bool pool_full;
    int flags;
    bool honor;
    epoch_t barrier_ahead;
    bool paused;
  } rows[] = {
      {"nothing", 0, false, VESK_OSD_FLAG_WRITE, true, 0, false},
      {"pause reads, read", VESK_OSDMAP_PAUSERD, false, VESK_OSD_FLAG_READ, true, 0, true},
      {"pause reads, write", VESK_OSDMAP_PAUSERD, false, VESK_OSD_FLAG_WRITE, true, 0, false},
      {"pause writes, write", VESK_OSDMAP_PAUSEWR, false, VESK_OSD_FLAG_WRITE, true, 0, true},
      {"pause writes, read", VESK_OSDMAP_PAUSEWR, false, VESK_OSD_FLAG_READ, true, 0, false},
      {"full, write", VESK_OSDMAP_FULL, false, VESK_OSD_FLAG_WRITE, true, 0, true},
      {"full, read", VESK_OSDMAP_FULL, false, VESK_OSD_FLAG_READ, true, 0, false},
      {"full, not honoured", VESK_OSDMAP_FULL, false, VESK_OSD_FLAG_WRITE, false, 0, false},
      {"full, full-try", VESK_OSDMAP_FULL, false, VESK_OSD_FLAG_WRITE | VESK_OSD_FLAG_FULL_TRY,
       true, 0, false},
      {"full, full-force", VESK_OSDMAP_FULL, false,
       VESK_OSD_FLAG_WRITE | VESK_OSD_FLAG_FULL_FORCE, true, 0, false},
      {"pool full, write", 0, true, VESK_OSD_FLAG_WRITE, true, 0, true},
      {"pool full, not honoured", 0, true, VESK_OSD_FLAG_WRITE, false, 0, false},
      {"behind the barrier, read", 0, false, VESK_OSD_FLAG_READ, true, 1, true},
  };
  const std::uint32_t base_flags = peer->map().get_flags();
  for (const auto& r : rows) {
    peer->map().set_flags(base_flags | r.map_flags);
    edit_pool(1, [&](pg_pool_t& p) {
      p.flags = r.pool_full ? (p.flags | pg_pool_t::FLAG_FULL) : (p.flags & ~pg_pool_t::FLAG_FULL);
    });
    peer->bump_epoch();
    engine->honor_pool_full = r.honor;
    peer->set_epoch_barrier(r.barrier_ahead ? peer->map().get_epoch() + r.barrier_ahead : 0);
    auto t = target("p", r.flags);
    calc(t);
    EXPECT_EQ(t.paused, r.paused) << r.name;
  }
  // A request that stops being paused answers "resend" though nothing else changed.
  peer->set_epoch_barrier(0);
  engine->honor_pool_full = true;
  peer->map().set_flags(base_flags | VESK_OSDMAP_PAUSEWR);
  peer->bump_epoch();
  auto t = target("p", VESK_OSD_FLAG_WRITE);
  calc(t);
  ASSERT_TRUE(t.paused);
  peer->map().set_flags(base_flags);
  peer->bump_epoch();
  EXPECT_EQ(calc(t), Objecter::target_need_resend);
  EXPECT_FALSE(t.paused);
}

TEST_F(EngineTest, TargetForceResendEpoch) {
  auto t = target("f", VESK_OSD_FLAG_WRITE);
  calc(t);
  edit_pool(1, [&](pg_pool_t& p) { p.last_force_op_resend = peer->map().get_epoch() + 1; });
  peer->bump_epoch();
  EXPECT_EQ(calc(t), Objecter::target_need_resend) << "the pool asks for a resend";
  EXPECT_EQ(t.last_force_resend, peer->map().get_epoch());
  EXPECT_EQ(calc(t), Objecter::target_no_action) << "honoured once per epoch";
}

TEST_F(EngineTest, TargetSplitByReleaseAndFeatures) {
  // An object whose group keeps its place when the pool doubles: the split
  // alone decides.
  std::string oid;
  for (int i = 0; i < 1000 && oid.empty(); ++i) {
    pg_t raw;
    peer->map().object_locator_to_pg(object_t(fmt::format("s{}", i)), object_locator_t(1), raw);
    if ((raw.ps() & 16) == 0) oid = fmt::format("s{}", i);
  }
  ASSERT_FALSE(oid.empty());
  struct row {
    const char* name;
    std::uint8_t release;
    std::uint64_t features;
    int want;
  } rows[] = {
      {"old release, no features", 0, 0, Objecter::target_no_action},
      {"release 12", 12, 0, Objecter::target_need_resend},
      {"old release, primary has both bits", 0, 0x0200000000200000ULL, Objecter::target_need_resend},
  };
  for (const auto& r : rows) {
    auto m = test_map::build_map(6, 2, 16);
    {
      std::unique_lock l(engine->rwlock);
      peer->map().deepish_copy_from(*m);
    }
    peer->map().set_require_osd_release(r.release);
    peer->bump_epoch();
    auto t = target(oid, VESK_OSD_FLAG_WRITE);
    calc(t);
    const std::vector<int> before = t.acting;
    edit_pool(1, [](pg_pool_t& p) { p.set_pg_num(32); });
    if (r.features) {
      osd_xinfo_t x;
      x.features = r.features;
      peer->map().set_xinfo(t.acting_primary, x);
    }
    peer->bump_epoch();
    const int got = calc(t);
    ASSERT_EQ(t.acting, before) << r.name << ": the group must keep its OSDs";
    EXPECT_EQ(got, r.want) << r.name;
    EXPECT_EQ(t.pg_num, 32u) << r.name;
  }
}

TEST_F(EngineTest, PlacementCacheSlots) {
  auto t = target("c", VESK_OSD_FLAG_READ);
  calc(t);
  std::vector<int> up, acting;
  int upp, actp;
  const pg_t actual = t.actual_pgid.pgid;
  const epoch_t e = peer->map().get_epoch();
  EXPECT_TRUE(engine->lookup_pg_mapping(actual, e, &up, &upp, &acting, &actp));
  EXPECT_EQ(acting, t.acting);
  EXPECT_FALSE(engine->lookup_pg_mapping(actual, e - 1, &up, &upp, &acting, &actp))
      << "a slot of another epoch is not used";
  peer->map().remove_pool(1);
  peer->bump_epoch();
  EXPECT_FALSE(engine->lookup_pg_mapping(actual, e, &up, &upp, &acting, &actp))
      << "a removed pool's cache is gone";
  EXPECT_EQ(calc(t), Objecter::target_pool_dne);
}

// ---------------------------------------------------------------------------
// Budgets

TEST_F(EngineTest, BudgetTable) {
  auto op = [](int code, std::uint64_t len, const std::string& in = {}) {
    OSDOp o(code);
    o.op.extent.length = len;
    o.indata.append(in);
    return o;
  };
  auto xattr = [](std::uint32_t name, std::uint32_t value) {
    OSDOp o(VESK_OSD_OP_GETXATTR);
    o.op.xattr.name_len = name;
    o.op.xattr.value_len = value;
    return o;
  };
  struct row {
    const char* name;
    std::vector<OSDOp> ops;
    int budget;
  };
  std::vector<row> rows;
  rows.push_back({"write of 4096", {}, 4096});
  rows.back().ops.push_back(op(VESK_OSD_OP_WRITE, 4096, std::string(4096, 'x')));
  rows.push_back({"read of 8192", {}, 8192});
  rows.back().ops.push_back(op(VESK_OSD_OP_READ, 8192));
  rows.push_back({"read of 0", {}, 0});
  rows.back().ops.push_back(op(VESK_OSD_OP_READ, 0));
  rows.push_back({"read of negative length", {}, 0});
  rows.back().ops.push_back(op(VESK_OSD_OP_READ, static_cast<std::uint64_t>(-5)));
  rows.push_back({"class call", {}, 0});
  rows.back().ops.push_back(op(VESK_OSD_OP_CALL, 100, "abc"));
  rows.push_back({"getxattr 5+0", {}, 5});
  rows.back().ops.push_back(xattr(5, 0));
  rows.push_back({"huge reads saturate", {}, INT_MAX});
  rows.back().ops.push_back(op(VESK_OSD_OP_READ, 0x7fffffff00000000ULL));
  rows.back().ops.push_back(op(VESK_OSD_OP_READ, 0x7fffffff00000000ULL));
  rows.push_back({"two reads near the limit saturate", {}, INT_MAX});
  rows.back().ops.push_back(op(VESK_OSD_OP_READ, 0x7fffff00));
  rows.back().ops.push_back(op(VESK_OSD_OP_READ, 0x7fffff00));
  for (auto& r : rows) {
    boost::container::small_vector<OSDOp, 2> v;
    for (auto& o : r.ops) v.push_back(std::move(o));
    EXPECT_EQ(Objecter::calc_op_budget(v), r.budget) << r.name;
  }
}

TEST_F(EngineTest, BudgetTakenAndReturned) {
  auto o = std::make_shared<outcome>();
  const std::uint64_t tid = submit("b", o, std::string(100, 'x'));
  EXPECT_EQ(engine->get_op_throttle_bytes().get_current(), 100);
  EXPECT_EQ(engine->get_op_throttle_ops().get_current(), 1);
  EXPECT_EQ(engine->op_cancel(tid, -ECANCELED), 0);
  EXPECT_EQ(engine->get_op_throttle_bytes().get_current(), 0);
  EXPECT_EQ(engine->get_op_throttle_ops().get_current(), 0);
  drain();
  EXPECT_EQ(o->calls.load(), 1);
  EXPECT_EQ(o->ec, bs::error_code(ECANCELED, osd_category()));
}

TEST_F(EngineTest, BalancedBudgetBlocksWithLockReleased) {
  engine->keep_balanced_budget = true;
  engine->get_op_throttle_ops().reset_max(1);
  auto o1 = std::make_shared<outcome>();
  const std::uint64_t t1 = submit("b1", o1);
  std::atomic<bool> second_done{false};
  std::thread th([&] {
    submit("b2", std::make_shared<outcome>());
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_done) << "the second op waits for budget";
  // The engine lock is free meanwhile: a cancel goes through and frees budget.
  EXPECT_EQ(engine->op_cancel(t1, -ECANCELED), 0);
  th.join();
  EXPECT_TRUE(second_done);
  EXPECT_EQ(engine->get_op_throttle_ops().get_current(), 1);
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(EngineTest, DispatchReturnValues) {
  struct row {
    const char* name;
    std::function<Message*()> make;
    bool consumed;
  };
  auto from = [](Message* m, int type) {
    m->set_source(entity_name_t(static_cast<std::uint8_t>(type), 0));
    return m;
  };
  std::vector<row> rows = {
      {"osd map goes on to later dispatchers", [] { return new MOSDMap(); }, false},
      {"command reply from a monitor", [&] { return from(new MCommandReply(0, ""), VESK_ENTITY_TYPE_MON); }, false},
      {"watch-notify is consumed", [] { return new MWatchNotify(); }, true},
      {"op reply without session is consumed", [] { return new MOSDOpReply(); }, true},
      {"ping is not ours", [] { return new MPing(); }, false},
      {"an OSD's answer to the tick's ping is consumed", [&] { return from(new MPing(), VESK_ENTITY_TYPE_OSD); }, true},
      {"statfs reply (no request) is consumed", [] { return new MStatfsReply(); }, true},
      {"pool-op reply (no request) is consumed", [] { return new MPoolOpReply(); }, true},
      {"pool-stats reply (no request) is consumed", [] { return new MGetPoolStatsReply(); }, true},
      {"backoff without a connection is consumed", [] { return new MOSDBackoff(); }, true},
  };
  for (auto& r : rows) {
    Message::ref m(r.make(), false);
    m->get();  // the reference handed to ms_dispatch
    const bool consumed = engine->ms_dispatch(m.get());
    EXPECT_EQ(consumed, r.consumed) << r.name;
    if (!consumed) m->put();
    EXPECT_EQ(m->get_nref(), 1u) << r.name << ": the message reference is dropped exactly once";
  }
  MOSDOpReply reply;
  MWatchNotify wn;
  MOSDMap map;
  EXPECT_TRUE(engine->ms_can_fast_dispatch(&reply));
  EXPECT_TRUE(engine->ms_can_fast_dispatch(&wn));
  EXPECT_FALSE(engine->ms_can_fast_dispatch(&map));
  EXPECT_TRUE(engine->ms_can_fast_dispatch_any());
}

TEST_F(EngineTest, ResetOfMonitorSessionlessAndDownOsd) {
  auto mon = msgr->connect_to(VESK_ENTITY_TYPE_MON, test_map::osd_addr(40));
  EXPECT_FALSE(engine->ms_handle_reset(mon.get())) << "not an OSD";
  auto stray = msgr->connect_to(VESK_ENTITY_TYPE_OSD, test_map::osd_addr(41));
  EXPECT_TRUE(engine->ms_handle_reset(stray.get())) << "an OSD connection without a session";

  auto o = std::make_shared<outcome>();
  submit("d", o);
  const int osd = msgr->cons.back()->get_peer_id();
  auto con = msgr->con(osd);
  peer->map().set_state(osd, VESK_OSD_EXISTS);
  peer->bump_epoch();
  const std::size_t before = msgr->connections();
  EXPECT_FALSE(engine->ms_handle_reset(con.get())) << "the OSD is down: nothing reopens";
  EXPECT_EQ(msgr->connections(), before);
}

// ---------------------------------------------------------------------------
// Replies

TEST_F(EngineTest, ReplyCompletesWithResultsAndSlots) {
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_READ).op.extent.length = 3;
  list out0;
  int rval0 = 1, rval1 = 7;
  bs::error_code ec1;
  op.out_bl.back() = &out0;
  op.out_rval.back() = &rval0;
  op.add_op(VESK_OSD_OP_STAT);
  op.out_rval.back() = &rval1;
  op.out_ec.back() = &ec1;
  int handler_calls = 0;
  op.set_handler([&](bs::error_code, int, const list&) { ++handler_calls; });
  auto o = std::make_shared<outcome>();
  engine->read(object_t("rr"), object_locator_t(1), std::move(op), vesk::head, nullptr, 0,
               completion(o));
  EXPECT_TRUE(op.ops.empty() && op.out_bl.empty()) << "the operation is left empty";
  const int osd = msgr->cons.back()->get_peer_id();
  auto req = msgr->con(osd)->ops().back();
  EXPECT_EQ(req->get_retry_attempt(), 0);
  EXPECT_FALSE(req->get_flags() & VESK_OSD_FLAG_RETRY);

  // A reply with one op for two: the first slot is filled, the second and its
  // handler are left alone, and the op completes with the overall result.
  auto r = reply_to(req, 0, osd);
  r->ops.resize(1);
  r->ops[0].rval = 0;
  r->ops[0].outdata.append(std::string_view("abc"));
  deliver(r);
  drain();
  EXPECT_EQ(o->calls.load(), 1);
  EXPECT_FALSE(o->ec);
  EXPECT_EQ(out0.to_str(), "abc");
  EXPECT_EQ(rval0, 0);
  EXPECT_EQ(rval1, 7);
  EXPECT_EQ(handler_calls, 0);
  EXPECT_EQ(engine->get_inflight_ops(), 0u);
}

TEST_F(EngineTest, StaleAttemptsAreIgnored) {
  auto o = std::make_shared<outcome>();
  const std::uint64_t tid = submit("st", o);
  const int osd = msgr->cons.back()->get_peer_id();
  auto req = msgr->con(osd)->ops().back();
  auto stale = reply_to(req, 0, osd);
  stale->retry_attempt = 1;  // an attempt never sent
  deliver(stale);
  drain();
  EXPECT_EQ(o->calls.load(), 0);
  EXPECT_NE(peer->find_op(tid), nullptr);
  auto unreported = reply_to(req, 0, osd);
  unreported->retry_attempt = -1;  // taken as current
  deliver(unreported);
  drain();
  EXPECT_EQ(o->calls.load(), 1);
  EXPECT_EQ(peer->find_op(tid), nullptr);
  // A late duplicate is a stray.
  deliver(reply_to(req, 0, osd));
  drain();
  EXPECT_EQ(o->calls.load(), 1);
}

// A submitter whose send is held up in the connection (a socket write on
// its own thread) holds no engine lock meanwhile: the op is attached, the
// engine and session locks are free, and a reply to another op of the same
// session completes.
TEST_F(EngineTest, SendHappensAfterTheLocksAreReleased) {
  auto first = std::make_shared<outcome>();
  submit("sl", first);
  const int osd = msgr->cons.back()->get_peer_id();
  auto con = msgr->con(osd);
  auto req = con->ops().back();
  Objecter::OSDSession* s = peer->sessions().at(osd);
  const std::size_t sent_before = con->count();

  std::unique_lock blocked(con->lock);
  auto second = std::make_shared<outcome>();
  std::thread submitter([&] { submit("sl", second); });
  bool free_while_sending = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !free_while_sending && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::unique_lock rl(engine->rwlock, std::try_to_lock);
    if (!rl) continue;
    std::unique_lock sl(s->lock, std::try_to_lock);
    free_while_sending = sl && s->ops.size() == 2;
  }
  EXPECT_TRUE(free_while_sending) << "the engine or session lock is held across the send";
  if (free_while_sending) {
    deliver(reply_to(req, 0, osd));
    drain();
    EXPECT_EQ(first->calls.load(), 1);
  }
  blocked.unlock();
  submitter.join();
  EXPECT_EQ(con->count(), sent_before + 1);
  deliver(reply_to(con->ops().back(), 0, osd));
  drain();
  EXPECT_EQ(second->calls.load(), 1);
  EXPECT_EQ(engine->get_inflight_ops(), 0u);
}

TEST_F(EngineTest, RedirectAndEagainResubmit) {
  auto o = std::make_shared<outcome>();
  const std::uint64_t tid = submit("rd", o, "x", VESK_OSD_FLAG_READ | VESK_OSD_FLAG_BALANCE_READS);
  auto first_con = msgr->cons.back();
  auto req = first_con->ops().back();

  // EAGAIN: sent again under a new tid, without the replica-read flags.
  deliver(reply_to(req, -EAGAIN, static_cast<int>(first_con->get_peer_id())));
  drain();
  EXPECT_EQ(o->calls.load(), 0);
  EXPECT_EQ(peer->find_op(tid), nullptr);
  boost::intrusive_ptr<MOSDOp> again;
  for (auto& c : msgr->cons) {
    for (auto& m : c->ops()) {
      if (m->get_tid() > tid) again = m;
    }
  }
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->get_flags() & VESK_OSD_FLAG_BALANCE_READS);
  EXPECT_EQ(engine->get_inflight_ops(), 1u) << "counted once while resubmitted";

  // Redirect: the op goes to the locator the OSD names, flags gain 0x228000.
  Objecter::Op* op = peer->find_op(again->get_tid());
  ASSERT_NE(op, nullptr);
  const int osd2 = op->session->osd;
  auto redirect = reply_to(again, 0, osd2);
  redirect->set_redirect(object_locator_t(2), object_t());
  deliver(redirect);
  drain();
  boost::intrusive_ptr<MOSDOp> moved;
  for (auto& c : msgr->cons) {
    for (auto& m : c->ops()) {
      if (m->get_tid() > again->get_tid()) moved = m;
    }
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->get_hobj().pool, 2);
  EXPECT_EQ(moved->get_hobj().oid.name, "rd") << "an empty redirect name keeps the object";
  EXPECT_EQ(moved->get_flags() & 0x228000, 0x228000);

  Objecter::Op* op3 = peer->find_op(moved->get_tid());
  ASSERT_NE(op3, nullptr);
  deliver(reply_to(moved, 0, op3->session->osd));
  drain();
  EXPECT_EQ(o->calls.load(), 1);
  EXPECT_FALSE(o->ec);
  EXPECT_EQ(engine->get_inflight_ops(), 0u);
}

TEST_F(EngineTest, UndecodableReplyFailsOnlyThatSubOp) {
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_READ).op.extent.length = 1;
  int rval = 0;
  bs::error_code ec;
  op.out_rval.back() = &rval;
  op.out_ec.back() = &ec;
  op.set_handler([](bs::error_code, int, const list& bl) {
    auto p = bl.cbegin();
    std::uint64_t v;
    vesk::decode(v, p);  // the reply is too short for this
  });
  auto o = std::make_shared<outcome>();
  engine->read(object_t("bad"), object_locator_t(1), std::move(op), vesk::head, nullptr, 0,
               completion(o));
  const int osd = msgr->cons.back()->get_peer_id();
  auto r = reply_to(msgr->con(osd)->ops().back(), 0, osd);
  r->ops[0].outdata.append(std::string_view("x"));
  deliver(r);
  drain();
  EXPECT_EQ(o->calls.load(), 1);
  EXPECT_EQ(rval, -EIO);
  EXPECT_EQ(ec, vesk::buffer::errc::end_of_buffer);
}

TEST_F(EngineTest, ResetResendsInTidOrderSkippingPaused) {
  // Three ops for one OSD.
  std::vector<std::string> names;
  std::vector<int> acting;
  const int osd = acting_of("k0", &acting);
  for (int i = 0; names.size() < 3 && i < 1000; ++i) {
    std::vector<int> a;
    if (acting_of(fmt::format("k{}", i), &a) == osd) names.push_back(fmt::format("k{}", i));
  }
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::uint64_t> tids;
  for (auto& n : names) tids.push_back(submit(n, std::make_shared<outcome>()));
  auto old = msgr->con(osd);
  ASSERT_EQ(old->ops().size(), 3u);
  {
    std::unique_lock l(engine->rwlock);
    peer->find_op(tids[1])->target.paused = true;
  }
  EXPECT_TRUE(engine->ms_handle_reset(old.get()));
  EXPECT_TRUE(old->down);
  auto fresh = msgr->con(osd);
  ASSERT_NE(fresh, old);
  auto resent = fresh->ops();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0]->get_tid(), tids[0]);
  EXPECT_EQ(resent[1]->get_tid(), tids[2]);
  EXPECT_EQ(resent[0]->get_retry_attempt(), 1);
  EXPECT_TRUE(resent[0]->get_flags() & VESK_OSD_FLAG_RETRY);
  // A reply on the abandoned connection finds no session.
  auto late = reply_to(old->ops()[0], 0, osd);
  late->set_connection(ConnectionRef(old));
  deliver(late);
  EXPECT_NE(peer->find_op(tids[0]), nullptr);
}

TEST_F(EngineTest, CancelBySetAndCancelWrites) {
  auto r1 = std::make_shared<outcome>(), w1 = std::make_shared<outcome>(),
       w2 = std::make_shared<outcome>(), w3 = std::make_shared<outcome>();
  const std::uint64_t read_tid = submit("c1", r1, "x", VESK_OSD_FLAG_READ);
  const std::uint64_t w1_tid = submit("c2", w1);
  submit("c3", w2);
  submit("c4", w3, "x", VESK_OSD_FLAG_WRITE, 2);
  // Writes of pool 1 only; the read and pool 2's write stay.
  EXPECT_EQ(engine->op_cancel_writes(-EIO, 1), peer->map().get_epoch());
  drain();
  EXPECT_EQ(w1->calls.load(), 1);
  EXPECT_EQ(w2->calls.load(), 1);
  EXPECT_EQ(w1->ec, bs::error_code(EIO, osd_category()));
  EXPECT_EQ(w3->calls.load(), 0);
  EXPECT_EQ(r1->calls.load(), 0);
  EXPECT_EQ(engine->op_cancel_writes(-EIO, 1), static_cast<epoch_t>(-1)) << "none left";
  // By set: unknown and already finished tids are passed over.
  EXPECT_EQ(engine->op_cancel({read_tid, w1_tid, 999999}, -ECANCELED), 0);
  drain();
  EXPECT_EQ(r1->calls.load(), 1);
  EXPECT_EQ(w1->calls.load(), 1);
  EXPECT_EQ(engine->op_cancel(999999, -ECANCELED), 0) << "a tid found nowhere";
}

TEST_F(EngineTest, TimeoutAfterShutdownBeganIsQuiet) {
  auto o = std::make_shared<outcome>();
  const std::uint64_t tid = submit("t", o);
  // The window in which shutdown has cleared "initialized" but not yet
  // dropped the ops: the timer's cancel must return without touching them.
  engine->initialized = false;
  peer->op_timeout(tid);
  EXPECT_NE(peer->find_op(tid), nullptr);
  engine->initialized = true;
  peer->op_timeout(tid);
  EXPECT_EQ(peer->find_op(tid), nullptr);
  drain();
  EXPECT_EQ(o->ec, bs::error_code(ETIMEDOUT, osd_category()));
}

TEST_F(EngineTest, HomelessAndPausedOpsAreAttachedNotSent) {
  peer->map().set_flags(peer->map().get_flags() | VESK_OSDMAP_PAUSEWR);
  peer->bump_epoch();
  const std::size_t before = msgr->connections();
  const std::uint64_t tid = submit("paused", std::make_shared<outcome>());
  Objecter::Op* op = peer->find_op(tid);
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->target.paused);
  std::size_t sent = 0;
  for (auto& c : msgr->cons) sent += c->ops().size();
  EXPECT_EQ(sent, 0u);
  (void)before;
  const std::uint64_t homeless = submit("nopool", std::make_shared<outcome>(), "x",
                                        VESK_OSD_FLAG_WRITE, 77);
  EXPECT_EQ(peer->find_op(homeless)->session, peer->homeless());
  EXPECT_EQ(engine->get_num_homeless_ops(), 1u);
}

// The request dump's "age" counts from the last send, or, for an op never
// sent, from its submission.
TEST_F(EngineTest, TheDumpAgesAnOpNeverSentFromItsSubmission) {
  const std::uint64_t sent = submit("dumped", std::make_shared<outcome>());
  peer->map().set_flags(peer->map().get_flags() | VESK_OSDMAP_PAUSEWR);
  peer->bump_epoch();
  const std::uint64_t paused = submit("dumped-paused", std::make_shared<outcome>());
  vesk::JSONFormatter f;
  {
    Objecter::shared_lock l(engine->rwlock);
    engine->dump_requests(&f);
  }
  const std::string doc = f.flush_to_string();
  // The dumped op whose "tid" is tid, wherever the dump nests it.
  const auto find_op = [](const boost::json::value& v, std::uint64_t tid) {
    auto walk = [tid](auto& self, const boost::json::value& v) -> const boost::json::object* {
      if (const auto* o = v.if_object()) {
        if (const auto* t = o->if_contains("tid"); t && t->to_number<std::uint64_t>() == tid) return o;
        for (const auto& kv : *o) {
          if (const auto* found = self(self, kv.value())) return found;
        }
      } else if (const auto* a = v.if_array()) {
        for (const auto& e : *a) {
          if (const auto* found = self(self, e)) return found;
        }
      }
      return nullptr;
    };
    return walk(walk, v);
  };
  const boost::json::value dump = boost::json::parse(doc);
  struct row {
    const char* name;
    std::uint64_t tid;
    int attempts;
  };
  const row rows[] = {{"sent once", sent, 1}, {"never sent", paused, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const boost::json::object* op = find_op(dump, r.tid);
    ASSERT_NE(op, nullptr) << doc;
    EXPECT_EQ(op->at("attempts").to_number<int>(), r.attempts);
    const double age = op->at("age").to_number<double>();
    EXPECT_GE(age, 0.0);
    EXPECT_LT(age, 5.0) << "seconds since the op was sent or submitted";
  }
}

// The epoch barrier is read under the engine lock, like every change of it.
TEST_F(EngineTest, TheEpochBarrierIsReadUnderTheEngineLock) {
  std::future<epoch_t> read;
  {
    std::unique_lock l(engine->rwlock);
    peer->set_epoch_barrier(7);
    read = std::async(std::launch::async, [&] { return engine->get_epoch_barrier(); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "read while the engine lock was held by another thread";
  }
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the read once the engine lock was released";
  EXPECT_EQ(read.get(), 7u);
}

TEST_F(EngineTest, SessionsAndHomelessReferences) {
  std::shared_lock l(engine->rwlock);
  Objecter::shunique_lock sul(engine->rwlock, std::defer_lock);
  l.unlock();
  sul.lock_shared();
  Objecter::OSDSession* s = nullptr;
  EXPECT_EQ(engine->_get_session(-1, &s, sul), 0);
  EXPECT_EQ(s, peer->homeless());
  engine->get_session(s);
  engine->put_session(s);
  EXPECT_EQ(s->get_nref(), 1u);
  EXPECT_EQ(engine->_get_session(5, &s, sul), -EAGAIN) << "no new session under a shared lock";
  EXPECT_EQ(peer->sessions().count(5), 0u);
  sul.unlock();
  sul.lock();
  EXPECT_EQ(engine->_get_session(5, &s, sul), 0);
  EXPECT_EQ(peer->sessions().count(5), 1u);
  EXPECT_TRUE(s->get_lock(object_t("x")).mutex());
  EXPECT_FALSE(s->get_lock(object_t()).mutex());
  engine->put_session(s);
}

TEST_F(EngineTest, ObservedTimeoutAppliesToLaterOps) {
  EXPECT_EQ(engine->get_osd_timeout_ns(), 0u);
  const std::uint64_t before = submit("o1", std::make_shared<outcome>());
  EXPECT_EQ(peer->find_op(before)->ontimeout, 0u) << "no timeout armed";
  ASSERT_EQ(vct->_conf.set_val("talvo_osd_op_timeout", "30"), 0);
  ASSERT_EQ(vct->_conf.set_val("talvo_mon_op_timeout", "7"), 0);
  vct->_conf.apply_changes(nullptr);
  EXPECT_EQ(engine->get_osd_timeout_ns(), 30000000000u);
  EXPECT_EQ(engine->get_mon_timeout_ns(), 7000000000u);
  const std::uint64_t after = submit("o2", std::make_shared<outcome>());
  EXPECT_NE(peer->find_op(after)->ontimeout, 0u);
  EXPECT_EQ(peer->find_op(before)->ontimeout, 0u) << "ops already submitted keep theirs";
}

TEST_F(EngineTest, PerfCountersRegisteredUnderObjecter) {
  int found = 0;
  vct->get_perfcounters_collection()->with_counters([&](const vesk::common::PerfCounters& p) {
    if (p.get_name() == "objecter") ++found;
  });
  EXPECT_EQ(found, 1);
  vesk::JSONFormatter f;
  vct->get_perfcounters_collection()->dump_formatted(&f, true, "objecter");
  std::ostringstream out;
  f.flush(out);
  for (const char* name : {"op_active", "osdop_pgls_filter", "osd_laggy", "omap_del"}) {
    EXPECT_NE(out.str().find(fmt::format("\"{}\"", name)), std::string::npos) << name;
  }
  submit("pc", std::make_shared<outcome>());
  EXPECT_EQ(engine->logger->get(l_osdc_op_active), 1u);
  EXPECT_EQ(engine->logger->get(l_osdc_op_w), 1u);
  EXPECT_EQ(engine->logger->get(l_osdc_osdop_write), 1u);
  EXPECT_EQ(engine->logger->get(l_osdc_op_send), 1u);
  EXPECT_EQ(engine->logger->get(l_osdc_osd_sessions), 1u);
  engine->shutdown();
  found = 0;
  vct->get_perfcounters_collection()->with_counters([&](const vesk::common::PerfCounters& p) {
    if (p.get_name() == "objecter") ++found;
  });
  EXPECT_EQ(found, 0) << "shutdown removes them";
}

class FastTickTest : public EngineTest {
  void configure() override {
    vct->_conf.set_val("objecter_tick_interval", "0.02");
    vct->_conf.set_val("objecter_timeout", "0.01");
  }
};

TEST_F(FastTickTest, LaggyOpsAreCountedAndTheirOsdPinged) {
  submit("lag", std::make_shared<outcome>());
  const int osd = msgr->cons.back()->get_peer_id();
  auto con = msgr->con(osd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto pinged = [&] {
    std::scoped_lock l(con->lock);
    for (auto& m : con->sent) {
      if (m->get_type() == VESK_MSG_PING) return true;
    }
    return false;
  };
  while (!pinged() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(pinged());
  EXPECT_EQ(engine->logger->get(l_osdc_op_laggy), 1u);
  EXPECT_EQ(engine->logger->get(l_osdc_osd_laggy), 1u);
  engine->shutdown();
  // The tick is cancelled with the rest: nothing more is sent afterwards.
  const std::size_t sent = con->count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(con->count(), sent);
}

// ---------------------------------------------------------------------------
// What the engine promises its callers: caller code outside its locks, every
// completion once, nothing after shutdown, deadlines kept.

// The newest request sent anywhere with a tid above tid, or null; *osd
// receives the OSD it went to.
boost::intrusive_ptr<MOSDOp> sent_after(RecordingMessenger& msgr, std::uint64_t tid,
                                        int* osd = nullptr) {
  boost::intrusive_ptr<MOSDOp> found;
  std::scoped_lock l(msgr.lock);
  for (auto& c : msgr.cons) {
    for (auto& m : c->ops()) {
      if (m->get_tid() > tid && (!found || m->get_tid() > found->get_tid())) {
        found = m;
        if (osd) *osd = static_cast<int>(c->get_peer_id());
      }
    }
  }
  return found;
}

// A cancel (the timeout path among its users) runs a function or a Context
// completion in place; one that calls back into the engine must find its
// locks free.
TEST_F(EngineTest, CancelRunsCallerCodeOutsideTheLocks) {
  struct CallsEngine : Context {
    Objecter* e;
    std::atomic<int>* calls;
    CallsEngine(Objecter* e, std::atomic<int>* c) : e(e), calls(c) {}
    void finish(int r) override {
      EXPECT_EQ(r, -ECANCELED);
      (void)e->osdmap_full_flag();
      ++*calls;
    }
  };
  std::atomic<int> calls{0};
  auto calls_engine = [&](bs::error_code ec) {
    EXPECT_EQ(ec, bs::error_code(ECANCELED, osd_category()));
    (void)engine->osdmap_full_flag();
    ++calls;
  };
  const std::pair<const char*, std::function<Objecter::Op::OnFinish()>> kinds[] = {
      {"function", [&] { return Objecter::Op::OnFinish(Objecter::Op::OpFunc(calls_engine)); }},
      {"Context",
       [&] {
         return Objecter::Op::OnFinish(static_cast<Context*>(new CallsEngine(engine.get(), &calls)));
       }},
  };
  int expected = 0;
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    ObjectOperation op = write_op("x");
    auto* o = new Objecter::Op(object_t("cx"), object_locator_t(1), std::move(op.ops),
                               VESK_OSD_FLAG_WRITE, make(), nullptr);
    std::uint64_t tid = 0;
    engine->op_submit(o, &tid);
    EXPECT_EQ(engine->op_cancel(tid, -ECANCELED), 0);
    EXPECT_EQ(calls.load(), ++expected) << "ran once, on the cancelling thread";
  }
}

// A request whose pool the newest map confirms gone completes outside the
// engine lock that the confirmation holds.
TEST_F(EngineTest, PoolFoundGoneCompletesOutsideTheLocks) {
  std::promise<bs::error_code> done;
  ObjectOperation op = write_op("x");
  auto* o = new Objecter::Op(object_t("pg"), object_locator_t(77), std::move(op.ops),
                             VESK_OSD_FLAG_WRITE,
                             Objecter::Op::OnFinish(Objecter::Op::OpFunc([&](bs::error_code ec) {
                               (void)engine->osdmap_full_flag();
                               done.set_value(ec);
                             })),
                             nullptr);
  std::uint64_t tid = 0;
  engine->op_submit(o, &tid);
  Objecter::CB_Op_Map_Latest{engine.get(), tid}({}, peer->map().get_epoch(), 1);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the completion";
  EXPECT_EQ(f.get(), osdc_errc::pool_does_not_exist);
}

// A result handler that sends a request to the same OSD runs without the
// session lock.
TEST_F(EngineTest, ResultHandlerMaySubmitToTheSameOsd) {
  std::uint64_t inner_tid = 0;
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_STAT);
  op.set_handler([&](bs::error_code, int, const list&) {
    inner_tid = submit("same", std::make_shared<outcome>());
  });
  auto o = std::make_shared<outcome>();
  engine->read(object_t("same"), object_locator_t(1), std::move(op), vesk::head, nullptr, 0,
               completion(o));
  const int osd = msgr->cons.back()->get_peer_id();
  auto req = msgr->con(osd)->ops().back();
  deliver(reply_to(req, 0, osd));
  EXPECT_NE(inner_tid, 0u);
  EXPECT_TRUE(within_5s("the read's completion", [&] { return o->calls.load() == 1; }));
  ASSERT_NE(peer->find_op(inner_tid), nullptr);
  EXPECT_EQ(peer->find_op(inner_tid)->session->osd, osd);
}

// A completion held up in caller code holds up the later completions of
// the same object, but not the thread that delivered their replies.
TEST_F(EngineTest, CompletionsOfOneObjectKeepTheirOrder) {
  std::mutex lock;
  std::vector<int> order;  // guarded by lock
  std::promise<void> go;
  auto go_f = go.get_future().share();
  auto read = [&](int n, bool hold) {
    ObjectOperation::OutHandler h;
    if (hold) {
      h = [go_f](bs::error_code, int, const list&) {
        EXPECT_EQ(go_f.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the test's go-ahead";
      };
    }
    return stat_in_place("ord",
                         [&, n](bs::error_code) {
                           std::scoped_lock l(lock);
                           order.push_back(n);
                         },
                         std::move(h));
  };
  const auto [first, osd] = read(1, true);
  const auto second = read(2, false).req;
  std::thread held([&] { deliver(reply_to(first, 0, osd)); });
  ASSERT_TRUE(within_5s("the first reply to be taken", [&] { return engine->get_inflight_ops() == 1; }));
  deliver(reply_to(second, 0, osd));
  {
    std::scoped_lock l(lock);
    EXPECT_TRUE(order.empty()) << "the second completion overtook the first";
  }
  go.set_value();
  held.join();
  std::scoped_lock l(lock);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A completion that shuts the engine down and destroys it while the reply of
// another request for the same object waits behind it: the waiting one still
// completes, once, with its own result, and without the engine.
TEST_F(EngineTest, ACompletionThatDestroysTheEngineLeavesTheQueuedOnesWithoutIt) {
  std::promise<void> go;
  auto go_f = go.get_future().share();
  std::atomic<int> destroyed{0};
  const auto first = stat_in_place("gone", [&, go_f](bs::error_code) {
    EXPECT_EQ(go_f.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the test's go-ahead";
    peer.reset();
    engine->shutdown();
    engine.reset();
    ++destroyed;
  });
  auto second_outcome = std::make_shared<outcome>();
  second_outcome->ec = bs::errc::make_error_code(bs::errc::invalid_argument);
  const auto second = stat_in_place("gone", [o = second_outcome](bs::error_code ec) {
    o->ec = ec;
    ++o->calls;
  });
  auto first_reply = reply_to(first.req, 0, first.osd);
  auto second_reply = reply_to(second.req, 0, second.osd);
  std::thread destroyer([&] { deliver(first_reply); });
  const bool taken =
      within_5s("the first reply to be taken", [&] { return engine->get_inflight_ops() == 1; });
  EXPECT_TRUE(taken);
  if (taken) deliver(second_reply);  // queued behind the first completion
  go.set_value();
  destroyer.join();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(second_outcome->calls.load(), 1);
  EXPECT_FALSE(second_outcome->ec) << second_outcome->ec.message();
}

// A result handler or a completion that throws, the one running or one
// queued behind it for the same object: every completion of the object still
// runs once, the exception leaves the delivery that ran it, and the object's
// later completions are not held up.
TEST_F(EngineTest, AThrowingCompletionLeavesItsObjectsQueueRunning) {
  struct row {
    const char* name;
    int thrower;  // 1 runs first and holds the others back; 2 is queued
    bool handler;  // the result handler throws, not the completion
  };
  const row rows[] = {{"running completion", 1, false},
                      {"running result handler", 1, true},
                      {"queued completion", 2, false},
                      {"queued result handler", 2, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string oid = fmt::format("throw-{}-{}", r.thrower, r.handler);
    std::promise<void> go;
    auto go_f = go.get_future().share();
    std::atomic<int> calls[5] = {};
    auto submit_nth = [&](int n) {
      ObjectOperation::OutHandler h = [&, n, go_f](bs::error_code, int, const list&) {
        if (n == 1) {
          EXPECT_EQ(go_f.wait_for(std::chrono::seconds(5)), std::future_status::ready)
              << "the test's go-ahead";
        }
        if (n == r.thrower && r.handler) throw std::runtime_error("the thrower");
      };
      return stat_in_place(
          oid,
          [&, n](bs::error_code) {
            ++calls[n];
            if (n == r.thrower && !r.handler) throw std::runtime_error("the thrower");
          },
          std::move(h));
    };
    std::vector<boost::intrusive_ptr<MOSDOpReply>> replies;
    for (int n = 1; n <= 3; ++n) {
      const auto s = submit_nth(n);
      replies.push_back(reply_to(s.req, 0, s.osd));
    }
    std::string caught;
    std::thread first([&] {
      try {
        deliver(replies[0]);
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
    });
    const bool taken =
        within_5s("the first reply to be taken", [&] { return engine->get_inflight_ops() == 2; });
    EXPECT_TRUE(taken);
    if (taken) {
      deliver(replies[1]);  // both queued behind the first completion
      deliver(replies[2]);
    }
    go.set_value();
    first.join();
    EXPECT_EQ(caught, "the thrower") << "the exception leaves the delivery that ran it";
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(calls[n].load(), 1) << "completion " << n;
    const auto later = submit_nth(4);
    deliver(reply_to(later.req, 0, later.osd));
    EXPECT_TRUE(
        within_5s("a later completion of the object", [&] { return calls[4].load() == 1; }));
    EXPECT_EQ(engine->get_inflight_ops(), 0u);
  }
}

// A function or a Context completion that throws while a cancel runs it: the
// exception leaves op_cancel once the engine is done with the op, the other
// completions of the same cancel still run, and the engine goes on.
TEST_F(EngineTest, AThrowingCompletionLeavesTheCancelItCameThrough) {
  struct Throws : Context {
    std::atomic<int>* alive;
    explicit Throws(std::atomic<int>* alive) : alive(alive) { ++*alive; }
    ~Throws() override { --*alive; }
    void finish(int) override { throw std::runtime_error("the Context"); }
  };
  std::atomic<int> contexts_alive{0};
  std::vector<std::pair<std::string, Objecter::Op::OnFinish>> kinds;
  kinds.emplace_back("the function",
                     Objecter::Op::OnFinish(Objecter::Op::OpFunc(
                         [](bs::error_code) { throw std::runtime_error("the function"); })));
  kinds.emplace_back("the Context",
                     Objecter::Op::OnFinish(static_cast<Context*>(new Throws(&contexts_alive))));
  for (auto& [name, fin] : kinds) {
    SCOPED_TRACE(name);
    ObjectOperation op = write_op("x");
    auto* thrower = new Objecter::Op(object_t("cancel-throw"), object_locator_t(1),
                                     std::move(op.ops), VESK_OSD_FLAG_WRITE, std::move(fin),
                                     nullptr);
    std::uint64_t thrower_tid = 0;
    engine->op_submit(thrower, &thrower_tid);
    auto other = std::make_shared<outcome>();
    const std::uint64_t other_tid = submit("cancel-other", other);
    std::string caught;
    try {
      engine->op_cancel({thrower_tid, other_tid}, -ECANCELED);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, name);
    drain();
    EXPECT_EQ(other->calls.load(), 1) << "the other completion of the cancel";
    EXPECT_EQ(peer->find_op(thrower_tid), nullptr);
    EXPECT_EQ(engine->get_inflight_ops(), 0u);
    EXPECT_EQ(engine->get_op_throttle_ops().get_current(), 0) << "the budgets were given back";
    // The engine's locks are free and it takes work.
    auto next = std::make_shared<outcome>();
    EXPECT_EQ(engine->op_cancel(submit("cancel-next", next), -ECANCELED), 0);
    drain();
    EXPECT_EQ(next->calls.load(), 1);
  }
  EXPECT_EQ(contexts_alive.load(), 0) << "the Context that threw was freed";
}

// The reply path hands the data to the caller; the message gives its share
// of a byte throttle back once, when it is destroyed.
TEST_F(EngineTest, ReplyBytesGoBackToTheThrottleOnce) {
  Throttle bytes(vct, "test_reply_bytes", 1 << 20, false);
  list out;  // of another length than the reply: the reply's buffers move over
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_READ).op.extent.length = 5;
  auto o = std::make_shared<outcome>();
  engine->read(object_t("thr"), object_locator_t(1), std::move(op), vesk::head, &out, 0,
               completion(o));
  const int osd = msgr->cons.back()->get_peer_id();
  auto r = reply_to(msgr->con(osd)->ops().back(), 0, osd);
  r->get_data().append(std::string_view("hello"));
  const auto taken = static_cast<std::int64_t>(r->get_payload().length() +
                                               r->get_middle().length() + r->get_data().length());
  bytes.take(taken);
  r->set_byte_throttle(&bytes, taken);
  deliver(std::move(r));
  EXPECT_TRUE(within_5s("the read's completion", [&] { return o->calls.load() == 1; }));
  EXPECT_EQ(out.to_str(), "hello");
  EXPECT_EQ(bytes.get_current(), 0);
}

// A request answered EAGAIN again and again still times out when its first
// deadline comes.
class OpTimeoutTest : public EngineTest {
  void configure() override { vct->_conf.set_val("talvo_osd_op_timeout", "1"); }
};

TEST_F(OpTimeoutTest, ResubmissionKeepsTheFirstDeadline) {
  auto o = std::make_shared<outcome>();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t tid = submit("dl", o, "x", VESK_OSD_FLAG_READ);
  const auto until = t0 + std::chrono::seconds(4);
  while (o->calls.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int osd = -1;
    if (auto req = sent_after(*msgr, tid - 1, &osd)) {
      tid = req->get_tid();
      deliver(reply_to(req, -EAGAIN, osd));
    }
  }
  ASSERT_EQ(o->calls.load(), 1) << "no timeout within 4 s of EAGAIN replies";
  EXPECT_EQ(o->ec, bs::error_code(ETIMEDOUT, osd_category()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
}

// A function completion that throws when its op times out: no caller waits
// on the timer thread for the exception, and the timeouts after it still fire.
TEST_F(OpTimeoutTest, AThrowingCompletionLeavesTheTimerRunning) {
  std::atomic<int> thrown{0};
  ObjectOperation op = write_op("x");
  auto* o = new Objecter::Op(object_t("tt"), object_locator_t(1), std::move(op.ops),
                             VESK_OSD_FLAG_WRITE,
                             Objecter::Op::OnFinish(Objecter::Op::OpFunc([&](bs::error_code) {
                               ++thrown;
                               throw std::runtime_error("on the timer thread");
                             })),
                             nullptr);
  engine->op_submit(o);
  ASSERT_TRUE(within_5s("the first timeout", [&] { return thrown.load() == 1; }));
  auto next = std::make_shared<outcome>();
  submit("tt-next", next);
  EXPECT_TRUE(within_5s("the next timeout", [&] { return next->calls.load() == 1; }));
  EXPECT_EQ(next->ec, bs::error_code(ETIMEDOUT, osd_category()));
}

// Writes retried after their first reply go out again under a new tid.
class RetryWritesTest : public EngineTest {
  void configure() override {
    vct->_conf.set_val("objecter_retry_writes_after_first_reply", "true");
  }
};

TEST_F(RetryWritesTest, RetriedWriteGetsANewTid) {
  auto o = std::make_shared<outcome>();
  const std::uint64_t tid = submit("rw", o);
  const int osd = msgr->cons.back()->get_peer_id();
  deliver(reply_to(msgr->con(osd)->ops().back(), 0, osd));
  auto again = sent_after(*msgr, tid);
  ASSERT_TRUE(again) << "the write was not sent again under a new tid";
  EXPECT_EQ(o->calls.load(), 0);
  EXPECT_EQ(peer->find_op(tid), nullptr);
  Objecter::Op* op = peer->find_op(again->get_tid());
  ASSERT_NE(op, nullptr);
  deliver(reply_to(again, 0, op->session->osd));
  EXPECT_TRUE(within_5s("the write's completion", [&] { return o->calls.load() == 1; }));
  EXPECT_FALSE(o->ec);
}

// A connect refused by an OSD that the map shows up is tried again after a
// short delay, and the session's requests go out on the new connection.
TEST_F(EngineTest, RefusedSessionIsReopenedAndResent) {
  auto o = std::make_shared<outcome>();
  const std::uint64_t tid = submit("rf", o);
  const int osd = msgr->cons.back()->get_peer_id();
  auto refused = msgr->con(osd);
  refused->mark_down();
  EXPECT_FALSE(engine->ms_handle_refused(refused.get()));
  ASSERT_TRUE(within_5s("a new connection to the OSD",
                        [&] { return msgr->con(osd) != refused; }));
  auto fresh = msgr->con(osd);
  ASSERT_TRUE(within_5s("the resend", [&] { return fresh->count() > 0; }));
  ASSERT_TRUE(fresh->last());
  EXPECT_EQ(fresh->last()->get_tid(), tid);
  deliver(reply_to(fresh->last(), 0, osd));
  EXPECT_TRUE(within_5s("the write's completion", [&] { return o->calls.load() == 1; }));
  // A refusal of a connection the session no longer uses changes nothing.
  const std::size_t cons = msgr->connections();
  EXPECT_FALSE(engine->ms_handle_refused(refused.get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(msgr->connections(), cons);
}

// The waits before reconnecting: at once after the first reset of a healthy
// session, else from 100 ms doubling up to the tick interval, each drawn
// between half and all of its step; a reply starts them afresh.
class ReconnectDelayTest : public EngineTest {
  void configure() override { vct->_conf.set_val("objecter_tick_interval", "1"); }
};

TEST_F(ReconnectDelayTest, DelaysDoubleToTheTickIntervalAndAReplyStartsThemAfresh) {
  using ms = std::chrono::milliseconds;
  submit("bk", std::make_shared<outcome>());
  const int osd = msgr->cons.back()->get_peer_id();
  struct step {
    const char* name;
    bool refused;
    bool replied;  // a reply came before this failure
    ms most;       // the step; the delay is between half of it and all of it
  };
  const step steps[] = {
      {"a healthy session's first reset: at once", false, false, ms(0)},
      {"a second reset", false, false, ms(100)},
      {"a refused reopen", true, false, ms(200)},
      {"a third failure", false, false, ms(400)},
      {"a fourth", true, false, ms(800)},
      {"the tick interval caps it", false, false, ms(1000)},
      {"and keeps it", true, false, ms(1000)},
      {"a reset after a reply: at once again", false, true, ms(0)},
      {"then 100 ms again", false, false, ms(100)},
      {"a refused connect after a reply waits the first step", true, true, ms(100)},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.replied) {
      std::shared_lock l(engine->rwlock);
      peer->sessions().at(osd)->replied = true;
    }
    const ms d = peer->reconnect_delay(osd, st.refused);
    EXPECT_GE(d, st.most / 2);
    EXPECT_LE(d, st.most);
  }
}

// Resets in a row without a reply back off; one that follows a reply
// reconnects at once.
TEST_F(EngineTest, ResetsInARowBackOffUntilAReplyComes) {
  auto o = std::make_shared<outcome>();
  submit("br", o);
  const int osd = msgr->cons.back()->get_peer_id();
  auto first = msgr->con(osd);
  EXPECT_TRUE(engine->ms_handle_reset(first.get()));
  auto second = msgr->con(osd);
  EXPECT_NE(second, first) << "the first reset reconnects at once";
  const auto reset_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->ms_handle_reset(second.get()));
  EXPECT_EQ(msgr->con(osd), second) << "the second reset, without a reply between, waits";
  EXPECT_TRUE(peer->reopen_pending(osd));
  EXPECT_TRUE(engine->ms_handle_reset(second.get())) << "told twice, it reopens once";
  ASSERT_TRUE(within_5s("the reconnect", [&] { return msgr->con(osd) != second; }));
  // At least half of the first step, less the grain of the timer's coarse
  // clock.
  EXPECT_GE(std::chrono::steady_clock::now() - reset_at, std::chrono::milliseconds(40));
  auto third = msgr->con(osd);
  ASSERT_TRUE(within_5s("the resend", [&] { return third->last() != nullptr; }));
  deliver(reply_to(third->last(), 0, osd));
  EXPECT_TRUE(within_5s("the write's completion", [&] { return o->calls.load() == 1; }));
  EXPECT_EQ(msgr->connections(), 3u);
  EXPECT_TRUE(engine->ms_handle_reset(third.get()));
  EXPECT_NE(msgr->con(osd), third) << "after a reply, a reset reconnects at once";
}

// A reopen whose cancel came too late (it had started already) runs after
// the session moved on to a newer connection, whose own reopen is pending:
// it must leave that one in place, or nothing could cancel it.
TEST_F(EngineTest, ALateRunOfAReopenLeavesTheNewerOneInPlace) {
  submit("lr", std::make_shared<outcome>());
  const int osd = msgr->cons.back()->get_peer_id();
  auto first = msgr->con(osd);
  EXPECT_FALSE(engine->ms_handle_refused(first.get()));
  ASSERT_TRUE(within_5s("the first reopen", [&] { return msgr->con(osd) != first; }));
  auto second = msgr->con(osd);
  EXPECT_FALSE(engine->ms_handle_refused(second.get()));
  ASSERT_TRUE(peer->reopen_pending(osd));
  peer->reopen_later(osd, first);
  EXPECT_TRUE(peer->reopen_pending(osd)) << "the late run took the newer connection's reopen";
  EXPECT_EQ(msgr->con(osd), second);
  ASSERT_TRUE(within_5s("the second reopen", [&] { return msgr->con(osd) != second; }));
  EXPECT_FALSE(peer->reopen_pending(osd));
}

// Listing and enumeration go on from the completion of their previous step,
// which may run after shutdown: the step ends with an error.
TEST_F(EngineTest, ListingAndEnumerationAfterShutdownEnd) {
  engine->shutdown();
  struct Done : Context {
    std::promise<int>* p;
    explicit Done(std::promise<int>* p) : p(p) {}
    void finish(int r) override { p->set_value(r); }
  };
  std::promise<int> listed;
  Objecter::NListContext lc;
  lc.pool_id = 1;
  lc.max_entries = 10;
  engine->list_nobjects(&lc, new Done(&listed));
  auto lf = listed.get_future();
  ASSERT_EQ(lf.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the listing's completion";
  EXPECT_EQ(lf.get(), -ESHUTDOWN);

  std::promise<bs::error_code> enumerated;
  engine->enumerate_objects<libtalvo::ListObjectImpl>(
      1, "", engine->enumerate_objects_begin(), engine->enumerate_objects_end(), 10, {},
      [&](bs::error_code ec, std::vector<libtalvo::ListObjectImpl>, hobject_t) {
        enumerated.set_value(ec);
      });
  auto ef = enumerated.get_future();
  ASSERT_EQ(ef.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the enumeration's completion";
  EXPECT_EQ(ef.get(), Objecter::shutdown_error());
}

// A request resubmitted from the reply path lets go of the engine lock (the
// injected delay widens that window); a shutdown meanwhile ends it instead
// of leaving it on a session made after shutdown.
class RelockDelayTest : public EngineTest {
  void configure() override {
    vct->_conf.set_val("objecter_debug_inject_relock_delay", "true");
  }
};

TEST_F(RelockDelayTest, ResubmissionRacingShutdownEndsTheOp) {
  auto o = std::make_shared<outcome>();
  submit("rl", o);
  const int osd = msgr->cons.back()->get_peer_id();
  auto req = msgr->con(osd)->ops().back();
  std::thread replier([&] { deliver(reply_to(req, -EAGAIN, osd)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine->shutdown();
  replier.join();
  EXPECT_TRUE(within_5s("the op's end", [&] { return o->calls.load() == 1; }));
  EXPECT_EQ(o->ec, Objecter::shutdown_error());
  EXPECT_TRUE(peer->sessions().empty()) << "a session was made after shutdown";
  EXPECT_EQ(engine->get_op_throttle_ops().get_current(), 0);
}

// Submitting and cancelling on a missing pool fills the latest-map table
// while replies finish other ops without the engine lock (for the thread
// sanitizer).
TEST_F(EngineTest, RepliesRaceWithLatestMapChecks) {
  std::atomic<bool> stop{false};
  std::thread missing([&] {
    while (!stop) {
      const std::uint64_t tid = submit("gone", std::make_shared<outcome>(), "x",
                                       VESK_OSD_FLAG_WRITE, 77);
      engine->op_cancel(tid, -ECANCELED);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto o = std::make_shared<outcome>();
    submit("here", o);
    const int osd = msgr->cons.back()->get_peer_id();
    deliver(reply_to(msgr->con(osd)->last(), 0, osd));
  }
  stop = true;
  missing.join();
  EXPECT_TRUE(within_5s("all ops to finish", [&] { return engine->get_inflight_ops() == 0; }));
}

// ---------------------------------------------------------------------------
// Map rescans of commands, the existence checks' answers, the log dump after
// a map, and settings that later requests follow

// Points the context's log at a file of its own, at the given engine log
// level, and reads back what was written.
class LogCapture {
 public:
  LogCapture(vesk::common::VeskContext* vct, int level) : vct(vct), path(dir / "log") {
    vct->_log->set_log_to_stderr(false);
    vct->_log->set_log_file(path);
    EXPECT_EQ(vct->_log->reopen_log_file(), 0);
    EXPECT_EQ(vct->_conf.set_val("debug_objecter", std::to_string(level)), 0);
  }
  ~LogCapture() {
    vct->_conf.set_val("debug_objecter", "0");
    vct->_log->flush();
    vct->_log->set_log_file("");
    vct->_log->reopen_log_file();
  }
  // Everything written so far; forgets it, so the next call reads what
  // follows.
  std::string take() {
    vct->_log->flush();
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string fresh = all.substr(std::min(seen, all.size()));
    seen = all.size();
    return fresh;
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

 private:
  vesk::common::VeskContext* vct;
  vesk::test::TempDir dir;
  std::string path;
  std::size_t seen = 0;
};

class RescanTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    monc->monmap.fsid = peer->map().get_fsid();
  }
  epoch_t epoch() { return peer->map().get_epoch(); }
  // Feeds the engine one message with the next epochs, each made from an
  // incremental by its fill.
  void next_epochs(const std::vector<std::function<void(OSDMap::Incremental&)>>& fills) {
    auto m = vesk::make_message<MOSDMap>(peer->map().get_fsid());
    epoch_t e = epoch();
    for (const auto& fill : fills) {
      OSDMap::Incremental i(++e);
      i.fsid = peer->map().get_fsid();
      if (fill) fill(i);
      i.encode(m->incremental_maps[e]);
    }
    m->oldest_epoch = 1;
    m->newest_epoch = e;
    engine->handle_osd_map(m.get());
    ASSERT_EQ(epoch(), e);
  }
  void next_epoch(const std::function<void(OSDMap::Incremental&)>& fill = {}) {
    next_epochs({fill});
  }
  static std::function<void(OSDMap::Incremental&)> toggle_up(int osd) {
    return [osd](OSDMap::Incremental& i) { i.new_state[osd] = VESK_OSD_UP; };
  }

  struct command_outcome {
    std::atomic<int> calls{0};
    bs::error_code ec;
    std::string status;
  };
  std::unique_ptr<Objecter::CommandCompletion> command_completion(
      std::shared_ptr<command_outcome> o) {
    return Objecter::CommandCompletion::make(
        ioc.get_executor(), [o](bs::error_code ec, std::string rs, list) {
          o->ec = ec;
          o->status = std::move(rs);
          ++o->calls;
        });
  }
  std::uint64_t osd_command(int osd, std::shared_ptr<command_outcome> o) {
    std::uint64_t tid = 0;
    engine->osd_command(osd, {"status"}, {}, &tid, command_completion(std::move(o)));
    return tid;
  }
  static std::size_t commands_sent(const boost::intrusive_ptr<vesk::test::RecordingConnection>& c) {
    std::scoped_lock l(c->lock);
    return std::count_if(c->sent.begin(), c->sent.end(),
                         [](const Message::ref& m) { return m->get_type() == VESK_MSG_COMMAND; });
  }
  static bs::error_code canceled() {
    return bs::errc::make_error_code(bs::errc::operation_canceled);
  }
  bool map_check_pending(std::uint64_t tid) {
    std::shared_lock l(engine->rwlock);
    return peer->command_map_check_pending(tid);
  }
  // The monitors' answer to the command's newest-map query.
  void answer_map_check(std::uint64_t tid, bs::error_code ec, epoch_t newest) {
    Objecter::CB_Command_Map_Latest{engine.get(), tid}(ec, newest, 0);
  }
};

// A command whose OSD comes back leaves its old session at the first epoch
// that moves it, so later epochs of the same message do not look at it
// again; it is then sent to the OSD once.
TEST_F(RescanTest, MovedCommandLeavesItsSessionAtOnce) {
  LogCapture log(vct, 10);
  next_epoch(toggle_up(2));  // down
  auto o = std::make_shared<command_outcome>();
  const std::uint64_t tid = osd_command(2, o);
  ASSERT_EQ(peer->homeless()->command_ops.count(tid), 1u);
  ASSERT_TRUE(map_check_pending(tid));
  log.take();
  next_epochs({toggle_up(2), {}});  // up again, then an epoch that changes nothing
  const std::string text = log.take();
  EXPECT_EQ(LogCapture::count(text, fmt::format(" checking command {}\n", tid)), 1u) << text;
  EXPECT_EQ(peer->homeless()->command_ops.count(tid), 0u);
  ASSERT_TRUE(peer->sessions().contains(2));
  EXPECT_EQ(peer->sessions().at(2)->command_ops.count(tid), 1u);
  EXPECT_EQ(commands_sent(msgr->con(2)), 1u);
  EXPECT_FALSE(map_check_pending(tid));
  EXPECT_EQ(engine->command_op_cancel(peer->sessions().at(2), tid, canceled()), 0);
}

// A command to a placement group of a pool that becomes full is sent again,
// as writes are; one to a pool that stays as it was is not.
TEST_F(RescanTest, CommandToAPoolThatFillsIsResent) {
  auto o = std::make_shared<command_outcome>();
  std::uint64_t tid = 0;
  engine->pg_command(pg_t(0, 1), {"query"}, {}, &tid, command_completion(o));
  Objecter::OSDSession* s = nullptr;
  for (auto& [osd, session] : peer->sessions()) {
    if (session->command_ops.contains(tid)) s = session;
  }
  ASSERT_NE(s, nullptr);
  auto con = msgr->con(s->osd);
  ASSERT_EQ(commands_sent(con), 1u);
  {
    LogCapture log(vct, 20);
    next_epoch();
    std::ostringstream unchanged;
    unchanged << "_recalc_command_target " << tid << " no change, " << s << "\n";
    EXPECT_NE(log.take().find(unchanged.str()), std::string::npos) << "names the session";
  }
  EXPECT_EQ(commands_sent(con), 1u) << "nothing changed";
  next_epoch([&](OSDMap::Incremental& i) {
    pg_pool_t p = *peer->map().get_pg_pool(1);
    p.flags |= pg_pool_t::FLAG_FULL;
    i.new_pools[1] = p;
  });
  EXPECT_EQ(commands_sent(con), 2u) << "the pool filled";
  EXPECT_EQ(engine->command_op_cancel(s, tid, canceled()), 0);
}

// A command to an OSD that does not exist finishes with its targeting error
// at the first map that reaches the monitors' newest epoch, without asking
// the monitors again.
TEST_F(RescanTest, MissingOsdFinishesWhenTheMapReachesTheBound) {
  auto o = std::make_shared<command_outcome>();
  const std::uint64_t tid = osd_command(9, o);
  ASSERT_TRUE(map_check_pending(tid));
  answer_map_check(tid, {}, epoch() + 2);
  EXPECT_FALSE(map_check_pending(tid));
  next_epoch();
  drain();
  EXPECT_EQ(o->calls.load(), 0) << "the bound is still ahead";
  EXPECT_FALSE(map_check_pending(tid)) << "the bound is known: no new query";
  next_epoch();
  drain();
  EXPECT_EQ(o->calls.load(), 1);
  EXPECT_EQ(o->ec, osd_error_code(-ENOENT));
  EXPECT_EQ(o->status, "osd dne");
}

// A command whose missing pool appears while its existence check is pending
// is not finished by the check's answer: it has not run anywhere, and a
// success would report what never happened. It waits for an OSD instead.
TEST_F(RescanTest, TargetThatCameBackIsNotFinishedByTheCheck) {
  auto o = std::make_shared<command_outcome>();
  std::uint64_t tid = 0;
  engine->pg_command(pg_t(0, 5), {"query"}, {}, &tid, command_completion(o));
  ASSERT_TRUE(map_check_pending(tid));
  next_epoch([](OSDMap::Incremental& i) {
    i.new_pools[5] = test_map::make_pool(8);
    i.new_pool_names[5] = "late";
    for (int osd = 0; osd < 6; ++osd) i.new_state[osd] = VESK_OSD_UP;  // all down: no primary
  });
  answer_map_check(tid, {}, epoch());
  drain();
  EXPECT_EQ(o->calls.load(), 0);
  EXPECT_EQ(peer->homeless()->command_ops.count(tid), 1u);
  EXPECT_EQ(engine->command_op_cancel(peer->homeless(), tid, canceled()), 0);
  drain();
  EXPECT_EQ(o->calls.load(), 1);
}

// The answer to a newest-map query is ignored only when it is no answer (the
// monitor session went away, or the client stops); any other answer is acted
// on.
TEST_F(RescanTest, MapCheckAnswersActedOn) {
  struct answer_case {
    const char* name;
    bs::error_code ec;
    bool acted;
  };
  const answer_case cases[] = {
      {"session reset", monc_errc::session_reset, false},
      {"shutting down", monc_errc::shutting_down, false},
      {"timed out", monc_errc::timed_out, true},
      {"answered", {}, true},
  };
  for (const auto& c : cases) {
    auto o = std::make_shared<command_outcome>();
    const std::uint64_t tid = osd_command(9, o);
    answer_map_check(tid, c.ec, epoch());
    drain();
    EXPECT_EQ(o->calls.load(), c.acted ? 1 : 0) << c.name;
    EXPECT_EQ(map_check_pending(tid), !c.acted) << c.name;
    if (!c.acted) {
      EXPECT_EQ(engine->command_op_cancel(peer->homeless(), tid, canceled()), 0);
    }
  }
}

// Every map message ends with the log dump of the operations in flight,
// also one that brings no new epoch.
TEST_F(RescanTest, MapIntakeDumpsTheOperationsInFlight) {
  submit("dump", std::make_shared<outcome>());
  LogCapture log(vct, 20);
  next_epoch();
  EXPECT_EQ(LogCapture::count(log.take(), "dump_active .. 0 homeless"), 1u);
  auto m = vesk::make_message<MOSDMap>(peer->map().get_fsid());
  engine->handle_osd_map(m.get());
  const std::string text = log.take();
  EXPECT_EQ(LogCapture::count(text, "dump_active .. 0 homeless"), 1u) << text;
  EXPECT_EQ(LogCapture::count(text, "\tdump\t["), 1u) << text;
}

// An enumeration refused before it starts says why in the general log, with
// the engine's prefix.
TEST_F(RescanTest, EnumerationPreconditionsLogToTheGeneralSubsystem) {
  LogCapture log(vct, 0);
  bs::error_code got;
  engine->enumerate_objects<neotalvo::Entry>(
      1, "", engine->enumerate_objects_begin(), engine->enumerate_objects_end(), 0, {},
      [&](bs::error_code ec, std::vector<neotalvo::Entry>, hobject_t) { got = ec; });
  EXPECT_EQ(got, osdc_errc::precondition_not_satisfied);
  const std::string text = log.take();
  std::ostringstream prefix;
  prefix << " general: " << msgr->get_myname() << ".objecter ";
  EXPECT_NE(text.find(prefix.str() + "enumerate_objects: result size may not be zero"),
            std::string::npos)
      << text;
}

// A changed client-op priority or relock-delay setting reaches the requests
// submitted after the change.
TEST_F(EngineTest, ObservedPriorityAndRelockDelayApplyToLaterOps) {
  auto sent_priority = [&](std::uint64_t tid) -> unsigned {
    Objecter::Op* op = peer->find_op(tid);
    if (!op || !op->session) return 0;
    auto con = msgr->con(op->session->osd);
    return con && con->last() ? con->last()->get_priority() : 0;
  };
  EXPECT_EQ(sent_priority(submit("p1", std::make_shared<outcome>())), 63u);
  EXPECT_FALSE(peer->relock_delay());
  ASSERT_EQ(vct->_conf.set_val("osd_client_op_priority", "17"), 0);
  vct->_conf.apply_changes(nullptr);
  EXPECT_EQ(sent_priority(submit("p2", std::make_shared<outcome>())), 17u);
  // Set last: the delay makes every later submission sleep.
  ASSERT_EQ(vct->_conf.set_val("objecter_debug_inject_relock_delay", "true"), 0);
  vct->_conf.apply_changes(nullptr);
  EXPECT_TRUE(peer->relock_delay());
}

// Every counter of the engine's set: index, name, kind, and the description,
// nick, priority and unit where they are not the plain counter's.
TEST_F(EngineTest, PerfCounterSetIsComplete) {
  using vesk::common::perf_kind;
  struct counter_case {
    const char* name;
    perf_kind kind = perf_kind::counter;
    const char* description = nullptr;  // null: any, but not empty
    const char* nick = "";
    int prio = 0;
    vesk::common::unit_t unit = vesk::common::UNIT_NONE;
  };
  const auto gauge = perf_kind::gauge;
  const std::vector<counter_case> cases = {
      {"op_active", gauge, "Operations active", "actv", 10},
      {"op_laggy", gauge, "Laggy operations"},
      {"op_send"},
      {"op_send_bytes", perf_kind::counter, "Sent data", "", 0, vesk::common::UNIT_BYTES},
      {"op_resend"},
      {"op_reply"},
      {"oplen_avg", perf_kind::average, "Average length of operation vector"},
      {"op"},
      {"op_r", perf_kind::counter, "Read operations", "rd", 10},
      {"op_w", perf_kind::counter, "Write operations", "wr", 10},
      {"op_rmw", perf_kind::counter, "Read-modify-write operations", "rdwr", 8},
      {"op_pg"},
      {"osdop_stat"}, {"osdop_create"}, {"osdop_read"}, {"osdop_write"}, {"osdop_writefull"},
      {"osdop_writesame"}, {"osdop_append"}, {"osdop_zero"}, {"osdop_truncate"},
      {"osdop_delete"}, {"osdop_mapext"}, {"osdop_sparse_read"}, {"osdop_clonerange"},
      {"osdop_getxattr"}, {"osdop_setxattr"}, {"osdop_cmpxattr"}, {"osdop_rmxattr"},
      {"osdop_resetxattrs"}, {"osdop_call"}, {"osdop_watch"}, {"osdop_notify"},
      {"osdop_src_cmpxattr"},
      {"osdop_pgls", perf_kind::counter, ""},
      {"osdop_pgls_filter", perf_kind::counter, ""},
      {"osdop_other"},
      {"linger_active", gauge, "Active lingering operations"},
      {"linger_send"}, {"linger_resend"}, {"linger_ping"},
      {"poolop_active", gauge, "Active pool operations"},
      {"poolop_send"}, {"poolop_resend"},
      {"poolstat_active", gauge, "Active get pool stat operations"},
      {"poolstat_send"}, {"poolstat_resend"},
      {"statfs_active", gauge, "Statfs operations"},
      {"statfs_send"}, {"statfs_resend"},
      {"command_active", gauge, "Active commands"},
      {"command_send"}, {"command_resend"},
      {"map_epoch", gauge, "OSD map epoch"},
      {"map_full"}, {"map_inc"},
      {"osd_sessions", gauge, "Open sessions"},
      {"osd_session_open"}, {"osd_session_close"},
      {"osd_laggy", gauge, "Laggy OSD sessions"},
      {"omap_wr"}, {"omap_rd"}, {"omap_del"},
  };
  ASSERT_EQ(cases.size(), 63u);
  const vesk::common::PerfCounters& p = *engine->logger;
  EXPECT_EQ(p.get_name(), "objecter");
  EXPECT_EQ(p.get_lower_bound(), 123200);
  EXPECT_EQ(p.get_upper_bound(), 123264);
  EXPECT_EQ(l_osdc_first, 123200);
  EXPECT_EQ(l_osdc_last, 123264);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const counter_case& c = cases[k];
    const auto& d = p.describe(123201 + static_cast<int>(k));
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(d.declared);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.kind, c.kind);
    if (c.description) {
      EXPECT_EQ(d.description, c.description);
    } else {
      EXPECT_FALSE(d.description.empty());
    }
    EXPECT_EQ(d.nick, c.nick);
    EXPECT_EQ(d.prio, c.prio);
    EXPECT_EQ(d.unit, c.unit);
  }
}

// ---------------------------------------------------------------------------
// The operation builder and its handlers

TEST(ObjectOperationTest, HandlersChainAndEmptyKeepsExisting) {
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_READ);
  std::vector<int> order;
  op.set_handler([&](bs::error_code, int r, const list&) { order.push_back(r); });
  op.set_handler(ObjectOperation::OutHandler());
  op.set_handler([&](bs::error_code, int r, const list&) { order.push_back(r + 100); });
  std::move(op.out_handler[0])(bs::error_code(), 1, list());
  EXPECT_EQ(order, (std::vector<int>{1, 101}));
}

TEST(ObjectOperationTest, ClassCallLayout) {
  ObjectOperation op;
  op.add_call(VESK_OSD_OP_CALL, "fifo", "get_meta", list(),
              [](bs::error_code, int, const list&) {});
  EXPECT_EQ(op.ops[0].op.cls.class_len, 4);
  EXPECT_EQ(op.ops[0].op.cls.method_len, 8);
  EXPECT_EQ(static_cast<std::uint32_t>(op.ops[0].op.cls.indata_len), 0u);
  EXPECT_EQ(op.ops[0].indata.to_str(), "fifoget_meta");
}

TEST(ObjectOperationTest, StatHandler) {
  std::uint64_t size = 9;
  vesk::real_clock::time_point t{};
  int rval = 3;
  bs::error_code ec;
  ObjectOperation::CB_ObjectOperation_stat h;
  h.psize = &size;
  h.pmtime = &t;
  h.prval = &rval;
  h.pec = &ec;
  h(bs::error_code(), -2, list());
  EXPECT_EQ(size, 9u) << "r < 0 leaves the slots";
  EXPECT_EQ(rval, 3);
  list shortbl;
  shortbl.append(std::string(10, '\0'));
  h(bs::error_code(), 0, shortbl);
  EXPECT_EQ(rval, -EIO);
  EXPECT_EQ(ec, vesk::buffer::errc::end_of_buffer);
  list good;
  vesk::encode(std::uint64_t(42), good);
  vesk::encode(std::uint32_t(7), good);
  vesk::encode(std::uint32_t(5), good);
  h(bs::error_code(), 0, good);
  EXPECT_EQ(size, 42u);
  EXPECT_EQ(t.time_since_epoch(), std::chrono::nanoseconds(7000000005));
}

TEST(ObjectOperationTest, CompareExtentHandler) {
  struct row {
    int r;
    std::size_t mismatch;
  } rows[] = {{0, static_cast<std::size_t>(-4095)}, {-4095, 0}, {-(4095 + 9), 9}};
  for (const auto& t : rows) {
    int rval = 1;
    bs::error_code ec;
    std::size_t s = 1;
    ObjectOperation::CB_ObjectOperation_cmpext h{&rval, &ec, &s};
    h(bs::error_code(-t.r, osd_category()), t.r, list());
    EXPECT_EQ(rval, t.r);
    EXPECT_EQ(s, t.mismatch) << t.r;
  }
}

TEST(ObjectOperationTest, SparseReadHandler) {
  using V = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  list data;
  V ext;
  int rval = 0;
  bs::error_code ec;
  ObjectOperation::CB_ObjectOperation_sparse_read<V> h{&data, &ext, &rval, &ec};
  h(bs::error_code(), 0, list());
  EXPECT_EQ(rval, -EIO);
  EXPECT_EQ(ec, vesk::buffer::errc::end_of_buffer);
  bs::error_code ec2;
  ObjectOperation::CB_ObjectOperation_sparse_read<V> no_rval{&data, &ext, nullptr, &ec2};
  no_rval(bs::error_code(), 0, list());
  EXPECT_FALSE(ec2) << "without a return-value slot the error slot stays";
  list bl;
  vesk::encode(std::uint32_t(1), bl);
  vesk::encode(std::uint64_t(4), bl);
  vesk::encode(std::uint64_t(2), bl);
  vesk::encode(std::uint32_t(2), bl);
  bl.append(std::string_view("hi"));
  rval = 0;
  h(bs::error_code(), 0, bl);
  EXPECT_EQ(ext, (V{{4, 2}}));
  EXPECT_EQ(data.to_str(), "hi");
  // A count larger than the reply: an error, no allocation.
  list hostile;
  vesk::encode(std::uint32_t(0xffffffff), hostile);
  h(bs::error_code(), 0, hostile);
  EXPECT_EQ(rval, -EIO);
}

TEST(OsdcErrorTest, Category) {
  struct row {
    osdc_errc e;
    int from;
    bs::errc::errc_t generic;
  } rows[] = {
      {osdc_errc::pool_does_not_exist, -2, bs::errc::no_such_file_or_directory},
      {osdc_errc::pool_already_exists, -17, bs::errc::file_exists},
      {osdc_errc::precondition_not_satisfied, -22, bs::errc::invalid_argument},
      {osdc_errc::operation_not_supported, -95, bs::errc::operation_not_supported},
      {osdc_errc::snapshot_already_exists, -17, bs::errc::file_exists},
      {osdc_errc::snapshot_does_not_exist, -2, bs::errc::no_such_file_or_directory},
      {osdc_errc::operation_timed_out, -110, bs::errc::timed_out},
  };
  const auto& cat = dynamic_cast<const vesk::converting_category&>(osdc_category());
  EXPECT_STREQ(osdc_category().name(), "osdc");
  for (const auto& r : rows) {
    const bs::error_code ec = r.e;
    EXPECT_EQ(ec, r.generic) << ec.message();
    EXPECT_EQ(cat.from_code(ec.value()), r.from);
  }
  EXPECT_EQ(bs::error_code(osdc_errc::pool_does_not_exist),
            bs::error_condition(1, vesk::vesk_category()));
  EXPECT_EQ(bs::error_code(osdc_errc::pool_does_not_exist),
            bs::error_condition(2, vesk::vesk_category()));
  EXPECT_EQ(bs::error_code(osdc_errc::pool_already_exists),
            bs::error_condition(4, vesk::vesk_category()));
  EXPECT_NE(bs::error_code(osdc_errc::precondition_not_satisfied), bs::errc::file_exists);
  EXPECT_EQ(cat.from_code(0), -33);
  EXPECT_EQ(cat.from_code(8), -33);
  EXPECT_EQ(osdc_category().message(0), "No error");
  EXPECT_EQ(osdc_category().message(8), "Unknown error");
  EXPECT_EQ(bs::error_code(osdc_errc::operation_timed_out).message(), "Operation timed out");
}

TEST_F(EngineTest, AnEnumerationStepQueuedWhenTheEngineIsDestroyedEndsWithoutIt) {
  struct {
    std::atomic<int> calls{0};
    bs::error_code ec;
    std::size_t entries = 0;
  } seen;
  engine->enumerate_objects<neotalvo::Entry>(
      1, "", engine->enumerate_objects_begin(), engine->enumerate_objects_end(), 10, {},
      [&](bs::error_code ec, std::vector<neotalvo::Entry> v, hobject_t) {
        seen.ec = ec;
        seen.entries = v.size();
        ++seen.calls;
      });
  auto con = msgr->newest();
  ASSERT_TRUE(con);
  auto req = con->last();
  ASSERT_TRUE(req) << "the first step went out";
  // The step's reply is queued behind a busy io thread while the engine is
  // shut down and destroyed; it then ran on the freed engine.
  std::promise<void> release;
  boost::asio::post(ioc, [held = release.get_future().share()] {
    (void)held.wait_for(std::chrono::seconds(30));
  });
  deliver(reply_to(req, 0, static_cast<int>(con->get_peer_id())));
  peer.reset();
  engine->shutdown();
  engine.reset();
  release.set_value();
  drain();
  EXPECT_EQ(1, seen.calls.load());
  EXPECT_EQ(seen.ec, Objecter::shutdown_error());
  EXPECT_EQ(0u, seen.entries);
}

TEST_F(EngineTest, ShutdownEndsAContextCompletionOnceWithItsError) {
  // What a listing waits on: a bare Context, which the op neither runs nor
  // frees when it is dropped.
  struct Counted : Context {
    std::atomic<int>* calls;
    std::atomic<int>* result;
    Counted(std::atomic<int>* c, std::atomic<int>* r) : calls(c), result(r) {}
    void finish(int r) override {
      *result = r;
      ++*calls;
    }
  };
  std::atomic<int> calls{0}, result{0};
  ObjectOperation op = write_op("x");
  auto* p = new Objecter::Op(object_t("ctx"), object_locator_t(1), std::move(op.ops),
                             VESK_OSD_FLAG_WRITE,
                             Objecter::Op::OnFinish(static_cast<Context*>(new Counted(&calls, &result))),
                             nullptr);
  engine->op_submit(p);
  engine->shutdown();
  drain();
  EXPECT_EQ(1, calls.load());
  EXPECT_EQ(-ESHUTDOWN, result.load());
}

class OneOpBudgetTest : public EngineTest {
  void configure() override { vct->_conf.set_val("objecter_inflight_ops", "1"); }
};

TEST_F(OneOpBudgetTest, ASubmitterWaitingForBudgetWakesAtShutdown) {
  engine->keep_balanced_budget = true;
  auto first = std::make_shared<outcome>();
  auto second = std::make_shared<outcome>();
  submit("a", first);  // never answered: holds the only budget
  std::promise<void> submitted;
  std::thread waiter([&] {
    submit("b", second);  // blocks for budget
    submitted.set_value();
  });
  auto done = submitted.get_future();
  EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(100)))
      << "the second submit waits for budget";
  engine->shutdown();
  const bool woke = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(woke) << "shutdown wakes a submitter waiting for budget";
  if (!woke) engine->get_op_throttle_ops().reset_max(0);  // so that the test can end
  waiter.join();
  drain();
  // The one in flight is dropped, as shutdown drops what is in flight:
  // destroyed, never run. The one that never went out ends once, as a
  // request submitted after shutdown does.
  EXPECT_EQ(0, first->calls.load());
  EXPECT_EQ(1, second->calls.load());
  EXPECT_EQ(second->ec, Objecter::shutdown_error());
  EXPECT_EQ(0u, engine->get_num_homeless_ops());
}

TEST(ShuniqueLockTest, Modes) {
  std::shared_mutex m;
  vesk::shunique_lock<std::shared_mutex> none;
  EXPECT_THROW(none.lock(), std::system_error);
  vesk::shunique_lock<std::shared_mutex> l(m, vesk::acquire_shared);
  EXPECT_TRUE(l.owns_lock_shared());
  EXPECT_FALSE(l.owns_lock());
  EXPECT_THROW(l.lock(), std::system_error);
  l.unlock();
  EXPECT_FALSE(l);
  EXPECT_THROW(l.unlock(), std::system_error);
  l.lock();
  EXPECT_TRUE(l.owns_lock());
  auto ul = l.release_to_unique();
  EXPECT_TRUE(ul.owns_lock());
}

}  // namespace
