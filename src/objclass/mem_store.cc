/*
 * Runs object class methods against objects kept in a map, each call as a small transaction. exec
 * builds a context for one object, lets the registry run the method on it and then commits or
 * drops the result. Inside the context, reads go through view() and modifications through
 * change(), so a method sees its own earlier changes before the store does. Two members hold the
 * state: changed unset means the store's object counts, changed with a copy means pending
 * contents, and changed without a copy means a pending removal.
 */
#include "objclass/mem_store.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vesk::objclass {

using vesk::buffer::list;

int mem_store::exec(const class_registry& registry, std::string_view oid, std::string_view cls,
                    std::string_view method, const list& in, list* out) {
  mem_context ctx(*this, std::string(oid));
  list reply;
  int r = registry.call(ctx, cls, method, in, reply);
  // A failed method commits only if it asked to keep its changes. Its reply is dropped even then,
  // and *out stays as it was.
  if (r >= 0 || ctx.keeps_changes_on_error()) ctx.commit();
  if (r >= 0 && out) *out = std::move(reply);
  return r;
}

const mem_object* mem_context::view() const {
  if (changed) return copy ? &*copy : nullptr;
  auto i = store.objects.find(oid);
  return i == store.objects.end() ? nullptr : &i->second;
}

mem_object& mem_context::change() {
  // The store is consulted at the first change only. After remove() changed is already set, so a
  // later write starts from an empty object instead of bringing the old contents back.
  if (!changed) {
    changed = true;
    if (auto i = store.objects.find(oid); i != store.objects.end()) copy = i->second;
  }
  if (!copy) copy.emplace();
  copy->mtime = vesk::real_clock::now();
  return *copy;
}

void mem_context::commit() {
  if (!changed) return;
  if (copy) {
    store.objects.insert_or_assign(oid, std::move(*copy));
  } else {
    store.objects.erase(oid);
  }
  // Back to the unchanged state: copy still holds a moved-from object here, and a second commit()
  // must not store that.
  changed = false;
  copy.reset();
}

int mem_context::stat(std::uint64_t* size, vesk::real_clock::time_point* mtime) {
  const mem_object* o = view();
  if (!o) return -ENOENT;
  if (size) *size = o->data.length();
  if (mtime) *mtime = o->mtime;
  return 0;
}

int mem_context::create(bool exclusive) {
  // An existing object is left alone without exclusive, so its mtime does not move.
  if (view()) return exclusive ? -EEXIST : 0;
  change();
  return 0;
}

int mem_context::remove() {
  if (!view()) return -ENOENT;
  changed = true;
  copy.reset();
  return 0;
}

int mem_context::read(std::uint64_t off, std::uint64_t len, list* out) {
  const mem_object* o = view();
  if (!o) return -ENOENT;
  const std::uint64_t size = o->data.length();
  if (off >= size) return 0;
  std::uint64_t n = size - off;
  // A len of 0 means up to the end of the object. The next cap keeps the count within int, since
  // it is also the return value.
  if (len != 0) n = std::min(n, len);
  n = std::min<std::uint64_t>(n, std::numeric_limits<int>::max());
  list part;
  part.substr_of(o->data, static_cast<unsigned>(off), static_cast<unsigned>(n));
  out->claim_append(part);
  return static_cast<int>(n);
}

int mem_context::write(std::uint64_t off, const list& bl) {
  // The second test catches a sum that wraps: off = 2^64 - 1 with 2 bytes gives 1, which passes
  // the limit but is below off.
  if (off + bl.length() > std::numeric_limits<unsigned>::max() || off + bl.length() < off) {
    return -EFBIG;
  }
  mem_object& o = change();
  const unsigned size = o.data.length();
  const unsigned at = static_cast<unsigned>(off);
  if (at >= size) {
    o.data.append_zero(at - size);
    o.data.append(bl);
    return 0;
  }
  list out;
  out.substr_of(o.data, 0, at);
  out.append(bl);
  const unsigned end = at + bl.length();
  // Bytes behind the written range survive: with 10 bytes stored, writing 3 at offset 4 keeps 0 to
  // 3, replaces 4 to 6 and appends the tail of 10 - 7 = 3 bytes.
  if (end < size) {
    list tail;
    tail.substr_of(o.data, end, size - end);
    out.claim_append(tail);
  }
  o.data = std::move(out);
  return 0;
}

int mem_context::write_full(const list& bl) {
  change().data = bl;
  return 0;
}

int mem_context::truncate(std::uint64_t size) {
  if (size > std::numeric_limits<unsigned>::max()) return -EFBIG;
  mem_object& o = change();
  const unsigned cur = o.data.length();
  if (size < cur) {
    list keep;
    keep.substr_of(o.data, 0, static_cast<unsigned>(size));
    o.data = std::move(keep);
  } else {
    o.data.append_zero(static_cast<unsigned>(size) - cur);
  }
  return 0;
}

int mem_context::getxattr(std::string_view name, list* out) {
  const mem_object* o = view();
  if (!o) return -ENOENT;
  auto i = o->xattrs.find(name);
  if (i == o->xattrs.end()) return -ENODATA;
  out->append(i->second);
  return static_cast<int>(i->second.length());
}

int mem_context::setxattr(std::string_view name, const list& bl) {
  change().xattrs.insert_or_assign(std::string(name), bl);
  return 0;
}

int mem_context::omap_get_vals(std::string_view start_after, std::uint64_t max_return,
                               std::map<std::string, list>* out, bool* more) {
  const mem_object* o = view();
  if (!o) return -ENOENT;
  out->clear();
  // start_after itself is excluded, so a caller can page by passing the last key it received. With
  // max_return 0 nothing is returned, and *more tells whether any key follows.
  auto i = o->omap.upper_bound(start_after);
  for (; i != o->omap.end() && out->size() < max_return; ++i) {
    out->emplace_hint(out->end(), i->first, i->second);
  }
  if (more) *more = i != o->omap.end();
  return 0;
}

int mem_context::omap_set_vals(const std::map<std::string, list>& vals) {
  mem_object& o = change();
  for (const auto& [k, v] : vals) o.omap.insert_or_assign(k, v);
  return 0;
}

int mem_context::omap_remove_range(std::string_view first, std::string_view last) {
  if (!view()) return -ENOENT;
  // The range is half open: with keys a, b and c, removing from a to c leaves c. Reversed bounds
  // must stop here, as they could hand erase an iterator pair in the wrong order.
  if (first >= last) return 0;
  mem_object& o = change();
  o.omap.erase(o.omap.lower_bound(first), o.omap.lower_bound(last));
  return 0;
}

}  // namespace vesk::objclass
