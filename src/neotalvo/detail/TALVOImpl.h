// The bootstrap object: brings a client's messenger, monitor client, manager
// client and engine up in a fixed order, and takes them down again.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive_ptr.hpp>

#include "common/vesk_context.h"
#include "mgr/MgrClient.h"
#include "mon/MonClient.h"
#include "msg/Dispatcher.h"
#include "msg/Messenger.h"

class Objecter;

namespace neotalvo::detail {

class TALVO final : public Dispatcher {
 public:
  // Returns with the client up and authenticated. Throws std::system_error
  // when no monitor map can be built, std::bad_alloc when no messenger can be
  // made, and boost::system::system_error when the monitor client cannot
  // start or authenticate; whatever was started by then is shut down before
  // the exception leaves.
  TALVO(boost::asio::io_context& ioctx, boost::intrusive_ptr<vesk::common::VeskContext> vct);
  TALVO(const TALVO&) = delete;
  TALVO& operator=(const TALVO&) = delete;
  // Shuts down engine, manager client, monitor client and messenger (waiting
  // for its threads), then frees them.
  ~TALVO() override;

  // Consumes the cluster-map messages that reach the end of the dispatcher
  // list, after the engine has seen them.
  bool ms_dispatch(Message* m) override;
  void ms_handle_connect(Connection*) override {}
  bool ms_handle_reset(Connection*) override { return false; }
  void ms_handle_remote_reset(Connection*) override {}
  bool ms_handle_refused(Connection*) override { return false; }

  // The client's global id; -1 while the constructor runs.
  int get_instance_id() const {
    std::scoped_lock l(instance_lock);
    return instance_id;
  }

  boost::asio::io_context& ioctx;
  boost::intrusive_ptr<vesk::common::VeskContext> context;

 private:
  mutable std::mutex instance_lock;
  int instance_id = -1;  // guarded by instance_lock

 public:
  std::unique_ptr<Messenger> messenger;
  MonClient monitor_client;
  MgrClient manager_client;
  std::unique_ptr<Objecter> engine;

 private:
  // The shutdown sequence of the destructor; also run when the constructor
  // fails, so that no messenger thread is left dispatching to members that
  // are about to be destroyed.
  void shutdown() noexcept;
};

}  // namespace neotalvo::detail
