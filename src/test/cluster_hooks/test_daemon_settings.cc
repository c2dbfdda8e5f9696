// The cluster daemon takes its settings as any program here does: a daemon of
// its own, started with a configuration file and VESK_ARGS, keeps the map
// epochs, applies the OSD limits, caps the fifo class's listings and runs
// its messengers' I/O threads as told.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo_types.h"
#include "messages/MMonSubscribe.h"
#include "test/support/cluster_fixture.h"
#include "test/support/osd_op_builders.h"
#include "test/support/temp_dir.h"

extern char** environ;

namespace {

using namespace vesk::test;
namespace fs = std::filesystem;
namespace fifo_op = talvo::cls::fifo::op;

class DaemonSettings : public ClusterTest {
 protected:
  void SetUp() override {
    // The daemon's own default of one I/O thread per messenger yields to a
    // file.
    const std::string extra =
        dir.write_file("extra.conf", "[global]\nmsgr_worker_threads = 2\n[mon]\nmon_max_kept_epochs = 3\n");
    // A test cluster's client configuration holds nothing for the daemon: it
    // is skipped (this one would not even parse), as is an entry that is gone.
    const std::string client =
        dir.write_file("client.conf", "# written by vesk-cluster for the cluster x\nno_such_key = 1\n");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("VESK_CONF=") && !v.starts_with("VESK_ARGS=")) env.emplace_back(v);
    }
    env.push_back(fmt::format("VESK_CONF={}, {}, {}", extra, client, dir / "gone.conf"));
    env.push_back("VESK_ARGS=--osd_fifo_max_list_entries=2 --osd_max_object_name_len 10");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = VESK_CLUSTER_BIN, run_dir = dir.path().string();
    std::vector<char*> argv{bin.data(), const_cast<char*>("--run-dir"), run_dir.data(),
                            const_cast<char*>("--osds"), const_cast<char*>("2"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "daemon.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int r = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(r, 0) << bin;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!fs::exists(dir / "vesk.conf")) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the daemon exited: " << log();
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("VESK_CONF", (dir / "vesk.conf").c_str(), 1);
    ClusterTest::SetUp();
  }
  void TearDown() override {
    ClusterTest::TearDown();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "the daemon did not stop";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  }
  std::string log() {
    std::ifstream in(dir / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The daemon's threads named "<prefix>...".
  int threads_named(std::string_view prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::string comm;
      std::getline(std::ifstream(t.path() / "comm"), comm);
      if (comm.starts_with(prefix)) ++n;
    }
    return n;
  }
  // Runs ops on obj at its primary and returns the reply.
  boost::intrusive_ptr<MOSDOpReply> run(const std::string& obj, std::vector<OSDOp> o, int flags) {
    const std::uint64_t tid = ++last_tid;
    send(primary_of(obj), obj, std::move(o), tid, flags);
    return reply(tid);
  }

  vesk::test::TempDir dir;
  pid_t pid = -1;
  std::uint64_t last_tid = 0;
};

TEST_F(DaemonSettings, FileAndArgumentsReachTheMonitorAndTheOSDs) {
  pool = create_pool("settings");
  ASSERT_GE(pool, 0);
  // More epochs (the fixture's helper creates one pool per client).
  for (std::uint64_t tid = 2; tid <= 5; ++tid) {
    monc->send_mon_message(vesk::make_message<MPoolOp>(
        monc->get_fsid(), tid, 0, fmt::format("more{}", tid), POOL_OP_CREATE, 0));
    std::uint32_t e = 0;
    ASSERT_TRUE(col->wait([&] {
      for (auto& m : col->pool_replies) {
        if (m->get_tid() == tid) e = m->epoch;
      }
      return e != 0;
    }));
    follow(e);
  }

  // Three epochs kept: one that asks for the first epoch passes through the
  // oldest kept one.
  const std::uint32_t newest = map.get_epoch();
  const std::size_t seen = [&] {
    std::scoped_lock l(col->lock);
    return col->maps.size();
  }();
  {
    std::scoped_lock l(monc->monc_lock);
    monc->sub.want("osdmap", 1, MMonSubscribe::ONETIME);
    monc->_renew_subs();
  }
  boost::intrusive_ptr<MOSDMap> caught_up;
  ASSERT_TRUE(col->wait([&] {
    for (std::size_t i = seen; i < col->maps.size(); ++i) {
      if (!col->maps[i]->full_maps.empty()) caught_up = col->maps[i];
    }
    return static_cast<bool>(caught_up);
  }));
  {
    std::scoped_lock l(col->lock);
    auto& m = *caught_up;
    EXPECT_EQ(m.oldest_epoch, newest - 2);
    EXPECT_EQ(m.full_maps.begin()->first, newest - 2);
    EXPECT_EQ(m.get_last(), newest);
  }

  // The OSDs' name limit.
  EXPECT_EQ(run("0123456789a", ops(op_with(VESK_OSD_OP_WRITEFULL, "x")), VESK_OSD_FLAG_WRITE)
                ->get_result(),
            -ENAMETOOLONG);

  // The fifo class's listing cap: two entries a call, whatever is asked.
  vesk::buffer::list in;
  fifo_op::init_part init;
  init.tag = "t";
  init.params.max_part_size = 1 << 20;
  init.params.max_entry_size = 1024;
  init.encode(in);
  ASSERT_EQ(run("part", ops(OSDOp(VESK_OSD_OP_CREATE), call_op("fifo", "init_part", in)),
                VESK_OSD_FLAG_WRITE)
                ->get_result(),
            0);
  fifo_op::push_part push;
  push.tag = "t";
  for (int i = 0; i < 5; ++i) {
    vesk::buffer::list e;
    e.append(std::string_view("entry"));
    push.total_length += e.length();
    push.data.push_back(std::move(e));
  }
  in.clear();
  push.encode(in);
  ASSERT_EQ(run("part", ops(call_op("fifo", "push_part", in)), VESK_OSD_FLAG_WRITE)->get_result(), 0);
  fifo_op::list_part list;
  list.max_entries = 100;
  in.clear();
  list.encode(in);
  auto r = run("part", ops(call_op("fifo", "part_list", in)), VESK_OSD_FLAG_READ);
  ASSERT_EQ(r->get_result(), 0);
  std::vector<OSDOp> out;
  r->claim_ops(out);
  fifo_op::list_part_reply listed;
  auto p = out.at(0).outdata.cbegin();
  listed.decode(p);
  EXPECT_EQ(listed.entries.size(), 2u);
  EXPECT_TRUE(listed.more);
  EXPECT_NE(log().find("skipping"), std::string::npos) << log();

  // Two I/O threads for each messenger: the monitor's and the two OSDs'.
  EXPECT_EQ(threads_named("msgr-worker-"), 6);
}

}  // namespace
