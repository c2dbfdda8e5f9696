// Feeds the engine's map intake with map messages built from arbitrary bytes:
// epochs anywhere in the 32-bit range (the ends included), any oldest epoch,
// maps that decode and maps that do not, incrementals that carry a whole map
// of any epoch or cluster, and now and then another cluster's fsid. Every
// message must return, and leave the engine at an epoch that never goes back
// and that some message carried, and in its own cluster.
//
// A longer run by hand, from the fuzz build:
//   build-fuzz/src/test/osdc_maps/fuzz_map_intake -max_total_time=3600 corpus/
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/vesk_context.h"
#include "messages/MOSDMap.h"
#include "mon/MonClient.h"
#include "msg/Messenger.h"
#include "osdc/Objecter.h"
#include "test/osdmap/map_builder.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const uuid_d& cluster_fsid() {
  static const uuid_d f = [] {
    uuid_d u;
    u.parse("8d5a8b5e-1c7e-4f0e-9a53-2f6a3b1e0c11");  // the one map_builder uses
    return u;
  }();
  return f;
}

// What the engine needs around it, made once: it never opens a session.
struct Surroundings {
  Surroundings() {
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    thread = std::thread([this] { ioc.run(); });
    msgr.reset(Messenger::create_client_messenger(vct, "fuzz"));
    monc = std::make_unique<MonClient>(vct, ioc);
    monc->set_messenger(msgr.get());
    monc->monmap.fsid = cluster_fsid();
  }
  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::unique_ptr<Messenger> msgr;
  std::unique_ptr<MonClient> monc;
};

Surroundings& surroundings() {
  static Surroundings* s = new Surroundings;  // lives until the process ends
  return *s;
}

epoch_t pick_epoch(FuzzedDataProvider& in, epoch_t near) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0xffffffff;
    case 1: return 0xfffffffe;
    case 2: return 0;
    case 3: return in.ConsumeIntegral<epoch_t>();
    default: return near + in.ConsumeIntegralInRange<epoch_t>(0, 6);
  }
}

const uuid_d& other_fsid() {
  static const uuid_d f = [] {
    uuid_d u;
    u.parse("0b6f1c2e-5d3a-4e8b-9f10-7a2c4d6e8f01");
    return u;
  }();
  return f;
}

vesk::buffer::list full_map(epoch_t e, const uuid_d& fsid = cluster_fsid()) {
  auto m = test_map::build_map(3, 1, 4);
  m->set_epoch(e);
  m->set_fsid(fsid);
  m->finalize();
  vesk::buffer::list bl;
  m->encode(bl);
  return bl;
}

vesk::buffer::list incremental(epoch_t e, vesk::buffer::list carried = {}) {
  OSDMap::Incremental i(e);
  i.fsid = cluster_fsid();
  i.fullmap = std::move(carried);
  vesk::buffer::list bl;
  i.encode(bl);
  return bl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Surroundings& s = surroundings();
  FuzzedDataProvider in(data, size);
  Objecter engine(s.vct, s.msgr.get(), s.monc.get(), s.ioc);
  engine.init();
  engine.start();
  epoch_t before = 0;
  epoch_t highest_carried = 0;
  const int messages = in.ConsumeIntegralInRange<int>(1, 4);
  for (int k = 0; k < messages && in.remaining_bytes() > 0; ++k) {
    auto m = vesk::make_message<MOSDMap>(cluster_fsid());
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) m->fsid = uuid_d();
    const int maps = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < maps; ++i) {
      const int kind = in.ConsumeIntegralInRange<int>(0, 4);
      const epoch_t e = pick_epoch(in, before + 1);
      vesk::buffer::list bl;
      if (kind == 0) bl = incremental(e);
      if (kind == 1) bl = full_map(e);
      if (kind == 2 || kind == 3) {
        bl.append(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 64)));
      }
      if (kind == 4) {
        const epoch_t carried = pick_epoch(in, e);
        const bool foreign = in.ConsumeBool();
        bl = incremental(e, full_map(carried, foreign ? other_fsid() : cluster_fsid()));
      }
      (kind % 2 == 0 ? m->incremental_maps : m->full_maps)[e] = std::move(bl);
      if (m->fsid == cluster_fsid()) highest_carried = std::max(highest_carried, e);
    }
    m->oldest_epoch = pick_epoch(in, before);
    m->newest_epoch = m->get_last();
    engine.handle_osd_map(m.get());
    const epoch_t after = engine.with_osdmap([](const OSDMap& map) { return map.get_epoch(); });
    check(after >= before);
    check(after <= highest_carried);
    check(after == 0 || engine.with_osdmap([](const OSDMap& map) { return map.get_fsid(); }) ==
                            cluster_fsid());
    before = after;
  }
  engine.shutdown();
  return 0;
}
