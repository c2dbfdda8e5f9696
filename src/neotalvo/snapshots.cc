// Pool and self-managed snapshots: monitor requests of the engine, with the
// caller's completion dispatched from the handle's executor.
#include <memory>
#include <string_view>

#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "osdc/Objecter.h"

namespace neotalvo {

namespace {

// The monitors' reply data of a snapshot request means nothing to the caller.
auto forward_snap_op(std::unique_ptr<TALVO::SimpleOpComp> c) {
  // The handler owns the caller's completion, and mutable lets it move that pointer out at
  // dispatch. Afterwards the capture is null, so one handler can deliver one result only. The
  // error code is passed on unchanged, success included.
  return [c = std::move(c)](boost::system::error_code ec, vesk::buffer::list) mutable {
    TALVO::SimpleOpComp::dispatch(std::move(c), ec);
  };
}

}  // namespace

void TALVO::create_pool_snap(std::int64_t pool, std::string_view snap_name,
                             std::unique_ptr<SimpleOpComp> c) {
  impl->engine->create_pool_snap(
      pool, snap_name,
      Objecter::PoolOpCompletion::make(get_executor(), forward_snap_op(std::move(c))));
}

void TALVO::delete_pool_snap(std::int64_t pool, std::string_view snap_name,
                             std::unique_ptr<SimpleOpComp> c) {
  impl->engine->delete_pool_snap(
      pool, snap_name,
      Objecter::PoolOpCompletion::make(get_executor(), forward_snap_op(std::move(c))));
}

void TALVO::allocate_selfmanaged_snap(std::int64_t pool, std::unique_ptr<SMSnapComp> c) {
  impl->engine->allocate_selfmanaged_snap(
      pool, Objecter::SnapCompletion::make(
                get_executor(), [c = std::move(c)](boost::system::error_code ec,
                                                   snapid_t snap) mutable {
                  // The id counts only on success: on an error the caller gets the code together
                  // with 0, not whatever value came in snap.
                  SMSnapComp::dispatch(std::move(c), ec, ec ? 0 : snap.val);
                }));
}

void TALVO::delete_selfmanaged_snap(std::int64_t pool, std::uint64_t snap,
                                    std::unique_ptr<SimpleOpComp> c) {
  // The plain 64-bit id is wrapped into snapid_t again, the reverse of the unwrapping in
  // allocate_selfmanaged_snap, so an id delivered there can be passed here as it is.
  impl->engine->delete_selfmanaged_snap(
      pool, snapid_t(snap),
      Objecter::PoolOpCompletion::make(get_executor(), forward_snap_op(std::move(c))));
}

}  // namespace neotalvo
