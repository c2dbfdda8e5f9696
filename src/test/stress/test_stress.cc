// Hostile clients of the cluster daemon, for scripts/stress.sh: each test
// plays one attack against the cluster that VESK_CONF names and checks that
// the daemon answers it with a clear error or holds no memory for it. When
// VESK_STRESS_PID names the daemon, its resident size (from /proc) is held to
// a bound. VESK_STRESS_FRAME_TIMEOUT is the daemon's msgr_frame_timeout in
// seconds (30 when unset). Stress.Load is plain traffic for the SIGTERM runs.
//
// Not part of the test command: scripts/stress.sh runs it.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "auth/keyring.h"
#include "cls/fifo/cls_fifo_types.h"
#include "msg/crc32c.h"
#include "msg/write_batch.h"
#include "test/support/cluster_fixture.h"
#include "test/support/osd_op_builders.h"
#include "test/support/proc_status.h"
#include "test/support/raw_peer.h"

namespace {

using namespace vesk::test;
using namespace std::chrono_literals;
using vesk::buffer::list;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kMaxObject = 128 * kMiB;

using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// A field of the daemon's /proc status ("VmRSS", "VmSize") in bytes, or 0
// when VESK_STRESS_PID is not set.
std::uint64_t daemon_status(std::string_view field) {
  const char* pid = std::getenv("VESK_STRESS_PID");
  if (!pid || !*pid) return 0;
  return proc_status_bytes(pid, field);
}
std::uint64_t daemon_resident() { return daemon_status("VmRSS"); }
// For messages: how many MiB a size grew from `from` to `to` (negative when
// it shrank).
long mib_grown(std::uint64_t from, std::uint64_t to) {
  return (static_cast<long>(to) - static_cast<long>(from)) >> 20;
}

// Prints a figure of the daemon for whoever runs the stress script.
void figure(const std::string& what) {
  fmt::print("stress: {}\n", what);
  std::fflush(stdout);
}

// The CPU time the daemon has used, or zero when VESK_STRESS_PID is not set.
std::chrono::milliseconds daemon_cpu() {
  const char* pid = std::getenv("VESK_STRESS_PID");
  if (!pid || !*pid) return {};
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  // The fields after the command name, which ends with the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The daemon's open descriptors, or 0 when VESK_STRESS_PID is not set.
std::size_t daemon_descriptors() {
  const char* pid = std::getenv("VESK_STRESS_PID");
  if (!pid || !*pid) return 0;
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!d) return 0;
  std::size_t n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

// The daemon's frame timeout, as scripts/stress.sh started it.
std::chrono::milliseconds frame_timeout() {
  const char* s = std::getenv("VESK_STRESS_FRAME_TIMEOUT");
  return std::chrono::milliseconds(static_cast<long>((s && *s ? std::atof(s) : 30.0) * 1000));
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

// Samples the daemon's resident size every few milliseconds from its
// construction until stop(), which returns the largest size seen (0 without
// a daemon to watch).
class ResidentPeak {
 public:
  ResidentPeak()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), daemon_resident());
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~ResidentPeak() { stop(); }
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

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

OSDOp watch_op(std::uint64_t cookie, std::uint8_t what, std::uint32_t timeout = 0) {
  OSDOp o(VESK_OSD_OP_WATCH);
  o.op.watch.cookie = cookie;
  o.op.watch.op = what;
  o.op.watch.timeout = timeout;
  return o;
}

OSDOp notify_op(std::uint64_t cookie, std::uint32_t timeout_ms, std::string_view payload) {
  OSDOp o(VESK_OSD_OP_NOTIFY);
  o.op.notify.cookie = cookie;
  list p;
  p.append(payload);
  vesk::encode(std::uint32_t{1}, o.indata);
  vesk::encode(timeout_ms, o.indata);
  vesk::encode(p, o.indata);
  return o;
}

// Takes the watch events the daemon sends the stress clients, which watch
// objects only to be sent to.
class WatchEventSink : public Dispatcher {
 public:
  using Dispatcher::Dispatcher;
  bool ms_dispatch(Message* m) override {
    if (m->get_type() != VESK_MSG_WATCH_NOTIFY) return false;
    Message::ref drop(m, false);
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }
};

class Stress : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sink = std::make_unique<WatchEventSink>(vct);
    msgr->add_dispatcher_tail(sink.get());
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
  int call(const std::string& name, std::vector<OSDOp> ops, int flags = VESK_OSD_FLAG_WRITE,
           boost::intrusive_ptr<MOSDOpReply>* answer = nullptr) {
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
      if (r) {
        if (answer) *answer = r;
        return r->get_result();
      }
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

  // A request for `name` stamped with map epoch `epoch`, for its primary.
  boost::intrusive_ptr<MOSDOp> request(const std::string& name, std::vector<OSDOp> ops, int flags,
                                       std::uint32_t epoch) {
    pg_t raw;
    const int osd = primary_of(name, &raw);
    hobject_t ho(object_t(name), "", vesk::head, raw.ps(), pool, "");
    auto m = vesk::make_message<MOSDOp>(1, static_cast<long>(next_tid++), ho, spg_t(map.raw_pg_to_pg(raw)),
                                        epoch, flags, con(osd)->get_features());
    for (auto& o : ops) m->ops.push_back(std::move(o));
    m->set_mtime(vesk::real_clock::now());
    return m;
  }

  // As send, stamped with a map epoch the OSDs have not seen.
  void send_from_the_future(const std::string& name, std::vector<OSDOp> ops) {
    const int osd = primary_of(name);
    con(osd)->send_message2(request(name, std::move(ops), VESK_OSD_FLAG_WRITE, map.get_epoch() + 1000));
  }

  // The frame that carries `m` from a raw peer (client 555), encoded as the
  // messenger does for the features of the fixture's connection to `osd`.
  std::string frame_of(RawPeer& peer, int osd, Message::ref m) {
    return peer.frame_of(std::move(m), con(osd)->get_features());
  }

  // The cluster secret, from the keyring the client configuration names, as
  // a client of the cluster holds it.
  vesk::auth::secret_key cluster_key() {
    boost::system::error_code ec;
    auto key = vesk::auth::read_keyring(vct->_conf.get_val<std::string>("keyring"), ec);
    EXPECT_FALSE(ec) << ec.message();
    return key;
  }

  // The addresses clients connect to: the monitors', then the OSDs' that
  // are up.
  std::vector<entity_addr_t> daemon_addrs() {
    std::vector<entity_addr_t> out;
    {
      std::scoped_lock l(monc->monc_lock);
      for (auto& [name, text] : monc->monmap.mons) {
        entity_addr_t a;
        EXPECT_TRUE(a.parse(text)) << text;
        out.push_back(a);
      }
    }
    for (int osd = 0; osd < map.get_max_osd(); ++osd) {
      if (map.is_up(osd)) out.push_back(map.get_addrs(osd).front());
    }
    return out;
  }

  // An authenticated raw peer of `to`, or null when it cannot connect: the
  // tests beside mark OSDs down and up, and one that is down does not listen.
  std::unique_ptr<RawPeer> raw_peer(const entity_addr_t& to, const vesk::auth::secret_key& key) {
    try {
      return std::make_unique<RawPeer>(to, key, true);
    } catch (const boost::system::system_error&) {
      return nullptr;
    }
  }

  // A request of the current map still answers through the fixture's own
  // connection, opened anew when `fresh`.
  void still_served(const std::string& name, bool fresh = false) {
    if (fresh) {
      for (auto& [osd, c] : cons) c->mark_down();
      cons.clear();
    }
    std::vector<OSDOp> ops;
    ops.push_back(extent_op(VESK_OSD_OP_WRITEFULL, 0, 5, "alive"));
    EXPECT_EQ(call(name, std::move(ops)), 0) << name;
  }

  // The version of the object's last write, read with a stat (0 when the
  // read fails).
  std::uint64_t version_of(const std::string& name) {
    boost::intrusive_ptr<MOSDOpReply> r;
    std::vector<OSDOp> st;
    st.push_back(OSDOp(VESK_OSD_OP_STAT));
    return call(name, std::move(st), VESK_OSD_FLAG_READ, &r) == 0 ? r->get_user_version() : 0;
  }

  // Sends a request built by request() to the object's primary and returns
  // its result, or 1 when no answer came.
  int call_built(const std::string& name, boost::intrusive_ptr<MOSDOp> m) {
    const std::uint64_t tid = m->get_tid();
    con(primary_of(name))->send_message2(std::move(m));
    auto r = reply(tid);
    return r ? r->get_result() : 1;
  }

  // Runs fn with `pool` set to a pool of its own, deleted afterwards, so that
  // what fn leaves behind (snapshot clones among it) goes with it.
  void in_own_pool(const std::string& tag, const std::function<void()>& fn) {
    const std::int64_t shared = pool;
    const std::string name = fmt::format("stress-{}-{}", tag, ::getpid());
    follow(pool_op(POOL_OP_CREATE, name).second);
    pool = map.lookup_pg_pool_name(name);
    if (pool >= 0) fn();
    if (pool >= 0) follow(pool_op(POOL_OP_DELETE, name, pool).second);
    pool = shared;
  }
  // Runs a pool operation; returns its result (1 when no answer came) and the
  // epoch of the answer.
  std::pair<int, std::uint32_t> pool_op(std::uint32_t op, const std::string& name, std::int64_t id = 0) {
    std::size_t seen;
    {
      std::scoped_lock l(col->lock);
      seen = col->pool_replies.size();
    }
    monc->send_mon_message(vesk::make_message<MPoolOp>(monc->get_fsid(), next_pool_tid++,
                                                       static_cast<std::uint32_t>(id), name, op, 0));
    EXPECT_TRUE(col->wait([&] { return col->pool_replies.size() > seen; })) << "no answer to a pool op";
    std::scoped_lock l(col->lock);
    if (col->pool_replies.size() <= seen) return {1, 0};
    return {col->pool_replies.back()->reply_code, col->pool_replies.back()->epoch};
  }

  std::unique_ptr<WatchEventSink> sink;

  // Pool operations have ids of their own, apart from the one the fixture
  // creates the shared pool with: the monitor answers a repeated id from its
  // record.
  static inline std::uint64_t next_pool_tid = 1000;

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
  if (before) {
    EXPECT_LT(daemon_resident(), before + 256 * kMiB);
  }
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
  if (before) {
    EXPECT_LT(daemon_resident(), before + quota + 128 * kMiB);
  }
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
    if (before) {
      EXPECT_LT(daemon_resident(), before + 160 * kMiB);
    }
    const int osd = primary_of(name);
    cons[osd]->mark_down();
    cons.erase(osd);
  }
  if (before) {
    EXPECT_LT(resident_settles_below(before + 64 * kMiB), before + 64 * kMiB);
  }
}

// Requests of 16 MiB stamped with a future map epoch, whose client stays
// connected and silent: the OSD drops them once the waiting timeout
// (VESK_STRESS_WAIT_TIMEOUT, the daemon's osd_waiting_op_timeout) ran out,
// though no further request reaches it.
TEST_F(Stress, ParkedRequestsExpireOnATimer) {
  const char* t = std::getenv("VESK_STRESS_WAIT_TIMEOUT");
  if (!t || !*t) GTEST_SKIP() << "needs VESK_STRESS_WAIT_TIMEOUT, the daemon's osd_waiting_op_timeout";
  const auto timeout = std::chrono::seconds(std::atoi(t));
  const std::uint64_t before = daemon_resident();
  const std::string name = "parked-silent";
  const std::string big(16 * kMiB, 's');
  for (int i = 0; i < 3; ++i) {
    std::vector<OSDOp> ops;
    ops.push_back(extent_op(VESK_OSD_OP_WRITEFULL, 0, big.size(), big));
    send_from_the_future(name, std::move(ops));
  }
  std::vector<OSDOp> st;
  st.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
  ASSERT_EQ(call(name, std::move(st)), 0);
  const auto parked = clock_type::now();
  if (before) {
    const std::uint64_t held = daemon_resident();
    std::this_thread::sleep_until(parked + timeout);
    const std::uint64_t after = resident_settles_below(before + 16 * kMiB);
    figure(fmt::format("3 parked requests of 16 MiB: resident size {:+} MiB held, {:+} MiB after the timeout",
                       mib_grown(before, held), mib_grown(before, after)));
    EXPECT_LT(after, before + 16 * kMiB) << "parked requests held past their timeout";
  }
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call(name, std::move(del)), 0);
}

// Pools created until the monitor refuses: it does so at its cap
// (VESK_STRESS_MAX_POOLS, the daemon's mon_max_pools) with -EDQUOT, and each
// creation up to there costs the daemon little.
TEST_F(Stress, PoolsAreCapped) {
  const char* c = std::getenv("VESK_STRESS_MAX_POOLS");
  if (!c || !*c) GTEST_SKIP() << "needs VESK_STRESS_MAX_POOLS, the daemon's mon_max_pools";
  const int cap = std::atoi(c);
  const std::uint64_t before = daemon_resident();
  std::vector<std::pair<std::string, std::int64_t>> made;
  int result = 0;
  std::chrono::milliseconds last_cpu{};
  // The daemon's CPU time comes in clock ticks: one creation reads as 0 or
  // 10 ms, the last 64 together tell the mean.
  std::vector<std::chrono::milliseconds> cpu_of;
  for (int i = 0; i < cap + 16 && result == 0; ++i) {
    const std::string name = fmt::format("stress-capped-{}-{}", ::getpid(), i);
    const auto cpu = daemon_cpu();
    auto [r, epoch] = pool_op(POOL_OP_CREATE, name);
    result = r;
    if (r != 0) break;
    last_cpu = daemon_cpu() - cpu;
    cpu_of.push_back(last_cpu);
    follow(epoch);
    made.emplace_back(name, map.lookup_pg_pool_name(name));
  }
  const std::uint64_t now = daemon_resident();
  const std::size_t n = std::min<std::size_t>(cpu_of.size(), 64);
  std::chrono::milliseconds last_n{};
  for (std::size_t i = cpu_of.size() - n; i < cpu_of.size(); ++i) last_n += cpu_of[i];
  figure(fmt::format("{} pools created, then {}; the last creation took {} ms of daemon CPU, the last {} "
                     "{:.1f} ms each, resident size {:+} MiB",
                     made.size(), result, last_cpu.count(), n,
                     n ? static_cast<double>(last_n.count()) / static_cast<double>(n) : 0.0,
                     mib_grown(before, now)));
  EXPECT_EQ(result, -EDQUOT);
  EXPECT_LE(static_cast<int>(made.size()), cap);
  EXPECT_LT(last_cpu, 100ms);
  if (before) {
    EXPECT_LT(now, before + 128 * kMiB) << "resident size grew by " << mib_grown(before, now) << " MiB";
  }
  for (const auto& [name, id] : made) EXPECT_EQ(pool_op(POOL_OP_DELETE, name, id).first, 0) << name << " id " << id;
  follow_newest();
}

// The daemon's limit of `resource` held to what it uses now (`in_use`) plus
// `room` (prlimit), put back as it was when the scope ends; no limit without
// VESK_STRESS_PID.
class DaemonLimit {
 public:
  using resource_type = decltype(RLIMIT_AS);
  DaemonLimit(resource_type resource, const std::function<std::uint64_t()>& in_use, std::uint64_t room)
      : resource_(resource) {
    const char* p = std::getenv("VESK_STRESS_PID");
    if (!p || !*p) return;
    pid_ = std::atoi(p);
    if (::prlimit(pid_, resource_, nullptr, &was_) != 0) {
      pid_ = 0;
      return;
    }
    const rlimit now{in_use() + room, was_.rlim_max};
    if (::prlimit(pid_, resource_, &now, nullptr) != 0) pid_ = 0;
  }
  ~DaemonLimit() {
    if (pid_) ::prlimit(pid_, resource_, &was_, nullptr);
  }
  bool active() const { return pid_ != 0; }

 private:
  const resource_type resource_;
  pid_t pid_ = 0;
  rlimit was_{};
};

// Omap writes of millions of tiny keys to a daemon whose address space is
// held to 512 MiB more than it has: each that runs out of memory inside the
// OSD fails alone with -ENOMEM and leaves its object as it was, and the
// daemon serves the next request. (Memory the daemon freed before but kept
// mapped may let a write through; the quota then refuses the next ones.)
TEST_F(Stress, OutOfMemoryFailsOnlyThatRequest) {
  // Two million keys of seven bytes with a one-byte value: 32 MiB on the
  // wire, several times that as map entries in the OSD.
  constexpr std::uint32_t keys = 2'000'000;
  list in;
  vesk::encode(keys, in);
  for (std::uint32_t i = 0; i < keys; ++i) {
    vesk::encode(fmt::format("{:07}", i), in);
    vesk::encode(std::string("v"), in);
  }
  std::vector<std::string> names;
  std::vector<int> results;
  int out_of_memory = 0;
  {
    DaemonLimit limit(RLIMIT_AS, [] { return daemon_status("VmSize"); }, 512 * kMiB);
    if (!limit.active()) GTEST_SKIP() << "needs VESK_STRESS_PID and the right to limit the daemon";
    for (int i = 0; i < 6 && out_of_memory < 2; ++i) {
      const std::string name = fmt::format("out-of-memory-{}", i);
      names.push_back(name);
      std::vector<OSDOp> ops;
      ops.push_back(extent_op(VESK_OSD_OP_WRITEFULL, 0, 4, "kept"));
      ASSERT_EQ(call(name, std::move(ops)), 0);
      const std::uint64_t version = version_of(name);
      ASSERT_NE(version, 0u);
      std::vector<OSDOp> omap;
      OSDOp o(VESK_OSD_OP_OMAPSETVALS);
      o.indata = in;
      o.op.extent.length = in.length();
      omap.push_back(std::move(o));
      const int r = call(name, std::move(omap));
      results.push_back(r);
      EXPECT_TRUE(r == 0 || r == -ENOMEM || r == -ENOSPC) << r;
      if (r != 0) {
        EXPECT_EQ(version_of(name), version) << "a request that failed changed its object";
      }
      out_of_memory += r == -ENOMEM;
    }
  }
  figure(fmt::format("omap writes of {} keys within 512 MiB more address space: results {}", keys,
                     fmt::join(results, " ")));
  EXPECT_GT(out_of_memory, 0) << "no request ran out of memory";
  still_served(names.front());
  for (const auto& name : names) {
    std::vector<OSDOp> del;
    del.push_back(OSDOp(VESK_OSD_OP_DELETE));
    EXPECT_EQ(call(name, std::move(del)), 0);
  }
}

// One-byte writes into a 100 MiB object of more than 64 segments (long
// data, then bytes far apart behind it): one request of 1024 of them costs
// what it writes, not a copy of the object each.
TEST_F(Stress, WritesToManySegmentObjectsCostWhatTheyWrite) {
  const std::string name = "many-segments";
  constexpr std::uint64_t size = 100 * kMiB;
  {
    std::vector<OSDOp> ops;
    ops.push_back(writesame_op(0, size, "s"));
    ASSERT_EQ(call(name, std::move(ops)), 0);
  }
  {
    std::vector<OSDOp> ops;
    for (std::uint64_t i = 1; i <= 65; ++i) ops.push_back(extent_op(VESK_OSD_OP_WRITE, size + i * 64 * 1024, 1, "t"));
    ASSERT_EQ(call(name, std::move(ops)), 0);
  }
  const auto cpu = daemon_cpu();
  const auto started = clock_type::now();
  std::vector<OSDOp> ops;
  for (std::uint64_t i = 0; i < 1024; ++i) {
    ops.push_back(extent_op(VESK_OSD_OP_WRITE, (i * 97 * 1024 + 13) % size, 1, "u"));
  }
  EXPECT_EQ(call(name, std::move(ops)), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
  if (cpu.count() || std::getenv("VESK_STRESS_PID")) {
    const auto used = daemon_cpu() - cpu;
    figure(fmt::format("1024 one-byte writes to a 100 MiB object of many segments: {} ms, daemon CPU {} ms",
                       took.count(), used.count()));
    EXPECT_LT(used, 5s) << "the daemon spent " << used.count() << " ms of CPU";
  }
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call(name, std::move(del)), 0);
}

// Whatever a client makes the store hold is charged to its quota
// (VESK_STRESS_QUOTA_MB): snapshot clones under sequences the client picks,
// omap entries of tiny keys, empty objects of long names. Each attack goes
// on until the store answers -ENOSPC, which must come before the daemon
// holds much more than the quota; each runs in a pool of its own, deleted
// after it.
TEST_F(Stress, QuotaChargesWhatIsHeld) {
  const char* q = std::getenv("VESK_STRESS_QUOTA_MB");
  if (!q || !*q) GTEST_SKIP() << "needs VESK_STRESS_QUOTA_MB, the daemon's osd_store_max_bytes";
  const std::uint64_t quota = std::stoull(q) * kMiB;
  struct Attack {
    const char* name;
    // Makes what the attempts need, in the attack's pool.
    std::function<void()> setup;
    // Runs attempt i; returns its result.
    std::function<int(int)> attempt;
    int most;  // attempts, more than the quota allows if charged right
  };
  const std::uint64_t clone = 16 * kMiB;
  constexpr std::uint32_t tiny_keys = 250'000;
  list tiny;
  vesk::encode(tiny_keys, tiny);
  for (std::uint32_t i = 0; i < tiny_keys; ++i) {
    vesk::encode(fmt::format("{:07}", i), tiny);
    vesk::encode(std::string("v"), tiny);
  }
  const std::string long_name(2000, 'n');
  const Attack attacks[] = {
      {"snapshot clones",
       [&] {
         std::vector<OSDOp> ops;
         ops.push_back(writesame_op(0, clone, "c"));
         ASSERT_EQ(call("cloned", std::move(ops)), 0);
       },
       [&](int i) {
         std::vector<OSDOp> ops;
         ops.push_back(writesame_op(0, clone, std::string(1, static_cast<char>('a' + i % 26))));
         auto m = request("cloned", std::move(ops), VESK_OSD_FLAG_WRITE, map.get_epoch());
         m->set_snap_seq(snapid_t(i + 1));
         m->set_snaps({snapid_t(i + 1)});
         return call_built("cloned", std::move(m));
       }, static_cast<int>(quota / clone) + 8},
      {"omap entries of tiny keys", [] {}, [&](int i) {
         std::vector<OSDOp> ops;
         OSDOp o(VESK_OSD_OP_OMAPSETVALS);
         o.indata = tiny;
         o.op.extent.length = tiny.length();
         ops.push_back(std::move(o));
         return call(fmt::format("tiny-keys-{}", i), std::move(ops));
       }, 24},
      {"empty objects of long names", [] {}, [&](int i) {
         // Sent 256 at a time: one attempt is that many objects.
         std::vector<std::uint64_t> tids;
         for (int j = 0; j < 256; ++j) {
           const std::string name = fmt::format("{}-{}-{}", long_name, i, j);
           std::vector<OSDOp> ops;
           ops.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
           tids.push_back(next_tid++);
           send(primary_of(name), name, std::move(ops), tids.back());
         }
         int result = 0;
         for (auto tid : tids) {
           auto r = reply(tid);
           if (!r) return 1;
           if (r->get_result() != 0) result = r->get_result();
         }
         std::scoped_lock l(col->lock);
         col->replies.clear();
         return result;
       }, static_cast<int>(quota / (256 * 6000)) + 64},  // the daemon keeps each name three times
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    in_own_pool("quota", [&] {
      a.setup();
      const std::uint64_t before = daemon_resident();
      int result = 0, i = 0;
      for (; i < a.most && result == 0; ++i) result = a.attempt(i);
      const std::uint64_t now = daemon_resident();
      figure(fmt::format("{}: {} attempts until {}, resident size {:+} MiB", a.name, i, result,
                         mib_grown(before, now)));
      EXPECT_EQ(result, -ENOSPC) << "after " << i << " attempts";
      if (before) {
        EXPECT_LT(now, before + quota + 128 * kMiB) << "resident size grew by " << mib_grown(before, now) << " MiB";
      }
    });
  }
}

// Notifies of 48 MiB asking to wait 49 days, to a watcher that never
// answers: the daemon holds a bounded number of bytes of them (the pending
// notifies' bound, 256 MiB), refuses those past it, and lets their payloads
// go once the notifier's connection closed.
TEST_F(Stress, NotifyPayloadsAreBoundedAndFreed) {
  const std::string name = "notified";
  {
    std::vector<OSDOp> ops;
    ops.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
    ASSERT_EQ(call(name, std::move(ops)), 0);
  }
  {
    std::vector<OSDOp> ops;
    OSDOp w(VESK_OSD_OP_WATCH);
    w.op.watch.cookie = 1;
    w.op.watch.op = VESK_OSD_WATCH_OP_WATCH;
    ops.push_back(std::move(w));
    ASSERT_EQ(call(name, std::move(ops)), 0);
  }
  const std::uint64_t before = daemon_resident();
  list payload;
  payload.append(std::string(48 * kMiB, 'n'));
  std::vector<int> results;
  for (int i = 0; i < 8; ++i) {
    std::vector<OSDOp> ops;
    OSDOp n(VESK_OSD_OP_NOTIFY);
    n.op.notify.cookie = 100 + i;
    vesk::encode(std::uint32_t{1}, n.indata);
    vesk::encode(std::uint32_t{49u * 24 * 3600 * 1000}, n.indata);
    vesk::encode(payload, n.indata);
    ops.push_back(std::move(n));
    results.push_back(call(name, std::move(ops), VESK_OSD_FLAG_READ));
  }
  const auto held = std::count(results.begin(), results.end(), 0);
  const std::uint64_t now = daemon_resident();
  figure(fmt::format("8 notifies of 48 MiB for 49 days: {} held, resident size {:+} MiB", held,
                     mib_grown(before, now)));
  EXPECT_LE(held, 5);
  for (int r : results) EXPECT_TRUE(r == 0 || r == -EBUSY || r == -ENOSPC) << r;
  if (before) {
    EXPECT_LT(now, before + 256 * kMiB + 160 * kMiB) << "resident size grew by " << mib_grown(before, now) << " MiB";
  }
  // The notifier leaves (it was the watcher too): nothing of them stays.
  for (auto& [osd, c] : cons) c->mark_down();
  cons.clear();
  if (before) {
    EXPECT_LT(resident_settles_below(before + 64 * kMiB), before + 64 * kMiB);
  }
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call(name, std::move(del)), 0);
}

// One notify to many watches: its payload times its watchers is bounded
// (256 MiB); one past it is refused with -E2BIG before anything is sent.
TEST_F(Stress, NotifyFanOutIsBounded) {
  const std::string name = "fan-out";
  constexpr int watches = 32;
  auto watch_ops = [&](std::uint8_t what) {
    std::vector<OSDOp> ops;
    for (int i = 0; i < watches; ++i) {
      OSDOp w(VESK_OSD_OP_WATCH);
      w.op.watch.cookie = 1000 + i;
      w.op.watch.op = what;
      ops.push_back(std::move(w));
    }
    return ops;
  };
  std::vector<OSDOp> create;
  create.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
  ASSERT_EQ(call(name, std::move(create)), 0);
  ASSERT_EQ(call(name, watch_ops(VESK_OSD_WATCH_OP_WATCH)), 0);
  auto notify = [&](std::uint64_t bytes) {
    list payload;
    payload.append(std::string(bytes, 'f'));
    std::vector<OSDOp> ops;
    OSDOp n(VESK_OSD_OP_NOTIFY);
    n.op.notify.cookie = 7;
    vesk::encode(std::uint32_t{1}, n.indata);
    vesk::encode(std::uint32_t{500}, n.indata);
    vesk::encode(payload, n.indata);
    ops.push_back(std::move(n));
    return call(name, std::move(ops), VESK_OSD_FLAG_READ);
  };
  const auto cpu = daemon_cpu();
  EXPECT_EQ(notify(16 * kMiB), -E2BIG) << "16 MiB to 32 watches: 512 MiB to send";
  EXPECT_EQ(notify(1 * kMiB), 0) << "1 MiB to 32 watches: 32 MiB to send";
  if (std::getenv("VESK_STRESS_PID")) {
    figure(fmt::format("notifies to {} watches: daemon CPU {} ms", watches, (daemon_cpu() - cpu).count()));
  }
  EXPECT_EQ(call(name, watch_ops(VESK_OSD_WATCH_OP_UNWATCH)), 0);
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call(name, std::move(del)), 0);
}

// Watchers that take their events too slowly: 1,024 watches on one
// authenticated connection whose peer never reads, or reads 640 KB/s, while
// the object is notified with 1-byte payloads and 1 ms timeouts as fast as
// a client can. Each event counts against the bound on messages queued for
// peers (VESK_STRESS_BACKLOG_MB, the daemon's osd_max_queued_reply_bytes) as
// a reply does, so the watcher is closed as a slow peer once it holds the
// most, and the daemon's resident size stays near the bound; events that
// went around the bound grew it by gigabytes.
TEST_F(Stress, SlowWatchersAreBoundedAndDropped) {
  const char* b = std::getenv("VESK_STRESS_BACKLOG_MB");
  if (!b || !*b) GTEST_SKIP() << "needs VESK_STRESS_BACKLOG_MB, the daemon's osd_max_queued_reply_bytes";
  const std::uint64_t backlog = std::stoull(b) * kMiB;
  constexpr int watches = 1024;
  struct Case {
    const char* name;
    std::uint64_t bytes_per_second;  // 0: never reads
  };
  const Case cases[] = {{"never reads", 0}, {"reads 640 KB/s", 640'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("slow-watcher-{}", c.bytes_per_second);
    std::vector<OSDOp> create;
    create.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
    ASSERT_EQ(call(name, std::move(create)), 0);
    follow_newest();
    const int osd = primary_of(name);
    ASSERT_GE(osd, 0);
    auto peer = raw_peer(map.get_addrs(osd).front(), cluster_key());
    ASSERT_TRUE(peer);
    std::vector<OSDOp> ws;
    for (int i = 0; i < watches; ++i) ws.push_back(watch_op(i + 1, VESK_OSD_WATCH_OP_WATCH));
    peer->send(frame_of(*peer, osd, request(name, std::move(ws), VESK_OSD_FLAG_WRITE, map.get_epoch())));
    // Registered once the object lists them.
    const auto listed_by = clock_type::now() + deadline;
    std::size_t listed = 0;
    while (listed < watches && clock_type::now() < listed_by) {
      boost::intrusive_ptr<MOSDOpReply> r;
      std::vector<OSDOp> ls;
      ls.push_back(OSDOp(VESK_OSD_OP_LIST_WATCHERS));
      if (call(name, std::move(ls), VESK_OSD_FLAG_READ, &r) == 0) {
        obj_list_watch_response_t resp;
        auto p = r->ops[0].outdata.cbegin();
        resp.decode(p);
        listed = resp.entries.size();
      }
      if (listed < watches) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(listed, static_cast<std::size_t>(watches)) << "the watches were not registered";

    std::atomic<bool> stop{false}, closed{false};
    std::thread reader;
    if (c.bytes_per_second) {
      reader = std::thread([&] {
        const int fd = peer->socket().native_handle();
        std::vector<char> buf(c.bytes_per_second / 10);
        while (!stop && !closed) {
          std::this_thread::sleep_for(100ms);
          const auto n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
        }
      });
    }
    const std::uint64_t before = daemon_resident();
    const auto cpu = daemon_cpu();
    std::uint64_t peak = before;
    int notifies = 0, refused = 0;
    const auto until = clock_type::now() + 10s;
    while (clock_type::now() < until) {
      std::vector<OSDOp> n;
      n.push_back(notify_op(7, 1, "n"));
      const int r = call(name, std::move(n), VESK_OSD_FLAG_READ);
      ++notifies;
      refused += r != 0;
      if (notifies % 16 == 0) {
        peak = std::max(peak, daemon_resident());
        // Far past the bound already: no need to go on to find it fails.
        if (before && peak > before + backlog + 512 * kMiB) break;
      }
    }
    stop = true;
    if (reader.joinable()) reader.join();
    const auto used = daemon_cpu() - cpu;
    if (before) {
      figure(fmt::format("{} watches whose peer {}, {} notifies ({} refused): peak resident size {:+} MiB, "
                         "daemon CPU {} ms",
                         watches, c.name, notifies, refused, mib_grown(before, peak), used.count()));
      EXPECT_LT(peak, before + backlog + 160 * kMiB) << "resident size grew by " << mib_grown(before, peak) << " MiB";
    }
    // What the peer can still read is what was queued for it when it was
    // closed, then the end.
    EXPECT_TRUE(closed || ends_by(peer->socket(), clock_type::now() + deadline, 2 * backlog))
        << "the watcher that took its events too slowly was not dropped";
    still_served(name);
    std::vector<OSDOp> del;
    del.push_back(OSDOp(VESK_OSD_OP_DELETE));
    EXPECT_EQ(call(name, std::move(del)), 0);
  }
}

// Watches that ask never to time out (0xffffffff seconds), 1,024 on each of
// up to 4,096 objects, registered until refused, held idle, then left behind
// by a client that goes. They are charged to the store quota
// (VESK_STRESS_QUOTA_MB): registration ends with -28 before the resident
// size grows by more than the quota and 128 MiB (4.19 M of them held
// 658 MiB and were never refused). While they are held the idle daemon
// spends little CPU and a ping of another watch is answered at once (expiry
// scanned every watch each 100 ms: 67 % of a core, and a ping's p99 was
// 83 ms at 2 M watches). Once the client's connections closed they go
// within the default watch timeout (30 s), and the quota is free again.
TEST_F(Stress, WatchesAreChargedAndGoWithTheirClient) {
  const char* q = std::getenv("VESK_STRESS_QUOTA_MB");
  if (!q || !*q) GTEST_SKIP() << "needs VESK_STRESS_QUOTA_MB, the daemon's osd_store_max_bytes";
  const std::uint64_t quota = std::stoull(q) * kMiB;
  constexpr int most_objects = 4096, per_object = 1024;
  auto object = [](int i) { return fmt::format("held-watches-{}", i); };
  const std::string probe = "held-watches-probe";
  {
    std::vector<OSDOp> ops;
    ops.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
    ASSERT_EQ(call(probe, std::move(ops)), 0);
  }
  const std::uint64_t before = daemon_resident();
  int objects = 0, result = 0;
  while (objects < most_objects && result == 0) {
    std::vector<OSDOp> create;
    create.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
    result = call(object(objects), std::move(create));
    if (result != 0) break;
    ++objects;
    std::vector<OSDOp> ws;
    for (int i = 0; i < per_object; ++i) ws.push_back(watch_op(i + 1, VESK_OSD_WATCH_OP_WATCH, 0xffffffff));
    result = call(object(objects - 1), std::move(ws));
  }
  const std::uint64_t held = daemon_resident();
  EXPECT_EQ(result, -ENOSPC) << objects << " objects of " << per_object << " watches";
  if (before) {
    EXPECT_LT(held, before + quota + 128 * kMiB) << "resident size grew by " << mib_grown(before, held) << " MiB";
  }

  // Idle, with the watches held; then pings of a watch of the quota's last
  // room.
  const auto cpu = daemon_cpu();
  std::this_thread::sleep_for(3s);
  const auto idle_cpu = daemon_cpu() - cpu;
  std::vector<OSDOp> unwatch;
  unwatch.push_back(watch_op(per_object, VESK_OSD_WATCH_OP_UNWATCH));
  EXPECT_EQ(call(object(0), std::move(unwatch)), 0);
  std::vector<OSDOp> w;
  w.push_back(watch_op(1, VESK_OSD_WATCH_OP_WATCH));
  ASSERT_EQ(call(probe, std::move(w)), 0);
  std::vector<double> pings;
  for (int i = 0; i < 500; ++i) {
    std::vector<OSDOp> p;
    p.push_back(watch_op(1, VESK_OSD_WATCH_OP_PING));
    const auto t0 = clock_type::now();
    EXPECT_EQ(call(probe, std::move(p), VESK_OSD_FLAG_READ), 0);
    pings.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  std::sort(pings.begin(), pings.end());
  const double median = pings[pings.size() / 2], p99 = pings[pings.size() * 99 / 100];
  if (before) {
    figure(fmt::format("{} watches until {}: resident size {:+} MiB; idle daemon CPU {} ms in 3 s; a ping "
                       "takes {:.2f} ms (median), {:.2f} ms (p99)",
                       objects * per_object, result, mib_grown(before, held), idle_cpu.count(), median, p99));
    EXPECT_LT(idle_cpu, 300ms) << "the idle daemon spent " << idle_cpu.count() << " ms of CPU in 3 s";
  }
  EXPECT_LT(p99, 25.0) << "a ping's p99 among " << objects * per_object << " watches";

  // The client goes; a write of half the quota (or of the largest object)
  // finds room once its watches went with it.
  const auto left = clock_type::now();
  for (auto& [osd, c] : cons) c->mark_down();
  cons.clear();
  const std::string after = "held-watches-after";
  int written = -ENOSPC;
  while (written == -ENOSPC && clock_type::now() < left + 30s + deadline) {
    std::this_thread::sleep_for(1s);
    std::vector<OSDOp> w;
    w.push_back(writesame_op(0, std::min(quota / 2, kMaxObject), "a"));
    written = call(after, std::move(w));
  }
  EXPECT_EQ(written, 0) << "the watches of a client that left still held the quota";
  figure(fmt::format("the watches of a client that left went within {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - left).count()));
  {
    boost::intrusive_ptr<MOSDOpReply> r;
    std::vector<OSDOp> ls;
    ls.push_back(OSDOp(VESK_OSD_OP_LIST_WATCHERS));
    ASSERT_EQ(call(object(0), std::move(ls), VESK_OSD_FLAG_READ, &r), 0);
    obj_list_watch_response_t resp;
    auto p = r->ops[0].outdata.cbegin();
    resp.decode(p);
    EXPECT_TRUE(resp.entries.empty()) << resp.entries.size() << " watches left";
  }
  std::vector<std::string> names{after, probe};
  for (int i = 0; i < objects; ++i) names.push_back(object(i));
  for (const auto& n : names) {
    std::vector<OSDOp> del;
    del.push_back(OSDOp(VESK_OSD_OP_DELETE));
    const int r = call(n, std::move(del));
    EXPECT_TRUE(r == 0 || r == -ENOENT) << n << ": " << r;
  }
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

// Authenticated peers that each announce a frame close to the frame limit,
// send a little of it and stall: the daemon holds what arrived, not what was
// announced (40 such frames announce 2.5 GiB), serves its other clients
// meanwhile, and closes the stalled connections once the frame timeout ran
// out.
TEST_F(Stress, StalledLargeFramesHoldOnlyWhatArrived) {
  const auto key = cluster_key();
  const auto targets = daemon_addrs();
  ASSERT_FALSE(targets.empty());
  constexpr std::size_t peers = 40;
  constexpr std::uint32_t announced = 64 * kMiB - 4096;
  std::string start = frame_bytes(VESK_MSG_OSD_OP, std::string(12, '\0'));
  {
    // A valid preamble whose data section is `announced` bytes long.
    std::memcpy(&start[16], &announced, 4);
    const std::uint32_t crc = vesk::msgr::crc32c(0, start.data(), 20);
    std::memcpy(&start[20], &crc, 4);
    start.resize(vesk::msgr::wire::preamble_len + vesk::msgr::wire::msg_header_len + 12);
    start += std::string(256 << 10, 'd');
  }
  std::vector<std::unique_ptr<RawPeer>> raw;
  for (std::size_t i = 0; raw.size() < peers && i < 4 * peers; ++i) {
    if (auto p = raw_peer(targets[i % targets.size()], key)) raw.push_back(std::move(p));
  }
  ASSERT_EQ(raw.size(), peers);
  const std::uint64_t rss = daemon_resident(), vm = daemon_status("VmSize");
  const auto stalled = clock_type::now();
  for (auto& p : raw) {
    try {
      p->send(start);
    } catch (const boost::system::system_error&) {
      // Its OSD was marked down by the tests beside; it counts as closed.
    }
  }

  still_served("stalled-frames-probe", true);
  if (rss) {
    // Alone, nothing else closes them before their frame timed out.
    for (auto& p : raw) EXPECT_FALSE(closed_within(p->socket(), 0)) << "dropped before its frame timed out";
    const std::uint64_t rss_now = daemon_resident(), vm_now = daemon_status("VmSize");
    figure(fmt::format("{} stalled frames of {} MiB announced: resident size {:+} MiB, virtual size {:+} MiB", peers,
                       announced >> 20, mib_grown(rss, rss_now), mib_grown(vm, vm_now)));
    EXPECT_LT(rss_now, rss + peers * 4 * kMiB) << "resident size grew by " << mib_grown(rss, rss_now) << " MiB";
    EXPECT_LT(vm_now, vm + peers * 4 * kMiB) << "virtual size grew by " << mib_grown(vm, vm_now) << " MiB";
  }

  std::size_t closed = 0;
  for (auto& p : raw) closed += ends_by(p->socket(), stalled + frame_timeout() + deadline);
  EXPECT_EQ(closed, peers) << "stalled frames left open past the frame timeout";
  EXPECT_GE(clock_type::now() - stalled, frame_timeout() * 9 / 10);
}

// An authenticated peer that asks for reads of a large object and never
// reads the replies, while the object is rewritten between its requests so
// that every queued reply holds a version of its own (twenty of 60 MiB: 1.2
// GiB if the daemon kept reading and queueing). The daemon stops reading
// that peer once its replies back up, keeps serving others, and drops it
// when its writes make no progress for the frame timeout.
TEST_F(Stress, UnreadRepliesAreBoundedAndDropped) {
  const std::string name = "unread";
  constexpr std::uint64_t size = 60 * kMiB;
  auto rewrite = [&](int i) {
    std::vector<OSDOp> ops;
    ops.push_back(writesame_op(0, size, std::string(1, static_cast<char>('a' + i % 26))));
    return call(name, std::move(ops));
  };
  ASSERT_EQ(rewrite(0), 0);
  const std::uint64_t before = daemon_resident();
  int osd = -1;
  std::unique_ptr<RawPeer> peer;
  for (int attempt = 0; !peer && attempt < 50; ++attempt) {
    if (attempt) std::this_thread::sleep_for(100ms);
    follow_newest();
    osd = primary_of(name);
    if (osd >= 0) peer = raw_peer(map.get_addrs(osd).front(), cluster_key());
  }
  ASSERT_TRUE(peer);
  const auto started = clock_type::now();
  int sent = 0;
  for (int i = 1; i <= 20; ++i) {
    std::vector<OSDOp> rd;
    rd.push_back(extent_op(VESK_OSD_OP_READ, 0, size));
    try {
      peer->send(frame_of(*peer, osd, request(name, std::move(rd), VESK_OSD_FLAG_READ, map.get_epoch())));
      ++sent;
    } catch (const boost::system::system_error&) {
      break;  // already dropped
    }
    ASSERT_EQ(rewrite(i), 0);
  }
  EXPECT_GT(sent, 2);
  // Reading stops once more than twice the frame limit is queued: three
  // replies here, each holding a version of the object.
  if (before) {
    const std::uint64_t now = daemon_resident();
    figure(fmt::format("{} unread replies of {} MiB: resident size {:+} MiB", sent, size >> 20,
                       mib_grown(before, now)));
    EXPECT_LT(now, before + 320 * kMiB) << "resident size grew by " << mib_grown(before, now) << " MiB";
  }

  // Once the frame timeout passed, what the peer can still read is what the
  // kernel's buffers held, then the end: less than one reply.
  std::this_thread::sleep_until(started + frame_timeout() + 5s);
  std::uint64_t received = 0;
  EXPECT_TRUE(ends_by(peer->socket(), clock_type::now() + deadline, size, &received))
      << "the peer that read nothing was not dropped";
  EXPECT_LT(received, size) << "replies kept flowing to a peer that read nothing";
  still_served(name);
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call(name, std::move(del)), 0);
}

// Six authenticated peers that ask for reads of a 32 MiB object, rewritten
// before each request so that every reply holds a version of its own, and
// never read: each stays within its own bound, but together they would hold
// 1.1 GiB. The daemon-wide bound on queued replies (VESK_STRESS_BACKLOG_MB,
// the daemon's osd_max_queued_reply_bytes) closes the peers holding most.
TEST_F(Stress, UnreadPeersAreBoundedTogether) {
  const char* b = std::getenv("VESK_STRESS_BACKLOG_MB");
  if (!b || !*b) GTEST_SKIP() << "needs VESK_STRESS_BACKLOG_MB, the daemon's osd_max_queued_reply_bytes";
  const std::uint64_t backlog = std::stoull(b) * kMiB;
  const std::string name = "unread-by-many";
  constexpr std::uint64_t size = 32 * kMiB;
  int version = 0;
  auto rewrite = [&] {
    std::vector<OSDOp> ops;
    ops.push_back(writesame_op(0, size, std::string(1, static_cast<char>('a' + version++ % 26))));
    return call(name, std::move(ops));
  };
  ASSERT_EQ(rewrite(), 0);
  const std::uint64_t before = daemon_resident();
  follow_newest();
  const int osd = primary_of(name);
  ASSERT_GE(osd, 0);
  constexpr int peers = 6, reads = 6;
  std::vector<std::unique_ptr<RawPeer>> raw;
  for (int i = 0; i < peers; ++i) {
    auto p = raw_peer(map.get_addrs(osd).front(), cluster_key());
    ASSERT_TRUE(p);
    raw.push_back(std::move(p));
  }
  int sent = 0;
  for (int r = 0; r < reads; ++r) {
    for (auto& p : raw) {
      std::vector<OSDOp> rd;
      rd.push_back(extent_op(VESK_OSD_OP_READ, 0, size));
      try {
        p->send(frame_of(*p, osd, request(name, std::move(rd), VESK_OSD_FLAG_READ, map.get_epoch())));
        ++sent;
      } catch (const boost::system::system_error&) {
        continue;  // closed already
      }
      ASSERT_EQ(rewrite(), 0);
    }
  }
  if (before) {
    const std::uint64_t now = daemon_resident();
    figure(fmt::format("{} peers, {} unread replies of {} MiB: resident size {:+} MiB", peers, sent, size >> 20,
                       mib_grown(before, now)));
    EXPECT_LT(now, before + backlog + 160 * kMiB) << "resident size grew by " << mib_grown(before, now) << " MiB";
  }
  // Some were closed to keep the bound; the rest go at the frame timeout.
  std::size_t closed = 0;
  for (auto& p : raw) closed += ends_by(p->socket(), clock_type::now() + 100ms, 256 * kMiB);
  EXPECT_GT(closed, 0u) << "no peer was closed though their replies passed the bound";
  still_served(name);
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call(name, std::move(del)), 0);
}

// Thousands of connections that never authenticate, to the monitor and to
// every OSD, from 127.0.0.2 (so that the cap per source address, which they
// reach, is not that of the clients beside on 127.0.0.1), some idle and
// some stopping inside their hello. The daemon closes the oldest of them
// rather than run out of descriptors; meanwhile new clients authenticate
// with the monitor and new connections to the OSDs serve requests. Each
// messenger holds at most its per-address cap of them (256), a quarter of
// its cap in all (1024): the clients beside are never the oldest to go.
TEST_F(Stress, UnauthenticatedFloodLeavesRoomForClients) {
  const auto targets = daemon_addrs();
  ASSERT_FALSE(targets.empty());
  const auto per_addr = vct->_conf.get_val<std::uint64_t>("msgr_max_unauthenticated_per_addr");
  // The flood keeps twice what the daemon may hold of it open on its side.
  const std::size_t keep = 2 * per_addr * targets.size();
  constexpr std::size_t at_least = 5000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GT(lim.rlim_cur, keep + 256) << "too few descriptors for the flood";
  const std::size_t fds_before = daemon_descriptors();
  const std::uint64_t rss_before = daemon_resident();

  boost::asio::io_context ioc;
  std::unique_ptr<tcp::socket> first;  // the oldest of all
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> opened{0}, failed{0};
  std::string first_error;  // written by the flood, read after it ended
  std::thread flooder([&] {
    const std::string part_hello(vesk::msgr::wire::banner.begin(), vesk::msgr::wire::banner.end());
    std::deque<std::unique_ptr<tcp::socket>> held;
    for (std::size_t i = 0; !stop || opened < at_least; ++i) {
      for (auto& to : targets) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), to.get_sockaddr(), to.get_sockaddr_len());
        ep.resize(to.get_sockaddr_len());
        auto s = std::make_unique<tcp::socket>(ioc, tcp::v4());
        // Ports are taken at connect, per destination: thousands from one
        // address need no more than that.
        const int one = 1;
        ::setsockopt(s->native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        boost::system::error_code ec;
        s->bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0), ec);
        if (!ec) s->connect(ep, ec);
        if (!ec && i % 2) boost::asio::write(*s, boost::asio::buffer(part_hello), ec);
        // The tests beside mark OSDs down and up: an OSD that does not
        // listen for a while refuses.
        if (ec == boost::asio::error::connection_refused) continue;
        if (ec) {
          if (failed++ == 0) first_error = ec.message();
          continue;
        }
        ++opened;
        if (!first) {
          first = std::move(s);
        } else {
          held.push_back(std::move(s));
        }
      }
      while (held.size() > keep) held.pop_front();
    }
  });
  // Served while the flood goes on: new clients of the monitor, new
  // connections to the OSDs.
  std::size_t most_fds = 0;
  int rounds = 0;
  for (; (rounds < 3 || opened < at_least) && !HasFailure(); ++rounds) {
    {
      struct FreshClient : ClusterTest {
        void TestBody() override {}
        void start() { SetUp(); }
        void stop() { TearDown(); }
      } fresh;
      fresh.start();
      fresh.stop();
    }
    still_served(fmt::format("flood-probe-{}", rounds % 4), true);
    most_fds = std::max(most_fds, daemon_descriptors());
  }
  stop = true;
  flooder.join();
  EXPECT_GE(opened, at_least);
  EXPECT_EQ(failed, 0u) << "connections failed, the first with: " << first_error;
  // The first went long ago, to make room for newer ones.
  if (first) {
    EXPECT_TRUE(ends_by(*first, clock_type::now() + 5s));
  }
  if (fds_before) {
    figure(fmt::format("{} unauthenticated connections: daemon descriptors {} at most (from {})", opened.load(),
                       most_fds, fds_before));
    EXPECT_LE(most_fds, fds_before + per_addr * targets.size() + 128) << opened << " connections opened";
    const std::uint64_t now = daemon_resident();
    EXPECT_LT(now, rss_before + 128 * kMiB) << "resident size grew by " << mib_grown(rss_before, now) << " MiB";
  }
  RecordProperty("flood_connections", static_cast<int>(opened.load()));
  RecordProperty("daemon_descriptors_most", static_cast<int>(most_fds));
}

// Requests that cost the store much more than their size: a FIFO push of
// four million empty entries (15 MiB) into a part that only the quota
// bounds, and three omap writes of four million tiny keys (61 MiB each), at
// once. Each would cost more than the whole quota (VESK_STRESS_QUOTA_MB):
// each is refused with -ENOSPC before its entries are built, so that the
// daemon's resident size peaks at a small multiple of what the requests
// bring, not at what their entries would hold (gigabytes).
TEST_F(Stress, QuotaRefusesAmplifyingRequestsBeforeBuildingThem) {
  if (!std::getenv("VESK_STRESS_QUOTA_MB")) GTEST_SKIP() << "needs VESK_STRESS_QUOTA_MB, the daemon's osd_store_max_bytes";
  namespace fifo = talvo::cls::fifo;
  const std::string part = "amplified-part";
  {
    fifo::op::init_part ip;
    ip.tag = "t";
    ip.params.max_part_size = std::uint64_t{1} << 62;
    list in;
    ip.encode(in);
    std::vector<OSDOp> ops;
    ops.push_back(extent_op(VESK_OSD_OP_CREATE, 0, 0));
    ops.push_back(call_op("fifo", "init_part", in));
    ASSERT_EQ(call(part, std::move(ops)), 0);
  }
  constexpr std::uint32_t entries = 4'000'000;
  list push;
  {
    fifo::op::push_part pp;
    pp.tag = "t";
    pp.data.resize(entries);
    pp.encode(push);
  }
  list keys;
  vesk::encode(entries, keys);
  for (std::uint32_t i = 0; i < entries; ++i) {
    vesk::encode(fmt::format("{:07}", i), keys);
    vesk::encode(std::string("v"), keys);
  }
  struct Request {
    std::string object;
    std::vector<OSDOp> ops;
    std::uint64_t tid = 0;
  };
  std::vector<Request> reqs(4);
  reqs[0].object = part;
  reqs[0].ops.push_back(call_op("fifo", "push_part", push));
  for (int i = 1; i < 4; ++i) {
    reqs[i].object = fmt::format("amplified-omap-{}", i);
    OSDOp o(VESK_OSD_OP_OMAPSETVALS);
    o.indata = keys;
    o.op.extent.length = keys.length();
    reqs[i].ops.push_back(std::move(o));
  }
  std::uint64_t size = 0;
  for (const auto& r : reqs) size += r.ops[0].indata.length();
  follow_newest();
  const std::uint64_t before = daemon_resident();
  const auto cpu = daemon_cpu();
  ResidentPeak peak;
  for (auto& r : reqs) {
    r.tid = next_tid++;
    send(primary_of(r.object), r.object, std::move(r.ops), r.tid);
  }
  std::vector<int> results;
  for (const auto& r : reqs) {
    auto a = reply(r.tid);
    results.push_back(a ? a->get_result() : 1);
  }
  const std::uint64_t most = peak.stop();
  for (int r : results) EXPECT_EQ(r, -ENOSPC);
  if (before) {
    figure(fmt::format("a push of {} empty entries and 3 omap writes of {} keys at once ({} MiB): results {}; "
                       "resident size {:+} MiB at its peak, daemon CPU {} ms",
                       entries, entries, size >> 20, fmt::join(results, " "), mib_grown(before, most),
                       (daemon_cpu() - cpu).count()));
    EXPECT_LT(most, before + 2 * size + 128 * kMiB) << "resident size peaked " << mib_grown(before, most)
                                                    << " MiB above where it was";
  }
  std::vector<OSDOp> del;
  del.push_back(OSDOp(VESK_OSD_OP_DELETE));
  EXPECT_EQ(call(part, std::move(del)), 0);
}

// Thousands of connections from 127.0.0.2 that authenticate with the
// cluster key and then say nothing, to the monitor and every OSD, while the
// daemon's descriptor limit is held to what it uses and 2048 more. The
// daemon keeps its accepted connections within seven eighths of that limit,
// closing those quiet longest without a session: meanwhile new clients
// authenticate with the monitor and new connections to the OSDs serve
// requests. Those of the flood still open are closed once they were quiet
// for the idle timeout (VESK_STRESS_IDLE_TIMEOUT, the daemon's
// msgr_idle_timeout).
TEST_F(Stress, AuthenticatedFloodLeavesRoomForClients) {
  const char* idle_s = std::getenv("VESK_STRESS_IDLE_TIMEOUT");
  if (!idle_s || !*idle_s) GTEST_SKIP() << "needs VESK_STRESS_IDLE_TIMEOUT, the daemon's msgr_idle_timeout";
  const auto idle = std::chrono::seconds(std::atoi(idle_s));
  const auto key = cluster_key();
  const auto targets = daemon_addrs();
  ASSERT_FALSE(targets.empty());
  constexpr std::size_t room = 2048, at_least = 6000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GT(lim.rlim_cur, at_least + 512) << "too few descriptors for the flood";
  DaemonLimit nofile(RLIMIT_NOFILE, [] { return daemon_descriptors(); }, room);
  if (!nofile.active()) GTEST_SKIP() << "needs VESK_STRESS_PID and the right to limit the daemon";
  const std::size_t fds_before = daemon_descriptors();
  const std::uint64_t rss_before = daemon_resident();
  const auto cpu = daemon_cpu();

  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;  // written by the flood, read after it ended
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> opened{0}, failed{0};
  std::string first_error;  // written by the flood, read after it ended
  std::thread flooder([&] {
    for (std::size_t i = 0; (!stop || opened < at_least) && failed == 0; ++i) {
      const auto& to = targets[i % targets.size()];
      tcp::endpoint ep;
      std::memcpy(ep.data(), to.get_sockaddr(), to.get_sockaddr_len());
      ep.resize(to.get_sockaddr_len());
      auto s = std::make_unique<tcp::socket>(ioc, tcp::v4());
      try {
        const int one = 1;
        ::setsockopt(s->native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        s->bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
        s->connect(ep);
        raw_handshake(*s, key, std::chrono::seconds(10));
      } catch (const boost::system::system_error& e) {
        // The tests beside mark OSDs down and up: an OSD that does not
        // listen for a while refuses, or closes what it accepted.
        if (e.code() == boost::asio::error::connection_refused || e.code() == boost::asio::error::eof ||
            e.code() == boost::asio::error::connection_reset)
          continue;
        if (failed++ == 0) first_error = e.what();
        continue;
      }
      ++opened;
      held.push_back(std::move(s));
    }
  });
  std::size_t most_fds = 0;
  int rounds = 0;
  for (; (rounds < 3 || (opened < at_least && failed == 0)) && !HasFailure(); ++rounds) {
    {
      struct FreshClient : ClusterTest {
        void TestBody() override {}
        void start() { SetUp(); }
        void stop() { TearDown(); }
      } fresh;
      fresh.start();
      fresh.stop();
    }
    still_served(fmt::format("auth-flood-probe-{}", rounds % 4), true);
    most_fds = std::max(most_fds, daemon_descriptors());
  }
  stop = true;
  flooder.join();
  EXPECT_GE(opened, at_least);
  EXPECT_EQ(failed, 0u) << "connections failed, the first with: " << first_error;
  ASSERT_FALSE(held.empty());
  // The first went long ago, to make room for newer ones.
  EXPECT_TRUE(ends_by(*held.front(), clock_type::now() + 5s));
  if (fds_before) {
    EXPECT_LE(most_fds, fds_before + room) << opened << " connections opened";
    const std::uint64_t now = daemon_resident();
    figure(fmt::format("{} authenticated idle connections within {} descriptors: daemon descriptors {} at most "
                       "(from {}), resident size {:+} MiB, daemon CPU {} ms",
                       opened.load(), fds_before + room, most_fds, fds_before, mib_grown(rss_before, now),
                       (daemon_cpu() - cpu).count()));
    EXPECT_LT(now, rss_before + 128 * kMiB) << "resident size grew by " << mib_grown(rss_before, now) << " MiB";
  }
  // The rest go once they were quiet for the idle timeout.
  const auto until = clock_type::now() + idle + deadline;
  std::size_t closed = 0;
  for (auto& s : held) closed += ends_by(*s, until);
  EXPECT_EQ(closed, held.size()) << "quiet connections without a session left open past the idle timeout";
}

// Sixty-four authenticated peers, spread over the monitor and the OSDs, each
// announce a frame of nearly 64 MiB and send as much of its first 40 MiB as
// the daemon reads in 3 s (2.5 GiB in all), then stall. Each messenger reads
// at most its budget of frames in progress at once
// (VESK_STRESS_FRAME_BUDGET_MB, the daemon's msgr_max_partial_frame_bytes);
// the other peers wait, holding nothing, and other clients are served
// meanwhile. The stalled frames go at their frame timeout.
TEST_F(Stress, FramesInProgressAreBoundedTogether) {
  const char* b = std::getenv("VESK_STRESS_FRAME_BUDGET_MB");
  if (!b || !*b) GTEST_SKIP() << "needs VESK_STRESS_FRAME_BUDGET_MB, the daemon's msgr_max_partial_frame_bytes";
  const std::uint64_t budget = std::stoull(b) * kMiB;
  const auto key = cluster_key();
  const auto targets = daemon_addrs();
  ASSERT_FALSE(targets.empty());
  constexpr std::size_t peers = 64;
  constexpr std::uint32_t announced = 64 * kMiB - 4096;
  constexpr std::size_t sends = 40 * kMiB;
  std::string start = frame_bytes(VESK_MSG_OSD_OP, std::string(12, '\0'));
  {
    // A valid preamble whose data section is `announced` bytes long.
    std::memcpy(&start[16], &announced, 4);
    const std::uint32_t crc = vesk::msgr::crc32c(0, start.data(), 20);
    std::memcpy(&start[20], &crc, 4);
    start.resize(vesk::msgr::wire::preamble_len + vesk::msgr::wire::msg_header_len + 12);
    start += std::string(sends - start.size(), 'd');
  }
  std::vector<std::unique_ptr<RawPeer>> raw;
  for (std::size_t i = 0; raw.size() < peers && i < 4 * peers; ++i) {
    if (auto p = raw_peer(targets[i % targets.size()], key)) raw.push_back(std::move(p));
  }
  ASSERT_EQ(raw.size(), peers);
  const std::uint64_t before = daemon_resident();
  const auto cpu = daemon_cpu();
  ResidentPeak peak;
  std::vector<std::size_t> sent(peers, 0);
  const auto until = clock_type::now() + 3s;
  while (clock_type::now() < until) {
    for (std::size_t i = 0; i < peers; ++i) sent[i] = send_some(raw[i]->socket(), start, sent[i]);
    std::this_thread::sleep_for(2ms);
  }
  std::uint64_t total = 0;
  for (auto n : sent) total += n;
  still_served("frames-in-progress-probe", true);
  const std::uint64_t most = peak.stop();
  if (before) {
    figure(fmt::format("{} peers sent {} MiB of frames of {} MiB announced: resident size {:+} MiB at its peak, "
                       "daemon CPU {} ms",
                       peers, total >> 20, announced >> 20, mib_grown(before, most), (daemon_cpu() - cpu).count()));
    EXPECT_LT(most, before + targets.size() * budget + 128 * kMiB)
        << "resident size peaked " << mib_grown(before, most) << " MiB above where it was";
  }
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
