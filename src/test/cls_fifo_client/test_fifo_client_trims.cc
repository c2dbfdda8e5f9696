// The FIFO client while parts are removed under it: listings go on past a
// part that a trim removed whole, pushes go on at the head when their part is
// gone, a trim leaves no part behind nor takes the head away, and errors of
// the cluster stay what they are. Last, handles pushing into tiny parts while
// a consumer lists and trims behind them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "osdc/error_code.h"
#include "test/cls_fifo_client/fifo_cluster.h"

namespace fifo_test {
namespace {

using neotalvo::Object;
using neotalvo::ReadOp;
using neotalvo::WriteOp;

class FifoClientTrims : public FifoClusterTest {};

std::unique_ptr<nf::FIFO> make_fifo(neotalvo::TALVO& r, const neotalvo::IOContext& ioc,
                                    const std::string& name, spawn::yield_context y,
                                    std::uint64_t part_size = small_part) {
  return nf::FIFO::create(r, ioc, Object(name), y, std::nullopt, std::nullopt, false, part_size,
                          small_entry);
}

// Pushes entries first to first + count - 1 in one call.
void push_range(nf::FIFO& f, std::uint32_t first, std::uint32_t count, spawn::yield_context y) {
  std::vector<list> es;
  for (std::uint32_t i = 0; i < count; ++i) es.push_back(entry(first + i));
  f.push(es, y);
}

// Removes part pn directly, as a trim that removed it whole leaves it.
void remove_part(neotalvo::TALVO& r, const neotalvo::IOContext& ioc, const nf::FIFO& f,
                 std::int64_t pn, spawn::yield_context y) {
  WriteOp op;
  op.remove();
  r.execute(Object(f.meta().part_oid(pn)), ioc, std::move(op), y);
}

// Applies u to the metadata of f directly; f's cache is re-read first and
// after.
void update_by_hand(neotalvo::TALVO& r, const neotalvo::IOContext& ioc, nf::FIFO& f,
                    const fifo::update& u, spawn::yield_context y) {
  f.read_meta(y);
  WriteOp op;
  nf::update_meta(op, f.meta().version, u);
  r.execute(Object(f.meta().id), ioc, std::move(op), y);
  f.read_meta(y);
}

// A FIFO whose parts 0 to 4 hold entries 0 to 4n, n to a full part, and the
// entries as listed.
struct five_parts {
  std::unique_ptr<nf::FIFO> f;
  std::uint32_t n;
  std::vector<nf::list_entry> entries;
};

five_parts make_five_parts(neotalvo::TALVO& r, const neotalvo::IOContext& ioc,
                           const std::string& name, spawn::yield_context y) {
  five_parts p;
  p.f = make_fifo(r, ioc, name, y);
  p.n = entries_per_part(*p.f);
  push_range(*p.f, 0, 4 * p.n + 1, y);
  EXPECT_EQ(p.f->meta().head_part_num, 4);
  bool more;
  std::tie(p.entries, more) = p.f->list(INT_MAX, std::nullopt, y);
  EXPECT_EQ(values_of(p.entries), iota(0, 4 * p.n + 1));
  return p;
}

bool part_exists(nf::FIFO& f, std::int64_t pn, spawn::yield_context y) {
  bs::error_code ec;
  f.get_part_info(pn, y[ec]);
  EXPECT_TRUE(!ec || ec == bs::errc::no_such_file_or_directory) << ec.message();
  return !ec;
}

// A part that a trim removed whole while the tail had not moved past it yet
// (the trim stopped there, or has not got that far) lies between the tail and
// the head: a listing goes on with the next part, whether it starts at the
// tail or at a marker in the removed part.
TEST_F(FifoClientTrims, ListingGoesOnPastRemovedParts) {
  struct Case {
    const char* name;
    std::int64_t removed;                 // parts 0 to removed - 1 are gone
    std::optional<std::uint32_t> after;   // the entry whose marker starts the listing
    int count;
  };
  const Case cases[] = {
      {"from the tail, one part gone", 1, std::nullopt, INT_MAX},
      {"from the tail, three parts gone", 3, std::nullopt, INT_MAX},
      {"from the tail, every part below the head gone", 4, std::nullopt, INT_MAX},
      {"one entry from the tail", 3, std::nullopt, 1},
      {"from a marker in a part gone", 3, 1, INT_MAX},
  };
  run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case has a FIFO of its own, named after it.
      const std::string name = c.name;
      auto [f, n, every] = make_five_parts(r, ioc, name, y);
      const std::uint32_t total = 4 * n + 1;
      for (std::int64_t pn = 0; pn < c.removed; ++pn) remove_part(r, ioc, *f, pn, y);

      const std::uint32_t first = static_cast<std::uint32_t>(c.removed) * n;
      const std::uint32_t left = total - first;
      const std::uint32_t got = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(c.count));
      std::optional<std::string_view> marker;
      if (c.after) marker = every[*c.after].marker;
      auto g = nf::FIFO::open(r, ioc, Object(name), y);
      for (nf::FIFO* h : {f.get(), g.get()}) {
        auto [es, m] = h->list(c.count, marker, y);
        EXPECT_EQ(values_of(es), iota(first, got));
        EXPECT_EQ(m, got < left);
      }
    }
  });
}

// A trim that stopped after moving the tail leaves parts below it; the next
// trim that moves the tail removes them, whichever handle makes it.
TEST_F(FifoClientTrims, TrimRemovesWhatAnInterruptedTrimLeft) {
  struct Case {
    const char* name;
    std::int64_t removed;  // parts the interrupted trim removed before it stopped
    bool fresh;            // the next trim comes from a handle that knows the new tail
  };
  const Case cases[] = {
      {"nothing removed, a stale handle trims", 0, false},
      {"part 0 removed, a stale handle trims", 1, false},
      {"nothing removed, a fresh handle trims", 0, true},
  };
  run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case has a FIFO of its own, named after it.
      const std::string name = c.name;
      auto [f, n, every] = make_five_parts(r, ioc, name, y);
      // A trim at a marker in part 3 that moved the tail and then stopped.
      auto stopped = nf::FIFO::open(r, ioc, Object(name), y);
      for (std::int64_t pn = 0; pn < c.removed; ++pn) remove_part(r, ioc, *stopped, pn, y);
      fifo::update u;
      u.tail_part_num = 3;
      update_by_hand(r, ioc, *stopped, u, y);

      auto fresh = nf::FIFO::open(r, ioc, Object(name), y);
      nf::FIFO& trimmer = c.fresh ? *fresh : *f;
      trimmer.trim(every[4 * n].marker, true, y);
      EXPECT_EQ(trimmer.meta().tail_part_num, 4);
      for (std::int64_t pn = 0; pn < 4; ++pn) EXPECT_FALSE(part_exists(trimmer, pn, y)) << pn;
      auto [es, m] = trimmer.list(INT_MAX, std::nullopt, y);
      EXPECT_EQ(values_of(es), iota(4 * n, 1));
    }
  });
}

// A push whose part is gone re-reads the metadata and goes on at the head;
// a head part that is gone itself gets a successor.
TEST_F(FifoClientTrims, PushGoesOnWhenItsPartIsGone) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    {
      SCOPED_TRACE("its head part trimmed away by another handle");
      auto f = make_fifo(r, ioc, "trimmed", y);
      auto g = nf::FIFO::open(r, ioc, Object("trimmed"), y);
      const std::uint32_t n = entries_per_part(*f);
      push_range(*f, 0, n, y);  // f's head is part 0
      push_range(*g, n, n + 1, y);
      ASSERT_EQ(g->meta().head_part_num, 2);
      auto [every, more] = g->list(INT_MAX, std::nullopt, y);
      g->trim(every[2 * n - 1].marker, false, y);  // removes part 0
      ASSERT_FALSE(part_exists(*g, 0, y));
      ASSERT_EQ(f->meta().head_part_num, 0);
      f->push(entry(1000), y);
      f->push(entry(1001), y);
      auto [es, m] = g->list(INT_MAX, std::nullopt, y);
      auto want = iota(2 * n, 1);
      want.insert(want.end(), {1000, 1001});
      EXPECT_EQ(values_of(es), want);
      EXPECT_FALSE(m);
    }
    {
      SCOPED_TRACE("the head part itself gone");
      auto f = make_fifo(r, ioc, "headless", y);
      push_range(*f, 0, 2, y);
      remove_part(r, ioc, *f, 0, y);
      auto g = nf::FIFO::open(r, ioc, Object("headless"), y);
      g->push(entry(1000), y);
      EXPECT_EQ(g->meta().head_part_num, 1);
      f->push(entry(1001), y);
      auto [es, m] = f->list(INT_MAX, std::nullopt, y);
      EXPECT_EQ(values_of(es), (std::vector<std::uint32_t>{1000, 1001}));
      EXPECT_FALSE(m);
    }
  });
}

// A marker whose offset is at or past the part size names no entry: the trim
// is refused, and the head part, which still takes pushes, stays.
TEST_F(FifoClientTrims, TrimMarkerPastThePartSizeRefused) {
  struct Case {
    const char* name;
    std::uint64_t ofs;
    bool exclusive;
  };
  const Case cases[] = {
      {"at the part size", small_part, false},
      {"past it", small_part + 1, false},
      {"at the largest offset, exclusive", std::numeric_limits<std::uint64_t>::max(), true},
  };
  run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = make_fifo(r, ioc, "fifo", y);
    push_range(*f, 0, 2, y);
    std::uint32_t next = 2;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      bs::error_code ec;
      f->trim(nf::format_marker(0, c.ofs), c.exclusive, y[ec]);
      EXPECT_EQ(ec, nf::errc::invalid_marker) << ec.message();
      f->push(entry(next++), y);
      auto g = nf::FIFO::open(r, ioc, Object("fifo"), y);
      g->push(entry(next++), y);
      auto [es, more] = g->list(INT_MAX, std::nullopt, y);
      EXPECT_EQ(values_of(es), iota(0, next));
    }
  });
}

// Every new head a push moves to answers "full": each was filled by others
// and then trimmed empty. Ten of them are no sign of a part that refuses
// entries without ever storing one, so the push makes a new part and stores
// its entry there.
TEST_F(FifoClientTrims, FullPartsTrimmedEmptyAreNoFault) {
  run([](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = make_fifo(r, ioc, "fifo", y);
    const std::uint32_t n = entries_per_part(*f);
    const auto params = f->meta().params;
    constexpr std::int64_t parts = 11;  // the head, part 0, and ten parts above it
    std::vector<fifo::journal_entry> made;
    for (std::int64_t k = 0; k < parts; ++k) {
      made.push_back({fifo::journal_entry::Op::create, k, fmt::format("part{:0>12}", k)});
    }
    fifo::update u;
    u.journal_add = made;
    update_by_hand(r, ioc, *f, u, y);
    for (const auto& je : made) {
      const Object part(f->meta().part_oid(je.part_num));
      WriteOp make;
      make.create(false);
      nf::part_init(make, je.part_tag, params);
      r.execute(part, ioc, std::move(make), y);
      auto push = [&](std::deque<list> es) {
        bs::error_code ec;
        WriteOp op;
        nf::push_part(op, je.part_tag, std::move(es), [](bs::error_code, int) {});
        r.execute(part, ioc, std::move(op), y[ec]);
        return ec;
      };
      std::deque<list> es;
      for (std::uint32_t i = 0; i < n; ++i) {
        es.push_back(entry(static_cast<std::uint32_t>(je.part_num) * n + i));
      }
      ASSERT_FALSE(push(std::move(es)));
      ASSERT_EQ(push({entry(0)}), bs::errc::result_out_of_range) << "the part is full";
      if (je.part_num > 0) {
        WriteOp trim;
        nf::trim_part(trim, std::nullopt, params.max_part_size - 1, false);
        r.execute(part, ioc, std::move(trim), y);
      }
    }
    u = {};
    u.journal_remove = made;
    u.max_push_part_num = parts - 1;
    u.head_part_num = 0;
    update_by_hand(r, ioc, *f, u, y);
    ASSERT_EQ(f->meta().head_part_num, 0);
    ASSERT_EQ(f->meta().max_push_part_num, parts - 1);

    f->push(entry(1000), y);
    EXPECT_EQ(f->meta().head_part_num, parts);
    auto [es, more] = f->list(INT_MAX, std::nullopt, y);
    auto want = iota(0, n);
    want.push_back(1000);
    EXPECT_EQ(values_of(es), want);
  });
}

// A FIFO whose pool is deleted fails with "pool does not exist", not as a
// FIFO whose parts are gone (a trim that succeeds, a listing that ends) nor
// as an inconsistency of its journal.
TEST_F(FifoClientTrims, DeletedPoolIsNoMissingPart) {
  enum class Step { trim_tail_part, trim_empty_marker, journal_replay, push, list };
  struct Case {
    const char* name;
    Step step;
  };
  const Case cases[] = {
      {"trim in the tail part", Step::trim_tail_part},
      {"trim to the empty marker", Step::trim_empty_marker},
      {"journal replay of a push", Step::journal_replay},
      {"push", Step::push},
      {"list", Step::list},
  };
  run([&](neotalvo::TALVO& r, const neotalvo::IOContext&, spawn::yield_context y) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      static std::atomic<int> counter{0};
      const std::string pool = fmt::format("fifo-client-{}-gone-{}", ::getpid(), ++counter);
      bs::error_code ec;
      r.create_pool(pool, std::nullopt, y[ec]);
      const std::int64_t pool_id = r.lookup_pool(pool, y);
      neotalvo::IOContext ioc(pool_id);
      auto f = make_fifo(r, ioc, "fifo", y);
      if (c.step == Step::journal_replay) {
        // The first part journaled and not carried out yet: the push
        // carries it out.
        fifo::update u;
        u.journal_add = {{fifo::journal_entry::Op::create, 0, "0123456789abcdef"},
                         {fifo::journal_entry::Op::set_head, 0, "0123456789abcdef"}};
        update_by_hand(r, ioc, *f, u, y);
      } else {
        push_range(*f, 0, 3, y);
      }
      auto [es, more] = f->list(INT_MAX, std::nullopt, y);
      r.delete_pool(pool_id, y);
      switch (c.step) {
        case Step::trim_tail_part:
          f->trim(es.at(0).marker, false, y[ec]);
          break;
        case Step::trim_empty_marker:
          f->trim("", false, y[ec]);
          break;
        case Step::journal_replay:
        case Step::push:
          f->push(entry(9), y[ec]);
          break;
        case Step::list:
          std::tie(es, more) = f->list(INT_MAX, std::nullopt, y[ec]);
          break;
      }
      EXPECT_EQ(ec, osdc_errc::pool_does_not_exist) << ec.message();
    }
  });
}

// Handles push into parts of two entries while a consumer lists and trims to
// the newest entry it listed, listing again while each trim runs. Trims and
// pushes may lose their races (errc::raced) and fail nothing else; a listing
// taken during a trim holds every entry acknowledged before it started that
// the trim does not cover, each pusher's in its order; at the end the FIFO
// holds every acknowledged entry after the marker of the last trim that
// succeeded, once, in order, and none at or before it.
TEST_F(FifoClientTrims, ContendedPushListTrim) {
  run(
      [](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
        constexpr std::uint32_t handles = 6, per_handle = 3, per_pusher = 100;
        constexpr std::uint32_t pushers = handles * per_handle;
        std::uint64_t part_size;
        {
          auto sizes = make_fifo(r, ioc, "sizes", y);
          part_size = sizes->part_header_size + 2 * (small_entry + sizes->part_entry_overhead);
        }
        std::vector<std::unique_ptr<nf::FIFO>> fifos;
        fifos.push_back(make_fifo(r, ioc, "fifo", y, part_size));
        while (fifos.size() < handles + 2) {
          fifos.push_back(nf::FIFO::open(r, ioc, Object("fifo"), y));
        }
        nf::FIFO& consumer = *fifos[handles];
        nf::FIFO& lister = *fifos[handles + 1];

        using acks = std::vector<std::vector<bool>>;
        acks acked(pushers, std::vector<bool>(per_pusher, false));
        std::uint32_t running = pushers;
        int raced_pushes = 0;
        for (std::uint32_t w = 0; w < pushers; ++w) {
          spawn::spawn_coroutine(r.get_io_context(), [&, w](spawn::yield_context wy) {
            nf::FIFO& f = *fifos[w / per_handle];
            for (std::uint32_t i = 0; i < per_pusher;) {
              // Every fourth push is a batch of three.
              const std::uint32_t count = i % 4 == 0 ? std::min(3u, per_pusher - i) : 1;
              std::vector<list> es;
              for (std::uint32_t j = 0; j < count; ++j) es.push_back(entry(w << 16 | (i + j)));
              bs::error_code ec;
              f.push(es, wy[ec]);
              if (ec) {
                EXPECT_EQ(ec, nf::errc::raced) << "pusher " << w << ": " << ec.message();
                ++raced_pushes;
              } else {
                for (std::uint32_t j = 0; j < count; ++j) acked[w][i + j] = true;
              }
              i += count;
            }
            --running;
          });
        }

        // Checks a listing from a position at or before the entries after
        // upto (per pusher, the highest index at or before that position)
        // and taken when acked_before had been acknowledged.
        auto check = [&](const char* what, const std::vector<nf::list_entry>& es, bool more,
                         const std::vector<int>& upto, const acks& acked_before) {
          SCOPED_TRACE(what);
          EXPECT_FALSE(more);
          std::vector<int> last(pushers, -1);
          acks seen(pushers, std::vector<bool>(per_pusher, false));
          for (const auto& e : es) {
            const std::uint32_t v = value_of(e.data);
            const std::uint32_t w = v >> 16;
            const int i = static_cast<int>(v & 0xffff);
            ASSERT_LT(w, pushers) << e.marker;
            ASSERT_LT(i, static_cast<int>(per_pusher)) << e.marker;
            EXPECT_GT(i, last[w]) << "pusher " << w << " out of order at " << e.marker;
            last[w] = i;
            seen[w][i] = true;
          }
          for (std::uint32_t w = 0; w < pushers; ++w) {
            for (int i = upto[w] + 1; i < static_cast<int>(per_pusher); ++i) {
              EXPECT_TRUE(!acked_before[w][i] || seen[w][i]) << "entry " << i << " of pusher " << w;
            }
          }
        };

        std::vector<int> trimmed_upto(pushers, -1);
        std::string last_trim;
        int trims = 0, raced_trims = 0, listings = 0;
        // The consumer keeps going until the pushers are done, whatever it
        // finds: they use the handles and counts of this frame.
        while (running > 0) {
          bs::error_code ec;
          auto [es, more] = consumer.list(INT_MAX, std::nullopt, y[ec]);
          EXPECT_FALSE(ec) << ec.message();
          if (es.empty()) {
            boost::asio::steady_timer t(r.get_io_context(), std::chrono::milliseconds(2));
            t.async_wait(y);
            continue;
          }
          std::vector<int> upto = trimmed_upto;
          for (const auto& e : es) {
            const std::uint32_t v = value_of(e.data);
            if ((v >> 16) < pushers) {
              upto[v >> 16] = std::max(upto[v >> 16], static_cast<int>(v & 0xffff));
            }
          }
          const std::string marker = es.back().marker;
          bool trimming = true;
          bs::error_code trim_ec;
          spawn::spawn_coroutine(r.get_io_context(), [&](spawn::yield_context ty) {
            consumer.trim(marker, false, ty[trim_ec]);
            trimming = false;
          });
          do {
            const acks acked_before = acked;
            auto [after, m1] = lister.list(INT_MAX, marker, y[ec]);
            EXPECT_FALSE(ec) << ec.message();
            check("listing from the trim's marker", after, m1, upto, acked_before);
            for (const auto& e : after) EXPECT_GT(e.marker, marker);
            auto [all, m2] = lister.list(INT_MAX, std::nullopt, y[ec]);
            EXPECT_FALSE(ec) << ec.message();
            check("listing from the tail", all, m2, upto, acked_before);
            listings += 2;
          } while (trimming);
          if (trim_ec) {
            EXPECT_EQ(trim_ec, nf::errc::raced) << trim_ec.message();
            ++raced_trims;
          } else {
            trimmed_upto = std::move(upto);
            last_trim = marker;
            ++trims;
          }
        }

        auto fresh = nf::FIFO::open(r, ioc, Object("fifo"), y);
        auto [es, more] = fresh->list(INT_MAX, std::nullopt, y);
        check("the final listing", es, more, trimmed_upto, acked);
        for (const auto& e : es) {
          const std::uint32_t v = value_of(e.data);
          EXPECT_GT(static_cast<int>(v & 0xffff), trimmed_upto[(v >> 16) % pushers]) << e.marker;
          EXPECT_GT(e.marker, last_trim);
        }
        EXPECT_GT(trims, 0);
        std::printf("%d trims, %d lost their races; %d pushes lost theirs; %d listings during trims\n",
                    trims, raced_trims, raced_pushes, listings);
      },
      std::chrono::seconds(240));
}

}  // namespace
}  // namespace fifo_test
