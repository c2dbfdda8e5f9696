// File-to-object striping: maps byte ranges of a striped file onto the
// objects that hold them and back, and reassembles the pieces read from
// those objects into the caller's buffer.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "include/buffer.h"
#include "include/object.h"
#include "osd/osd_types.h"

namespace vesk::common {
class VeskContext;
}

// How a file is cut into objects: blocks of stripe_unit bytes go round-robin
// to stripe_count objects; once each of them holds as many whole blocks as
// fit in object_size the next object set begins, and the bytes past the last
// whole block of an object stay unused. With a stripe_count of 1 the block is
// the whole object_size. A usable layout has all three nonzero and
// object_size not smaller than stripe_unit.
struct file_layout_t {
  std::uint32_t stripe_unit = 0;
  std::uint32_t stripe_count = 0;
  std::uint32_t object_size = 0;
  std::int64_t pool_id = -1;
  std::string pool_namespace;
};

namespace striper {

using BufferExtents = boost::container::small_vector<std::pair<std::uint64_t, std::uint64_t>, 4>;

// A piece of one object, without its name.
struct LightweightObjectExtent {
  LightweightObjectExtent() = default;
  LightweightObjectExtent(std::uint64_t objectno, std::uint64_t offset, std::uint64_t length,
                          std::uint64_t truncate_size)
      : objectno(objectno), offset(offset), length(length), truncate_size(truncate_size) {}

  std::uint64_t objectno = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t truncate_size = 0;
  // Where the extent's bytes sit in the caller's buffer, in order.
  BufferExtents buffer_extents;
};

using LightweightObjectExtents = boost::container::small_vector<LightweightObjectExtent, 4>;

// extent(objectno offset~length -> [off,len,off,len])
std::ostream& operator<<(std::ostream& out, const LightweightObjectExtent& e);

}  // namespace striper

// A piece of one named object.
struct ObjectExtent {
  object_t object;
  std::uint64_t objectno = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t truncate_size = 0;
  object_locator_t locator;  // pool -1 and hash -1 until set from a layout
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buffer_extents;

  ObjectExtent() = default;
  ObjectExtent(object_t o, std::uint64_t ono, std::uint64_t off, std::uint64_t len,
               std::uint64_t ts)
      : object(std::move(o)), objectno(ono), offset(off), length(len), truncate_size(ts) {}
};

std::ostream& operator<<(std::ostream& out, const ObjectExtent& e);

// Stateless: every member is static and may be called from any thread. A
// layout with a zero stripe unit, stripe count or object size makes the
// functions that divide by them throw boost::system::system_error with
// errc::invalid_argument (generic category) before anything is added to the
// caller's containers.
class Striper {
 public:
  Striper() = delete;

  // Appends the extents covering [offset, offset + len) of the file, named by
  // object_format (printf form taking the object number as unsigned long
  // long), with the layout's pool and namespace.
  static void file_to_extents(vesk::common::VeskContext* vct, const char* object_format,
                              const file_layout_t* layout, std::uint64_t offset,
                              std::uint64_t len, std::uint64_t trunc_size,
                              std::map<object_t, std::vector<ObjectExtent>>& extents,
                              std::uint64_t buffer_offset = 0);
  static void file_to_extents(vesk::common::VeskContext* vct, const char* object_format,
                              const file_layout_t* layout, std::uint64_t offset,
                              std::uint64_t len, std::uint64_t trunc_size,
                              std::vector<ObjectExtent>& extents,
                              std::uint64_t buffer_offset = 0);
  // Adds the pieces of [offset, offset + len) to object_extents, kept ordered
  // by object number; a piece that continues an extent of the same object
  // extends it. Requires len > 0 and offset + len <= 2^64 (the last byte of
  // the range addressable), in every form.
  static void file_to_extents(vesk::common::VeskContext* vct, const file_layout_t* layout,
                              std::uint64_t offset, std::uint64_t len, std::uint64_t trunc_size,
                              std::uint64_t buffer_offset,
                              striper::LightweightObjectExtents* object_extents);

  // Appends the file ranges that bytes [off, off + len) of object objectno
  // hold.
  static void extent_to_file(vesk::common::VeskContext* vct, file_layout_t* layout,
                             std::uint64_t objectno, std::uint64_t off, std::uint64_t len,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents);

  // The file offset of byte off of object objectno.
  static std::uint64_t get_file_offset(vesk::common::VeskContext* vct,
                                       const file_layout_t* layout, std::uint64_t objectno,
                                       std::uint64_t off);

  // The size object objectno has when the file is truncated to trunc_size;
  // 0 and all-ones come back unchanged.
  static std::uint64_t object_truncate_size(vesk::common::VeskContext* vct,
                                            const file_layout_t* layout, std::uint64_t objectno,
                                            std::uint64_t trunc_size);

  // How many objects hold data of a file of size bytes.
  static std::uint64_t get_num_objects(const file_layout_t& layout, std::uint64_t size);

  // Collects the results read for the extents of one striped read and puts
  // them together in buffer order. One thread at a time.
  class StripedReadResult {
   public:
    using extent_vector = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

    // Takes bytes from the front of bl for each buffer extent in turn; a
    // short bl leaves the rest of a piece without data.
    void add_partial_result(vesk::common::VeskContext* vct, vesk::buffer::list& bl,
                            const extent_vector& buffer_extents);
    // With one buffer extent the piece takes bl whole.
    void add_partial_result(vesk::common::VeskContext* vct, vesk::buffer::list&& bl,
                            const striper::BufferExtents& buffer_extents);
    // bl holds the data of the regions of bl_map (object offset -> length),
    // one after another, of a read that began at object offset bl_off.
    void add_partial_sparse_result(vesk::common::VeskContext* vct, vesk::buffer::list& bl,
                                   const std::map<std::uint64_t, std::uint64_t>& bl_map,
                                   std::uint64_t bl_off, const extent_vector& buffer_extents);
    void add_partial_sparse_result(vesk::common::VeskContext* vct, vesk::buffer::list&& bl,
                                   const extent_vector& bl_map, std::uint64_t bl_off,
                                   const striper::BufferExtents& buffer_extents);

    // Copies the pieces into buffer, zero-filling what no data covered.
    // Requires length == total_intended_len and pieces that tile one range.
    void assemble_result(vesk::common::VeskContext* vct, char* buffer, std::size_t length);
    // Appends the pieces to bl with the holes between data zero-filled; the
    // missing tail only when zero_tail.
    void assemble_result(vesk::common::VeskContext* vct, vesk::buffer::list& bl, bool zero_tail);
    // Appends only the data, and records each data piece's (offset, length).
    void assemble_result(vesk::common::VeskContext* vct,
                         std::map<std::uint64_t, std::uint64_t>* extent_map,
                         vesk::buffer::list* bl);

    // buffer offset -> (data, target length); data may be short or empty.
    std::map<std::uint64_t, std::pair<vesk::buffer::list, std::uint64_t>> pieces;
    std::uint64_t total_intended_len = 0;

   private:
    // Walks the regions from *bl_off on, advancing it; the caller passes its
    // own copy.
    template <typename Map, typename Extents>
    void add_sparse(vesk::common::VeskContext* vct, vesk::buffer::list& bl, const Map& bl_map,
                    std::uint64_t* bl_off, const Extents& buffer_extents);
  };
};
