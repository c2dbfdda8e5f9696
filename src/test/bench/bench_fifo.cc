// The FIFO beside a Redis list on the same machine, in one run: single
// pushes with one in flight against RPUSH one at a time, batches of 100
// entries of 128 bytes against RPUSH pipelined 100 deep, 16 concurrent
// pushers against 16 Redis clients, and listing 1000 entries against LRANGE.
// The FIFO needs a running cluster (VESK_CONF); Redis is Debian's
// redis-server, started here on a free loopback port and stopped at the end.
//   VESK_CONF=build/cluster/vesk.conf build/src/test/bench/bench_fifo
//
// BM_Store* run the OSD's side alone, in this process and without a network:
// the store executes "push_part" and "part_list" requests as the daemon's
// OSD does, so that the class's and the store's cost per entry shows apart
// from the wake-ups of a round trip (no cluster needed).
//
// On a shared machine two benchmarks run one after the other see different
// loads, so the BM_Interleaved* ones take the FIFO's and Redis's batches in
// turns and report each ratio of rates (FIFO over Redis, above 1: the FIFO
// is faster) as a counter. The batch and listing benchmarks also count the
// client process's allocations (every thread's, malloc included) per entry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "cls/fifo/cls_fifo.h"
#include "cls/fifo/cls_fifo_types.h"
#include "neotalvo/TALVO.h"
#include "neotalvo/cls/fifo/fifo.h"
#include "osd_server/ClassContext.h"
#include "osd_server/ObjectStore.h"
#include "test/support/osd_op_builders.h"

// Allocations of the whole process, counted by taking malloc over from the
// C library (operator new and the buffers' raw blocks both come through it).
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

namespace bs = boost::system;
namespace nf = neotalvo::cls::fifo;
using vesk::buffer::list;

constexpr unsigned kEntry = 128;
constexpr int kBatch = 100;
constexpr int kPushers = 16;
constexpr int kListed = 1000;

std::string payload() { return std::string(kEntry, 'e'); }

// ---- Redis ------------------------------------------------------------------------

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A redis-server of our own, without persistence, on a free loopback port.
class RedisServer {
 public:
  RedisServer() : port_(free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const auto port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning",
               static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (int fd = connect_to(port_); fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("redis-server did not start (is it installed?)");
  }
  ~RedisServer() { stop(); }
  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int port_;
  pid_t pid_ = -1;
};

// Just enough of the Redis protocol for RPUSH, LRANGE and DEL.
class RedisClient {
 public:
  explicit RedisClient(int port) : fd_(connect_to(port)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to redis");
  }
  ~RedisClient() { ::close(fd_); }

  static void append_command(std::string& out, std::initializer_list<std::string_view> args) {
    out += fmt::format("*{}\r\n", args.size());
    for (auto a : args) {
      out += fmt::format("${}\r\n", a.size());
      out += a;
      out += "\r\n";
    }
  }
  void send(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const auto n = ::write(fd_, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("redis write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads one reply; returns the number of elements of an array, the value
  // of an integer, the length of a bulk string.
  long long reply() {
    const std::string l = line();
    switch (l[0]) {
      case ':':
        return std::stoll(l.substr(1));
      case '+':
        return 0;
      case '$': {
        const long long n = std::stoll(l.substr(1));
        if (n >= 0) take(static_cast<std::size_t>(n) + 2);
        return n;
      }
      case '*': {
        const long long n = std::stoll(l.substr(1));
        for (long long i = 0; i < n; ++i) reply();
        return n;
      }
      default:
        throw std::runtime_error("redis error: " + l);
    }
  }

 private:
  void fill() {
    char b[65536];
    const auto n = ::read(fd_, b, sizeof(b));
    if (n <= 0) throw std::runtime_error("redis read failed");
    buf_.append(b, static_cast<std::size_t>(n));
  }
  std::string line() {
    std::size_t e;
    while ((e = buf_.find("\r\n", pos_)) == std::string::npos) fill();
    std::string l = buf_.substr(pos_, e - pos_);
    pos_ = e + 2;
    compact();
    return l;
  }
  void take(std::size_t n) {
    while (buf_.size() - pos_ < n) fill();
    pos_ += n;
    compact();
  }
  void compact() {
    if (pos_ > 65536) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

RedisServer& redis() {
  static RedisServer server;
  return server;
}

// ---- FIFO ---------------------------------------------------------------------------

// One client handle, pool and FIFO for the whole run; the io_context is run
// by the benchmark's own thread while it waits, so that no extra thread hop
// sits between a completion and the next push.
class FifoEnv {
 public:
  FifoEnv() {
    if (!std::getenv("VESK_CONF")) throw std::runtime_error("VESK_CONF is not set");
    std::optional<neotalvo::TALVO> built;
    bs::error_code ec;
    wait([&](auto done) {
      neotalvo::TALVO::Builder{}.build(ioc, [&, done](bs::error_code e, neotalvo::TALVO r) {
        ec = e;
        built.emplace(std::move(r));
        done();
      });
    });
    if (ec) throw bs::system_error(ec, "building the client");
    r = std::move(*built);
    pool_name = fmt::format("bench-fifo-{}", ::getpid());
    wait([&](auto done) {
      r->create_pool(pool_name, std::nullopt, [done](bs::error_code) { done(); });
    });
    wait([&](auto done) {
      r->lookup_pool(pool_name, [&, done](bs::error_code e, std::int64_t id) {
        ec = e;
        pool = id;
        done();
      });
    });
    if (ec) throw bs::system_error(ec, "creating the pool");
    fifo = make_fifo("fifo");
    small_parts = make_fifo("small-parts", 64 * 1024);
    listed = make_fifo("listed");
    std::vector<list> entries(kListed, entry());
    wait([&](auto done) { listed->push(entries, [done](bs::error_code) { done(); }); });
  }
  ~FifoEnv() {
    fifo.reset();
    small_parts.reset();
    listed.reset();
    wait([&](auto done) { r->delete_pool(pool, [done](bs::error_code) { done(); }); });
  }

  std::unique_ptr<nf::FIFO> make_fifo(const char* name,
                                      std::uint64_t part_size = nf::FIFO::default_max_part_size) {
    std::unique_ptr<nf::FIFO> f;
    bs::error_code ec;
    wait([&](auto done) {
      nf::FIFO::create(
          *r, neotalvo::IOContext(pool), neotalvo::Object(name),
          [&, done](bs::error_code e, std::unique_ptr<nf::FIFO> p) {
            ec = e;
            f = std::move(p);
            done();
          },
          std::nullopt, std::nullopt, false, part_size);
    });
    if (ec) throw bs::system_error(ec, "creating the FIFO");
    return f;
  }

  static list entry() {
    list bl;
    bl.append(payload());
    return bl;
  }

  // Starts an operation with a callback that counts down, then runs the
  // io_context until the count is zero.
  template <class Start>
  void wait(Start&& start, int count = 1) {
    int left = count;
    start([&left] { --left; });
    while (left > 0) ioc.run_one();
  }

  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      ioc.get_executor()};
  std::optional<neotalvo::TALVO> r;
  std::string pool_name;
  std::int64_t pool = -1;
  std::unique_ptr<nf::FIFO> fifo;
  // Parts of 64 KiB instead of 4 MiB: what a push costs the OSD grows with
  // the entries its part already holds.
  std::unique_ptr<nf::FIFO> small_parts;
  std::unique_ptr<nf::FIFO> listed;
};

std::unique_ptr<FifoEnv>& env_ptr() {
  static std::unique_ptr<FifoEnv> e;
  return e;
}

FifoEnv* fifo_env(benchmark::State& state) {
  try {
    if (!env_ptr()) env_ptr() = std::make_unique<FifoEnv>();
    return env_ptr().get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

RedisServer* redis_server(benchmark::State& state) {
  try {
    return &redis();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// ---- single pushes ---------------------------------------------------------------

// One request each, with one in flight; each returns the request's error.
// The io_context is run by the calling thread while it waits.
bs::error_code fifo_push(FifoEnv& env, nf::FIFO& f, const list& bl) {
  bs::error_code ec;
  env.wait([&](auto done) {
    f.push(bl, [&, done](bs::error_code e) {
      ec = e;
      done();
    });
  });
  return ec;
}

// The bare figure under the FIFO's push: one write of the same size through
// the same client, without the class.
bs::error_code client_write(FifoEnv& env, const list& bl) {
  bs::error_code ec;
  env.wait([&](auto done) {
    neotalvo::WriteOp op;
    op.write_full(list(bl));
    env.r->execute(neotalvo::Object("plain"), neotalvo::IOContext(env.pool), std::move(op),
                   neotalvo::TALVO::SimpleOpComp::make(env.ioc.get_executor(),
                                                       [&, done](bs::error_code e) {
                                                         ec = e;
                                                         done();
                                                       }));
  });
  return ec;
}

// The class call under the FIFO's push, sent by hand: one "push_part" of one
// entry to the FIFO's head part, without the FIFO client's logic around it.
// When the part is full, the FIFO's own push moves the head and this follows
// it.
class DirectPusher {
 public:
  DirectPusher(FifoEnv& env, nf::FIFO& f) : env(env), f(f) {
    // A new FIFO has no head part until its first push.
    if (f.meta().head_part_num < 0) err = fifo_push(env, f, FifoEnv::entry());
    follow_head();
  }
  bs::error_code push(const list& bl) {
    if (err) return err;
    bs::error_code ec = send(bl);
    if (ec == bs::errc::result_out_of_range) {
      ec = fifo_push(env, f, bl);
      follow_head();
    }
    return ec;
  }

 private:
  bs::error_code send(const list& bl) {
    bs::error_code ec;
    env.wait([&](auto done) {
      neotalvo::WriteOp op;
      nf::push_part(op, tag, std::span(&bl, 1), nullptr);
      env.r->execute(part, neotalvo::IOContext(env.pool), std::move(op),
                     neotalvo::TALVO::SimpleOpComp::make(env.ioc.get_executor(),
                                                         [&, done](bs::error_code e) {
                                                           ec = e;
                                                           done();
                                                         }));
    });
    return ec;
  }
  void follow_head() {
    const auto& meta = f.meta();
    part = neotalvo::Object(meta.part_oid(meta.head_part_num));
    tag = meta.head_tag;
  }
  FifoEnv& env;
  nf::FIFO& f;
  bs::error_code err;
  neotalvo::Object part{""};
  std::string tag;
};

class RedisPusher {
 public:
  explicit RedisPusher(int port) : c(port) {
    RedisClient::append_command(cmd, {"RPUSH", "single", payload()});
  }
  void push() {
    c.send(cmd);
    benchmark::DoNotOptimize(c.reply());
  }

 private:
  RedisClient c;
  std::string cmd;
};

template <class Step>
void run_single(benchmark::State& state, Step step) {
  for (auto _ : state) {
    if (const bs::error_code ec = step(); ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FifoPushSingle(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  auto* f = state.range(0) ? env->small_parts.get() : env->fifo.get();
  const list bl = FifoEnv::entry();
  run_single(state, [&] { return fifo_push(*env, *f, bl); });
}
// Argument 0: parts of 4 MiB (the default); 1: parts of 64 KiB.
BENCHMARK(BM_FifoPushSingle)->Arg(0)->Arg(1)->UseRealTime();

void BM_ClientWriteSingle(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  const list bl = FifoEnv::entry();
  run_single(state, [&] { return client_write(*env, bl); });
}
BENCHMARK(BM_ClientWriteSingle)->UseRealTime();

// Beside FifoPushSingle/0 it gives the FIFO client's own cost, beside
// ClientWriteSingle the class call's cost in the daemon.
void BM_PushPartDirect(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  DirectPusher d(*env, *env->fifo);
  const list bl = FifoEnv::entry();
  run_single(state, [&] { return d.push(bl); });
}
BENCHMARK(BM_PushPartDirect)->UseRealTime();

void BM_RedisRpushSingle(benchmark::State& state) {
  auto* server = redis_server(state);
  if (!server) return;
  RedisPusher c(server->port());
  run_single(state, [&] {
    c.push();
    return bs::error_code();
  });
}
BENCHMARK(BM_RedisRpushSingle)->UseRealTime();

// The four single requests above taken in turns, so that all see the same
// load on a shared machine: the counters give each one's mean time, the
// ratio of the FIFO's push time to Redis's RPUSH (below 1: the FIFO is
// faster) and its inverse, the ratio of rates.
void BM_InterleavedSingle(benchmark::State& state) {
  auto* env = fifo_env(state);
  auto* server = env ? redis_server(state) : nullptr;
  if (!server) return;
  RedisPusher redis_client(server->port());
  DirectPusher direct(*env, *env->fifo);
  const list bl = FifoEnv::entry();
  using clock = std::chrono::steady_clock;
  clock::duration t_redis{}, t_write{}, t_call{}, t_fifo{};
  auto timed = [](clock::duration& sum, auto step) {
    const auto t0 = clock::now();
    const bs::error_code ec = step();
    sum += clock::now() - t0;
    return ec;
  };
  for (auto _ : state) {
    bs::error_code ec = timed(t_redis, [&] {
      redis_client.push();
      return bs::error_code();
    });
    if (!ec) ec = timed(t_write, [&] { return client_write(*env, bl); });
    if (!ec) ec = timed(t_call, [&] { return direct.push(bl); });
    if (!ec) ec = timed(t_fifo, [&] { return fifo_push(*env, *env->fifo, bl); });
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  auto us = [n](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["redis_us"] = us(t_redis);
  state.counters["write_us"] = us(t_write);
  state.counters["call_us"] = us(t_call);
  state.counters["fifo_us"] = us(t_fifo);
  state.counters["fifo_vs_redis"] = us(t_fifo) / us(t_redis);
  state.counters["rate_vs_redis"] = us(t_redis) / us(t_fifo);
}
BENCHMARK(BM_InterleavedSingle)->UseRealTime();

// ---- batches of 100 -----------------------------------------------------------------

bs::error_code fifo_push_batch(FifoEnv& env, const std::vector<list>& batch) {
  bs::error_code ec;
  env.wait([&](auto done) {
    env.fifo->push(batch, [&, done](bs::error_code e) {
      ec = e;
      done();
    });
  });
  return ec;
}

// kBatch RPUSH commands sent at once, then their kBatch replies.
class RedisBatchPusher {
 public:
  explicit RedisBatchPusher(int port) : c(port) {
    for (int i = 0; i < kBatch; ++i) RedisClient::append_command(cmds, {"RPUSH", "batch", payload()});
  }
  void push() {
    c.send(cmds);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(c.reply());
  }

 private:
  RedisClient c;
  std::string cmds;
};

// Allocations per entry over a benchmark's timed loop, as a counter.
class AllocationCount {
 public:
  AllocationCount() : start(allocations.load(std::memory_order_relaxed)) {}
  void report(benchmark::State& state, const char* name, double entries) const {
    if (entries <= 0) return;
    state.counters[name] =
        static_cast<double>(allocations.load(std::memory_order_relaxed) - start) / entries;
  }

 private:
  std::uint64_t start;
};

void BM_FifoPushBatch100(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  const std::vector<list> batch(kBatch, FifoEnv::entry());
  const AllocationCount count;
  for (auto _ : state) {
    if (const auto ec = fifo_push_batch(*env, batch); ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  count.report(state, "allocs_per_entry", static_cast<double>(state.iterations()) * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FifoPushBatch100)->UseRealTime();

void BM_RedisRpushPipelined100(benchmark::State& state) {
  auto* server = redis_server(state);
  if (!server) return;
  RedisBatchPusher c(server->port());
  for (auto _ : state) c.push();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RedisRpushPipelined100)->UseRealTime();

// ---- 16 concurrent pushers --------------------------------------------------------

// Each iteration: every pusher pushes kRounds entries one after the other,
// all pushers at once on the same FIFO.
constexpr int kRounds = 10;

bs::error_code fifo_pushers(FifoEnv& env, const list& bl) {
  bs::error_code ec;
  env.wait(
      [&](auto done) {
        for (int p = 0; p < kPushers; ++p) {
          auto chain = std::make_shared<std::function<void(int)>>();
          *chain = [&, done, chain](int left) {
            env.fifo->push(bl, [&, done, chain, left](bs::error_code e) {
              if (e) ec = e;
              if (left > 1 && !e) {
                (*chain)(left - 1);
              } else {
                done();
                *chain = nullptr;  // breaks the cycle
              }
            });
          };
          (*chain)(kRounds);
        }
      },
      kPushers);
  return ec;
}

void BM_FifoPushers16(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  const list bl = FifoEnv::entry();
  for (auto _ : state) {
    if (const auto ec = fifo_pushers(*env, bl); ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPushers * kRounds);
}
BENCHMARK(BM_FifoPushers16)->UseRealTime();

void BM_RedisClients16(benchmark::State& state) {
  auto* server = redis_server(state);
  if (!server) return;
  RedisClient c(server->port());
  std::string cmd;
  RedisClient::append_command(cmd, {"RPUSH", "many", payload()});
  for (auto _ : state) {
    c.send(cmd);
    benchmark::DoNotOptimize(c.reply());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedisClients16)->Threads(kPushers)->UseRealTime();

// kPushers Redis clients on threads of their own that, on each call of
// push_rounds, each push kRounds entries one after the other, all at once,
// as BM_RedisClients16 does between its iterations. The threads wait between
// calls; waking them is part of the time measured, a few microseconds
// against the milliseconds of a call.
class RedisCrew {
 public:
  explicit RedisCrew(int port) {
    RedisClient::append_command(cmd, {"RPUSH", "crew", payload()});
    for (int i = 0; i < kPushers; ++i) clients.push_back(std::make_unique<RedisClient>(port));
    for (int i = 0; i < kPushers; ++i) threads.emplace_back([this, i] { work(*clients[i]); });
  }
  ~RedisCrew() {
    {
      std::scoped_lock l(m);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
  // Returns once every client has pushed kRounds entries; false when one
  // failed.
  bool push_rounds() {
    std::unique_lock l(m);
    left = kPushers;
    ++generation;
    cv.notify_all();
    done_cv.wait(l, [this] { return left == 0; });
    return !failed;
  }

 private:
  void work(RedisClient& c) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return stopping || generation != seen; });
        if (stopping) return;
        seen = generation;
      }
      bool ok = true;
      try {
        for (int r = 0; r < kRounds; ++r) {
          c.send(cmd);
          benchmark::DoNotOptimize(c.reply());
        }
      } catch (const std::exception&) {
        ok = false;
      }
      std::scoped_lock l(m);
      if (!ok) failed = true;
      if (--left == 0) done_cv.notify_one();
    }
  }
  std::string cmd;
  std::vector<std::unique_ptr<RedisClient>> clients;
  std::mutex m;
  std::condition_variable cv, done_cv;
  std::uint64_t generation = 0;  // guarded by m
  int left = 0;                  // guarded by m
  bool stopping = false;         // guarded by m
  bool failed = false;           // guarded by m
  std::vector<std::thread> threads;
};

// ---- listing 1000 -------------------------------------------------------------------

bs::error_code fifo_list(FifoEnv& env) {
  bs::error_code ec;
  std::size_t got = 0;
  env.wait([&](auto done) {
    env.listed->list(kListed, std::nullopt,
                     [&, done](bs::error_code e, std::vector<nf::list_entry> es, bool) {
                       ec = e;
                       got = es.size();
                       done();
                     });
  });
  if (!ec && got != kListed) ec = bs::errc::make_error_code(bs::errc::no_message);
  return ec;
}

// LRANGE of kListed entries from a list filled with that many.
class RedisLister {
 public:
  explicit RedisLister(int port) : c(port) {
    std::string fill;
    RedisClient::append_command(fill, {"DEL", "listed"});
    for (int i = 0; i < kListed; ++i) RedisClient::append_command(fill, {"RPUSH", "listed", payload()});
    c.send(fill);
    for (int i = 0; i <= kListed; ++i) c.reply();
    RedisClient::append_command(cmd, {"LRANGE", "listed", "0", std::to_string(kListed - 1)});
  }
  bool list() {
    c.send(cmd);
    return c.reply() == kListed;
  }

 private:
  RedisClient c;
  std::string cmd;
};

void BM_FifoList1000(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  const AllocationCount count;
  for (auto _ : state) {
    if (const auto ec = fifo_list(*env); ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  count.report(state, "allocs_per_entry", static_cast<double>(state.iterations()) * kListed);
  state.SetItemsProcessed(state.iterations() * kListed);
}
BENCHMARK(BM_FifoList1000)->UseRealTime();

void BM_RedisLrange1000(benchmark::State& state) {
  auto* server = redis_server(state);
  if (!server) return;
  RedisLister c(server->port());
  for (auto _ : state) {
    if (!c.list()) {
      state.SkipWithError("short LRANGE");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}
BENCHMARK(BM_RedisLrange1000)->UseRealTime();

// ---- the ratios, batches taken in turns ---------------------------------------------

// Times each step of one iteration into its own sum.
class TurnTimer {
 public:
  using clock = std::chrono::steady_clock;
  // Runs step (which returns an error code) and adds its time to slot i.
  template <class Step>
  bs::error_code time(std::size_t i, Step&& step) {
    if (sums.size() <= i) sums.resize(i + 1);
    const auto t0 = clock::now();
    const bs::error_code ec = step();
    sums[i] += clock::now() - t0;
    return ec;
  }
  // Mean µs of slot i over n iterations.
  double us(std::size_t i, double n) const {
    return std::chrono::duration<double, std::micro>(sums.at(i)).count() / n;
  }

 private:
  std::vector<clock::duration> sums;
};

bs::error_code redis_failed() { return bs::errc::make_error_code(bs::errc::io_error); }

// A batch push of kBatch entries against kBatch pipelined RPUSH, and a
// listing of kListed entries against LRANGE, in turns.
void BM_InterleavedBatch(benchmark::State& state) {
  auto* env = fifo_env(state);
  auto* server = env ? redis_server(state) : nullptr;
  if (!server) return;
  RedisBatchPusher rpush(server->port());
  RedisLister lrange(server->port());
  const std::vector<list> batch(kBatch, FifoEnv::entry());
  enum { redis_push, fifo_batch, redis_list, fifo_listing };
  TurnTimer t;
  for (auto _ : state) {
    bs::error_code ec = t.time(redis_push, [&] {
      rpush.push();
      return bs::error_code();
    });
    if (!ec) ec = t.time(fifo_batch, [&] { return fifo_push_batch(*env, batch); });
    if (!ec) ec = t.time(redis_list, [&] { return lrange.list() ? bs::error_code() : redis_failed(); });
    if (!ec) ec = t.time(fifo_listing, [&] { return fifo_list(*env); });
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rpush100_us"] = t.us(redis_push, n);
  state.counters["batch_us"] = t.us(fifo_batch, n);
  state.counters["lrange_us"] = t.us(redis_list, n);
  state.counters["list_us"] = t.us(fifo_listing, n);
  state.counters["batch_rate_vs_redis"] = t.us(redis_push, n) / t.us(fifo_batch, n);
  state.counters["list_rate_vs_redis"] = t.us(redis_list, n) / t.us(fifo_listing, n);
}
// Two seconds: on a loaded machine one batch's time swings by several times,
// and the ratio needs many of them.
BENCHMARK(BM_InterleavedBatch)->MinTime(2)->UseRealTime();

// kPushers pushers on one FIFO through one client against kPushers Redis
// clients, kRounds entries each, in turns.
void BM_InterleavedPushers16(benchmark::State& state) {
  auto* env = fifo_env(state);
  auto* server = env ? redis_server(state) : nullptr;
  if (!server) return;
  RedisCrew crew(server->port());
  const list bl = FifoEnv::entry();
  enum { redis, fifo };
  TurnTimer t;
  for (auto _ : state) {
    bs::error_code ec = t.time(redis, [&] { return crew.push_rounds() ? bs::error_code() : redis_failed(); });
    if (!ec) ec = t.time(fifo, [&] { return fifo_pushers(*env, bl); });
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["redis_us"] = t.us(redis, n);
  state.counters["fifo_us"] = t.us(fifo, n);
  state.counters["rate_vs_redis"] = t.us(redis, n) / t.us(fifo, n);
}
BENCHMARK(BM_InterleavedPushers16)->MinTime(2)->UseRealTime();

// ---- the OSD's side alone -----------------------------------------------------------

namespace osd = vesk::osd_server;
namespace cf = talvo::cls::fifo;

// One ObjectStore with the class registered as the daemon's OSDs have it,
// and one part object initialised for pushes.
class StoreEnv {
 public:
  StoreEnv() {
    cf::register_class(registry);
    store.set_class_handler(osd::registry_dispatcher(registry));
  }

  // Runs one class call on object name and returns the request's failure,
  // else the call's return value; out receives its output.
  int call(const std::string& name, std::string_view method, const list& in, list* out = nullptr,
           bool create = false) {
    std::vector<OSDOp> ops;
    if (create) ops.push_back(vesk::test::op_with(VESK_OSD_OP_CREATE));
    ops.push_back(vesk::test::call_op("fifo", method, in));
    osd::StoreRequest r;
    r.pool = 1;
    r.object.name = name;
    r.reqid = osd_reqid_t(entity_name_t::CLIENT(1), 1, ++tid);
    r.flags = VESK_OSD_FLAG_RETURNVEC;
    const int result = store.execute(r, ops).result;
    if (out) *out = std::move(ops.back().outdata);
    return result < 0 ? result : ops.back().rval;
  }

  // Makes a new part object of 4 MiB with the tag "tag" and returns its name.
  std::string new_part() {
    const std::string name = fmt::format("part.{}", ++parts);
    cf::op::init_part ip;
    ip.tag = "tag";
    ip.params.max_part_size = nf::FIFO::default_max_part_size;
    ip.params.max_entry_size = 32 * 1024;
    list in;
    ip.encode(in);
    if (call(name, "init_part", in, nullptr, true) < 0) throw std::runtime_error("init_part failed");
    return name;
  }

  // The request of one push of n entries, in one segment as a message brings it.
  static list push_request(int n) {
    const std::vector<list> entries(static_cast<std::size_t>(n), FifoEnv::entry());
    list in = nf::detail::encode_push_part("tag", entries);
    in.rebuild();
    return in;
  }

  static list list_request(std::uint64_t ofs, int max) {
    cf::op::list_part lp;
    lp.offset = ofs;
    lp.max_entries = max;
    list in;
    lp.encode(in);
    return in;
  }

  vesk::objclass::class_registry registry;
  osd::ObjectStore store;
  std::uint64_t tid = 0;
  int parts = 0;
};

// "push_part" of kBatch entries into a part, a new one when it is full.
void BM_StorePushPart100(benchmark::State& state) {
  StoreEnv env;
  std::string part = env.new_part();
  const list in = StoreEnv::push_request(kBatch);
  const AllocationCount count;
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    int r = env.call(part, "push_part", in);
    if (r == -ERANGE) {
      part = env.new_part();
      r = env.call(part, "push_part", in);
    }
    if (r <= 0) {
      state.SkipWithError(fmt::format("push_part failed: {}", r).c_str());
      break;
    }
    pushed += static_cast<std::uint64_t>(r);
  }
  count.report(state, "allocs_per_entry", static_cast<double>(pushed));
  state.SetItemsProcessed(static_cast<std::int64_t>(pushed));
}
BENCHMARK(BM_StorePushPart100);

// The "part_list" calls of a listing of kListed entries, from the first,
// with the daemon's cap on the entries of one call.
void BM_StorePartList1000(benchmark::State& state) {
  StoreEnv env;
  const std::string part = env.new_part();
  const list in = StoreEnv::push_request(kBatch);
  for (int i = 0; i < kListed / kBatch; ++i) env.call(part, "push_part", in);
  // The offsets each call of the listing starts after.
  std::vector<std::uint64_t> starts{0};
  for (int got = 0; got < kListed;) {
    list out;
    if (env.call(part, "part_list", StoreEnv::list_request(starts.back(), kListed - got), &out) < 0) {
      state.SkipWithError("part_list failed");
      return;
    }
    cf::op::list_part_reply reply;
    auto p = out.cbegin();
    reply.decode(p);
    if (reply.entries.empty()) {
      state.SkipWithError("short listing");
      return;
    }
    got += static_cast<int>(reply.entries.size());
    if (got < kListed) starts.push_back(reply.entries.back().offset);
  }
  std::vector<list> requests;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    requests.push_back(StoreEnv::list_request(starts[i], kListed));
  }
  const AllocationCount count;
  for (auto _ : state) {
    for (const auto& req : requests) {
      list out;
      if (env.call(part, "part_list", req, &out) < 0) {
        state.SkipWithError("part_list failed");
        return;
      }
      benchmark::DoNotOptimize(out.length());
    }
  }
  count.report(state, "allocs_per_entry", static_cast<double>(state.iterations()) * kListed);
  state.SetItemsProcessed(state.iterations() * kListed);
}
BENCHMARK(BM_StorePartList1000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  env_ptr().reset();  // deletes the pool while the client still runs
  return 0;
}
