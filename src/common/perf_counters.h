// Named sets of counters that a component publishes (for the admin socket's
// "perf dump"), updated from any thread without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {
class Formatter;
}

namespace vesk::common {

class VeskContext;

// What a counter counts. A gauge is set, raised and lowered; a counter only
// grows; an average accumulates a sum and the number of samples in it.
enum class perf_kind : std::uint8_t { gauge, counter, average };

enum unit_t : std::uint8_t { UNIT_NONE, UNIT_BYTES };

// The counters of one component, indexed by integers strictly between the
// bounds given to the builder. Every update is a relaxed atomic operation,
// so any thread may update any counter without further locking.
class PerfCounters {
 public:
  struct counter_data {
    std::string name;
    std::string description;  // empty when none
    std::string nick;         // empty when none
    int prio = 0;
    perf_kind kind = perf_kind::counter;
    unit_t unit = UNIT_NONE;
    bool declared = false;
    std::atomic<std::uint64_t> value{0};      // gauge/counter value; average sum
    std::atomic<std::uint64_t> avgcount{0};   // average: samples, bumped first
    std::atomic<std::uint64_t> avgcount2{0};  // average: samples, bumped last
  };

  PerfCounters(const PerfCounters&) = delete;
  PerfCounters& operator=(const PerfCounters&) = delete;
  ~PerfCounters();

  // Adds `v` to a gauge or counter; for an average, adds the sample `v`.
  // Requires: idx declared.
  void inc(int idx, std::uint64_t v = 1);
  // Subtracts `v` from a gauge or counter. Requires: idx declared, not an
  // average.
  void dec(int idx, std::uint64_t v = 1);
  // Sets a gauge or counter. Requires: idx declared, not an average.
  void set(int idx, std::uint64_t v);
  // Returns the value of a gauge or counter, or the sum of an average.
  std::uint64_t get(int idx) const;
  // Returns (number of samples, sum) of an average, read consistently.
  std::pair<std::uint64_t, std::uint64_t> get_avg(int idx) const;
  // Sets every counter back to zero.
  void reset();

  const std::string& get_name() const noexcept { return name; }
  int get_lower_bound() const noexcept { return lower_bound; }
  int get_upper_bound() const noexcept { return upper_bound; }
  // Returns the description of counter idx. Requires: lower < idx < upper.
  const counter_data& describe(int idx) const;

  // Writes one object section named after this set: each counter's value
  // (an average as {"avgcount", "sum"}), or with `schema` its description,
  // nick, kind, priority and unit. A non-empty `counter` selects one.
  void dump_formatted(Formatter* f, bool schema,
                      std::string_view counter = {}) const;

 private:
  friend class PerfCountersBuilder;
  PerfCounters(std::string name, int lower_bound, int upper_bound);

  counter_data& at(int idx);
  const counter_data& at(int idx) const;

  std::string name;
  int lower_bound;
  int upper_bound;
  std::unique_ptr<counter_data[]> data;  // upper - lower - 1 slots
};

// Declares the counters of a set, one index at a time, then creates it.
class PerfCountersBuilder {
 public:
  // The set's indices are first + 1 .. last - 1. The context is not needed
  // to build; it is accepted so that callers pass the one they belong to.
  // Requires: first < last.
  PerfCountersBuilder(VeskContext* vct, std::string name, int first, int last);
  PerfCountersBuilder(std::string name, int first, int last);
  ~PerfCountersBuilder();

  // Each declares index idx once, with an optional (nullptr) description and
  // nick. Requires: first < idx < last, idx not declared before.
  void add_u64(int idx, const char* name, const char* description = nullptr,
               const char* nick = nullptr, int prio = 0, unit_t unit = UNIT_NONE);
  void add_u64_counter(int idx, const char* name,
                       const char* description = nullptr,
                       const char* nick = nullptr, int prio = 0,
                       unit_t unit = UNIT_NONE);
  void add_u64_avg(int idx, const char* name, const char* description = nullptr,
                   const char* nick = nullptr, int prio = 0,
                   unit_t unit = UNIT_NONE);

  // Returns the set, owned by the caller; the builder is spent. Requires:
  // every index of the range declared.
  PerfCounters* create_perf_counters();

 private:
  void add(int idx, const char* name, const char* description,
           const char* nick, int prio, unit_t unit, perf_kind kind);

  std::unique_ptr<PerfCounters> counters;
};

// The sets of counters a context publishes. The collection does not own the
// sets: their owners add them and remove them before destroying them.
class PerfCountersCollection {
 public:
  PerfCountersCollection() = default;
  PerfCountersCollection(const PerfCountersCollection&) = delete;
  PerfCountersCollection& operator=(const PerfCountersCollection&) = delete;

  // Adds a set; several sets may share a name. Adding one twice is a no-op.
  void add(PerfCounters* l);
  // Removes a set; one not in the collection is ignored.
  void remove(PerfCounters* l);
  void clear();

  // Writes every set (or the one named `logger`) in the order they were
  // added, as PerfCounters::dump_formatted does.
  void dump_formatted(Formatter* f, bool schema, std::string_view logger = {},
                      std::string_view counter = {}) const;

  // Calls fn(const PerfCounters&) for each set, in the order they were
  // added, with the collection locked: fn must not add or remove sets.
  template <typename F>
  void with_counters(F&& fn) const {
    std::lock_guard l(lock);
    for (const PerfCounters* p : loggers) {
      fn(*p);
    }
  }

 private:
  mutable std::mutex lock;
  std::vector<PerfCounters*> loggers;  // guarded by lock
};

}  // namespace vesk::common
