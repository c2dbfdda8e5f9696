// The client API against the test cluster (VESK_CONF names its client
// configuration): building handles, pools, every builder family executed and
// read back, object-class calls, and the failures of building.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo_types.h"
#include "include/encoding.h"
#include "common/vesk_context.h"
#include "neotalvo/TALVO.h"
#include "spawn/spawn.h"
#include "test/support/temp_dir.h"

using namespace std::literals;
using boost::container::flat_map;
using boost::container::flat_set;
using boost::system::error_code;
using neotalvo::IOContext;
using neotalvo::Object;
using neotalvo::ReadOp;
using neotalvo::TALVO;
using neotalvo::WriteOp;
using vesk::buffer::list;
namespace be = boost::system::errc;

namespace {

// Checks client handles against a running cluster by building them, writing through them and
// reading the results back. Most tests run as a coroutine: one helper owns a fresh io_context and
// runs it on the test's own thread, and a second one adds a handle and a temporary pool. The
// callback tests drive their io_context themselves and judge the outcome after it has run. Results
// land in locals that operations reach by reference or pointer, so those must outlive the
// operation; suspending on the yield context keeps them alive. Without VESK_CONF the tests skip
// before they build anything.
constexpr auto test_deadline = 60s;

bool have_cluster() { return std::getenv("VESK_CONF") != nullptr; }

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in:
// inside a helper it would leave the helper and the test would carry on. It has to come first in a
// test, before VESK_CONF is read as a path.
#define NEED_CLUSTER() \
  if (!have_cluster()) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh"

// The process id keeps test processes on one machine apart and the counter keeps pools within a
// process apart: process 4242 gets neotalvo-test-4242-0, then neotalvo-test-4242-1.
std::string temp_pool_name() {
  static std::atomic<int> n{0};
  return fmt::format("neotalvo-test-{}-{}", ::getpid(), n++);
}

list bl_of(std::string_view s) {
  list b;
  b.append(s);
  return b;
}

// Runs f(ioc, y) as a coroutine on a fresh io_context until it ends; a body
// that has not ended by the deadline fails the test.
template <typename F>
void run_coro(F&& f) {
  boost::asio::io_context ioc;
  bool done = false;
  // The flag is set after f has returned, so a body still suspended when the context stops running
  // leaves it false.
  spawn::spawn_coroutine(ioc, [&](spawn::yield_context y) {
    f(ioc, y);
    done = true;
  });
  // run_for returns as soon as the context has no work left, so the 60 s are an upper bound and
  // not the usual duration. The assertion below leaves run_coro alone; the caller's next
  // statements still run, which the tests that restore process state afterwards rely on.
  ioc.run_for(test_deadline);
  ASSERT_TRUE(done) << "the coroutine did not end within the deadline";
}

// A handle and a temporary pool, deleted when the body leaves.
template <typename F>
void with_pool(F&& f) {
  run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
    TALVO r = TALVO::Builder{}.build(ioc, y);
    const std::string name = temp_pool_name();
    r.create_pool(name, std::nullopt, y);
    const std::int64_t pool = r.lookup_pool(name, y);
    // Declared after the handle, so it is destroyed first and the deletion still has a live
    // client. The destructor also runs when f throws or leaves early through an ASSERT or a skip.
    // The deletion reports into ec because an exception leaving a destructor would end the
    // process.
    struct Guard {
      TALVO& r;
      std::int64_t pool;
      spawn::yield_context y;
      ~Guard() {
        error_code ec;
        r.delete_pool(pool, y[ec]);
      }
    } guard{r, pool, y};
    IOContext io(pool);
    f(r, io, y);
  });
}

// ---- building ----------------------------------------------------------------------

TEST(NeotalvoCluster, BuildWithCompletionAndWithCallback) {
  NEED_CLUSTER();
  boost::asio::io_context ioc;
  // Declared after the io_context, so the handles are destroyed before the context they were built
  // on.
  std::optional<TALVO> a, b;
  // inside is true just while the two build calls are on the stack. A handler run from within
  // build would copy that true into ran_inside, whereas one run later by run_for sees false.
  bool inside = true, ran_inside = false;
  TALVO::Builder{}.build(ioc, TALVO::BuildComp::make(ioc.get_executor(), [&](error_code ec, TALVO r) {
    ran_inside = inside;
    EXPECT_FALSE(ec) << ec.message();
    a.emplace(std::move(r));
  }));
  TALVO::Builder{}.build(ioc, [&](error_code ec, TALVO r) {
    ran_inside = ran_inside || inside;
    EXPECT_FALSE(ec) << ec.message();
    b.emplace(std::move(r));
  });
  inside = false;
  ioc.run_for(test_deadline);
  EXPECT_FALSE(ran_inside);
  ASSERT_TRUE(a && b);
  // Two handles are two clients of one cluster: their instance ids differ while the fsid is the
  // same, and it is not the default uuid.
  EXPECT_GT(a->instance_id(), 0);
  EXPECT_NE(a->instance_id(), b->instance_id());
  EXPECT_EQ(a->get_fsid(), b->get_fsid());
  EXPECT_NE(uuid_d{}, a->get_fsid());
  EXPECT_EQ(&ioc, &a->get_io_context());
  EXPECT_NE(nullptr, a->vct());

  // A moved-to handle owns the client; move-assigning drops the old one.
  TALVO c(std::move(*a));
  // Read before the move, since b gives its client away in the next statement.
  const auto id_b = b->instance_id();
  c = std::move(*b);
  EXPECT_EQ(id_b, c.instance_id());
}

TEST(NeotalvoCluster, BuildReadsFilesEnvironmentAndSettings) {
  NEED_CLUSTER();
  vesk::test::TempDir dir;
  const std::string extra = dir.write_file("extra.conf", "[client]\n\tclient_notify_timeout = 17\n");
  // The old value is copied because setenv may invalidate the pointer getenv returned. An empty
  // copy can't tell an unset variable from an empty one, so the pointer's nullness is kept as that
  // flag and decides between setenv and unsetenv at the end.
  const char* old_args = std::getenv("VESK_ARGS");
  const std::string saved = old_args ? old_args : "";
  ::setenv("VESK_ARGS", "--objecter_inflight_ops=77", 1);
  run_coro([&](boost::asio::io_context& ioc, spawn::yield_context y) {
    // Every source sets a different option, so no source can hide that another was ignored: 17
    // comes from the extra file, 77 from VESK_ARGS and 9 from the builder. The values go in as
    // text and are read back in the option's own type.
    TALVO r = TALVO::Builder{}
                  .add_conf_file(std::getenv("VESK_CONF"))
                  .add_conf_file(extra)
                  .set_setting("objecter_timeout", "9")
                  .build(ioc, y);
    EXPECT_EQ(17u, r.vct()->_conf.get_val<std::uint64_t>("client_notify_timeout"));
    EXPECT_EQ(77u, r.vct()->_conf.get_val<std::uint64_t>("objecter_inflight_ops"));
    EXPECT_EQ(9.0, r.vct()->_conf.get_val<double>("objecter_timeout"));
    EXPECT_EQ("client.admin", r.vct()->_conf.get_name().to_str());
  });
  if (old_args) {
    ::setenv("VESK_ARGS", saved.c_str(), 1);
  } else {
    ::unsetenv("VESK_ARGS");
  }
}

// Writes a keyring holding the secret `secret_b64` into `dir`; returns its path.
std::string keyring_with(const vesk::test::TempDir& dir, std::string_view secret_b64) {
  // The section has to match the client name in use, client.admin, which the previous test finds
  // on a handle built without naming one.
  return dir.write_file("client.keyring", fmt::format("[client.admin]\n\tkey = {}\n", secret_b64));
}

TEST(NeotalvoCluster, BuildFailsCleanly) {
  NEED_CLUSTER();
  vesk::test::TempDir dir;
  const std::string wrong_key = keyring_with(dir, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX");
  // One row per way a build can fail. The wanted value is an error_condition, so the comparison
  // goes by meaning and accepts equivalent codes from different categories. In the bad-value row
  // the refused address comes after the bad setting: had the build gone on past "soon", the result
  // would be connection_refused, as in the next row, and not invalid_argument.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool skip_mon_conf;
    boost::system::error_condition want;
  } cases[] = {
      {"unknown setting", {{"no_such_option_anywhere", "1"}}, false,
       be::make_error_condition(be::invalid_argument)},
      {"bad value, later settings not applied",
       {{"client_mount_timeout", "soon"}, {"mon_host", "127.0.0.1:9"}}, false,
       be::make_error_condition(be::invalid_argument)},
      // Fetching the configuration fails as soon as every monitor refused.
      {"unreachable monitor", {{"mon_host", "127.0.0.1:9"}, {"client_mount_timeout", "1"}}, false,
       be::make_error_condition(be::connection_refused)},
      {"unreachable monitor, bootstrap authentication",
       {{"mon_host", "127.0.0.1:9"}, {"client_mount_timeout", "1"}}, true,
       be::make_error_condition(be::timed_out)},
      {"wrong key", {{"keyring", wrong_key}, {"client_mount_timeout", "5"}}, false,
       be::make_error_condition(be::permission_denied)},
      {"wrong key, bootstrap authentication",
       {{"keyring", wrong_key}, {"client_mount_timeout", "5"}}, true,
       be::make_error_condition(be::permission_denied)},
      {"monitor address that is no address", {{"mon_host", "not-an-address"}}, true,
       be::make_error_condition(be::invalid_argument)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Context, builder and result are new for every row, so a failed build can't influence the
    // next one.
    boost::asio::io_context ioc;
    TALVO::Builder b;
    for (const auto& [k, v] : c.settings) b.set_setting(k, v);
    b.set_skip_mon_conf(c.skip_mon_conf);
    int calls = 0;
    error_code got;
    // The callback must run exactly once on failure too. got starts as success, which matches none
    // of the wanted conditions, so a callback that did not run fails both checks below.
    b.build(ioc, [&](error_code ec, TALVO) {
      ++calls;
      got = ec;
    });
    ioc.run_for(test_deadline);
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(got == c.want) << got.message();
  }
}

// The result is used for comparison and is not an exact count. It includes the entries "." and
// "..", and for /proc/self/fd also the descriptor opendir itself holds: with 3 files open it
// returns 6. That surplus is the same on each call, so it cancels out. A directory that can't be
// opened counts as 0.
std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(NeotalvoCluster, TwentyHandlesLeaveNothingBehind) {
  NEED_CLUSTER();
  // The handle is used once before it goes, and it is destroyed inside the coroutine, before the
  // io_context of run_coro.
  auto build_one = [] {
    run_coro([](boost::asio::io_context& ioc, spawn::yield_context y) {
      TALVO r = TALVO::Builder{}.build(ioc, y);
      r.wait_for_latest_osd_map(y);
    });
  };
  // Process-wide services start once: the system executor's threads, which
  // a build uses when the engine has its map before the build's last step.
  {
    std::promise<void> started;
    boost::asio::post(boost::asio::system_executor(), [&] { started.set_value(); });
    started.get_future().wait();
  }
  // One build goes ahead of the baseline, so that whatever a first build sets up once for the
  // process is already counted. After that, a build that left one thread behind would show as 20
  // more than the baseline.
  build_one();
  const std::size_t threads = count_dir("/proc/self/task");
  const std::size_t fds = count_dir("/proc/self/fd");
  for (int i = 0; i < 20; ++i) build_one();
  // A bootstrap that fails after its messenger started stops it first.
  {
    vesk::test::TempDir dir;
    const std::string wrong_key = keyring_with(dir, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX");
    boost::asio::io_context ioc;
    error_code got;
    TALVO::Builder{}
        .set_skip_mon_conf()
        .set_setting("keyring", wrong_key)
        .build(ioc, [&](error_code ec, TALVO) { got = ec; });
    ioc.run_for(test_deadline);
    EXPECT_TRUE(got == be::permission_denied) << got.message();
  }
  // Threads that were joined may still be listed for a moment.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Polls until both counts are back at the baseline or 5 s have passed; the expectations after
  // the loop decide. They ask for at most the baseline, since a count may also drop below it.
  while ((count_dir("/proc/self/task") > threads || count_dir("/proc/self/fd") > fds) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(count_dir("/proc/self/task"), threads);
  EXPECT_LE(count_dir("/proc/self/fd"), fds);
}

// ---- pools -----------------------------------------------------------------------------

TEST(NeotalvoCluster, Pools) {
  NEED_CLUSTER();
  run_coro([](boost::asio::io_context& ioc, spawn::yield_context y) {
    TALVO r = TALVO::Builder{}.build(ioc, y);
    const std::string name = temp_pool_name();
    r.create_pool(name, std::nullopt, y);
    const std::int64_t id = r.lookup_pool(name, y);
    EXPECT_GE(id, 0);

    error_code ec;
    // y[ec] stores the error in ec, where a plain y would throw it as a system_error. Calls
    // expected to fail use the first form; the last line of this test checks the second.
    r.create_pool(name, std::nullopt, y[ec]);
    EXPECT_EQ(make_error_code(osdc_errc::pool_already_exists), ec);

    std::vector<std::pair<std::int64_t, std::string>> listed;
    bool listed_done = false;
    // The handler runs inline here and calls back into the engine, which
    // takes the engine lock exclusively.
    const std::string other = temp_pool_name();
    bool other_created = false;
    // The coroutine already runs on the handle's executor, so the completion is dispatched within
    // the call and listed_done is set once list_pools returns. The nested create_pool would block
    // here if list_pools still held the engine lock while it calls the handler.
    r.list_pools(TALVO::LSPoolsComp::make(r.get_executor(), [&](auto v) {
      listed = std::move(v);
      listed_done = true;
      r.create_pool(other, std::nullopt, [&](error_code e) {
        EXPECT_FALSE(e);
        other_created = true;
      });
    }));
    EXPECT_TRUE(listed_done) << "dispatched inline on its own executor";
    // Pairs compare by their first member, so this asks for ascending pool ids.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), std::make_pair(id, name)));

    // A known name is answered without running the handler inside the call.
    bool looked_up = false, inside = true, ran_inside = false;
    // The handler can run once the coroutine suspends and gives the thread back to the io_context.
    // That is why ran_inside is checked right away, while looked_up is checked near the end, after
    // several suspensions.
    r.lookup_pool(name, [&](error_code e, std::int64_t got) {
      ran_inside = inside;
      EXPECT_FALSE(e);
      EXPECT_EQ(id, got);
      looked_up = true;
    });
    inside = false;
    EXPECT_FALSE(ran_inside);

    EXPECT_FALSE(r.get_pool_alignment(id));
    try {
      // This call takes no completion token and reports failure by throwing. Adding 1000 gives an
      // id that the map is not expected to hold.
      r.get_pool_alignment(id + 1000);
      ADD_FAILURE() << "no exception for a pool not in the map";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(ENOENT, e.code().value());
      EXPECT_NE(std::string::npos, std::string(e.what()).find("Cannot find pool in OSDMap."));
    }

    r.wait_for_latest_osd_map(y);
    boost::asio::steady_timer t(ioc);
    // Waiting on the timer suspends the coroutine, so the io_context can run the callback of the
    // nested create_pool; a sleep would block the one thread that has to run it. The loop gives up
    // after 1000 waits of 10 ms, about 10 s.
    for (int i = 0; i < 1000 && !other_created; ++i) {
      t.expires_after(10ms);
      t.async_wait(y);
    }
    EXPECT_TRUE(other_created);
    r.delete_pool(other, y);

    // A pool another client has just created is found once this client's
    // map has caught up.
    {
      TALVO r2 = TALVO::Builder{}.build(ioc, y);
      const std::string fresh = temp_pool_name();
      r2.create_pool(fresh, std::nullopt, y);
      const std::int64_t fresh_id = r2.lookup_pool(fresh, y);
      EXPECT_EQ(fresh_id, r.lookup_pool(fresh, y));
      r2.delete_pool(fresh_id, y);
    }

    // Once the pool is gone, lookup by name and deletion by name or by id must all give the same
    // error, pool_does_not_exist.
    r.delete_pool(name, y);
    r.lookup_pool(name, y[ec]);
    EXPECT_EQ(make_error_code(osdc_errc::pool_does_not_exist), ec);
    r.delete_pool(id, y[ec]);
    EXPECT_EQ(make_error_code(osdc_errc::pool_does_not_exist), ec);
    r.delete_pool(name, y[ec]);
    EXPECT_EQ(make_error_code(osdc_errc::pool_does_not_exist), ec);
    EXPECT_TRUE(looked_up);
    EXPECT_THROW(r.delete_pool(id, y), boost::system::system_error);
  });
}

// The same calls with plain callbacks as completion tokens, chained.
TEST(NeotalvoCluster, CallbackTokens) {
  NEED_CLUSTER();
  boost::asio::io_context ioc;
  std::optional<TALVO> r;
  const std::string name = temp_pool_name();
  std::int64_t id = -1;
  std::vector<std::string> steps;
  // Records the name even when the step failed, so the final comparison shows how far the chain
  // came and the expectation here shows which step went wrong.
  auto step = [&](const char* what, error_code ec) {
    EXPECT_FALSE(ec) << what << ": " << ec.message();
    steps.emplace_back(what);
  };
  TALVO::Builder{}.build(ioc, [&](error_code ec, TALVO h) {
    step("build", ec);
    // The handle has to move out of the callback's parameter first: that parameter ends with the
    // callback, while the operations chained below still need the client.
    r.emplace(std::move(h));
    r->create_pool(name, std::nullopt, [&](error_code ec) {
      step("create", ec);
      r->lookup_pool(name, [&](error_code ec, std::int64_t got) {
        step("lookup", ec);
        id = got;
        r->list_pools([&](std::vector<std::pair<std::int64_t, std::string>> pools) {
          EXPECT_NE(pools.end(), std::find(pools.begin(), pools.end(), std::make_pair(id, name)));
          // Listing pools hands over no error code, so the step is recorded as a success.
          step("list", {});
          WriteOp w;
          w.write_full(bl_of("cb"));
          r->execute(Object("o"), IOContext(id), std::move(w), [&](error_code ec) {
            step("write", ec);
            r->delete_pool(id, [&](error_code ec) {
              step("delete", ec);
              r->wait_for_latest_osd_map([&](error_code ec) { step("latest map", ec); });
            });
          });
        });
      });
    });
  });
  ioc.run_for(test_deadline);
  EXPECT_EQ((std::vector<std::string>{"build", "create", "lookup", "list", "write", "delete",
                                      "latest map"}),
            steps);
}

// ---- round trips per builder family -------------------------------------------------

TEST(NeotalvoCluster, DataRoundTrip) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, IOContext& io, spawn::yield_context y) {
    const Object o("data");
    // A time with digits down to the nanosecond, so that rounding on the way to the object or back
    // would show in the comparison.
    const auto when = vesk::real_clock::time_point(vesk::real_clock::duration(1700000000123456789ULL));
    {
      WriteOp w;
      // The three steps run in order as one operation: write_full leaves 10 bytes, the write at
      // offset 10 makes 12, and the append makes 14.
      w.write_full(bl_of("0123456789"));
      w.write(10, bl_of("ab"));
      w.append(bl_of("cd"));
      w.set_mtime(when);
      r.execute(o, io, std::move(w), y);
      // execute takes the steps out of the operation, which is empty afterwards.
      EXPECT_EQ(0u, w.size());
    }
    list all, part;
    std::uint64_t size = 0;
    vesk::real_clock::time_point mtime;
    {
      ReadOp rd;
      // Length 0 reads to the end of the object, here 14 bytes. The second read takes 3 bytes from
      // offset 2, which gives "234".
      rd.read(0, 0, &all);
      rd.read(2, 3, &part);
      rd.stat(&size, &mtime);
      r.execute(o, io, std::move(rd), nullptr, y);
      EXPECT_EQ(0u, rd.size());
    }
    EXPECT_EQ("0123456789abcd", all.to_str());
    EXPECT_EQ("234", part.to_str());
    EXPECT_EQ(14u, size);
    EXPECT_EQ(when, mtime);
    {
      WriteOp w;
      // Truncating leaves "012345", zeroing 2 bytes from offset 1 blanks the "1" and the "2", and
      // writesame fills the 4 bytes from offset 6 with "xyxy". The object is then 10 bytes long.
      w.truncate(6);
      w.zero(1, 2);
      w.writesame(6, 4, bl_of("xy"));
      r.execute(o, io, std::move(w), y);
    }
    {
      list data;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
      error_code ec;
      ReadOp rd;
      rd.sparse_read(0, 100, &data, &extents, &ec);
      r.execute(o, io, std::move(rd), nullptr, y);
      EXPECT_FALSE(ec);
      // The literal is split because "\0345" would be read as the octal escape \034 followed by a
      // 5. The explicit length 10 keeps the string from ending at the first zero byte.
      EXPECT_EQ(std::string("0\0\0" "345xyxy", 10), data.to_str());
      ASSERT_EQ(1u, extents.size());
      // Asking for 100 bytes yields the 10 that exist, as one extent: the zeroed bytes still count
      // as data.
      EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{0, 10}), extents[0]);
    }
    // A write without a time of its own carries the time of execute.
    {
      const auto before = vesk::real_clock::now();
      WriteOp w;
      w.append(bl_of("!"));
      r.execute(o, io, std::move(w), y);
      ReadOp rd;
      rd.stat(nullptr, &mtime);
      r.execute(o, io, std::move(rd), nullptr, y);
      EXPECT_GE(mtime, before);
      EXPECT_LE(mtime, vesk::real_clock::now());
    }
    // The pool forms, with a namespace.
    {
      WriteOp w;
      w.write_full(bl_of("pooled"));
      // The overloads that take a pool number want a ready completion instead of a token.
      // async_initiate turns the yield context into a handler, which is wrapped for them, and
      // suspends the coroutine until it is called; the operation captured by reference therefore
      // stays alive.
      boost::asio::async_initiate<spawn::yield_context, void(error_code)>(
          [&](auto h) {
            r.execute(Object("p"), io.pool(), std::move(w),
                      TALVO::SimpleOpComp::make(r.get_executor(), std::move(h)), "ns"sv);
          },
          y);
      list got;
      ReadOp rd;
      rd.read(0, 0, &got);
      rd.returnvec();
      boost::asio::async_initiate<spawn::yield_context, void(error_code)>(
          [&](auto h) {
            r.execute(Object("p"), io.pool(), std::move(rd), nullptr,
                      TALVO::SimpleOpComp::make(r.get_executor(), std::move(h)), "ns"sv);
          },
          y);
      EXPECT_EQ("pooled", got.to_str());
      EXPECT_EQ(0u, rd.size());
      // Not in the default namespace.
      error_code ec;
      ReadOp miss;
      miss.read(0, 0, nullptr);
      r.execute(Object("p"), io, std::move(miss), nullptr, y[ec]);
      EXPECT_TRUE(ec == be::no_such_file_or_directory) << ec.message();
    }
  });
}

TEST(NeotalvoCluster, XattrsRoundTrip) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, IOContext& io, spawn::yield_context y) {
    const Object o("attrs");
    {
      WriteOp w;
      w.create(false);
      w.setxattr("a", bl_of("1"));
      w.setxattr("b", bl_of("22"));
      r.execute(o, io, std::move(w), y);
    }
    list a;
    flat_map<std::string, list> all;
    {
      ReadOp rd;
      rd.get_xattr("a", &a);
      rd.get_xattrs(&all);
      // A comparison in the same operation acts as a guard: it holds here, so the two reads go
      // through. The one with "23" further down fails the whole operation with operation_canceled.
      rd.cmpxattr("b", neotalvo::cmpxattr_op::eq, bl_of("22"));
      r.execute(o, io, std::move(rd), nullptr, y);
    }
    EXPECT_EQ("1", a.to_str());
    ASSERT_EQ(2u, all.size());
    // A plain callback as completion token; the next operation on the same
    // object completes after it.
    list cb_value;
    bool cb_ran = false;
    {
      ReadOp rd;
      rd.get_xattr("b", &cb_value);
      r.execute(o, io, std::move(rd), nullptr, [&](error_code e) {
        EXPECT_FALSE(e);
        cb_ran = true;
      });
      ReadOp after;
      after.assert_exists();
      r.execute(o, io, std::move(after), nullptr, y);
    }
    EXPECT_TRUE(cb_ran);
    EXPECT_EQ("22", cb_value.to_str());
    EXPECT_EQ("22", all["b"].to_str());
    error_code ec;
    {
      ReadOp rd;
      rd.cmpxattr("b", neotalvo::cmpxattr_op::eq, bl_of("23"));
      r.execute(o, io, std::move(rd), nullptr, y[ec]);
      EXPECT_TRUE(ec == be::operation_canceled) << ec.message();
    }
    {
      WriteOp w;
      w.rmxattr("a");
      r.execute(o, io, std::move(w), y);
      ReadOp rd;
      rd.get_xattrs(&all);
      r.execute(o, io, std::move(rd), nullptr, y);
      // all still held two entries from the first read, so a size of 1 also shows that the result
      // replaces the map's contents and is not merged into them.
      EXPECT_EQ(1u, all.size());
    }
  });
}

TEST(NeotalvoCluster, OmapRoundTrip) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, IOContext& io, spawn::yield_context y) {
    const Object o("omap");
    {
      WriteOp w;
      w.set_omap({{"k1", bl_of("v1")}, {"k2", bl_of("v2")}, {"k3", bl_of("v3")}});
      w.set_omap_header(bl_of("head"));
      r.execute(o, io, std::move(w), y);
    }
    flat_set<std::string> keys;
    flat_map<std::string, list> vals, by_keys;
    // Both flags start at the opposite of the expected answer, so a flag that was not written
    // fails the test.
    bool keys_more = false, vals_more = true;
    list header;
    {
      ReadOp rd;
      // Two of the three keys fit the limit, so k1 and k2 come back and more remain. The start key
      // of the next read is exclusive: after k1 come k2 and k3, and nothing remains. A key that
      // doesn't exist, "nope", is left out of the result without an error.
      rd.get_omap_keys(std::nullopt, 2, &keys, &keys_more);
      rd.get_omap_vals("k1"sv, std::nullopt, 10, &vals, &vals_more);
      rd.get_omap_vals_by_keys({"k3", "nope"}, &by_keys);
      rd.get_omap_header(&header);
      rd.cmp_omap({{"k2", {bl_of("v2"), 1}}});  // 1: equal
      r.execute(o, io, std::move(rd), nullptr, y);
    }
    EXPECT_EQ((flat_set<std::string>{"k1", "k2"}), keys);
    EXPECT_TRUE(keys_more);
    EXPECT_EQ(2u, vals.size());
    EXPECT_FALSE(vals_more);
    ASSERT_EQ(1u, by_keys.size());
    EXPECT_EQ("v3", by_keys["k3"].to_str());
    EXPECT_EQ("head", header.to_str());
    {
      WriteOp w;
      w.rm_omap_keys({"k1"});
      r.execute(o, io, std::move(w), y);
      ReadOp rd;
      // With k1 removed, the keys after "k0" are k2 and k3. They replace the k1 and k2 still in
      // the set from the first read.
      rd.get_omap_keys("k0"sv, 10, &keys, &keys_more);
      r.execute(o, io, std::move(rd), nullptr, y);
      EXPECT_EQ((flat_set<std::string>{"k2", "k3"}), keys);
      EXPECT_FALSE(keys_more);
    }
    {
      WriteOp w;
      w.clear_omap();
      r.execute(o, io, std::move(w), y);
      ReadOp rd;
      rd.get_omap_keys(std::nullopt, 10, &keys, nullptr);
      r.execute(o, io, std::move(rd), nullptr, y);
      EXPECT_TRUE(keys.empty());
    }
  });
}

TEST(NeotalvoCluster, CompareCreateRemoveVersionWatchers) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, IOContext& io, spawn::yield_context y) {
    const Object o("obj");
    error_code ec;
    {
      WriteOp w;
      // true makes the creation exclusive, so the second one fails with file_exists.
      w.create(true);
      r.execute(o, io, std::move(w), y);
      WriteOp again;
      again.create(true);
      r.execute(o, io, std::move(again), y[ec]);
      EXPECT_TRUE(ec == be::file_exists) << ec.message();
    }
    std::uint64_t ver = 0;
    {
      WriteOp w;
      w.write_full(bl_of("abcdef"));
      // The version reported for this write is what the next two reads assert: ver itself is
      // accepted, and ver + 1 is refused.
      r.execute(o, io, std::move(w), y, &ver);
      EXPECT_GT(ver, 0u);
    }
    {
      ReadOp rd;
      rd.assert_version(ver);
      rd.assert_exists();
      std::uint64_t mismatch = 77;
      rd.cmpext(0, bl_of("abc"), &mismatch);
      r.execute(o, io, std::move(rd), nullptr, y);
    }
    {
      ReadOp rd;
      rd.assert_version(ver + 1);
      r.execute(o, io, std::move(rd), nullptr, y[ec]);
      EXPECT_TRUE(ec);
    }
    {
      ReadOp rd;
      std::uint64_t mismatch = 0;
      // The object starts with "abc", so "abX" first differs at offset 2, which is the value
      // expected in mismatch.
      rd.cmpext(0, bl_of("abX"), &mismatch);
      r.execute(o, io, std::move(rd), nullptr, y[ec]);
      EXPECT_TRUE(ec);
      EXPECT_EQ(2u, mismatch);
    }
    {
      ReadOp rd;
      std::vector<neotalvo::ObjWatcher> watchers;
      error_code wec;
      rd.list_watchers(&watchers, &wec);
      r.execute(o, io, std::move(rd), nullptr, y);
      EXPECT_FALSE(wec);
      EXPECT_TRUE(watchers.empty());
    }
    {
      WriteOp w;
      w.remove();
      r.execute(o, io, std::move(w), y);
      ReadOp rd;
      rd.assert_exists();
      r.execute(o, io, std::move(rd), nullptr, y[ec]);
      EXPECT_TRUE(ec == be::no_such_file_or_directory) << ec.message();
    }
  });
}

// Snapshot listings need the cluster's snapshot support; until the OSDs
// execute them they answer "operation not supported".
TEST(NeotalvoCluster, ListSnaps) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, IOContext& io, spawn::yield_context y) {
    const Object o("snapped");
    WriteOp w;
    w.write_full(bl_of("x"));
    r.execute(o, io, std::move(w), y);
    neotalvo::SnapSet snaps;
    // Filled with two entries beforehand, so that an empty list at the end shows the reply was
    // stored.
    snaps.clone_list.resize(2);
    error_code ec;
    ReadOp rd;
    rd.list_snaps(&snaps);
    r.execute(o, io, std::move(rd), nullptr, y[ec]);
    // The skip returns from this lambda alone; the pool is still deleted on the way out of
    // with_pool.
    if (ec == be::operation_not_supported) {
      GTEST_SKIP() << "the OSDs do not list snapshots yet";
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(snaps.clone_list.empty());
  });
}

TEST(NeotalvoCluster, ClassCall) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, IOContext& io, spawn::yield_context y) {
    const Object o("fifo");
    namespace fifo = talvo::cls::fifo;
    {
      // A class method takes its arguments as an encoded buffer. The values chosen here are the
      // ones the read below has to return.
      fifo::op::create_meta cm;
      cm.id = "fifo";
      cm.max_part_size = 2048;
      cm.max_entry_size = 128;
      list in;
      cm.encode(in);
      WriteOp w;
      w.exec("fifo", "create_meta", in);
      r.execute(o, io, std::move(w), y);
    }
    fifo::op::get_meta_reply reply;
    error_code decode_ec;
    {
      fifo::op::get_meta gm;
      list in;
      gm.encode(in);
      ReadOp rd;
      // On an error the handler leaves reply at its defaults, and the checks below then fail. A
      // decoding error is caught and kept in decode_ec, so that no exception leaves the handler.
      rd.exec("fifo", "get_meta", in, [&](error_code ec, const list& out) {
        if (ec) return;
        try {
          auto p = out.cbegin();
          reply.decode(p);
        } catch (const vesk::buffer::error& e) {
          decode_ec = e.code();
        }
      });
      r.execute(o, io, std::move(rd), nullptr, y);
    }
    EXPECT_FALSE(decode_ec);
    EXPECT_EQ("fifo", reply.info.id);
    EXPECT_EQ(2048u, reply.info.params.max_part_size);
    EXPECT_GT(reply.part_header_size, 0u);
    {
      // A method the class does not have.
      error_code ec, sub;
      ReadOp rd;
      // sub receives the result of this one step and ec that of the whole operation; with a single
      // step they must agree.
      rd.exec("fifo", "no_such_method", list{}, &sub);
      r.execute(o, io, std::move(rd), nullptr, y[ec]);
      EXPECT_TRUE(ec);
      EXPECT_EQ(ec, sub);
    }
  });
}

}  // namespace
