// The engine's request dump with nothing in flight, and the completion of a
// striped read, on an engine that never starts.
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/Formatter.h"
#include "common/vesk_context.h"
#include "mon/MonClient.h"
#include "osdc/Objecter.h"
#include "osdc/Striper.h"

namespace {

// Calls two functions of an engine directly, while nothing runs its io_context. One test dumps the
// request tables under the engine's shared lock and compares the exact JSON text. The other hands
// made-up extents and per-object results to the read completion, then checks the joined bytes and
// the length given to the context. The context writes through a pointer to a local of the test,
// which has to outlive the completion.
struct count_ctx : Context {
  explicit count_ctx(int* r) : r(r) {}
  void finish(int v) override { *r = v; }
  int* r;
};

class EngineOffline : public ::testing::Test {
 protected:
  void SetUp() override {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    monc = std::make_unique<MonClient>(vct, ioc);
    engine = std::make_unique<Objecter>(vct, nullptr, monc.get(), ioc);
  }
  // The engine was given a raw pointer to the monitor client, and both were built on vct, so they
  // go in this order before the reference is put.
  void TearDown() override {
    engine.reset();
    monc.reset();
    vct->put();
  }
  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Objecter> engine;
};

TEST_F(EngineOffline, EmptyDumpHasSixArraysInOrder) {
  vesk::JSONFormatter f;
  {
    Objecter::shared_lock l(engine->rwlock);
    engine->dump_requests(&f);
  }
  EXPECT_EQ(f.flush_to_string(),
            R"({"requests":{"ops":[],"linger_ops":[],"pool_ops":[],"pool_stat_ops":[],)"
            R"("statfs_ops":[],"command_ops":[]}})");
}

TEST_F(EngineOffline, StripedReadFinish) {
  struct row {
    const char* name;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> extents;
    std::vector<std::string> results;
    std::string want;
  };
  // In the second row "ab" goes to offset 0, "CD" to 6 and "x" to 2; offsets 3 to 5 were not
  // delivered and read as zeros.
  const std::vector<row> rows = {
      {"one fragment is handed over", {{{0, 8}}}, {"abc"}, "abc"},
      {"pieces in buffer order, holes zeroed, tail left off",
       {{{0, 2}, {6, 2}}, {{2, 4}}},
       {"abCD", "x"},
       std::string("abx") + std::string(3, '\0') + "CD"},
      {"short last object", {{{0, 4}}, {{4, 4}}}, {"0123", "45"}, "012345"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<ObjectExtent> ex;
    std::vector<vesk::buffer::list> res;
    for (std::size_t i = 0; i < r.extents.size(); ++i) {
      auto& e = ex.emplace_back(object_t("o"), i, 0, 0, 0);
      e.buffer_extents = r.extents[i];
      res.emplace_back().append(std::string_view(r.results[i]));
    }
    vesk::buffer::list out;
    // Old content in the output shows that the completion replaces it and does not append.
    out.append(std::string_view("stale"));
    int got = -1;
    engine->_sg_read_finish(ex, res, &out, new count_ctx(&got));
    EXPECT_EQ(out.to_str(), r.want);
    EXPECT_EQ(got, static_cast<int>(r.want.size()));
    if (r.extents.size() == 1) {
      EXPECT_EQ(res[0].length(), 0u);
    }
  }
}

}  // namespace
