// The cluster daemon's test hooks and the OSD behaviour that clients rely on
// (replica reads, maps for clients that are behind, list_watchers, pings),
// against the cluster that scripts/run-tests.sh starts. These tests hold
// replies and block placement groups, so they run alone.
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "include/osd_ops.h"
#include "messages/MOSDBackoff.h"
#include "messages/MPing.h"
#include "messages/op_names.h"
#include "test/support/cluster_fixture.h"
#include "test/support/osd_op_builders.h"

namespace {

using namespace vesk::test;
using namespace std::chrono_literals;

// What the fixture's collector leaves aside: backoffs, and the connections
// to the monitor that come up.
class Extra : public Dispatcher {
 public:
  explicit Extra(vesk::common::VeskContext* vct) : Dispatcher(vct) {}
  bool ms_dispatch(Message* m) override {
    // Returning false hands the message to the next dispatcher. This one sits at the head of the
    // chain, so whatever it turned down still reaches the fixture's collector.
    if (m->get_type() != VESK_MSG_OSD_BACKOFF) return false;
    std::scoped_lock l(lock);
    // The false makes the pointer take over the reference that came with the message instead of
    // adding one. Returning true below claims the message, so no one else releases it.
    backoffs.emplace_back(static_cast<MOSDBackoff*>(m), false);
    cv.notify_all();
    return true;
  }
  void ms_handle_connect(Connection* con) override {
    // The tests open OSD connections as they go; counting those too would let the wait for a new
    // monitor session end too early.
    if (!con->peer_is_mon()) return;
    std::scoped_lock l(lock);
    ++mon_connects;
    cv.notify_all();
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

  // Runs pred with lock held, so pred reads the fields directly and must not take the lock itself:
  // std::mutex is not recursive. Gives pred's last value when the time runs out.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds d = deadline) {
    std::unique_lock l(lock);
    return cv.wait_for(l, d, pred);
  }

  // Guards backoffs and mon_connects, which the messenger's callbacks write while the test's
  // thread reads them.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<boost::intrusive_ptr<MOSDBackoff>> backoffs;
  int mon_connects = 0;
};

class ClusterHooks : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function alone, so the state
    // has to be checked here before vct, msgr and monc are used.
    if (IsSkipped() || HasFatalFailure()) return;
    extra = std::make_unique<Extra>(vct);
    // The messenger gets a bare pointer. The object belongs to a member of the fixture, which
    // lives on until after TearDown.
    msgr->add_dispatcher_head(extra.get());
    // Our OSD connections carry the client's global id, as a client
    // library's do.
    msgr->set_myname(entity_name_t::CLIENT(static_cast<std::int64_t>(monc->get_global_id())));
    pool = create_pool(unique("hooks"));
    ASSERT_GE(pool, 0);
  }

  // Sends ops for `name` to `osd` stamped with `epoch` (the map's when 0).
  void send_to(int osd, const std::string& name, std::vector<OSDOp> o, std::uint64_t tid, int flags,
               std::uint32_t epoch = 0) {
    pg_t raw;
    // Called for raw alone: the primary it returns is ignored, since the caller names the OSD and
    // may want a replica. The object carries the raw seed as its hash, while the request is
    // addressed to the group that raw maps to.
    primary_of(name, &raw);
    hobject_t ho(object_t(name), "", vesk::head, raw.ps(), pool, "");
    auto m = vesk::make_message<MOSDOp>(1, static_cast<long>(tid), ho, spg_t(map.raw_pg_to_pg(raw)),
                                        epoch ? epoch : map.get_epoch(), flags,
                                        con(osd)->get_features());
    for (auto& x : o) m->ops.push_back(std::move(x));
    m->set_mtime(vesk::real_clock::now());
    con(osd)->send_message2(m);
  }
  // Whether a reply to tid arrives within d.
  bool replied_within(std::uint64_t tid, std::chrono::milliseconds d) {
    std::unique_lock l(col->lock);
    // Looks through everything collected so far, so a reply that came before the call counts at
    // once, and it stays in the list. A false answer costs the whole of d, which is why the tests
    // that expect silence pass 300ms.
    return col->cv.wait_for(l, d, [&] {
      for (auto& m : col->replies) {
        if (m->get_tid() == tid) return true;
      }
      return false;
    });
  }
  // A failed command is recorded but does not end the test, as EXPECT_EQ does not return.
  int must(const std::string& cmd) {
    const int r = command(cmd);
    EXPECT_EQ(r, 0) << cmd;
    return r;
  }
  std::string pgid_of(const std::string& name) {
    pg_t raw;
    primary_of(name, &raw);
    const pg_t pg = map.raw_pg_to_pg(raw);
    // The pool is decimal and the seed hexadecimal: pool 5 with seed 26 gives "5.1a".
    return fmt::format("{}.{:x}", pg.pool(), pg.ps());
  }
  static OSDOp read_op() { return OSDOp(VESK_OSD_OP_READ); }
  // A name no other run of a test in this process used.
  static std::string unique(std::string_view what) {
    // The pid separates processes and the counter separates calls within one, so a repeated test
    // does not meet the pool its last run made. In process 4242 the first call with "hooks" gives
    // "hooks-4242-1".
    static std::atomic<int> n{0};
    return fmt::format("{}-{}-{}", what, ::getpid(), ++n);
  }

  std::unique_ptr<Extra> extra;
};

TEST_F(ClusterHooks, HeldRepliesGoOutOnRelease) {
  const int p = primary_of("held");
  ASSERT_GE(p, 0);
  // Only one object's replies wait; another's on the same OSD pass.
  std::string other;
  // Tries free0, free1 and so on until a name lands on the same primary; a name on another OSD
  // would prove nothing about the hold being limited to one object.
  for (int i = 0; other.empty(); ++i) {
    if (primary_of(fmt::format("free{}", i)) == p) other = fmt::format("free{}", i);
  }
  // Doubled braces are fmt's escape for a single one, so for OSD 0 this sends {"prefix":"test hold
  // replies","osd":0,"oid":"held"}.
  must(fmt::format(R"({{"prefix":"test hold replies","osd":{},"oid":"held"}})", p));
  send_to(p, "held", ops(op_with(VESK_OSD_OP_WRITEFULL, "a")), 1, VESK_OSD_FLAG_WRITE);
  send_to(p, other, ops(op_with(VESK_OSD_OP_WRITEFULL, "b")), 2, VESK_OSD_FLAG_WRITE);
  // Waiting for the later request first shows that the OSD is answering, so the silence on request
  // 1 comes from the hold and not from a slow start.
  EXPECT_TRUE(replied_within(2, deadline));
  EXPECT_FALSE(replied_within(1, 300ms));
  // Then every reply of the OSD.
  must(fmt::format(R"({{"prefix":"test hold replies","osd":{}}})", p));
  send_to(p, other, ops(read_op()), 3, VESK_OSD_FLAG_READ);
  EXPECT_FALSE(replied_within(3, 300ms));
  must(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", p));
  EXPECT_TRUE(replied_within(1, deadline));
  EXPECT_TRUE(replied_within(3, deadline));
  // Released in the order held, each once.
  std::scoped_lock l(col->lock);
  std::vector<std::uint64_t> order;
  for (auto& m : col->replies) order.push_back(m->get_tid());
  // Request 2 leads because it was never held. Comparing the whole list also catches a reply sent
  // twice.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1, 3}));
  EXPECT_EQ(command(R"({"prefix":"test hold replies","osd":99})"), -ENOENT);
}

TEST_F(ClusterHooks, DroppedConnectionsOfOneClient) {
  const int p = primary_of("x");
  send_to(p, "x", ops(op_with(VESK_OSD_OP_WRITEFULL, "x")), 1, VESK_OSD_FLAG_WRITE);
  ASSERT_TRUE(replied_within(1, deadline));
  // Keeps a reference of its own, to be compared with the reported resets and to stay valid once
  // the entry in cons is erased.
  ConnectionRef c = con(p);
  // Another client's id closes nothing of ours.
  must(fmt::format(R"({{"prefix":"test drop connections","osd":{},"global_id":{}}})", p,
                   monc->get_global_id() + 100000));
  send_to(p, "x", ops(read_op()), 2, VESK_OSD_FLAG_READ);
  ASSERT_TRUE(replied_within(2, deadline));
  must(fmt::format(R"({{"prefix":"test drop connections","osd":{},"global_id":{}}})", p,
                   monc->get_global_id()));
  EXPECT_TRUE(col->wait([&] {
    for (auto& r : col->resets) {
      if (r == c) return true;
    }
    return false;
  }));
  // The map did not change; a new connection is served.
  cons.erase(p);
  send_to(p, "x", ops(read_op()), 3, VESK_OSD_FLAG_READ);
  EXPECT_TRUE(replied_within(3, deadline));
}

TEST_F(ClusterHooks, NextEagainAndNextRedirectAnswerOnce) {
  const int p = primary_of("e");
  must(R"({"prefix":"test next eagain","oid":"e"})");
  send_to(p, "e", ops(op_with(VESK_OSD_OP_WRITEFULL, "v")), 1, VESK_OSD_FLAG_WRITE);
  auto r1 = reply(1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->get_result(), -EAGAIN);
  must(fmt::format(R"({{"prefix":"test next redirect","oid":"e","pool":{},"key":"k","nspace":"n"}})",
                   pool));
  send_to(p, "e", ops(op_with(VESK_OSD_OP_WRITEFULL, "v")), 2, VESK_OSD_FLAG_WRITE);
  auto r2 = reply(2);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->is_redirect_reply());
  EXPECT_EQ(r2->redirect_locator.pool, pool);
  EXPECT_EQ(r2->redirect_locator.key, "k");
  EXPECT_EQ(r2->redirect_locator.name_space, "n");
  // Neither ran the write; the next request runs.
  send_to(p, "e", ops(op_with(VESK_OSD_OP_STAT)), 3, VESK_OSD_FLAG_READ);
  // The pool is new and nothing else writes this object, so finding it absent proves that both
  // intercepted writes left no trace.
  EXPECT_EQ(reply(3)->get_result(), -ENOENT);
}

TEST_F(ClusterHooks, FailedUpdateMetaCalls) {
  const int p = primary_of("meta");
  must(R"({"prefix":"test fail update_meta","count":2})");
  // The failures come before the method looks at its input.
  vesk::buffer::list junk;
  junk.append(std::string_view("junk"));
  // With a count of 2, calls 1 and 2 get -ECANCELED. Call 3 reaches the method, which rejects the
  // junk with -EINVAL, so the count is used up exactly.
  for (std::uint64_t tid = 1; tid <= 3; ++tid) {
    send_to(p, "meta", ops(call_op("fifo", "update_meta", junk)), tid, VESK_OSD_FLAG_WRITE);
    auto r = reply(tid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_result(), tid <= 2 ? -ECANCELED : -EINVAL) << "call " << tid;
  }
  EXPECT_NE(command(R"({"prefix":"test fail update_meta"})"), 0);
}

TEST_F(ClusterHooks, BackoffParksAGroupUntilUnblocked) {
  const int p = primary_of("b");
  // A connection first, so that the block reaches this client at once.
  send_to(p, "b", ops(op_with(VESK_OSD_OP_WRITEFULL, "1")), 1, VESK_OSD_FLAG_WRITE);
  ASSERT_TRUE(replied_within(1, deadline));
  const std::string pgid = pgid_of("b");
  must(fmt::format(R"({{"prefix":"test backoff block","osd":{},"pgid":"{}"}})", p, pgid));
  ASSERT_TRUE(extra->wait([&] { return !extra->backoffs.empty(); }));
  std::uint64_t id = 0;
  {
    std::scoped_lock l(extra->lock);
    auto& b = *extra->backoffs.at(0);
    EXPECT_EQ(b.op, VESK_OSD_BACKOFF_OP_BLOCK);
    EXPECT_EQ(fmt::format("{}.{:x}", b.pgid.pool(), b.pgid.ps()), pgid);
    // The range runs from the lowest object to the highest, so the block covers the whole group
    // and not just "b".
    EXPECT_TRUE(b.begin.is_min());
    EXPECT_TRUE(b.end.is_max());
    id = b.id;
  }
  send_to(p, "b", ops(op_with(VESK_OSD_OP_APPEND, "2")), 2, VESK_OSD_FLAG_WRITE);
  EXPECT_FALSE(replied_within(2, 300ms));
  must(fmt::format(R"({{"prefix":"test backoff unblock","osd":{}}})", p));
  ASSERT_TRUE(extra->wait([&] { return extra->backoffs.size() >= 2; }));
  {
    std::scoped_lock l(extra->lock);
    EXPECT_EQ(extra->backoffs[1]->op, VESK_OSD_BACKOFF_OP_UNBLOCK);
    // The unblock has to carry the id of the block it lifts; that is how a client matches the two.
    EXPECT_EQ(extra->backoffs[1]->id, id);
  }
  // The append is not sent again here, so this reply comes from the request that the OSD had
  // parked.
  ASSERT_TRUE(replied_within(2, deadline));
  send_to(p, "b", ops(read_op()), 3, VESK_OSD_FLAG_READ);
  auto r = reply(3);
  ASSERT_TRUE(r);
  std::vector<OSDOp> out;
  r->claim_ops(out);
  // "1" from the first write and "2" from the parked append; an append that ran twice would give
  // "122".
  EXPECT_EQ(out.at(0).outdata.to_str(), "12");
  EXPECT_EQ(command(R"({"prefix":"test backoff block","osd":0,"pgid":"nonsense"})"), -EINVAL);
}

TEST_F(ClusterHooks, ActingReplicasServeBalancedAndLocalizedReads) {
  const int p = primary_of("r");
  send_to(p, "r", ops(op_with(VESK_OSD_OP_WRITEFULL, "replicated")), 1, VESK_OSD_FLAG_WRITE);
  ASSERT_TRUE(replied_within(1, deadline));
  pg_t raw;
  primary_of("r", &raw);
  std::vector<int> acting;
  map.pg_to_up_acting_osds(map.raw_pg_to_pg(raw), nullptr, nullptr, &acting, nullptr);
  ASSERT_GE(acting.size(), 2u) << "needs a pool of at least two OSDs";
  // Incremented before use, so the reads start at 11, clear of the write's 1. Each read needs its
  // own tid because replies are looked up by it.
  std::uint64_t tid = 10;
  for (int osd : acting) {
    for (int flag : {VESK_OSD_FLAG_BALANCE_READS, VESK_OSD_FLAG_LOCALIZE_READS}) {
      SCOPED_TRACE(fmt::format("osd.{} flag {:#x}", osd, flag));
      send_to(osd, "r", ops(read_op()), ++tid, VESK_OSD_FLAG_READ | flag);
      auto r = reply(tid);
      ASSERT_TRUE(r);
      std::vector<OSDOp> out;
      r->claim_ops(out);
      EXPECT_EQ(out.at(0).outdata.to_str(), "replicated");
    }
  }
}

TEST_F(ClusterHooks, RequestFromAnOlderEpochBringsTheMissingEpochs) {
  const std::uint32_t now = map.get_epoch();
  // Epoch now - 1 must be a real one: at epoch 1 it would be 0, which send_to takes to mean the
  // current map's epoch.
  ASSERT_GE(now, 2u);
  const int p = primary_of("old");
  send_to(p, "old", ops(op_with(VESK_OSD_OP_STAT)), 1, VESK_OSD_FLAG_READ, now - 1);
  ASSERT_TRUE(replied_within(1, deadline));
  std::scoped_lock l(col->lock);
  boost::intrusive_ptr<MOSDMap> from_osd;
  for (auto& m : col->maps) {
    // The monitor's maps can land in the same list, so the sender's connection picks out the one
    // that the OSD sent.
    if (m->get_connection() == con(p)) from_osd = m;
  }
  ASSERT_TRUE(from_osd) << "no map from the OSD";
  EXPECT_EQ(from_osd->fsid, monc->get_fsid());
  // A client at epoch 6 when the map is at 7 lacks just 7, so the message must start there. It may
  // end later if the map has moved on meanwhile.
  EXPECT_EQ(from_osd->get_first(), now);
  EXPECT_GE(from_osd->get_last(), now);
  EXPECT_TRUE(from_osd->incremental_maps.contains(now));
}

TEST_F(ClusterHooks, ListWatchersAndPings) {
  const int p = primary_of("w");
  // No answer to the ping is checked; what counts is that requests sent after it on this
  // connection are still served.
  con(p)->send_message2(vesk::make_message<MPing>());
  send_to(p, "w", ops(OSDOp(VESK_OSD_OP_LIST_WATCHERS)), 1, VESK_OSD_FLAG_READ);
  EXPECT_EQ(reply(1)->get_result(), -ENOENT);
  send_to(p, "w", ops(op_with(VESK_OSD_OP_WRITEFULL, "w")), 2, VESK_OSD_FLAG_WRITE);
  ASSERT_TRUE(replied_within(2, deadline));
  send_to(p, "w", ops(OSDOp(VESK_OSD_OP_LIST_WATCHERS)), 3, VESK_OSD_FLAG_READ);
  auto r = reply(3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_result(), 0);
  std::vector<OSDOp> out;
  r->claim_ops(out);
  obj_list_watch_response_t w;
  // A leftover entry put in on purpose: decoding an empty list has to clear it, not merely add
  // nothing.
  w.entries.emplace_back();
  auto it = out.at(0).outdata.cbegin();
  w.decode(it);
  EXPECT_TRUE(w.entries.empty());
  EXPECT_TRUE(it.end());
}

TEST_F(ClusterHooks, MonitorWithholdsRepliesUntilReleased) {
  must(R"({"prefix":"test mon hold replies"})");
  const std::string name = unique("withheld");
  monc->send_mon_message(vesk::make_message<MPoolOp>(monc->get_fsid(), 77, 0, name, POOL_OP_CREATE, 0));
  // Silence cannot be waited for, so the test gives a reply time to arrive and then looks.
  std::this_thread::sleep_for(300ms);
  {
    std::scoped_lock l(col->lock);
    for (auto& r : col->pool_replies) EXPECT_NE(r->get_tid(), 77u);
  }
  must(R"({"prefix":"test mon release replies"})");
  EXPECT_TRUE(col->wait([&] {
    for (auto& r : col->pool_replies) {
      // A reply with an error code keeps the predicate false, so the wait runs out and the test
      // fails.
      if (r->get_tid() == 77) return r->reply_code == 0;
    }
    return false;
  }));
}

TEST_F(ClusterHooks, ResentPoolOperationAfterADroppedSessionSucceedsOnce) {
  const std::string name = unique("resent");
  auto create = [&] {
    monc->send_mon_message(vesk::make_message<MPoolOp>(monc->get_fsid(), 88, 0, name, POOL_OP_CREATE, 0));
  };
  // Takes no lock itself; callers use it inside a wait on col or while holding col->lock.
  auto replies = [&] {
    std::vector<boost::intrusive_ptr<MPoolOpReply>> v;
    for (auto& r : col->pool_replies) {
      if (r->get_tid() == 88) v.push_back(r);
    }
    return v;
  };
  create();
  ASSERT_TRUE(col->wait([&] { return replies().size() == 1; }));
  const auto first = [&] {
    std::scoped_lock l(col->lock);
    return replies()[0];
  }();
  ASSERT_EQ(first->reply_code, 0);
  // Read before the session is dropped, so that the reconnect cannot slip by uncounted.
  const int connects = [&] {
    std::scoped_lock l(extra->lock);
    return extra->mon_connects;
  }();
  // The monitor drops our session; the client comes back and resends.
  must(fmt::format(R"({{"prefix":"test drop session","global_id":{}}})", monc->get_global_id()));
  ASSERT_TRUE(extra->wait([&] { return extra->mon_connects > connects; }));
  create();
  ASSERT_TRUE(col->wait([&] { return replies().size() == 2; }));
  std::scoped_lock l(col->lock);
  const auto second = replies()[1];
  EXPECT_EQ(second->reply_code, 0);
  // The same epoch in both replies shows that the resend got the first result again and did not
  // change the map a second time.
  EXPECT_EQ(second->epoch, first->epoch);
}

// A second client of the cluster, set up and torn down by hand.
struct LateClient : ClusterTest {
  using ClusterTest::SetUp;
  using ClusterTest::TearDown;
  // gtest's Test leaves this pure virtual; without a body the struct could not be created by hand.
  void TestBody() override {}
};

TEST_F(ClusterHooks, FirstMapOfANewClientWaits) {
  must(R"({"prefix":"test delay first map","ms":600})");
  LateClient late;
  const auto start = std::chrono::steady_clock::now();
  late.SetUp();
  const auto took = std::chrono::steady_clock::now() - start;
  late.TearDown();
  // The delay is 600 ms; asking for 500 leaves slack for timing while still ruling out a map sent
  // at once.
  EXPECT_GE(took, 500ms);
}

}  // namespace
