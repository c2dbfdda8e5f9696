#include "objclass/objclass.h"

#include <cerrno>

namespace vesk::objclass {

int class_registry::register_method(std::string_view cls, std::string_view name, unsigned flags,
                                    method_handler handler) {
  if (cls.empty() || name.empty() || !handler) return -EINVAL;
  auto c = classes.find(cls);
  if (c == classes.end()) c = classes.emplace(std::string(cls), decltype(c->second){}).first;
  auto [m, inserted] = c->second.try_emplace(std::string(name));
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
  try {
    return m->handler(ctx, in, out);
  } catch (const vesk::buffer::error&) {
    return -EINVAL;
  }
}

}  // namespace vesk::objclass
