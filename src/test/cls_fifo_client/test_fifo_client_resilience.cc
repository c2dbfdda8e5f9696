// Two writers push while the cluster misbehaves: OSDs are marked down and up
// and the writers' OSD connections are dropped. Afterwards a reader lists
// the FIFO: every entry exactly once, each writer's entries in its order.
// It disturbs the whole cluster, so it runs alone.
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <utility>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "test/cls_fifo_client/fifo_cluster.h"

namespace fifo_test {
namespace {

using neotalvo::Object;

constexpr std::uint32_t per_writer = 5000;

// Entry seq of writer w: w in byte 4, seq in bytes 0-3, 100 bytes in all.
list tagged(std::uint32_t w, std::uint32_t seq) {
  list bl = entry(seq, 100);
  std::string s = bl.to_str();
  s[4] = static_cast<char>(w);
  list out;
  out.append(s);
  return out;
}

class FifoClientResilience : public FifoClusterTest {};

TEST_F(FifoClientResilience, TwoWritersThroughFaults) {
  if (IsSkipped() || HasFatalFailure()) return;
  const int osds = map.get_max_osd();
  ASSERT_GT(osds, 1);
  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> gids[2] = {0, 0};
  std::atomic<int> faults{0};

  // Marks a random OSD down and up again, or drops a writer's connections
  // to one, every few milliseconds while the writers write.
  std::thread disturber([&] {
    std::mt19937 rng(12345);
    while (writing) {
      const int osd = static_cast<int>(rng() % osds);
      if (rng() % 2 == 0) {
        if (command(fmt::format(R"({{"prefix":"osd down","ids":[{}]}})", osd)) == 0) ++faults;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        command(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", osd));
      } else if (const auto gid = gids[rng() % 2].load()) {
        if (command(fmt::format(R"({{"prefix":"test drop connections","osd":{},"global_id":{}}})",
                                osd, gid)) == 0) {
          ++faults;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });

  // Stops the disturber and brings every OSD up again on every way out, for
  // whatever runs next on this cluster.
  bool calmed = false;
  std::function<void()> calm_down = [&] {
    if (std::exchange(calmed, true)) return;
    writing = false;
    if (disturber.joinable()) disturber.join();
    for (int osd = 0; osd < osds; ++osd) {
      command(fmt::format(R"({{"prefix":"osd up","ids":[{}]}})", osd));
    }
  };
  struct OnExit {
    std::function<void()>& f;
    ~OnExit() { f(); }
  } on_exit{calm_down};
  run([&](neotalvo::TALVO& r, const neotalvo::IOContext& ioc, spawn::yield_context y) {
    auto f = nf::FIFO::create(r, ioc, Object("fifo"), y, std::nullopt, std::nullopt, false,
                              64 * 1024, 1024);
    int done = 0;
    std::exception_ptr failure;
    for (std::uint32_t w = 0; w < 2; ++w) {
      spawn::spawn_coroutine(r.get_io_context(), [&, w](spawn::yield_context wy) {
        try {
          // Each writer has a client of its own, so that its connections can
          // be dropped alone.
          auto wr = neotalvo::TALVO::Builder{}.build(r.get_io_context(), wy);
          gids[w] = static_cast<std::uint64_t>(wr.instance_id());
          auto wf = nf::FIFO::open(wr, ioc, Object("fifo"), wy);
          for (std::uint32_t seq = 0; seq < per_writer; ++seq) wf->push(tagged(w, seq), wy);
        } catch (...) {
          failure = std::current_exception();
        }
        ++done;
      });
    }
    while (done < 2) {
      boost::asio::steady_timer t(r.get_io_context(), std::chrono::milliseconds(20));
      t.async_wait(y);
    }
    writing = false;
    if (failure) std::rethrow_exception(failure);

    auto [es, more] = f->list(INT_MAX, std::nullopt, y);
    EXPECT_FALSE(more);
    ASSERT_EQ(es.size(), 2 * per_writer);
    std::uint32_t next[2] = {0, 0};
    for (const auto& e : es) {
      const std::string s = e.data.to_str();
      const auto w = static_cast<unsigned char>(s[4]);
      ASSERT_LT(w, 2u);
      const std::uint32_t seq = value_of(e.data);
      ASSERT_EQ(seq, next[w]) << "writer " << unsigned(w) << " at " << e.marker;
      ++next[w];
    }
  }, std::chrono::seconds(240));
  calm_down();
  RecordProperty("faults", faults.load());
  EXPECT_GT(faults.load(), 0);
}

}  // namespace
}  // namespace fifo_test
