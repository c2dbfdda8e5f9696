// Snapshots, statistics, monitor commands, blocklisting and the request dump
// through the client API against the test cluster (VESK_CONF).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "neotalvo/TALVO.h"
#include "osdc/error_code.h"
#include "spawn/spawn.h"
#include "test/support/cluster_fixture.h"
#include "test/support/temp_dir.h"

using namespace std::literals;
using boost::system::error_code;
using neotalvo::IOContext;
using neotalvo::Object;
using neotalvo::ReadOp;
using neotalvo::TALVO;
using neotalvo::WriteOp;
using vesk::buffer::list;
namespace be = boost::system::errc;

namespace {

// Builds a client inside a coroutine and runs an io_context on the test's own thread until the
// work ends or this deadline passes. All tests but the blocklist one go through with_pool, which
// gives the body a fresh pool, so the per-pool counts they check are theirs alone. Calls given y
// throw on failure, while calls given y[ec] leave the error for the test to compare. Some tests
// first change the monitor's or the OSDs' behaviour with test commands, and held replies have to
// be released before the test ends.
constexpr auto test_deadline = 60s;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and that
// has to be the test body.
#define NEED_CLUSTER() \
  if (!std::getenv("VESK_CONF")) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh"

// The process id separates test processes running side by side, the counter separates calls within
// one process.
std::string unique(std::string_view what) {
  static std::atomic<int> n{0};
  return fmt::format("snaps-{}-{}-{}", what, ::getpid(), n++);
}

list bl_of(std::string_view s) {
  list b;
  b.append(s);
  return b;
}

// A failed ASSERT inside f returns from f alone, so done is still set and the assertion reports
// the failure by itself. A false done therefore means that the body never came to its end.
template <typename F>
void run_coro(F&& f, std::vector<std::pair<std::string, std::string>> settings = {}) {
  boost::asio::io_context ioc;
  bool done = false;
  spawn::spawn_coroutine(ioc, [&](spawn::yield_context y) {
    TALVO::Builder b;
    for (auto& [k, v] : settings) b.set_setting(k, v);
    TALVO r = b.build(ioc, y);
    f(r, y);
    done = true;
  });
  // Returns as soon as no work is left, so a passing test does not wait out the deadline.
  ioc.run_for(test_deadline);
  ASSERT_TRUE(done) << "the coroutine did not end within the deadline";
}

// A temporary pool, deleted when the body leaves.
template <typename F>
void with_pool(F&& f, std::vector<std::pair<std::string, std::string>> settings = {}) {
  run_coro(
      [&](TALVO& r, spawn::yield_context y) {
        const std::string name = unique("pool");
        r.create_pool(name, std::nullopt, y);
        const std::int64_t pool = r.lookup_pool(name, y);
        // A destructor does the deletion so that it also happens when the body throws or is left
        // early by a failed ASSERT.
        struct Guard {
          TALVO& r;
          std::int64_t pool;
          spawn::yield_context y;
          ~Guard() {
            // The error is caught here and dropped: an exception leaving a destructor would
            // terminate the process.
            error_code ec;
            r.delete_pool(pool, y[ec]);
          }
        } guard{r, pool, y};
        f(r, pool, name, y);
      },
      std::move(settings));
}

// Runs a test command of the monitor; its result.
int test_command(TALVO& r, spawn::yield_context y, const std::string& json) {
  error_code ec;
  r.mon_command({json}, {}, nullptr, nullptr, y[ec]);
  // A failure becomes a negative number, so callers compare with 0 for success.
  return ec ? -ec.value() : 0;
}

// ---- snapshots ------------------------------------------------------------------

TEST(SnapsCluster, PoolSnapshots) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, std::int64_t pool, const std::string&, spawn::yield_context y) {
    error_code ec;
    r.create_pool_snap(pool, "s1", y);
    // Without this wait the client's map might still lack "s1", and the duplicate would not be
    // noticed locally.
    r.wait_for_latest_osd_map(y);
    // The engine looks the name up in its map: no request goes out.
    r.create_pool_snap(pool, "s1", y[ec]);
    EXPECT_EQ(ec, osdc_errc::snapshot_already_exists);
    r.create_pool_snap(pool, "s2", y);
    r.delete_pool_snap(pool, "s1", y);
    // Waits again, now for a map without "s1", so that the second deletion finds no such name.
    r.wait_for_latest_osd_map(y);
    r.delete_pool_snap(pool, "s1", y[ec]);
    EXPECT_EQ(ec, osdc_errc::snapshot_does_not_exist);
    r.delete_pool_snap(pool, "s2", y);
    r.create_pool_snap(pool + 100000, "s", y[ec]);
    EXPECT_EQ(ec, osdc_errc::pool_does_not_exist);
  });
}

TEST(SnapsCluster, SelfManagedSnapshots) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, std::int64_t pool, const std::string&, spawn::yield_context y) {
    const std::uint64_t a = r.allocate_selfmanaged_snap(pool, y);
    const std::uint64_t b = r.allocate_selfmanaged_snap(pool, y);
    EXPECT_GT(a, 0u);
    // Ids grow within a pool, so b + 1000 below is an id that has not been handed out.
    EXPECT_GT(b, a);
    r.delete_selfmanaged_snap(pool, a, y);
    error_code ec;
    r.delete_selfmanaged_snap(pool, a, y[ec]);
    EXPECT_TRUE(ec) << "deleted twice";
    r.delete_selfmanaged_snap(pool, b + 1000, y[ec]);
    EXPECT_TRUE(ec) << "never allocated";
    const std::uint64_t none = r.allocate_selfmanaged_snap(pool + 100000, y[ec]);
    EXPECT_TRUE(ec);
    // A failed allocation yields 0, a value that the check on a above rules out for a real id.
    EXPECT_EQ(none, 0u);
  });
}

// Each snapshot is allocated between two writes, and the next write's context makes the OSD keep
// the data it replaces. "old data" is kept for s1 and "new data" for s2, while "newest" is
// replaced in place by "newest!". The object is younger than s0, so nothing is kept for that one.
TEST(SnapsCluster, ClonesReadsListingRollbackAndRemoval) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, std::int64_t pool, const std::string& name, spawn::yield_context y) {
    const Object o("snapped");
    IOContext io(pool);
    auto write = [&](const IOContext& ctx, std::string_view data) {
      WriteOp w;
      w.write_full(bl_of(data));
      r.execute(o, ctx, std::move(w), y);
    };
    // Without a snapshot this reads the head. A failed read is told by ec, so callers look at it
    // as well as at the text.
    auto read_at = [&](std::optional<std::uint64_t> snap, error_code& ec) {
      IOContext at(pool);
      at.read_snap(snap);
      ReadOp rd;
      list out;
      // Length 0 reads the whole object, whatever its size.
      rd.read(0, 0, &out);
      r.execute(o, at, std::move(rd), nullptr, y[ec]);
      return out.to_str();
    };
    // Callers pass the newest snapshot as seq and list the ids newest first, starting with that
    // same id.
    auto snapc = [&](std::uint64_t seq, std::vector<std::uint64_t> snaps) {
      IOContext c(pool);
      c.write_snap_context(std::make_pair(seq, std::move(snaps)));
      return c;
    };
    error_code ec;
    const std::uint64_t s0 = r.allocate_selfmanaged_snap(pool, y);  // before the object
    write(snapc(s0, {s0}), "old data");  // created after s0
    const std::uint64_t s1 = r.allocate_selfmanaged_snap(pool, y);
    write(snapc(s1, {s1, s0}), "new data");
    const std::uint64_t s2 = r.allocate_selfmanaged_snap(pool, y);
    write(snapc(s2, {s2, s1, s0}), "newest");
    write(snapc(s2, {s2, s1, s0}), "newest!");  // same context: no second clone

    EXPECT_EQ(read_at(s1, ec), "old data");
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_at(s2, ec), "new data");
    EXPECT_FALSE(ec);
    read_at(s0, ec);
    EXPECT_EQ(ec.value(), ENOENT) << "the object did not exist at s0";
    EXPECT_EQ(read_at(std::nullopt, ec), "newest!");

    neotalvo::SnapSet ss;
    ReadOp ls;
    ls.list_snaps(&ss);
    r.execute(o, io, std::move(ls), nullptr, y);
    EXPECT_EQ(ss.sequence, s2);
    ASSERT_EQ(ss.clone_list.size(), 2u);
    EXPECT_EQ(ss.clone_list[0].clone_id, s1);
    EXPECT_EQ(ss.clone_list[0].snapshot_ids, (std::vector<std::uint64_t>{s1}));
    // The eight bytes of "old data".
    EXPECT_EQ(ss.clone_list[0].clone_size, 8u);
    EXPECT_EQ(ss.clone_list[1].clone_id, s2);

    auto stats = r.stat_pools({name}, y);
    EXPECT_EQ(std::get<0>(stats)[name].num_object_clones, 2u);

    {
      WriteOp rb;
      rb.rollback(s1);
      // Sent under the same context as the last write, so "newest!" is overwritten without being
      // kept for a snapshot.
      r.execute(o, snapc(s2, {s2, s1, s0}), std::move(rb), y);
    }
    EXPECT_EQ(read_at(std::nullopt, ec), "old data");
    {
      WriteOp rb;
      rb.rollback(s0);  // before the object existed: it goes
      r.execute(o, snapc(s2, {s2, s1, s0}), std::move(rb), y);
    }
    read_at(std::nullopt, ec);
    EXPECT_EQ(ec.value(), ENOENT);

    // A removed snapshot's clone is dropped once the OSDs see the map.
    r.delete_selfmanaged_snap(pool, s1, y);
    bool gone = false;
    // Polls up to 100 times, 20 ms apart, so about two seconds plus the reads. The timer suspends
    // the coroutine and does not block the thread, which leaves the client free to handle messages
    // meanwhile.
    for (int i = 0; i < 100 && !gone; ++i) {
      read_at(s1, ec);
      gone = ec.value() == ENOENT;
      if (!gone) {
        boost::asio::steady_timer t(r.get_io_context(), 20ms);
        t.async_wait(y);
      }
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(read_at(s2, ec), "new data") << "other snapshots stay";
  });
}

// ---- statistics -----------------------------------------------------------------

TEST(StatsCluster, FiguresFollowWritesAndRemovals) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, std::int64_t pool, const std::string& name, spawn::yield_context y) {
    IOContext io(pool);
    auto stats = [&] {
      auto [m, per_pool] = r.stat_pools({name, "no-such-pool-" + name}, y);
      EXPECT_TRUE(per_pool);
      // Checked before m[name] is used, since that would itself insert an empty entry for a
      // missing pool.
      EXPECT_EQ(m.size(), 1u) << "an unknown pool is left out";
      return m[name];
    };
    const auto empty = stats();
    EXPECT_EQ(empty.num_objects, 0u);
    EXPECT_EQ(empty.num_bytes, 0u);
    const auto fs0 = r.stat_fs(pool, y);
    EXPECT_EQ(fs0.num_objects, 0u);
    EXPECT_EQ(fs0.kb_used, 0u);

    const std::string big(5000, 'x');
    // The sizes are 5000, 5 and 0: together 5005 bytes, about 4.89 KiB, which is reported as 5.
    // The empty object adds to the object count only.
    for (const auto& [oid, data] : std::vector<std::pair<std::string, std::string>>{
             {"a", big}, {"b", "12345"}, {"c", ""}}) {
      WriteOp w;
      w.write_full(bl_of(data));
      r.execute(Object(oid), io, std::move(w), y);
    }
    const auto three = stats();
    EXPECT_EQ(three.num_objects, 3u);
    EXPECT_EQ(three.num_bytes, 5005u);
    EXPECT_EQ(three.num_kb, 5u);
    const auto fs = r.stat_fs(pool, y);
    EXPECT_EQ(fs.num_objects, 3u);
    EXPECT_EQ(fs.kb_used, 5u);
    EXPECT_EQ(fs.kb, fs.kb_used + fs.kb_avail);
    const auto cluster = r.stat_fs(std::nullopt, y);
    // Lower bounds, because the figures for the whole cluster include the objects of other pools.
    EXPECT_GE(cluster.num_objects, 3u);
    EXPECT_GE(cluster.kb_used, 5u);

    WriteOp rm;
    rm.remove();
    r.execute(Object("a"), io, std::move(rm), y);
    const auto two = stats();
    EXPECT_EQ(two.num_objects, 2u);
    // Only the five bytes of "b" remain, and the empty "c" still counts as an object.
    EXPECT_EQ(two.num_bytes, 5u);
    EXPECT_EQ(r.stat_fs(pool, y).num_objects, 2u);
  });
}

// ---- monitor commands, applications, blocklisting ------------------------------------

TEST(MonCommandsCluster, StatusTextAndErrors) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, std::int64_t, const std::string& name, spawn::yield_context y) {
    std::string outs;
    list outbl;
    // Doubled braces are fmt's way to write a literal brace; the pool name fills the single pair.
    r.mon_command(
        {fmt::format(R"({{"prefix":"osd pool application enable","pool":"{}","app":"first"}})",
                     name)},
        {}, &outs, &outbl, y);
    EXPECT_EQ(outs, fmt::format("enabled application 'first' on pool '{}'", name));
    error_code ec;
    r.mon_command({"not json"}, {}, &outs, nullptr, y[ec]);
    EXPECT_EQ(ec, be::invalid_argument);
    // The text output is filled on failure too and carries the monitor's reason.
    EXPECT_EQ(outs, "command is not a JSON object");
    // Null outputs: only the completion.
    r.mon_command({R"({"prefix":"no such command"})"}, {}, nullptr, nullptr, y[ec]);
    EXPECT_TRUE(ec);
  });
}

TEST(MonCommandsCluster, EnableApplication) {
  NEED_CLUSTER();
  with_pool([](TALVO& r, std::int64_t, const std::string& name, spawn::yield_context y) {
    r.enable_application(name, "app1", false, y);
    r.enable_application(name, "app1", false, y);  // already there
    error_code ec;
    // A second application on the same pool needs the force flag, which the next call sets.
    r.enable_application(name, "app2", false, y[ec]);
    EXPECT_EQ(ec, be::operation_not_permitted);
    r.enable_application(name, "app2", true, y);
    // A quote in a name stays inside the name: no field is added.
    r.enable_application(name + R"(", "yes_i_really_mean_it": true, "x": ")", "app3", false,
                         y[ec]);
    // The whole string was looked up as a pool name and not found. Had the quote ended the name,
    // the request would have reached the existing pool with the force flag set.
    EXPECT_EQ(ec, be::no_such_file_or_directory);
  });
}

class BlocklistCluster : public vesk::test::ClusterTest {};

// The address put on the blocklist belongs to the fixture's messenger, not to the client that
// sends the command. That client can therefore go on talking to the monitor, while the messenger's
// next write shows the refusal.
TEST_F(BlocklistCluster, OlderFormAfterRefusalAndOSDsRefuseTheClient) {
  pool = create_pool(unique("bl"));
  // Talk to an OSD once so that the messenger knows its own address.
  const std::string oid = "victim";
  const int osd = primary_of(oid);
  // A function, so that each send gets a newly built list of operations.
  auto make = []() {
    std::vector<OSDOp> ops;
    OSDOp o(VESK_OSD_OP_WRITEFULL);
    o.indata.append(std::string_view("x"));
    o.op.extent.length = 1;
    ops.push_back(std::move(o));
    return ops;
  };
  auto first = call_retrying(osd, oid, make, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->get_result(), 0);
  std::ostringstream as;
  as << msgr->get_myaddr();
  const std::string addr = as.str();
  ASSERT_EQ(addr.rfind("0.0.0.0", 0), std::string::npos) << addr;

  run_coro([&](TALVO& r, spawn::yield_context y) {
    // With one refusal ordered, blocklist_add has to try again with the older command text to
    // succeed.
    ASSERT_EQ(test_command(r, y, R"({"prefix":"test refuse blocklist","count":1})"), 0);
    r.blocklist_add(addr, 600s, y);
    // An answer other than invalid argument is reported as it is.
    error_code ec;
    r.blocklist_add("not an address", std::nullopt, y[ec]);
    EXPECT_EQ(ec, be::invalid_argument);
  });
  follow_next();
  send(osd, oid, make(), 2);
  auto refused = reply(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_result(), -ESHUTDOWN);
  // The entry was made for 600 seconds and would outlast the test, so it is removed here.
  EXPECT_EQ(command(fmt::format(R"({{"prefix":"osd blocklist","blocklistop":"rm","addr":"{}"}})",
                                addr)),
            0);
}

// ---- request dump --------------------------------------------------------------

std::string run_asok(const std::string& sock, const std::string& cmd) {
  // Error output is folded into the result, so a failed check prints what went wrong. If the
  // command cannot be started the result is empty, which the polling caller takes as not there
  // yet.
  const std::string line = fmt::format("{} {} {} 2>&1", VESK_ASOK_BIN, sock, cmd);
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Has the OSDs hold their replies for one object, so that a write to it stays in flight long
// enough to be seen. Once the replies are released and the write completes, the object's name has
// to be gone from the dump.
TEST(RequestDumpCluster, ObjecterRequestsShowsOpsInFlight) {
  NEED_CLUSTER();
  vesk::test::TempDir dir;
  const std::string sock = dir / "client.asok";
  with_pool(
      [&](TALVO& r, std::int64_t pool, const std::string&, spawn::yield_context y) {
        const std::string oid = unique("held");
        std::vector<int> held;
        // The test does not work out which OSD serves the object, so it tries the numbers 0 to 15
        // and remembers those that accept, for the release below.
        for (int osd = 0; osd < 16; ++osd) {
          if (test_command(r, y, fmt::format(R"({{"prefix":"test hold replies","osd":{},"oid":"{}"}})",
                                             osd, oid)) == 0) {
            held.push_back(osd);
          }
        }
        ASSERT_FALSE(held.empty());
        IOContext io(pool);
        bool written = false;
        WriteOp w;
        w.write_full(bl_of("held"));
        // A callback in place of y, because the coroutine has to go on while the write is held. It
        // refers to the local written, which is why the test waits for it before leaving.
        r.execute(Object(oid), io, std::move(w), [&](error_code ec) {
          EXPECT_FALSE(ec);
          written = true;
        });
        std::string dump;
        // vesk-asok blocks this thread: the write is already sent, and the
        // dump is answered from the admin socket's own thread.
        for (int i = 0; i < 100 && dump.find(oid) == std::string::npos; ++i) {
          // The wait comes before the dump in each round: it lets the io_context run and send the
          // write before run_asok blocks the thread.
          boost::asio::steady_timer t(r.get_io_context(), 50ms);
          t.async_wait(y);
          dump = run_asok(sock, "objecter_requests");
        }
        EXPECT_NE(dump.find(oid), std::string::npos) << dump;
        for (const char* key : {"\"requests\"", "\"ops\"", "\"linger_ops\"", "\"pool_ops\"",
                                "\"pool_stat_ops\"", "\"statfs_ops\"", "\"command_ops\"",
                                "\"osd_ops\"", "\"snap_context\"", "\"object_locator\""}) {
          EXPECT_NE(dump.find(key), std::string::npos) << key << " in " << dump;
        }
        // The checks on the dump are EXPECT and not ASSERT, so even when they fail this release is
        // reached and the OSDs do not keep holding replies.
        for (int osd : held) {
          test_command(r, y, fmt::format(R"({{"prefix":"test release replies","osd":{}}})", osd));
        }
        // Allows about four seconds for the released reply to arrive.
        for (int i = 0; i < 200 && !written; ++i) {
          boost::asio::steady_timer t(r.get_io_context(), 20ms);
          t.async_wait(y);
        }
        EXPECT_TRUE(written);
        const auto after = run_asok(sock, "objecter_requests");
        EXPECT_EQ(after.find(oid), std::string::npos) << after;
      },
      {{"admin_socket", sock}});
}

}  // namespace
