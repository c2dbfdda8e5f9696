// The client handle: building it, executing operations, pools.
#include "neotalvo/TALVO.h"

#include <cerrno>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/system_error.hpp>

#include "common/config.h"
#include "common/dout.h"
#include "common/error_code.h"
#include "common/vesk_context.h"
#include "log/Log.h"
#include "mon/MonClient.h"
#include "neotalvo/detail/Client.h"
#include "neotalvo/detail/TALVOImpl.h"
#include "osdc/Objecter.h"

namespace neotalvo {

namespace {

// Pool type whose appends must be aligned, and the pool flag that lifts it.
constexpr std::uint8_t pool_type_erasure = 3;
// This is a mask and not a bit number: flags of 0x5 contain it, flags of 0x3 do not.
constexpr std::uint64_t pool_flag_ec_overwrites = 0x4;

}  // namespace

// ---- the handle ----

TALVO::TALVO() = default;
TALVO::TALVO(std::unique_ptr<detail::Client> impl) : impl(std::move(impl)) {}
TALVO::TALVO(TALVO&& rhs) noexcept : impl(std::move(rhs.impl)) {}
TALVO& TALVO::operator=(TALVO&& rhs) noexcept {
  if (this == &rhs) return *this;  // else the handle would destroy its own client
  // The old client is parked and destroyed last, so the handle already holds its new client while
  // the old one shuts down. rhs is left without an implementation.
  std::unique_ptr<detail::Client> old = std::move(impl);
  impl = std::move(rhs.impl);
  old.reset();
  return *this;
}
// Defaulted here and not in the header, where detail::Client is only declared: unique_ptr needs
// the complete type to delete it.
TALVO::~TALVO() = default;

// Like the other accessors, this dereferences impl unchecked, so the handle must hold a client.
// The token forms in the header make their completions on this executor.
TALVO::executor_type TALVO::get_executor() const { return impl->ioctx.get_executor(); }

boost::asio::io_context& TALVO::get_io_context() { return impl->ioctx; }

// Returns a copy made while the lock is still held, so the caller needs no lock to use it.
uuid_d TALVO::get_fsid() const {
  // Messenger threads update the monitor map.
  std::scoped_lock l(impl->monitor_client.monc_lock);
  return impl->monitor_client.monmap.fsid;
}

std::int64_t TALVO::instance_id() const { return impl->get_instance_id(); }

// The pointer is borrowed; no reference is added for the caller.
vesk::common::VeskContext* TALVO::vct() { return impl->context.get(); }

// Builds the client on an already configured context and leaves the wait for the first map to
// finish_build. Failures caught here are posted, not dispatched, because c must not run inside
// this call.
void TALVO::make_with_vct(vesk::common::VeskContext* vct, boost::asio::io_context& ioctx,
                          std::unique_ptr<BuildComp> c) {
  std::unique_ptr<detail::TALVO> bootstrap;
  // Two handlers are needed because boost::system::system_error does not derive from
  // std::system_error.
  try {
    // This intrusive_ptr adds a reference of its own, so the caller keeps the one it holds and may
    // drop it after the call.
    bootstrap = std::make_unique<detail::TALVO>(ioctx, boost::intrusive_ptr(vct));
  } catch (const boost::system::system_error& e) {
    BuildComp::post(std::move(c), e.code(), TALVO{});
    return;
  } catch (const std::system_error& e) {
    // A monitor map that cannot be built is a configuration error like any
    // other; the caller's completion must not be lost over it.
    BuildComp::post(std::move(c), boost::system::error_code(e.code()), TALVO{});
    return;
  }
  detail::finish_build(std::make_unique<detail::NeoClient>(std::move(bootstrap)), std::move(c));
}

// Completes c once the engine has a map. Until then the continuation owns both c and the client,
// so whoever stores the continuation keeps the engine alive.
void detail::finish_build(std::unique_ptr<NeoClient> client,
                          std::unique_ptr<neotalvo::TALVO::BuildComp> c) {
  // Fetched before client is moved into the continuation. The move transfers ownership only, so
  // the pointer still fits afterwards.
  Objecter* engine = client->engine;

  auto cont = [c = std::move(c), client = std::move(client)](boost::system::error_code ec) mutable {
    // An error handed to the continuation is the caller's to see; the
    // client it would have been given is shut down here.
    if (ec) {
      neotalvo::TALVO::BuildComp::dispatch(std::move(c), ec, neotalvo::TALVO{});
    } else {
      neotalvo::TALVO::BuildComp::dispatch(std::move(c), ec, neotalvo::TALVO(std::move(client)));
    }
  };

  // Held from the epoch test to the insertion below, so that no other holder of the lock can
  // install the first map in between and leave the new entry waiting.
  std::unique_lock l(engine->rwlock);
  if (engine->get_osdmap_read_unlocked()->get_epoch() != 0) {
    // Unlock before posting: the continuation runs on another thread and may give the client to a
    // caller who destroys it at once, and the engine's rwlock must not be held then.
    l.unlock();
    boost::asio::post(boost::asio::system_executor(),
                      [cont = std::move(cont)]() mutable { cont(boost::system::error_code{}); });
  } else {
    engine->waiting_for_map[0].emplace_back(
        Objecter::OpCompletion::make(engine->ioc.get_executor(), std::move(cont)),
        boost::system::error_code{});
  }
}

// ---- the builder ----

TALVO::Builder& TALVO::Builder::set_conf_files(std::string_view f) {
  conf_file_list = std::string(f);
  return *this;
}

TALVO::Builder& TALVO::Builder::add_conf_file(std::string_view f) {
  // With "a" in the list, adding "b" gives "a, b"; without a list the name is stored alone, with
  // no separator in front.
  if (conf_file_list) {
    *conf_file_list += ", ";
    *conf_file_list += f;
  } else {
    conf_file_list = std::string(f);
  }
  return *this;
}

TALVO::Builder& TALVO::Builder::set_cluster(std::string_view c) {
  cluster_name = std::string(c);
  return *this;
}

TALVO::Builder& TALVO::Builder::set_entity_name(std::string_view n) {
  entity_name = std::string(n);
  return *this;
}

TALVO::Builder& TALVO::Builder::set_skip_default_conf(bool skip) {
  skip_default_conf = skip;
  return *this;
}

TALVO::Builder& TALVO::Builder::set_skip_mon_conf(bool skip) {
  skip_mon_conf = skip;
  return *this;
}

TALVO::Builder& TALVO::Builder::set_setting(std::string key, std::string value) {
  // Duplicate keys are kept, so build applies each of them in turn.
  settings.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Sets up a fresh context step by step: files, environment, settings, then the monitors'
// configuration. The first checked step that fails posts its error with an empty handle and ends
// the build. The builder itself is not changed, so it can build again.
void TALVO::Builder::build(boost::asio::io_context& ioctx, std::unique_ptr<BuildComp> c) const {
  VeskInitParameters params(CODE_ENVIRONMENT_LIBRARY);
  params.name.set(VESK_ENTITY_TYPE_CLIENT, entity_name ? *entity_name : "admin");
  int flags = 0;
  if (skip_default_conf) flags |= VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE;
  if (skip_mon_conf) flags |= VESK_INIT_FLAG_NO_MON_CONFIG;

  // Passing false adopts the reference that common_preinit returns; adding another would keep the
  // context from ever being freed.
  boost::intrusive_ptr<vesk::common::VeskContext> vct(
      common_preinit(params, CODE_ENVIRONMENT_LIBRARY, flags), false);
  if (cluster_name) vct->_conf.set_cluster(*cluster_name);
  if (skip_mon_conf) vct->_conf.set_val("no_mon_config", "true");

  {
    std::ostringstream warnings;
    int r = vct->_conf.parse_config_files(conf_file_list ? conf_file_list->c_str() : nullptr,
                                          &warnings, flags);
    if (r < 0) {
      // The parser wrote which file failed and why; the error code alone
      // would not tell the user which one.
      std::string why = warnings.str();
      while (!why.empty() && why.back() == '\n') why.pop_back();
      lderr(vct.get()) << "unable to read the configuration: " << why << dendl;
      // The log is started only near the end of build, which this path never reaches, so the
      // message is flushed by hand.
      vct->_log->flush();
      BuildComp::post(std::move(c), vesk::to_error_code(r), TALVO{});
      return;
    }
  }
  vct->_conf.parse_env(vct->get_module_type(), "VESK_ARGS");

  for (const auto& [key, value] : settings) {
    std::ostringstream err;
    // A refused setting is reported as EINVAL, whatever negative code the setter gave. Settings
    // already applied vanish with the context.
    if (vct->_conf.set_val(key, value, &err) < 0) {
      BuildComp::post(std::move(c), vesk::to_error_code(-EINVAL), TALVO{});
      return;
    }
  }

  if (!skip_mon_conf) {
    // Declared outside the block so that the temporary monitor client is destroyed before the
    // result is examined and before the real client is created on the same ioctx. The fetch
    // returns its result directly, so build blocks for it.
    int r;
    {
      MonClient mc_bootstrap(vct.get(), ioctx);
      r = mc_bootstrap.get_monmap_and_config();
    }
    if (r < 0) {
      BuildComp::post(std::move(c), vesk::to_error_code(r), TALVO{});
      return;
    }
  }

  if (!vct->_log->is_started()) vct->_log->start();
  common_init_finish(vct.get());

  // make_with_vct takes its own reference, so the local one may end with this function.
  make_with_vct(vct.get(), ioctx, std::move(c));
}

// ---- execute ----

void TALVO::execute(const Object& o, const IOContext& ioc, ReadOp&& op, vesk::buffer::list* bl,
                    std::unique_ptr<SimpleOpComp> c, std::uint64_t* objver,
                    const TraceInfo* /*trace_info*/) {
  // Read before the call, because op.op is moved from in the same argument list and arguments have
  // no fixed order of evaluation.
  const int flags = op.op.flags;
  impl->engine->read(object_t(o.name), ioc.locator, std::move(op.op), ioc.read_snapshot, bl, flags,
                     std::move(c), objver);
  // A moved-from operation has no guaranteed content; clearing it leaves the caller an empty
  // builder.
  op.op.clear();
}

void TALVO::execute(const Object& o, const IOContext& ioc, WriteOp&& op,
                    std::unique_ptr<SimpleOpComp> c, std::uint64_t* objver,
                    const TraceInfo* /*trace_info*/) {
  const int flags = op.op.flags;
  // Without set_mtime the write is stamped now, at submission, and not when the OSD applies it.
  const auto mtime = op.mtime ? *op.mtime : vesk::real_clock::now();
  impl->engine->submit_write(object_t(o.name), ioc.locator, std::move(op.op), ioc.snap_context,
                             mtime, flags, std::move(c), objver);
  op.op.clear();
}

namespace {

// Builds the locator for the overloads that take a pool id. The views are copied into it, and an
// absent namespace or key leaves the locator's default.
object_locator_t pool_locator(std::int64_t pool, std::optional<std::string_view> ns,
                              std::optional<std::string_view> key) {
  object_locator_t l(pool);
  if (ns) l.name_space.assign(*ns);
  if (key) l.key.assign(*key);
  return l;
}

}  // namespace

void TALVO::execute(const Object& o, std::int64_t pool, ReadOp&& op, vesk::buffer::list* bl,
                    std::unique_ptr<SimpleOpComp> c, std::optional<std::string_view> ns,
                    std::optional<std::string_view> key, std::uint64_t* objver) {
  // The literal 0 takes the place of op.op.flags, which the IOContext overload passes here.
  impl->engine->read(object_t(o.name), pool_locator(pool, ns, key), std::move(op.op),
                     IOContext::head_snap, bl, 0, std::move(c), objver);
  op.op.clear();
}

void TALVO::execute(const Object& o, std::int64_t pool, WriteOp&& op,
                    std::unique_ptr<SimpleOpComp> c, std::optional<std::string_view> ns,
                    std::optional<std::string_view> key, std::uint64_t* objver) {
  const auto mtime = op.mtime ? *op.mtime : vesk::real_clock::now();
  impl->engine->submit_write(object_t(o.name), pool_locator(pool, ns, key), std::move(op.op),
                             SnapContext{}, mtime, 0, std::move(c), objver);
  op.op.clear();
}

// ---- pools ----

void TALVO::lookup_pool(std::string_view name, std::unique_ptr<LookupPoolComp> c) {
  Objecter* engine = impl->engine;
  const std::int64_t id =
      engine->with_osdmap([name](const OSDMap& m) { return m.lookup_pg_pool_name(name); });
  // Pool id 0 is valid; only a negative id means not found.
  if (id >= 0) {
    LookupPoolComp::post(std::move(c), boost::system::error_code{}, id);
    return;
  }
  // The pool may be newer than the local map: ask for the newest one, then
  // look again whatever the answer.
  // The answer runs on the caller's executor, possibly after the engine has
  // shut down and is gone: there is no map left to look in then.
  engine->wait_for_latest_map(Objecter::OpCompletion::make(
      engine->ioc.get_executor(),
      [name = std::string(name), c = std::move(c), engine,
       gate = engine->gate](boost::system::error_code) mutable {
        // The engine pointer may dangle by now, so the gate, captured by value, is asked first and
        // the pointer is used only while the pass is held.
        Objecter::GatePass pass(gate);
        if (!pass) {
          LookupPoolComp::dispatch(std::move(c), Objecter::shutdown_error(), std::int64_t{0});
          return;
        }
        const std::int64_t id =
            engine->with_osdmap([&name](const OSDMap& m) { return m.lookup_pg_pool_name(name); });
        // The engine is not touched after this, and the handler may run inline and even destroy
        // the handle, so the pass is given back first.
        pass.release();
        if (id < 0) {
          LookupPoolComp::dispatch(std::move(c), make_error_code(osdc_errc::pool_does_not_exist),
                                   std::int64_t{0});
        } else {
          LookupPoolComp::dispatch(std::move(c), boost::system::error_code{}, id);
        }
      }));
}

void TALVO::list_pools(std::unique_ptr<LSPoolsComp> c) {
  // Collected under the engine lock, handed on after it is released: a
  // handler that runs inline may call back into the engine.
  auto pools = impl->engine->with_osdmap([](const OSDMap& m) {
    std::vector<std::pair<std::int64_t, std::string>> v;
    v.reserve(m.get_pools().size());
    // Nothing sorts the result later: its order is the iteration order of the map's pools.
    for (const auto& [id, pool] : m.get_pools()) v.emplace_back(id, m.get_pool_name(id));
    return v;
  });
  LSPoolsComp::dispatch(std::move(c), std::move(pools));
}

// Gives the append alignment, or nothing when the pool has no such rule. The exception for an
// unknown pool passes through with_osdmap to the caller.
std::optional<std::uint64_t> TALVO::get_pool_alignment(std::int64_t pool_id) {
  return impl->engine->with_osdmap([pool_id](const OSDMap& m) -> std::optional<std::uint64_t> {
    const pg_pool_t* p = m.get_pg_pool(pool_id);
    if (!p) {
      throw boost::system::system_error(ENOENT, boost::system::system_category(),
                                        "Cannot find pool in OSDMap.");
    }
    // Type 3 with flags 0x1 yields the alignment; type 3 with flags 0x5 has the overwrite bit and
    // falls through to nullopt, as does every other type.
    if (p->type == pool_type_erasure && !(p->flags & pool_flag_ec_overwrites)) {
      return static_cast<std::uint64_t>(p->required_alignment());
    }
    return std::nullopt;
  });
}

namespace {

// The engine's pool requests complete with the monitors' reply data, which
// the API's callers do not want.
auto forward_pool_op(std::unique_ptr<TALVO::SimpleOpComp> c) {
  // Good for one call, since running it moves c out; the lambda is mutable for that reason.
  return [c = std::move(c)](boost::system::error_code ec, vesk::buffer::list) mutable {
    TALVO::SimpleOpComp::dispatch(std::move(c), ec);
  };
}

}  // namespace

void TALVO::create_pool(std::string_view name, std::optional<int> crush_rule,
                        std::unique_ptr<SimpleOpComp> c) {
  // An absent rule is passed on as -1, so an explicit rule 0 stays distinct from no choice.
  impl->engine->create_pool(
      name, Objecter::PoolOpCompletion::make(get_executor(), forward_pool_op(std::move(c))),
      crush_rule.value_or(-1));
}

// The name goes to the engine unresolved; there is no lookup in the local map here.
void TALVO::delete_pool(std::string_view name, std::unique_ptr<SimpleOpComp> c) {
  impl->engine->delete_pool(
      name, Objecter::PoolOpCompletion::make(get_executor(), forward_pool_op(std::move(c))));
}

void TALVO::delete_pool(std::int64_t pool, std::unique_ptr<SimpleOpComp> c) {
  impl->engine->delete_pool(
      pool, Objecter::PoolOpCompletion::make(get_executor(), forward_pool_op(std::move(c))));
}

void TALVO::wait_for_latest_osd_map(std::unique_ptr<SimpleOpComp> c) {
  // The completion already has the signature the engine expects, so it is passed on without a
  // wrapper.
  impl->engine->wait_for_latest_map(std::move(c));
}

}  // namespace neotalvo
