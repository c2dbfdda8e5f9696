// The client side of the tests that talk to the test cluster's monitor and
// OSDs with hand-built requests, on the cluster that scripts/run-tests.sh
// starts (VESK_CONF names its client configuration).
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/vesk_context.h"
#include "include/osd_ops.h"
#include "messages/MOSDMap.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/op_names.h"
#include "mon/MonClient.h"
#include "msg/Connection.h"
#include "msg/Messenger.h"
#include "osd/OSDMap.h"

namespace vesk::test {

inline constexpr std::chrono::seconds deadline{20};

// Keeps the maps, pool-op replies and op replies the client receives, and
// the connections that were reset or refused.
class Collector : public Dispatcher {
 public:
  explicit Collector(vesk::common::VeskContext* vct) : Dispatcher(vct) {}
  bool ms_dispatch(Message* m) override {
    std::scoped_lock l(lock);
    switch (m->get_type()) {
      case VESK_MSG_OSD_MAP:
        maps.emplace_back(static_cast<MOSDMap*>(m), false);
        break;
      case VESK_MSG_POOLOP_REPLY:
        pool_replies.emplace_back(static_cast<MPoolOpReply*>(m), false);
        break;
      case VESK_MSG_OSD_OPREPLY:
        replies.emplace_back(static_cast<MOSDOpReply*>(m), false);
        break;
      default:
        return false;
    }
    cv.notify_all();
    return true;
  }
  bool ms_handle_reset(Connection* con) override {
    std::scoped_lock l(lock);
    resets.emplace_back(con);
    cv.notify_all();
    return false;
  }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection* con) override {
    std::scoped_lock l(lock);
    resets.emplace_back(con);
    cv.notify_all();
    return false;
  }

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock l(lock);
    return cv.wait_for(l, deadline, pred);
  }

  std::mutex lock;
  std::condition_variable cv;
  std::vector<boost::intrusive_ptr<MOSDMap>> maps;
  std::vector<boost::intrusive_ptr<MPoolOpReply>> pool_replies;
  std::vector<boost::intrusive_ptr<MOSDOpReply>> replies;
  std::vector<ConnectionRef> resets;
};

// A client of the cluster named by VESK_CONF, for tests that send hand-built
// requests to its OSDs: SetUp authenticates with the monitor and takes the
// current OSD map (the test is skipped without VESK_CONF); the helpers create
// a pool, follow the maps, run monitor commands, find an object's primary and
// send ops to an OSD. Every wait ends after `deadline`.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VESK_CONF")) GTEST_SKIP() << "needs a cluster: run through scripts/run-tests.sh";
    VeskInitParameters ip;
    vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
    ASSERT_EQ(vct->_conf.parse_config_files(nullptr, nullptr, 0), 0);
    thread = std::thread([this] { ioc.run(); });
    monc = std::make_unique<MonClient>(vct, ioc);
    col = std::make_unique<Collector>(vct);
    ASSERT_EQ(monc->build_initial_monmap(), 0);
    msgr.reset(Messenger::create_client_messenger(vct, "osd_test_client"));
    monc->set_messenger(msgr.get());
    msgr->add_dispatcher_tail(col.get());
    msgr->start();
    monc->init();
    ASSERT_EQ(monc->authenticate(10), 0);
    {
      std::scoped_lock l(monc->monc_lock);
      monc->sub.want("osdmap", 0, 0);
      monc->_renew_subs();
    }
    ASSERT_TRUE(col->wait([&] { return !col->maps.empty(); }));
    std::scoped_lock l(col->lock);
    map.decode(col->maps[0]->full_maps.rbegin()->second);
  }
  void TearDown() override {
    if (!monc) return;
    monc->shutdown();
    msgr->shutdown();
    msgr->wait();
    work.reset();
    thread.join();
    monc.reset();
    msgr.reset();
    vct->put();
  }

  // Applies the maps received until the map reaches epoch `until`.
  void follow(std::uint32_t until) {
    while (map.get_epoch() < until) {
      bool progressed = false;
      ASSERT_TRUE(col->wait([&] {
        for (auto& m : col->maps) {
          if (m->get_first() <= map.get_epoch() + 1 && m->get_last() > map.get_epoch()) return true;
        }
        return false;
      }));
      std::scoped_lock l(col->lock);
      for (auto& m : col->maps) {
        if (auto f = m->full_maps.find(map.get_epoch() + 1); f != m->full_maps.end()) {
          map.decode(f->second);
          progressed = true;
          break;
        }
        if (auto i = m->incremental_maps.find(map.get_epoch() + 1); i != m->incremental_maps.end()) {
          OSDMap::Incremental inc(i->second);
          ASSERT_EQ(map.apply_incremental(inc), 0);
          progressed = true;
          break;
        }
      }
      ASSERT_TRUE(progressed);
    }
  }

  std::int64_t create_pool(const std::string& name) {
    const std::uint64_t tid = 1;
    monc->send_mon_message(vesk::make_message<MPoolOp>(monc->get_fsid(), tid, 0, name,
                                                       POOL_OP_CREATE, 0));
    EXPECT_TRUE(col->wait([&] { return !col->pool_replies.empty(); }));
    std::uint32_t e;
    {
      std::scoped_lock l(col->lock);
      EXPECT_EQ(col->pool_replies.back()->reply_code, 0);
      e = col->pool_replies.back()->epoch;
    }
    follow(e);
    return map.lookup_pg_pool_name(name);
  }
  // Deletes a pool that create_pool made and follows the maps until the
  // deletion shows; returns the monitor's answer (-ETIMEDOUT when none came
  // before the deadline).
  int delete_pool(std::int64_t id) {
    const std::uint64_t tid = 2;
    monc->send_mon_message(vesk::make_message<MPoolOp>(monc->get_fsid(), tid, static_cast<std::uint32_t>(id), std::string(),
                                                       POOL_OP_DELETE, 0));
    boost::intrusive_ptr<MPoolOpReply> r;
    col->wait([&] {
      for (auto& m : col->pool_replies) {
        if (m->get_tid() == tid) r = m;
      }
      return static_cast<bool>(r);
    });
    if (!r) return -ETIMEDOUT;
    if (r->reply_code == 0) follow(r->epoch);
    return r->reply_code;
  }
  // Runs a monitor command; returns its result.
  int command(const std::string& text) {
    std::promise<int> done;
    auto f = done.get_future();
    monc->start_mon_command({text}, {}, [&done](boost::system::error_code ec, std::string, vesk::buffer::list) {
      done.set_value(ec ? -ec.value() : 0);
    });
    EXPECT_EQ(f.wait_for(deadline), std::future_status::ready);
    return f.get();
  }
  // The map's newest epoch after a command: waits for the next map.
  void follow_next() {
    std::uint32_t newest = 0;
    ASSERT_TRUE(col->wait([&] {
      for (auto& m : col->maps) newest = std::max(newest, m->get_last());
      return newest > map.get_epoch();
    }));
    follow(newest);
  }

  int primary_of(const std::string& name, pg_t* pg = nullptr) {
    pg_t raw;
    EXPECT_EQ(map.object_locator_to_pg(object_t(name), object_locator_t(pool), raw), 0);
    if (pg) *pg = raw;
    int primary = -1;
    map.pg_to_up_acting_osds(map.raw_pg_to_pg(raw), nullptr, nullptr, nullptr, &primary);
    return primary;
  }
  ConnectionRef con(int osd) {
    auto& c = cons[osd];
    if (!c) c = msgr->connect_to_osd(map.get_addrs(osd));
    return c;
  }
  void send(int osd, const std::string& name, std::vector<OSDOp> ops, std::uint64_t tid,
            int flags = VESK_OSD_FLAG_WRITE) {
    pg_t raw;
    primary_of(name, &raw);
    hobject_t ho(object_t(name), "", vesk::head, raw.ps(), pool, "");
    auto m = vesk::make_message<MOSDOp>(1, static_cast<long>(tid), ho,
                                              spg_t(map.raw_pg_to_pg(raw)), map.get_epoch(), flags,
                                              con(osd)->get_features());
    for (auto& o : ops) m->ops.push_back(std::move(o));
    m->set_mtime(vesk::real_clock::now());
    con(osd)->send_message2(m);
  }
  boost::intrusive_ptr<MOSDOpReply> reply(std::uint64_t tid) {
    boost::intrusive_ptr<MOSDOpReply> r;
    col->wait([&] {
      for (auto& m : col->replies) {
        if (m->get_tid() == tid) r = m;
      }
      return static_cast<bool>(r);
    });
    return r;
  }
  // Sends until answered: an OSD just marked up may not listen yet when the
  // client learns of it, so a refused or reset connection is opened again.
  boost::intrusive_ptr<MOSDOpReply> call_retrying(int osd, const std::string& name,
                                                  std::vector<OSDOp> (*make)(), std::uint64_t tid) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      cons.erase(osd);
      ConnectionRef c = con(osd);
      send(osd, name, make(), tid);
      boost::intrusive_ptr<MOSDOpReply> r;
      bool failed = false;
      col->wait([&] {
        for (auto& m : col->replies) {
          if (m->get_tid() == tid) r = m;
        }
        for (auto& x : col->resets) {
          if (x == c) failed = true;
        }
        return r || failed;
      });
      if (r) return r;
      if (!failed) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  bool has_reply(std::uint64_t tid) {
    std::scoped_lock l(col->lock);
    for (auto& m : col->replies) {
      if (m->get_tid() == tid) return true;
    }
    return false;
  }

  vesk::common::VeskContext* vct = nullptr;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::unique_ptr<Messenger> msgr;
  std::unique_ptr<MonClient> monc;
  std::unique_ptr<Collector> col;
  OSDMap map;
  std::int64_t pool = -1;
  std::map<int, ConnectionRef> cons;
};

}  // namespace vesk::test
