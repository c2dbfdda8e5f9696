// The FIFO beside a Redis list on the same machine, in one run: single
// pushes with one in flight against RPUSH one at a time, batches of 100
// entries of 128 bytes against RPUSH pipelined 100 deep, 16 concurrent
// pushers against 16 Redis clients, and listing 1000 entries against LRANGE.
// The FIFO needs a running cluster (VESK_CONF); Redis is Debian's
// redis-server, started here on a free loopback port and stopped at the end.
//   VESK_CONF=build/cluster/vesk.conf build/src/test/bench/bench_fifo
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

#include "neotalvo/TALVO.h"
#include "neotalvo/cls/fifo/fifo.h"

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
// load on a shared machine: the counters give each one's mean time and the
// ratio of the FIFO's push to Redis's RPUSH (below 1: the FIFO is faster).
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
}
BENCHMARK(BM_InterleavedSingle)->UseRealTime();

// ---- batches of 100 -----------------------------------------------------------------

void BM_FifoPushBatch100(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  const std::vector<list> batch(kBatch, FifoEnv::entry());
  bs::error_code ec;
  for (auto _ : state) {
    env->wait([&](auto done) {
      env->fifo->push(batch, [&, done](bs::error_code e) {
        ec = e;
        done();
      });
    });
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FifoPushBatch100)->UseRealTime();

void BM_RedisRpushPipelined100(benchmark::State& state) {
  auto* server = redis_server(state);
  if (!server) return;
  RedisClient c(server->port());
  std::string cmds;
  for (int i = 0; i < kBatch; ++i) RedisClient::append_command(cmds, {"RPUSH", "batch", payload()});
  for (auto _ : state) {
    c.send(cmds);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(c.reply());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RedisRpushPipelined100)->UseRealTime();

// ---- 16 concurrent pushers --------------------------------------------------------

// Each iteration: every pusher pushes kRounds entries one after the other,
// all pushers at once on the same FIFO.
constexpr int kRounds = 10;

void BM_FifoPushers16(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  const list bl = FifoEnv::entry();
  bs::error_code ec;
  for (auto _ : state) {
    env->wait(
        [&](auto done) {
          for (int p = 0; p < kPushers; ++p) {
            auto chain = std::make_shared<std::function<void(int)>>();
            *chain = [&, done, chain](int left) {
              env->fifo->push(bl, [&, done, chain, left](bs::error_code e) {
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
    if (ec) {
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

// ---- listing 1000 -------------------------------------------------------------------

void BM_FifoList1000(benchmark::State& state) {
  auto* env = fifo_env(state);
  if (!env) return;
  bs::error_code ec;
  std::size_t got = 0;
  for (auto _ : state) {
    env->wait([&](auto done) {
      env->listed->list(kListed, std::nullopt,
                        [&, done](bs::error_code e, std::vector<nf::list_entry> es, bool) {
                          ec = e;
                          got = es.size();
                          done();
                        });
    });
    if (ec || got != kListed) {
      state.SkipWithError(ec ? ec.message().c_str() : "short listing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}
BENCHMARK(BM_FifoList1000)->UseRealTime();

void BM_RedisLrange1000(benchmark::State& state) {
  auto* server = redis_server(state);
  if (!server) return;
  RedisClient c(server->port());
  std::string fill;
  RedisClient::append_command(fill, {"DEL", "listed"});
  for (int i = 0; i < kListed; ++i) RedisClient::append_command(fill, {"RPUSH", "listed", payload()});
  c.send(fill);
  for (int i = 0; i <= kListed; ++i) c.reply();
  std::string cmd;
  RedisClient::append_command(cmd, {"LRANGE", "listed", "0", std::to_string(kListed - 1)});
  for (auto _ : state) {
    c.send(cmd);
    if (c.reply() != kListed) {
      state.SkipWithError("short LRANGE");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}
BENCHMARK(BM_RedisLrange1000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  env_ptr().reset();  // deletes the pool while the client still runs
  return 0;
}
