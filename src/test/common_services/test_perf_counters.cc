/*
 * Exercises sets of performance counters from declaration to dump. A builder declares each index
 * between two bounds and creates the set, the tests update and read it by index, and a collection
 * writes the sets it holds as JSON, either their values or their schema. Gauges go up and down,
 * counters are increased, and averages keep a count and a sum that have to be read as one
 * consistent pair. Misuse of an index or a declaration aborts the process.
 */
#include "common/perf_counters.h"

#include <memory>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/Formatter.h"

namespace {

using vesk::common::PerfCounters;
using vesk::common::PerfCountersBuilder;
using vesk::common::PerfCountersCollection;

// The first and last entries are exclusive bounds and not counters: valid indexes lie strictly
// between them, and a new one has to go before l_last and be declared in make().
enum {
  l_first = 1000,
  l_gauge,
  l_counter,
  l_avg,
  l_bytes,
  l_last,
};

// Declares every index between the bounds, because create_perf_counters() aborts if one is left
// out. The caller owns the returned set.
std::unique_ptr<PerfCounters> make(const char* name = "unit") {
  PerfCountersBuilder b(nullptr, name, l_first, l_last);
  b.add_u64(l_gauge, "gauge", "A gauge", "gg", 10);
  b.add_u64_counter(l_counter, "counter", "A counter");
  b.add_u64_avg(l_avg, "avg", "An average");
  b.add_u64_counter(l_bytes, "bytes", nullptr, nullptr, 0,
                    vesk::common::UNIT_BYTES);
  return std::unique_ptr<PerfCounters>(b.create_perf_counters());
}

// Parses the dump, so the tests compare values and not text. Without a logger or counter the dump
// is not narrowed.
boost::json::value dump(const PerfCountersCollection& c, bool schema,
                        std::string_view logger = {},
                        std::string_view counter = {}) {
  vesk::JSONFormatter f;
  c.dump_formatted(&f, schema, logger, counter);
  return boost::json::parse(f.flush_to_string());
}

TEST(PerfCounters, UpdatesByKind) {
  auto p = make();
  p->set(l_gauge, 10);
  p->inc(l_gauge, 5);
  p->dec(l_gauge, 3);
  p->inc(l_counter);
  p->inc(l_counter, 4);
  p->inc(l_avg, 6);
  p->inc(l_avg, 10);
  EXPECT_EQ(12u, p->get(l_gauge));
  EXPECT_EQ(5u, p->get(l_counter));
  // An average stores the number of updates and their sum: 6 and 10 give {2, 16}.
  EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{2, 16}), p->get_avg(l_avg));
  p->reset();
  EXPECT_EQ(0u, p->get(l_gauge));
  EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{0, 0}), p->get_avg(l_avg));
}

TEST(PerfCounters, DescribesItsCountersInIndexOrder) {
  auto p = make("objecter");
  EXPECT_EQ("objecter", p->get_name());
  EXPECT_EQ(l_first, p->get_lower_bound());
  EXPECT_EQ(l_last, p->get_upper_bound());
  EXPECT_EQ("gauge", p->describe(l_gauge).name);
  EXPECT_EQ("gg", p->describe(l_gauge).nick);
  EXPECT_EQ(10, p->describe(l_gauge).prio);
  EXPECT_EQ(vesk::common::perf_kind::average, p->describe(l_avg).kind);
  // The null description given in make() reads back as an empty string.
  EXPECT_EQ("", p->describe(l_bytes).description);
  EXPECT_EQ(vesk::common::UNIT_BYTES, p->describe(l_bytes).unit);
}

TEST(PerfCounters, ConcurrentUpdatesAreAllCounted) {
  auto p = make();
  constexpr int threads = 8, per_thread = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        p->inc(l_counter);
        p->inc(l_gauge, 2);
        p->dec(l_gauge, 1);
        p->inc(l_avg, 3);
        // A concurrent reader never sees a sum that does not match its count.
        const auto [n, sum] = p->get_avg(l_avg);
        // Each update adds 3, so a count of n must come with a sum of 3n. A sum read apart from
        // its count could include another thread's update and break this.
        ASSERT_EQ(3 * n, sum);
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads of 20000 rounds make 160000. The gauge gains 2 and loses 1 in each round, so it ends
  // at the same number, and the sum of the average is 480000.
  EXPECT_EQ(std::uint64_t{threads * per_thread}, p->get(l_counter));
  EXPECT_EQ(std::uint64_t{threads * per_thread}, p->get(l_gauge));
  EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{threads * per_thread,
                                                      3ull * threads * per_thread}),
            p->get_avg(l_avg));
}

TEST(PerfCounters, MisuseIsFatal) {
  auto p = make();
  // Both bounds are exclusive, so neither of them is a valid index.
  EXPECT_DEATH(p->inc(l_first), "idx > lower_bound");
  EXPECT_DEATH(p->inc(l_last), "idx < upper_bound");
  EXPECT_DEATH(p->dec(l_avg), "average");
  // Index 2 lies between the bounds 0 and 3 but is not declared, so creating the set aborts.
  EXPECT_DEATH(
      {
        PerfCountersBuilder b("gap", 0, 3);
        b.add_u64(1, "one");
        delete b.create_perf_counters();
      },
      "declared");
  // Here the second declaration of index 1 is already fatal, before a set is created.
  EXPECT_DEATH(
      {
        PerfCountersBuilder b("twice", 0, 2);
        b.add_u64(1, "one");
        b.add_u64(1, "one");
      },
      "declared");
}

TEST(PerfCountersCollection, DumpsValuesAndSchemaOfTheSetsItHolds) {
  auto a = make("a");
  auto b = make("b");
  // The sets stay owned by a and b, which are declared first and so outlive the collection that
  // points to them.
  PerfCountersCollection c;
  c.add(a.get());
  c.add(b.get());
  c.add(a.get());  // once only
  a->inc(l_counter, 7);
  a->inc(l_avg, 4);
  b->set(l_gauge, 3);

  const auto all = dump(c, false);
  EXPECT_EQ(boost::json::parse(
                R"({"a":{"gauge":0,"counter":7,"avg":{"avgcount":1,"sum":4},"bytes":0},)"
                R"("b":{"gauge":3,"counter":0,"avg":{"avgcount":0,"sum":0},"bytes":0}})"),
            all);
  // Both filters together leave a single counter, still nested under the name of its set.
  EXPECT_EQ(boost::json::parse(R"({"b":{"gauge":3}})"), dump(c, false, "b", "gauge"));

  const auto schema = dump(c, true, "a");
  EXPECT_EQ(boost::json::parse(
                R"({"kind":"gauge","description":"A gauge","nick":"gg","priority":10,"units":"none"})"),
            schema.at("a").at("gauge"));
  EXPECT_EQ("bytes", schema.at("a").at("bytes").at("units"));

  c.remove(a.get());
  // Removing a set that is no longer held does nothing.
  c.remove(a.get());
  EXPECT_FALSE(dump(c, false).as_object().contains("a"));
  c.clear();
  EXPECT_TRUE(dump(c, false).as_object().empty());
}

}  // namespace
