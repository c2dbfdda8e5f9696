// Object-class methods run by the OSDs against a request's transaction.
#pragma once

#include "objclass/objclass.h"
#include "osd_server/ObjectTxn.h"
#include "osd_server/OpExecutor.h"

namespace vesk::osd_server {

// The method context of one class call: the object as the request's earlier
// ops left it, changed in the request's scratch copy.
class TxnMethodContext final : public vesk::objclass::method_context {
 public:
  explicit TxnMethodContext(ObjectTxn& txn) noexcept : txn_(txn) {}

  int stat(std::uint64_t* size, vesk::real_clock::time_point* mtime) override;
  int create(bool exclusive) override { return txn_.create(exclusive); }
  int remove() override { return txn_.remove(); }
  int read(std::uint64_t off, std::uint64_t len, vesk::buffer::list* out) override;
  int write(std::uint64_t off, const vesk::buffer::list& bl) override { return txn_.write(off, bl); }
  int write_full(const vesk::buffer::list& bl) override { return txn_.write_full(bl); }
  int truncate(std::uint64_t size) override;
  int getxattr(std::string_view name, vesk::buffer::list* out) override;
  int setxattr(std::string_view name, const vesk::buffer::list& bl) override {
    return txn_.setxattr(name, bl);
  }
  int omap_get_vals(std::string_view start_after, std::uint64_t max_return,
                    std::map<std::string, vesk::buffer::list>* out, bool* more) override;
  int omap_set_vals(const std::map<std::string, vesk::buffer::list>& vals) override;
  int omap_visit_vals(std::string_view start_after, std::uint64_t max_return,
                      const omap_visitor& fn, bool* more) override;
  int omap_take_vals(omap_entries& vals) override { return txn_.omap_set(vals); }
  bool omap_has_room(std::uint64_t entries, std::uint64_t bytes) override {
    return txn_.may_grow(entries * omap_entry_charge(0, 0) + bytes);
  }
  int omap_remove_range(std::string_view first, std::string_view last) override {
    return txn_.omap_remove_range(first, last);
  }
  void keep_changes_on_error() override { txn_.keep_changes_on_error(); }

 private:
  ObjectTxn& txn_;
};

// Returns a dispatcher that runs class calls through registry, which must
// outlive it and be fully registered.
ClassCallFn registry_dispatcher(const vesk::objclass::class_registry& registry);

}  // namespace vesk::osd_server
