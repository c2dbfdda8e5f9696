// Listing when a part answers fewer entries than asked and "more": a cluster
// of its own whose fifo class returns at most two entries per listing call,
// so that every part is read again from the last entry received.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "test/cls_fifo_client/fifo_cluster.h"

namespace fifo_test {
namespace {

using neotalvo::Object;

class FifoClientListCap : public FifoClusterTest {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VESK_CONF")) return;  // cluster tests are not run here
    dir() = fmt::format("{}/listcap-{}", VESK_TEST_BINARY_DIR, ::getpid());
    const auto cmd = fmt::format(
        "VESK_ARGS=--osd_fifo_max_list_entries=2 VESK_CLUSTER_BIN={} {} start {} >/dev/null",
        VESK_CLUSTER_BIN, VESK_CLUSTER_SCRIPT, dir());
    if (std::system(cmd.c_str()) != 0) {
      dir().clear();
      return;
    }
    ::setenv("VESK_CONF", (dir() + "/vesk.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (dir().empty()) return;
    if (std::system(fmt::format("{} stop {} >/dev/null && rm -rf {}", VESK_CLUSTER_SCRIPT, dir(),
                                dir())
                        .c_str()) != 0) {
      ADD_FAILURE() << "stopping the capped cluster in " << dir();
    }
  }
  void SetUp() override {
    if (std::getenv("VESK_CONF") && dir().empty()) FAIL() << "the capped cluster did not start";
    FifoClusterTest::SetUp();
  }
  static std::string& dir() {
    static std::string d;
    return d;
  }
};

TEST_F(FifoClientListCap, RepeatedReadsOfAPart) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    const std::uint32_t n = entries_per_part(*f);
    ASSERT_GT(n, 2u);
    const std::uint32_t total = 2 * n + 3;
    std::vector<list> all;
    for (std::uint32_t i = 0; i < total; ++i) all.push_back(entry(i));
    f->push(all, y);
    {
      // The cap is in effect: a part answers two entries and "more".
      std::vector<fifo::part_list_entry> pes;
      bool pmore = false, pfull = false;
      bs::error_code call_ec;
      neotalvo::ReadOp op;
      nf::list_part(op, std::nullopt, 0, 10, &call_ec, &pes, &pmore, &pfull, nullptr);
      r.execute(Object(f->meta().part_oid(0)), ioc, std::move(op), nullptr, y);
      ASSERT_EQ(pes.size(), 2u);
      EXPECT_TRUE(pmore);
    }

    auto [every, more] = f->list(INT_MAX, std::nullopt, y);
    EXPECT_EQ(values_of(every), iota(0, total));
    EXPECT_FALSE(more);

    struct Case {
      const char* name;
      std::uint32_t after;
      int count;
      std::uint32_t got;
      bool more;
    };
    const Case cases[] = {
        {"within a part", 0, 5, 5, true},
        {"across parts", n - 3, 7, 7, true},
        {"up to the end", n + 1, INT_MAX, total - n - 2, false},
        {"the last one", total - 2, 3, 1, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [es, m] = f->list(c.count, every[c.after].marker, y);
      EXPECT_EQ(values_of(es), iota(c.after + 1, c.got));
      EXPECT_EQ(m, c.more);
    }
  });
}

}  // namespace
}  // namespace fifo_test
