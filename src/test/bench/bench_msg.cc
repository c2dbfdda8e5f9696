// Messenger round trips beside a bare Boost.Asio TCP ping-pong of the same
// frame size on the same loopback, over 1 and 16 connections, with the same
// number of I/O threads on each side. Each connection keeps one request in
// flight: the reply triggers the next request. Reported per run: round trips
// per second (items_per_second) and the mean round-trip time (rtt_us).
//
// Also: the frame checksum, hardware-assisted against the table; and what
// frame authentication costs, each protection (checksum only, as frames were
// before they were authenticated; integrity; encryption) timed in turns on
// small round trips and on 4 MiB messages.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../msg/msgr_test_util.h"
#include "messages/MPing.h"
#include "msg/crc32c.h"
#include "msg/frames.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace msgr_test;

constexpr int io_threads = 3;  // the messenger's default worker count
constexpr int round_trips_per_iteration = 2000;

// The bytes one small messenger frame takes on the wire: a ping (empty
// payload) is the frame's preamble, header and epilogue.
constexpr std::size_t frame_size =
    vesk::msgr::wire::preamble_len + vesk::msgr::wire::msg_header_len + vesk::msgr::wire::epilogue_len;

// Counts round trips until a target, then wakes the waiter.
struct countdown {
  std::mutex lock;
  std::condition_variable cond;
  std::atomic<long> left{0};
  void arm(long n) { left = n; }
  void done_one() {
    if (left.fetch_sub(1) == 1) {
      std::lock_guard l(lock);
      cond.notify_all();
    }
  }
  void wait() {
    std::unique_lock l(lock);
    cond.wait(l, [&] { return left.load() <= 0; });
  }
};

// ---- bare Asio ----

struct echo_session : std::enable_shared_from_this<echo_session> {
  explicit echo_session(tcp::socket s) : sock(std::move(s)) {}
  void start() {
    auto self = shared_from_this();
    asio::async_read(sock, asio::buffer(buf), [self](auto ec, std::size_t) {
      if (ec) return;
      asio::async_write(self->sock, asio::buffer(self->buf), [self](auto ec, std::size_t) {
        if (!ec) self->start();
      });
    });
  }
  tcp::socket sock;
  std::array<char, frame_size> buf{};
};

struct ping_session {
  ping_session(asio::io_context& ioc, countdown& cd) : sock(ioc), cd(cd) {}
  void go() {
    if (stop.load(std::memory_order_relaxed)) return;
    asio::async_write(sock, asio::buffer(out), [this](auto ec, std::size_t) {
      if (ec) return;
      asio::async_read(sock, asio::buffer(in), [this](auto ec, std::size_t) {
        if (ec) return;
        cd.done_one();
        go();
      });
    });
  }
  tcp::socket sock;
  countdown& cd;
  std::atomic<bool>& stop = stop_flag;
  static inline std::atomic<bool> stop_flag{false};
  std::array<char, frame_size> out{}, in{};
};

// Each side runs io_threads io_contexts of one thread each, connections
// spread over them, as the messenger does: no hand-off between threads.
void BM_AsioPingPong(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<asio::io_context>> server_iocs, client_iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (int i = 0; i < io_threads; ++i) {
    server_iocs.push_back(std::make_unique<asio::io_context>(1));
    client_iocs.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*server_iocs.back()));
    guards.push_back(asio::make_work_guard(*client_iocs.back()));
  }
  tcp::acceptor acc(*server_iocs[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int next = 0;
  std::function<void()> accept_one = [&] {
    acc.async_accept(*server_iocs[next++ % io_threads], [&](auto ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<echo_session>(std::move(s))->start();
      accept_one();
    });
  };
  accept_one();
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) {
    threads.emplace_back([&, i] { server_iocs[i]->run(); });
    threads.emplace_back([&, i] { client_iocs[i]->run(); });
  }
  countdown cd;
  std::vector<std::unique_ptr<ping_session>> sessions;
  for (int i = 0; i < conns; ++i) {
    sessions.push_back(std::make_unique<ping_session>(*client_iocs[i % io_threads], cd));
    sessions.back()->sock.connect(acc.local_endpoint());
    sessions.back()->sock.set_option(tcp::no_delay(true));
  }
  ping_session::stop_flag = false;
  long total = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cd.arm(round_trips_per_iteration);
    if (total == 0)
      for (auto& s : sessions) asio::post(s->sock.get_executor(), [p = s.get()] { p->go(); });
    cd.wait();
    total += round_trips_per_iteration;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ping_session::stop_flag = true;
  guards.clear();
  for (auto& i : server_iocs) i->stop();
  for (auto& i : client_iocs) i->stop();
  for (auto& t : threads) t.join();
  sessions.clear();
  state.SetItemsProcessed(total);
  state.counters["rtt_us"] = secs / static_cast<double>(total) * conns * 1e6;
}

// ---- messenger ----

// Answers every ping at once, by fast dispatch on the receiving thread.
class Echo : public Dispatcher {
 public:
  Echo() : Dispatcher(nullptr) {}
  bool ms_can_fast_dispatch_any() const override { return true; }
  bool ms_can_fast_dispatch(const Message* m) const override { return m->get_type() == VESK_MSG_PING; }
  void ms_fast_dispatch(Message* m) override {
    Message::ref r(m, false);
    r->get_connection()->send_message2(vesk::make_message<MPing>());
  }
  bool ms_dispatch(Message* m) override {
    m->put();
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }
};

// Counts each reply and sends the next request on the same connection; with
// `fast` false, replies go through the dispatch thread instead.
class Pinger : public Dispatcher {
 public:
  Pinger(countdown& cd, bool fast) : Dispatcher(nullptr), cd(cd), fast(fast) {}
  bool ms_can_fast_dispatch_any() const override { return fast; }
  bool ms_can_fast_dispatch(const Message* m) const override { return m->get_type() == VESK_MSG_PING; }
  void ms_fast_dispatch(Message* m) override { handle(m); }
  bool ms_dispatch(Message* m) override {
    handle(m);
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }
  std::atomic<bool> stop{false};

 private:
  void handle(Message* m) {
    Message::ref r(m, false);
    cd.done_one();
    if (!stop.load(std::memory_order_relaxed))
      r->get_connection()->send_message2(vesk::make_message<MPing>());
  }
  countdown& cd;
  const bool fast;
};

// A server messenger that echoes pings and a client messenger whose replies
// go to `replies`, both ends with `settings` and a keyring of their own;
// shut down and waited for when destroyed.
struct messenger_pair {
  vesk::test::TempDir dir;
  std::string ring;
  context_ref scct, ccct;
  Echo echo;
  std::unique_ptr<Messenger> server, client;

  messenger_pair(const std::string& name, const std::vector<std::pair<std::string, std::string>>& settings,
                 Dispatcher& replies) {
    ring = write_keyring(dir, name, vesk::auth::generate_secret());
    scct = make_context(VESK_ENTITY_TYPE_OSD, ring, settings);
    ccct = make_context(VESK_ENTITY_TYPE_CLIENT, ring, settings);
    server.reset(Messenger::create(scct.get(), entity_name_t::OSD(0), "server", 0));
    server->set_default_policy(Messenger::Policy::stateless_server(0));
    entity_addr_t a;
    a.parse("127.0.0.1:0");
    server->bind(a);
    server->add_dispatcher_tail(&echo);
    server->start();
    client.reset(Messenger::create_client_messenger(ccct.get(), "client"));
    client->set_default_policy(Messenger::Policy::lossy_client(0));
    client->add_dispatcher_tail(&replies);
    client->start();
  }
  ~messenger_pair() {
    client->shutdown();
    server->shutdown();
    client->wait();
    server->wait();
  }
  ConnectionRef connect() { return client->connect_to(VESK_ENTITY_TYPE_OSD, server->get_myaddrs()); }
};

void msgr_pingpong(benchmark::State& state, bool fast) {
  const int conns = static_cast<int>(state.range(0));
  countdown cd;
  Pinger pinger(cd, fast);
  messenger_pair msgrs("bench-msg-", {{"msgr_worker_threads", std::to_string(io_threads)}}, pinger);
  // Connections are opened one after the other, each with a first round
  // trip, so that both ends give connection i to I/O thread i % io_threads,
  // as the bare run does: with both ends in one process, which thread pairs
  // share connections changes the figures far more than anything measured.
  std::vector<ConnectionRef> cons;
  for (int i = 0; i < conns; ++i) {
    pinger.stop = true;
    cd.arm(1);
    cons.push_back(msgrs.connect());
    cons.back()->send_message2(vesk::make_message<MPing>());
    cd.wait();
  }
  pinger.stop = false;
  cd.arm(conns);
  for (auto& c : cons) c->send_message2(vesk::make_message<MPing>());
  cd.wait();
  long total = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cd.arm(round_trips_per_iteration);
    cd.wait();
    total += round_trips_per_iteration;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  pinger.stop = true;
  state.SetItemsProcessed(total);
  state.counters["rtt_us"] = secs / static_cast<double>(total) * conns * 1e6;
}

void BM_MsgrPingPongFast(benchmark::State& state) { msgr_pingpong(state, true); }
void BM_MsgrPingPongDispatchThread(benchmark::State& state) { msgr_pingpong(state, false); }

// ---- the three roads in turns, one connection each ----

// A loop of round trips that stops by itself after a count: kicked once per
// batch, each reply sends the next request until the count is reached.
struct batch_count {
  std::mutex lock;
  std::condition_variable cond;
  std::atomic<long> left{0};
  // Returns whether another round trip is wanted.
  bool done_one() {
    if (left.fetch_sub(1) != 1) return true;
    std::lock_guard l(lock);
    cond.notify_all();
    return false;
  }
  void run(long n, const std::function<void()>& kick) {
    left = n;
    kick();
    std::unique_lock l(lock);
    cond.wait(l, [&] { return left.load() <= 0; });
  }
};

struct asio_rig {
  asio::io_context server{1}, client{1};
  asio::executor_work_guard<asio::io_context::executor_type> g1 = asio::make_work_guard(server);
  asio::executor_work_guard<asio::io_context::executor_type> g2 = asio::make_work_guard(client);
  tcp::acceptor acc{server, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket sock{client};
  std::array<char, frame_size> out{}, in{};
  batch_count bc;
  std::vector<std::thread> threads;
  asio_rig() {
    acc.async_accept([](auto ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<echo_session>(std::move(s))->start();
    });
    threads.emplace_back([this] { server.run(); });
    threads.emplace_back([this] { client.run(); });
    sock.connect(acc.local_endpoint());
    sock.set_option(tcp::no_delay(true));
  }
  ~asio_rig() {
    g1.reset();
    g2.reset();
    server.stop();
    client.stop();
    for (auto& t : threads) t.join();
  }
  void go() {
    asio::async_write(sock, asio::buffer(out), [this](auto ec, std::size_t) {
      if (ec) return;
      asio::async_read(sock, asio::buffer(in), [this](auto ec, std::size_t) {
        if (!ec && bc.done_one()) go();
      });
    });
  }
  void run(long n) {
    bc.run(n, [this] { asio::post(client, [this] { go(); }); });
  }
};

class CountingPinger : public Dispatcher {
 public:
  CountingPinger(batch_count& bc, bool fast) : Dispatcher(nullptr), bc(bc), fast(fast) {}
  bool ms_can_fast_dispatch_any() const override { return fast; }
  bool ms_can_fast_dispatch(const Message* m) const override { return m->get_type() == VESK_MSG_PING; }
  void ms_fast_dispatch(Message* m) override { handle(m); }
  bool ms_dispatch(Message* m) override {
    handle(m);
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

 private:
  void handle(Message* m) {
    Message::ref r(m, false);
    if (bc.done_one()) r->get_connection()->send_message2(vesk::make_message<MPing>());
  }
  batch_count& bc;
  const bool fast;
};

// One messenger pair with one I/O thread each; replies reach the client
// by fast dispatch or through its dispatch thread.
struct msgr_rig {
  batch_count bc;
  CountingPinger pinger;
  // After what it delivers to, so that the messengers stop first.
  messenger_pair msgrs;
  ConnectionRef con;
  msgr_rig(const std::string& name, bool fast)
      : pinger(bc, fast), msgrs(name, {{"msgr_worker_threads", "1"}}, pinger), con(msgrs.connect()) {
    run(1);
  }
  void run(long n) {
    bc.run(n, [this] { con->send_message2(vesk::make_message<MPing>()); });
  }
};

// Batches of round trips on bare Asio, the messenger's fast dispatch and its
// dispatch thread, taken in turns so that all three see the same load on a
// shared machine. Counters: each road's mean round trip and the ratios.
void BM_RoundTripInTurns(benchmark::State& state) {
  constexpr long batch = 200;
  asio_rig bare;
  msgr_rig fast("bench-msg-fast-", true), slow("bench-msg-slow-", false);
  using clk = std::chrono::steady_clock;
  clk::duration t_bare{}, t_fast{}, t_slow{};
  for (auto _ : state) {
    const auto t0 = clk::now();
    bare.run(batch);
    const auto t1 = clk::now();
    fast.run(batch);
    const auto t2 = clk::now();
    slow.run(batch);
    const auto t3 = clk::now();
    t_bare += t1 - t0;
    t_fast += t2 - t1;
    t_slow += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations()) * batch;
  auto us = [&](clk::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["asio_us"] = us(t_bare);
  state.counters["fast_us"] = us(t_fast);
  state.counters["dispatch_us"] = us(t_slow);
  state.counters["fast_vs_asio"] = us(t_fast) / us(t_bare);
  state.counters["dispatch_vs_fast"] = us(t_slow) / us(t_fast);
}

// ---- frame protection: the cost of authentication ----

// A messenger pair with one I/O thread each, both ends asking for
// `protection`; the client sends pings carrying `data` (shared, never
// copied) and keeps `window` of them in flight; the server answers each with
// an empty ping by fast dispatch.
struct protected_rig {
  struct counter : Dispatcher {
    protected_rig& rig;
    explicit counter(protected_rig& r) : Dispatcher(nullptr), rig(r) {}
    bool ms_can_fast_dispatch_any() const override { return true; }
    bool ms_can_fast_dispatch(const Message* m) const override { return m->get_type() == VESK_MSG_PING; }
    void ms_fast_dispatch(Message* m) override {
      Message::ref r(m, false);
      rig.on_reply(r->get_connection());
    }
    bool ms_dispatch(Message* m) override {
      m->put();
      return true;
    }
    bool ms_handle_reset(Connection*) override { return false; }
    void ms_handle_remote_reset(Connection*) override {}
    bool ms_handle_refused(Connection*) override { return false; }
  };
  counter pinger{*this};
  vesk::buffer::list data;
  std::atomic<long> to_send{0}, to_receive{0};
  std::mutex lock;
  std::condition_variable cond;
  // After what it delivers to, so that the messengers stop first.
  messenger_pair msgrs;
  ConnectionRef con;

  protected_rig(const std::string& protection, std::size_t data_bytes)
      : msgrs("bench-msg-" + protection,
              {{"msgr_worker_threads", "1"}, {"msgr_frame_protection", protection}}, pinger),
        con(msgrs.connect()) {
    if (data_bytes) data.append(std::string(data_bytes, 'd'));
    run(1, 1);
  }
  void send(Connection* c) {
    auto m = vesk::make_message<MPing>();
    if (data.length()) m->set_data(data);
    c->send_message2(std::move(m));
  }
  void on_reply(const ConnectionRef& c) {
    if (to_send.fetch_sub(1) > 0) send(c.get());
    if (to_receive.fetch_sub(1) == 1) {
      std::lock_guard l(lock);
      cond.notify_all();
    }
  }
  // n round trips, `window` of them in flight.
  void run(long n, long window) {
    window = std::min(window, n);
    to_receive = n;
    to_send = n - window;
    for (long i = 0; i < window; ++i) send(con.get());
    std::unique_lock l(lock);
    cond.wait(l, [&] { return to_receive.load() <= 0; });
  }
};

// The three protections in turns, each pair of batches under the same load:
// arg 0 small round trips (one in flight, µs each), arg 1 4 MiB messages
// (4 in flight, MiB/s). Counters: each protection's figure, and integrity's
// and encryption's against checksum only, the frames of before.
void BM_ProtectionInTurns(benchmark::State& state) {
  const bool large = state.range(0) == 1;
  const std::size_t bytes = large ? 4u << 20 : 0;
  const long batch = large ? 8 : 200, window = large ? 4 : 1;
  const char* names[3] = {"checksum", "integrity", "encryption"};
  std::vector<std::unique_ptr<protected_rig>> rigs;
  for (const char* n : names) rigs.push_back(std::make_unique<protected_rig>(n, bytes));
  using clk = std::chrono::steady_clock;
  clk::duration spent[3] = {};
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const auto t0 = clk::now();
      rigs[i]->run(batch, window);
      spent[i] += clk::now() - t0;
    }
  }
  const double n = static_cast<double>(state.iterations()) * batch;
  double fig[3];
  for (int i = 0; i < 3; ++i) {
    const double secs = std::chrono::duration<double>(spent[i]).count();
    fig[i] = large ? n * static_cast<double>(bytes) / secs / (1 << 20) : secs / n * 1e6;
    state.counters[std::string(names[i]) + (large ? "_mib_s" : "_us")] = fig[i];
  }
  // Small: time over checksum's (lower is better); large: throughput over
  // checksum's (higher is better).
  state.counters["integrity_vs_checksum"] = fig[1] / fig[0];
  state.counters["encryption_vs_checksum"] = fig[2] / fig[0];
}

BENCHMARK(BM_AsioPingPong)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2);
BENCHMARK(BM_MsgrPingPongFast)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2);
BENCHMARK(BM_MsgrPingPongDispatchThread)->Arg(1)->Arg(16)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RoundTripInTurns)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ProtectionInTurns)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);

// ---- checksum ----

void crc_bench(benchmark::State& state, bool hw) {
  std::vector<char> buf(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint32_t c = 0;
  for (auto _ : state) {
    c = hw ? vesk::msgr::crc32c(c, buf.data(), buf.size()) : vesk::msgr::crc32c_table(c, buf.data(), buf.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(hw && vesk::msgr::crc32c_is_accelerated() ? "sse4.2" : "table");
}
void BM_Crc32c(benchmark::State& state) { crc_bench(state, true); }
void BM_Crc32cTable(benchmark::State& state) { crc_bench(state, false); }
BENCHMARK(BM_Crc32c)->Arg(87)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32cTable)->Arg(87)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
