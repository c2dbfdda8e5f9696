// The engine against our cluster daemon through the real messenger: the
// object operations, replica reads, timeouts, cancellation, connection drops,
// many threads at once and shutdown with work in flight.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo_types.h"
#include "common/perf_counters.h"
#include "include/encoding.h"
#include "test/osdc/engine_client.h"

namespace {

namespace bs = boost::system;
namespace f = talvo::cls::fifo;
using vesk::buffer::list;
using vesk::test::EngineClient;
using vesk::test::op_result;

// The kernel lists one directory per live thread under /proc/self/task. Entries starting with a
// dot are "." and "..", so they are not counted. If the directory cannot be opened the result is
// 0, since n is never raised.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A thread just joined can still be listed for a moment: the least count
// seen over 100 ms.
int settled_thread_count() {
  // The minimum matters because an exited thread can push the count up for a moment. A baseline
  // taken too high would make the exact comparison at the end of the shutdown test fail. The 50
  // sleeps of 2 ms make up the 100 ms.
  int n = thread_count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = std::min(n, thread_count());
  }
  return n;
}

// Takes a positive errno. Two error codes are equal when both value and category match, so a
// comparison with this result also proves that the error came in the OSD category. Comparing with
// a bs::errc value instead tests the mapping to the portable condition.
bs::error_code osd_err(int e) { return {e, osd_category()}; }

// A completion may run before the engine has finished the op's bookkeeping
// (it is deferred while the engine still holds the op): counters are read
// once they settle.
template <class Pred>
bool eventually(Pred pred) {
  // The predicate is tested before the clock, so a condition that already holds returns at once,
  // and one that turns true during the last sleep is still seen. Predicates here run many times
  // and must have no side effects.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives each test its own client and pool. gtest runs TearDown even when SetUp skips, so a null c
// there means either that no cluster was found or that the test destroyed its client itself.
class ObjecterCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineClient::have_cluster()) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
    // A sanitizer may start a thread of its own when the process first makes
    // one; made and joined here, it is counted before as well as after.
    std::thread([] {}).join();
    // Taken before the client exists, so that its threads are not part of the baseline.
    threads_before = settled_thread_count();
    c = std::make_unique<EngineClient>(settings());
    // The process id keeps parallel runs apart and the test name keeps tests of one process apart,
    // so that no test sees objects written by another.
    pool_name = fmt::format("osdc-{}-{}", ::getpid(),
                            testing::UnitTest::GetInstance()->current_test_info()->name());
    c->pool = c->create_pool(pool_name);
  }
  void TearDown() override {
    if (!c) return;
    // Cleanup commands go first, so that held replies are released before the pool is deleted.
    // Their results are ignored, because a test may already have released the hold itself. The
    // pool is deleted only while the engine is still initialized.
    for (auto& cmd : cleanup) c->command(cmd);
    if (c->engine->initialized) c->delete_pool(pool_name);
    c.reset();
  }
  // Extra configuration for the client. SetUp calls it rather than a constructor, so the override
  // of a derived fixture is in place by then.
  virtual std::vector<std::pair<std::string, std::string>> settings() { return {}; }

  // Holds the replies of oid's primary for oid; false when the daemon lacks
  // the hook. The hold is released when the test ends.
  bool hold(const std::string& oid, int* osd_out = nullptr) {
    // The hold is placed on the OSD that is primary for oid now. The doubled braces in the format
    // strings are fmt's escape for the literal braces of the JSON.
    const int osd = c->primary_of(oid);
    std::string rs;
    const int r = c->command(
        fmt::format(R"({{"prefix":"test hold replies","osd":{},"oid":"{}"}})", osd, oid), &rs);
    // Only -EINVAL counts as a missing hook and lets the caller skip. Another error is recorded as
    // a failure, yet the release is still queued and true is returned.
    if (r == -EINVAL) return false;
    EXPECT_EQ(r, 0) << rs;
    cleanup.push_back(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", osd));
    if (osd_out) *osd_out = osd;
    return true;
  }
  // Names the OSD but no object, unlike the hold. The queued cleanup entry stays, so TearDown
  // sends the release once more.
  void release(int osd) {
    EXPECT_EQ(c->command(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", osd)), 0);
  }

  std::unique_ptr<EngineClient> c;
  std::string pool_name;
  std::vector<std::string> cleanup;
  int threads_before = 0;
};

TEST_F(ObjecterCluster, WriteReadStatRemove) {
  auto w = c->write("obj", EngineClient::write_op("hello, world"));
  EXPECT_FALSE(w.ec) << w.ec.message();
  EXPECT_TRUE(w.on_io_thread) << "completions run on the caller's executor";

  list out, whole;
  // Starts at a value the test does not expect, so that the 0 checked below proves the handler
  // stored a result. With a single read op in the request, the op's own buffer and the whole reply
  // hold the same bytes.
  int rval = -1;
  auto r = c->read("obj", EngineClient::read_op(0, 12, &out, &rval), &whole);
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_TRUE(r.on_io_thread);
  EXPECT_EQ(out.to_str(), "hello, world");
  EXPECT_EQ(whole.to_str(), "hello, world");
  EXPECT_EQ(rval, 0);

  // A caller's buffer of exactly the reply's length receives the bytes in place.
  list presized;
  presized.append(std::string(5, 'x'));
  // The address is compared after the read: equal content alone would not show that the bytes were
  // received in place. Offset 7 with length 5 selects "world" from "hello, world".
  const char* mem = presized.c_str();
  r = c->read("obj", EngineClient::read_op(7, 5), &presized);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(presized.to_str(), "world");
  EXPECT_EQ(presized.c_str(), mem);

  std::uint64_t size = 0;
  vesk::real_clock::time_point mtime{};
  bs::error_code stat_ec;
  ObjectOperation st;
  st.stat(&size, &mtime, &stat_ec);
  r = c->read("obj", std::move(st));
  EXPECT_FALSE(r.ec);
  EXPECT_FALSE(stat_ec);
  EXPECT_EQ(size, 12u);
  EXPECT_GT(mtime.time_since_epoch().count(), 0);

  ObjectOperation rm;
  rm.add_op(VESK_OSD_OP_DELETE);
  EXPECT_FALSE(c->write("obj", std::move(rm)).ec);

  // The same stat is sent again after the delete. The failure must show in both places: in the
  // result of the whole request and in the op's own stat_ec, which held success from the first
  // stat.
  ObjectOperation st2;
  st2.stat(&size, &mtime, &stat_ec);
  r = c->read("obj", std::move(st2));
  EXPECT_EQ(r.ec, osd_err(ENOENT));
  EXPECT_EQ(r.ec, bs::errc::no_such_file_or_directory);
  EXPECT_EQ(stat_ec, osd_err(ENOENT));
}

TEST_F(ObjecterCluster, CompareExtentReportsMismatchOffset) {
  ASSERT_FALSE(c->write("cmp", EngineClient::write_op("abcdef")).ec);
  // A mismatch is reported as -(4095 + offset). "abXdef" differs from the stored "abcdef" at index
  // 2, giving -4097, and "Xbcdef" differs at index 0, giving -4095. The expected offset is -rval -
  // 4095 in each row: 4097 - 4095 = 2, 4095 - 4095 = 0, and for a match 0 - 4095, which wraps
  // round in the unsigned type. A caller must therefore look at rval before using the offset.
  struct row {
    std::string want;
    int rval;
    std::size_t mismatch;
  };
  for (const row& t : {row{"abXdef", -(4095 + 2), 2}, row{"Xbcdef", -4095, 0},
                       row{"abcdef", 0, static_cast<std::size_t>(-4095)}}) {
    ObjectOperation op;
    OSDOp& o = op.add_op(VESK_OSD_OP_CMPEXT);
    o.op.extent.offset = 0;
    o.op.extent.length = t.want.size();
    o.indata.append(t.want);
    // The starting values 1 and 12345 occur in no row, so a handler that leaves rval or s unset is
    // caught.
    int rval = 1;
    bs::error_code ec;
    std::size_t s = 12345;
    op.set_handler(ObjectOperation::CB_ObjectOperation_cmpext{&rval, &ec, &s});
    auto r = c->read("cmp", std::move(op));
    EXPECT_EQ(rval, t.rval) << t.want;
    EXPECT_EQ(s, t.mismatch) << t.want;
    if (t.rval < 0) {
      // The encoded value travels unchanged as the error of the request, so for the first row the
      // code is 4097 in the OSD category and not an ordinary errno.
      EXPECT_EQ(r.ec, osd_err(-t.rval)) << t.want;
      EXPECT_EQ(ec, osd_err(-t.rval)) << t.want;
    } else {
      EXPECT_FALSE(r.ec);
    }
  }
}

TEST_F(ObjecterCluster, ClassCallRoundTrip) {
  f::op::create_meta cm;
  cm.id = "q";
  cm.max_part_size = 1 << 20;
  cm.max_entry_size = 1 << 10;
  list in;
  cm.encode(in);
  ObjectOperation w;
  // The callbacks in this test write to locals by reference. That works because write and read
  // return the finished result, so the locals outlive the callbacks.
  int create_r = 1;
  w.add_call(VESK_OSD_OP_CALL, "fifo", "create_meta", in,
             [&](bs::error_code, int r, const list&) { create_r = r; });
  auto wr = c->write("meta", std::move(w));
  ASSERT_FALSE(wr.ec) << wr.ec.message();
  EXPECT_EQ(create_r, 0);

  list gin;
  f::op::get_meta{}.encode(gin);
  ObjectOperation rd;
  f::op::get_meta_reply reply;
  bs::error_code call_ec;
  // This callback has two parameters, without the int that the create_meta callback receives. The
  // reply is decoded inside it, and the id and the part size of 1 << 20 must come back as they
  // were sent, which shows that encoding, the stored metadata and decoding agree.
  rd.add_call(VESK_OSD_OP_CALL, "fifo", "get_meta", gin,
              [&](bs::error_code ec, const list& bl) {
                call_ec = ec;
                auto p = bl.cbegin();
                reply.decode(p);
              });
  auto rr = c->read("meta", std::move(rd));
  ASSERT_FALSE(rr.ec) << rr.ec.message();
  EXPECT_FALSE(call_ec);
  EXPECT_EQ(reply.info.id, "q");
  EXPECT_EQ(reply.info.params.max_part_size, 1u << 20);

  // A method the class lacks fails the call with the OSD's answer.
  ObjectOperation bad;
  bad.add_call(VESK_OSD_OP_CALL, "fifo", "no_such_method", {},
               [](bs::error_code, int, const list&) {});
  auto br = c->read("meta", std::move(bad));
  // Only failure and category are checked, so the test does not depend on which errno the OSD
  // picks.
  EXPECT_TRUE(br.ec);
  EXPECT_EQ(br.ec.category(), osd_category());
}

TEST_F(ObjecterCluster, BalancedAndLocalizedReadsComplete) {
  ASSERT_FALSE(c->write("rep", EngineClient::write_op("replicated")).ec);
  for (int flag : {VESK_OSD_FLAG_BALANCE_READS, VESK_OSD_FLAG_LOCALIZE_READS}) {
    // Several reads, so that the random choice reaches the replicas too.
    for (int i = 0; i < 8; ++i) {
      list out;
      // The flag goes to the engine with each read. The checks cover the result and the bytes, not
      // which OSD answered, so they hold wherever a read is sent.
      auto r = c->read("rep", EngineClient::read_op(0, 10, &out), nullptr, flag);
      EXPECT_FALSE(r.ec) << "flag " << flag << ": " << r.ec.message();
      EXPECT_EQ(out.to_str(), "replicated");
    }
  }
}

TEST_F(ObjecterCluster, EagainAndRedirectAreFollowed) {
  std::string rs;
  // Armed before the write because the hook acts on the next request for this object. The write
  // must then succeed without the caller seeing EAGAIN, and the read back shows that its data was
  // stored.
  int r = c->command(R"({"prefix":"test next eagain","oid":"again"})", &rs);
  if (r == -EINVAL) GTEST_SKIP() << "daemon lacks the eagain hook";
  ASSERT_EQ(r, 0) << rs;
  auto w = c->write("again", EngineClient::write_op("after eagain"));
  EXPECT_FALSE(w.ec) << w.ec.message();
  list out;
  EXPECT_FALSE(c->read("again", EngineClient::read_op(0, 12, &out)).ec);
  EXPECT_EQ(out.to_str(), "after eagain");

  // A redirect to another pool: the write lands there, not in ours.
  const std::string other = pool_name + "-redirect";
  const std::int64_t other_id = c->create_pool(other);
  r = c->command(fmt::format(R"({{"prefix":"test next redirect","oid":"moved","pool":{}}})", other_id),
                 &rs);
  ASSERT_EQ(r, 0) << rs;
  w = c->write("moved", EngineClient::write_op("redirected"));
  EXPECT_FALSE(w.ec) << w.ec.message();
  list there;
  // Names the target pool explicitly, so the read finds the object directly where the redirected
  // write should have put it.
  EXPECT_FALSE(c->read("moved", EngineClient::read_op(0, 10, &there), nullptr, 0, other_id).ec);
  EXPECT_EQ(there.to_str(), "redirected");
  std::uint64_t size = 0;
  ObjectOperation st;
  st.stat(&size, nullptr, nullptr);
  EXPECT_EQ(c->read("moved", std::move(st)).ec, osd_err(ENOENT)) << "nothing in the original pool";
  // TearDown deletes only pool_name, so the second pool is removed here.
  c->delete_pool(other);
}

// Same fixture with an operation timeout of one second, so that an unanswered request ends by
// itself.
class ObjecterClusterTimeout : public ObjecterCluster {
  std::vector<std::pair<std::string, std::string>> settings() override {
    return {{"talvo_osd_op_timeout", "1"}};
  }
};

TEST_F(ObjecterClusterTimeout, HeldReplyTimesOutWith110) {
  // Written before the hold is placed, since otherwise the reply to this write would be held as
  // well.
  ASSERT_FALSE(c->write("slow", EngineClient::write_op("x")).ec);
  if (!hold("slow")) GTEST_SKIP() << "daemon lacks the hold hook";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c->read("slow", EngineClient::read_op(0, 1));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.ec, osd_err(ETIMEDOUT));
  EXPECT_EQ(r.ec, bs::errc::timed_out);
  // The bound is a little under the configured second to leave room for timer granularity, while
  // still catching a request that fails at once.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_TRUE(r.on_io_thread);
  // A timed-out op must give back what it occupied: its place among the ops in flight and its
  // share of the op throttle. Anything left there would count against later requests.
  EXPECT_TRUE(eventually([&] { return c->engine->get_inflight_ops() == 0; }));
  EXPECT_TRUE(eventually([&] { return c->engine->get_op_throttle_ops().get_current() == 0; }));
}

TEST_F(ObjecterCluster, CancelCompletesExactlyOnce) {
  int osd = -1;
  ASSERT_FALSE(c->write("cancel", EngineClient::write_op("x")).ec);
  if (!hold("cancel", &osd)) GTEST_SKIP() << "daemon lacks the hold hook";
  std::atomic<int> calls{0};
  auto p = std::make_shared<std::promise<op_result>>();
  auto fut = p->get_future();
  ObjectOperation op = EngineClient::write_op("y");
  // Built by hand instead of through submit_write because op_submit stores the tid that op_cancel
  // needs. The op is handed over to the engine, and the test does not touch the pointer after
  // submitting it.
  auto* o = new Objecter::Op(object_t("cancel"), object_locator_t(c->pool), std::move(op.ops),
                             VESK_OSD_FLAG_WRITE,
                             Objecter::Op::OnFinish(Objecter::OpCompletion::make(
                                 c->ioc.get_executor(), [&, p](bs::error_code ec) {
                                   ++calls;
                                   p->set_value(op_result{ec, true});
                                 })),
                             nullptr);
  std::uint64_t tid = 0;
  c->engine->op_submit(o, &tid);
  ASSERT_NE(tid, 0u);
  // The held reply keeps the op in flight until this point, so the cancel meets a live op instead
  // of racing with normal completion.
  EXPECT_EQ(c->engine->op_cancel(tid, -ECANCELED), 0);
  EXPECT_EQ(EngineClient::wait(fut).ec, osd_err(ECANCELED));
  // A second cancel finds nothing; the held reply, once released, is a stray.
  EXPECT_EQ(c->engine->op_cancel(tid, -ECANCELED), 0);
  release(osd);
  // Gives the released reply time to arrive. If it completed the op again, calls would reach 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(eventually([&] { return c->engine->get_inflight_ops() == 0; }));
  // With no write left to cancel, the answer is the epoch value -1 and not a real map epoch.
  EXPECT_EQ(c->engine->op_cancel_writes(-ECANCELED), static_cast<epoch_t>(-1));
}

TEST_F(ObjecterCluster, DroppedConnectionResendsAndExecutesOnce) {
  int osd = -1;
  // Creates the object empty, so that its final size counts the appends: 1 if the append ran once,
  // 2 if the resend ran it again. A plain write at a fixed offset would hide a second run.
  ASSERT_FALSE(c->write("drop", EngineClient::write_op("")).ec);
  if (!hold("drop", &osd)) GTEST_SKIP() << "daemon lacks the hold hook";
  std::atomic<int> calls{0};
  auto p = std::make_shared<std::promise<op_result>>();
  auto fut = p->get_future();
  ObjectOperation app;
  OSDOp& a = app.add_op(VESK_OSD_OP_APPEND);
  a.op.extent.length = 1;
  a.indata.append(std::string_view("z"));
  c->engine->submit_write(object_t("drop"), object_locator_t(c->pool), std::move(app),
                          SnapContext(), vesk::real_clock::now(), 0,
                          Objecter::OpCompletion::make(c->ioc.get_executor(),
                                                       [&, p](bs::error_code ec) {
                                                         ++calls;
                                                         p->set_value(op_result{ec, true});
                                                       }));
  // Lets the append reach the OSD before the connection is cut. The later resend then meets an op
  // whose reply is held, which is the case that needs duplicate detection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string rs;
  const int r = c->command(fmt::format(R"({{"prefix":"test drop connections","osd":{},"global_id":{}}})",
                                       osd, c->global_id()),
                           &rs);
  if (r == -EINVAL) GTEST_SKIP() << "daemon lacks the drop hook";
  ASSERT_EQ(r, 0) << rs;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release(osd);
  auto res = EngineClient::wait(fut);
  EXPECT_FALSE(res.ec) << res.ec.message();
  EXPECT_GE(c->engine->logger->get(l_osdc_op_resend), 1u) << "the reset resent the append";
  // The first opening of a session also counts, so a value of 2 means at least one reopening.
  EXPECT_GE(c->engine->logger->get(l_osdc_osd_session_open), 2u) << "the session was reopened";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls.load(), 1);

  std::uint64_t size = 0;
  ObjectOperation st;
  st.stat(&size, nullptr, nullptr);
  EXPECT_FALSE(c->read("drop", std::move(st)).ec);
  EXPECT_EQ(size, 1u) << "the resent append ran once";
}

TEST_F(ObjecterCluster, ThousandOpsFromSixteenThreads) {
  constexpr int threads = 16, per_thread = 63;  // 1008 operations
  std::atomic<int> done{0}, failed{0}, twice{0};
  // An atomic can be neither copied nor moved, so the vector holds pointers to them. There is one
  // counter per operation, to catch a completion that runs twice.
  std::vector<std::unique_ptr<std::atomic<int>>> seen;
  for (int i = 0; i < threads * per_thread; ++i) seen.push_back(std::make_unique<std::atomic<int>>(0));
  std::promise<void> all;
  auto all_f = all.get_future();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Numbers the operations 0 to 1007 without overlap: thread 2 with i = 5 gives 2 * 63 + 5 =
        // 131. Taken modulo 97 that writes to many-34, so each object gets 10 or 11 writes, and
        // different threads meet on the same objects.
        const int n = t * per_thread + i;
        ObjectOperation op = EngineClient::write_op(fmt::format("v{}", n));
        c->engine->submit_write(
            object_t(fmt::format("many-{}", n % 97)), object_locator_t(c->pool), std::move(op),
            SnapContext(), vesk::real_clock::now(), 0,
            Objecter::OpCompletion::make(c->ioc.get_executor(), [&, n](bs::error_code ec) {
              if (ec) ++failed;
              if (seen[n]->fetch_add(1) != 0) ++twice;
              // Raised after failed and twice, so those are up to date when the last completion
              // wakes the main thread. Failed operations count too, so errors do not turn into a
              // 60 second wait.
              if (++done == threads * per_thread) all.set_value();
            }));
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(all_f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << done.load();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(twice.load(), 0);
  EXPECT_TRUE(eventually([&] { return c->engine->get_inflight_ops() == 0; }));
  EXPECT_TRUE(eventually([&] { return c->engine->get_op_throttle_bytes().get_current() == 0; }));
}

// Writers keep going while two OSDs are marked down and up together, again
// and again, with no operation timeout: an OSD that the map shows up may
// still refuse connects until it listens again, and no write may wait long
// for it.
TEST_F(ObjecterCluster, WritesKeepFlowingWhileTwoOsdsFlip) {
  const int osds = c->engine->with_osdmap([](const OSDMap& m) { return m.get_max_osd(); });
  // OSDs 1 and 2 go down together, so a third one has to stay up to serve the writes.
  if (osds < 3) GTEST_SKIP() << "needs three OSDs";
  // With a timeout set, a stuck write would end with an error and the measured latency would no
  // longer show how long it was stuck.
  ASSERT_EQ(c->engine->get_osd_timeout_ns(), 0u);
  cleanup.push_back(R"({"prefix":"osd up","ids":[1,2]})");
  constexpr int writers = 12;
  constexpr auto give_up = std::chrono::seconds(30);
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::chrono::steady_clock::duration slowest{};  // guarded by lock
  std::string slowest_name;                       // guarded by lock
  std::atomic<int> done{0}, failed{0};

  std::vector<std::thread> ts;
  for (int w = 0; w < writers; ++w) {
    ts.emplace_back([&, w] {
      // Each writer has one write outstanding at a time and cycles through 8 objects of its own,
      // 96 over the 12 writers. The stop flag is read between writes, so a join can take as long
      // as the write in progress.
      for (int i = 0; !stop; ++i) {
        const std::string name = fmt::format("flip-{}-{}", w, i % 8);
        auto p = std::make_shared<std::promise<op_result>>();
        auto fu = p->get_future();
        const auto t0 = std::chrono::steady_clock::now();
        c->engine->submit_write(object_t(name), object_locator_t(c->pool),
                                EngineClient::write_op(fmt::format("{}", i)), SnapContext(),
                                vesk::real_clock::now(), 0, c->completion(p));
        const bool ready = fu.wait_for(give_up) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - t0;
        {
          // The time is recorded before the check for give_up, so a write that never finishes
          // enters slowest with at least 30 s and breaks the 5 s limit below.
          std::scoped_lock l(lock);
          if (took > slowest) {
            slowest = took;
            slowest_name = fmt::format("write {} of writer {} to {}", i, w, name);
          }
        }
        if (!ready) return;  // it waits for ever: recorded as the slowest
        if (fu.get().ec) ++failed;
        ++done;
      }
    });
  }
  // Ten rounds of 400 ms down and 900 ms up keep the map changing for at least 13 s under load.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(c->command(R"({"prefix":"osd down","ids":[1,2]})"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(c->command(R"({"prefix":"osd up","ids":[1,2]})"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  stop = true;
  for (auto& t : ts) t.join();
  // Read without the lock, which is fine here because the writers have been joined.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  EXPECT_LT(slowest, std::chrono::seconds(5)) << "slowest: " << slowest_name << ", " << ms << " ms";
  EXPECT_EQ(failed.load(), 0);
  // More than one finished write per writer on average, so the test cannot pass with writers that
  // stall after their first.
  EXPECT_GT(done.load(), writers);
}

TEST_F(ObjecterCluster, ShutdownWithOpsInFlightLeavesNoThread) {
  int osd = -1;
  ASSERT_FALSE(c->write("held", EngineClient::write_op("x")).ec);
  if (!hold("held", &osd)) GTEST_SKIP() << "daemon lacks the hold hook";
  std::vector<std::future<op_result>> futs;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<op_result>>();
    futs.push_back(p->get_future());
    // The local p ends with each loop pass, which leaves the completion as the owner of the
    // promise. Destroying the completion unrun breaks the promise, and that is what makes the
    // future ready and get() throw below.
    c->engine->read(object_t("held"), object_locator_t(c->pool), EngineClient::read_op(0, 1),
                    vesk::head, nullptr, 0, c->completion(p));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c->engine->shutdown();
  // Dropped, not completed: each completion is destroyed unrun, exactly once.
  for (auto& fu : futs) {
    ASSERT_EQ(fu.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(fu.get(), std::future_error);
  }
  EXPECT_EQ(c->engine->get_num_homeless_ops(), 0u);
  // Destroys the client before threads are counted. TearDown then returns early, so the test
  // releases the hold and deletes the pool itself.
  c.reset();
  // Release with a fresh client, then check that ours left nothing behind.
  {
    // Lives in its own scope so that its threads are gone too before the count below.
    EngineClient other;
    other.command(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", osd));
    other.delete_pool(pool_name);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(thread_count(), threads_before) << "the client's threads, 5 s after it was destroyed";
}

// The value of f, or nothing when it is not ready within the client's
// deadline.
template <typename T>
std::optional<T> within_deadline(std::future<T> f) {
  if (f.wait_for(EngineClient::deadline) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// An engine shut down and started again takes work of every kind: a write,
// a read, a watch, a notify that the watch acknowledges and an enumeration
// each complete, on the handlers of the second run.
TEST_F(ObjecterCluster, AnEngineStartedAgainCompletesEveryKindOfRequest) {
  Objecter* e = c->engine.get();
  // The order is shutdown, init, start. The requests below use the same engine object and the same
  // executor as before, so state left over from the first run would show up here.
  e->shutdown();
  e->init();
  e->start();
  const auto ex = c->ioc.get_executor();
  const object_t oid("again");
  const object_locator_t loc(c->pool);

  const auto w = c->write(oid.name, EngineClient::write_op("again"));
  EXPECT_FALSE(w.ec) << "the write: " << w.ec.message();
  list out;
  const auto r = c->read(oid.name, EngineClient::read_op(0, 5, &out));
  EXPECT_FALSE(r.ec) << "the read: " << r.ec.message();
  EXPECT_EQ(out.to_str(), "again");

  // A watch whose callback acknowledges every notify.
  Objecter::LingerOp* watch = e->linger_register(oid, loc, 0);
  // Set before linger_watch is sent, so that no notify can arrive without a handler. The object,
  // locator and cookie are captured by value because the callback runs later, outside this
  // statement. The acknowledgement carries the notify id first and then the watch's cookie, and is
  // sent as a read with no completion.
  watch->handle = [e, oid, loc, cookie = watch->get_cookie()](
                      bs::error_code ec, std::uint64_t notify_id, std::uint64_t, std::uint64_t,
                      list&&) {
    if (ec) return;
    ObjectOperation ack;
    OSDOp& a = ack.add_op(VESK_OSD_OP_NOTIFY_ACK);
    vesk::encode(notify_id, a.indata);
    vesk::encode(cookie, a.indata);
    vesk::encode(std::uint32_t{0}, a.indata);
    e->read(oid, loc, std::move(ack), vesk::head, nullptr, 0, nullptr);
  };
  ObjectOperation wop;
  OSDOp& wo = wop.add_op(VESK_OSD_OP_WATCH);
  wo.op.watch.cookie = watch->get_cookie();
  wo.op.watch.op = VESK_OSD_WATCH_OP_WATCH;
  auto watched = std::make_shared<std::promise<bs::error_code>>();
  auto reg = Objecter::LingerCompletion::make(
      ex, [watched](bs::error_code ec, list) { watched->set_value(ec); });
  list none;
  e->linger_watch(watch, wop, SnapContext(), vesk::real_clock::now(), none, std::move(reg),
                  nullptr);
  // std::move by itself moves nothing, so reg is empty only if the engine really took the
  // completion. One that is still set was left with the caller and would never run. The same check
  // is made for the notify.
  EXPECT_FALSE(reg) << "the engine refused the watch";
  // Waiting here puts the registration before the notify, which needs a registered watcher to
  // acknowledge it.
  const auto watch_ec = within_deadline(watched->get_future());
  ASSERT_TRUE(watch_ec) << "the watch's registration did not complete";
  EXPECT_FALSE(*watch_ec) << "the watch: " << watch_ec->message();

  Objecter::LingerOp* notify = e->linger_register(oid, loc, 0);
  auto notified = std::make_shared<std::promise<bs::error_code>>();
  {
    // The completion is stored under the op's watch_lock and before linger_notify is called, so it
    // is in place when the notify finishes.
    std::unique_lock l(notify->watch_lock);
    notify->on_notify_done = Objecter::LingerCompletion::make(
        ex, [notified](bs::error_code ec, list) { notified->set_value(ec); });
  }
  list in;
  vesk::encode(std::uint32_t{1}, in);
  vesk::encode(std::uint32_t{5000}, in);  // timeout, ms
  vesk::encode(std::uint32_t{0}, in);     // payload length
  ObjectOperation nop;
  OSDOp& n = nop.add_op(VESK_OSD_OP_NOTIFY);
  n.op.notify.cookie = notify->get_cookie();
  n.indata = in;
  // A notify reports twice: this promise is for its acceptance, and notified is for the end of the
  // notify, set through on_notify_done. Each has its own promise so that a failure tells which
  // step went missing.
  auto accepted = std::make_shared<std::promise<bs::error_code>>();
  auto ack = Objecter::LingerCompletion::make(
      ex, [accepted](bs::error_code ec, list) { accepted->set_value(ec); });
  e->linger_notify(notify, nop, vesk::head, in, std::move(ack), nullptr);
  EXPECT_FALSE(ack) << "the engine refused the notify";
  const auto accept_ec = within_deadline(accepted->get_future());
  const auto notify_ec = within_deadline(notified->get_future());
  ASSERT_TRUE(accept_ec) << "the notify was not accepted";
  EXPECT_FALSE(*accept_ec) << "the notify's acceptance: " << accept_ec->message();
  ASSERT_TRUE(notify_ec) << "the notify did not complete";
  EXPECT_FALSE(*notify_ec) << "the notify: " << notify_ec->message();
  // Both results are in by now, so cancelling cannot cut off the notify or the watch that answers
  // it.
  e->linger_cancel(notify);
  e->linger_cancel(watch);

  using listing = std::pair<bs::error_code, std::vector<std::string>>;
  auto listed = std::make_shared<std::promise<listing>>();
  // Lists the whole range from begin to end with a limit of 100 entries. The pool belongs to this
  // test and only "again" was written to it, so the list must hold exactly that name.
  e->enumerate_objects<neotalvo::Entry>(
      c->pool, "", e->enumerate_objects_begin(), e->enumerate_objects_end(), 100, {},
      [listed](bs::error_code ec, std::vector<neotalvo::Entry> v, hobject_t) {
        std::vector<std::string> names;
        for (auto& entry : v) names.push_back(entry.oid);
        listed->set_value({ec, std::move(names)});
      });
  const auto enumerated = within_deadline(listed->get_future());
  ASSERT_TRUE(enumerated) << "the enumeration did not complete";
  EXPECT_FALSE(enumerated->first) << "the enumeration: " << enumerated->first.message();
  EXPECT_EQ(enumerated->second, std::vector<std::string>{"again"});
}

}  // namespace
