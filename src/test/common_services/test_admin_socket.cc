/*
 * Drives an admin socket from the client's side. Most tests register a hook, send a JSON request
 * over a Unix socket and compare the result code and text of the reply; the perf-counter tests
 * call execute() directly instead. A request names its command in "prefix", and its other members
 * reach the hook as typed arguments. The reply carries what the hook wrote to its formatter or raw
 * buffer, or an error text. Further tests cover which existing files a socket path may replace,
 * the command-line client and the default call_async().
 */
#include "common/admin_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/Formatter.h"
#include "common/Throttle.h"
#include "common/admin_socket_client.h"
#include "common/perf_counters_hook.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesk::common::admin_reply;

// A hook whose behaviour each test sets.
struct test_hook : AdminSocketHook {
  // Must be set before a command reaches the hook: calling an empty std::function throws
  // std::bad_function_call.
  std::function<int(std::string_view, const cmdmap_t&, vesk::Formatter*,
                    std::ostream&, vesk::buffer::list&)>
      fn;
  int call(std::string_view cmd, const cmdmap_t& m, vesk::Formatter* f,
           std::ostream& err, vesk::buffer::list& out) override {
    return fn(cmd, m, f, err, out);
  }
};

// Only the transport is checked here, and without stopping the test. The command's own outcome is
// in reply.result, which the caller has to compare.
admin_reply ask(const std::string& path, std::string_view request) {
  admin_reply reply;
  std::string err;
  const int r = vesk::common::admin_socket_request(path, request, &reply, &err);
  EXPECT_EQ(0, r) << err;
  return reply;
}

// Builds the request from separate words: {"perf", "dump"} reaches the command registered as "perf
// dump".
admin_reply ask_words(const std::string& path, std::vector<std::string> words) {
  return ask(path, vesk::common::make_admin_request(words));
}

class AdminSocketTest : public ::testing::Test {
 protected:
  // Declared before path, which is built from it, and before sock, so the directory outlives the
  // socket whose file lies in it.
  vesk::test::TempDir dir;
  // Nothing in the fixture creates run/, so init() has to make this one missing level. Where
  // several levels are missing, SocketFileRules expects -ENOENT.
  std::string path = dir / "run/client.asok";
  AdminSocket sock;
  test_hook hook;

  void SetUp() override {
    std::string err;
    // A fatal failure in SetUp() makes gtest skip the test body, so no test runs against a socket
    // that is not listening.
    ASSERT_EQ(0, sock.init(path, &err)) << err;
  }
};

TEST_F(AdminSocketTest, RoundTripThroughTheSocket) {
  hook.fn = [](std::string_view cmd, const cmdmap_t&, vesk::Formatter* f,
               std::ostream&, vesk::buffer::list&) {
    f->open_object_section("requests");
    f->open_array_section("ops");
    f->open_object_section("op");
    f->dump_unsigned("tid", 7);
    f->dump_string("cmd", cmd);
    f->close_section();
    f->close_section();
    f->close_section();
    return 0;
  };
  ASSERT_EQ(0, sock.register_command("objecter_requests", &hook,
                                     "show in-progress osd requests"));
  const auto reply = ask_words(path, {"objecter_requests"});
  EXPECT_EQ(0, reply.result);
  // Both sides are parsed, so whitespace and the order of members do not matter.
  EXPECT_EQ(boost::json::parse(
                R"({"requests":{"ops":[{"tid":7,"cmd":"objecter_requests"}]}})"),
            boost::json::parse(reply.text));

  // The help command lists itself beside the registered ones, each name mapped to the text given
  // at registration.
  const auto help = boost::json::parse(ask_words(path, {"help"}).text);
  EXPECT_EQ("show in-progress osd requests", help.at("objecter_requests"));
  EXPECT_EQ("list available commands", help.at("help"));
}

TEST_F(AdminSocketTest, SocketFileIsPrivate) {
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask strips the file type bits and leaves the permissions: the owner alone may use the
  // socket, and below, the owner alone may enter its directory.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((dir / "run").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(path, sock.get_path());
}

TEST_F(AdminSocketTest, RegistrationRules) {
  hook.fn = [](auto&&...) { return 0; };
  test_hook other;
  other.fn = [](auto&&...) { return 0; };
  EXPECT_EQ(0, sock.register_command("perf dump", &hook, ""));
  EXPECT_EQ(-17, sock.register_command("perf dump", &other, ""));
  // Outer blanks are trimmed and inner runs collapsed before names are compared, so this is "perf
  // dump" once more and is refused.
  EXPECT_EQ(-17, sock.register_command("  perf   dump ", &other, ""));
  // A name of blanks alone has no word left after trimming.
  EXPECT_EQ(-EINVAL, sock.register_command("  ", &other, ""));
  EXPECT_EQ(0, sock.register_command("perf schema", &hook, ""));
  EXPECT_EQ(0, ask_words(path, {"perf", "dump"}).result);
  // Requests are normalised like registrations, so the extra blanks still lead to "perf schema".
  EXPECT_EQ(0, ask_words(path, {" perf  schema"}).result);

  // One call drops both commands of the hook. Their names are then unknown to clients and free for
  // another hook to claim.
  sock.unregister_commands(&hook);
  EXPECT_EQ(-EINVAL, ask_words(path, {"perf", "dump"}).result);
  EXPECT_EQ(-EINVAL, ask_words(path, {"perf", "schema"}).result);
  EXPECT_EQ(0, sock.register_command("perf dump", &other, ""));
  EXPECT_EQ(0, ask_words(path, {"perf", "dump"}).result);
}

// One malformed request: error is a part that the reply text must contain, and name only labels a
// failed check.
struct bad_request {
  const char* name;
  std::string request;
  const char* error;
};

TEST_F(AdminSocketTest, BadRequestsGetErrorReplies) {
  hook.fn = [](auto&&...) { return 0; };
  ASSERT_EQ(0, sock.register_command("known", &hook, ""));
  // The integer 18446744073709551615 is the largest unsigned 64-bit value and does not fit the
  // signed 64-bit type that integer arguments use. The 100000 brackets exceed the limit of 65536
  // bytes, so they are reported for their length and not their nesting; the 60 nested arrays are
  // short enough to be parsed and fail there.
  const bad_request cases[] = {
      {"empty", "", "invalid request"},
      {"not JSON", "known", "invalid request"},
      {"truncated JSON", R"({"prefix":"kno)", "invalid request"},
      {"not an object", R"(["known"])", "not a JSON object"},
      {"no prefix", R"({"format":"json"})", "no command"},
      {"prefix not a string", R"({"prefix":5})", "no command"},
      {"unknown command", R"({"prefix":"unknown thing"})", "unknown command \"unknown thing\""},
      {"object argument", R"({"prefix":"known","a":{}})", "bad argument \"a\""},
      {"null argument", R"({"prefix":"known","a":null})", "bad argument \"a\""},
      {"mixed array", R"({"prefix":"known","a":[1,"x"]})", "bad argument \"a\""},
      {"huge integer", R"({"prefix":"known","a":18446744073709551615})", "bad argument \"a\""},
      {"unknown format", R"({"prefix":"known","format":"xml"})", "unknown format"},
      {"deep nesting", std::string(100000, '['), "request longer than"},
      {"too long", R"({"prefix":"known","pad":")" + std::string(70000, 'x') + "\"}",
       "request longer than 65536 bytes"},
      {"nested too deep", R"({"prefix":"known","a":)" + std::string(60, '[') +
                              std::string(60, ']') + "}",
       "invalid request"},
  };
  for (const auto& c : cases) {
    const auto reply = ask(path, c.request);
    EXPECT_EQ(-EINVAL, reply.result) << c.name;
    EXPECT_NE(std::string::npos, reply.text.find(c.error)) << c.name << ": " << reply.text;
  }
  // The socket still serves afterwards.
  EXPECT_EQ(0, ask_words(path, {"known"}).result);
}

TEST_F(AdminSocketTest, ArgumentsArriveTyped) {
  cmdmap_t seen;
  hook.fn = [&](std::string_view, const cmdmap_t& m, vesk::Formatter*,
                std::ostream&, vesk::buffer::list& out) {
    // Copied so that the arguments can be examined after the hook has returned. The test waits in
    // ask() meanwhile, so the copy is complete before it is read.
    seen = m;
    out.append(std::string_view("raw output"));
    return 0;
  };
  ASSERT_EQ(0, sock.register_command("echo", &hook, ""));
  const auto reply = ask(
      path,
      R"({"prefix":"echo","s":"x","n":-5,"u":5,"b":true,"d":1.5,)"
      R"("vs":["a","b"],"vi":[1,2],"vd":[1,2.5],"ve":[]})");
  EXPECT_EQ(0, reply.result);
  EXPECT_EQ("raw output", reply.text);  // nothing formatted: raw output only
  EXPECT_EQ(cmd_vartype(std::string("echo")), seen.at("prefix"));
  EXPECT_EQ(cmd_vartype(std::string("x")), seen.at("s"));
  EXPECT_EQ(cmd_vartype(std::int64_t{-5}), seen.at("n"));
  // Integers arrive signed whatever their sign, so 5 has the same type as -5.
  EXPECT_EQ(cmd_vartype(std::int64_t{5}), seen.at("u"));
  EXPECT_EQ(cmd_vartype(true), seen.at("b"));
  EXPECT_EQ(cmd_vartype(1.5), seen.at("d"));
  EXPECT_EQ(cmd_vartype(std::vector<std::string>{"a", "b"}), seen.at("vs"));
  EXPECT_EQ(cmd_vartype(std::vector<std::int64_t>{1, 2}), seen.at("vi"));
  // A single fractional element makes the whole array floating point: [1,2.5] arrives as {1.0,
  // 2.5}.
  EXPECT_EQ(cmd_vartype(std::vector<double>{1, 2.5}), seen.at("vd"));
  // An empty array has no element to take a type from and arrives as a vector of strings.
  EXPECT_EQ(cmd_vartype(std::vector<std::string>{}), seen.at("ve"));
}

TEST_F(AdminSocketTest, HookFailuresAreReported) {
  // One hook fails in three ways, chosen by command name: a code with a text, a code alone, and an
  // exception.
  hook.fn = [](std::string_view cmd, const cmdmap_t&, vesk::Formatter* f,
               std::ostream& err, vesk::buffer::list&) -> int {
    f->dump_int("partial", 1);  // discarded on failure
    if (cmd == "explained") {
      err << "no such pool";
      return -ENOENT;
    }
    if (cmd == "bare") {
      return -EIO;
    }
    throw std::runtime_error("boom");
  };
  for (const char* c : {"explained", "bare", "throws"}) {
    ASSERT_EQ(0, sock.register_command(c, &hook, ""));
  }
  auto r = ask_words(path, {"explained"});
  EXPECT_EQ(-ENOENT, r.result);
  EXPECT_EQ("no such pool", r.text);
  r = ask_words(path, {"bare"});
  EXPECT_EQ(-EIO, r.result);
  // When the hook leaves no text, the reply falls back to the system's message for the error code.
  EXPECT_EQ(std::strerror(EIO), r.text);
  r = ask_words(path, {"throws"});
  // An exception becomes -EIO, and its what() text follows a fixed prefix.
  EXPECT_EQ(-EIO, r.result);
  EXPECT_EQ("command failed: boom", r.text);
}

// A caller may destroy its hook once unregister_commands() returns, so that call has to wait until
// a running hook is done.
TEST_F(AdminSocketTest, UnregisterWaitsForARunningHook) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> hook_returned = false;
  hook.fn = [&](auto&&...) {
    entered.set_value();
    released.wait();
    hook_returned = true;
    return 0;
  };
  ASSERT_EQ(0, sock.register_command("slow", &hook, ""));
  auto client = std::async(std::launch::async, [&] { return ask_words(path, {"slow"}); });
  // Makes sure the hook is inside its call before the unregistering starts; otherwise the command
  // could be gone before the client asks for it.
  entered.get_future().wait();
  auto unreg = std::async(std::launch::async, [&] {
    sock.unregister_commands(&hook);
    // Sampled as soon as the unregistering is over: true means that the hook had passed its wait
    // by then.
    return hook_returned.load();
  });
  // Has to come before unreg.get(). The hook waits for this signal and the unregistering waits for
  // the hook, so the other order would never finish.
  release.set_value();
  EXPECT_TRUE(unreg.get());
  EXPECT_EQ(0, client.get().result);
}

TEST_F(AdminSocketTest, HookMayUnregisterItself) {
  hook.fn = [&](auto&&...) {
    // Waiting for the running call here would mean waiting for itself, so the call has to return
    // without that. The current request still gets its reply, and the next one finds no command.
    sock.unregister_commands(&hook);
    return 0;
  };
  ASSERT_EQ(0, sock.register_command("once", &hook, ""));
  EXPECT_EQ(0, ask_words(path, {"once"}).result);
  EXPECT_EQ(-EINVAL, ask_words(path, {"once"}).result);
}

TEST_F(AdminSocketTest, ShutdownRemovesTheSocketFile) {
  sock.shutdown();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ("", sock.get_path());
  admin_reply reply;
  std::string err;
  // The expected side comes first, so this reads 0 > result and accepts whichever negative code
  // the failed connection gives.
  EXPECT_GT(0, vesk::common::admin_socket_request(path, "{}", &reply, &err));
  EXPECT_NE(std::string::npos, err.find("cannot connect")) << err;
  sock.shutdown();  // again: nothing
}

TEST(AdminSocket, SocketFileRules) {
  vesk::test::TempDir dir;
  std::string err;

  // A live socket is not taken over.
  const std::string live = dir / "live.asok";
  AdminSocket first;
  ASSERT_EQ(0, first.init(live, &err)) << err;
  AdminSocket second;
  // The first socket still listens on this path, so it counts as in use.
  EXPECT_EQ(-EADDRINUSE, second.init(live, &err));
  // An object that is already serving refuses another init(), with a code that differs from that
  // of a path held by someone else.
  EXPECT_EQ(-EBUSY, first.init(live, &err));

  // A stale socket (nobody listening) is replaced.
  const std::string stale = dir / "stale.asok";
  {
    // bind() creates the file and close() leaves it behind, the same state as after a process that
    // died without cleaning up.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", stale.c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ::close(fd);
  }
  // The refused init() above left this object unused, so it can still be started on another path.
  EXPECT_EQ(0, second.init(stale, &err)) << err;
  EXPECT_EQ(0, ask_words(stale, {"help"}).result);

  // Anything else is left alone.
  const std::string plain = dir / "plain";
  // The temporary stream is flushed and closed at the end of this statement, so the text is in the
  // file before init() looks at it.
  std::ofstream(plain) << "keep me";
  AdminSocket third;
  EXPECT_EQ(-EEXIST, third.init(plain, &err));
  EXPECT_NE(std::string::npos, err.find("not a socket")) << err;
  std::string content;
  std::getline(std::ifstream(plain), content);
  EXPECT_EQ("keep me", content);

  // A Unix socket address has a fixed path buffer of about a hundred bytes, so a name of 200
  // characters cannot fit.
  EXPECT_EQ(-ENAMETOOLONG, third.init(dir / std::string(200, 'x'), &err));
  EXPECT_EQ(-EINVAL, third.init("", &err));
  EXPECT_EQ(-ENOENT, third.init(dir / "no/such/dir/x.asok", &err));
}

TEST(AdminSocket, CommandLineClient) {
  vesk::test::TempDir dir;
  const std::string path = dir / "cli.asok";
  AdminSocket sock;
  std::string err;
  ASSERT_EQ(0, sock.init(path, &err)) << err;
  test_hook hook;
  hook.fn = [](std::string_view, const cmdmap_t&, vesk::Formatter* f,
               std::ostream&, vesk::buffer::list&) {
    f->dump_string("state", "fine");
    return 0;
  };
  ASSERT_EQ(0, sock.register_command("status now", &hook, "how it is"));

  auto run = [](const std::string& args, int* status) {
    // Standard error is folded into the pipe so that the tool's error messages can be matched too.
    // The arguments are not quoted: the shell splits "status now" into two words, which the tool
    // joins into one command.
    std::string cmd = std::string(VESK_ASOK_PATH) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    *status = ::pclose(p);
    return out;
  };
  // Holds the wait status from pclose() and not a plain exit code, so the checks only tell zero
  // from non-zero.
  int status = 0;
  auto out = run(path + " status now", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(boost::json::parse(R"({"state":"fine"})"), boost::json::parse(out));
  out = run(path + " no such", &status);
  EXPECT_NE(0, status);
  EXPECT_NE(std::string::npos, out.find("unknown command")) << out;
  out = run(dir / "missing.asok" + " help", &status);
  EXPECT_NE(0, status);
  EXPECT_NE(std::string::npos, out.find("cannot connect")) << out;
}

}  // namespace

namespace {

TEST(PerfCountersHook, DumpsTheCollection) {
  vesk::common::PerfCountersCollection c;
  // Each throttle publishes a set named "throttle-" plus its own name in the collection. Taking 3
  // of 10 from the first one shows up as val 3 and leaves its max alone.
  Throttle a("a", 10, &c), b("b", 20, &c);
  a.take(3);
  AdminSocket sock;
  vesk::common::PerfCountersHook hook(&c);
  ASSERT_EQ(0, hook.register_with(&sock));
  // The commands are taken by the first registration, even though the hook is the same.
  EXPECT_EQ(-17, hook.register_with(&sock));

  // execute() needs no init(): the request is handled in this thread, with no socket file.
  auto [r, out] = sock.execute(R"({"prefix":"perf dump"})");
  ASSERT_EQ(0, r) << out;
  auto v = boost::json::parse(out);
  EXPECT_EQ(3, v.at("throttle-a").at("val"));
  EXPECT_EQ(20, v.at("throttle-b").at("max"));

  // The two extra arguments narrow the dump to one set and then to one counter in it.
  std::tie(r, out) = sock.execute(R"({"prefix":"perf dump","logger":"throttle-b","counter":"max"})");
  ASSERT_EQ(0, r) << out;
  EXPECT_EQ(boost::json::parse(R"({"throttle-b":{"max":20}})"), boost::json::parse(out));

  std::tie(r, out) = sock.execute(R"({"prefix":"perf schema","logger":"throttle-a"})");
  ASSERT_EQ(0, r) << out;
  EXPECT_EQ("gauge", boost::json::parse(out).at("throttle-a").at("val").at("kind"));

  // A number is a valid argument for the socket itself, so it is the hook that turns it down.
  std::tie(r, out) = sock.execute(R"({"prefix":"perf dump","logger":5})");
  EXPECT_EQ(-EINVAL, r);
  EXPECT_NE(std::string::npos, out.find("must be strings")) << out;
}

}  // namespace

namespace {

TEST(AdminSocketHook, DefaultAsyncCallRunsCallAndFinishes) {
  test_hook hook;
  hook.fn = [](std::string_view, const cmdmap_t&, vesk::Formatter* f,
               std::ostream& err, vesk::buffer::list& out) {
    f->dump_int("n", 1);
    err << "warned";
    out.append(std::string_view("data"));
    return 3;
  };
  vesk::JSONFormatter f;
  int result = 0;
  std::string error, output;
  // The default call_async() runs call() and then the callback before it returns, so the captured
  // locals can be checked straight away. The code 3, the warning and the raw output are handed
  // over unchanged.
  hook.call_async("cmd", {}, &f, {},
                  [&](int r, const std::string& e, vesk::buffer::list& out) {
                    result = r;
                    error = e;
                    output = out.to_str();
                  });
  EXPECT_EQ(3, result);
  EXPECT_EQ("warned", error);
  EXPECT_EQ("data", output);
  // Formatted output stays in the caller's formatter and is not passed to the callback.
  EXPECT_EQ(R"({"n":1})", f.flush_to_string());
  // nullptr makes an empty std::function, which throws when it is invoked.
  EXPECT_THROW(hook.call_async("cmd", {}, &f, {}, nullptr), std::bad_function_call);
}

}  // namespace
