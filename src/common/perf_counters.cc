/*
 * Stores a component's counters in an array of slots and writes them out through a Formatter. A
 * builder fills in the slots' descriptions and hands over the finished set; updates then reach a
 * slot by its index through at(), which checks it. Averages keep two sample counts around their
 * sum, and get_avg uses these to read a matching pair without a lock. A collection holds pointers
 * to the sets under a mutex and dumps them in order.
 */
#include "common/perf_counters.h"

#include <algorithm>

#include "common/Formatter.h"
#include "include/vesk_assert.h"

namespace vesk::common {

namespace {

const char* kind_name(perf_kind k) {
  switch (k) {
    case perf_kind::gauge:
      return "gauge";
    case perf_kind::counter:
      return "counter";
    case perf_kind::average:
      return "average";
  }
  return "unknown";
}

}  // namespace

// Both bounds are exclusive, so bounds 10 and 14 give the indices 11, 12 and 13 in 14 - 10 - 1 = 3
// slots. Adjacent bounds give an empty set.
PerfCounters::PerfCounters(std::string name, int lower_bound, int upper_bound)
    : name(std::move(name)),
      lower_bound(lower_bound),
      upper_bound(upper_bound),
      data(std::make_unique<counter_data[]>(upper_bound - lower_bound - 1)) {}

PerfCounters::~PerfCounters() = default;

// The range is checked before the slot is touched, since the index is used directly as an array
// offset. The first valid index, lower_bound + 1, maps to slot 0.
PerfCounters::counter_data& PerfCounters::at(int idx) {
  vesk_assert(idx > lower_bound && idx < upper_bound);
  counter_data& d = data[idx - lower_bound - 1];
  vesk_assert(d.declared);
  return d;
}

const PerfCounters::counter_data& PerfCounters::at(int idx) const {
  return const_cast<PerfCounters*>(this)->at(idx);
}

const PerfCounters::counter_data& PerfCounters::describe(int idx) const {
  return at(idx);
}

void PerfCounters::inc(int idx, std::uint64_t v) {
  counter_data& d = at(idx);
  if (d.kind == perf_kind::average) {
    // Readers take avgcount2, the sum, then avgcount; equal counts mean the
    // sum between them belongs to that many samples.
    d.avgcount.fetch_add(1, std::memory_order_acq_rel);
    d.value.fetch_add(v, std::memory_order_acq_rel);
    // Until this last bump lands, avgcount is ahead of avgcount2, and get_avg sees that a sample
    // is still being added.
    d.avgcount2.fetch_add(1, std::memory_order_acq_rel);
  } else {
    d.value.fetch_add(v, std::memory_order_relaxed);
  }
}

// The subtraction wraps modulo 2^64: lowering a gauge from 0 by 1 leaves 18446744073709551615.
// Callers must take off no more than they have added.
void PerfCounters::dec(int idx, std::uint64_t v) {
  counter_data& d = at(idx);
  vesk_assert(d.kind != perf_kind::average);
  d.value.fetch_sub(v, std::memory_order_relaxed);
}

void PerfCounters::set(int idx, std::uint64_t v) {
  counter_data& d = at(idx);
  // Storing a sum alone would part an average from its sample counts, so averages change only
  // through inc and reset.
  vesk_assert(d.kind != perf_kind::average);
  d.value.store(v, std::memory_order_relaxed);
}

// For an average this is the bare sum, with no check against its counts; get_avg gives the two
// together.
std::uint64_t PerfCounters::get(int idx) const {
  return at(idx).value.load(std::memory_order_relaxed);
}

std::pair<std::uint64_t, std::uint64_t> PerfCounters::get_avg(int idx) const {
  const counter_data& d = at(idx);
  vesk_assert(d.kind == perf_kind::average);
  // With samples 4 and 6 this returns {2, 10}. If a third has begun but not ended, the counts read
  // 3 and 2, and the loop tries again. The acquire loads keep the three reads in this order, on
  // which the check depends.
  for (;;) {
    const std::uint64_t count2 = d.avgcount2.load(std::memory_order_acquire);
    const std::uint64_t sum = d.value.load(std::memory_order_acquire);
    const std::uint64_t count = d.avgcount.load(std::memory_order_acquire);
    if (count == count2) {
      return {count, sum};
    }
  }
}

void PerfCounters::reset() {
  for (int i = 0; i < upper_bound - lower_bound - 1; ++i) {
    counter_data& d = data[i];
    d.avgcount.store(0);
    d.value.store(0);
    d.avgcount2.store(0);
  }
}

void PerfCounters::dump_formatted(Formatter* f, bool schema,
                                  std::string_view counter) const {
  // The section is opened even when `counter` matches nothing, which leaves an empty object under
  // the set's name.
  f->open_object_section(name);
  for (int idx = lower_bound + 1; idx < upper_bound; ++idx) {
    const counter_data& d = data[idx - lower_bound - 1];
    if (!counter.empty() && counter != d.name) {
      continue;
    }
    if (schema) {
      f->open_object_section(d.name);
      f->dump_string("kind", kind_name(d.kind));
      f->dump_string("description", d.description);
      f->dump_string("nick", d.nick);
      f->dump_int("priority", d.prio);
      f->dump_string("units", d.unit == UNIT_BYTES ? "bytes" : "none");
      f->close_section();
    } else if (d.kind == perf_kind::average) {
      // Goes through get_avg so that the count and sum written belong together.
      const auto [count, sum] = get_avg(idx);
      f->open_object_section(d.name);
      f->dump_unsigned("avgcount", count);
      f->dump_unsigned("sum", sum);
      f->close_section();
    } else {
      f->dump_unsigned(d.name, d.value.load(std::memory_order_relaxed));
    }
  }
  f->close_section();
}

PerfCountersBuilder::PerfCountersBuilder(VeskContext*, std::string name,
                                         int first, int last)
    : PerfCountersBuilder(std::move(name), first, last) {}

PerfCountersBuilder::PerfCountersBuilder(std::string name, int first, int last) {
  vesk_assert(first < last);
  // The constructor is private and open to this class as a friend; std::make_unique could not call
  // it.
  counters.reset(new PerfCounters(std::move(name), first, last));
}

PerfCountersBuilder::~PerfCountersBuilder() = default;

void PerfCountersBuilder::add(int idx, const char* name,
                              const char* description, const char* nick,
                              int prio, unit_t unit, perf_kind kind) {
  // Fails once create_perf_counters has handed the set over, as the builder then holds nothing.
  vesk_assert(counters);
  vesk_assert(idx > counters->lower_bound && idx < counters->upper_bound);
  vesk_assert(name != nullptr);
  PerfCounters::counter_data& d =
      counters->data[idx - counters->lower_bound - 1];
  vesk_assert(!d.declared);
  // The texts are copied into std::string members, so the caller's need not outlive this call.
  d.name = name;
  d.description = description ? description : "";
  d.nick = nick ? nick : "";
  d.prio = prio;
  d.unit = unit;
  d.kind = kind;
  d.declared = true;
}

void PerfCountersBuilder::add_u64(int idx, const char* name,
                                  const char* description, const char* nick,
                                  int prio, unit_t unit) {
  add(idx, name, description, nick, prio, unit, perf_kind::gauge);
}

// Gauges and counters are stored and updated alike, and dec and set accept both; the kind only
// shows in the schema output.
void PerfCountersBuilder::add_u64_counter(int idx, const char* name,
                                          const char* description,
                                          const char* nick, int prio,
                                          unit_t unit) {
  add(idx, name, description, nick, prio, unit, perf_kind::counter);
}

void PerfCountersBuilder::add_u64_avg(int idx, const char* name,
                                      const char* description,
                                      const char* nick, int prio,
                                      unit_t unit) {
  add(idx, name, description, nick, prio, unit, perf_kind::average);
}

PerfCounters* PerfCountersBuilder::create_perf_counters() {
  vesk_assert(counters);
  const int n = counters->upper_bound - counters->lower_bound - 1;
  for (int i = 0; i < n; ++i) {
    // A gap in the range must be caught here, because dump_formatted walks all the slots without
    // looking at `declared` and would write one with an empty name.
    vesk_assert(counters->data[i].declared);
  }
  return counters.release();
}

void PerfCountersCollection::add(PerfCounters* l) {
  std::lock_guard g(lock);
  // Compares pointers, not names, which is why sets with equal names can stand side by side.
  if (std::find(loggers.begin(), loggers.end(), l) == loggers.end()) {
    loggers.push_back(l);
  }
}

void PerfCountersCollection::remove(PerfCounters* l) {
  std::lock_guard g(lock);
  std::erase(loggers, l);
}

void PerfCountersCollection::clear() {
  std::lock_guard g(lock);
  loggers.clear();
}

void PerfCountersCollection::dump_formatted(Formatter* f, bool schema,
                                            std::string_view logger,
                                            std::string_view counter) const {
  // Held for the whole dump, so an owner calling remove waits until its set has been written and
  // can then destroy it.
  std::lock_guard g(lock);
  for (const PerfCounters* p : loggers) {
    // There is no stop at the first match: every set that bears the name is written.
    if (logger.empty() || logger == p->get_name()) {
      p->dump_formatted(f, schema, counter);
    }
  }
}

}  // namespace vesk::common
