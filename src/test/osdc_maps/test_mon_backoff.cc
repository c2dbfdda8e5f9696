// Monitor requests and backoffs without a network: the local checks of pool
// operations, hand-fed replies, cancellation and timeouts; backoff messages on
// a recording connection and the hold test of the send step.
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <tuple>
#include <vector>

#include "messages/MGetPoolStatsReply.h"
#include "messages/MOSDBackoff.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfsReply.h"
#include "messages/op_names.h"
#include "mon/mon_error.h"
#include "test/osdc_maps/engine_unit.h"
#include "test/support/recording_messenger.h"

// Reaches the engine's private state for the few tests that need a value the
// configuration cannot express.
class ObjecterTestPeer {
 public:
  // Stores the bare nanosecond count in the engine's private field, so 1ns becomes the value 1.
  // The one test that uses it does so before it files any request.
  static void set_mon_timeout(Objecter& o, std::chrono::nanoseconds t) { o.mon_timeout = t.count(); }
};

namespace {

using namespace osdc_maps_test;
using namespace std::chrono_literals;
namespace bs = boost::system;
namespace vb = vesk::buffer;

// Waits at most five seconds, so that a completion that never runs fails the test with an
// exception instead of hanging it. get() empties the future, so call this once per future.
template <class T>
T take(std::future<T>& f) {
  if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("no completion");
  return f.get();
}

// Stands in for the monitors: a test files a request, reads its transaction id with get_last_tid()
// and hands the engine a reply carrying that id. Errors, data and map epochs are thus chosen by
// the test.
class MonRequests : public EngineUnit {
 protected:
  void SetUp() override {
    EngineUnit::SetUp();
    // Pool 1 gets two snapshots, "s1" (id 1) and "s2" (id 2).
    ASSERT_NO_FATAL_FAILURE(start_at(10));
    // The new pool replaces pool 1 as a whole. The order of the add_snap calls decides the ids:
    // the first gets 1, the second 2, and the later tests rely on both.
    feed({.incs = {{11, inc(11, [](OSDMap::Incremental& i) {
                     pg_pool_t p = test_map::make_pool(8);
                     p.add_snap("s1", {});
                     p.add_snap("s2", {});
                     i.new_pools[1] = p;
                   })}}});
    // Later tests count on epoch 11 being held: a reply naming 11 can complete at once, one naming
    // 12 has to wait for a map.
    ASSERT_EQ(epoch(), 11u);
  }

  using pool_result = std::pair<bs::error_code, std::string>;
  // Returns a completion to give to the engine and the future it fulfils. The promise is shared
  // with the handler because the handler runs after this function has returned.
  std::pair<std::unique_ptr<Objecter::PoolOpCompletion>, std::future<pool_result>> pool_completion() {
    auto p = std::make_shared<std::promise<pool_result>>();
    auto f = p->get_future();
    return {Objecter::PoolOpCompletion::make(ioc.get_executor(),
                                             [p](bs::error_code ec, vb::list bl) {
                                               // Flattens the reply's buffers into one string, so
                                               // that tests can compare error and data together as
                                               // a plain pair.
                                               p->set_value({ec, bl.to_str()});
                                             }),
            std::move(f)};
  }
  // Feeds the engine the answer to request `tid`: `rc` is zero or a negative errno, and `e` is the
  // epoch the engine must hold before the request may complete. detach() gives up this function's
  // reference, so the message must not be touched after the call.
  void reply(std::uint64_t tid, int rc, epoch_t e, const std::string& data = {}) {
    vb::list bl;
    bl.append(data);
    auto m = vesk::make_message<MPoolOpReply>(cluster_fsid(), tid, rc, e, 1, &bl);
    engine->handle_pool_op_reply(m.detach());
  }
};

// A check that fails locally completes at once, sends nothing and draws no
// transaction id.
TEST_F(MonRequests, LocalChecks) {
  using Call = std::function<void(std::unique_ptr<Objecter::PoolOpCompletion>)>;
  // Pool 1 exists as "pool1" with snapshots "s1" and "s2", so "s2" is a duplicate and "s3" is
  // missing, while id 99 is in no map. The typed 99 picks the delete_pool overload that takes an
  // id, not a name.
  const std::vector<std::tuple<const char*, Call, bs::error_code>> cases{
      {"create existing", [&](auto c) { engine->create_pool("pool1", std::move(c)); },
       osdc_errc::pool_already_exists},
      {"delete missing name", [&](auto c) { engine->delete_pool("nope", std::move(c)); },
       osdc_errc::pool_does_not_exist},
      {"delete missing id", [&](auto c) { engine->delete_pool(std::int64_t{99}, std::move(c)); },
       osdc_errc::pool_does_not_exist},
      {"snap of missing pool", [&](auto c) { engine->create_pool_snap(99, "s", std::move(c)); },
       osdc_errc::pool_does_not_exist},
      {"existing snap", [&](auto c) { engine->create_pool_snap(1, "s2", std::move(c)); },
       osdc_errc::snapshot_already_exists},
      {"delete snap of missing pool", [&](auto c) { engine->delete_pool_snap(99, "s1", std::move(c)); },
       osdc_errc::pool_does_not_exist},
      {"delete missing snap", [&](auto c) { engine->delete_pool_snap(1, "s3", std::move(c)); },
       osdc_errc::snapshot_does_not_exist},
  };
  for (auto& [name, call, want] : cases) {
    SCOPED_TRACE(name);
    // Read anew for every row; an unchanged value after the call shows that the request was
    // refused before an id was drawn for it.
    const auto tid = engine->get_last_tid();
    auto [c, f] = pool_completion();
    call(std::move(c));
    EXPECT_EQ(take(f).first, want);
    EXPECT_EQ(engine->get_last_tid(), tid);
  }
}

// Both replies name epoch 11, which the engine already holds, so neither has to wait. The result
// code keeps its errno but loses its sign: -EPERM arrives as EPERM in the monitor category.
TEST_F(MonRequests, ReplyCompletesWithItsDataOrItsError) {
  {
    auto [c, f] = pool_completion();
    engine->create_pool("fresh", std::move(c));
    // get_last_tid() names the request just filed only as long as nothing else draws an id in
    // between, so keep the reply next to its request.
    reply(engine->get_last_tid(), 0, 11, "data");
    EXPECT_EQ(take(f), pool_result({}, "data"));
  }
  {
    auto [c, f] = pool_completion();
    engine->delete_pool_snap(1, "s1", std::move(c));
    reply(engine->get_last_tid(), -EPERM, 11);
    EXPECT_EQ(take(f).first, bs::error_code(EPERM, mon_category()));
  }
  // A reply for nothing pending changes nothing.
  reply(4242, 0, 11);
}

// Walks one request through its second stage: answered by the monitor, yet not reported to the
// caller, because the caller could otherwise look up the pool in a map that does not show it yet.
TEST_F(MonRequests, ReplyOfANewerEpochWaitsForThatMap) {
  auto [c, f] = pool_completion();
  engine->create_pool("later", std::move(c));
  const auto tid = engine->get_last_tid();
  reply(tid, 0, 12, "x");
  // Epoch 12 is one past the held 11. The short wait shows that the successful reply alone does
  // not run the completion.
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  // The request has left its table: neither a cancel nor a resend finds it.
  EXPECT_EQ(engine->pool_op_cancel(tid, -ECANCELED), -ENOENT);
  // The engine must ask for the missing epoch itself, as a one-time subscription to 12; without it
  // an idle engine might never see that map.
  EXPECT_EQ(wanted(), onetime(12));
  // Feeding epoch 12 releases the waiting completion, and the data "x" from the earlier reply must
  // have been kept for it.
  feed({.incs = {{12, inc(12)}}});
  EXPECT_EQ(take(f), pool_result({}, "x"));
}

TEST_F(MonRequests, SelfManagedSnapshotIds) {
  using snap_result = std::pair<bs::error_code, snapid_t>;
  // One reply and its outcome: `rc` and `data` go into the reply, `want` is the error and snapshot
  // id the completion must receive.
  struct row {
    const char* name;
    int rc;
    std::string data;
    snap_result want;
  };
  // The id travels as eight little-endian bytes, so 0x2a followed by zeros is 42. The explicit
  // lengths matter: without them the string would end at the first zero byte and hold one byte.
  // Three bytes are too few to decode, and an error reply yields id 0 even though its data holds a
  // valid id.
  const std::vector<row> rows{
      {"id", 0, std::string("\x2a\0\0\0\0\0\0\0", 8), {{}, snapid_t(42)}},
      {"short", 0, std::string("\x2a\0\0", 3),
       {vb::make_error_code(vb::errc::end_of_buffer), snapid_t(0)}},
      {"error", -ENOENT, std::string("\x2a\0\0\0\0\0\0\0", 8),
       {bs::error_code(ENOENT, mon_category()), snapid_t(0)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = std::make_shared<std::promise<snap_result>>();
    auto f = p->get_future();
    // Not checked against the map: pool 77 does not exist here.
    engine->allocate_selfmanaged_snap(77, Objecter::SnapCompletion::make(
                                              ioc.get_executor(), [p](bs::error_code ec, snapid_t s) {
                                                p->set_value({ec, s});
                                              }));
    // Every round files its own request, so the last id drawn belongs to this row.
    reply(engine->get_last_tid(), r.rc, 11, r.data);
    EXPECT_EQ(take(f), r.want);
  }
}

// Files one request of each kind and keeps the three ids, since each kind has its own cancel call.
// All three must be pending together before the first cancel.
TEST_F(MonRequests, CancelCompletesOnceAndForgets) {
  auto [c, f] = pool_completion();
  engine->create_pool("cancelled", std::move(c));
  const auto ptid = engine->get_last_tid();

  auto sp = std::make_shared<std::promise<bs::error_code>>();
  auto sf = sp->get_future();
  engine->get_pool_stats({"pool1"}, Objecter::PoolStatCompletion::make(
                                        ioc.get_executor(), [sp](bs::error_code ec, auto m, bool) {
                                          // A cancelled request still runs its handler, with an
                                          // empty result beside the error.
                                          EXPECT_TRUE(m.empty());
                                          sp->set_value(ec);
                                        }));
  const auto stid = engine->get_last_tid();

  auto fp = std::make_shared<std::promise<bs::error_code>>();
  auto ff = fp->get_future();
  engine->get_fs_stats(boost::none, Objecter::StatfsCompletion::make(
                                        ioc.get_executor(), [fp](bs::error_code ec, vesk_statfs st) {
                                          EXPECT_EQ(st, vesk_statfs{});
                                          fp->set_value(ec);
                                        }));
  const auto ftid = engine->get_last_tid();

  // An error raised by the engine itself carries the OSD category, unlike one taken from a
  // monitor's reply, which carries the monitor category.
  const bs::error_code cancelled(ECANCELED, osd_category());
  // The first cancel finds the request and returns 0. The same call further down returns -ENOENT,
  // which shows that the entry was removed and the completion cannot run a second time.
  EXPECT_EQ(engine->pool_op_cancel(ptid, -ECANCELED), 0);
  EXPECT_EQ(engine->pool_stat_op_cancel(stid, -ECANCELED), 0);
  EXPECT_EQ(engine->statfs_op_cancel(ftid, -ECANCELED), 0);
  EXPECT_EQ(take(f).first, cancelled);
  EXPECT_EQ(take(sf), cancelled);
  EXPECT_EQ(take(ff), cancelled);
  EXPECT_EQ(engine->pool_op_cancel(ptid, -ECANCELED), -ENOENT);
  EXPECT_EQ(engine->pool_stat_op_cancel(stid, -ECANCELED), -ENOENT);
  EXPECT_EQ(engine->statfs_op_cancel(ftid, -ECANCELED), -ENOENT);
  // A late reply is only logged.
  reply(ptid, 0, 11);
}

// Checks that the contents of both kinds of statistics reply reach the handler. Each reply is
// matched by the id of the request filed just before it.
TEST_F(MonRequests, StatisticsReplies) {
  auto sp = std::make_shared<std::promise<std::tuple<bs::error_code, std::size_t, bool>>>();
  auto sf = sp->get_future();
  engine->get_pool_stats({"pool1"}, Objecter::PoolStatCompletion::make(
                                        ioc.get_executor(), [sp](bs::error_code ec, auto m, bool per_pool) {
                                          // Only the number of pools is kept, together with the
                                          // per-pool flag, which must be handed on as the reply
                                          // set it.
                                          sp->set_value({ec, m.size(), per_pool});
                                        }));
  auto sr = vesk::make_message<MGetPoolStatsReply>(cluster_fsid(), engine->get_last_tid(), 3);
  sr->pool_stats["pool1"] = pool_stat_t{};
  sr->per_pool = true;
  engine->handle_get_pool_stats_reply(sr.detach());
  EXPECT_EQ(take(sf), std::make_tuple(bs::error_code{}, std::size_t{1}, true));

  auto fp = std::make_shared<std::promise<std::pair<bs::error_code, vesk_statfs>>>();
  auto ff = fp->get_future();
  // The optional pool id is given here, whereas the cancel and timeout tests pass none.
  engine->get_fs_stats(std::int64_t{1}, Objecter::StatfsCompletion::make(
                                            ioc.get_executor(), [fp](bs::error_code ec, vesk_statfs st) {
                                              fp->set_value({ec, st});
                                            }));
  auto fr = vesk::make_message<MStatfsReply>(cluster_fsid(), engine->get_last_tid(), 4);
  fr->st.kb = 100;
  fr->st.num_objects = 7;
  engine->handle_fs_stats_reply(fr.detach());
  auto [ec, st] = take(ff);
  EXPECT_FALSE(ec);
  EXPECT_EQ(st.kb, 100u);
  EXPECT_EQ(st.num_objects, 7u);
}

TEST_F(MonRequests, PoolSnapshotQueries) {
  // The 9 is there beforehand to show that the listing appends to the vector and does not clear
  // it: {9} becomes {9, 1, 2}.
  std::vector<std::uint64_t> snaps{9};
  EXPECT_EQ(engine->pool_snap_list(1, &snaps), 0);
  EXPECT_EQ(snaps, (std::vector<std::uint64_t>{9, 1, 2}));
  // An unknown pool is reported as -ENOENT, the same code the calls below give for an unknown
  // snapshot name or id.
  EXPECT_EQ(engine->pool_snap_list(99, &snaps), -ENOENT);
  snapid_t id;
  EXPECT_EQ(engine->pool_snap_by_name(1, "s2", &id), 0);
  EXPECT_EQ(id, snapid_t(2));
  EXPECT_EQ(engine->pool_snap_by_name(1, "s9", &id), -ENOENT);
  pool_snap_info_t info;
  EXPECT_EQ(engine->pool_snap_get_info(1, snapid_t(1), &info), 0);
  EXPECT_EQ(info.name, "s1");
  EXPECT_EQ(engine->pool_snap_get_info(1, snapid_t(5), &info), -ENOENT);
}

// The future is deliberately not waited on: the test fixes what the cancel calls return after
// shutdown, not what becomes of the completion.
TEST_F(MonRequests, CancelAfterShutdownIsQuiet) {
  auto [c, f] = pool_completion();
  engine->create_pool("dropped", std::move(c));
  const auto tid = engine->get_last_tid();
  engine->shutdown();
  // A timeout that fires just after shutdown: nothing to do, no abort.
  EXPECT_EQ(engine->pool_op_cancel(tid, -ETIMEDOUT), -ENOENT);
  EXPECT_EQ(engine->pool_stat_op_cancel(tid, -ETIMEDOUT), -ENOENT);
  EXPECT_EQ(engine->statfs_op_cancel(tid, -ETIMEDOUT), -ENOENT);
}

// A timeout shorter than the time it takes to file the request still finds
// it: the timer is armed only once the request is in its table.
TEST_F(MonRequests, TimeoutShorterThanTheSubmissionIsNotLost) {
  // One nanosecond is over before any request can be filed, which forces the timer to fire as
  // early as it possibly can.
  ObjecterTestPeer::set_mon_timeout(*engine, 1ns);
  const bs::error_code timed_out(ETIMEDOUT, osd_category());
  // Repeated because the outcome depends on how the timer and the submitting thread interleave; a
  // single round could pass by luck. A lost timeout shows up as take() throwing.
  for (int i = 0; i < 20; ++i) {
    auto sp = std::make_shared<std::promise<bs::error_code>>();
    auto sf = sp->get_future();
    engine->get_pool_stats({"pool1"}, Objecter::PoolStatCompletion::make(
                                          ioc.get_executor(),
                                          [sp](bs::error_code ec, auto, bool) { sp->set_value(ec); }));
    auto fp = std::make_shared<std::promise<bs::error_code>>();
    auto ff = fp->get_future();
    engine->get_fs_stats(boost::none, Objecter::StatfsCompletion::make(
                                          ioc.get_executor(),
                                          [fp](bs::error_code ec, vesk_statfs) { fp->set_value(ec); }));
    auto [c, f] = pool_completion();
    // The same name can be used in every round, since no reply ever arrives and the pool never
    // enters the map.
    engine->create_pool("quick", std::move(c));
    EXPECT_EQ(take(sf), timed_out);
    EXPECT_EQ(take(ff), timed_out);
    EXPECT_EQ(take(f).first, timed_out);
  }
}

// Runs the same fixture with a monitor timeout of one second taken from the configuration, so the
// setting's path into the engine is covered too.
class MonTimeouts : public MonRequests {
 protected:
  std::vector<std::pair<std::string, std::string>> settings() override {
    return {{"talvo_mon_op_timeout", "1"}};
  }
};

// Nothing replies here, so only the timers can complete the requests. 110 is the value of
// ETIMEDOUT on Linux.
TEST_F(MonTimeouts, EveryKindTimesOutWith110) {
  const auto t0 = std::chrono::steady_clock::now();
  auto [c, f] = pool_completion();
  engine->create_pool("slow", std::move(c));
  auto sp = std::make_shared<std::promise<bs::error_code>>();
  auto sf = sp->get_future();
  engine->get_pool_stats({"pool1"}, Objecter::PoolStatCompletion::make(
                                        ioc.get_executor(),
                                        [sp](bs::error_code ec, auto, bool) { sp->set_value(ec); }));
  auto fp = std::make_shared<std::promise<bs::error_code>>();
  auto ff = fp->get_future();
  engine->get_fs_stats(boost::none, Objecter::StatfsCompletion::make(
                                        ioc.get_executor(),
                                        [fp](bs::error_code ec, vesk_statfs) { fp->set_value(ec); }));
  const bs::error_code timed_out(ETIMEDOUT, osd_category());
  EXPECT_EQ(take(f).first, timed_out);
  EXPECT_EQ(take(sf), timed_out);
  EXPECT_EQ(take(ff), timed_out);
  // The lower bound shows that the requests waited for the timeout and did not fail at once. It
  // lies a little under the configured second to leave room for timer and clock differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

// ---- backoffs ------------------------------------------------------------------

using vesk::test::RecordingConnection;

// Builds an OSD session by hand around a connection that records what is sent, then feeds backoff
// messages to the engine and asks the hold test about made-up operations. No OSD is involved, so
// the fixture itself must undo all it attached.
class Backoffs : public EngineUnit {
 protected:
  void SetUp() override {
    EngineUnit::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_at(10));
    // The second argument false takes over the reference the new object starts with; adding
    // another would leak the connection.
    con.reset(new RecordingConnection(msgr.get()), false);
    // The fixture owns this reference and gives it back with put() in TearDown.
    session = new Objecter::OSDSession(vct, 0);
    session->con = con;
    // The engine finds the session through the connection a message came in on, so without this
    // link each backoff message would be ignored.
    con->set_priv(Connection::priv_ref(session));
  }
  // Takes the hand-made links apart in order: operations leave the session before they are
  // released, then the backoff records go, then the links between connection and session, which
  // point at each other. The base class comes last because the connection was built on its
  // messenger.
  void TearDown() override {
    session->ops.clear();
    for (auto* op : ops) {
      op->session = nullptr;
      op->put();
    }
    session->backoffs.clear();
    session->backoff_ids.clear();
    con->set_priv(nullptr);
    session->con.reset();
    session->put();
    EngineUnit::TearDown();
  }

  // Objects order by their bit-reversed hash first: `order` is that value,
  // so that the tests can write ranges in plain numbers.
  static std::uint32_t hash_for(std::uint32_t order) {
    // Reverses the 32 bits: order 0x10 has bit 4 set, which moves to bit 27 and gives hash
    // 0x08000000, while 0x20 gives 0x04000000. The raw hashes thus sort the other way round, which
    // is why the tests never write them directly.
    std::uint32_t h = 0;
    for (int i = 0; i < 32; ++i) h |= ((order >> i) & 1u) << (31 - i);
    return h;
  }
  // Places an object of pool 1 at the given position. The name decides only between objects of
  // equal order.
  static hobject_t obj(const std::string& name, std::uint32_t order) {
    return hobject_t(object_t(name), "", vesk::head, hash_for(order), 1, "");
  }
  void backoff(std::uint8_t op, std::uint64_t id, const hobject_t& begin, const hobject_t& end,
               spg_t pg = spg_t(pg_t(3, 1))) {
    // The handler does its work before it returns, so tests may look at the session and the
    // recorded messages straight after this call.
    auto m = vesk::make_message<MOSDBackoff>(pg, 10, op, id, begin, end);
    m->set_connection(con);
    engine->handle_osd_backoff(m.detach());
  }
  // An op on object `name` (hash) of placement group 1.3, attached to the
  // session for the hold test only.
  Objecter::Op* op_on(const std::string& name, std::uint32_t order, pg_t pg = pg_t(3, 1)) {
    // Nothing computes a target for this operation, so the fields the hold test needs are filled
    // in by hand. It has no completion handler and is not in the session's table; a test that
    // wants it resent must add it there.
    auto* op = new Objecter::Op(object_t(name), object_locator_t(1), {}, 0, Objecter::Op::OnFinish{},
                                nullptr);
    op->target.target_oid = object_t(name);
    op->target.target_oloc = object_locator_t(1);
    // Sets the position explicitly, so that it follows from `order` and not from a hash of the
    // name.
    op->target.target_oloc.hash = hash_for(order);
    op->target.actual_pgid = spg_t(pg);
    op->session = session;
    // Remembered so that TearDown can detach and release it.
    ops.push_back(op);
    return op;
  }
  // Asks the question the send step asks, without sending anything. The engine's lock is taken
  // before the session's; keep that order when adding calls.
  bool held(Objecter::Op* op) {
    std::shared_lock l(engine->rwlock);
    std::unique_lock sl(session->lock);
    return engine->_op_should_be_held(op);
  }

  boost::intrusive_ptr<RecordingConnection> con;
  Objecter::OSDSession* session = nullptr;
  std::vector<Objecter::Op*> ops;
};

// The range is half open: with 0x10 to 0x20, an object at 0x10 is held and one at 0x20 is not.
TEST_F(Backoffs, BlockIsAcknowledgedAndHoldsItsRangeOnly) {
  const hobject_t begin = obj("b", 0x10), end = obj("e", 0x20);
  backoff(VESK_OSD_BACKOFF_OP_BLOCK, 7, begin, end);
  // take() also empties the record, so a later call shows only what was sent since.
  auto sent = con->take();
  ASSERT_EQ(sent.size(), 1u);
  auto* ack = static_cast<MOSDBackoff*>(sent[0].get());
  EXPECT_EQ(ack->op, VESK_OSD_BACKOFF_OP_ACK_BLOCK);
  EXPECT_EQ(ack->id, 7u);
  EXPECT_EQ(ack->pgid, spg_t(pg_t(3, 1)));
  EXPECT_EQ(ack->map_epoch, 10u);
  EXPECT_EQ(ack->begin, begin);
  EXPECT_EQ(ack->end, end);

  EXPECT_TRUE(held(op_on("b", 0x10)));       // at begin
  EXPECT_TRUE(held(op_on("m", 0x18)));       // inside
  EXPECT_FALSE(held(op_on("e", 0x20)));      // at end
  EXPECT_FALSE(held(op_on("a", 0x08)));      // before
  // Same position as the held object above, but in group 1.4: a backoff applies to its own
  // placement group only.
  EXPECT_FALSE(held(op_on("m", 0x18, pg_t(4, 1))));  // another placement group
}

// An OSD may send a range whose end is its begin: the object at begin is
// held all the same, and nothing else; the unblock sends it again.
TEST_F(Backoffs, RangeEndingAtItsBeginHoldsThatObject) {
  // Read as a half-open range this would be empty, so the object at begin needs its own case in
  // the hold test.
  backoff(VESK_OSD_BACKOFF_OP_BLOCK, 4, obj("b", 0x10), obj("b", 0x10));
  Objecter::Op* at_begin = op_on("b", 0x10);
  EXPECT_TRUE(held(at_begin));
  EXPECT_FALSE(held(op_on("c", 0x11)));
  EXPECT_FALSE(held(op_on("a", 0x08)));
  at_begin->tid = 77;
  // The unblock looks for operations to resend in this table, so the operation needs an id and an
  // entry here first.
  session->ops[at_begin->tid] = at_begin;
  // Discards the block's acknowledgement, so that the next take() holds nothing but the resent
  // operation.
  con->take();
  backoff(VESK_OSD_BACKOFF_OP_UNBLOCK, 4, obj("b", 0x10), obj("b", 0x10));
  auto sent = con->take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]->get_type(), VESK_MSG_OSD_OP);
  EXPECT_EQ(sent[0]->get_tid(), 77u);
}

TEST_F(Backoffs, DisjointRangesAreUnblockedOneByOne) {
  backoff(VESK_OSD_BACKOFF_OP_BLOCK, 1, obj("a", 0x10), obj("a", 0x20));
  backoff(VESK_OSD_BACKOFF_OP_BLOCK, 2, obj("a", 0x30), obj("a", 0x40));
  // Position 0x35 lies in the second range only, so lifting the first must not free it, while 0x15
  // from the first range becomes free.
  auto* second = op_on("x", 0x35);
  EXPECT_TRUE(held(second));
  backoff(VESK_OSD_BACKOFF_OP_UNBLOCK, 1, obj("a", 0x10), obj("a", 0x20));
  EXPECT_TRUE(held(second));
  EXPECT_FALSE(held(op_on("x", 0x15)));
  backoff(VESK_OSD_BACKOFF_OP_UNBLOCK, 2, obj("a", 0x30), obj("a", 0x40));
  EXPECT_FALSE(held(second));
  // Both tables have to be empty: one holds the ranges, the other the ids that lead to them.
  EXPECT_TRUE(session->backoffs.empty());
  EXPECT_TRUE(session->backoff_ids.empty());
}

// The two blocks share the begin 0x10, so they end up in one record with two ids. Removing the
// record must remove both ids, or the remaining one would point at a record that is gone.
TEST_F(Backoffs, SecondBlockOfTheSameRangeLeavesNoDanglingId) {
  backoff(VESK_OSD_BACKOFF_OP_BLOCK, 7, obj("a", 0x10), obj("a", 0x20));
  backoff(VESK_OSD_BACKOFF_OP_BLOCK, 8, obj("a", 0x10), obj("a", 0x30));
  EXPECT_EQ(session->backoff_ids.size(), 2u);
  // Position 0x28 lies past the first end, 0x20, but before the second, 0x30.
  EXPECT_TRUE(held(op_on("x", 0x28)));  // the record took the second end
  backoff(VESK_OSD_BACKOFF_OP_UNBLOCK, 7, obj("a", 0x10), obj("a", 0x20));
  // Both ids named the one record: both go with it.
  EXPECT_TRUE(session->backoffs.empty());
  EXPECT_TRUE(session->backoff_ids.empty());
  // The other id is now unknown: its unblock changes nothing.
  backoff(VESK_OSD_BACKOFF_OP_UNBLOCK, 8, obj("a", 0x10), obj("a", 0x30));
  EXPECT_TRUE(session->backoffs.empty());
}

// The id selects the record, not the range in the message: id 9 with the right range does nothing,
// and id 3 with end 0x28 still removes the range recorded up to 0x20.
TEST_F(Backoffs, UnblockWithAnotherRangeUnblocksTheRecordedOne) {
  backoff(VESK_OSD_BACKOFF_OP_BLOCK, 3, obj("a", 0x10), obj("a", 0x20));
  backoff(VESK_OSD_BACKOFF_OP_UNBLOCK, 9, obj("a", 0x10), obj("a", 0x20));  // unknown id
  EXPECT_EQ(session->backoff_ids.size(), 1u);
  backoff(VESK_OSD_BACKOFF_OP_UNBLOCK, 3, obj("a", 0x10), obj("a", 0x28));
  EXPECT_TRUE(session->backoffs.empty());
  EXPECT_TRUE(session->backoff_ids.empty());
  // Unlike a block, an unblock is not answered, and with no operations in the session there is
  // nothing to resend.
  EXPECT_TRUE(con->take().size() == 1u);  // only the block's acknowledgement
}

TEST_F(Backoffs, MessagesWithoutASessionOrOfUnknownKindChangeNothing) {
  backoff(5, 3, obj("a", 0x10), obj("a", 0x20));
  EXPECT_TRUE(session->backoffs.empty());
  // This connection never had a session attached, so the engine has nowhere to record the block
  // and must not acknowledge it either.
  boost::intrusive_ptr<RecordingConnection> stranger(new RecordingConnection(msgr.get()), false);
  // Built by hand because backoff() would set the fixture's own connection.
  auto m = vesk::make_message<MOSDBackoff>(spg_t(pg_t(3, 1)), 10, VESK_OSD_BACKOFF_OP_BLOCK, 1,
                                           obj("a", 0x10), obj("a", 0x20));
  m->set_connection(stranger);
  engine->handle_osd_backoff(m.detach());
  EXPECT_TRUE(session->backoffs.empty());
  EXPECT_TRUE(stranger->take().empty());
}

}  // namespace
