// What the client handle's operations reach through its implementation.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive_ptr.hpp>

#include "common/vesk_context.h"
#include "neotalvo/TALVO.h"

class MonClient;
class Objecter;

namespace neotalvo::detail {

class TALVO;

class Client {
 public:
  Client(boost::asio::io_context& ioctx, boost::intrusive_ptr<vesk::common::VeskContext> context,
         MonClient& monitor_client, Objecter* engine)
      : ioctx(ioctx), context(std::move(context)), monitor_client(monitor_client), engine(engine) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() = default;

  virtual int get_instance_id() const = 0;

  // Where the engine and the API run completions and timers.
  boost::asio::io_context& ioctx;
  boost::intrusive_ptr<vesk::common::VeskContext> context;
  MonClient& monitor_client;
  Objecter* engine;  // not owned through this pointer
};

// The implementation that owns its whole client stack through a bootstrap
// object. Destroying it shuts that stack down first, then drops the context.
class NeoClient final : public Client {
 public:
  explicit NeoClient(std::unique_ptr<TALVO> bootstrap);
  ~NeoClient() override;

  int get_instance_id() const override;

 private:
  std::unique_ptr<TALVO> bootstrap;
};

// The last step of building a handle: completes c with a handle over client
// once its engine holds a cluster map. With a map already there the
// continuation goes through the system executor; otherwise it waits in the
// engine's wait-for-map list. Either way c never runs inside this call.
void finish_build(std::unique_ptr<NeoClient> client,
                  std::unique_ptr<neotalvo::TALVO::BuildComp> c);

}  // namespace neotalvo::detail
