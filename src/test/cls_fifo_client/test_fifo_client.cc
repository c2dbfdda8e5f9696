// The FIFO client against our cluster: the calls of class "fifo", create and
// open, journal replay, racing handles, pushes across parts, listing,
// trimming and part information.
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "osdc/error_code.h"
#include "test/cls_fifo_client/fifo_cluster.h"

namespace fifo_test {
namespace {

using neotalvo::Object;
using neotalvo::ReadOp;
using neotalvo::WriteOp;

class FifoClient : public FifoClusterTest {};

// Every call of the class, through the wrappers, on a FIFO made by hand.
TEST_F(FifoClient, CallsRoundTrip) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    const Object meta("meta");
    const fifo::objv v0{"inst", 7};
    {
      WriteOp op;
      nf::create_meta(op, "meta", v0, "pfx", false, small_part, small_entry);
      r.execute(meta, ioc, std::move(op), y);
    }
    fifo::info info;
    std::uint32_t phs = 0, peo = 0;
    bs::error_code call_ec;
    {
      ReadOp op;
      nf::get_meta(op, std::nullopt, &call_ec, &info, &phs, &peo);
      r.execute(meta, ioc, std::move(op), nullptr, y);
    }
    EXPECT_FALSE(call_ec);
    EXPECT_EQ(info.id, "meta");
    EXPECT_EQ(info.version, v0);
    EXPECT_EQ(info.oid_prefix, "pfx");
    EXPECT_EQ(info.params.max_part_size, small_part);
    EXPECT_EQ(info.params.max_entry_size, small_entry);
    EXPECT_GT(phs, 0u);
    EXPECT_GT(peo, 0u);

    // A version that differs: the call fails and every slot is written.
    {
      fifo::info stale;
      stale.head_part_num = 42;
      std::uint32_t s1 = 9, s2 = 9;
      ReadOp op;
      nf::get_meta(op, fifo::objv{"other", 1}, &call_ec, &stale, &s1, &s2);
      bs::error_code ec;
      r.execute(meta, ioc, std::move(op), nullptr, y[ec]);
      EXPECT_TRUE(ec);
      EXPECT_EQ(call_ec, ec);
      EXPECT_EQ(stale, fifo::info{});
      EXPECT_EQ(s1, 0u);
      EXPECT_EQ(s2, 0u);
    }

    // Journal a part, make it by hand, and use it.
    const std::string tag = "abcdefghijklmnop";
    {
      fifo::update u;
      u.journal_add = {{fifo::journal_entry::Op::create, 0, tag}};
      WriteOp op;
      nf::update_meta(op, v0, u);
      r.execute(meta, ioc, std::move(op), y);
    }
    {
      ReadOp op;
      nf::get_meta(op, std::nullopt, &call_ec, &info, nullptr, nullptr);
      r.execute(meta, ioc, std::move(op), nullptr, y);
      EXPECT_EQ(info.version, (fifo::objv{"inst", 8}));
      ASSERT_EQ(info.journal.size(), 1u);
      EXPECT_EQ(info.tags.at(0), tag);
    }
    const Object part(info.part_oid(0));
    EXPECT_EQ(std::string_view(part), "pfx.0");
    {
      WriteOp op;
      op.create(false);
      nf::part_init(op, tag, info.params);
      r.execute(part, ioc, std::move(op), y);
    }
    {
      int pushed = -1;
      bs::error_code push_ec = bs::errc::make_error_code(bs::errc::io_error);
      WriteOp op;
      nf::push_part(op, tag, {entry(0), entry(1), entry(2)}, [&](bs::error_code ec, int n) {
        push_ec = ec;
        pushed = n;
      });
      r.execute(part, ioc, std::move(op), y);
      EXPECT_FALSE(push_ec);
      EXPECT_EQ(pushed, 3);
    }
    std::vector<fifo::part_list_entry> entries;
    bool more = true, full = true;
    std::string ptag;
    {
      ReadOp op;
      nf::list_part(op, std::nullopt, 0, 10, &call_ec, &entries, &more, &full, &ptag);
      r.execute(part, ioc, std::move(op), nullptr, y);
      EXPECT_FALSE(call_ec);
      ASSERT_EQ(entries.size(), 3u);
      for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(value_of(entries[i].data), i);
      EXPECT_FALSE(more);
      EXPECT_FALSE(full);
      EXPECT_EQ(ptag, tag);
    }
    {
      WriteOp op;
      nf::trim_part(op, tag, entries[0].offset, false);
      r.execute(part, ioc, std::move(op), y);
    }
    {
      // Only the low 32 bits of the count travel: 2^32 + 1 asks for one.
      ReadOp op;
      nf::list_part(op, tag, 0, (std::uint64_t{1} << 32) + 1, &call_ec, &entries, &more, &full,
                    nullptr);
      r.execute(part, ioc, std::move(op), nullptr, y);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(value_of(entries[0].data), 1u);
      EXPECT_TRUE(more);
    }
    fifo::part_header header;
    {
      ReadOp op;
      nf::get_part_info(op, &call_ec, &header);
      r.execute(part, ioc, std::move(op), nullptr, y);
      EXPECT_FALSE(call_ec);
      EXPECT_EQ(header.tag, tag);
      EXPECT_EQ(header.params, info.params);
    }

    // A failed call writes only its error slot.
    {
      const Object missing(info.part_oid(5));
      std::vector<fifo::part_list_entry> kept(2);
      bool m = true, f = true;
      std::string t = "kept";
      ReadOp op;
      nf::list_part(op, std::nullopt, 0, 10, &call_ec, &kept, &m, &f, &t);
      bs::error_code ec;
      r.execute(missing, ioc, std::move(op), nullptr, y[ec]);
      EXPECT_EQ(ec, bs::errc::no_such_file_or_directory);
      EXPECT_EQ(call_ec, bs::errc::no_such_file_or_directory);
      EXPECT_EQ(kept.size(), 2u);
      EXPECT_TRUE(m);
      EXPECT_TRUE(f);
      EXPECT_EQ(t, "kept");

      fifo::part_header h;
      h.tag = "kept";
      call_ec = {};
      ReadOp op2;
      nf::get_part_info(op2, &call_ec, &h);
      r.execute(missing, ioc, std::move(op2), nullptr, y[ec]);
      EXPECT_EQ(call_ec, bs::errc::no_such_file_or_directory);
      EXPECT_EQ(h.tag, "kept");
    }
  });
}

// create with and without parameters reads its metadata back; open checks
// the expected version.
TEST_F(FifoClient, CreateAndOpen) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    {
      auto f = nf::FIFO::create(r, ioc, Object("plain"), y);
      EXPECT_EQ(f->meta().id, "plain");
      EXPECT_FALSE(f->meta().version.instance.empty());
      EXPECT_EQ(f->meta().params.max_part_size, nf::FIFO::default_max_part_size);
      EXPECT_EQ(f->meta().params.max_entry_size, nf::FIFO::default_max_entry_size);
      EXPECT_EQ(f->meta().head_part_num, -1);
      EXPECT_NE(f->part_header_size, 0xdeadbeef);
      EXPECT_NE(f->part_entry_overhead, 0xdeadbeef);
      EXPECT_GT(f->part_header_size, 0u);
      // Nothing pushed yet: the tail part does not exist.
      auto [es, more] = f->list(10, std::nullopt, y);
      EXPECT_TRUE(es.empty());
      EXPECT_FALSE(more);
    }
    const fifo::objv v{"fooz", 10};
    auto f = nf::FIFO::create(r, ioc, Object("params"), y, v, "foo.123.", false, 10240, 128);
    EXPECT_EQ(f->meta().id, "params");
    EXPECT_EQ(f->meta().version, v);
    EXPECT_EQ(f->meta().oid_prefix, "foo.123.");
    EXPECT_EQ(f->meta().params.max_part_size, 10240u);
    EXPECT_EQ(f->meta().params.max_entry_size, 128u);

    auto g = nf::FIFO::open(r, ioc, Object("params"), y, v);
    EXPECT_EQ(g->meta(), f->meta());
    EXPECT_EQ(g->part_header_size, f->part_header_size);

    bs::error_code ec;
    auto h = nf::FIFO::open(r, ioc, Object("params"), y[ec], fifo::objv{"fooz", 9});
    EXPECT_TRUE(ec);
    auto missing = nf::FIFO::open(r, ioc, Object("missing"), y[ec]);
    EXPECT_EQ(ec, bs::errc::no_such_file_or_directory);
    EXPECT_THROW(nf::FIFO::open(r, ioc, Object("missing"), y), bs::system_error);

    // A create that fails, refused by the class or by the cluster, hands
    // over no FIFO.
    struct Failing {
      const char* name;
      neotalvo::IOContext ioc;
      bool exclusive;
      bs::error_condition ec;
    };
    const Failing failing[] = {
        {"exclusive over an existing FIFO", ioc, true, bs::errc::file_exists},
        {"in a pool that does not exist", neotalvo::IOContext(1'000'000), false,
         make_error_condition(osdc_errc::pool_does_not_exist)},
    };
    for (const Failing& c : failing) {
      SCOPED_TRACE(c.name);
      auto none = nf::FIFO::create(r, c.ioc, Object("params"), y[ec], std::nullopt, std::nullopt,
                                   c.exclusive);
      EXPECT_EQ(ec, c.ec) << ec.message();
      EXPECT_FALSE(none);
    }

    // The callback form: completes on the FIFO's executor.
    bool called = false;
    bs::error_code cb_ec;
    nf::FIFO::open(r, ioc, Object("params"),
                   [&](bs::error_code e, std::unique_ptr<nf::FIFO> fp) {
                     called = true;
                     cb_ec = e;
                     EXPECT_TRUE(fp);
                   });
    for (int i = 0; i < 500 && !called; ++i) {
      boost::asio::steady_timer t(r.get_io_context(), std::chrono::milliseconds(10));
      t.async_wait(y);
    }
    EXPECT_TRUE(called);
    EXPECT_FALSE(cb_ec);
  });
}

// A journal left pending (made with direct calls) is carried out by open.
TEST_F(FifoClient, OpenReplaysJournal) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    const auto before = f->meta();
    const std::string tag = "ABCDEFGHijklmnop";
    {
      fifo::update u;
      u.journal_add = {{fifo::journal_entry::Op::create, 0, tag},
                       {fifo::journal_entry::Op::set_head, 0, tag}};
      WriteOp op;
      nf::update_meta(op, before.version, u);
      r.execute(Object("fifo"), ioc, std::move(op), y);
    }
    auto g = nf::FIFO::open(r, ioc, Object("fifo"), y);
    const auto& m = g->meta();
    EXPECT_TRUE(m.journal.empty());
    EXPECT_EQ(m.head_part_num, 0);
    EXPECT_EQ(m.max_push_part_num, 0);
    EXPECT_EQ(m.head_tag, tag);
    EXPECT_EQ(m.version.ver, before.version.ver + 2);
    const auto h = g->get_part_info(0, y);
    EXPECT_EQ(h.tag, tag);
    EXPECT_EQ(h.params, before.params);

    // The stale handle catches up on its first push.
    f->push(entry(0), y);
    g->push(entry(1), y);
    auto [es, more] = g->list(10, std::nullopt, y);
    EXPECT_EQ(values_of(es), iota(0, 2));
    EXPECT_FALSE(more);
  });
}

// A handle whose cache shows a new part journaled by another (not yet carried
// out) finishes that journal when it needs the part, rather than journaling
// the part again, which the class refuses as a second operation on it.
TEST_F(FifoClient, PushFinishesPartJournaledByAnother) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    const std::uint32_t n = entries_per_part(*f);
    for (std::uint32_t i = 0; i < n; ++i) f->push(entry(i), y);
    ASSERT_EQ(f->meta().head_part_num, 0);
    const std::string tag = "QRSTUVWXyzabcdef";
    {
      fifo::update u;
      u.journal_add = {{fifo::journal_entry::Op::create, 1, tag},
                       {fifo::journal_entry::Op::set_head, 1, tag}};
      WriteOp op;
      nf::update_meta(op, f->meta().version, u);
      r.execute(Object("fifo"), ioc, std::move(op), y);
    }
    f->read_meta(y);
    ASSERT_EQ(f->meta().journal.size(), 2u);
    // Part 0 is full: the push needs part 1.
    f->push(entry(n), y);
    const auto& m = f->meta();
    EXPECT_TRUE(m.journal.empty());
    EXPECT_EQ(m.head_part_num, 1);
    EXPECT_EQ(m.max_push_part_num, 1);
    EXPECT_EQ(m.head_tag, tag);
    EXPECT_EQ(f->get_part_info(1, y).tag, tag);
    auto [es, more] = f->list(1000, std::nullopt, y);
    EXPECT_EQ(values_of(es), iota(0, n + 1));
    EXPECT_FALSE(more);
  });
}

// Journals that open cannot carry out whole, and one it can although a part
// is gone. A failed entry ends the replay there: what follows it is not
// carried out and the journal stays as it was, for the next replay.
TEST_F(FifoClient, OpenReplaysJournalEdges) {
  const std::string tag = "ABCDEFGHijklmnop";
  struct Case {
    const char* name;
    std::vector<fifo::journal_entry> journal;
    bool part0_other_tag;  // part 0 exists already, made with another tag
    bs::error_code ec;
    std::size_t journal_left;
    std::int64_t tail;
    bool part1_exists;
  };
  const Case cases[] = {
      {"an entry of op 0", {{fifo::journal_entry::Op::invalid, 3, ""}}, false,
       nf::errc::inconsistency, 1, 0, false},
      {"remove of a part that is gone", {{fifo::journal_entry::Op::remove, 2, ""}}, false, {}, 0,
       3, false},
      {"create failing with a cluster error",
       {{fifo::journal_entry::Op::create, 0, tag}, {fifo::journal_entry::Op::create, 1, tag}},
       true, nf::errc::inconsistency, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
      auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                                small_part, small_entry);
      if (c.part0_other_tag) {
        // "init_part" refuses a part that exists with another tag.
        WriteOp make;
        make.create(false);
        nf::part_init(make, "0123456789abcdef", f->meta().params);
        r.execute(Object(f->meta().part_oid(0)), ioc, std::move(make), y);
      }
      {
        fifo::update u;
        u.journal_add = c.journal;
        WriteOp op;
        nf::update_meta(op, f->meta().version, u);
        r.execute(Object("fifo"), ioc, std::move(op), y);
      }
      bs::error_code ec;
      auto g = nf::FIFO::open(r, ioc, Object("fifo"), y[ec]);
      EXPECT_EQ(ec, c.ec) << ec.message();
      ASSERT_TRUE(g);
      f->read_meta(y);
      EXPECT_EQ(g->meta(), f->meta());
      EXPECT_EQ(g->meta().journal.size(), c.journal_left);
      EXPECT_EQ(g->meta().tail_part_num, c.tail);
      g->get_part_info(1, y[ec]);
      EXPECT_EQ(!ec, c.part1_exists) << ec.message();
    });
  }
}

// A trim to the tail marker of a FIFO that has no part yet, named by its
// text or by the empty text, finds nothing and succeeds; the FIFO works on.
TEST_F(FifoClient, TrimOfAnEmptyFifo) {
  for (const std::string& marker : {nf::format_marker(0, 0), std::string()}) {
    SCOPED_TRACE(marker);
    run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
      auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                                small_part, small_entry);
      const auto before = f->meta();
      for (const bool exclusive : {false, true}) f->trim(marker, exclusive, y);
      f->read_meta(y);
      EXPECT_EQ(f->meta(), before);
      f->push(entry(0), y);
      auto [es, more] = f->list(INT_MAX, std::nullopt, y);
      EXPECT_EQ(values_of(es), iota(0, 1));
    });
  }
}

// read_meta with an expected version fails, and keeps the cache, when the
// stored version differs; with the stored version it brings the cache up
// to date.
TEST_F(FifoClient, ReadMetaExpectedVersion) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    auto g = nf::FIFO::open(r, ioc, Object("fifo"), y);
    g->push(entry(0), y);  // makes part 0: a newer version
    const auto stale = f->meta();
    const auto stored = g->meta().version;
    ASSERT_NE(stale.version, stored);
    struct Case {
      const char* name;
      fifo::objv expected;
    };
    const Case cases[] = {
        {"the cached, older version", stale.version},
        {"another instance", {stored.instance + "x", stored.ver}},
        {"a later version", {stored.instance, stored.ver + 1}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      bs::error_code ec;
      f->read_meta(y[ec], c.expected);
      EXPECT_TRUE(ec);
      EXPECT_EQ(f->meta(), stale);
    }
    f->read_meta(y, stored);
    EXPECT_EQ(f->meta(), g->meta());
  });
}

// Two handles on one FIFO: the one with the stale cache loses the version
// race on update_meta, re-reads and retries; both end consistent.
TEST_F(FifoClient, TwoHandlesRace) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto a = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    auto b = nf::FIFO::open(r, ioc, Object("fifo"), y);
    const std::uint32_t n = entries_per_part(*a);
    // a makes part 0 and fills it; b still believes there is no part.
    std::vector<list> first;
    for (std::uint32_t i = 0; i < n; ++i) first.push_back(entry(i));
    a->push(first, y);
    EXPECT_EQ(a->meta().head_part_num, 0);
    EXPECT_EQ(b->meta().head_part_num, -1);
    // b journals part 0 from its stale version: refused, re-read, and found
    // done by a; then part 0 is full, so b makes part 1.
    const auto stale = b->meta().version;
    b->push(entry(n), y);
    EXPECT_NE(b->meta().version, stale);
    EXPECT_EQ(b->meta().head_part_num, 1);
    // a, stale now, finds part 0 full and moves to the part b made.
    a->push(entry(n + 1), y);
    EXPECT_EQ(a->meta().head_part_num, 1);
    EXPECT_EQ(a->meta().max_push_part_num, 1);
    b->read_meta(y);
    EXPECT_EQ(a->meta(), b->meta());
    auto [es, more] = b->list(1000, std::nullopt, y);
    EXPECT_EQ(values_of(es), iota(0, n + 2));
    EXPECT_FALSE(more);

    // Trims race the same way: b's tail update is refused, re-read, and
    // found already in place.
    a->trim(es[n].marker, false, y);
    EXPECT_EQ(a->meta().tail_part_num, 1);
    b->trim(es[n].marker, true, y);
    EXPECT_EQ(b->meta().tail_part_num, 1);
    std::tie(es, more) = b->list(10, std::nullopt, y);
    EXPECT_EQ(values_of(es), iota(n + 1, 1));
  });
}

// Handles pushing at the same time into small parts: nearly every new part is
// raced for, and a handle's batch often finds each new head filled by the
// others before it arrives. Every push succeeds, every entry lands once, each
// handle's in its order.
TEST_F(FifoClient, ConcurrentPushers) {
  struct Case {
    const char* name;
    std::uint32_t handles;
    std::uint64_t part_size;
  };
  for (const Case& c : {Case{"two handles", 2, small_part}, Case{"six handles, 1 KiB parts", 6, 1024}}) {
    SCOPED_TRACE(c.name);
    run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
      std::vector<std::unique_ptr<nf::FIFO>> fifos;
      fifos.push_back(nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt,
                                       false, c.part_size, small_entry));
      while (fifos.size() < c.handles) fifos.push_back(nf::FIFO::open(r, ioc, Object("fifo"), y));
      constexpr std::uint32_t per_pusher = 150;
      std::uint32_t done = 0;
      std::vector<bs::error_code> errors(c.handles);
      for (std::uint32_t w = 0; w < c.handles; ++w) {
        spawn::spawn_coroutine(r.get_io_context(), [&, w](spawn::yield_context wy) {
          for (std::uint32_t i = 0; i < per_pusher && !errors[w]; ++i) {
            // Every third push is a batch of three.
            if (i % 3 == 0 && i + 3 <= per_pusher) {
              std::vector<list> three;
              for (std::uint32_t k = 0; k < 3; ++k) three.push_back(entry(w << 16 | (i + k)));
              fifos[w]->push(three, wy[errors[w]]);
              i += 2;
            } else {
              fifos[w]->push(entry(w << 16 | i), wy[errors[w]]);
            }
          }
          ++done;
        });
      }
      while (done < c.handles) {
        boost::asio::steady_timer t(r.get_io_context(), std::chrono::milliseconds(5));
        t.async_wait(y);
      }
      for (std::uint32_t w = 0; w < c.handles; ++w) {
        EXPECT_FALSE(errors[w]) << "handle " << w << ": " << errors[w].message();
      }
      auto [es, more] = fifos[0]->list(INT_MAX, std::nullopt, y);
      EXPECT_FALSE(more);
      ASSERT_EQ(es.size(), c.handles * per_pusher);
      std::vector<std::uint32_t> next(c.handles, 0);
      for (const auto& e : es) {
        const std::uint32_t v = value_of(e.data);
        const std::uint32_t w = v >> 16;
        ASSERT_LT(w, c.handles);
        EXPECT_EQ(v & 0xffff, next[w]++) << e.marker;
      }
      for (auto& f : fifos) {
        f->read_meta(y);
        EXPECT_EQ(f->meta(), fifos[0]->meta());
      }
      EXPECT_TRUE(fifos[0]->meta().journal.empty());
      EXPECT_EQ(fifos[0]->meta().head_part_num, fifos[0]->meta().max_push_part_num);
    });
  }
}

// Single and batched pushes spill into new parts.
TEST_F(FifoClient, PushesSpillIntoNewParts) {
  struct Case {
    const char* name;
    bool batched;
    std::uint32_t parts;  // full parts, then one entry more
  };
  for (const Case& c : {Case{"single", false, 2}, Case{"batched", true, 4}}) {
    SCOPED_TRACE(c.name);
    run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
      auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                                small_part, small_entry);
      const std::uint32_t total = c.parts * entries_per_part(*f) + 1;
      if (c.batched) {
        std::vector<list> all;
        for (std::uint32_t i = 0; i < total; ++i) all.push_back(entry(i));
        f->push(all, y);
      } else {
        for (std::uint32_t i = 0; i < total; ++i) f->push(entry(i), y);
      }
      EXPECT_EQ(f->meta().head_part_num, c.parts);
      EXPECT_EQ(f->meta().max_push_part_num, c.parts);
      EXPECT_TRUE(f->meta().journal.empty());
      auto [es, more] = f->list(1000, std::nullopt, y);
      EXPECT_EQ(values_of(es), iota(0, total));
      EXPECT_FALSE(more);
      // Pushing nothing succeeds and sends nothing.
      f->push(std::vector<list>{}, y);
    });
  }
}

// Listing from the start and from markers, across parts, with `more`
// telling whether entries may follow.
TEST_F(FifoClient, ListAcrossParts) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    const std::uint32_t n = entries_per_part(*f);
    const std::uint32_t total = 3 * n + 2;  // parts 0 to 3
    std::vector<list> all;
    for (std::uint32_t i = 0; i < total; ++i) all.push_back(entry(i));
    f->push(all, y);
    auto [every, more0] = f->list(INT_MAX, std::nullopt, y);
    ASSERT_EQ(values_of(every), iota(0, total));
    EXPECT_FALSE(more0);
    for (std::uint32_t i = 0; i < total; ++i) {
      // Full parts hold n entries each: entry i lies in part i / n.
      EXPECT_EQ(every[i].marker.size(), 41u);
      const auto m = nf::parse_marker(every[i].marker);
      ASSERT_TRUE(m) << every[i].marker;
      EXPECT_EQ(m->first, i / n) << every[i].marker;
    }

    struct Case {
      const char* name;
      std::optional<std::uint32_t> after;  // the entry whose marker starts the listing
      int count;
      std::uint32_t first;
      std::uint32_t got;
      bool more;
    };
    const Case cases[] = {
        {"first", std::nullopt, 1, 0, 1, true},
        {"one part exactly", std::nullopt, static_cast<int>(n), 0, n, true},
        {"two parts and one", std::nullopt, static_cast<int>(2 * n + 1), 0, 2 * n + 1, true},
        {"everything", std::nullopt, static_cast<int>(total), 0, total, false},
        {"more than there is", std::nullopt, static_cast<int>(total + 5), 0, total, false},
        {"across a part boundary", n - 2, 3, n - 1, 3, true},
        {"rest of a part", n - 1, static_cast<int>(n), n, n, true},
        {"from the last part", 3 * n, 5, 3 * n + 1, 1, false},
        {"after the last entry", total - 1, 10, total, 0, false},
        {"nothing asked", std::nullopt, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::optional<std::string_view> marker;
      if (c.after) marker = every[*c.after].marker;
      auto [es, more] = f->list(c.count, marker, y);
      EXPECT_EQ(values_of(es), iota(c.first, c.got));
      EXPECT_EQ(more, c.more);
    }

    bs::error_code ec;
    auto [bad, bad_more] = f->list(5, "no marker", y[ec]);
    EXPECT_EQ(ec, nf::errc::invalid_marker);
    EXPECT_TRUE(bad.empty());
    std::tie(bad, bad_more) = f->list(-1, std::nullopt, y[ec]);
    EXPECT_EQ(ec, bs::errc::invalid_argument);
    EXPECT_TRUE(bad.empty());
  });
}

// Inclusive and exclusive trims; trimmed parts are gone; part information
// of the tail.
TEST_F(FifoClient, Trims) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    const std::uint32_t n = entries_per_part(*f);
    const std::uint32_t total = 3 * n + 2;
    std::vector<list> all;
    for (std::uint32_t i = 0; i < total; ++i) all.push_back(entry(i));
    f->push(all, y);
    auto [every, more] = f->list(INT_MAX, std::nullopt, y);
    ASSERT_EQ(every.size(), total);

    struct Case {
      const char* name;
      std::uint32_t at;
      bool exclusive;
      std::uint32_t first_left;
      std::int64_t tail;
    };
    const Case cases[] = {
        {"exclusive keeps the marker's entry", 1, true, 1, 0},
        {"inclusive drops it", 1, false, 2, 0},
        {"exclusive into the next part", n + 1, true, n + 1, 1},
        {"inclusive two parts on", 2 * n + 3, false, 2 * n + 4, 2},
        {"a marker below the tail changes nothing", 3, false, 2 * n + 4, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      f->trim(every[c.at].marker, c.exclusive, y);
      EXPECT_EQ(f->meta().tail_part_num, c.tail);
      auto [es, m] = f->list(INT_MAX, std::nullopt, y);
      EXPECT_EQ(values_of(es), iota(c.first_left, total - c.first_left));
    }
    for (std::int64_t part : {0, 1}) {
      bs::error_code ec;
      f->get_part_info(part, y[ec]);
      EXPECT_EQ(ec, bs::errc::no_such_file_or_directory) << "part " << part;
    }
    {
      // From the marker of a part trimmed away: the listing starts again at
      // the tail.
      auto [es, m] = f->list(3, every[0].marker, y);
      EXPECT_EQ(values_of(es), iota(2 * n + 4, 3));
      EXPECT_TRUE(m);
    }
    const auto h = f->get_part_info(2, y);
    EXPECT_EQ(h.params, f->meta().params);
    EXPECT_EQ(h.tag.size(), 16u);
    // The empty marker trims at the start of the tail part: nothing there
    // is before offset 0.
    f->trim("", true, y);
    auto [es, m] = f->list(INT_MAX, std::nullopt, y);
    EXPECT_EQ(es.size(), total - (2 * n + 4));
    bs::error_code ec;
    f->trim("3", false, y[ec]);
    EXPECT_EQ(ec, nf::errc::invalid_marker);
  });
}

// A marker beyond the head is refused (after a re-read, since another
// handle may have moved the head) and the FIFO still works.
TEST_F(FifoClient, TrimBeyondHeadRefused) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    auto g = nf::FIFO::open(r, ioc, Object("fifo"), y);
    const std::uint32_t n = entries_per_part(*f);
    std::vector<list> all;
    for (std::uint32_t i = 0; i < n + 1; ++i) all.push_back(entry(i));
    f->push(all, y);
    ASSERT_EQ(f->meta().head_part_num, 1);

    for (const auto& marker : {nf::format_marker(2, 0), nf::format_marker(5, 100)}) {
      bs::error_code ec;
      f->trim(marker, false, y[ec]);
      EXPECT_EQ(ec, nf::errc::invalid_marker) << marker;
    }
    EXPECT_EQ(f->meta().tail_part_num, 0);
    EXPECT_EQ(f->meta().head_part_num, 1);
    auto [es, more] = f->list(INT_MAX, std::nullopt, y);
    EXPECT_EQ(values_of(es), iota(0, n + 1));
    f->push(entry(n + 1), y);

    // g's cache has no part at all, yet the marker is good: g re-reads.
    g->trim(es[n].marker, false, y);
    EXPECT_EQ(g->meta().tail_part_num, 1);
    std::tie(es, more) = f->list(INT_MAX, std::nullopt, y);
    EXPECT_EQ(values_of(es), iota(n + 1, 1));
  });
}

// An entry larger than the entry limit, or than any part could hold, is
// refused before anything is sent.
TEST_F(FifoClient, PushTooLarge) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    // The entry limit above the part size: only the part's room bounds.
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, 4 * small_part);
    const std::size_t room = small_part - f->part_header_size - f->part_entry_overhead;
    struct Case {
      const char* name;
      std::vector<list> entries;
      bool ok;
    };
    const Case cases[] = {
        {"fills an empty part", {entry(0, room)}, true},
        {"one byte more than a part holds", {entry(1, room + 1)}, false},
        {"above the entry limit", {entry(2, 4 * small_part + 1)}, false},
        {"one bad entry rejects the batch", {entry(3), entry(4, room + 1), entry(5)}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      bs::error_code ec;
      f->push(c.entries, y[ec]);
      if (c.ok) {
        EXPECT_FALSE(ec) << ec.message();
      } else {
        EXPECT_EQ(ec, nf::errc::entry_too_large);
      }
    }
    auto [es, more] = f->list(INT_MAX, std::nullopt, y);
    EXPECT_EQ(values_of(es), std::vector<std::uint32_t>{0});

    auto g = nf::FIFO::create(r, ioc, Object("small"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    bs::error_code ec;
    g->push(entry(0, small_entry + 1), y[ec]);
    EXPECT_EQ(ec, nf::errc::entry_too_large);
    g->push(entry(1, small_entry), y);
    std::tie(es, more) = g->list(INT_MAX, std::nullopt, y);
    EXPECT_EQ(values_of(es), std::vector<std::uint32_t>{1});
  });
}

// Every step of a push runs on the executor its completion is bound to: while
// that executor does not run, nothing is sent; once it runs, the entry is
// stored and the completion runs there.
TEST_F(FifoClient, PushRunsOnItsHandlersExecutor) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    f->push(entry(0), y);  // the head part exists from here on
    boost::asio::io_context idle;
    bool completed = false;
    bs::error_code push_ec = bs::errc::make_error_code(bs::errc::io_error);
    f->push(entry(1), boost::asio::bind_executor(idle, [&](bs::error_code ec) {
              push_ec = ec;
              completed = true;
            }));
    auto listed = [&] { return values_of(std::get<0>(f->list(INT_MAX, std::nullopt, y))); };
    boost::asio::steady_timer t(r.get_io_context(), std::chrono::milliseconds(50));
    t.async_wait(y);
    EXPECT_EQ(listed(), iota(0, 1));
    EXPECT_FALSE(completed);
    idle.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(completed);
    EXPECT_FALSE(push_ec) << push_ec.message();
    EXPECT_EQ(listed(), iota(0, 2));
  });
}

// Many pushers on one handle and parts of a few entries: every new head is
// filled by others before most pushers get there, and replies that a part is
// full arrive after the head has moved on. Every push still succeeds, no
// part below the head is left unfilled, and a listing finds every entry,
// each pusher's in its own order.
TEST_F(FifoClient, ManyPushersOnOneHandle) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              small_part, small_entry);
    constexpr std::uint32_t pushers = 32, per_pusher = 60;
    int done = 0;
    std::vector<bs::error_code> errors(pushers);
    for (std::uint32_t w = 0; w < pushers; ++w) {
      spawn::spawn_coroutine(r.get_io_context(), [&, w](spawn::yield_context wy) {
        for (std::uint32_t i = 0; i < per_pusher && !errors[w]; ++i) {
          f->push(entry(w << 16 | i), wy[errors[w]]);
        }
        ++done;
      });
    }
    while (done < static_cast<int>(pushers)) {
      boost::asio::steady_timer t(r.get_io_context(), std::chrono::milliseconds(5));
      t.async_wait(y);
    }
    for (std::uint32_t w = 0; w < pushers; ++w) {
      EXPECT_FALSE(errors[w]) << "pusher " << w << ": " << errors[w].message();
    }
    for (std::int64_t pn = f->meta().tail_part_num; pn < f->meta().head_part_num; ++pn) {
      EXPECT_TRUE(f->get_part_info(pn, y).value5 & 1) << "part " << pn << " is not full";
    }
    auto [es, more] = f->list(INT_MAX, std::nullopt, y);
    EXPECT_FALSE(more);
    ASSERT_EQ(es.size(), pushers * per_pusher);
    std::vector<std::uint32_t> next(pushers, 0);
    for (const auto& e : es) {
      const std::uint32_t v = value_of(e.data);
      ASSERT_LT(v >> 16, pushers);
      EXPECT_EQ(v & 0xffff, next[v >> 16]++) << e.marker;
    }
  });
}

}  // namespace
}  // namespace fifo_test
