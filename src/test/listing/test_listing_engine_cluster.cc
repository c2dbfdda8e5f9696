// The engine's commands, placement-group listings and scrub listings against
// our cluster daemon: answers from an OSD and from a group's primary, missing
// and down OSDs, retargeting when OSDs go down and up, timeouts, and listing a
// pool by context and cursor.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/perf_counters.h"
#include "test/osdc/engine_client.h"

namespace {

namespace bs = boost::system;
namespace json = boost::json;
using vesk::buffer::list;
using vesk::test::EngineClient;

// Takes a positive errno value such as EINVAL. Two error codes are equal only if value and
// category both match, so comparing with this also checks that the error is in the OSD category.
bs::error_code osd_err(int e) { return {e, osd_category()}; }

struct cmd_result {
  bs::error_code ec;
  std::string status;
  std::string out;
};

std::string status_cmd() { return R"({"prefix":"status"})"; }

// Gives each test its own client and pool. A test that disturbs the cluster adds the command that
// undoes it to cleanup, so the cluster is restored even when an assertion ends the test early. The
// test thread blocks on futures, so completions have to run on another thread.
class ListingCluster : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VESK_CONF")) GTEST_SKIP() << "needs a cluster (VESK_CONF)";
    c = std::make_unique<EngineClient>(settings());
    // The process id and the test's name keep the pools of different tests and of parallel runs
    // apart.
    pool_name = fmt::format("listing-{}-{}", ::getpid(),
                            testing::UnitTest::GetInstance()->current_test_info()->name());
    c->pool = c->create_pool(pool_name);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when SetUp returned before creating the client.
    if (!c) return;
    // The latest change is undone first: a monitor told to hold its replies after an OSD was is
    // released before that OSD. Results are ignored, since the test may have undone a change
    // itself.
    for (auto i = cleanup.rbegin(); i != cleanup.rend(); ++i) c->command(*i);
    if (c->engine->initialized) c->delete_pool(pool_name);
    c.reset();
  }
  // Config names and values for the client. SetUp calls it, not a constructor, so a derived
  // fixture's override takes effect.
  virtual std::vector<std::pair<std::string, std::string>> settings() { return {}; }

  // Sends the command and returns its future answer.
  std::future<cmd_result> send(int osd, std::optional<pg_t> pg, std::string words,
                               std::uint64_t* tid = nullptr) {
    // The completion shares ownership of the promise, so a late answer still has a place to go
    // after the caller has given up on the future.
    auto p = std::make_shared<std::promise<cmd_result>>();
    auto f = p->get_future();
    auto comp = Objecter::CommandCompletion::make(
        c->ioc.get_executor(), [p](bs::error_code ec, std::string s, list out) {
          p->set_value(cmd_result{ec, std::move(s), out.to_str()});
        });
    // With a group given, osd is not looked at; callers pass -1 for it.
    if (pg) {
      c->engine->pg_command(*pg, {std::move(words)}, {}, tid, std::move(comp));
    } else {
      c->engine->osd_command(osd, {std::move(words)}, {}, tid, std::move(comp));
    }
    return f;
  }
  // Throws instead of blocking for ever, so a lost answer fails one test and TearDown still cleans
  // up. get() empties the future, so each one can be waited for successfully only once.
  static cmd_result wait(std::future<cmd_result>& f,
                         std::chrono::seconds d = std::chrono::seconds(20)) {
    if (f.wait_for(d) != std::future_status::ready) throw std::runtime_error("no answer");
    return f.get();
  }
  cmd_result run(int osd, std::string words, std::uint64_t* tid = nullptr) {
    auto f = send(osd, std::nullopt, std::move(words), tid);
    return wait(f);
  }

  // Polls the client's own map, which can lag behind the monitor: an acknowledged "osd down" does
  // not mean that this client has seen the new map yet. Answers false after 20 seconds.
  template <class Pred>
  bool wait_map(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (c->engine->with_osdmap([&](const OSDMap& m) { return pred(m); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A monitor command whose answer is not awaited (the monitor may be
  // withholding it).
  void fire(const std::string& json) {
    c->monc->start_mon_command({json}, {}, [](bs::error_code, std::string, list) {});
  }
  // Makes the OSD keep its replies back, and queues the release for TearDown once the hold has
  // been accepted.
  void hold_all(int osd) {
    std::string rs;
    ASSERT_EQ(c->command(fmt::format(R"({{"prefix":"test hold replies","osd":{}}})", osd), &rs), 0)
        << rs;
    cleanup.push_back(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", osd));
  }
  // Returns after the write has been answered, so a listing or query sent next can count on the
  // object.
  void write(const std::string& oid, const std::string& ns = {}) {
    auto p = std::make_shared<std::promise<vesk::test::op_result>>();
    auto f = p->get_future();
    object_locator_t oloc(c->pool, ns);
    c->engine->submit_write(object_t(oid), oloc, EngineClient::write_op("x"), SnapContext(),
                            vesk::real_clock::now(), 0, c->completion(p));
    ASSERT_FALSE(EngineClient::wait(f).ec);
  }
  // Hashes the name with an empty namespace, so the result is right for objects of the default
  // namespace only. The pool must already be in the client's map.
  pg_t pg_of(const std::string& oid, std::uint32_t* pg_num = nullptr) {
    return c->engine->with_osdmap([&](const OSDMap& m) {
      const pg_pool_t* p = m.get_pg_pool(c->pool);
      if (pg_num) *pg_num = p->get_pg_num();
      return pg_t(p->raw_hash_to_pg(p->hash_key(oid, "")), static_cast<std::uint64_t>(c->pool));
    });
  }
  // Reads the map as it is at this moment; the answer can change as soon as an OSD goes down or
  // comes up.
  int primary(pg_t pg) {
    return c->engine->with_osdmap([&](const OSDMap& m) {
      int p = -1;
      m.pg_to_up_acting_osds(pg, nullptr, nullptr, nullptr, &p);
      return p;
    });
  }
  std::uint64_t active() { return c->engine->logger->get(l_osdc_command_active); }
  // An answered future does not prove that the counter has already dropped, so this polls for up
  // to 400 * 5 ms = 2 seconds before it decides.
  bool active_settles() {
    for (int i = 0; i < 400 && active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return active() == 0;
  }

  std::unique_ptr<EngineClient> c;
  std::string pool_name;
  std::vector<std::string> cleanup;
};

// The pool is printed in decimal and the group's number in hexadecimal: number 26 in pool 4 gives
// "4.1a".
std::string pgid_text(pg_t pg) { return fmt::format("{}.{:x}", pg.pool(), pg.ps()); }

TEST_F(ListingCluster, CommandsToAnOsdAnswer) {
  write("a");
  struct tc {
    const char* what;
    std::string words;
    bs::error_code ec;
    // Both texts are searched for as substrings. An empty one is found in any answer, so "" checks
    // nothing.
    const char* status_has;
    const char* out_has;
  };
  const std::vector<tc> cases = {
      {"status", status_cmd(), {}, "", "\"osd\":0"},
      {"unknown prefix", R"({"prefix":"no such thing"})", osd_err(EINVAL),
       "unknown command prefix", ""},
      {"not JSON", "status", osd_err(EINVAL), "not a JSON object", ""},
      {"group of a missing pool", R"({"prefix":"pg query","pgid":"999999.0"})", osd_err(ENOENT),
       "does not exist", ""},
      {"bad pgid", R"({"prefix":"pg query","pgid":"x.y"})", osd_err(EINVAL), "invalid pgid", ""},
      {"group query", fmt::format(R"({{"prefix":"pg query","pgid":"{}"}})", pgid_text(pg_of("a"))),
       {}, "", "\"objects\":1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    std::uint64_t tid = 0;
    auto r = run(0, t.words, &tid);
    EXPECT_EQ(r.ec, t.ec) << r.ec.message() << " " << r.status;
    EXPECT_NE(r.status.find(t.status_has), std::string::npos) << r.status;
    EXPECT_NE(r.out.find(t.out_has), std::string::npos) << r.out;
    EXPECT_GT(tid, 0u);
    EXPECT_LE(tid, c->engine->get_last_tid());
  }
  EXPECT_TRUE(active_settles());
  // Only a lower bound, because a command that is sent again counts again.
  EXPECT_GE(c->engine->logger->get(l_osdc_command_send), cases.size());
}

TEST_F(ListingCluster, PgCommandReachesThePrimaryAndListsItsObjects) {
  for (int i = 0; i < 20; ++i) write(fmt::format("obj{}", i));
  // The 20 objects may spread over several groups; the listing must name those of obj0's group and
  // no others.
  const pg_t pg = pg_of("obj0");
  auto f = send(-1, pg,
                fmt::format(R"({{"prefix":"pg list_objects","pgid":"{}"}})", pgid_text(pg)));
  auto r = wait(f);
  ASSERT_FALSE(r.ec) << r.status;
  auto v = json::parse(r.out).as_object();
  std::set<std::string> names;
  for (const auto& o : v.at("objects").as_array()) {
    names.insert(std::string(o.as_object().at("name").as_string()));
  }
  EXPECT_TRUE(names.contains("obj0"));
  for (const auto& n : names) EXPECT_EQ(pg_of(n), pg) << n;

  auto q = send(-1, pg, fmt::format(R"({{"prefix":"pg query","pgid":"{}"}})", pgid_text(pg)));
  auto qr = wait(q);
  ASSERT_FALSE(qr.ec) << qr.status;
  EXPECT_EQ(json::parse(qr.out).as_object().at("primary").as_int64(), primary(pg));
  // The listing and the query count the group's objects separately and have to agree.
  EXPECT_EQ(json::parse(qr.out).as_object().at("objects").as_int64(),
            static_cast<std::int64_t>(names.size()));
}

TEST_F(ListingCluster, MissingAndDownTargetsFinishWithTheirError) {
  const int max_osd = c->engine->with_osdmap([](const OSDMap& m) { return m.get_max_osd(); });
  // OSD numbers lie below max_osd, so this one cannot exist in the map.
  auto r = run(max_osd + 5, status_cmd());
  EXPECT_EQ(r.ec, osd_err(ENOENT));
  EXPECT_EQ(r.status, "osd dne");

  // Starts at a value other than 0 to show that the refused command overwrites it with 0.
  std::uint64_t tid = 99;
  const auto sent = c->engine->logger->get(l_osdc_command_send);
  r = run(-3, status_cmd(), &tid);
  EXPECT_EQ(r.ec, bs::errc::invalid_argument);
  EXPECT_EQ(tid, 0u);
  EXPECT_EQ(c->engine->logger->get(l_osdc_command_send), sent) << "nothing is sent";

  auto p = send(-1, pg_t(0, 999999), status_cmd());
  r = wait(p);
  EXPECT_EQ(r.ec, osd_err(ENOENT));
  EXPECT_EQ(r.status, "pool dne");

  const int victim = 2;
  ASSERT_EQ(c->command(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", victim)), 0);
  cleanup.push_back(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", victim));
  // Until the client's own map shows the OSD as down, the command could still be sent to it and be
  // answered.
  ASSERT_TRUE(wait_map([&](const OSDMap& m) { return m.is_down(victim); }));
  r = run(victim, status_cmd());
  EXPECT_EQ(r.ec, osd_err(ENXIO));
  EXPECT_EQ(r.status, "osd down");
  EXPECT_TRUE(active_settles());
  EXPECT_EQ(c->engine->get_num_homeless_ops(), 0u);
}

TEST_F(ListingCluster, PgCommandFollowsItsGroupToTheNewPrimary) {
  write("moving");
  const pg_t pg = pg_of("moving");
  const int old_primary = primary(pg);
  ASSERT_GE(old_primary, 0);
  // The hold comes before the command. Otherwise the old primary could answer before it goes down,
  // and the test would not show the move to the new one.
  hold_all(old_primary);
  auto f = send(-1, pg, fmt::format(R"({{"prefix":"pg query","pgid":"{}"}})", pgid_text(pg)));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the old primary holds its reply";
  ASSERT_EQ(c->command(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", old_primary)), 0);
  cleanup.push_back(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", old_primary));
  auto r = wait(f);
  ASSERT_FALSE(r.ec) << r.status;
  const auto answered_by = json::parse(r.out).as_object().at("primary").as_int64();
  EXPECT_NE(answered_by, old_primary);
  // primary() is asked again here, because the group's primary has changed since old_primary was
  // read.
  EXPECT_EQ(answered_by, primary(pg));
  // One send went to the old primary and at least one more to the new.
  EXPECT_GE(c->engine->logger->get(l_osdc_command_send), 2u);
}

TEST_F(ListingCluster, OsdCommandWaitsForItsOsdToComeBack) {
  const int victim = 1;
  hold_all(victim);
  auto f = send(victim, std::nullopt, status_cmd());
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // While the monitor withholds the newest-version answers, the existence
  // check cannot end the command: it waits, homeless, until its OSD is back.
  ASSERT_EQ(c->command(R"({"prefix":"test mon hold replies"})"), 0);
  cleanup.push_back(R"({"prefix":"test mon release replies"})");
  fire(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", victim));
  ASSERT_TRUE(wait_map([&](const OSDMap& m) { return m.is_down(victim); }));
  // Gives the client time to act on the new map, so that the checks below see a command that
  // really stays pending and not one about to fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(c->engine->get_num_homeless_ops(), 1u);
  fire(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", victim));
  ASSERT_TRUE(wait_map([&](const OSDMap& m) { return m.is_up(victim); }));
  // Both releases are also in cleanup, for the case that an assertion above returns before they
  // are reached here.
  ASSERT_EQ(c->command(fmt::format(R"({{"prefix":"test release replies","osd":{}}})", victim)), 0);
  ASSERT_EQ(c->command(R"({"prefix":"test mon release replies"})"), 0);

  auto r = wait(f);
  ASSERT_FALSE(r.ec) << r.ec.message() << " " << r.status;
  EXPECT_EQ(json::parse(r.out).as_object().at("osd").as_int64(), victim);
  EXPECT_TRUE(active_settles());
}

// Runs the same fixture with an operation timeout of one second.
class ListingClusterTimeout : public ListingCluster {
  std::vector<std::pair<std::string, std::string>> settings() override {
    return {{"talvo_osd_op_timeout", "1"}};
  }
};

TEST_F(ListingClusterTimeout, HeldCommandTimesOut) {
  hold_all(0);
  const auto t0 = std::chrono::steady_clock::now();
  auto f = send(0, std::nullopt, status_cmd());
  auto r = wait(f, std::chrono::seconds(10));
  EXPECT_EQ(r.ec, osdc_errc::operation_timed_out);
  EXPECT_EQ(r.status, "");
  // Shows that the command was not given up early: the full second less 100 ms of slack. The upper
  // limit is the 10 seconds given to wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_TRUE(active_settles());
  // The late reply finds no command and is dropped.
  ASSERT_EQ(c->command(R"({"prefix":"test release replies","osd":0})"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A new command to the same OSD must still work after the late reply has been dropped.
  EXPECT_EQ(run(0, status_cmd()).ec, bs::error_code());
}

// ---- listing by placement group, through a context ----------------------

struct nlist_done : Context {
  std::promise<int> p;
  void finish(int r) override { p.set_value(r); }
};

// Runs one step of a listing and returns its result, 0 or a negative errno. The engine works on
// ctx through its address, so ctx must outlive the step.
int list_step(Objecter& e, Objecter::NListContext& ctx) {
  auto* d = new nlist_done;
  // The future is taken before d is handed over, because the completion may run, and d be gone,
  // before list_nobjects returns.
  auto f = d->p.get_future();
  e.list_nobjects(&ctx, d);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("no listing answer");
  }
  return f.get();
}

TEST_F(ListingCluster, ContextListingCoversThePoolAndResumesFromItsCursor) {
  std::set<std::string> want;
  for (int i = 0; i < 300; ++i) {
    const std::string oid = fmt::format("o{}", i);
    write(oid);
    want.insert(oid);
  }
  write("elsewhere", "other-ns");

  Objecter::NListContext ctx;
  ctx.pool_id = c->pool;
  ctx.max_entries = 7;
  // A multiset keeps duplicates, so comparing its size with that of want shows an object that was
  // listed twice.
  std::multiset<std::string> seen;
  hobject_t cursor_after_first;
  std::vector<std::string> after_cursor;
  int steps = 0;
  while (!ctx.at_end_of_pool) {
    ASSERT_EQ(list_step(*c->engine, ctx), 0);
    ASSERT_EQ(ctx.ctx_budget, -1) << "a pause gives the budget back";
    // Taken while the third step's entries are still in ctx.list. The cursor stands before those
    // entries and not after them, which is why after_cursor also collects from step 3 onwards.
    if (++steps == 3) c->engine->list_nobjects_get_cursor(&ctx, &cursor_after_first);
    for (auto& e : ctx.list) {
      EXPECT_EQ(e.nspace, "");
      seen.insert(e.oid);
      if (steps >= 3) after_cursor.push_back(e.oid);
    }
    // Emptied by the caller, so that the next round does not read the same entries again.
    ctx.list.clear();
    // Turns a listing that never reaches the end of the pool into a failure.
    ASSERT_LT(steps, 1000);
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
  EXPECT_EQ(seen.size(), want.size()) << "every object exactly once";

  // A second listing from the saved cursor hands out the same tail.
  Objecter::NListContext again;
  again.pool_id = c->pool;
  // A different page size on purpose: the tail must not depend on how the listing is cut into
  // steps.
  again.max_entries = 50;
  c->engine->list_nobjects_seek(&again, cursor_after_first);
  std::vector<std::string> tail;
  while (!again.at_end_of_pool) {
    ASSERT_EQ(list_step(*c->engine, again), 0);
    for (auto& e : again.list) tail.push_back(e.oid);
    again.list.clear();
  }
  // Vectors are compared and not sets, so the order has to be the same too.
  EXPECT_EQ(tail, after_cursor);

  // A listing of the other namespace finds only its object; a missing pool
  // answers -ENOENT and holds no budget.
  Objecter::NListContext ns;
  ns.pool_id = c->pool;
  ns.nspace = "other-ns";
  ns.max_entries = 100;
  ASSERT_EQ(list_step(*c->engine, ns), 0);
  ASSERT_EQ(ns.list.size(), 1u);
  EXPECT_EQ(ns.list.front().oid, "elsewhere");
  Objecter::NListContext gone;
  gone.pool_id = 999999;
  gone.max_entries = 1;
  EXPECT_EQ(list_step(*c->engine, gone), -ENOENT);
  EXPECT_EQ(gone.ctx_budget, -1);
  EXPECT_EQ(c->engine->get_object_hash_position(999999, "x", ""), -ENOENT);
}

// ---- scrub listings -------------------------------------------------------

TEST_F(ListingCluster, ScrubListingAnswersWhatTheStoreKnows) {
  write("bad");
  const pg_t pg = pg_of("bad");
  // Only "bad" was written. "worse" is merely marked in the same group, so the listing reports the
  // marks and not the objects stored there.
  for (const char* oid : {"bad", "worse"}) {
    auto r = run(primary(pg), fmt::format(
                                  R"({{"prefix":"test mark inconsistent","pgid":"{}","oid":"{}"}})",
                                  pgid_text(pg), oid));
    ASSERT_FALSE(r.ec) << r.status;
  }
  // With "snapset" set the mark goes to a separate list: it is missing from the object records
  // below and appears only among the snapset records.
  auto r = run(primary(pg), fmt::format(R"({{"prefix":"test mark inconsistent","pgid":"{}",)"
                                        R"("oid":"snappy","snapset":true}})",
                                        pgid_text(pg)));
  ASSERT_FALSE(r.ec) << r.status;

  // The element type of out selects the kind of record asked for. The engine fills out, interval
  // and rval through their addresses, so the wait has to come before the return.
  auto scrub = [&](auto* out, std::uint32_t* interval, const libtalvo::object_id_t& after,
                   std::uint64_t max) {
    ObjectOperation op;
    // Starts at 1 so that a 0 proves that the reply has set it.
    int rval = 1;
    op.scrub_ls(after, max, out, interval, &rval);
    auto p = std::make_shared<std::promise<vesk::test::op_result>>();
    auto f = p->get_future();
    // Addresses the group by its number in the pool, as a scrub listing belongs to a group and not
    // to one object.
    c->engine->submit_pg_read(pg.ps(), object_locator_t(c->pool), op, nullptr, 0,
                              c->completion(p), nullptr, nullptr);
    EXPECT_FALSE(EngineClient::wait(f).ec);
    return rval;
  };

  std::vector<libtalvo::inconsistent_obj_t> objs;
  // 0 on the first call means that no interval is known yet; the reply fills in the current one,
  // which later calls pass back.
  std::uint32_t interval = 0;
  EXPECT_EQ(scrub(&objs, &interval, {}, 10), 0);
  EXPECT_GT(interval, 0u);
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].object.name, "bad");
  EXPECT_EQ(objs[1].object.name, "worse");

  // Paging after the first record.
  objs.clear();
  const libtalvo::object_id_t first{"bad", "", "", static_cast<libtalvo::snap_t>(-2)};
  // The listing goes on after the given object, so "bad" itself is not returned again.
  EXPECT_EQ(scrub(&objs, &interval, first, 10), 0);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].object.name, "worse");

  std::vector<libtalvo::inconsistent_snapset_t> sets;
  EXPECT_EQ(scrub(&sets, &interval, {}, 10), 0);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].object.name, "snappy");

  // A stale interval: the records are not sent, the new interval is, and
  // the caller's result is 0.
  std::uint32_t stale = interval + 1000;
  // Emptied first, as the record of "worse" is still in it and would hide whether the stale
  // request delivered anything.
  objs.clear();
  EXPECT_EQ(scrub(&objs, &stale, {}, 10), 0);
  EXPECT_TRUE(objs.empty());
  EXPECT_EQ(stale, interval);
}

}  // namespace
