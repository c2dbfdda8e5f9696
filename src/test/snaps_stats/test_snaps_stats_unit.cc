// The pure parts of statistics and monitor commands: the conversion of pool
// records and the command texts with their escaping.
#include <gtest/gtest.h>

#include "neotalvo/detail/snaps_stats.h"

namespace {

using neotalvo::detail::application_enable_command;
using neotalvo::detail::blocklist_command;
using neotalvo::detail::json_escape;
using neotalvo::detail::to_pool_stats;

// Passes hand-made pool records and arguments to plain functions and compares the exact results,
// so neither a client nor a cluster is involved. The record helper sets chosen word positions and
// leaves the others as the default constructor made them. Positions are written as bare numbers,
// so a word that moves in the record makes these tests fail.
pool_stat_t record(std::initializer_list<std::pair<std::size_t, std::int64_t>> words) {
  pool_stat_t s;
  for (auto [k, v] : words) s[k] = v;
  return s;
}

TEST(PoolStatsConversion, Table) {
  struct row {
    const char* name;
    pool_stat_t st;
    bool per_pool;
    std::uint64_t bytes, kb, user_bytes;
  };
  // 2^24 + 1 is the first whole number a 32-bit float cannot hold, so a sum taken through float
  // would come out wrong.
  const std::int64_t big = (std::int64_t(1) << 24) + 1;
  // With per-pool figures, bytes are words 41 + 46 and user bytes 42 + 46: 1000 + 24 gives 1024,
  // with 24 for the user. KiB round up, so 1025 bytes give 2. Without them, words 0, 22 and 35 are
  // summed to 60 and the 99 in word 42 is ignored.
  const std::vector<row> rows = {
      {"empty", record({}), true, 0, 0, 0},
      {"one byte is one KiB", record({{41, 1}}), true, 1, 1, 0},
      {"1024 bytes", record({{41, 1000}, {46, 24}}), true, 1024, 1, 24},
      {"1025 bytes", record({{41, 1025}}), true, 1025, 2, 0},
      {"legacy sums data, archive and omap", record({{0, 10}, {22, 20}, {35, 30}, {42, 99}}), false,
       60, 1, 60},
      {"past 2^24 the sum is exact", record({{42, big}, {46, big + 2}}), true,
       std::uint64_t(big + 2), 16385,
       std::uint64_t(2 * big + 2)},
      {"negative counters count as 0", record({{41, -5}, {46, 7}, {42, -1}}), true, 7, 1, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto p = to_pool_stats(r.st, r.per_pool);
    EXPECT_EQ(p.num_bytes, r.bytes);
    EXPECT_EQ(p.num_kb, r.kb);
    EXPECT_EQ(p.num_user_bytes, r.user_bytes);
  }
}

TEST(PoolStatsConversion, PositionsOfTheCopiedWords) {
  pool_stat_t s;
  // Every word holds 100 plus its position, so a wrong result tells which word was read: 145 comes
  // from word 45.
  for (std::size_t k = 0; k < pool_stat_t::NUM_VALUES; ++k) s[k] = std::int64_t(100 + k);
  const auto p = to_pool_stats(s, true);
  EXPECT_EQ(p.num_objects, 101u);
  EXPECT_EQ(p.num_object_clones, 102u);
  EXPECT_EQ(p.num_object_copies, 103u);
  EXPECT_EQ(p.num_objects_missing_on_primary, 104u);
  EXPECT_EQ(p.num_objects_unfound, 106u);  // crossed on purpose
  EXPECT_EQ(p.num_objects_degraded, 105u);
  EXPECT_EQ(p.num_rd, 107u);
  EXPECT_EQ(p.num_rd_kb, 108u);
  EXPECT_EQ(p.num_wr, 109u);
  EXPECT_EQ(p.num_wr_kb, 110u);
  EXPECT_EQ(p.compressed_bytes_orig, 145u);
  EXPECT_EQ(p.compressed_bytes, 143u);
  EXPECT_EQ(p.compressed_bytes_alloc, 144u);
  EXPECT_EQ(p.num_bytes, 141u + 146u);
  EXPECT_EQ(p.num_user_bytes, 142u + 146u);
}

TEST(MonCommandText, Table) {
  struct row {
    const char* name;
    std::string got, want;
  };
  // Texts are compared byte for byte, uneven spacing included. No expiry leaves the field out,
  // while zero seconds still writes "0.0".
  const std::vector<row> rows = {
      {"application", application_enable_command("rbdpool", "app", false),
       R"({ "prefix": "osd pool application enable","pool": "rbdpool", "app": "app"})"},
      {"application forced", application_enable_command("p", "a", true),
       R"({ "prefix": "osd pool application enable","pool": "p", "app": "a" ,"yes_i_really_mean_it": true})"},
      {"blocklist without expiry", blocklist_command("1.2.3.4:0/1", std::nullopt, false),
       R"({"prefix": "osd blocklist", "blocklistop": "add", "addr": "1.2.3.4:0/1"})"},
      {"blocklist expiry 0", blocklist_command("a", std::chrono::seconds(0), false),
       R"({"prefix": "osd blocklist", "blocklistop": "add", "addr": "a", "expire": "0.0"})"},
      {"older form", blocklist_command("a", std::chrono::seconds(75), true),
       R"({"prefix": "osd blacklist", "blacklistop": "add", "addr": "a", "expire": "75.0"})"},
      {"a quote cannot add fields",
       application_enable_command(R"(p", "yes_i_really_mean_it": true, "x": ")", "a", false),
       R"({ "prefix": "osd pool application enable","pool": "p\", \"yes_i_really_mean_it\": true, \"x\": \"", "app": "a"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(MonCommandText, Escaping) {
  EXPECT_EQ(json_escape("plain-name_1.2 é"), "plain-name_1.2 é");
  EXPECT_EQ(json_escape(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(json_escape(std::string_view("\n\x01\x1f", 3)), "\\u000a\\u0001\\u001f");
  EXPECT_EQ(json_escape(""), "");
}

}  // namespace
