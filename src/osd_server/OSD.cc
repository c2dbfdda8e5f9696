#include "osd_server/OSD.h"

#include "cls/fifo/cls_fifo.h"
#include "cluster/monitor.h"
#include "common/vesk_context.h"
#include "osd_server/ClassContext.h"

namespace vesk::osd_server {

StoreLimits store_limits_from(vesk::common::VeskContext* vct) {
  StoreLimits l;
  const auto& c = vct->_conf;
  l.max_object_name_len =
      static_cast<std::uint32_t>(c.get_val<std::uint64_t>("osd_max_object_name_len"));
  l.max_namespace_len =
      static_cast<std::uint32_t>(c.get_val<std::uint64_t>("osd_max_object_namespace_len"));
  l.max_attr_name_len =
      static_cast<std::uint32_t>(c.get_val<std::uint64_t>("osd_max_attr_name_len"));
  l.max_object_size = c.get_val<std::uint64_t>("osd_max_object_size");
  l.max_omap_entries_per_request = c.get_val<std::uint64_t>("osd_max_omap_entries_per_request");
  return l;
}

OSD::OSD(vesk::common::VeskContext* vct, int id, std::shared_ptr<OSDShared> shared)
    : shared_(std::move(shared)),
      endpoint_(vct, id, shared_->store, vct->_conf.get_val<std::uint64_t>("osd_max_waiting_ops")) {}

OSD::~OSD() { shutdown(); }

int OSD::start(vesk::cluster::Monitor& mon) {
  if (int r = endpoint_.up(); r < 0) return r;
  mon.add_map_listener([this](std::uint32_t, const vesk::buffer::list& bl) { handle_map(bl); });
  return mon.osd_boot(endpoint_.id(), endpoint_.get_addrs());
}

void OSD::shutdown() {
  std::lock_guard l(lock);
  stopped_ = true;
  endpoint_.down();
}

void OSD::handle_map(const vesk::buffer::list& bl) {
  auto m = std::make_shared<OSDMap>();
  try {
    m->decode(bl);
  } catch (const vesk::buffer::error&) {
    return;
  }
  std::lock_guard l(lock);
  if (stopped_) return;
  pools_.update(*m, shared_->store);
  apply_osdmap(endpoint_, std::move(m));
}

void register_osd_service() {
  vesk::cluster::registered_osd_service_factory() =
      [shared = std::shared_ptr<OSDShared>()](
          vesk::common::VeskContext* vct, int id) mutable -> std::unique_ptr<vesk::cluster::OSDService> {
    if (!shared) {
      shared = std::make_shared<OSDShared>(store_limits_from(vct));
      talvo::cls::fifo::class_options opts;
      opts.max_list_entries =
          static_cast<std::uint32_t>(vct->_conf.get_val<std::uint64_t>("osd_fifo_max_list_entries"));
      talvo::cls::fifo::register_class(shared->classes, opts);
      shared->store.set_class_handler(registry_dispatcher(shared->classes));
    }
    return std::make_unique<OSD>(vct, id, shared);
  };
}

}  // namespace vesk::osd_server
