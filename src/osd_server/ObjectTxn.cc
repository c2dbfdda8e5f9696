#include "osd_server/ObjectTxn.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vesk::osd_server {

namespace {

// Returns a map the caller may change: the shared one copied when someone
// else still holds it.
AttrMap& writable(std::shared_ptr<const AttrMap>& m) {
  if (!m) {
    m = std::make_shared<const AttrMap>();
  } else if (m.use_count() > 1) {
    m = std::make_shared<const AttrMap>(*m);
  }
  return const_cast<AttrMap&>(*m);
}

// Returns the first key after start_after that could start with prefix.
AttrMap::const_iterator listing_start(const AttrMap& m, std::string_view start_after,
                                      std::string_view prefix) {
  if (prefix > start_after) return m.lower_bound(prefix);
  return m.upper_bound(start_after);
}

// The region holes are made of: never written, so that it stays the kernel's
// zero page however much of it is shared, and read-only, so that a write into
// a shared segment faults instead of changing every hole.
constexpr unsigned kHoleRegion = 64u << 20;

const vesk::buffer::ptr& hole_region() {
  static const vesk::buffer::ptr region = [] {
    void* p = ::mmap(nullptr, kHoleRegion, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED) return vesk::buffer::ptr();
    return vesk::buffer::create_static(kHoleRegion, static_cast<char*>(p));
  }();
  return region;
}

}  // namespace

void append_hole(vesk::buffer::list& bl, std::uint64_t len) {
  const auto& region = hole_region();
  if (region.length() == 0) {
    // Without the region (no address space for it), plain zeros.
    while (len > 0) {
      const auto n = static_cast<unsigned>(std::min<std::uint64_t>(len, 1u << 20));
      bl.append_zero(n);
      len -= n;
    }
    return;
  }
  while (len > 0) {
    const auto n = static_cast<unsigned>(std::min<std::uint64_t>(len, kHoleRegion));
    bl.append(region, 0, n);
    len -= n;
  }
}

bool is_hole(const vesk::buffer::ptr& p) noexcept {
  const auto& region = hole_region();
  return region.length() != 0 && p.raw_c_str() == region.raw_c_str();
}

int ObjectTxn::stat(std::uint64_t* size, std::uint64_t* mtime_ns) const {
  if (!s_.exists) return -ENOENT;
  if (size) *size = s_.data.length();
  if (mtime_ns) *mtime_ns = s_.mtime_ns;
  return 0;
}

int ObjectTxn::read(std::uint64_t off, std::uint64_t len, vesk::buffer::list& out) const {
  if (!s_.exists) return -ENOENT;
  const std::uint64_t size = s_.data.length();
  if (off >= size) return 0;
  std::uint64_t n = size - off;
  if (len != 0 && len < n) n = len;
  vesk::buffer::list part;
  part.substr_of(s_.data, static_cast<unsigned>(off), static_cast<unsigned>(n));
  out.claim_append(part);
  return static_cast<int>(n);
}

int ObjectTxn::create(bool exclusive) {
  if (s_.exists) return exclusive ? -EEXIST : 0;
  touch();
  return 0;
}

int ObjectTxn::remove() {
  if (!s_.exists) return -ENOENT;
  const std::uint64_t uv = s_.user_version;
  swap_omap(nullptr);
  s_ = ObjectState{};
  s_.user_version = uv;
  modified_ = true;
  return 0;
}

ObjectTxn::Savepoint ObjectTxn::save() const {
  Savepoint sp{s_, modified_, undo_.size()};
  // Held here, the omap would count as shared and be copied by the next change.
  sp.state.omap.reset();
  return sp;
}

void ObjectTxn::restore(Savepoint&& sp) {
  undo_to(sp.undo_pos);
  auto omap = std::move(s_.omap);
  s_ = std::move(sp.state);
  s_.omap = std::move(omap);
  modified_ = sp.modified;
}

void ObjectTxn::replace(ObjectState st) {
  swap_omap(std::move(st.omap));
  auto omap = std::move(s_.omap);
  s_ = std::move(st);
  s_.omap = std::move(omap);
  modified_ = true;
}

void ObjectTxn::swap_omap(std::shared_ptr<const AttrMap> m) {
  OmapUndo u;
  u.whole_map = true;
  u.map = std::exchange(s_.omap, std::move(m));
  undo_.push_back(std::move(u));
}

AttrMap& ObjectTxn::omap_for_write() {
  if (!s_.omap) {
    swap_omap(std::make_shared<const AttrMap>());
  } else if (s_.omap.use_count() > 1) {
    swap_omap(std::make_shared<const AttrMap>(*s_.omap));
  }
  // Held by this state alone: nobody else sees the change.
  return const_cast<AttrMap&>(*s_.omap);
}

void ObjectTxn::omap_put(AttrMap& m, const std::string& k, const vesk::buffer::list& v) {
  OmapUndo u;
  u.key = k;
  auto it = m.find(k);
  if (it != m.end()) {
    s_.omap_charge -= k.size() + it->second.length();
    u.value = std::exchange(it->second, v);
  } else {
    m.emplace_hint(it, k, v);
  }
  s_.omap_charge += k.size() + v.length();
  undo_.push_back(std::move(u));
}

void ObjectTxn::omap_put(AttrMap& m, std::string&& k, vesk::buffer::list&& v) {
  OmapUndo u;
  const std::uint64_t charge = k.size() + v.length();
  // Keys that come in ascending order past the last one (a log's entries)
  // go to the end without a search.
  auto it = !m.empty() && m.rbegin()->first < k ? m.end() : m.lower_bound(k);
  if (it != m.end() && it->first == k) {
    s_.omap_charge -= k.size() + it->second.length();
    u.value = std::exchange(it->second, std::move(v));
    u.key = std::move(k);
  } else {
    u.key = k;
    m.emplace_hint(it, std::move(k), std::move(v));
  }
  s_.omap_charge += charge;
  undo_.push_back(std::move(u));
}

void ObjectTxn::omap_erase(AttrMap& m, AttrMap::iterator it) {
  s_.omap_charge -= it->first.size() + it->second.length();
  auto node = m.extract(it);
  OmapUndo u;
  u.key = std::move(node.key());
  u.value = std::move(node.mapped());
  undo_.push_back(std::move(u));
}

void ObjectTxn::undo_to(std::size_t pos) {
  while (undo_.size() > pos) {
    OmapUndo& u = undo_.back();
    if (u.whole_map) {
      s_.omap = std::move(u.map);
    } else {
      // A key change was logged against a map this state alone held, and the
      // whole-map entries after it have been taken back already.
      auto& m = const_cast<AttrMap&>(*s_.omap);
      if (u.value) {
        m.insert_or_assign(std::move(u.key), std::move(*u.value));
      } else {
        m.erase(u.key);
      }
    }
    undo_.pop_back();
  }
}

void ObjectTxn::compact() {
  if (s_.data.get_num_buffers() <= 64) return;
  // Gathers each run of data segments into one and each run of holes into
  // as few hole segments as they need.
  vesk::buffer::list n, run;
  std::uint64_t hole = 0;
  auto flush_run = [&] {
    run.rebuild();
    n.claim_append(run);
  };
  for (const auto& p : s_.data.buffers()) {
    if (is_hole(p)) {
      if (!run.empty()) flush_run();
      hole += p.length();
    } else {
      if (hole) append_hole(n, std::exchange(hole, 0));
      run.push_back(p);
    }
  }
  if (!run.empty()) flush_run();
  if (hole) append_hole(n, hole);
  s_.data.swap(n);
}

int ObjectTxn::write(std::uint64_t off, const vesk::buffer::list& bl) {
  if (!fits(off, bl.length())) return -EFBIG;
  const std::uint64_t size = s_.data.length();
  const std::uint64_t end = off + bl.length();
  vesk::buffer::list n;
  if (off <= size) {
    n.substr_of(s_.data, 0, static_cast<unsigned>(off));
  } else {
    n = s_.data;
    append_hole(n, off - size);
  }
  n.append(bl);
  if (end < size) {
    vesk::buffer::list tail;
    tail.substr_of(s_.data, static_cast<unsigned>(end), static_cast<unsigned>(size - end));
    n.claim_append(tail);
  }
  s_.data.swap(n);
  touch();
  compact();
  return 0;
}

int ObjectTxn::write_full(const vesk::buffer::list& bl) {
  if (!fits(0, bl.length())) return -EFBIG;
  s_.data = bl;
  touch();
  compact();
  return 0;
}

int ObjectTxn::append(const vesk::buffer::list& bl) { return write(s_.data.length(), bl); }

int ObjectTxn::truncate(std::uint64_t size) {
  if (!fits(size, 0)) return -EFBIG;
  if (!s_.exists) return 0;
  const std::uint64_t cur = s_.data.length();
  if (size < cur) {
    vesk::buffer::list n;
    n.substr_of(s_.data, 0, static_cast<unsigned>(size));
    s_.data.swap(n);
  } else if (size > cur) {
    append_hole(s_.data, size - cur);
  }
  touch();
  return 0;
}

int ObjectTxn::zero(std::uint64_t off, std::uint64_t len) {
  if (!fits(off, len)) return -EFBIG;
  if (!s_.exists) return 0;
  const std::uint64_t size = s_.data.length();
  if (off >= size || len == 0) return 0;
  const std::uint64_t n = std::min(len, size - off);
  vesk::buffer::list z;
  append_hole(z, n);
  return write(off, z);
}

int ObjectTxn::getxattr(std::string_view name, vesk::buffer::list& out) const {
  if (!s_.exists) return -ENOENT;
  if (!s_.xattrs) return -ENODATA;
  auto it = s_.xattrs->find(name);
  if (it == s_.xattrs->end()) return -ENODATA;
  out.append(it->second);
  return static_cast<int>(it->second.length());
}

int ObjectTxn::getxattrs(AttrMap& out) const {
  if (!s_.exists) return -ENOENT;
  if (s_.xattrs) out = *s_.xattrs;
  else out.clear();
  return 0;
}

int ObjectTxn::setxattr(std::string_view name, const vesk::buffer::list& value) {
  if (name.size() > limits_.max_attr_name_len) return -ENAMETOOLONG;
  writable(s_.xattrs).insert_or_assign(std::string(name), value);
  touch();
  return 0;
}

int ObjectTxn::rmxattr(std::string_view name) {
  if (!s_.exists) return -ENOENT;
  if (s_.xattrs && s_.xattrs->contains(name)) {
    auto& m = writable(s_.xattrs);
    m.erase(m.find(name));
  }
  modified_ = true;
  return 0;
}

int ObjectTxn::omap_get_header(vesk::buffer::list& out) const {
  if (!s_.exists) return -ENOENT;
  out.append(s_.omap_header);
  return 0;
}

int ObjectTxn::omap_get_keys(std::string_view start_after, std::uint64_t max,
                             std::set<std::string>& out, bool* more) const {
  if (!s_.exists) return -ENOENT;
  out.clear();
  if (more) *more = false;
  if (!s_.omap) return 0;
  max = std::min(max, limits_.max_omap_entries_per_request);
  for (auto it = listing_start(*s_.omap, start_after, {}); it != s_.omap->end(); ++it) {
    if (out.size() >= max) {
      if (more) *more = true;
      break;
    }
    out.emplace_hint(out.end(), it->first);
  }
  return 0;
}

int ObjectTxn::omap_get_vals(std::string_view start_after, std::string_view prefix,
                             std::uint64_t max, AttrMap& out, bool* more,
                             bool capped) const {
  if (!s_.exists) return -ENOENT;
  out.clear();
  if (more) *more = false;
  if (!s_.omap) return 0;
  if (capped) max = std::min(max, limits_.max_omap_entries_per_request);
  for (auto it = listing_start(*s_.omap, start_after, prefix); it != s_.omap->end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    if (out.size() >= max) {
      if (more) *more = true;
      break;
    }
    out.emplace_hint(out.end(), it->first, it->second);
  }
  return 0;
}

int ObjectTxn::omap_get_vals_by_keys(const std::set<std::string>& keys, AttrMap& out) const {
  if (!s_.exists) return -ENOENT;
  out.clear();
  if (!s_.omap) return 0;
  for (const auto& k : keys) {
    if (auto it = s_.omap->find(k); it != s_.omap->end()) {
      out.emplace_hint(out.end(), k, it->second);
    }
  }
  return 0;
}

int ObjectTxn::omap_set_header(const vesk::buffer::list& bl) {
  s_.omap_header = bl;
  touch();
  return 0;
}

int ObjectTxn::omap_set(const AttrMap& vals) {
  if (!vals.empty()) {
    auto& m = omap_for_write();
    for (const auto& [k, v] : vals) omap_put(m, k, v);
  }
  touch();
  return 0;
}

int ObjectTxn::omap_set(std::vector<std::pair<std::string, vesk::buffer::list>>& vals) {
  if (!vals.empty()) {
    auto& m = omap_for_write();
    // Grown once for the batch, and still geometrically over many batches.
    if (const std::size_t want = undo_.size() + vals.size(); want > undo_.capacity()) {
      undo_.reserve(std::max(want, 2 * undo_.capacity()));
    }
    for (auto& [k, v] : vals) omap_put(m, std::move(k), std::move(v));
  }
  touch();
  return 0;
}

int ObjectTxn::omap_rm_keys(const std::set<std::string>& keys) {
  if (!s_.exists) return -ENOENT;
  if (s_.omap) {
    const bool any = std::any_of(keys.begin(), keys.end(),
                                 [this](const std::string& k) { return s_.omap->contains(k); });
    if (any) {
      auto& m = omap_for_write();
      for (const auto& k : keys) {
        if (auto it = m.find(k); it != m.end()) omap_erase(m, it);
      }
    }
  }
  modified_ = true;
  return 0;
}

int ObjectTxn::omap_clear() {
  if (!s_.exists) return -ENOENT;
  if (s_.omap) swap_omap(nullptr);
  s_.omap_charge = 0;
  s_.omap_header.clear();
  modified_ = true;
  return 0;
}

int ObjectTxn::omap_remove_range(std::string_view first, std::string_view last) {
  if (!s_.exists) return -ENOENT;
  if (s_.omap && first < last) {
    auto lo = s_.omap->lower_bound(first);
    if (lo != s_.omap->end() && lo->first < last) {
      auto& m = omap_for_write();
      for (auto it = m.lower_bound(first); it != m.end() && it->first < last;) {
        omap_erase(m, it++);
      }
    }
  }
  modified_ = true;
  return 0;
}

}  // namespace vesk::osd_server
