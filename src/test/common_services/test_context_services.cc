// The services as a context offers them: the perf-counter collection and the
// admin socket started by common_init_finish.
#include <cerrno>
#include <filesystem>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/Throttle.h"
#include "common/admin_socket.h"
#include "common/admin_socket_client.h"
#include "common/config.h"
#include "common/perf_counters.h"
#include "common/vesk_context.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesk::common::VeskContext;

// Gives a context up with put() and not delete, so context_ptr can hold what common_preinit()
// returns and release it on every way out of a test, a failed ASSERT included.
struct context_deleter {
  void operator()(VeskContext* c) const { c->put(); }
};
using context_ptr = std::unique_ptr<VeskContext, context_deleter>;

// Returns a context before common_init_finish(), so a test can still set run_dir or admin_socket.
// The flags ask for no default config file and no monitor config, which leaves the test's own
// settings in charge.
context_ptr make_context(const char* id) {
  VeskInitParameters ip(CODE_ENVIRONMENT_LIBRARY);
  ip.name.set(VESK_ENTITY_TYPE_CLIENT, id);
  context_ptr c(common_preinit(ip, CODE_ENVIRONMENT_LIBRARY,
                               VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE |
                                   VESK_INIT_FLAG_NO_MON_CONFIG));
  c->_conf.set_val("log_to_stderr", "false");
  return c;
}

vesk::common::admin_reply ask(const std::string& path, std::vector<std::string> words) {
  vesk::common::admin_reply reply;
  std::string err;
  EXPECT_EQ(0, vesk::common::admin_socket_request(
                   path, vesk::common::make_admin_request(words), &reply, &err))
      << err;
  return reply;
}

TEST(ContextServices, AdminSocketServesPerfCountersOfTheContext) {
  vesk::test::TempDir dir;
  auto cct = make_context("services");
  ASSERT_EQ(0, cct->_conf.set_val("run_dir", dir / "run"));
  ASSERT_NE(nullptr, cct->get_admin_socket());
  ASSERT_NE(nullptr, cct->get_perfcounters_collection());
  // The socket object exists from the start, but it has no path until common_init_finish() starts
  // it.
  EXPECT_EQ("", cct->get_admin_socket()->get_path());

  // Both throttles are declared after cct, so they are destroyed while the context they were given
  // still exists.
  Throttle bytes(cct.get(), "objecter_bytes", 1000);
  Throttle quiet(cct.get(), "unpublished", 10, false);
  bytes.take(10);

  common_init_finish(cct.get());
  const std::string path = cct->get_admin_socket()->get_path();
  // The file name starts with the client's name and the process id. What follows the last dot is
  // left unchecked, since it differs between contexts.
  const std::string prefix = dir / "run/vesk-client.services." +
                             std::to_string(::getpid()) + ".";
  ASSERT_EQ(prefix, path.substr(0, prefix.size())) << path;

  const auto dump = boost::json::parse(ask(path, {"perf", "dump"}).text);
  EXPECT_EQ(10, dump.at("throttle-objecter_bytes").at("val"));
  EXPECT_FALSE(dump.as_object().contains("throttle-unpublished"));

  // A second context of the process gets a socket of its own.
  auto other = make_context("services");
  // Name, directory and process id are the same as before, so only the last part of the file name
  // can keep the two sockets apart.
  ASSERT_EQ(0, other->_conf.set_val("run_dir", dir / "run"));
  common_init_finish(other.get());
  EXPECT_NE("", other->get_admin_socket()->get_path());
  EXPECT_NE(path, other->get_admin_socket()->get_path());

  // The configured path wins; the socket goes with the context.
  auto named = make_context("named");
  const std::string named_path = dir / "named.asok";
  ASSERT_EQ(0, named->_conf.set_val("admin_socket", named_path));
  common_init_finish(named.get());
  // Finishing twice has to leave the running socket and its path as they are.
  common_init_finish(named.get());
  EXPECT_EQ(named_path, named->get_admin_socket()->get_path());
  EXPECT_EQ(0, ask(named_path, {"help"}).result);
  named.reset();
  EXPECT_FALSE(fs::exists(named_path));
}

TEST(ContextServices, UnusableRunDirectoryLeavesTheContextWorking) {
  vesk::test::TempDir dir;
  auto cct = make_context("nosock");
  // The parent of this directory is missing too, so no socket can be created. The context still
  // counts as finished, with an empty socket path.
  ASSERT_EQ(0, cct->_conf.set_val("run_dir", dir / "missing/deeper"));
  common_init_finish(cct.get());
  EXPECT_EQ("", cct->get_admin_socket()->get_path());
  EXPECT_TRUE(cct->is_init_finished());
}

}  // namespace
