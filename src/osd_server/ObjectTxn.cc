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

bool ObjectTxn::may_grow(std::uint64_t charge) const noexcept {
  if (!quota_) return true;
  const std::uint64_t used = quota_->used(), max = quota_->max();
  const std::uint64_t left = used < max ? max - used : 0;
  const std::uint64_t grown = s_.omap_charge > start_omap_charge_ ? s_.omap_charge - start_omap_charge_ : 0;
  const std::uint64_t room = left + start_charge_;
  return grown <= room && charge <= room - grown;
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
  // Logged first: a log that cannot grow leaves the map as it was.
  OmapUndo& u = undo_.emplace_back();
  u.map = std::exchange(s_.omap, std::move(m));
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

namespace {

// The value an entry keeps. One buffer of exactly its own bytes (the fifo
// class's entries are) is kept as it is; any other value gets a buffer of its
// own, since a few shared bytes would keep the whole request they came in
// alive for as long as the entry lives.
vesk::buffer::list owned_value(vesk::buffer::list&& v) {
  if (v.length() == 0 || (v.is_contiguous() && v.front().raw_length() == v.length())) {
    return std::move(v);
  }
  vesk::buffer::ptr copy;
  v.cbegin().copy_deep(v.length(), copy);
  vesk::buffer::list own;
  own.push_back(std::move(copy));
  return own;
}

}  // namespace

void ObjectTxn::omap_put(AttrMap& m, const std::string& k, const vesk::buffer::list& v) {
  omap_put(m, std::string(k), vesk::buffer::list(v));
}

void ObjectTxn::omap_put(AttrMap& m, std::string&& k, vesk::buffer::list&& v) {
  vesk::buffer::list own = owned_value(std::move(v));
  OmapUndo& u = undo_.emplace_back();
  // Keys that come in ascending order past the last one (a log's entries)
  // go to the end without a search.
  auto it = !m.empty() && m.rbegin()->first < k ? m.end() : m.lower_bound(k);
  if (it != m.end() && it->first == k) {
    s_.omap_charge -= omap_entry_charge(k.size(), it->second.length());
    u.what = OmapUndo::kind::changed;
    u.it = it;
    u.value = std::exchange(it->second, std::move(own));
  } else {
    try {
      it = m.emplace_hint(it, std::move(k), std::move(own));
    } catch (...) {
      undo_.pop_back();
      throw;
    }
    u.what = OmapUndo::kind::added;
    u.it = it;
  }
  s_.omap_charge += omap_entry_charge(it->first.size(), it->second.length());
}

void ObjectTxn::omap_erase(AttrMap& m, AttrMap::iterator it) {
  OmapUndo& u = undo_.emplace_back();
  s_.omap_charge -= omap_entry_charge(it->first.size(), it->second.length());
  u.what = OmapUndo::kind::removed;
  u.node = m.extract(it);
}

void ObjectTxn::undo_to(std::size_t pos) noexcept {
  while (undo_.size() > pos) {
    OmapUndo& u = undo_.back();
    // A key change was logged against a map this state alone held, and the
    // whole-map entries after it have been taken back already.
    switch (u.what) {
      case OmapUndo::kind::whole_map: s_.omap = std::move(u.map); break;
      case OmapUndo::kind::added: const_cast<AttrMap&>(*s_.omap).erase(u.it); break;
      case OmapUndo::kind::changed: u.it->second = std::move(u.value); break;
      case OmapUndo::kind::removed: const_cast<AttrMap&>(*s_.omap).insert(std::move(u.node)); break;
    }
    undo_.pop_back();
  }
}

void ObjectTxn::compact() {
  if (s_.data.get_num_buffers() <= 64) return;
  // Only neighbours that are small together are gathered, so that a write
  // copies at most what it wrote and the small pieces around it, whatever
  // the object's size: segments of at least merge_bytes stay as they are,
  // and neighbouring holes join (which copies nothing). A small hole between
  // small data becomes zeros; kept, one-byte writes two bytes apart would
  // make a segment of every byte. After a pass, neighbours that are both
  // small hold more than merge_bytes together, so that an object keeps a few
  // segments per merge_bytes at most.
  constexpr std::uint64_t merge_bytes = 64u << 10;
  vesk::buffer::list n;
  vesk::buffer::list run;    // small data, and the small holes between it
  std::uint64_t run_len = 0;
  std::uint64_t gap = 0;     // small holes after the run's last data
  std::uint64_t hole = 0;    // holes before whatever comes next in n
  auto flush_hole = [&] {
    if (hole) append_hole(n, std::exchange(hole, 0));
  };
  auto flush_run = [&] {
    if (run_len) {
      if (run.get_num_buffers() > 1) run.rebuild();
      n.claim_append(run);
      run_len = 0;
    }
    hole += std::exchange(gap, 0);
  };
  for (const auto& p : s_.data.buffers()) {
    const std::uint64_t len = p.length();
    if (is_hole(p)) {
      if (run_len == 0) {
        hole += len;
      } else if (len >= merge_bytes || run_len + gap + len > merge_bytes) {
        flush_run();
        hole += len;
      } else {
        gap += len;
      }
    } else if (len >= merge_bytes) {
      flush_run();
      flush_hole();
      n.push_back(p);
    } else {
      if (run_len && run_len + gap + len > merge_bytes) flush_run();
      if (run_len == 0) {
        flush_hole();
      } else if (gap) {
        append_hole(run, gap);
        run_len += std::exchange(gap, 0);
      }
      run.push_back(p);
      run_len += len;
    }
  }
  flush_run();
  flush_hole();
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
