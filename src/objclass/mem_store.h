// An object store in memory, with the method context of object classes over
// it: what the class tests run on instead of an OSD.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "objclass/objclass.h"

namespace vesk::objclass {

struct mem_object {
  vesk::buffer::list data;
  vesk::real_clock::time_point mtime{};
  std::map<std::string, vesk::buffer::list, std::less<>> xattrs;
  std::map<std::string, vesk::buffer::list, std::less<>> omap;
};

// Objects by name. Not synchronised: one caller at a time.
class mem_store {
 public:
  std::map<std::string, mem_object, std::less<>> objects;

  // Runs one class call on object oid as an op of its own, under the
  // transaction contract of method_context. On success the method's reply
  // replaces *out (when given). Returns the method's result.
  int exec(const class_registry& registry, std::string_view oid, std::string_view cls,
           std::string_view method, const vesk::buffer::list& in,
           vesk::buffer::list* out = nullptr);
};

// One op's view of one object of a mem_store. Changes go to a private copy,
// made at the first change, and reach the store only through commit(), so a
// context that is dropped leaves the store as it was.
class mem_context final : public method_context {
 public:
  mem_context(mem_store& store, std::string oid) : store(store), oid(std::move(oid)) {}

  int stat(std::uint64_t* size, vesk::real_clock::time_point* mtime) override;
  int create(bool exclusive) override;
  int remove() override;
  int read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out) override;
  int write(std::uint64_t off, const vesk::buffer::list& bl) override;
  int write_full(const vesk::buffer::list& bl) override;
  int truncate(std::uint64_t size) override;
  int getxattr(std::string_view name, vesk::buffer::list* out) override;
  int setxattr(std::string_view name, const vesk::buffer::list& bl) override;
  int omap_get_vals(std::string_view start_after, std::uint64_t max_return,
                    std::map<std::string, vesk::buffer::list>* out, bool* more) override;
  int omap_set_vals(const std::map<std::string, vesk::buffer::list>& vals) override;
  int omap_remove_range(std::string_view first, std::string_view last) override;
  void keep_changes_on_error() override { keep = true; }

  bool keeps_changes_on_error() const noexcept { return keep; }
  // Applies the changes to the store.
  void commit();

 private:
  // The object as this op sees it; null when it does not exist.
  const mem_object* view() const;
  // The private copy, made (and the object created) when needed; its mtime is
  // set to now, as every caller changes it.
  mem_object& change();

  mem_store& store;
  std::string oid;
  bool changed = false;
  std::optional<mem_object> copy;  // when changed: the object, or none if removed
  bool keep = false;
};

}  // namespace vesk::objclass
