// A client of the test cluster built on the OSD client engine: messenger,
// monitor client and Objecter brought up the way the client API brings them
// up, plus blocking helpers for the engine's asynchronous calls. Shared by the
// engine's integration tests and its benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/vesk_context.h"
#include "include/osd_ops.h"
#include "messages/MOSDMap.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"

namespace vesk::test {

// Consumes the OSD maps that the engine lets through, as the client API's
// bootstrap object does, so that the messenger has nothing left unhandled.
class MapSink : public Dispatcher {
 public:
  explicit MapSink(vesk::common::VeskContext* vct) : Dispatcher(vct) {}
  bool ms_dispatch(Message* m) override {
    if (m->get_type() != VESK_MSG_OSD_MAP) return false;
    m->put();
    return true;
  }
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }
};

// The result of one engine operation, as its completion delivered it.
struct op_result {
  boost::system::error_code ec;
  bool on_io_thread = false;
};

class EngineClient {
 public:
  static constexpr std::chrono::seconds deadline{20};

  // Returns false without VESK_CONF (no cluster to talk to).
  static bool have_cluster() { return std::getenv("VESK_CONF") != nullptr; }

  // Brings the client up and waits for the first map. `args` are extra
  // configuration settings ("key=value").
  explicit EngineClient(const std::vector<std::pair<std::string, std::string>>& args = {}) {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    if (vct->_conf.parse_config_files(nullptr, nullptr, 0) != 0) throw std::runtime_error("config");
    for (auto& [k, v] : args) vct->_conf.set_val(k, v);
    common_init_finish(vct);
    io_thread = std::thread([this] { ioc.run(); });
    monc = std::make_unique<MonClient>(vct, ioc);
    if (monc->build_initial_monmap() != 0) throw std::runtime_error("monmap");
    msgr.reset(Messenger::create_client_messenger(vct, "talvoclient"));
    engine = std::make_unique<Objecter>(vct, msgr.get(), monc.get(), ioc);
    engine->keep_balanced_budget = true;
    monc->set_messenger(msgr.get());
    engine->init();
    msgr->add_dispatcher_tail(engine.get());
    msgr->start();
    monc->set_want_keys(0x15);
    if (monc->init() != 0) throw std::runtime_error("monc init");
    if (monc->authenticate(10) != 0) throw std::runtime_error("authenticate");
    {
      std::scoped_lock l(monc->monc_lock);
      msgr->set_myname(entity_name_t(VESK_ENTITY_TYPE_CLIENT,
                                     static_cast<std::int64_t>(monc->get_global_id())));
    }
    engine->client_inc = 0;
    engine->start();
    msgr->add_dispatcher_tail(&sink);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!engine->have_map(1)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no map");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~EngineClient() {
    if (engine && engine->initialized) engine->shutdown();
    monc->shutdown();
    msgr->shutdown();
    msgr->wait();
    work.reset();
    io_thread.join();
    engine.reset();
    monc.reset();
    msgr.reset();
    vct->put();
  }

  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  std::uint64_t global_id() {
    std::scoped_lock l(monc->monc_lock);
    return monc->get_global_id();
  }

  // A completion that fulfils `p` on the io_context thread.
  std::unique_ptr<Objecter::OpCompletion> completion(std::shared_ptr<std::promise<op_result>> p) {
    return Objecter::OpCompletion::make(ioc.get_executor(), [this, p](boost::system::error_code ec) {
      p->set_value(op_result{ec, ioc.get_executor().running_in_this_thread()});
    });
  }

  static op_result wait(std::future<op_result>& f) {
    if (f.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("no completion");
    return f.get();
  }

  op_result write(const std::string& oid, ObjectOperation&& op, std::int64_t pool_id = -1) {
    auto p = std::make_shared<std::promise<op_result>>();
    auto f = p->get_future();
    engine->submit_write(object_t(oid), object_locator_t(pool_id < 0 ? pool : pool_id),
                         std::move(op), SnapContext(), vesk::real_clock::now(), 0, completion(p));
    return wait(f);
  }
  op_result read(const std::string& oid, ObjectOperation&& op, vesk::buffer::list* out = nullptr,
                 int flags = 0, std::int64_t pool_id = -1) {
    auto p = std::make_shared<std::promise<op_result>>();
    auto f = p->get_future();
    engine->read(object_t(oid), object_locator_t(pool_id < 0 ? pool : pool_id), std::move(op),
                 vesk::head, out, flags, completion(p));
    return wait(f);
  }

  static ObjectOperation write_op(const std::string& data, std::uint64_t off = 0) {
    ObjectOperation op;
    OSDOp& o = op.add_op(VESK_OSD_OP_WRITE);
    o.op.extent.offset = off;
    o.op.extent.length = data.size();
    o.indata.append(data);
    return op;
  }
  static ObjectOperation read_op(std::uint64_t off, std::uint64_t len,
                                 vesk::buffer::list* out = nullptr, int* rval = nullptr) {
    ObjectOperation op;
    OSDOp& o = op.add_op(VESK_OSD_OP_READ);
    o.op.extent.offset = off;
    o.op.extent.length = len;
    op.out_bl.back() = out;
    op.out_rval.back() = rval;
    return op;
  }

  // Creates a pool through the engine and waits until the engine's map has it.
  std::int64_t create_pool(const std::string& name) {
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    engine->create_pool(name, Objecter::PoolOpCompletion::make(
                                  ioc.get_executor(),
                                  [p](boost::system::error_code ec, vesk::buffer::list) {
                                    p->set_value(ec);
                                  }));
    if (f.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("create_pool");
    if (auto ec = f.get(); ec) throw std::runtime_error("create_pool: " + ec.message());
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto id = engine->with_osdmap([&](const OSDMap& m) { return m.lookup_pg_pool_name(name); });
      if (id >= 0) return id;
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("pool not in map");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void delete_pool(const std::string& name) {
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    engine->delete_pool(name, Objecter::PoolOpCompletion::make(
                                  ioc.get_executor(),
                                  [p](boost::system::error_code ec, vesk::buffer::list) {
                                    p->set_value(ec);
                                  }));
    (void)f.wait_for(deadline);
  }

  // Runs a monitor command (the test hooks of our daemon among them);
  // returns 0 or a negative errno, and the status text in *rs.
  int command(const std::string& json, std::string* rs = nullptr) {
    auto p = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto f = p->get_future();
    monc->start_mon_command({json}, {},
                            [p](boost::system::error_code ec, std::string s, vesk::buffer::list) {
                              p->set_value({ec ? -ec.value() : 0, std::move(s)});
                            });
    if (f.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("command");
    auto [r, s] = f.get();
    if (rs) *rs = s;
    return r;
  }

  // The acting primary and the acting set of oid in the pool.
  int primary_of(const std::string& oid, std::vector<int>* acting = nullptr) {
    return engine->with_osdmap([&](const OSDMap& m) {
      pg_t raw;
      if (m.object_locator_to_pg(object_t(oid), object_locator_t(pool), raw) < 0) return -1;
      int primary = -1;
      std::vector<int> a;
      m.pg_to_up_acting_osds(m.raw_pg_to_pg(raw), nullptr, nullptr, &a, &primary);
      if (acting) *acting = a;
      return primary;
    });
  }

  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io_thread;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Messenger> msgr;
  std::unique_ptr<Objecter> engine;
  MapSink sink{nullptr};
  std::int64_t pool = -1;
};

}  // namespace vesk::test
