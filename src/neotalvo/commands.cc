// Administrative commands to an OSD, or to a placement group's primary.
#include <boost/system/errc.hpp>

#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "osdc/Objecter.h"

namespace neotalvo {

namespace {

// The engine's completion: runs on the engine's io_context and hands the
// answer to the caller's completion.
std::unique_ptr<Objecter::CommandCompletion> engine_completion(
    Objecter* engine, std::unique_ptr<TALVO::CommandComp> c) {
  return Objecter::CommandCompletion::make(
      engine->ioc.get_executor(),
      [c = std::move(c)](boost::system::error_code ec, std::string s,
                         vesk::buffer::list b) mutable {
        TALVO::CommandComp::dispatch(std::move(c), ec, std::move(s), std::move(b));
      });
}

}  // namespace

void TALVO::osd_command(int osd, std::vector<std::string> cmd, vesk::buffer::list in,
                        std::unique_ptr<CommandComp> c) {
  if (osd < 0) {
    // Nothing is sent for it: the caller learns of the bad id as of any
    // other failure, through its completion.
    cmd.clear();
    in.clear();
    CommandComp::post(std::move(c),
                      boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                      std::string(), vesk::buffer::list());
    return;
  }
  Objecter* engine = impl->engine;
  auto done = engine_completion(engine, std::move(c));
  engine->osd_command(osd, std::move(cmd), std::move(in), nullptr, std::move(done));
}

void TALVO::pg_command(PG pg, std::vector<std::string> cmd, vesk::buffer::list in,
                       std::unique_ptr<CommandComp> c) {
  Objecter* engine = impl->engine;
  auto done = engine_completion(engine, std::move(c));
  engine->pg_command(pg_t(pg.seed, static_cast<std::uint64_t>(pg.pool)), std::move(cmd),
                     std::move(in), nullptr, std::move(done));
}

}  // namespace neotalvo
