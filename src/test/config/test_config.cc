/*
 * Drives ConfigProxy through its public calls: text goes in by set_val, parse_config_files,
 * parse_env or set_mon_vals, and the outcome is read back with the typed getters. The Config
 * fixture supplies a proxy named as client "admin", while tests that need untouched state build a
 * ConfigProxy of their own. TempFile and ScopedEnv keep files and process-wide environment
 * variables to one scope, so that tests do not see each other's input. Two parameterized suites,
 * BadEnvironment and BadFile, put one good setting next to one bad one and check both the error
 * text and that the good setting was not applied.
 */
#include <gtest/gtest.h>

#include <boost/variant/get.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/config_duration.h"
#include "common/config_proxy.h"
#include "test/support/temp_dir.h"

using namespace std::chrono_literals;
using vesk::common::ConfigProxy;

namespace {

// A configuration file in a directory of its own, removed at the end.
class TempFile {
 public:
  // The initializer of path_ already uses dir_, so the directory must exist by then.
  explicit TempFile(std::string_view content) : path_(dir_.write_file("vesk.conf", content)) {}
  const std::string& path() const { return path_; }

 private:
  // Must stay declared ahead of path_: members are initialized in declaration order, and path_ is
  // made by a call on dir_.
  vesk::test::TempDir dir_;
  std::string path_;
};

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope instead of setting it. Only the name pointer
  // is kept, so the name must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old text is copied because the pointer from getenv may become invalid once the variable
    // is changed. An empty optional means the variable was not set, which differs from being set
    // to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Nested scopes on the same variable unwind correctly because locals are destroyed in reverse
  // order: the inner one puts back the outer one's value, then the outer one the original.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Config : public ::testing::Test {
 protected:
  // The name is set before a file is read because it selects the sections that apply: here
  // [global], [client] and [client.admin].
  Config() {
    EntityName n;
    n.set(VESK_ENTITY_TYPE_CLIENT, "admin");
    conf.set_name(n);
  }
  ConfigProxy conf;
};

TEST_F(Config, DefaultsOfTheTypedTable) {
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout"), 0s);
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_mon_op_timeout"), 0s);
  EXPECT_EQ(conf.get_val<std::string>("crush_location"), "");
  EXPECT_EQ(conf.get_val<double>("objecter_tick_interval"), 5.0);
  // 100 << 20 is 104857600 bytes. The next check reads the same option as an option_size, so a
  // size can be fetched either as a plain integer or as its own type.
  EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_op_bytes"), 100u << 20);
  EXPECT_EQ(conf.get_val<vesk::option_size>("objecter_inflight_op_bytes").value, 100u << 20);
  EXPECT_EQ(conf.get_val<int>("objecter_completion_locks_per_session"), 32);
  EXPECT_FALSE(conf.get_val<bool>("objecter_retry_writes_after_first_reply"));
  EXPECT_EQ(conf.get_val<std::int64_t>("debug_objecter"), 0);
  // The generic getter reports an unknown key as an empty variant, while the typed getter throws
  // for it, as the next test shows.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(conf.get_val_generic("no_such_key")));
}

TEST_F(Config, SecondsOfAnotherTypeThrowBadGetAndLeaveTheProxyUsable) {
  // The text "2m" is stored as a duration and read back as 120 seconds.
  ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", "2m"), 0);
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout"), 120s);
  // This option holds a double. Reading it as seconds is refused, not converted, although both
  // describe a time.
  EXPECT_THROW(conf.get_val<std::chrono::seconds>("objecter_tick_interval"), boost::bad_get);
  EXPECT_THROW(conf.get_val<std::chrono::seconds>("no_such_key"), boost::bad_get);
  EXPECT_THROW(conf.get_val<bool>("mon_host"), boost::bad_get);
  EXPECT_EQ(conf.get_val<std::int8_t>("osd_client_op_priority"), 63);
  // 200 is a legal value for the option, so storing it succeeds. The limit applies on reading:
  // int8_t ends at 127 and throws, uint8_t reaches 255 and gets 200.
  ASSERT_EQ(conf.set_val("osd_client_op_priority", "200"), 0);
  EXPECT_THROW(conf.get_val<std::int8_t>("osd_client_op_priority"), boost::bad_get)
      << "a value that does not fit the type asked for";
  EXPECT_EQ(conf.get_val<std::uint8_t>("osd_client_op_priority"), 200);
}

// Sizes take suffixes in powers of 1024, so 3MiB is 3 * 1048576 = 3145728. 17179869184T is 2^34 *
// 2^40 = 2^74, which no 64-bit integer holds, and must be refused instead of wrapping to a small
// number. Durations without a unit are seconds, and booleans read back as "true" or "false"
// whatever word was given.
TEST_F(Config, ValueTextsOfEachType) {
  struct row {
    const char* key;
    const char* text;
    const char* stored;  // nullptr: rejected
  } rows[] = {
      {"objecter_inflight_op_bytes", "4096", "4096"},
      {"objecter_inflight_op_bytes", "2K", "2048"},
      {"objecter_inflight_op_bytes", "3MiB", "3145728"},
      {"objecter_inflight_op_bytes", "1Gi", "1073741824"},
      {"objecter_inflight_op_bytes", "1T", "1099511627776"},
      {"objecter_inflight_op_bytes", "17179869184T", nullptr},
      {"objecter_inflight_op_bytes", "12Q", nullptr},
      {"objecter_inflight_op_bytes", "-1", nullptr},
      {"objecter_inflight_op_bytes", "", nullptr},
      {"talvo_mon_op_timeout", "30", "30"},
      {"talvo_mon_op_timeout", "30s", "30"},
      {"talvo_mon_op_timeout", "1h", "3600"},
      {"talvo_mon_op_timeout", "-5", nullptr},
      {"talvo_mon_op_timeout", "5 min", nullptr},
      {"log_to_stderr", "off", "false"},
      {"log_to_stderr", "YES", "true"},
      {"log_to_stderr", "maybe", nullptr},
      {"debug_fifo", "20", "20"},
      {"debug_fifo", "100", nullptr},
      {"debug_fifo", "1.5", nullptr},
      {"objecter_inflight_ops", "-3", nullptr},
      {"objecter_inflight_ops", "99999999999999999999999", nullptr},
      {"objecter_completion_locks_per_session", "0", nullptr},
      {"objecter_tick_interval", "0.5", "0.5"},
      {"objecter_tick_interval", "nan", nullptr},
      {"objecter_tick_interval", "1e999", nullptr},
      // Durations stop where a clock would overflow.
      {"msgr_frame_timeout", "1000000000", "1000000000"},
      {"msgr_frame_timeout", "1e10", nullptr},
      {"client_mount_timeout", "1e10", nullptr},
      {"objecter_timeout", "1e300", nullptr},
      {"talvo_mon_op_timeout", "1000000000", "1000000000"},
      {"talvo_mon_op_timeout", "10000000000", nullptr},
      {"talvo_osd_op_timeout", "100000000000d", nullptr},
      {"mon_host", "127.0.0.1:3300, 127.0.0.1:3301", "127.0.0.1:3300, 127.0.0.1:3301"},
  };
  for (const auto& r : rows) {
    // A fresh proxy for each row keeps an accepted value from hiding the failure of a later row
    // with the same key.
    ConfigProxy c;
    std::ostringstream err;
    int ret = c.set_val(r.key, r.text, &err);
    if (r.stored) {
      EXPECT_EQ(ret, 0) << r.key << "=" << r.text << ": " << err.str();
      // No row stores "?", so a missing value fails the comparison instead of passing unnoticed.
      EXPECT_EQ(c.get_val_str(r.key).value_or("?"), r.stored) << r.key << "=" << r.text;
    } else {
      EXPECT_EQ(ret, -EINVAL) << r.key << "=" << r.text;
      EXPECT_NE(err.str().find(r.key), std::string::npos) << err.str();
      // A newly made proxy holds the defaults, so equality with it shows that the failed set_val
      // left no trace.
      EXPECT_EQ(c.get_val_generic(r.key), ConfigProxy().get_val_generic(r.key))
          << "a rejected value changes nothing";
    }
  }
  // An unknown key gives a different code from a bad value for a known key, which is -EINVAL
  // above.
  EXPECT_EQ(conf.set_val("no_such_key", "1"), -ENOENT);
}

// Nanoseconds in 64 bits end near 9.2e9 seconds, so 1e10 seconds cannot be converted at all. The
// clamp therefore has to act before the conversion. 1e9 seconds already yields the maximum, which
// leaves room to add a clock reading.
TEST(ConfigDuration, ClampsToWhatAClockTakes) {
  using vesk::common::clamp_duration;
  using vesk::common::max_config_duration;
  using ns = std::chrono::nanoseconds;
  const ns most = max_config_duration;
  struct row {
    double seconds;
    ns want;
  } rows[] = {
      {0.25, ns(250'000'000)}, {30, ns(30'000'000'000)}, {0, ns(0)},
      {-1, ns(0)},             {std::nan(""), ns(0)},    {1e9, most},
      {1e10, most},            {1e300, most},           {HUGE_VAL, most},
  };
  // Negative numbers and NaN become zero, infinity becomes the maximum. NaN needs attention
  // because it compares false with everything and would slip through a plain range test.
  for (const auto& r : rows) EXPECT_EQ(clamp_duration<ns>(r.seconds), r.want) << r.seconds;
  // The count fits in chrono::seconds but would be 1e19 nanoseconds, more than the 9.2e18 that 64
  // bits hold, so integer durations need the same care as doubles.
  EXPECT_EQ(clamp_duration<ns>(std::chrono::seconds(10'000'000'000)), most);
  EXPECT_EQ(clamp_duration<ns>(std::chrono::hours(-3)), ns(0));
  EXPECT_EQ(clamp_duration<ns>(std::chrono::seconds(7)), ns(7'000'000'000));
  // A clock plus the longest duration does not overflow.
  const auto later = std::chrono::steady_clock::now() + clamp_duration(1e300);
  // A sum that wrapped around would lie in the past and fail here.
  EXPECT_GT(later, std::chrono::steady_clock::now());
}

TEST_F(Config, DebugLevelsSetTheGatherLevels) {
  EXPECT_FALSE(conf.subsys().should_gather(vesk_subsys_fifo, 10));
  // The key is accepted with a dash in place of the underscore. The gather level follows at once,
  // with no call of apply_changes in between.
  ASSERT_EQ(conf.set_val("debug-fifo", "10"), 0);
  EXPECT_TRUE(conf.subsys().should_gather(vesk_subsys_fifo, 10));
  // The level is an inclusive limit: at 10, messages of level 10 are gathered and those of level
  // 11 are not.
  EXPECT_FALSE(conf.subsys().should_gather(vesk_subsys_fifo, 11));
  EXPECT_TRUE(conf.subsys().should_gather(vesk_subsys_objecter, -1));
  // Removing the value brings back the default level, so the check that failed at the start fails
  // again.
  EXPECT_EQ(conf.rm_val("debug_fifo"), 0);
  EXPECT_FALSE(conf.subsys().should_gather(vesk_subsys_fifo, 10));
}

TEST_F(Config, SectionsApplyGlobalThenTypeThenName) {
  // [client.admin] stands before [client] on purpose: the more specific section must win by its
  // kind, not by its place in the file. The keys are also spelled with blanks and with dashes,
  // which must name the same options.
  TempFile f(R"(# comment
; another comment
[global]
talvo_osd_op_timeout = 1
talvo mon op timeout = 1
objecter-inflight-ops = 1
crush_location = "host=a  rack=b" # quoted text keeps its blanks
[client.admin]
talvo_osd_op_timeout = 3
[client]
talvo_osd_op_timeout = 2
talvo_mon_op_timeout = 2
[client.other]
objecter_inflight_ops = 99
[osd]
objecter_inflight_ops = 98
)");
  std::ostringstream warn;
  ASSERT_EQ(conf.parse_config_files(f.path().c_str(), &warn, 0), 0) << warn.str();
  // All three matching sections set this key: 1 in [global], 2 in [client] and 3 in
  // [client.admin].
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout"), 3s);
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_mon_op_timeout"), 2s);
  // The 99 and 98 belong to another client and another entity type, so the value from [global]
  // stays.
  EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_ops"), 1u);
  // The quotes are dropped, the double blank inside them is kept, and the comment after the
  // closing quote is not part of the value.
  EXPECT_EQ(conf.get_val<std::string>("crush_location"), "host=a  rack=b");
}

TEST_F(Config, FileListReadsEachInOrder) {
  TempFile a("[global]\nobjecter_inflight_ops = 5\nkeyring = /a\n");
  TempFile b("[global]\nobjecter_inflight_ops = 6\n");
  // Names in the list may be separated by a comma and a blank.
  std::string list = a.path() + ", " + b.path();
  ASSERT_EQ(conf.parse_config_files(list.c_str(), nullptr, 0), 0);
  // The later file overrides the earlier one key by key, so keyring, which only the first file
  // sets, survives.
  EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_ops"), 6u);
  EXPECT_EQ(conf.get_val<std::string>("keyring"), "/a");
  EXPECT_EQ(conf.get_parsed_files(), (std::vector<std::string>{a.path(), b.path()}));
}

TEST_F(Config, EnvironmentNamesTheFileWhenNoneIsGiven) {
  TempFile f("[global]\nobjecter_inflight_ops = 7\n");
  {
    ScopedEnv env("VESK_CONF", f.path().c_str());
    ConfigProxy skipping;
    ASSERT_EQ(skipping.parse_config_files(nullptr, nullptr, VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE), 0);
    EXPECT_EQ(skipping.get_val<std::uint64_t>("objecter_inflight_ops"), 1024u)
        << "skipping the default files skips the environment's file too";
    ASSERT_EQ(conf.parse_config_files(nullptr, nullptr, 0), 0);
    EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_ops"), 7u);
  }
  {
    ScopedEnv env("VESK_CONF", nullptr);
    // HOME and the cluster name point at nothing, so that a configuration file on the machine
    // running the test is not picked up.
    ScopedEnv home("HOME", "/nonexistent");
    ConfigProxy c;
    c.set_cluster("no-such-cluster");
    EXPECT_EQ(c.parse_config_files(nullptr, nullptr, VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE), 0);
    EXPECT_EQ(c.parse_config_files(nullptr, nullptr, 0), 0) << "no default file is no error";
    EXPECT_TRUE(c.get_parsed_files().empty());

    // The last place searched is the working directory.
    vesk::test::TempDir dir;
    dir.write_file("no-such-cluster.conf", "[global]\nobjecter_inflight_ops = 8\n");
    // The working directory belongs to the whole process. It is put back before the checks and
    // before the temporary directory goes away.
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(c.parse_config_files(nullptr, nullptr, 0), 0);
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(c.get_val<std::uint64_t>("objecter_inflight_ops"), 8u);
    // The file is recorded under the relative name by which it was found.
    EXPECT_EQ(c.get_parsed_files(), (std::vector<std::string>{"no-such-cluster.conf"}));
  }
}

TEST_F(Config, PrecedenceIsDefaultsFileEnvironmentThenSetValWhateverTheOrder) {
  TempFile f("[global]\ntalvo_osd_op_timeout = 10\ntalvo_mon_op_timeout = 10\n"
             "objecter_inflight_ops = 10\n");
  // The three keys are set by different numbers of sources, so each check below shows one layer on
  // top: set_val with 30, the environment with 20 or the file with 10.
  ScopedEnv env("VESK_ARGS", "--talvo-osd-op-timeout 20 --objecter_inflight_ops=20");
  // set_val first, then the environment, then the file: layers still decide.
  ASSERT_EQ(conf.set_val("talvo_osd_op_timeout", "30"), 0);
  ASSERT_EQ(conf.parse_env(VESK_ENTITY_TYPE_CLIENT, "VESK_ARGS", nullptr), 0);
  ASSERT_EQ(conf.parse_config_files(f.path().c_str(), nullptr, 0), 0);
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout"), 30s);
  EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_ops"), 20u);
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_mon_op_timeout"), 10s);
  EXPECT_EQ(conf.get_val<double>("objecter_tick_interval"), 5.0);
  // Removing the set_val layer uncovers the environment's 20, not the default: lower layers are
  // kept while they are hidden.
  EXPECT_EQ(conf.rm_val("talvo_osd_op_timeout"), 0);
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout"), 20s);
  // Monitor values sit between the files and the environment.
  EXPECT_EQ(conf.set_mon_vals({{"talvo_mon_op_timeout", "15"},
                               {"objecter_inflight_ops", "15"},
                               {"unknown_to_us", "1"},
                               {"debug_fifo", "lots"}},
                              nullptr),
            2);
  // The 2 returned above matches the two entries that cannot be used, an unknown key and a level
  // that is not a number. They do not stop the good entries, so 15 replaces the file's 10.
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_mon_op_timeout"), 15s);
  // The monitor's 15 was accepted but stays hidden under the environment's 20.
  EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_ops"), 20u);
}

TEST_F(Config, EnvironmentArgumentForms) {
  // Covers a bare boolean flag, a value after "=", a value as the next word, a quoted value with a
  // blank in it, and an explicit false after a boolean key.
  ScopedEnv env("VESK_ARGS",
                "--log-to-stderr --talvo_osd_op_timeout=7 --crush-location 'host=x rack=y' "
                "--objecter_retry_writes_after_first_reply false --debug_monc 4");
  // Setting and removing the key must leave nothing behind in the set_val layer. A leftover false
  // would outrank the flag from the environment and fail the check below.
  ASSERT_EQ(conf.set_val("log_to_stderr", "false"), 0);
  ASSERT_EQ(conf.rm_val("log_to_stderr"), 0);
  std::ostringstream err;
  ASSERT_EQ(conf.parse_env(VESK_ENTITY_TYPE_CLIENT, "VESK_ARGS", &err), 0) << err.str();
  EXPECT_TRUE(conf.get_val<bool>("log_to_stderr"));
  EXPECT_EQ(conf.get_val<std::chrono::seconds>("talvo_osd_op_timeout"), 7s);
  EXPECT_EQ(conf.get_val<std::string>("crush_location"), "host=x rack=y");
  EXPECT_FALSE(conf.get_val<bool>("objecter_retry_writes_after_first_reply"));
  EXPECT_TRUE(conf.subsys().should_gather(vesk_subsys_monc, 4));
  // Hides the outer variable until the end of the test. A variable that is not set counts as no
  // arguments, not as an error.
  ScopedEnv unset("VESK_ARGS", nullptr);
  EXPECT_EQ(conf.parse_env(VESK_ENTITY_TYPE_CLIENT, "VESK_ARGS", nullptr), 0);
}

struct bad_args {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* args;
  const char* message;  // expected in the error text
};

class BadEnvironment : public ::testing::TestWithParam<bad_args> {};

// Each argument string starts with a valid objecter_inflight_ops=5. Reading the default 1024
// afterwards shows that the arguments are applied together or not at all.
TEST_P(BadEnvironment, IsRejectedWithAMessageAndChangesNothing) {
  ScopedEnv env("VESK_ARGS", GetParam().args);
  ConfigProxy c;
  std::ostringstream err;
  EXPECT_EQ(c.parse_env(VESK_ENTITY_TYPE_CLIENT, "VESK_ARGS", &err), -EINVAL);
  // The message has to name the variable, so that a user knows where the bad argument came from.
  EXPECT_NE(err.str().find("VESK_ARGS"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find(GetParam().message), std::string::npos) << err.str();
  EXPECT_EQ(c.get_val<std::uint64_t>("objecter_inflight_ops"), 1024u)
      << "the good arguments before the bad one are not applied either";
}

INSTANTIATE_TEST_SUITE_P(
    Config, BadEnvironment,
    ::testing::Values(
        bad_args{"unknown_key", "--objecter_inflight_ops=5 --no-such-key=1", "unknown key \"no-such-key\""},
        bad_args{"missing_value", "--objecter_inflight_ops=5 --talvo_osd_op_timeout",
                 "key \"talvo_osd_op_timeout\": missing value"},
        bad_args{"wrong_type", "--objecter_inflight_ops=5 --talvo_osd_op_timeout=soon",
                 "key \"talvo_osd_op_timeout\": value \"soon\" is not a valid seconds"},
        bad_args{"stray_word", "--objecter_inflight_ops=5 stray", "unexpected argument \"stray\""},
        bad_args{"bare_dashes", "--objecter_inflight_ops=5 --", "unexpected argument \"--\""},
        bad_args{"unbalanced_quote", "--objecter_inflight_ops=5 --crush_location 'a", "malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

struct bad_file {
  const char* name;
  const char* content;
  int line;             // 0: no line in the message
  const char* message;  // expected in the error text
};

class BadFile : public ::testing::TestWithParam<bad_file> {};

TEST_P(BadFile, IsRejectedNamingFileLineAndKeyAndChangesNothing) {
  const auto& c = GetParam();
  // strlen stops at the first NUL, which in the "nul_byte" row comes right after "keyring = a".
  // The extra 5 bytes add that NUL, the b, the newline and two of the trailing NULs, all still
  // inside the literal. Other rows must not read past their end.
  TempFile f(std::string(c.content, std::strlen(c.content) + (c.name == std::string("nul_byte") ? 5 : 0)));
  ConfigProxy conf;
  std::ostringstream err;
  EXPECT_EQ(conf.parse_config_files(f.path().c_str(), &err, 0), -EINVAL);
  std::string where = f.path() + ":" + std::to_string(c.line) + ": ";
  EXPECT_NE(err.str().find(where + c.message), std::string::npos)
      << "expected \"" << where << c.message << "\" in:\n" << err.str();
  EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_ops"), 1024u)
      << "the good lines of a bad file are not applied either";
  // A rejected file is not listed as parsed.
  EXPECT_TRUE(conf.get_parsed_files().empty());
}

// Keys are checked in an [osd.1] section too, so a misspelled key is reported whichever section
// holds it.
INSTANTIATE_TEST_SUITE_P(
    Config, BadFile,
    ::testing::Values(
        bad_file{"unknown_key", "[global]\nobjecter_inflight_ops = 5\nbogus_key = 1\n", 3,
                 "unknown key \"bogus_key\""},
        bad_file{"unknown_key_in_other_section", "objecter_inflight_ops = 5\n[osd.1]\nbogus = 1\n", 3,
                 "unknown key \"bogus\""},
        bad_file{"wrong_type", "[global]\nobjecter_inflight_ops = 5\n\ntalvo_osd_op_timeout = later\n", 4,
                 "key \"talvo_osd_op_timeout\": value \"later\" is not a valid seconds"},
        bad_file{"out_of_range", "objecter_inflight_ops = 5\n[client]\ndebug_objecter = 500\n", 3,
                 "key \"debug_objecter\": value \"500\" is out of range"},
        bad_file{"no_equals", "[global]\nobjecter_inflight_ops = 5\njust words\n", 3,
                 "malformed line \"just words\""},
        bad_file{"no_key", "objecter_inflight_ops = 5\n = 4\n", 2, "malformed line: missing key"},
        bad_file{"open_section", "objecter_inflight_ops = 5\n[global\n", 2,
                 "malformed section header: missing ']'"},
        bad_file{"empty_section", "objecter_inflight_ops = 5\n[ ]\n", 2,
                 "malformed section header: empty name"},
        bad_file{"text_after_section", "objecter_inflight_ops = 5\n[global] x\n", 2,
                 "malformed section header: text after ']'"},
        bad_file{"open_quote", "objecter_inflight_ops = 5\nkeyring = \"/etc/k\n", 2,
                 "key \"keyring\": malformed value: unterminated quoted value"},
        bad_file{"nul_byte", "objecter_inflight_ops = 5\nkeyring = a\0b\n\0\0\0", 2,
                 "malformed line: contains a NUL byte"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Config, UnreadableFilesAreRejectedWithTheirName) {
  std::ostringstream err;
  const std::string missing = "/nonexistent/vesk.conf";
  // A file asked for by name must exist, unlike the default places, where finding nothing is no
  // error.
  EXPECT_EQ(conf.parse_config_files(missing.c_str(), &err, 0), -ENOENT);
  EXPECT_NE(err.str().find(missing), std::string::npos) << err.str();

  TempFile good("objecter_inflight_ops = 5\n");
  // The good file comes first, so it has been reached before the missing one fails the call. Its
  // value must still not show.
  std::string list = good.path() + ", " + missing;
  EXPECT_EQ(conf.parse_config_files(list.c_str(), &err, 0), -ENOENT);
  EXPECT_EQ(conf.get_val<std::uint64_t>("objecter_inflight_ops"), 1024u);

  // Cleared so that text from the earlier failures cannot satisfy the next search.
  err.str("");
  auto dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(conf.parse_config_files(dir.c_str(), &err, 0), -EINVAL);
  EXPECT_NE(err.str().find("not a regular file"), std::string::npos) << err.str();

  // One byte over the limit. The content is a single comment line, so nothing but its size can
  // cause the rejection.
  std::string huge(md_config_t::max_file_size + 1, '#');
  TempFile big(huge);
  err.str("");
  EXPECT_EQ(conf.parse_config_files(big.path().c_str(), &err, 0), -EFBIG);
  EXPECT_NE(err.str().find(big.path()), std::string::npos) << err.str();
}

}  // namespace
