// Metadata races driven by the daemon's test command that makes the next
// "update_meta" calls answer ECANCELED: ten lost races are retried, the
// eleventh ends the operation with errc::raced and leaves the cache as the
// metadata object has it. The command counts calls from every client, so
// these tests run alone.
#include <climits>
#include <string>
#include <vector>

#include "test/cls_fifo_client/fifo_cluster.h"

namespace fifo_test {
namespace {

using neotalvo::Object;

class FifoClientRaces : public FifoClusterTest {
 protected:
  // Arms the next count "update_meta" calls to fail; false when the daemon
  // lacks the command.
  bool fail_update_meta(int count) {
    const int r = test_command(
        fmt::format(R"({{"prefix":"test fail update_meta","count":{}}})", count));
    if (r == -EINVAL) return false;
    EXPECT_EQ(r, 0);
    return true;
  }
};

struct RaceCase {
  const char* name;
  int fails;
  bool raced;
};
const RaceCase race_cases[] = {
    {"one lost race", 1, false},
    {"ten lost races", 10, false},
    {"eleven lost races", 11, true},
};

// The trim's tail update.
TEST_F(FifoClientRaces, TrimTailUpdate) {
  for (const RaceCase& c : race_cases) {
    SCOPED_TRACE(c.name);
    bool skipped = false;
    run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
      auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                                small_part, small_entry);
      const std::uint32_t n = entries_per_part(*f);
      std::vector<list> all;
      for (std::uint32_t i = 0; i < n + 2; ++i) all.push_back(entry(i));
      f->push(all, y);
      auto [es, more] = f->list(INT_MAX, std::nullopt, y);
      ASSERT_EQ(es.size(), n + 2);

      if (!fail_update_meta(c.fails)) {
        skipped = true;
        return;
      }
      bs::error_code ec;
      f->trim(es[n].marker, false, y[ec]);
      auto fresh = nf::FIFO::open(r, ioc, Object("fifo"), y);
      // Whatever the outcome, the cache is the stored metadata, unchanged by
      // the refused updates.
      EXPECT_EQ(f->meta(), fresh->meta());
      if (c.raced) {
        EXPECT_EQ(ec, nf::errc::raced);
        EXPECT_EQ(f->meta().tail_part_num, 0);
        // A trim that failed took nothing away: every handle lists every
        // entry.
        for (nf::FIFO* h : {f.get(), fresh.get()}) {
          auto [kept, kept_more] = h->list(INT_MAX, std::nullopt, y);
          EXPECT_EQ(values_of(kept), iota(0, n + 2));
          EXPECT_FALSE(kept_more);
        }
        // The limit spent, the same trim goes through.
        f->trim(es[n].marker, false, y);
      } else {
        EXPECT_FALSE(ec) << ec.message();
      }
      EXPECT_EQ(f->meta().tail_part_num, 1);
      std::tie(es, more) = f->list(INT_MAX, std::nullopt, y);
      EXPECT_EQ(values_of(es), iota(n + 1, 1));
    });
    if (skipped) GTEST_SKIP() << "the daemon lacks \"test fail update_meta\"";
  }
}

// The journal replay of open.
TEST_F(FifoClientRaces, JournalReplay) {
  for (const RaceCase& c : race_cases) {
    SCOPED_TRACE(c.name);
    bool skipped = false;
    run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
      auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                                small_part, small_entry);
      {
        fifo::update u;
        u.journal_add = {{fifo::journal_entry::Op::create, 0, "0123456789abcdef"},
                         {fifo::journal_entry::Op::set_head, 0, "0123456789abcdef"}};
        neotalvo::WriteOp op;
        nf::update_meta(op, f->meta().version, u);
        r.execute(Object("fifo"), ioc, std::move(op), y);
      }
      if (!fail_update_meta(c.fails)) {
        skipped = true;
        return;
      }
      bs::error_code ec;
      auto g = nf::FIFO::open(r, ioc, Object("fifo"), y[ec]);
      if (c.raced) {
        EXPECT_EQ(ec, nf::errc::raced);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->meta().journal.size(), 2u);
        EXPECT_EQ(g->meta().head_part_num, -1);
        g = nf::FIFO::open(r, ioc, Object("fifo"), y);
      } else {
        EXPECT_FALSE(ec) << ec.message();
      }
      EXPECT_TRUE(g->meta().journal.empty());
      EXPECT_EQ(g->meta().head_part_num, 0);
      g->push(entry(7), y);
      auto [es, more] = g->list(INT_MAX, std::nullopt, y);
      EXPECT_EQ(values_of(es), std::vector<std::uint32_t>{7});
    });
    if (skipped) GTEST_SKIP() << "the daemon lacks \"test fail update_meta\"";
  }
}

// A push that finds its head part full moves the head to the next part, by
// journaling and making that part when it does not exist yet ("part
// preparation"), else by moving the head alone ("head update"). Either one
// retries ten lost races and hands the eleventh to the push as a lost
// attempt; the push retries ten lost attempts since it last stored a batch
// and ends with errc::raced at the eleventh, having stored nothing. So a
// push survives 11 * 11 - 1 lost "update_meta" calls and not one more.
TEST_F(FifoClientRaces, PushNewHead) {
  struct Case {
    const char* name;
    bool part_exists;  // part 1 is made beforehand: only the head moves
    int fails;
    bool raced;
  };
  constexpr int for_ever = 1'000'000;
  const Case cases[] = {
      {"part preparation loses ten races", false, 10, false},
      {"part preparation loses eleven races", false, 11, false},
      {"ten lost part preparations", false, 110, false},
      {"one race short of eleven lost part preparations", false, 120, false},
      {"eleven lost part preparations", false, 121, true},
      {"part preparation losing for ever", false, for_ever, true},
      {"head update loses ten races", true, 10, false},
      {"head update loses eleven races", true, 11, false},
      {"one race short of eleven lost head updates", true, 120, false},
      {"eleven lost head updates", true, 121, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool skipped = false;
    run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
      auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                                small_part, small_entry);
      const std::uint32_t n = entries_per_part(*f);
      std::vector<list> all;
      for (std::uint32_t i = 0; i < n; ++i) all.push_back(entry(i));
      f->push(all, y);
      ASSERT_EQ(f->meta().head_part_num, 0);
      if (c.part_exists) {
        // Part 1 journaled, made and recorded, as a handle that stopped
        // before moving the head leaves it.
        const std::string tag = "0123456789abcdef";
        const fifo::journal_entry create{fifo::journal_entry::Op::create, 1, tag};
        fifo::update u;
        u.journal_add = {create};
        neotalvo::WriteOp journal;
        nf::update_meta(journal, f->meta().version, u);
        r.execute(Object("fifo"), ioc, std::move(journal), y);
        neotalvo::WriteOp make;
        make.create(false);
        nf::part_init(make, tag, f->meta().params);
        r.execute(Object(f->meta().part_oid(1)), ioc, std::move(make), y);
        f->read_meta(y);
        u = {};
        u.journal_remove = {create};
        u.max_push_part_num = 1;
        neotalvo::WriteOp record;
        nf::update_meta(record, f->meta().version, u);
        r.execute(Object("fifo"), ioc, std::move(record), y);
        f->read_meta(y);
        ASSERT_EQ(f->meta().max_push_part_num, 1);
        ASSERT_EQ(f->meta().head_part_num, 0);
      }

      if (!fail_update_meta(c.fails)) {
        skipped = true;
        return;
      }
      bs::error_code ec;
      f->push(entry(n), y[ec]);
      fail_update_meta(0);
      auto fresh = nf::FIFO::open(r, ioc, Object("fifo"), y);
      EXPECT_EQ(f->meta(), fresh->meta());
      auto [es, more] = f->list(INT_MAX, std::nullopt, y);
      if (c.raced) {
        EXPECT_EQ(ec, nf::errc::raced);
        EXPECT_EQ(values_of(es), iota(0, n));
        // The limit spent, the same push goes through.
        f->push(entry(n), y);
        std::tie(es, more) = f->list(INT_MAX, std::nullopt, y);
      } else {
        EXPECT_FALSE(ec) << ec.message();
      }
      EXPECT_EQ(values_of(es), iota(0, n + 1));
      EXPECT_EQ(f->meta().head_part_num, 1);
      EXPECT_TRUE(f->meta().journal.empty());
    });
    if (skipped) GTEST_SKIP() << "the daemon lacks \"test fail update_meta\"";
  }
}

}  // namespace
}  // namespace fifo_test
