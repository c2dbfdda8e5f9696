// The bootstrap object and the implementation that owns it.
#include "neotalvo/detail/TALVOImpl.h"

#include <new>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "common/error_code.h"
#include "messages/MOSDMap.h"
#include "msg/Policy.h"
#include "neotalvo/detail/Client.h"
#include "osdc/Objecter.h"

namespace neotalvo::detail {

namespace {

constexpr int osd_map_message_type = 41;
// Tickets the client wants from the monitors: monitor, OSD and manager.
constexpr std::uint32_t wanted_keys = 0x15;
// Bit of the monitors' required features that says a manager is mandatory.
constexpr std::uint64_t mon_feature_mgr_required = 2;

}  // namespace

TALVO::TALVO(boost::asio::io_context& ioctx, boost::intrusive_ptr<vesk::common::VeskContext> vct)
    : Dispatcher(vct.get()),
      ioctx(ioctx),
      context(std::move(vct)),
      monitor_client(context.get(), ioctx),
      manager_client(context.get(), nullptr, &monitor_client.monmap) {
  try {
    if (int r = monitor_client.build_initial_monmap(); r < 0) {
      throw std::system_error(vesk::to_error_code(r));
    }
    messenger.reset(Messenger::create_client_messenger(context.get(), "talvoclient"));
    if (!messenger) throw std::bad_alloc();
    messenger->set_default_policy(vesk::msgr::Policy{true, false, false, false, true, nullptr,
                                                     nullptr, 0x3f01cfb9fffdffffULL, 0x1000});

    engine = std::make_unique<Objecter>(context.get(), messenger.get(), &monitor_client, ioctx);
    engine->keep_balanced_budget = true;
    monitor_client.set_messenger(messenger.get());
    manager_client.set_messenger(messenger.get());
    engine->init();

    messenger->add_dispatcher_head(&manager_client);
    messenger->add_dispatcher_tail(engine.get());
    // Behind the engine, which lets every map through: this object takes
    // them, from the first map on. Added later, a map that arrived before it
    // (the engine asks for one as soon as it starts) had no taker and was
    // logged as unhandled.
    messenger->add_dispatcher_tail(this);
    messenger->start();

    monitor_client.set_want_keys(wanted_keys);
    if (int r = monitor_client.init(); r != 0) {
      throw boost::system::system_error(vesk::to_error_code(r));
    }
    if (int r = monitor_client.authenticate(context->_conf.get_val<double>("client_mount_timeout"));
        r != 0) {
      throw boost::system::system_error(vesk::to_error_code(r));
    }

    std::uint64_t gid;
    {
      std::scoped_lock l(monitor_client.monc_lock);
      gid = monitor_client.get_global_id();
    }
    messenger->set_myname(entity_name_t::CLIENT(static_cast<std::int64_t>(gid)));

    std::uint64_t required;
    {
      std::scoped_lock l(monitor_client.monc_lock);
      required = monitor_client.monmap.get_required_features();
    }
    manager_client.set_mgr_optional(!(required & mon_feature_mgr_required));

    {
      std::scoped_lock l(monitor_client.monc_lock);
      monitor_client.sub.want("mgrmap", 0, 0);
    }
    {
      std::scoped_lock l(monitor_client.monc_lock);
      monitor_client._renew_subs();
    }
    manager_client.init();

    engine->client_inc.exchange(0);
    engine->start(nullptr);

    {
      std::scoped_lock il(instance_lock);
      std::uint64_t id;
      {
        std::scoped_lock l(monitor_client.monc_lock);
        id = monitor_client.get_global_id();
      }
      instance_id = static_cast<int>(id);
    }
  } catch (...) {
    // Once the messenger runs, its threads may still dispatch to the members
    // the unwinding is about to destroy: stop everything first.
    shutdown();
    throw;
  }
}

TALVO::~TALVO() { shutdown(); }

void TALVO::shutdown() noexcept {
  if (engine && engine->initialized) engine->shutdown();
  manager_client.shutdown();
  monitor_client.shutdown();
  if (messenger) {
    messenger->shutdown();
    messenger->wait();
  }
}

bool TALVO::ms_dispatch(Message* m) {
  if (m->get_type() == osd_map_message_type) {
    m->put();
    return true;
  }
  return false;
}

NeoClient::NeoClient(std::unique_ptr<TALVO> b)
    : Client(b->ioctx, b->context, b->monitor_client, b->engine.get()), bootstrap(std::move(b)) {}

NeoClient::~NeoClient() { bootstrap.reset(); }

int NeoClient::get_instance_id() const { return bootstrap->get_instance_id(); }

}  // namespace neotalvo::detail
