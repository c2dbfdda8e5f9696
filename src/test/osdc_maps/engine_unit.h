// An engine without a network for unit tests: its monitor client never opens
// a session, so requests it is given stay queued and the subscriptions it is
// asked for stay readable in its "new" set; and hand-built cluster maps.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/completion.h"
#include "common/perf_counters.h"
#include "common/vesk_context.h"
#include "messages/MOSDMap.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"
#include "test/osdmap/map_builder.h"

namespace osdc_maps_test {

using namespace std::chrono_literals;
namespace bs = boost::system;

inline const uuid_d& cluster_fsid() {
  static const uuid_d f = [] {
    uuid_d u;
    u.parse("8d5a8b5e-1c7e-4f0e-9a53-2f6a3b1e0c11");  // the one map_builder uses
    return u;
  }();
  return f;
}

// A map of three OSDs and two pools at epoch e, with extra map flags.
inline std::unique_ptr<OSDMap> map_at(epoch_t e, std::uint32_t flags = 0) {
  auto m = test_map::build_map(3, 2, 8);
  m->set_epoch(e);
  m->set_flags(m->get_flags() | flags);
  m->finalize();
  return m;
}

inline vesk::buffer::list full(epoch_t e, std::uint32_t flags = 0) {
  vesk::buffer::list bl;
  map_at(e, flags)->encode(bl);
  return bl;
}

inline vesk::buffer::list inc(epoch_t e, const std::function<void(OSDMap::Incremental&)>& fill = {}) {
  OSDMap::Incremental i(e);
  i.fsid = cluster_fsid();
  if (fill) fill(i);
  vesk::buffer::list bl;
  i.encode(bl);
  return bl;
}

// An incremental for epoch e that carries a whole encoded map.
inline vesk::buffer::list inc_carrying(const vesk::buffer::list& map, epoch_t e = 11) {
  return inc(e, [&](OSDMap::Incremental& i) { i.fullmap = map; });
}

// The full map of epoch e of another cluster.
inline vesk::buffer::list foreign_full(epoch_t e) {
  auto m = map_at(e);
  uuid_d other;
  other.parse("0b6f1c2e-5d3a-4e8b-9f10-7a2c4d6e8f01");
  m->set_fsid(other);
  vesk::buffer::list bl;
  m->encode(bl);
  return bl;
}

inline vesk::buffer::list garbage() {
  vesk::buffer::list bl;
  bl.append("\x01\x01\xff\xff\xff\x7fnot a map", 15);
  return bl;
}

struct map_msg {
  std::map<epoch_t, vesk::buffer::list> fulls;
  std::map<epoch_t, vesk::buffer::list> incs;
  epoch_t oldest = 1;
  std::optional<uuid_d> fsid;

  boost::intrusive_ptr<MOSDMap> make() const {
    auto m = vesk::make_message<MOSDMap>(fsid.value_or(cluster_fsid()));
    m->full_maps = fulls;
    m->incremental_maps = incs;
    m->oldest_epoch = oldest;
    m->newest_epoch = std::max(m->get_last(), oldest);
    return m;
  }
};

class EngineUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    for (auto& [k, v] : settings()) vct->_conf.set_val(k, v);
    thread = std::thread([this] { ioc.run(); });
    msgr.reset(Messenger::create_client_messenger(vct, "maptest"));
    monc = std::make_unique<MonClient>(vct, ioc);
    monc->set_messenger(msgr.get());
    monc->monmap.fsid = cluster_fsid();
    engine = std::make_unique<Objecter>(vct, msgr.get(), monc.get(), ioc);
    engine->init();
    engine->start();
  }
  // Configuration settings of the engine under test.
  virtual std::vector<std::pair<std::string, std::string>> settings() { return {}; }

  void TearDown() override {
    if (engine->initialized) engine->shutdown();
    engine.reset();
    monc.reset();
    msgr.reset();
    work.reset();
    thread.join();
    vct->put();
  }

  void feed(const map_msg& mm) { engine->handle_osd_map(mm.make().get()); }
  epoch_t epoch() {
    return engine->with_osdmap([](const OSDMap& m) { return m.get_epoch(); });
  }
  // The osdmap subscription asked for and not sent yet.
  std::optional<MonSub::item> wanted() {
    std::scoped_lock l(monc->monc_lock);
    const auto& n = monc->sub.get_new();
    auto i = n.find("osdmap");
    if (i == n.end()) return std::nullopt;
    return i->second;
  }
  std::uint64_t counter(int idx) { return engine->logger->get(idx); }
  // Starts the engine at epoch e (a full first map).
  void start_at(epoch_t e, std::uint32_t flags = 0) {
    feed({.fulls = {{e, full(e, flags)}}});
    ASSERT_EQ(epoch(), e);
  }

  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::unique_ptr<Messenger> msgr;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Objecter> engine;
};

inline constexpr MonSub::item onetime(std::uint64_t start) { return {start, VESK_SUBSCRIBE_ONETIME}; }
inline constexpr MonSub::item continuous(std::uint64_t start) { return {start, 0}; }

}  // namespace osdc_maps_test
