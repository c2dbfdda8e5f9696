// Listing the objects of a pool placement group by placement group: the
// caller-driven context listing, the engine-driven enumeration of a range, and
// the scrub listings of a placement group.

#define dout_subsys vesk_subsys_objecter

#include <cerrno>
#include <iterator>
#include <sstream>

#include <boost/system/errc.hpp>

#include "common/dout.h"
#include "msg/Messenger.h"
#include "osd/osd_types.h"
#include "osd/scrub_types.h"
#include "osdc/Objecter.h"

#undef dout_prefix
#define dout_prefix *_dout << messenger->get_myname() << ".objecter "

namespace bs = boost::system;

// ---------------------------------------------------------------------------
// Operation builders

void ObjectOperation::pg_nls(std::uint64_t count, const vesk::buffer::list& filter,
                             const hobject_t& start, epoch_t start_epoch) {
  // Both forms end with the start position. The filtered one puts two strings and the filter in
  // front of it, and the order of these encodes is the wire format.
  if (filter.length() == 0) {
    OSDOp& o = add_op(VESK_OSD_OP_PGNLS);
    o.op.pgls.count = count;
    o.op.pgls.start_epoch = start_epoch;
    start.encode(o.indata);
  } else {
    OSDOp& o = add_op(VESK_OSD_OP_PGNLS_FILTER);
    o.op.pgls.count = count;
    o.op.pgls.start_epoch = start_epoch;
    vesk::encode(std::string("pg"), o.indata);
    vesk::encode(std::string("filter"), o.indata);
    // Appended as raw bytes, not encoded as a buffer list: the caller's filter must already be in
    // its encoded form.
    o.indata.append(filter);
    start.encode(o.indata);
  }
  flags |= VESK_OSD_FLAG_PGOP;
}

namespace {

// Shared by both scrub_ls overloads; snapsets must agree with the type of out. interval is read
// now for the request and written again when the reply is decoded, so it, out and a non-null rval
// must outlive the operation.
template <typename V>
void add_scrub_ls(ObjectOperation& op, const libtalvo::object_id_t& start_after,
                  std::uint64_t max_to_get, V* out, std::uint32_t* interval, int* rval,
                  bool snapsets) {
  vesk_assert(interval);
  scrub_ls_arg_t arg;
  arg.interval = *interval;
  arg.get_snapsets = snapsets ? 1 : 0;
  arg.start_after = start_after;
  arg.max_return = max_to_get;
  OSDOp& o = op.add_op(VESK_OSD_OP_SCRUBLS);
  op.flags |= VESK_OSD_FLAG_PGOP;
  arg.encode(o.indata);
  auto* c = new ObjectOperation::C_ObjectOperation_scrub_ls(interval, out, rval);
  op.set_handler(static_cast<Context*>(c));
  // The reply bytes land in the handler's own buffer, which finish() then decodes. back() is the
  // slot of the op added above, so this has to come after add_op.
  op.out_bl.back() = &c->bl;
  op.out_rval.back() = rval;
}

}  // namespace

void ObjectOperation::scrub_ls(const libtalvo::object_id_t& start_after, std::uint64_t max_to_get,
                               std::vector<libtalvo::inconsistent_obj_t>* objects,
                               std::uint32_t* interval, int* rval) {
  add_scrub_ls(*this, start_after, max_to_get, objects, interval, rval, false);
}

void ObjectOperation::scrub_ls(const libtalvo::object_id_t& start_after, std::uint64_t max_to_get,
                               std::vector<libtalvo::inconsistent_snapset_t>* snapsets,
                               std::uint32_t* interval, int* rval) {
  add_scrub_ls(*this, start_after, max_to_get, snapsets, interval, rval, true);
}

// -EAGAIN is decoded like a success: rval becomes 0 and the caller learns the interval from the
// reply. Any other error, say -ENOENT, goes to rval and leaves interval and the output vector
// untouched.
void ObjectOperation::C_ObjectOperation_scrub_ls::finish(int r) {
  if (r < 0 && r != -EAGAIN) {
    if (rval) *rval = r;
    return;
  }
  if (rval) *rval = 0;
  try {
    scrub_ls_result_t result;
    auto p = bl.cbegin();
    result.decode(p);
    *interval = result.interval;
    for (const auto& v : result.vals) {
      auto q = v.cbegin();
      // A non-null objects selects object records; otherwise the values are decoded as snapset
      // records. Each value is a buffer of its own with its own iterator.
      if (objects) {
        inconsistent_obj_wrapper w;
        w.decode(q);
        objects->push_back(std::move(w));
      } else {
        inconsistent_snapset_wrapper w;
        w.decode(q);
        snapsets->push_back(std::move(w));
      }
    }
  } catch (const vesk::buffer::error&) {
    // Overrides the 0 set above. Records decoded before the bad one stay in the output vector, so
    // its contents count only when rval is 0.
    if (rval) *rval = -EIO;
  }
}

// ---------------------------------------------------------------------------
// Reads addressed to a placement group

namespace {

// Builds a read that is routed by placement group instead of by object name, which is why the name
// is empty. pbl, reply_epoch and ctx_budget are slots of the caller and must stay valid until the
// operation ends.
Objecter::Op* make_pg_read(std::uint32_t hash, const object_locator_t& oloc, ObjectOperation& op,
                           vesk::buffer::list* pbl, int flags, Objecter::Op::OnFinish&& onack,
                           epoch_t* reply_epoch, int* ctx_budget) {
  auto* o = new Objecter::Op(object_t(), oloc, std::move(op.ops),
                             flags | VESK_OSD_FLAG_READ | VESK_OSD_FLAG_IGNORE_OVERLAY,
                             std::move(onack), nullptr);
  // Marks the placement group as given: base_pgid is built from the hash as passed, not from
  // hashing a name.
  o->target.precalc_pgid = true;
  o->target.base_pgid = pg_t(hash, static_cast<std::uint64_t>(oloc.pool));
  o->priority = op.priority;
  o->snapid = vesk::head;
  o->outbl = pbl;
  // The output slots move over with the sub-operations they belong to, index by index; leaving one
  // of these vectors behind would part a reply from its handler or result.
  std::swap(o->out_bl, op.out_bl);
  std::swap(o->out_handler, op.out_handler);
  std::swap(o->out_rval, op.out_rval);
  std::swap(o->out_ec, op.out_ec);
  o->reply_epoch = reply_epoch;
  // A budget slot means that the charge belongs to a whole listing of several pages, not to this
  // single operation.
  o->ctx_budgeted = ctx_budget != nullptr;
  return o;
}

}  // namespace

// Consumes op: its contents move into the new operation, and the clear() at the end leaves it
// empty for reuse. The tid is not passed back, so the caller has no handle to cancel the read
// with.
void Objecter::submit_pg_read(std::uint32_t hash, const object_locator_t& oloc,
                              ObjectOperation& op, vesk::buffer::list* pbl, int flags,
                              Context* onack, epoch_t* reply_epoch, int* ctx_budget) {
  Op* o = make_pg_read(hash, oloc, op, pbl, flags | global_op_flags, Op::OnFinish(onack),
                       reply_epoch, ctx_budget);
  std::uint64_t tid = 0;
  op_submit(o, &tid, ctx_budget);
  op.clear();
}

void Objecter::submit_pg_read(std::uint32_t hash, const object_locator_t& oloc,
                              ObjectOperation& op, vesk::buffer::list* pbl, int flags,
                              std::unique_ptr<OpCompletion> onack, epoch_t* reply_epoch,
                              int* ctx_budget) {
  Op* o = make_pg_read(hash, oloc, op, pbl, flags | global_op_flags,
                       Op::OnFinish(std::move(onack)), reply_epoch, ctx_budget);
  std::uint64_t tid = 0;
  op_submit(o, &tid, ctx_budget);
  op.clear();
}

// ---------------------------------------------------------------------------
// Context listing

namespace {

// The position before the objects with hash seed: name, key and namespace are empty. Callers that
// restart a placement group pass its number as the hash.
hobject_t pg_start(std::uint32_t seed, std::int64_t pool) {
  return hobject_t(object_t(), std::string(), vesk::head, seed, pool, std::string());
}

template <typename L>
std::string entries_text(const L& l) {
  std::ostringstream out;
  bool first = true;
  for (const auto& e : l) {
    if (!first) out << ",";
    first = false;
    out << e;
  }
  return out.str();
}

}  // namespace

// -1 means that nothing is held. A charge of 0 bytes still holds one operation slot, hence >= 0.
// Resetting to -1 makes a second call do nothing, so the different ends of a listing can each call
// this.
void Objecter::put_nlist_context_budget(NListContext* list_context) {
  if (list_context->ctx_budget >= 0) {
    ldout(vct, 10) << " release listing context's budget " << list_context->ctx_budget << dendl;
    op_throttle_bytes.put(list_context->ctx_budget);
    op_throttle_ops.put(1);
    list_context->ctx_budget = -1;
  }
}

// One step of a listing: checks the saved position against the current map, then asks for a page
// from there. The reply goes through C_NList to _nlist_reply, which calls this again until
// max_entries entries are gathered or the pool ends. list_context must live until onfinish
// completes, and only one step may run on it at a time.
void Objecter::list_nobjects(NListContext* list_context, Context* onfinish) {
  ldout(vct, 10) << "list_nobjects" << " pool_id " << list_context->pool_id << " pool_snap_seq "
                 << list_context->pool_snap_seq << " max_entries " << list_context->max_entries
                 << " list_context " << list_context << " onfinish " << onfinish
                 << " current_pg " << list_context->current_pg << " pos " << list_context->pos
                 << dendl;

  shared_lock rl(rwlock);
  const pg_pool_t* pool = osdmap->get_pg_pool(list_context->pool_id);
  if (!pool) {
    rl.unlock();
    put_nlist_context_budget(list_context);
    onfinish->complete(-ENOENT);
    return;
  }
  const int pg_num = static_cast<int>(pool->get_pg_num());
  const bool sort_bitwise = osdmap->test_flag(VESK_OSDMAP_SORTBITWISE);

  // A fresh listing adopts the map's sort order and pg_num; a resumed one compares them with what
  // it saw last, because its position may have lost its meaning.
  if (list_context->pos.is_min()) {
    list_context->starting_pg_num = pg_num;
    list_context->sort_bitwise = sort_bitwise;
  } else {
    if (list_context->sort_bitwise != sort_bitwise) {
      // A position in one sort order says nothing in the other, so the current placement group is
      // listed from its start. Entries of it that were already handed out can appear again.
      list_context->pos = pg_start(static_cast<std::uint32_t>(list_context->current_pg),
                                   list_context->pool_id);
      ldout(vct, 10) << " hobject sort order changed, restarting this pg at "
                     << list_context->pos << dendl;
      list_context->sort_bitwise = sort_bitwise;
    }
    if (list_context->starting_pg_num != pg_num) {
      // Without bitwise order the listing walks placement groups by number, and a new pg_num
      // spreads objects differently: going from 8 to 16 restarts the whole pool. In bitwise order
      // the position is kept, and its placement group is worked out afresh below.
      if (!sort_bitwise) {
        ldout(vct, 10) << " pg_num changed; restarting with " << pg_num << dendl;
        list_context->pos = hobject_t();
      }
      list_context->starting_pg_num = pg_num;
    }
  }

  if (list_context->pos.is_max()) {
    ldout(vct, 20) << "list_nobjects" << " end of pool, list "
                   << entries_text(list_context->list) << dendl;
    // The end is flagged only when nothing is left to hand over. With entries in list this call
    // completes with 0 first, and a later call that finds list empty sets the flag.
    if (list_context->list.empty()) list_context->at_end_of_pool = true;
    put_nlist_context_budget(list_context);
    onfinish->complete(0);
    return;
  }

  ObjectOperation op;
  op.pg_nls(list_context->max_entries, list_context->filter, list_context->pos,
            osdmap->get_epoch());
  // The same buffer receives every page, so the previous reply must be gone before the next is
  // requested.
  list_context->bl.clear();
  auto* onack = new C_NList(list_context, onfinish, this);
  object_locator_t oloc(list_context->pool_id, list_context->nspace);
  // Derived from the position's hash at each step, so it follows both seeks and a changed pg_num.
  // This is the last use of pool, which is valid only under the lock.
  list_context->current_pg =
      static_cast<int>(pool->raw_hash_to_pg(list_context->pos.get_hash()));
  rl.unlock();

  // The epoch slot lies inside onack itself, and the budget slot in list_context, where the charge
  // stays across pages until put_nlist_context_budget.
  submit_pg_read(static_cast<std::uint32_t>(list_context->current_pg), oloc, op,
                 &list_context->bl, 0, onack, &onack->epoch, &list_context->ctx_budget);
}

// An error goes straight to the caller with the position unmoved. Other results are passed on with
// their value, since _nlist_reply gives 1 a meaning of its own.
void Objecter::C_NList::finish(int r) {
  if (r < 0) {
    final_finish->complete(r);
    return;
  }
  objecter->_nlist_reply(list_context, r, final_finish, epoch);
}

void Objecter::_nlist_reply(NListContext* list_context, int r, Context* final_finish,
                            epoch_t /*reply_epoch*/) {
  ldout(vct, 10) << "_nlist_reply" << " " << list_context << dendl;

  pg_nls_response_template<libtalvo::ListObjectImpl> response;
  try {
    auto iter = list_context->bl.cbegin();
    response.decode(iter);
    // Bytes after the response must form one more buffer list. It is decoded and dropped, so a
    // damaged one fails the reply like any other decoding error.
    if (!iter.end()) {
      vesk::buffer::list extra;
      vesk::decode(extra, iter);
    }
  } catch (const vesk::buffer::error& e) {
    // Nothing of the reply can be trusted: the listing stops here with the
    // error, and gives its budget back as any other end of a listing does.
    ldout(vct, 1) << "_nlist_reply reply does not decode: " << e.what() << dendl;
    list_context->bl.clear();
    put_nlist_context_budget(list_context);
    final_finish->complete(-EIO);
    return;
  }
  list_context->bl.clear();

  // Without bitwise order a maximal handle, or r == 1, ends just this placement group. With
  // starting_pg_num 8, finishing group 3 moves to the start of group 4, while finishing group 7
  // gives 8 and sets the position to the maximum, the end of the pool. In bitwise order the handle
  // is itself the next position in the pool, and a maximal one is the end.
  if ((response.handle.is_max() || r == 1) && !list_context->sort_bitwise) {
    list_context->current_pg++;
    if (list_context->current_pg == list_context->starting_pg_num) {
      list_context->pos = hobject_t::get_max();
    } else {
      list_context->pos = pg_start(static_cast<std::uint32_t>(list_context->current_pg),
                                   list_context->pool_id);
    }
  } else {
    // A handle that does not move the listing on would have it ask for the
    // same page for ever (or hand out entries twice): the reply is broken.
    if (!(list_context->pos < response.handle)) {
      ldout(vct, 1) << "_nlist_reply handle " << response.handle << " does not follow "
                    << list_context->pos << dendl;
      put_nlist_context_budget(list_context);
      final_finish->complete(-EIO);
      return;
    }
    list_context->pos = response.handle;
  }

  ldout(vct, 20) << " response.entries.size " << response.entries.size()
                 << ", response.entries [" << entries_text(response.entries) << "]"
                 << ", handle " << response.handle << ", tentative new pos "
                 << list_context->pos << dendl;
  std::move(response.entries.begin(), response.entries.end(),
            std::back_inserter(list_context->list));

  // Whole pages are kept, so the result can exceed the limit: with max_entries 100, a page of 60
  // leads to another request, and a second page of 60 returns 120 entries.
  if (list_context->list.size() >= list_context->max_entries) {
    ldout(vct, 20) << " hit max, returning results so far, "
                   << entries_text(list_context->list) << dendl;
    put_nlist_context_budget(list_context);
    final_finish->complete(0);
    return;
  }
  // The budget stays charged for the next page. If the position is now the maximum, that call
  // completes with the entries gathered so far instead of sending anything.
  list_nobjects(list_context, final_finish);
}

// pos is a hash, not an index of entries, and is returned unchanged. The shared lock protects the
// map, not list_context, so the caller must not seek while a step is running. Entries already in
// list stay there.
std::uint32_t Objecter::list_nobjects_seek(NListContext* list_context, std::uint32_t pos) {
  shared_lock rl(rwlock);
  list_context->pos = pg_start(pos, list_context->pool_id);
  ldout(vct, 10) << "list_nobjects_seek" << " " << list_context << " pos " << pos << " -> "
                 << list_context->pos << dendl;
  // A pool gone from the map leaves the placement group as it was: the next
  // step reports the missing pool.
  if (const pg_pool_t* pool = osdmap->get_pg_pool(list_context->pool_id)) {
    list_context->current_pg = static_cast<int>(pool->raw_hash_to_pg(pos));
  }
  list_context->at_end_of_pool = false;
  return pos;
}

std::uint32_t Objecter::list_nobjects_seek(NListContext* list_context, const hobject_t& cursor) {
  shared_lock rl(rwlock);
  ldout(vct, 10) << "list_nobjects_seek " << list_context << dendl;
  list_context->pos = cursor;
  list_context->at_end_of_pool = false;
  if (const pg_pool_t* pool = osdmap->get_pg_pool(list_context->pool_id)) {
    list_context->current_pg = static_cast<int>(pool->raw_hash_to_pg(cursor.get_hash()));
  }
  // Treats the cursor as a bitwise position. If the map's order differs, the next list_nobjects
  // notices the mismatch and restarts the placement group found here.
  list_context->sort_bitwise = true;
  return static_cast<std::uint32_t>(list_context->current_pg);
}

// The position has already moved past the entries waiting in list, so the cursor comes from the
// first of them; with list empty it is the position itself.
void Objecter::list_nobjects_get_cursor(NListContext* list_context, hobject_t* cursor) {
  shared_lock rl(rwlock);
  if (list_context->list.empty()) {
    *cursor = list_context->pos;
    return;
  }
  const libtalvo::ListObjectImpl& entry = list_context->list.front();
  // Objects with a locator are placed by it: name "a" with locator "k" hashes "k", and without a
  // locator it hashes "a".
  const std::string& key = entry.locator.empty() ? entry.oid : entry.locator;
  const pg_pool_t* pool = osdmap->get_pg_pool(list_context->pool_id);
  // Without the pool record the entry cannot be hashed; the position the
  // listing would resume from is the best remaining answer.
  if (!pool) {
    *cursor = list_context->pos;
    return;
  }
  *cursor = hobject_t(object_t(entry.oid), entry.locator,
                      snapid_t(static_cast<std::uint64_t>(list_context->pool_snap_seq)),
                      pool->hash_key(key, entry.nspace), list_context->pool_id, entry.nspace);
}

std::int64_t Objecter::get_object_hash_position(std::int64_t pool, const std::string& key,
                                                const std::string& ns) {
  shared_lock rl(rwlock);
  const pg_pool_t* p = osdmap->get_pg_pool(pool);
  if (!p) return -ENOENT;
  return p->hash_key(key, ns);
}

// The hash that get_object_hash_position returns, reduced to a placement group number under the
// current pg_num. The result can change when pg_num does.
std::int64_t Objecter::get_object_pg_hash_position(std::int64_t pool, const std::string& key,
                                                   const std::string& ns) {
  shared_lock rl(rwlock);
  const pg_pool_t* p = osdmap->get_pg_pool(pool);
  if (!p) return -ENOENT;
  return p->raw_hash_to_pg(p->hash_key(key, ns));
}

// ---------------------------------------------------------------------------
// Enumeration of a range

template <typename T>
struct Objecter::EnumerationContext {
  using Handler =
      fu2::unique_function<void(bs::error_code, std::vector<T>, hobject_t) &&>;

  // Used only while pass is held; after an engine shutdown this pointer may dangle.
  Objecter* objecter;
  // Exclusive: an entry equal to end is not returned.
  const hobject_t end;
  const vesk::buffer::list filter;
  // How many entries may still be returned; it shrinks with every page kept.
  std::uint32_t max;
  const object_locator_t oloc;
  std::vector<T> ls;

 private:
  // Private, so that the handler is reached only through operator(), which settles the budget and
  // the pass first.
  Handler on_finish;

 public:
  epoch_t epoch = 0;
  int budget = -1;
  // Where the step in flight started; a reply must move past it.
  hobject_t step_start;
  // The running step's passage into the engine, released before the
  // caller's handler runs; null when the engine has shut down.
  GatePass* pass = nullptr;

  EnumerationContext(Objecter* objecter, hobject_t end, vesk::buffer::list filter,
                     std::uint32_t max, object_locator_t oloc, Handler on_finish)
      : objecter(objecter),
        end(std::move(end)),
        filter(std::move(filter)),
        max(max),
        oloc(std::move(oloc)),
        on_finish(std::move(on_finish)) {}

  // Ends the enumeration, once. The budget goes back while the pass still keeps the engine usable;
  // after release() the engine must not be touched, and only then does the caller's handler run.
  void operator()(bs::error_code ec, std::vector<T> v, hobject_t h) && {
    // Without a pass the throttles went with the engine.
    if (pass) {
      objecter->_put_enumerate_budget(budget);
      pass->release();
      pass = nullptr;
    }
    std::move(on_finish)(ec, std::move(v), std::move(h));
  }
};

// The completion state of one page: it owns the buffer the reply is written to and, while the page
// is in flight, the context. The context travels from _issue_enumerate to here, on to
// _enumerate_reply and back to _issue_enumerate for the next page.
template <typename T>
struct Objecter::CB_EnumerateReply {
  vesk::buffer::list bl;
  Objecter* objecter;
  std::unique_ptr<EnumerationContext<T>> ctx;
  // Runs on the caller's executor, possibly after the engine has gone.
  std::shared_ptr<Gate> gate;

  CB_EnumerateReply(Objecter* objecter, std::unique_ptr<EnumerationContext<T>>&& ctx)
      : objecter(objecter), ctx(std::move(ctx)), gate(objecter->gate) {}

  void operator()(bs::error_code ec) {
    GatePass pass(gate);
    if (!pass) {
      // The context may still point to the pass of the previous step, a local variable that is
      // gone by now. Without this reset operator() would use it, and the engine with it.
      ctx->pass = nullptr;
      std::move(*ctx)(shutdown_error(), {}, {});
      return;
    }
    // Points to a local: it is valid for the call below, and the next reply replaces it before
    // use.
    ctx->pass = &pass;
    objecter->_enumerate_reply(std::move(bl), ec, std::move(ctx));
  }
};

void Objecter::_put_enumerate_budget(int& budget) {
  if (budget >= 0) {
    op_throttle_bytes.put(budget);
    op_throttle_ops.put(1);
    budget = -1;
  }
}

hobject_t Objecter::enumerate_objects_begin() { return hobject_t(); }

hobject_t Objecter::enumerate_objects_end() { return hobject_t::get_max(); }

// Lists from start up to but not including end, at most max entries, and hands on_finish the
// entries and the position to continue from. Refused arguments and an empty range run on_finish
// inside this call; otherwise it runs when the last page has been handled.
template <typename T>
void Objecter::enumerate_objects(
    std::int64_t pool_id, std::string_view ns, hobject_t start, hobject_t end,
    std::uint32_t max, const vesk::buffer::list& filter_bl,
    fu2::unique_function<void(bs::error_code, std::vector<T>, hobject_t) &&> on_finish) {
  // start == end is allowed: one page is requested, its entries all fall at or after end and are
  // dropped, and the result is empty.
  if (!end.is_max() && start > end) {
    lsubdout(vct, general, -1) << "enumerate_objects" << ": start " << start << " > end " << end
                               << dendl;
    std::move(on_finish)(osdc_errc::precondition_not_satisfied, {}, {});
    return;
  }
  if (max < 1) {
    lsubdout(vct, general, -1) << "enumerate_objects" << ": result size may not be zero" << dendl;
    std::move(on_finish)(osdc_errc::precondition_not_satisfied, {}, {});
    return;
  }
  if (start.is_max()) {
    std::move(on_finish)({}, {}, {});
    return;
  }

  shared_lock rl(rwlock);
  vesk_assert(osdmap->get_epoch());
  // Pages are joined and cut by comparing positions across the whole pool, which needs the bitwise
  // order.
  if (!osdmap->test_flag(VESK_OSDMAP_SORTBITWISE)) {
    // Released before the handler runs, since the handler may call back into the engine, which
    // takes this lock.
    rl.unlock();
    lsubdout(vct, general, -1) << "enumerate_objects" << ": SORTBITWISE cluster flag not set"
                               << dendl;
    std::move(on_finish)(osdc_errc::operation_not_supported, {}, {});
    return;
  }
  if (!osdmap->get_pg_pool(pool_id)) {
    lsubdout(vct, general, -1) << "enumerate_objects" << ": pool " << pool_id
                               << " DNE in osd epoch " << osdmap->get_epoch() << dendl;
    rl.unlock();
    std::move(on_finish)(osdc_errc::pool_does_not_exist, {}, {});
    return;
  }
  rl.unlock();

  auto ctx = std::make_unique<EnumerationContext<T>>(
      this, std::move(end), filter_bl, max, object_locator_t(pool_id, std::string(ns)),
      std::move(on_finish));
  _issue_enumerate(std::move(start), std::move(ctx));
}

template <typename T>
void Objecter::_issue_enumerate(hobject_t start, std::unique_ptr<EnumerationContext<T>> ctx) {
  ObjectOperation op;
  // Stays valid when ctx is moved below, because moving the unique_ptr does not move the context.
  auto& c = *ctx;
  epoch_t epoch;
  {
    shared_lock rl(rwlock);
    epoch = osdmap->get_epoch();
  }
  // c.max is the remainder, so after 30 of 100 entries the next page asks for 70.
  op.pg_nls(c.max, c.filter, start, epoch);
  c.step_start = start;
  auto on_ack = std::make_unique<CB_EnumerateReply<T>>(this, std::move(ctx));
  auto* reply = on_ack.get();
  // The reply buffer and the epoch slot live in the completion's state, which
  // stays put until the completion runs.
  auto comp = OpCompletion::make(
      ioc.get_executor(), [on_ack = std::move(on_ack)](bs::error_code ec) mutable {
        (*on_ack)(ec);
      });
  // The start position's hash chooses the placement group. Once this is submitted the completion
  // may run and free reply and c, so neither may be used afterwards.
  submit_pg_read(start.get_hash(), c.oloc, op, &reply->bl, 0, std::move(comp), &c.epoch,
                 &c.budget);
}

namespace {

// Rebuilds an entry's position in the pool, so that it can be compared with a range end or serve
// as the next start. It hashes the locator when there is one, as list_nobjects_get_cursor does.
template <typename T>
hobject_t entry_id(const T& e, const pg_pool_t& pool, std::int64_t pool_id) {
  const std::string& key = e.locator.empty() ? e.oid : e.locator;
  return hobject_t(object_t(e.oid), e.locator, vesk::head, pool.hash_key(key, e.nspace), pool_id,
                   e.nspace);
}

}  // namespace

template <typename T>
void Objecter::_enumerate_reply(vesk::buffer::list&& bl, bs::error_code ec,
                                std::unique_ptr<EnumerationContext<T>>&& ctx) {
  if (ec) {
    std::move(*ctx)(ec, {}, {});
    return;
  }

  pg_nls_response_template<T> response;
  try {
    auto iter = bl.cbegin();
    response.decode(iter);
    // Trailing data is decoded and dropped, as in _nlist_reply; here a failure passes on the
    // exception's own code.
    if (!iter.end()) {
      vesk::buffer::list legacy;
      vesk::decode(legacy, iter);
    }
  } catch (const bs::system_error& e) {
    std::move(*ctx)(e.code(), {}, {});
    return;
  }

  // Without progress the enumeration would ask for the same page for ever.
  if (!(ctx->step_start < response.handle)) {
    std::move(*ctx)(bs::errc::make_error_code(bs::errc::bad_message), {}, {});
    return;
  }

  hobject_t next;
  {
    shared_lock rl(rwlock);
    const pg_pool_t* pool = osdmap->get_pg_pool(ctx->oloc.pool);
    // The map can change while a page is in flight, so the pool is looked up again for each reply.
    if (!pool) {
      rl.unlock();
      std::move(*ctx)(osdc_errc::pool_does_not_exist, {}, {});
      return;
    }
    // The pool record is used under the lock, which keeps it alive.
    if (response.handle <= ctx->end) {
      next = response.handle;
    } else {
      // The page ran past the range. Entries are in order, so those at or beyond end are dropped
      // from the back: with positions 40, 48, 55, 60 and end 50, the last two go and next becomes
      // 50.
      next = ctx->end;
      while (!response.entries.empty() &&
             !(entry_id(response.entries.back(), *pool, ctx->oloc.pool) < ctx->end)) {
        response.entries.pop_back();
      }
    }
    // A page may hold more than was asked for. With max 3 and five entries, the first three are
    // kept and next is the fourth, so a continued enumeration skips nothing. Cutting at end comes
    // first, so that this entry lies inside the range.
    if (response.entries.size() > ctx->max) {
      next = entry_id(response.entries[ctx->max], *pool, ctx->oloc.pool);
      response.entries.resize(ctx->max);
    }
  }
  // Cannot wrap below zero, since the page was cut to max above.
  ctx->max -= static_cast<std::uint32_t>(response.entries.size());
  if (ctx->ls.empty()) {
    ctx->ls = std::move(response.entries);
  } else {
    ctx->ls.reserve(ctx->ls.size() + response.entries.size());
    std::move(response.entries.begin(), response.entries.end(), std::back_inserter(ctx->ls));
  }

  // Finished when the range is used up or the limit reached. An empty page that meets neither
  // condition just leads to the next request, so a stretch without objects does not end the
  // enumeration early.
  if (next == ctx->end || ctx->max == 0) {
    auto ls = std::move(ctx->ls);
    std::move(*ctx)(ec, std::move(ls), std::move(next));
    return;
  }
  // The same context goes round again, with its remaining max, gathered entries and budget.
  _issue_enumerate(std::move(next), std::move(ctx));
}

// Only these entry types can be enumerated from other sources, as the template's body is defined
// here.
template void Objecter::enumerate_objects<neotalvo::Entry>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(bs::error_code, std::vector<neotalvo::Entry>, hobject_t) &&>);
template void Objecter::enumerate_objects<libtalvo::ListObjectImpl>(
    std::int64_t, std::string_view, hobject_t, hobject_t, std::uint32_t, const vesk::buffer::list&,
    fu2::unique_function<void(bs::error_code, std::vector<libtalvo::ListObjectImpl>, hobject_t) &&>);
