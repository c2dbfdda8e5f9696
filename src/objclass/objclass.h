// Object classes: named methods that run inside an OSD on one object, called
// with the class-call op (class name, method name, input bytes). The OSD hosts
// a class_registry into which each class registers its methods explicitly
// (for the FIFO: talvo::cls::fifo::register_class), and runs a call through
// class_registry::call with a method_context bound to the op's object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/vesk_time.h"
#include "include/buffer.h"

namespace vesk::objclass {

// The object operations a method may perform on the object it was called on.
// Every operation returns 0 (or a byte count where said) on success and a
// negative errno on failure.
//
// Transaction contract, for the OSD that implements it:
//  - A method's operations see the object as the earlier sub-operations of
//    the same compound op and the method's own earlier operations left it.
//  - When the method returns >= 0 its changes are kept with the rest of the op.
//    When it returns < 0 the op fails there and its changes are discarded with
//    those of the whole op, unless the method called keep_changes_on_error():
//    then the changes made up to that point (by earlier sub-operations and by
//    the method) are committed, the op still fails with the method's result,
//    and the sub-operations after it do not run.
//  - Writes (write, write_full, truncate, setxattr, omap_set_vals) create the
//    object when it does not exist; reads of a missing object fail with
//    -ENOENT.
class method_context {
 public:
  virtual ~method_context() = default;

  // Fills size and mtime (either may be null). -ENOENT when the object does
  // not exist, so stat(nullptr, nullptr) is the existence check.
  virtual int stat(std::uint64_t* size, vesk::real_clock::time_point* mtime) = 0;
  // Creates an empty object. -EEXIST when exclusive and it exists; otherwise
  // an existing object is left as it is.
  virtual int create(bool exclusive) = 0;
  // Removes the object with its data, attributes and keys. -ENOENT when missing.
  virtual int remove() = 0;

  // Appends to out up to len bytes at off (len 0: to the end of the data) and
  // returns the number of bytes read (0 at or past the end).
  virtual int read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out) = 0;
  // Writes bl at off, filling a gap after the current end with zeros.
  virtual int write(std::uint64_t off, const vesk::buffer::list& bl) = 0;
  // Replaces the data with bl.
  virtual int write_full(const vesk::buffer::list& bl) = 0;
  // Cuts the data to size bytes, or extends it with zeros.
  virtual int truncate(std::uint64_t size) = 0;

  // Appends the value of attribute name to out and returns its length;
  // -ENODATA when the object has no such attribute.
  virtual int getxattr(std::string_view name, vesk::buffer::list* out) = 0;
  virtual int setxattr(std::string_view name, const vesk::buffer::list& bl) = 0;

  // Replaces out with at most max_return keys (and values) that sort strictly
  // after start_after, in key order; sets *more (when given) when further keys
  // follow the last one returned.
  virtual int omap_get_vals(std::string_view start_after, std::uint64_t max_return,
                            std::map<std::string, vesk::buffer::list>* out, bool* more) = 0;
  // Inserts or replaces the given keys.
  virtual int omap_set_vals(const std::map<std::string, vesk::buffer::list>& vals) = 0;

  // The two below do what omap_get_vals and omap_set_vals do, for a method
  // that handles many small keys: without a copy of each key and value on
  // the way. The defaults go through the two above.
  //
  // Calls fn with each of at most max_return keys and values that sort
  // strictly after start_after, in key order; sets *more as omap_get_vals
  // does. fn sees them as the object holds them and must not change the
  // object.
  using omap_visitor = std::function<void(std::string_view key, const vesk::buffer::list& value)>;
  virtual int omap_visit_vals(std::string_view start_after, std::uint64_t max_return,
                              const omap_visitor& fn, bool* more);
  // Inserts or replaces the given keys, in the order given (a key given
  // twice takes its last value), taking the keys and values over: vals is
  // left with unspecified contents.
  using omap_entries = std::vector<std::pair<std::string, vesk::buffer::list>>;
  virtual int omap_take_vals(omap_entries& vals);
  // Removes every key in [first, last). -ENOENT when the object is missing.
  virtual int omap_remove_range(std::string_view first, std::string_view last) = 0;
  // Whether `entries` more omap keys, whose keys and values hold `bytes`
  // together, could still fit the space the store has left; when false, a
  // write of them would fail with -ENOSPC. Each key costs the store much
  // more than its bytes: a method that builds many of them from a small
  // input asks first, so that it is refused before it has built them. The
  // default says yes.
  virtual bool omap_has_room(std::uint64_t entries, std::uint64_t bytes);

  // Asks that the changes made so far be committed even though the method
  // fails (see the contract above). For a method whose refusal itself is a
  // state change that must last.
  virtual void keep_changes_on_error() = 0;
};

// A method: reads its input, may change the object through ctx, may append
// its reply to out, and returns >= 0 on success or a negative errno.
// A vesk::buffer::error thrown out of a method means its input did not decode
// and becomes -EINVAL.
using method_handler =
    std::function<int(method_context& ctx, const vesk::buffer::list& in, vesk::buffer::list& out)>;

// Whether a method reads or changes its object. A method flagged only rd
// makes no change; the OSD may run it in a read op.
enum method_flags : unsigned {
  rd = 1,
  wr = 2,
};

struct method {
  unsigned flags = 0;
  method_handler handler;
};

// The classes an OSD offers. Filled at start-up, then only read: lookups and
// calls need no lock once registration has finished.
class class_registry {
 public:
  // Adds method name of class cls. Returns 0, or -EEXIST when that method is
  // already registered (the earlier one stays), -EINVAL for an empty name or
  // handler.
  int register_method(std::string_view cls, std::string_view name, unsigned flags,
                      method_handler handler);

  // Returns the method, or null when the class or the method is unknown.
  const method* find(std::string_view cls, std::string_view name) const;

  // Runs method name of class cls on ctx. Returns the method's result; -EOPNOTSUPP for
  // an unknown class or method; -EINVAL when the method throws a buffer error
  // (its input did not decode). What the method appended to out stays there
  // whatever it returns; callers drop it on failure.
  int call(method_context& ctx, std::string_view cls, std::string_view name,
           const vesk::buffer::list& in, vesk::buffer::list& out) const;

 private:
  // Methods by class name, then by method name.
  std::map<std::string, std::map<std::string, method, std::less<>>, std::less<>> classes;
};

}  // namespace vesk::objclass
