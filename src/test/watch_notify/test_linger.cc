// The engine's linger operations without a network: a messenger whose
// connections record what is sent, a hand-built map, and replies and events
// fed to the dispatcher.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/vesk_context.h"
#include "include/encoding.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MWatchNotify.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"
#include "test/osdmap/map_builder.h"
#include "test/support/recording_messenger.h"
#include "test/support/within.h"

namespace bs = boost::system;
namespace be = boost::system::errc;
using vesk::buffer::list;
using LingerOp = Objecter::LingerOp;

namespace {

using vesk::test::RecordingMessenger;
using vesk::test::within_5s;

// One callback run as watch() records it, with the payload flattened to a string so that it can be
// compared after the buffer is gone. Entries are written on the io thread without a lock, so a
// test reads them only after drain(), whose promises order the two threads.
struct Delivery {
  bs::error_code ec;
  std::uint64_t notify_id, cookie, notifier;
  std::string payload;
};

class LingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    // The settings go in before the messenger, monitor client and engine are built from vct, so a
    // derived fixture has to fill them before it calls this SetUp.
    for (auto& [k, v] : settings) vct->_conf.set_val(k, v);
    // A single thread runs ioc, so whatever is posted there runs in the order it was posted;
    // drain() and hold_io() both rest on that.
    io = std::thread([this] { ioc.run(); });
    msgr = std::make_unique<RecordingMessenger>(vct);
    monc = std::make_unique<MonClient>(vct, ioc);
    engine = std::make_unique<Objecter>(vct, msgr.get(), monc.get(), ioc);
    engine->init();
    auto m = test_map::build_map(6, 2, 16);
    engine->start(m.get());
  }
  void TearDown() override {
    if (engine) {
      // Each entry of mine stands for one reference that linger_cancel gives back. A test that
      // cancels or puts such an op itself must clear mine, or the reference would be dropped
      // twice.
      for (auto* info : mine) engine->linger_cancel(info);
      // Some tests have already called shutdown(), and it must not run a second time for them.
      if (engine->initialized) engine->shutdown();
      drain();
      engine.reset();
    }
    // The work guard keeps ioc.run() from returning on an empty queue, so the join would wait
    // forever if the guard were still held. The monitor client is built on ioc and is freed only
    // once no handler can run any more.
    work.reset();
    io.join();
    monc.reset();
    msgr.reset();
    vct->put();
  }

  // Waits until the io_context, and the strand after it, ran what was
  // queued before (twice: a step may queue the next).
  void drain() {
    for (int round = 0; round < 2; ++round) {
      std::promise<void> p, q;
      boost::asio::post(ioc, [&] { p.set_value(); });
      ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(std::chrono::seconds(10)))
          << "the io_context ran what was queued";
      // The strand belongs to the engine, so once a test has destroyed the engine only the
      // io_context is left to wait for.
      if (!engine) continue;
      boost::asio::post(engine->watch_strand, [&] { q.set_value(); });
      ASSERT_EQ(std::future_status::ready, q.get_future().wait_for(std::chrono::seconds(10)))
          << "the watch strand ran what was queued";
    }
  }

  // Keeps the io thread busy until the returned promise is set.
  std::promise<void> hold_io() {
    std::promise<void> release;
    // The caller must keep the promise: destroying it also makes the shared state ready and frees
    // the thread early. The limit of 30 seconds keeps a forgotten release from blocking the join
    // in TearDown for good.
    boost::asio::post(ioc, [held = release.get_future().share()] {
      (void)held.wait_for(std::chrono::seconds(30));
    });
    return release;
  }

  // Registers a watch on oid whose callback records into seen; the
  // registration's result goes to *reg.
  LingerOp* watch(const std::string& oid, std::vector<Delivery>& seen,
                  std::promise<bs::error_code>* reg = nullptr) {
    LingerOp* info = engine->linger_register(object_t(oid), object_locator_t(1), 0);
    mine.push_back(info);
    // The callback is in place before linger_watch sends anything, so no event can find the op
    // without one.
    info->handle = [&seen](bs::error_code ec, std::uint64_t nid, std::uint64_t cookie,
                           std::uint64_t notifier, list&& bl) {
      seen.push_back({ec, nid, cookie, notifier, bl.to_str()});
    };
    ObjectOperation op;
    OSDOp& w = op.add_op(VESK_OSD_OP_WATCH);
    // The cookie is what events carry to name their watch, so it has to be the engine's own value
    // for info; event() is later called with the same one.
    w.op.watch.cookie = info->get_cookie();
    w.op.watch.op = VESK_OSD_WATCH_OP_WATCH;
    list none;
    auto c = Objecter::LingerCompletion::make(ioc.get_executor(),
                                              [reg](bs::error_code ec, list) {
                                                // A promise takes one value only, so a registration
                                                // that completed twice would throw std::future_error
                                                // on the io thread instead of passing unnoticed.
                                                if (reg) reg->set_value(ec);
                                              });
    engine->linger_watch(info, op, SnapContext(), vesk::real_clock::now(), none, std::move(c),
                         nullptr);
    // std::move by itself moves nothing; c is empty only if the engine really took the completion
    // out of it. AStoppedEngineLeavesTheRegistrationCompletionWithTheCaller checks the opposite
    // case.
    EXPECT_FALSE(c) << "the engine takes the completion";
    return info;
  }

  // Answers the last request on the newest connection with result r (and
  // out as the first op's output).
  void answer(int r, list out = {}) {
    // This picks whatever was sent last, so it fits only while no other request, such as a ping,
    // can have followed the one meant. Otherwise answer_to() names the request.
    auto con = msgr->newest();
    auto req = con->last();
    ASSERT_TRUE(req);
    answer_to(con, req, r, std::move(out));
  }
  // Answers req, sent on con, with result r.
  void answer_to(const boost::intrusive_ptr<vesk::test::RecordingConnection>& con,
                 const boost::intrusive_ptr<MOSDOp>& req, int r, list out = {}) {
    auto rep = vesk::make_message<MOSDOpReply>(*req, r, 1, VESK_OSD_FLAG_ONDISK);
    // The result stands both in the message and in its first op, so the engine sees the same
    // outcome whichever of the two it reads.
    rep->ops[0].rval = r;
    rep->ops[0].outdata = out;
    rep->set_data(out);
    rep->set_connection(ConnectionRef(con));
    // The dispatcher runs on the test's own thread and takes over the message reference. What it
    // changes directly can be checked on return, while callbacks and completions arrive through
    // the io_context and need a drain() or a future.
    engine->ms_fast_dispatch(rep.detach());
  }

  // Every event names 55 as its notifier, which the tests compare against. The parameters ret and
  // data carry the outcome and the replies of a NOTIFY_COMPLETE and keep their defaults for the
  // other opcodes.
  void event(std::uint64_t cookie, std::uint8_t opcode, std::uint64_t nid = 0,
             std::string_view payload = {}, int ret = 0, list data = {}) {
    list bl;
    bl.append(payload);
    auto m = vesk::make_message<MWatchNotify>(cookie, 1, nid, opcode, bl, 55);
    m->return_code = ret;
    m->set_data(std::move(data));
    engine->ms_fast_dispatch(m.detach());
  }

  // The reference points into the message, so the caller has to hold m for as long as it uses the
  // result. A request without ops throws from at() and fails the test.
  static const vesk_osd_op& first_op(const boost::intrusive_ptr<MOSDOp>& m) {
    return m->ops.at(0).op;
  }

  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  // Declared after ioc, from which it is initialised.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io;
  std::unique_ptr<RecordingMessenger> msgr;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Objecter> engine;
  std::vector<LingerOp*> mine;
  std::vector<std::pair<std::string, std::string>> settings;
};

TEST_F(LingerTest, RegistrationsTakeConsecutiveIdsAndDropAKeyEqualToTheName) {
  auto* a = engine->linger_register(object_t("x"), object_locator_t(1, std::string("x"), std::string()), 0);
  auto* b = engine->linger_register(object_t("y"), object_locator_t(1, std::string("k"), std::string()), 0);
  EXPECT_EQ(a->linger_id + 1, b->linger_id);
  EXPECT_EQ("", a->target.base_oloc.key);
  EXPECT_EQ("k", b->target.base_oloc.key);
  EXPECT_EQ(a, engine->linger_by_cookie(a->get_cookie()).get());
  EXPECT_FALSE(engine->linger_by_cookie(a->get_cookie() + 8));
  const std::uint64_t cookie = a->get_cookie();
  EXPECT_TRUE(engine->linger_cancel_by_cookie(cookie));
  EXPECT_FALSE(engine->linger_cancel_by_cookie(cookie)) << "a cookie cancels once";
  a->put();  // by cookie, the caller's own reference is left alone
  // Neither op was put in mine, so the test releases both itself; unlike cancelling by cookie,
  // linger_cancel also drops the caller's reference.
  engine->linger_cancel(b);
}

TEST_F(LingerTest, CookiesNeverRepeatSoAStaleOneNamesNoWatch) {
  // Freed linger ops give their memory to the next ones: a cookie made of an
  // address came back at once.
  std::set<std::uint64_t> cookies;
  std::uint64_t stale = 0;
  for (int i = 0; i < 64; ++i) {
    auto* info = engine->linger_register(object_t("c"), object_locator_t(1), 0);
    EXPECT_TRUE(cookies.insert(info->get_cookie()).second) << "cookie repeated at " << i;
    // The first cookie is the one kept, so that 63 more registrations and then the live one have
    // had the chance to bring it back.
    if (i == 0) stale = info->get_cookie();
    engine->linger_cancel(info);
  }
  auto* live = engine->linger_register(object_t("c"), object_locator_t(1), 0);
  mine.push_back(live);
  EXPECT_FALSE(engine->linger_by_cookie(stale));
  EXPECT_FALSE(engine->linger_cancel_by_cookie(stale)) << "a stale cookie cancels nothing";
  EXPECT_EQ(live, engine->linger_by_cookie(live->get_cookie()).get());
}

TEST_F(LingerTest, WatchRegistersThenReconnectsWithRisingGenerations) {
  std::vector<Delivery> seen;
  std::promise<bs::error_code> reg;
  auto f = reg.get_future();
  LingerOp* info = watch("w", seen, &reg);
  auto req = msgr->newest()->last();
  ASSERT_TRUE(req);
  EXPECT_EQ(VESK_OSD_WATCH_OP_WATCH, first_op(req).watch.op);
  EXPECT_EQ(info->get_cookie(), first_op(req).watch.cookie);
  EXPECT_TRUE(req->get_flags() & VESK_OSD_FLAG_WRITE);
  answer(-ENOENT);
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(f.get(), be::no_such_file_or_directory);
  {
    std::shared_lock l(info->watch_lock);
    EXPECT_TRUE(info->registered) << "registered also after an error";
  }

  for (std::uint32_t gen = 1; gen <= 2; ++gen) {
    // Holding the old connection keeps its address in use, so the comparison below cannot mistake
    // a new connection at the same address for it.
    auto old = msgr->newest();
    engine->ms_handle_reset(old.get());
    // The second reset came without a reply in between: its reconnect waits
    // out a backoff.
    ASSERT_TRUE(within_5s("the reconnect", [&] {
      // A new connection can be seen before anything was sent on it, so the wait also asks for a
      // request.
      auto now = msgr->newest();
      return now != old && now->last();
    }));
    auto r = msgr->newest()->last();
    EXPECT_EQ(VESK_OSD_WATCH_OP_RECONNECT, first_op(r).watch.op) << gen;
    // Each reset raises the generation by one, answered or not: the first reconnect carries 1, and
    // the second carries 2 although nothing replied to the first.
    EXPECT_EQ(gen, static_cast<std::uint32_t>(first_op(r).watch.gen));
  }
  // A failed reconnect is one error for the callback, normalised.
  answer(-ENOENT);
  drain();
  // Two requests failed with -ENOENT, but the first was the registration and went to reg; only the
  // failed reconnect reaches the callback.
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(seen[0].ec, be::not_connected);
  // Comparing with an errc condition can hold for codes of several categories, so the category
  // itself is checked by address.
  EXPECT_EQ(&seen[0].ec.category(), &osd_category());
  EXPECT_EQ(info->get_cookie(), seen[0].cookie);
  EXPECT_EQ(engine->linger_check(info).error(), be::not_connected);
}

TEST_F(LingerTest, PingsOfTheCurrentGenerationConfirmOrFailTheWatch) {
  std::vector<Delivery> seen;
  LingerOp* info = watch("p", seen);
  answer(0);
  drain();
  const auto sent = vesk::coarse_mono_clock::now();
  engine->_linger_ping(info, bs::error_code(), sent, info->register_gen);
  // The watch counts as confirmed from the time the ping was sent, not from when its answer came,
  // since only up to then is it known to have been alive.
  EXPECT_EQ(sent, info->confirmed_at);
  // An older generation changes nothing.
  engine->_linger_ping(info, bs::error_code(ENOENT, osd_category()), sent,
                       info->register_gen + 1);
  // An error would reach the callback later, through the io thread, so an empty list proves
  // something only after the queue has run.
  drain();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(engine->linger_check(info).has_value());
  engine->_linger_ping(info, bs::error_code(ENOENT, osd_category()), sent, info->register_gen);
  // The watch already holds an error of this generation, so this second failure is not delivered
  // and the callback hears of the first one only.
  engine->_linger_ping(info, bs::error_code(EIO, osd_category()), sent, info->register_gen);
  drain();
  ASSERT_EQ(1u, seen.size()) << "reported once";
  EXPECT_EQ(seen[0].ec, be::not_connected);
}

TEST_F(LingerTest, EventsReachTheCallbackAndADisconnectIsReportedOnce) {
  std::vector<Delivery> seen;
  LingerOp* info = watch("e", seen);
  answer(0);
  event(info->get_cookie(), VESK_WATCH_EVENT_NOTIFY, 9, "hello");
  event(info->get_cookie() + 16, VESK_WATCH_EVENT_NOTIFY, 9, "stray");  // unknown cookie
  event(info->get_cookie(), VESK_WATCH_EVENT_DISCONNECT);
  event(info->get_cookie(), VESK_WATCH_EVENT_DISCONNECT);
  drain();
  // Of the four events the stray one matches no watch and the second disconnect repeats the first,
  // which leaves the notify and one disconnect.
  ASSERT_EQ(2u, seen.size());
  EXPECT_FALSE(seen[0].ec);
  EXPECT_EQ(9u, seen[0].notify_id);
  EXPECT_EQ(55u, seen[0].notifier);
  EXPECT_EQ("hello", seen[0].payload);
  EXPECT_EQ(seen[1].ec, be::not_connected);
  EXPECT_EQ(0u, seen[1].notify_id);
  // The disconnect message carried 55 as well, but the callback gets zero for both ids because no
  // notify stands behind it.
  EXPECT_EQ(0u, seen[1].notifier);
  EXPECT_TRUE(info->watch_pending_async.empty());
}

TEST_F(LingerTest, NotifyTakesItsIdFromTheReplyAndCompletesOnce) {
  LingerOp* info = engine->linger_register(object_t("n"), object_locator_t(1), 0);
  mine.push_back(info);
  std::atomic<int> done_calls{0};
  bs::error_code done_ec;
  std::string done_data;
  // A notify ends in two steps: the completion given to linger_notify runs when the OSD answers
  // the request, and this one when the event with the matching notify id arrives.
  info->on_notify_done = Objecter::LingerCompletion::make(
      ioc.get_executor(), [&](bs::error_code ec, list bl) {
        done_ec = ec;
        done_data = bl.to_str();
        // Counted after the result is stored, so whoever reads a count of 1 also sees the code and
        // data that belong to it.
        ++done_calls;
      });
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_NOTIFY).op.notify.cookie = info->get_cookie();
  list in;
  std::promise<bs::error_code> ack;
  auto f = ack.get_future();
  engine->linger_notify(info, op, vesk::head, in,
                        Objecter::LingerCompletion::make(
                            ioc.get_executor(),
                            [&](bs::error_code ec, list) { ack.set_value(ec); }),
                        nullptr);
  EXPECT_TRUE(msgr->newest()->last()->get_flags() & VESK_OSD_FLAG_READ);
  list id;
  // The OSD's answer to a notify holds its id as an encoded 64-bit integer, and the engine has to
  // decode it to recognise the completing event.
  vesk::encode(std::uint64_t{77}, id);
  answer(0, id);
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(77u, info->notify_id);

  // Of the three events that follow, 78 is not this notify and is ignored, the first 77 ends it
  // with the timeout and the replies gathered so far, and the second 77 finds nothing left to
  // complete.
  list replies;
  replies.append(std::string_view("replies"));
  event(info->get_cookie(), VESK_WATCH_EVENT_NOTIFY_COMPLETE, 78, {}, 0);  // another notify
  event(info->get_cookie(), VESK_WATCH_EVENT_NOTIFY_COMPLETE, 77, {}, -ETIMEDOUT, replies);
  event(info->get_cookie(), VESK_WATCH_EVENT_NOTIFY_COMPLETE, 77, {}, 0);
  drain();
  EXPECT_EQ(1, done_calls.load());
  EXPECT_EQ(done_ec, be::timed_out);
  EXPECT_EQ(&done_ec.category(), &osd_category());
  EXPECT_EQ("replies", done_data);
}

TEST_F(LingerTest, AnEventQueuedBeforeACancelIsDroppedWithItsPendingEntry) {
  std::vector<Delivery> seen;
  LingerOp* info = watch("c", seen);
  answer(0);
  // Hold the io thread so that the event stays queued.
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(ioc, [held] { held.wait(); });
  event(info->get_cookie(), VESK_WATCH_EVENT_NOTIFY, 1, "late");
  // The entry is added during dispatch on this thread, so it is there although the io thread is
  // held and the callback cannot have run.
  EXPECT_EQ(1u, info->watch_pending_async.size());
  auto age = engine->linger_check(info);
  ASSERT_TRUE(age.has_value());
  // linger_cancel gives up the caller's reference, and info is still read afterwards, so the test
  // takes one more and drops it at the end.
  info->get();
  engine->linger_cancel(info);
  mine.clear();
  release.set_value();
  drain();
  EXPECT_TRUE(seen.empty());
  // A dropped delivery still has to take its entry out of the list, or the watch would seem to
  // have an event waiting forever.
  EXPECT_TRUE(info->watch_pending_async.empty());
  info->put();
}

TEST_F(LingerTest, AnEventQueuedWhenTheEngineShutsDownIsNotDelivered) {
  std::vector<Delivery> seen;
  LingerOp* info = watch("s", seen);
  answer(0);
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(ioc, [held] { held.wait(); });
  event(info->get_cookie(), VESK_WATCH_EVENT_NOTIFY, 1, "late");
  engine->shutdown();
  release.set_value();
  drain();  // used to stop the process on the engine's "initialized" check
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(info->watch_pending_async.empty());
  // The engine has forgotten it; the caller's reference remains.
  mine.clear();
  info->put();
}

TEST_F(LingerTest, AStoppedEngineLeavesTheRegistrationCompletionWithTheCaller) {
  LingerOp* info = engine->linger_register(object_t("z"), object_locator_t(1), 0);
  info->get();
  // The engine itself keeps running here; cancelling the op is enough for linger_watch to refuse
  // it.
  engine->linger_cancel(info);
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_WATCH);
  list none;
  auto c = Objecter::LingerCompletion::make(ioc.get_executor(), [](bs::error_code, list) {});
  engine->linger_watch(info, op, SnapContext(), vesk::real_clock::now(), none, std::move(c),
                       nullptr);
  EXPECT_TRUE(c) << "nothing would ever complete it";
  // The ops are taken out of the caller's operation even though the completion is left behind, so
  // op cannot simply be submitted again.
  EXPECT_TRUE(op.ops.empty());
  info->put();
}

TEST_F(LingerTest, ShutdownEndsEachPendingRegistrationAndNotifyOnceWithItsError) {
  struct Count {
    std::atomic<int> calls{0};
    std::promise<bs::error_code> first;
  };
  Count watch_reg, notify_ack, notify_done;
  auto counting = [this](Count& c) {
    return Objecter::LingerCompletion::make(ioc.get_executor(), [&c](bs::error_code ec, list) {
      // Only the first call sets the promise, as a second set_value would throw; further calls are
      // still counted and fail the checks on calls below.
      if (c.calls++ == 0) c.first.set_value(ec);
    });
  };
  // A watch whose registration the OSD never answers.
  LingerOp* w = engine->linger_register(object_t("w"), object_locator_t(1), 0);
  mine.push_back(w);
  w->handle = [](bs::error_code, std::uint64_t, std::uint64_t, std::uint64_t, list&&) {};
  ObjectOperation wop;
  wop.add_op(VESK_OSD_OP_WATCH).op.watch.cookie = w->get_cookie();
  list none;
  engine->linger_watch(w, wop, SnapContext(), vesk::real_clock::now(), none, counting(watch_reg),
                       nullptr);
  // A notify, neither acknowledged nor completed.
  LingerOp* n = engine->linger_register(object_t("n"), object_locator_t(1), 0);
  mine.push_back(n);
  n->on_notify_done = counting(notify_done);
  ObjectOperation nop;
  nop.add_op(VESK_OSD_OP_NOTIFY).op.notify.cookie = n->get_cookie();
  engine->linger_notify(n, nop, vesk::head, none, counting(notify_ack), nullptr);

  engine->shutdown();
  for (auto* c : {&watch_reg, &notify_ack, &notify_done}) {
    auto f = c->first.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)))
        << "a pending completion ended at shutdown";
    EXPECT_EQ(f.get(), Objecter::shutdown_error());
  }
  // A completion wrongly queued a second time would still be waiting at this point; draining lets
  // it run before the calls are counted.
  drain();
  EXPECT_EQ(1, watch_reg.calls.load());
  EXPECT_EQ(1, notify_ack.calls.load());
  EXPECT_EQ(1, notify_done.calls.load());
  // Cancelling afterwards drops only the caller's reference.
  for (auto* info : mine) engine->linger_cancel(info);
  mine.clear();
}

TEST_F(LingerTest, DeliveriesQueuedWhenTheEngineIsDestroyedRunWithoutIt) {
  std::vector<Delivery> seen;
  LingerOp* info = watch("d", seen);
  answer(0);
  drain();
  // The loop below gives back the reference in mine, and this extra one keeps info readable after
  // the engine is gone.
  info->get();
  auto release = hold_io();
  event(info->get_cookie(), VESK_WATCH_EVENT_NOTIFY, 1, "late");
  engine->_linger_ping(info, bs::error_code(ENOENT, osd_category()),
                       vesk::coarse_mono_clock::now(), info->register_gen);
  // One entry is the event and the other the ping's error: both wait in the same list for the held
  // io thread.
  EXPECT_EQ(2u, info->watch_pending_async.size());
  engine->shutdown();
  for (auto* i : mine) i->put();  // the engine forgot them; our references remain
  mine.clear();
  engine.reset();
  // The event and the error run now, on a freed engine before the change.
  release.set_value();
  drain();
  EXPECT_TRUE(seen.empty()) << "nothing reaches the caller after shutdown";
  EXPECT_TRUE(info->watch_pending_async.empty());
  info->put();
}

// A registration whose pool turns out to be gone completes from the io
// context; the engine is destroyed before that runs. It used to run on the
// freed engine.
TEST_F(LingerTest, ARegistrationEndQueuedWhenTheEngineIsDestroyedRunsWithoutIt) {
  std::atomic<int> calls{0};
  std::promise<bs::error_code> first;
  LingerOp* info = engine->linger_register(object_t("g"), object_locator_t(77), 0);
  mine.push_back(info);
  info->handle = [](bs::error_code, std::uint64_t, std::uint64_t, std::uint64_t, list&&) {};
  ObjectOperation op;
  op.add_op(VESK_OSD_OP_WATCH).op.watch.cookie = info->get_cookie();
  list none;
  engine->linger_watch(info, op, SnapContext(), vesk::real_clock::now(), none,
                       Objecter::LingerCompletion::make(ioc.get_executor(),
                                                        [&](bs::error_code ec, list) {
                                                          if (calls++ == 0) first.set_value(ec);
                                                        }),
                       nullptr);
  // Read while the engine still exists, because the map check below finds the registration by this
  // id.
  const std::uint64_t tid = info->register_op_tid;
  ASSERT_NE(0u, tid) << "the registration was submitted";
  // Passing the engine's own epoch as the newest says that no later map could still bring the
  // pool, which makes its absence final.
  const auto epoch = engine->with_osdmap([](const OSDMap& m) { return m.get_epoch(); });
  auto release = hold_io();
  // The monitors' newest epoch is ours: pool 77 is gone for good.
  Objecter::CB_Op_Map_Latest{engine.get(), tid}({}, epoch, 1);
  engine->shutdown();
  for (auto* i : mine) i->put();  // the engine forgot them; our references remain
  mine.clear();
  engine.reset();
  release.set_value();
  auto f = first.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)))
      << "the registration ended";
  drain();
  EXPECT_EQ(1, calls.load()) << "ended exactly once";
}

class LingerPingTest : public LingerTest {
 protected:
  void SetUp() override {
    // Ticks of 20 ms make pings frequent enough to wait for, and the 100 ms pause in the test then
    // spans five of them. This has to come before the base SetUp, which copies the settings.
    settings = {{"objecter_tick_interval", "0.02"}};
    LingerTest::SetUp();
  }
};

// An OSD slower than one tick: its pings are not replaced by new ones (they
// would pile up on an OSD that never answers, and a late answer to a
// replaced one would confirm nothing), and each late answer confirms the
// watch. A new registration ends the one still unanswered, whose answer
// would be of an older generation.
TEST_F(LingerPingTest, AnUnansweredPingWaitsForItsLateReplyAndANewRegistrationEndsIt) {
  std::vector<Delivery> seen;
  LingerOp* info = watch("q", seen);
  answer(0);
  auto con = msgr->newest();
  auto pings = [&] {
    std::vector<boost::intrusive_ptr<MOSDOp>> v;
    for (auto& m : con->ops()) {
      // The registration is a WATCH op too, so the op code alone would count it as a ping.
      if (first_op(m).op == VESK_OSD_OP_WATCH && first_op(m).watch.op == VESK_OSD_WATCH_OP_PING) {
        v.push_back(m);
      }
    }
    return v;
  };
  auto attached = [&](std::uint64_t tid) {
    // The engine's lock is taken before the session's, and info->session is read only under it. A
    // tid still in the session's ops is a request not yet answered or ended.
    std::shared_lock l(engine->rwlock);
    std::shared_lock sl(info->session->lock);
    return info->session->ops.contains(tid);
  };
  auto confirmed_at = [&] {
    std::shared_lock l(info->watch_lock);
    return info->confirmed_at;
  };

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // con->ops() keeps everything sent, so the count grows: round 0 waits for one ping, round 1
    // for two and round 2 for three.
    ASSERT_TRUE(within_5s("a ping", [&] { return pings().size() == std::size_t(round) + 1; }));
    const auto ping = pings().back();
    // Five ticks pass without an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(pings().size(), std::size_t(round) + 1) << "a ping was sent while one was unanswered";
    EXPECT_TRUE(attached(ping->get_tid()));
    // Taken before the answer, as each confirmation must move the time forward to that ping's
    // sending.
    const auto before = confirmed_at();
    answer_to(con, ping, 0);
    EXPECT_FALSE(attached(ping->get_tid()));
    EXPECT_GT(confirmed_at(), before) << "the late answer confirmed the watch as of its ping";
  }

  ASSERT_TRUE(within_5s("a fourth ping", [&] { return pings().size() == 4; }));
  const auto unanswered = pings().back();
  {
    // _send_linger expects the engine's lock held exclusively. The block ends before attached() is
    // called, since that takes the same lock again and would deadlock.
    Objecter::shunique_lock sul(engine->rwlock, vesk::acquire_unique);
    engine->_send_linger(info, sul);
  }
  EXPECT_FALSE(attached(unanswered->get_tid())) << "the new registration ended the ping";
  std::uint32_t gen;
  {
    std::shared_lock l(info->watch_lock);
    gen = info->register_gen;
  }
  // The size is tested first, so back() is never called on an empty list. The fifth ping must
  // carry the generation read above to prove that it belongs to the new registration.
  ASSERT_TRUE(within_5s("a ping of the new registration", [&] {
    auto v = pings();
    return v.size() == 5 && first_op(v.back()).watch.gen == gen;
  }));
  // The reconnect is never answered here and stays in flight beside the newest ping; a fourth ping
  // left behind would make three.
  EXPECT_LE(engine->get_inflight_ops(), 2u) << "the reconnect and one ping";
}

}  // namespace
