/*
 * Keeps a two-level table of methods, by class name and then method name, and runs them against a
 * method_context. Methods are registered first; call then looks one up through find and turns
 * decoding failures into error codes. The omap helpers are built on omap_get_vals and
 * omap_set_vals, so a context's own storage code does the work.
 */
#include "objclass/objclass.h"

#include <cerrno>

namespace vesk::objclass {

int method_context::omap_visit_vals(std::string_view start_after, std::uint64_t max_return,
                                    const omap_visitor& fn, bool* more) {
  std::map<std::string, vesk::buffer::list> vals;
  // The whole batch is fetched before the first visit, so on an error fn is not called at all.
  if (int r = omap_get_vals(start_after, max_return, &vals, more); r < 0) return r;
  for (const auto& [k, v] : vals) fn(k, v);
  return 0;
}

int method_context::omap_take_vals(omap_entries& vals) {
  std::map<std::string, vesk::buffer::list> m;
  // Keys and values are moved out, leaving the caller's entries spent. When a key occurs twice,
  // the later entry wins.
  for (auto& [k, v] : vals) m.insert_or_assign(std::move(k), std::move(v));
  return omap_set_vals(m);
}

bool method_context::omap_has_room(std::uint64_t, std::uint64_t) { return true; }

int class_registry::register_method(std::string_view cls, std::string_view name, unsigned flags,
                                    method_handler handler) {
  if (cls.empty() || name.empty() || !handler) return -EINVAL;
  auto c = classes.find(cls);
  if (c == classes.end()) c = classes.emplace(std::string(cls), decltype(c->second){}).first;
  auto [m, inserted] = c->second.try_emplace(std::string(name));
  // A second registration under the same name leaves the first one's flags and handler in place.
  if (!inserted) return -EEXIST;
  m->second.flags = flags;
  m->second.handler = std::move(handler);
  return 0;
}

const method* class_registry::find(std::string_view cls, std::string_view name) const {
  auto c = classes.find(cls);
  if (c == classes.end()) return nullptr;
  auto m = c->second.find(name);
  return m == c->second.end() ? nullptr : &m->second;
}

int class_registry::call(method_context& ctx, std::string_view cls, std::string_view name,
                         const vesk::buffer::list& in, vesk::buffer::list& out) const {
  const method* m = find(cls, name);
  if (!m) return -EOPNOTSUPP;
  // Handlers may decode their input without catching: a buffer error becomes -EINVAL here, while
  // other exceptions pass through to the caller.
  try {
    return m->handler(ctx, in, out);
  } catch (const vesk::buffer::error&) {
    return -EINVAL;
  }
}

}  // namespace vesk::objclass
