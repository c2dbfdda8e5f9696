/*
 * Maps byte ranges of a striped file to ranges of the objects holding them and back, and joins the
 * data read from those objects in buffer order. The mapping functions share one arithmetic, kept
 * in geometry, which is built only after the layout has been checked. For a read, file_to_extents
 * yields object extents that remember where their bytes belong in the caller's buffer; those
 * buffer extents are then handed, with the data, to StripedReadResult. It files each piece under
 * its buffer offset, so results may be added in any order, and an assemble_result call then joins
 * the pieces and clears them.
 */
#include "osdc/Striper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/system/system_error.hpp>

#include "common/dout.h"
#include "include/vesk_assert.h"

#undef dout_subsys
#define dout_subsys vesk_subsys_striper
#undef dout_prefix
#define dout_prefix *_dout << "striper "

// The context serves only the log; callers without one (tests, tools) pass
// null and get no lines.
#define sdout(vct, v) \
  if (!(vct)) {       \
  } else              \
    ldout(vct, v)

namespace {

using pair_vector = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A zero in any of these would be a division by zero further on.
void check_layout(const file_layout_t& l) {
  if (l.stripe_unit == 0 || l.stripe_count == 0 || l.object_size == 0) {
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
        "striping layout with a zero stripe unit, stripe count or object size");
  }
}

// How a layout deals a file out: blocks of `block` bytes go
// to the `count` objects of a set in turn, `per_object` rounds of them, before
// the next set begins. With one object per set the block is the whole object;
// otherwise it is the stripe unit, and an object holds only the whole units
// that fit in its size. Requires a checked layout whose object size is not
// smaller than its stripe unit.
struct geometry {
  // With a stripe unit of 4, 3 objects per set and an object size of 10, block is 4 and per_object
  // is 10 / 4 = 2, so an object holds 8 bytes and its last 2 stay unused.
  explicit geometry(const file_layout_t& l)
      : block(l.stripe_count == 1 ? l.object_size : l.stripe_unit),
        count(l.stripe_count),
        per_object(l.object_size / block) {}

  // The bytes one object holds.
  std::uint64_t object_bytes() const { return per_object * block; }

  // The file offset of byte off of object objectno.
  std::uint64_t file_offset(std::uint64_t objectno, std::uint64_t off) const {
    // Inverse of the arithmetic in file_to_extents, meant for off below object_bytes(). With block
    // 4, count 3 and per_object 2, byte 5 of object 4 is in set 1 at position 1; its stripe is 5 /
    // 4 + 1 * 2 = 3, its block 3 * 3 + 1 = 10, and its file offset 10 * 4 + 1 = 41.
    const std::uint64_t objectsetno = objectno / count;
    const std::uint64_t stripepos = objectno % count;
    const std::uint64_t stripeno = off / block + objectsetno * per_object;
    const std::uint64_t blockno = stripeno * count + stripepos;
    return blockno * block + off % block;
  }

  // The declaration order matters: members are initialized in this order, and per_object is
  // computed from block. The 64-bit types keep the products above from being cut to the 32 bits of
  // the layout fields.
  std::uint64_t block;
  std::uint64_t count;
  std::uint64_t per_object;
};

// Writes the pairs as one flat list, so (0,3) and (22,2) come out as [0,3,22,2]. It is a template
// because extents come both as std::vector and as small_vector.
template <typename Extents>
void print_extents(std::ostream& out, const Extents& v) {
  out << "[";
  bool first = true;
  for (const auto& [o, l] : v) {
    if (!first) out << ",";
    first = false;
    out << o << "," << l;
  }
  out << "]";
}

template <typename Map>
void print_map(std::ostream& out, const Map& m) {
  out << "{";
  bool first = true;
  for (const auto& [o, l] : m) {
    if (!first) out << ",";
    first = false;
    out << o << "=" << l;
  }
  out << "}";
}

// Holds a reference and formats only when streamed, so a log line that is skipped builds no text.
// The map must outlive the printer, which is why it is used within a single log statement.
template <typename Map>
struct map_printer {
  const Map& m;
  friend std::ostream& operator<<(std::ostream& out, const map_printer& p) {
    print_map(out, p.m);
    return out;
  }
};
template <typename Extents>
struct extents_printer {
  const Extents& v;
  friend std::ostream& operator<<(std::ostream& out, const extents_printer& p) {
    print_extents(out, p.v);
    return out;
  }
};
template <typename M>
map_printer<M> pmap(const M& m) {
  return {m};
}
template <typename E>
extents_printer<E> pext(const E& e) {
  return {e};
}

}  // namespace

namespace striper {

std::ostream& operator<<(std::ostream& out, const LightweightObjectExtent& e) {
  out << "extent(" << e.objectno << " " << e.offset << "~" << e.length << " -> ";
  print_extents(out, e.buffer_extents);
  return out << ")";
}

}  // namespace striper

std::ostream& operator<<(std::ostream& out, const ObjectExtent& e) {
  out << "extent(" << e.object.name << " (" << e.objectno << ") in @" << e.locator.pool << " "
      << e.offset << "~" << e.length << " -> ";
  print_extents(out, e.buffer_extents);
  return out << ")";
}

// ---- mapping ----------------------------------------------------------------

void Striper::file_to_extents(vesk::common::VeskContext* vct, const char* object_format,
                              const file_layout_t* layout, std::uint64_t offset,
                              std::uint64_t len, std::uint64_t trunc_size,
                              std::map<object_t, std::vector<ObjectExtent>>& object_extents,
                              std::uint64_t buffer_offset) {
  // The unnamed extents are worked out first in a local list, so a layout that is rejected leaves
  // object_extents as it was. Merging happens only inside that list: entries the caller already
  // had are neither extended nor joined.
  striper::LightweightObjectExtents lw;
  file_to_extents(vct, layout, offset, len, trunc_size, buffer_offset, &lw);
  // A 64-bit number needs at most 22 digits even in octal, so 32 spare bytes cover a plain
  // conversion and the terminator. A wide field width in the format could ask for more; snprintf
  // then cuts the name at the buffer's size.
  const std::size_t size = std::strlen(object_format) + 32;
  auto buf = std::make_unique<char[]>(size);
  for (const auto& e : lw) {
    // The cast matches the unsigned long long that the format expects, since uint64_t is a
    // different type on some platforms and variadic arguments are not converted.
    std::snprintf(buf.get(), size, object_format, static_cast<unsigned long long>(e.objectno));
    object_t oid(std::string(buf.get()));
    // An object already in the map keeps its extents, and the new one goes after them.
    auto& v = object_extents[oid];
    auto& ex = v.emplace_back(oid, e.objectno, e.offset, e.length, e.truncate_size);
    ex.locator.pool = layout->pool_id;
    ex.locator.name_space = layout->pool_namespace;
    ex.buffer_extents.assign(e.buffer_extents.begin(), e.buffer_extents.end());
  }
}

// Same steps as the map form, but the extents go to the end of one flat list, ordered by object
// number among themselves and not against entries that were there before.
void Striper::file_to_extents(vesk::common::VeskContext* vct, const char* object_format,
                              const file_layout_t* layout, std::uint64_t offset,
                              std::uint64_t len, std::uint64_t trunc_size,
                              std::vector<ObjectExtent>& object_extents,
                              std::uint64_t buffer_offset) {
  striper::LightweightObjectExtents lw;
  file_to_extents(vct, layout, offset, len, trunc_size, buffer_offset, &lw);
  object_extents.reserve(object_extents.size() + lw.size());
  const std::size_t size = std::strlen(object_format) + 32;
  auto buf = std::make_unique<char[]>(size);
  for (const auto& e : lw) {
    std::snprintf(buf.get(), size, object_format, static_cast<unsigned long long>(e.objectno));
    auto& ex = object_extents.emplace_back(object_t(std::string(buf.get())), e.objectno, e.offset,
                                           e.length, e.truncate_size);
    ex.locator.pool = layout->pool_id;
    ex.locator.name_space = layout->pool_namespace;
    ex.buffer_extents.assign(e.buffer_extents.begin(), e.buffer_extents.end());
  }
}

void Striper::file_to_extents(vesk::common::VeskContext* vct, const file_layout_t* layout,
                              std::uint64_t offset, std::uint64_t len, std::uint64_t trunc_size,
                              std::uint64_t buffer_offset,
                              striper::LightweightObjectExtents* object_extents) {
  sdout(vct, 10) << "file_to_extents " << offset << "~" << len << dendl;
  vesk_assert(len > 0);
  // The range's last byte must be addressable: past it, offsets would wrap
  // to the start of the file.
  vesk_assert(len - 1 <= std::numeric_limits<std::uint64_t>::max() - offset);
  check_layout(*layout);

  std::uint64_t su = layout->stripe_unit;
  const std::uint64_t stripe_count = layout->stripe_count;
  const std::uint64_t object_size = layout->object_size;
  // Otherwise no whole unit would fit in an object, stripes_per_object could be 0, and the
  // division that finds the object set would fail.
  vesk_assert(object_size >= su);
  if (stripe_count == 1) {
    sdout(vct, 20) << " sc is one, reset su to os" << dendl;
  }
  const geometry g(*layout);
  // From here on su is the block that is dealt out, which for one object per set is the whole
  // object and not the stripe unit.
  su = g.block;
  const std::uint64_t stripes_per_object = g.per_object;
  sdout(vct, 20) << " su " << su << " sc " << stripe_count << " os " << object_size
                 << " stripes_per_object " << stripes_per_object << dendl;

  std::uint64_t cur = offset;
  std::uint64_t left = len;
  // Each pass handles the part of the range inside one block. With block 4, 3 objects per set and
  // 2 blocks per object, the range 6~10 gives object 1 2~2, object 2 0~4 and object 0 4~4, with
  // buffer extents 0~2, 2~4 and 6~4. The list ends up ordered by object number, 0, 1, 2, and not
  // by file offset.
  while (left > 0) {
    const std::uint64_t blockno = cur / su;
    const std::uint64_t stripeno = blockno / stripe_count;
    const std::uint64_t stripepos = blockno % stripe_count;
    const std::uint64_t objectsetno = stripeno / stripes_per_object;
    const std::uint64_t objectno = objectsetno * stripe_count + stripepos;
    const std::uint64_t block_start = (stripeno % stripes_per_object) * su;
    const std::uint64_t block_off = cur % su;
    const std::uint64_t x_offset = block_start + block_off;
    const std::uint64_t x_len = std::min(left, su - block_off);

    sdout(vct, 20) << " off " << cur << " blockno " << blockno << " stripeno " << stripeno
                   << " stripepos " << stripepos << " objectsetno " << objectsetno
                   << " objectno " << objectno << " block_start " << block_start
                   << " block_off " << block_off << " " << x_offset << "~" << x_len << dendl;

    // Finds the first extent of a higher object number. The entry before it is therefore the last
    // one of this object, if there is one, and inserting here keeps the list ordered.
    auto it = std::upper_bound(
        object_extents->begin(), object_extents->end(), objectno,
        [](std::uint64_t ono, const striper::LightweightObjectExtent& e) { return ono < e.objectno; });
    striper::LightweightObjectExtent* ex = nullptr;
    if (it != object_extents->begin()) {
      auto prev = std::prev(it);
      // Blocks that are a whole stripe apart in the file lie side by side in their object: with
      // the numbers above, file blocks 0 and 3 are bytes 0~4 and 4~4 of object 0 and become one
      // extent 0~8. An extent left by an earlier call joins only if it ends exactly where this
      // piece starts.
      if (prev->objectno == objectno && prev->offset + prev->length == x_offset) {
        sdout(vct, 20) << " adding in to " << *prev << dendl;
        prev->length += x_len;
        ex = &*prev;
      }
    }
    if (!ex) {
      // The insertion can move the elements, so the pointer is taken from the returned iterator.
      // The truncate size is computed once here and stays as it is when later pieces extend the
      // extent.
      auto ins = object_extents->emplace(
          it, objectno, x_offset, x_len, object_truncate_size(vct, layout, objectno, trunc_size));
      ex = &*ins;
      sdout(vct, 20) << " added new " << *ex << dendl;
    }
    // Added for a merged piece too: what is contiguous in the object is scattered in the buffer,
    // between the blocks of the other objects. The order of these entries follows the object's
    // bytes, which is what lets add_partial_result deal the data out from the front.
    ex->buffer_extents.emplace_back(cur - offset + buffer_offset, x_len);
    sdout(vct, 15) << "file_to_extents  " << *ex << dendl;

    // The loop is driven by left and not by cur, because cur wraps to 0 when the range ends at the
    // last addressable byte; left is 0 by then.
    left -= x_len;
    cur += x_len;
  }
}

void Striper::extent_to_file(vesk::common::VeskContext* vct, file_layout_t* layout,
                             std::uint64_t objectno, std::uint64_t off, std::uint64_t len,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) {
  sdout(vct, 10) << "extent_to_file " << objectno << " " << off << "~" << len << dendl;
  check_layout(*layout);
  const std::uint64_t su = layout->stripe_unit;
  const std::uint64_t object_size = layout->object_size;
  vesk_assert(object_size >= su);
  const geometry g(*layout);
  sdout(vct, 20) << " stripes_per_object " << g.per_object << dendl;

  // Pieces end at stripe unit boundaries of the object, also where one
  // object per set makes them adjacent in the file.
  std::uint64_t off_in_block = off % su;
  // A hint, not a bound. With a unit of 4, off 3 and len 6 give pieces of 1, 4 and 1, one more
  // than the 2 reserved, and the vector then grows by itself.
  extents.reserve(extents.size() + len / su + 1);
  while (len > 0) {
    const std::uint64_t extent_off = g.file_offset(objectno, off);
    // Only the first piece can start inside a unit, so off_in_block is 0 after it. With a unit of
    // 4 and 3 objects per set, bytes 2~4 of object 1 give file ranges 6~2 and 16~2. A len of 0
    // adds nothing.
    const std::uint64_t extent_len = std::min(len, su - off_in_block);
    extents.emplace_back(extent_off, extent_len);
    sdout(vct, 20) << " object " << off << "~" << extent_len << " -> file " << extent_off << "~"
                   << extent_len << dendl;
    off += extent_len;
    len -= extent_len;
    off_in_block = 0;
  }
}

std::uint64_t Striper::get_file_offset(vesk::common::VeskContext* vct,
                                       const file_layout_t* layout, std::uint64_t objectno,
                                       std::uint64_t off) {
  sdout(vct, 10) << "get_file_offset " << objectno << " " << off << dendl;
  check_layout(*layout);
  const std::uint64_t su = layout->stripe_unit;
  const std::uint64_t object_size = layout->object_size;
  vesk_assert(object_size >= su);
  const geometry g(*layout);
  sdout(vct, 20) << " stripes_per_object " << g.per_object << dendl;
  return g.file_offset(objectno, off);
}

std::uint64_t Striper::object_truncate_size(vesk::common::VeskContext* vct,
                                            const file_layout_t* layout, std::uint64_t objectno,
                                            std::uint64_t trunc_size) {
  std::uint64_t obj_trunc_size;
  // These two values are passed through before the layout is looked at, so with them even a layout
  // full of zeros does not throw.
  if (trunc_size == 0 || trunc_size == std::uint64_t(-1)) {
    obj_trunc_size = trunc_size;
  } else {
    check_layout(*layout);
    const std::uint64_t su = layout->stripe_unit;
    const std::uint64_t object_size = layout->object_size;
    vesk_assert(object_size >= su);
    // Counted in the blocks that file_to_extents puts the bytes in.
    const geometry g(*layout);
    const std::uint64_t objectsetno = objectno / g.count;
    // The set holding the byte at trunc_size, which is the first byte cut off. A cut exactly at
    // the end of a set thus counts as the next set, whose objects all come out as 0 while the
    // earlier ones are full.
    const std::uint64_t trunc_objectsetno = trunc_size / g.object_bytes() / g.count;
    if (objectsetno > trunc_objectsetno) {
      obj_trunc_size = 0;
    } else if (objectsetno < trunc_objectsetno) {
      // A full object counts the bytes it can hold, not object_size, which may include an unused
      // tail.
      obj_trunc_size = g.object_bytes();
    } else {
      // The cut falls in this set: objects before the one it hits have one block more than those
      // after it. With block 4, 3 objects per set and 2 blocks per object, a trunc_size of 18 is
      // in block 4, stripe 1, position 1, so objects 0, 1 and 2 get 8, 4 + 2 = 6 and 4 bytes, 18
      // in all.
      const std::uint64_t trunc_blockno = trunc_size / g.block;
      const std::uint64_t trunc_stripeno = trunc_blockno / g.count;
      const std::uint64_t trunc_stripepos = trunc_blockno % g.count;
      const std::uint64_t trunc_objectno = trunc_objectsetno * g.count + trunc_stripepos;
      const std::uint64_t whole_blocks = trunc_stripeno % g.per_object;
      if (objectno < trunc_objectno) {
        obj_trunc_size = (whole_blocks + 1) * g.block;
      } else if (objectno > trunc_objectno) {
        obj_trunc_size = whole_blocks * g.block;
      } else {
        obj_trunc_size = whole_blocks * g.block + trunc_size % g.block;
      }
    }
  }
  sdout(vct, 20) << "object_truncate_size " << objectno << " " << trunc_size << "->"
                 << obj_trunc_size << dendl;
  return obj_trunc_size;
}

std::uint64_t Striper::get_num_objects(const file_layout_t& layout, std::uint64_t size) {
  check_layout(layout);
  const std::uint64_t su = layout.stripe_unit;
  const std::uint64_t object_size = layout.object_size;
  // An object smaller than one unit would hold nothing.
  vesk_assert(object_size >= su);
  const geometry g(layout);
  // The bytes of one full object set. Both factors fit in 32 bits, so the product does not
  // overflow.
  const std::uint64_t period = g.count * g.object_bytes();
  // Written so that a size near 2^64 does not wrap.
  const std::uint64_t num_periods = size / period + (size % period ? 1 : 0);
  const std::uint64_t remainder_bytes = size % period;
  std::uint64_t remainder_objs = 0;
  // Once a last set holds a full stripe, each of its objects has data; below that, the untouched
  // ones are taken off. With block 4, 3 objects per set and 24 bytes per set, a size of 30 gives 2
  // sets and a remainder of 6, which fills 2 blocks, so the result is 2 * 3 - 1 = 5. A size of 0
  // gives 0.
  if (remainder_bytes > 0 && remainder_bytes < g.count * g.block) {
    remainder_objs = g.count - ((remainder_bytes + g.block - 1) / g.block);
  }
  return num_periods * g.count - remainder_objs;
}

// ---- reassembly ---------------------------------------------------------------

void Striper::StripedReadResult::add_partial_result(vesk::common::VeskContext* vct,
                                                    vesk::buffer::list& bl,
                                                    const extent_vector& buffer_extents) {
  sdout(vct, 10) << "add_partial_result(" << this << ") " << bl.length() << " to "
                 << pext(buffer_extents) << dendl;
  for (const auto& [off, len] : buffer_extents) {
    // The entry is made even when bl has run out, so the piece keeps its target length and
    // assembly knows how much is missing. Each buffer offset should be added once: a repeat
    // replaces the length but still adds to total_intended_len.
    auto& r = pieces[off];
    const std::uint64_t actual = std::min<std::uint64_t>(bl.length(), len);
    if (actual > 0) bl.splice(0, static_cast<unsigned>(actual), &r.first);
    r.second = len;
    total_intended_len += len;
  }
}

void Striper::StripedReadResult::add_partial_result(vesk::common::VeskContext* vct,
                                                    vesk::buffer::list&& bl,
                                                    const striper::BufferExtents& buffer_extents) {
  sdout(vct, 10) << "add_partial_result(" << this << ") " << bl.length() << " to "
                 << pext(buffer_extents) << dendl;
  for (const auto& [off, len] : buffer_extents) {
    auto& r = pieces[off];
    // A single extent needs no dealing out, so the list is moved into the piece, after being cut
    // to size. With several extents each takes its share from the front, as in the other form.
    if (buffer_extents.size() == 1) {
      // The piece never holds more than its place: a longer list is cut.
      if (bl.length() > len) bl.splice(static_cast<unsigned>(len), bl.length() - static_cast<unsigned>(len));
      r.first = std::move(bl);
      bl.clear();
    } else {
      const std::uint64_t actual = std::min<std::uint64_t>(bl.length(), len);
      if (actual > 0) bl.splice(0, static_cast<unsigned>(actual), &r.first);
    }
    r.second = len;
    total_intended_len += len;
  }
}

// Steps through two sequences at once: the regions in object offsets, with *bl_off as the current
// position, and the buffer extents. Regions must ascend without overlap, and none with data may
// end before the starting *bl_off. With *bl_off 100, regions 100~3 and 106~2 and buffer extents
// 0~4 and 20~4, the pieces are 0~3 with data, 3~1 and 20~2 without, and 22~2 with data.
template <typename Map, typename Extents>
void Striper::StripedReadResult::add_sparse(vesk::common::VeskContext* vct,
                                            vesk::buffer::list& bl, const Map& bl_map,
                                            std::uint64_t* bl_off, const Extents& buffer_extents) {
  auto s = bl_map.cbegin();
  for (const auto& be : buffer_extents) {
    std::uint64_t tofs = be.first;
    std::uint64_t tlen = be.second;
    sdout(vct, 30) << " be " << tofs << "~" << tlen << dendl;
    while (tlen > 0) {
      sdout(vct, 20) << "  t " << tofs << "~" << tlen << " bl has " << bl.length() << " off "
                     << *bl_off << dendl;
      // No region is left, so the rest of this extent becomes one piece without data. The break
      // leaves only the inner loop, and the extents that follow end up here as well.
      if (s == bl_map.end()) {
        sdout(vct, 20) << "  s at end" << dendl;
        auto& r = pieces[tofs];
        r.second = tlen;
        total_intended_len += tlen;
        break;
      }
      sdout(vct, 30) << "  s " << s->first << "~" << s->second << dendl;
      // An empty region has no bytes in bl. If it were kept, one lying inside a hole would split
      // that hole into two pieces.
      if (s->second == 0) {
        sdout(vct, 30) << "  s len 0, skipping" << dendl;
        ++s;
        continue;
      }
      // A hole before the region becomes a piece with a length and no data, and nothing is taken
      // from bl. It is limited to the current extent; since s stays put, the next extent picks up
      // the rest of the hole.
      if (s->first > *bl_off) {
        const std::uint64_t gap = std::min<std::uint64_t>(s->first - *bl_off, tlen);
        sdout(vct, 20) << "  s gap " << gap << ", skipping" << dendl;
        auto& r = pieces[tofs];
        r.second = gap;
        total_intended_len += gap;
        *bl_off += gap;
        tofs += gap;
        tlen -= gap;
        // The extent can end inside the hole, with the region still ahead of *bl_off; going on
        // would trip the assertion below.
        if (tlen == 0) break;
      }
      vesk_assert(s->first <= *bl_off);
      // Counted from *bl_off and not from the region's start, because an earlier buffer extent may
      // already have used up the front of the region.
      const std::uint64_t left = (s->first + s->second) - *bl_off;
      const std::uint64_t actual = std::min(left, tlen);
      if (actual > 0) {
        sdout(vct, 20) << "  s has " << actual << ", copying" << dendl;
        auto& r = pieces[tofs];
        // A data list shorter than its regions leaves the rest without data.
        const std::uint64_t have = std::min<std::uint64_t>(actual, bl.length());
        if (have > 0) bl.splice(0, static_cast<unsigned>(have), &r.first);
        r.second = actual;
        total_intended_len += actual;
        *bl_off += actual;
        tofs += actual;
        tlen -= actual;
      }
      // Move on only when the region is used up. Otherwise the extent ended first, and the next
      // one continues in the same region at *bl_off.
      if (actual == left) {
        sdout(vct, 30) << "  s advancing" << dendl;
        ++s;
      }
    }
  }
}

void Striper::StripedReadResult::add_partial_sparse_result(
    vesk::common::VeskContext* vct, vesk::buffer::list& bl,
    const std::map<std::uint64_t, std::uint64_t>& bl_map, std::uint64_t bl_off,
    const extent_vector& buffer_extents) {
  sdout(vct, 10) << "add_partial_sparse_result(" << this << ") " << bl.length() << " covering "
                 << pmap(bl_map) << " (offset " << bl_off << ")"
                 << " to " << pext(buffer_extents) << dendl;
  // Without a map the data is taken as dense, from the front of bl. The walk in add_sparse would
  // find no regions and record each extent as missing, leaving the data unused.
  if (bl_map.empty()) {
    add_partial_result(vct, bl, buffer_extents);
    return;
  }
  add_sparse(vct, bl, bl_map, &bl_off, buffer_extents);
}

void Striper::StripedReadResult::add_partial_sparse_result(
    vesk::common::VeskContext* vct, vesk::buffer::list&& bl, const extent_vector& bl_map,
    std::uint64_t bl_off, const striper::BufferExtents& buffer_extents) {
  sdout(vct, 10) << "add_partial_sparse_result(" << this << ") " << bl.length() << " covering "
                 << pext(bl_map) << " (offset " << bl_off << ")"
                 << " to " << pext(buffer_extents) << dendl;
  if (bl_map.empty()) {
    add_partial_result(vct, std::move(bl), buffer_extents);
    return;
  }
  add_sparse(vct, bl, bl_map, &bl_off, buffer_extents);
}

void Striper::StripedReadResult::assemble_result(vesk::common::VeskContext* vct, char* buffer,
                                                 std::size_t length) {
  vesk_assert(buffer && length == total_intended_len);
  // With no pieces there is no last element for the code below to read.
  if (pieces.empty()) return;
  // Works from the last piece back: curr is the place in buffer and end the offset where the next
  // lower piece must stop. Only distances from the end count, so the offsets need not start at 0:
  // pieces 10~4 and 14~6 with length 10 go to buffer + 4 and then buffer + 0.
  std::uint64_t curr = length;
  std::uint64_t end = pieces.rbegin()->first + pieces.rbegin()->second.second;
  for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
    sdout(vct, 20) << "assemble_result(" << this << ") " << p->first << "~" << p->second.second
                   << " " << p->second.first.length() << " bytes" << dendl;
    // A gap or an overlap between neighbouring pieces stops here, since it would put the lower
    // pieces in the wrong place.
    vesk_assert(p->first == end - p->second.second);
    end = p->first;
    const std::uint64_t len = p->second.second;
    vesk_assert(curr >= p->second.second);
    curr -= len;
    const std::uint64_t have = std::min<std::uint64_t>(p->second.first.length(), len);
    if (have > 0) p->second.first.copy(0, static_cast<unsigned>(have), buffer + curr);
    // A piece of length 6 with 2 bytes of data gets 4 zeros after them, so no byte of the caller's
    // buffer keeps its old content.
    if (have < len) std::memset(buffer + curr + have, 0, len - have);
  }
  pieces.clear();
  vesk_assert(curr == 0);
}

void Striper::StripedReadResult::assemble_result(vesk::common::VeskContext* vct,
                                                 vesk::buffer::list& bl, bool zero_tail) {
  sdout(vct, 10) << "assemble_result(" << this << ") zero_tail=" << (zero_tail ? 1 : 0) << dendl;
  // Zeros still owed. They are held back until more data follows, so what remains after the loop
  // is exactly the missing tail that zero_tail decides on. Only the lengths of the pieces count
  // here: a jump in offset from one piece to the next is not filled.
  std::uint64_t zeros = 0;
  for (auto& [off, piece] : pieces) {
    const std::uint64_t have = piece.first.length();
    if (have) {
      if (zeros) {
        bl.append_zero(static_cast<unsigned>(zeros));
        zeros = 0;
      }
      bl.claim_append(piece.first);
    }
    // The comparison keeps the unsigned subtraction from wrapping.
    if (piece.second > have) zeros += piece.second - have;
  }
  if (zero_tail && zeros) bl.append_zero(static_cast<unsigned>(zeros));
  pieces.clear();
}

void Striper::StripedReadResult::assemble_result(vesk::common::VeskContext* vct,
                                                 std::map<std::uint64_t, std::uint64_t>* extent_map,
                                                 vesk::buffer::list* bl) {
  sdout(vct, 10) << "assemble_result(" << this << ")" << dendl;
  for (auto& [off, piece] : pieces) {
    // Read before claim_append takes the bytes over. It is the length of the data and not the
    // target length, so a short piece is recorded as short. The offsets are those in the read's
    // buffer, not in bl: 3 bytes at 0 and 2 bytes at 22 give {0=3,22=2} and add 5 bytes to bl.
    const std::uint64_t len = piece.first.length();
    if (len == 0) continue;
    (*extent_map)[off] = len;
    bl->claim_append(piece.first);
  }
  pieces.clear();
}
