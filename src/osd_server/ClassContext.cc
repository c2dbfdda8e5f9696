#include "osd_server/ClassContext.h"

#include <cerrno>

namespace vesk::osd_server {

int TxnMethodContext::stat(std::uint64_t* size, vesk::real_clock::time_point* mtime) {
  std::uint64_t ns = 0;
  int r = txn_.stat(size, &ns);
  if (r == 0 && mtime) *mtime = vesk::real_clock::time_point(vesk::real_clock::duration(ns));
  return r;
}

int TxnMethodContext::read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out) {
  vesk::buffer::list scratch;
  return txn_.read(off, len, out ? *out : scratch);
}

int TxnMethodContext::truncate(std::uint64_t size) {
  // A class method's truncate brings the object into being, like its other
  // writes.
  if (!txn_.exists()) {
    if (int r = txn_.create(false); r < 0) return r;
  }
  return txn_.truncate(size);
}

int TxnMethodContext::getxattr(std::string_view name, vesk::buffer::list* out) {
  vesk::buffer::list scratch;
  return txn_.getxattr(name, out ? *out : scratch);
}

int TxnMethodContext::omap_get_vals(std::string_view start_after, std::uint64_t max_return,
                                    std::map<std::string, vesk::buffer::list>* out,
                                    bool* more) {
  AttrMap vals;
  // Methods run inside the OSD: their listings are not capped like a
  // client's.
  int r = txn_.omap_get_vals(start_after, {}, max_return, vals, more, false);
  if (r < 0) return r;
  if (out) {
    out->clear();
    for (auto& [k, v] : vals) out->emplace_hint(out->end(), k, std::move(v));
  }
  return r;
}

int TxnMethodContext::omap_visit_vals(std::string_view start_after, std::uint64_t max_return,
                                      const omap_visitor& fn, bool* more) {
  // The keys as the state holds them, uncapped as omap_get_vals has them;
  // the method cannot change the state while it looks.
  if (!txn_.exists()) return -ENOENT;
  if (more) *more = false;
  const auto& omap = txn_.state().omap;
  if (!omap) return 0;
  std::uint64_t n = 0;
  for (auto it = omap->upper_bound(start_after); it != omap->end(); ++it, ++n) {
    if (n >= max_return) {
      if (more) *more = true;
      break;
    }
    fn(it->first, it->second);
  }
  return 0;
}

int TxnMethodContext::omap_set_vals(const std::map<std::string, vesk::buffer::list>& vals) {
  AttrMap m(vals.begin(), vals.end());
  return txn_.omap_set(m);
}

ClassCallFn registry_dispatcher(const vesk::objclass::class_registry& registry) {
  return [&registry](ObjectTxn& txn, std::string_view cls, std::string_view method,
                     const vesk::buffer::list& in, vesk::buffer::list& out) {
    TxnMethodContext ctx(txn);
    return registry.call(ctx, cls, method, in, out);
  };
}

}  // namespace vesk::osd_server
