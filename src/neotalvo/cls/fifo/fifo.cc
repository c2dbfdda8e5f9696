// Every log line of this file belongs to the FIFO's subsystem.
#define dout_subsys vesk_subsys_fifo

#include "neotalvo/cls/fifo/fifo.h"

#include <algorithm>
#include <limits>
#include <map>

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/async/bind_allocator.h"
#include "common/dout.h"
#include "common/escaped.h"
#include "common/random_string.h"
#include "osdc/osd_error.h"

namespace neotalvo::cls::fifo {

namespace fifo = talvo::cls::fifo;
namespace fop = talvo::cls::fifo::op;
namespace bs = boost::system;
using buflist = vesk::buffer::list;

namespace {

// The version races that one step of an operation retries: after each lost
// race the step re-reads the metadata and tries again, ten times; the
// eleventh lost race ends the operation with errc::raced.
class race_retries {
 public:
  // Counts a lost race. Returns false, counting nothing, when ten have been
  // retried already.
  [[nodiscard]] bool retry() noexcept {
    if (count == limit) return false;
    ++count;
    return true;
  }
  void reset() noexcept { count = 0; }

 private:
  static constexpr int limit = 10;
  int count = 0;
};

// Heads a push may move on itself from parts that answered "full", since it
// last stored a batch, before it asks the last such part whether it ever
// stored anything. Other writers can fill every new head before this push's
// batch arrives, so running out is no fault by itself; a part that is full
// yet never stored an entry is.
constexpr int max_full_retries = 10;

// Most list entries reserved ahead, whatever count the caller asks for.
constexpr int max_list_reserve = 1024;

bool is_canceled(const bs::error_code& ec) { return ec == bs::errc::operation_canceled; }

// Returns whether ec is an OSD's answer that the object does not exist: the
// only sign that a part is gone. The engine's "pool does not exist" compares
// equal to ENOENT too, but it means the whole FIFO is out of reach.
bool part_gone(const bs::error_code& ec) {
  return ec.category() == osd_category() && ec.value() == ENOENT;
}

// Returns whether ec is an answer about the object itself (the OSD's or the
// class's, or the FIFO's own verdict), as opposed to a failure to reach it
// (a pool deleted, a handle shut down), which belongs to the cluster.
bool answered_by_part(const bs::error_code& ec) {
  return ec.category() == osd_category() || ec.category() == error_category();
}

// Returns errc::raced for an operation whose race retries are spent, and says
// so in the log.
bs::error_code races_spent(TALVO* client) {
  ldout(client->vct(), 0) << "ERROR: " << "operator()"
                          << "(): race check failed too many times, likely a bug" << dendl;
  return errc::raced;
}

// Binds a step's handler object to the executor it runs on and to the
// default allocator, so that a completion made of it needs no type erasure
// of its own.
template <typename H>
auto bind_step(const boost::asio::executor& e, H&& h) {
  return vesk::async::bind_allocator(std::allocator<void>(),
                                     boost::asio::bind_executor(e, std::forward<H>(h)));
}

// Hands the error it gets on to h, with value after it: a step whose outcome
// is only an error feeds one that also wants to know how it came about.
template <typename H, typename V>
struct with_value {
  H h;
  V value;
  void operator()(bs::error_code ec) { std::move(h)(ec, std::move(value)); }
};

// The last step of an operation: consumes the caller's completion.
template <typename Sig>
struct completion_handler;
template <typename... Args>
struct completion_handler<void(Args...)> {
  using Comp = vesk::async::Completion<void(Args...)>;
  std::unique_ptr<Comp> c;
  template <typename... A>
  void operator()(A&&... args) {
    Comp::dispatch(std::move(c), std::forward<A>(args)...);
  }
};

}  // namespace

namespace detail {

// The continuation of every metadata read: owns the reply holder and hands
// (error, record, part_header_size, part_entry_overhead) to the next step;
// the error is the operation's, else the call's or the reply's.
template <typename Handler>
class MetaReader {
 public:
  MetaReader(std::unique_ptr<FIFO::ExecDecodeCB<fop::get_meta_reply>> holder, Handler handler)
      : holder(std::move(holder)), handler(std::move(handler)) {}

  void operator()(bs::error_code ec) {
    if (!ec) ec = holder->error;
    auto reply = std::move(holder->result);
    holder.reset();
    std::move(handler)(ec, std::move(reply.info), reply.part_header_size,
                       reply.part_entry_overhead);
  }

 private:
  std::unique_ptr<FIFO::ExecDecodeCB<fop::get_meta_reply>> holder;
  Handler handler;
};

// Reads the metadata object oid; next, bound to the executor it runs on,
// gets the outcome (the record and sizes are their defaults after a
// failure).
template <typename Next>
void read_meta_raw(TALVO* r, const IOContext& ioc, const Object& oid,
                   std::optional<fifo::objv> objv, Next&& next) {
  auto holder = std::make_unique<FIFO::ExecDecodeCB<fop::get_meta_reply>>();
  fop::get_meta gm;
  gm.version = std::move(objv);
  buflist in;
  gm.encode(in);
  ReadOp op;
  op.exec("fifo", "get_meta", in,
          [h = holder.get()](bs::error_code ec, const buflist& bl) { (*h)(ec, bl); });
  auto e = boost::asio::get_associated_executor(next);
  r->execute(oid, ioc, std::move(op), nullptr,
             vesk::async::Completion<void(bs::error_code)>::make(
                 r->get_executor(),
                 bind_step(e, MetaReader<std::decay_t<Next>>(std::move(holder),
                                                             std::forward<Next>(next)))));
}

// Carries out the journaled part operations of a FIFO, then records their
// effect in the metadata with one versioned update, retried after races.
// Owns itself while it runs: whichever continuation is pending holds it.
template <typename Handler>
class JournalProcessor {
 public:
  using Ptr = std::unique_ptr<JournalProcessor>;

  JournalProcessor(FIFO* fifo, Handler handler) : fifo(fifo), handler(std::move(handler)) {
    std::scoped_lock l(fifo->meta_lock);
    journal = fifo->cached_info.journal;
    iter = journal.begin();
    new_tail = fifo->cached_info.tail_part_num;
    new_head = fifo->cached_info.head_part_num;
    new_max = fifo->cached_info.max_push_part_num;
  }

  static void start(FIFO* fifo, Handler handler) {
    process(std::make_unique<JournalProcessor>(fifo, std::move(handler)));
  }

 private:
  // The continuation of one journal entry's request.
  class EntryFinisher {
   public:
    EntryFinisher(Ptr processor, fifo::journal_entry entry)
        : processor(std::move(processor)), entry(std::move(entry)) {}
    void operator()(bs::error_code ec) { finish(std::move(processor), entry, ec); }

   private:
    Ptr processor;
    fifo::journal_entry entry;
  };

  // The handler of the post-processing update; first marks the call that
  // starts the post-processing.
  class JournalPostprocessor {
   public:
    JournalPostprocessor(Ptr processor, bool first)
        : processor(std::move(processor)), first(first) {}
    void operator()(bs::error_code ec, bool canceled) {
      postprocess(std::move(processor), first, ec, canceled);
    }

   private:
    Ptr processor;
    bool first;
  };

  auto executor() const { return boost::asio::get_associated_executor(handler, fifo->executor); }

  static auto journal_entry_finisher(Ptr p, const fifo::journal_entry& entry) {
    auto e = p->executor();
    return bind_step(e, EntryFinisher(std::move(p), entry));
  }

  static void process(Ptr p) {
    if (p->iter == p->journal.end()) {
      if (p->processed.empty()) {
        handle(std::move(p), {});
      } else {
        JournalPostprocessor(std::move(p), true)({}, false);
      }
      return;
    }
    const auto entry = p->iter->second;
    auto* self = p.get();
    self->process_journal_entry(entry, journal_entry_finisher(std::move(p), entry));
  }

  template <typename Finisher>
  void process_journal_entry(const fifo::journal_entry& entry, Finisher&& f) {
    switch (entry.op) {
      case fifo::journal_entry::Op::create:
        create_part(entry.part_num, entry.part_tag, std::forward<Finisher>(f));
        return;
      case fifo::journal_entry::Op::set_head:
        // No request: the finisher runs after this returns.
        boost::asio::post(boost::asio::append(std::forward<Finisher>(f), bs::error_code()));
        return;
      case fifo::journal_entry::Op::remove: {
        WriteOp op;
        op.remove();
        fifo->exec(fifo->part_obj(entry.part_num), std::move(op), std::forward<Finisher>(f));
        return;
      }
      default:
        std::forward<Finisher>(f)(bs::error_code(errc::inconsistency));
        return;
    }
  }

  template <typename Finisher>
  void create_part(std::int64_t part_num, std::string_view tag, Finisher&& f) {
    fifo::data_params params;
    {
      std::scoped_lock l(fifo->meta_lock);
      params = fifo->cached_info.params;
    }
    WriteOp op;
    op.create(false);
    part_init(op, tag, params);
    fifo->exec(fifo->part_obj(part_num), std::move(op), std::forward<Finisher>(f));
  }

  static void finish(Ptr p, const fifo::journal_entry& entry, bs::error_code ec) {
    // A part that is already gone counts as removed.
    if (entry.op == fifo::journal_entry::Op::remove && part_gone(ec)) ec = {};
    if (ec && !answered_by_part(ec)) {
      // The part was not reached: the entry stays journaled for the next
      // processor, and the caller learns what the cluster said.
      ldout(p->fifo->client->vct(), 5)
          << "operator()" << "(): journal entry for part=" << entry.part_num
          << " not carried out: " << ec.message() << dendl;
      handle(std::move(p), ec);
      return;
    }
    if (ec) {
      ldout(p->fifo->client->vct(), 0)
          << "operator()" << "(): ERROR: failed processing journal entry for part="
          << entry.part_num << " with error " << ec.message() << " Bug or inconsistency."
          << dendl;
      handle(std::move(p), errc::inconsistency);
      return;
    }
    switch (entry.op) {
      case fifo::journal_entry::Op::set_head:
        p->new_head = std::max(p->new_head, entry.part_num);
        break;
      case fifo::journal_entry::Op::create:
        p->new_max = std::max(p->new_max, entry.part_num);
        break;
      case fifo::journal_entry::Op::remove:
        if (entry.part_num >= p->new_tail) p->new_tail = entry.part_num + 1;
        break;
      default:
        break;
    }
    p->processed.push_back(entry);
    ++p->iter;
    process(std::move(p));
  }

  static void postprocess(Ptr p, bool first, bs::error_code ec, bool canceled) {
    auto* fifo = p->fifo;
    if (!first) {
      if (!ec && !canceled) {
        handle(std::move(p), {});
        return;
      }
      if (ec) {
        handle(std::move(p), ec);
        return;
      }
      if (!p->races.retry()) {
        handle(std::move(p), races_spent(fifo->client));
        return;
      }
      // Keep only what is still journaled as we carried it out: another
      // client may have finished the same entries meanwhile.
      std::scoped_lock l(fifo->meta_lock);
      const auto& journal = fifo->cached_info.journal;
      std::erase_if(p->processed, [&](const fifo::journal_entry& e) {
        auto it = journal.find(e.part_num);
        return it == journal.end() || !(it->second == e);
      });
    }
    fifo::update u;
    fifo::objv version;
    {
      std::scoped_lock l(fifo->meta_lock);
      const auto& ci = fifo->cached_info;
      version = ci.version;
      if (p->new_tail > ci.tail_part_num) u.tail_part_num = p->new_tail;
      if (p->new_head > ci.head_part_num) u.head_part_num = p->new_head;
      if (p->new_max > ci.max_push_part_num) u.max_push_part_num = p->new_max;
    }
    if (p->processed.empty() && !u.tail_part_num && !u.max_push_part_num) {
      // A new head alone needs no update.
      handle(std::move(p), {});
      return;
    }
    u.journal_remove = p->processed;
    auto e = p->executor();
    fifo->_update_meta(u, std::move(version), bind_step(e, JournalPostprocessor(std::move(p), false)));
  }

  static void handle(Ptr p, bs::error_code ec) {
    auto h = std::move(p->handler);
    p.reset();
    std::move(h)(ec);
  }

  FIFO* fifo;
  Handler handler;
  std::vector<fifo::journal_entry> processed;
  std::multimap<std::int64_t, fifo::journal_entry> journal;
  std::multimap<std::int64_t, fifo::journal_entry>::iterator iter;
  std::int64_t new_tail = 0;
  std::int64_t new_head = 0;
  std::int64_t new_max = 0;
  race_retries races;
};

template <typename Handler>
void start_journal_processor(FIFO* fifo, Handler&& handler) {
  JournalProcessor<std::decay_t<Handler>>::start(fifo, std::forward<Handler>(handler));
}

}  // namespace detail

// ---- requests -----------------------------------------------------------------

template <typename Handler>
void FIFO::exec(const Object& obj, ReadOp&& op, Handler&& h) {
  client->execute(obj, io_ctx, std::move(op), nullptr,
                  SimpleComp::make(client->get_executor(), std::forward<Handler>(h)));
}

template <typename Handler>
void FIFO::exec(const Object& obj, WriteOp&& op, Handler&& h) {
  client->execute(obj, io_ctx, std::move(op),
                  SimpleComp::make(client->get_executor(), std::forward<Handler>(h)));
}

// ---- metadata -----------------------------------------------------------------

template <typename Handler>
void FIFO::_read_meta(Handler&& h) {
  auto e = handler_executor(h);
  detail::read_meta_raw(
      client, io_ctx, meta_obj, std::nullopt,
      bind_step(e, [this, h = std::forward<Handler>(h)](bs::error_code ec, fifo::info&& info,
                                                        std::uint32_t phs,
                                                        std::uint32_t peo) mutable {
        if (!ec) {
          std::scoped_lock l(meta_lock);
          if (info.version.instance == cached_info.version.instance ||
              info.version.ver >= cached_info.version.ver) {
            cached_info = std::move(info);
            part_header_size = phs;
            part_entry_overhead = peo;
          }
        }
        std::move(h)(ec);
      }));
}

// The continuation of "update_meta": mirrors the update, or re-reads after a
// race, and tells the caller which.
template <typename Handler>
class FIFO::MetaUpdater {
 public:
  MetaUpdater(FIFO* fifo, fifo::objv version, fifo::update u, Handler handler)
      : fifo(fifo), version(std::move(version)), u(std::move(u)), handler(std::move(handler)) {}

  void operator()(bs::error_code ec) {
    if (ec && !is_canceled(ec)) {
      std::move(handler)(ec, false);
      return;
    }
    if (!ec) {
      bs::error_code aec;
      {
        std::scoped_lock l(fifo->meta_lock);
        aec = fifo->apply_update(&fifo->cached_info, version, u);
      }
      if (!aec) {
        std::move(handler)(bs::error_code(), false);
        return;
      }
    }
    auto e = fifo->handler_executor(handler);
    fifo->_read_meta(bind_step(e, [h = std::move(handler)](bs::error_code ec) mutable {
      if (ec) {
        std::move(h)(ec, false);
      } else {
        std::move(h)(bs::error_code(), true);
      }
    }));
  }

 private:
  FIFO* fifo;
  fifo::objv version;
  fifo::update u;
  Handler handler;
};

template <typename Handler>
void FIFO::_update_meta(const fifo::update& u, fifo::objv objv, Handler&& h) {
  // The class checks the version the update was computed from, so that an
  // update made from stale data is refused rather than applied.
  WriteOp op;
  update_meta(op, objv, u);
  auto e = handler_executor(h);
  exec(meta_obj, std::move(op),
       bind_step(e, MetaUpdater<std::decay_t<Handler>>(this, std::move(objv), u,
                                                       std::forward<Handler>(h))));
}

// ---- push -----------------------------------------------------------------------

// The state of one push, moved from step to step: its entries in order, of
// which those before batch_begin are stored and those from batch_begin to
// batch_end are the batch in flight; and the retry counts since the last
// successful "push_part".
template <typename Handler>
class FIFO::Pusher {
 public:
  Pusher(FIFO* fifo, std::vector<detail::push_entry> entries, Handler handler)
      : fifo(fifo), entries(std::move(entries)), handler(std::move(handler)) {}

  // Drops the successes first entries of the batch as stored, then fills
  // the batch up to the part size and sends it.
  void prep_then_push(unsigned successes) {
    std::uint64_t max_part_size;
    std::uint32_t overhead;
    {
      std::scoped_lock l(fifo->meta_lock);
      max_part_size = fifo->cached_info.params.max_part_size;
      overhead = fifo->part_entry_overhead;
    }
    batch_begin += successes;
    if (batch_begin == entries.size()) {
      std::move(handler)(bs::error_code());
      return;
    }
    std::uint64_t batch_len = 0;
    for (auto i = batch_begin; i < batch_end; ++i) batch_len += overhead + entries[i].length();
    while (batch_end < entries.size() && batch_len + entries[batch_end].length() <= max_part_size) {
      batch_len += overhead + entries[batch_end].length();
      ++batch_end;
    }
    push();
  }

  // Sends the batch to the head part.
  void push() {
    std::string tag;
    {
      std::scoped_lock l(fifo->meta_lock);
      pushed_part = fifo->cached_info.head_part_num;
      tag = fifo->cached_info.head_tag;
    }
    auto* f = fifo;
    const auto part = pushed_part;
    const auto batch =
        std::span<const detail::push_entry>(entries).subspan(batch_begin, batch_size());
    auto e = executor();
    // The span stays valid: the vector moves with the Pusher, its elements
    // stay where they are.
    f->push_entries(part, tag, batch, bind_step(e, std::move(*this)));
  }

  // The result of one "push_part": entries stored, the head part full, or
  // the part gone.
  void operator()(bs::error_code ec, int r) {
    if (ec == bs::errc::result_out_of_range) {
      head_full();
      return;
    }
    if (part_gone(ec)) {
      part_removed();
      return;
    }
    if (ec) {
      std::move(handler)(ec);
      return;
    }
    if (r <= 0 || static_cast<std::size_t>(r) > batch_size()) {
      // Nothing stored for a non-empty batch would send the same batch
      // again for ever; more than was sent is impossible.
      ldout(fifo->client->vct(), 0) << "ERROR: operator()(): push_part stored " << r << " of "
                                    << batch_size() << " entries" << dendl;
      std::move(handler)(bs::error_code(errc::inconsistency));
      return;
    }
    races.reset();
    full_retries = 0;
    prep_then_push(static_cast<unsigned>(r));
  }

  // Moves the head first: the metadata names no part to push to yet.
  void start_with_new_head() { new_head(false); }

 private:
  std::size_t batch_size() const { return batch_end - batch_begin; }
  boost::asio::executor executor() const { return fifo->handler_executor(handler); }

  // Moves the head to the next part; after_full tells whether the part the
  // batch went to answered "full".
  void new_head(bool after_full) {
    auto* f = fifo;
    auto e = executor();
    f->_prepare_new_head(bind_step(
        e, [p = std::move(*this), after_full](bs::error_code ec, bool ours) mutable {
          p.head_moved(ec, after_full && ours);
        }));
  }

  // The result of a new-head preparation; counted tells whether this push
  // moved the head itself, away from a part that answered "full".
  void head_moved(bs::error_code ec, bool counted) {
    if (is_canceled(ec)) {
      if (!races.retry()) {
        std::move(handler)(races_spent(fifo->client));
        return;
      }
    } else if (ec) {
      std::move(handler)(ec);
      return;
    } else if (counted) {
      ++full_retries;
    }
    if (batch_size() == 0) {
      prep_then_push(0);
    } else {
      push();
    }
  }

  // The part the batch went to is full: the same batch goes to the next part.
  void head_full() {
    std::int64_t head_part_num;
    {
      std::scoped_lock l(fifo->meta_lock);
      head_part_num = fifo->cached_info.head_part_num;
    }
    if (head_part_num > pushed_part) {
      // The head moved past the full part meanwhile (another push of this
      // handle, or a re-read, saw it first). Moving it again would go past
      // a part that is not full, and a listing, which goes on past full
      // parts only, would never reach the entries after it. The same batch
      // goes to the head as it is.
      push();
      return;
    }
    if (full_retries >= max_full_retries) {
      check_full_part();
      return;
    }
    new_head(true);
  }

  // The part the batch went to is gone: a trim removed it once others had
  // moved the head past it, or it was removed while it was the head. The
  // push re-reads the metadata and goes on at the head as it is now; a head
  // part that is gone itself gets a successor. Each time counts as a race.
  void part_removed() {
    if (!races.retry()) {
      std::move(handler)(races_spent(fifo->client));
      return;
    }
    auto* f = fifo;
    auto e = executor();
    f->_read_meta(bind_step(e, [p = std::move(*this)](bs::error_code ec) mutable {
      if (ec) {
        std::move(p.handler)(ec);
        return;
      }
      std::int64_t head_part_num;
      {
        std::scoped_lock l(p.fifo->meta_lock);
        head_part_num = p.fifo->cached_info.head_part_num;
      }
      if (head_part_num != p.pushed_part) {
        p.push();
      } else {
        p.new_head(false);
      }
    }));
  }

  // Asks the part that answered "full", after many new heads of this push's
  // own, whether it ever stored an entry. One that did (or is gone, which
  // only a part that took no more pushes can be) was filled by other
  // writers, and a trim may have emptied it since: the push goes on. A part
  // that refuses entries without ever having stored one would send the push
  // from new part to new part without end.
  void check_full_part() {
    auto* f = fifo;
    const auto part = pushed_part;
    auto e = executor();
    f->get_part_info(part, bind_step(e, [p = std::move(*this)](bs::error_code ec,
                                                                fifo::part_header h) mutable {
      if (part_gone(ec) || (!ec && fifo::entries_ever_stored(h) > 0)) {
        p.full_retries = 0;
        p.head_full();
        return;
      }
      if (!ec) {
        ldout(p.fifo->client->vct(), 0)
            << "ERROR: operator()(): head part full " << p.full_retries + 1
            << " times in a row, and part " << p.pushed_part << " never stored an entry"
            << dendl;
        ec = errc::inconsistency;
      }
      std::move(p.handler)(ec);
    }));
  }

  FIFO* fifo;
  std::vector<detail::push_entry> entries;
  std::size_t batch_begin = 0;
  std::size_t batch_end = 0;
  std::int64_t pushed_part = 0;  // the head part the batch in flight went to
  race_retries races;
  int full_retries = 0;  // heads this push moved on from parts that answered "full"
  Handler handler;
};

// The completion of one "push_part": hands (error, entries stored) on.
template <typename Handler>
class FIFO::EntryPusher {
 public:
  EntryPusher(Handler handler, std::unique_ptr<ExecHandleCB<int>> result_holder)
      : handler(std::move(handler)), result_holder(std::move(result_holder)) {}

  void operator()(bs::error_code ec) {
    if (!ec) ec = result_holder->error;
    const int r = result_holder->result;
    result_holder.reset();
    std::move(handler)(ec, r);
  }

 private:
  Handler handler;
  std::unique_ptr<ExecHandleCB<int>> result_holder;
};

template <typename Handler>
void FIFO::push_entries(std::int64_t part_num, std::string_view tag,
                        std::span<const detail::push_entry> entries, Handler&& h) {
  auto holder = std::make_unique<ExecHandleCB<int>>();
  WriteOp op;
  push_part(op, tag, entries, [h = holder.get()](bs::error_code ec, int r) { (*h)(ec, r); });
  auto e = handler_executor(h);
  exec(part_obj(part_num), std::move(op),
       bind_step(e, EntryPusher<std::decay_t<Handler>>(std::forward<Handler>(h), std::move(holder))));
}

void FIFO::push_(std::span<const buflist> entries, std::unique_ptr<SimpleComp> c,
                 boost::asio::executor e) {
  std::uint64_t max_entry_size;
  std::uint64_t max_part_size;
  std::int64_t head_part_num;
  std::int64_t min_push_part_num;
  std::uint64_t part_room;  // what one entry of an empty part may take
  {
    std::scoped_lock l(meta_lock);
    max_entry_size = cached_info.params.max_entry_size;
    max_part_size = cached_info.params.max_part_size;
    head_part_num = cached_info.head_part_num;
    min_push_part_num = cached_info.min_push_part_num;
    const std::uint64_t reserved = std::uint64_t(part_header_size) + part_entry_overhead;
    part_room = max_part_size > reserved ? max_part_size - reserved : 0;
  }
  if (entries.empty()) {
    SimpleComp::post(std::move(c), bs::error_code());
    return;
  }
  for (const auto& entry : entries) {
    // An entry that no part could hold would make new part after new part.
    if (entry.length() > max_entry_size || entry.length() > part_room) {
      ldout(client->vct(), 10) << "push" << "(): entry too large: " << entry.length() << " > "
                               << std::min(max_entry_size, part_room) << dendl;
      SimpleComp::post(std::move(c), bs::error_code(errc::entry_too_large));
      return;
    }
  }
  using Done = completion_handler<void(bs::error_code)>;
  // The push shares the entries' segments rather than copying the caller's
  // lists, which would cost a list node per entry.
  std::vector<detail::push_entry> held(entries.begin(), entries.end());
  Pusher<decltype(bind_step(e, Done{}))> p(this, std::move(held), bind_step(e, Done{std::move(c)}));
  if (head_part_num < min_push_part_num) {
    p.start_with_new_head();
  } else {
    // Every step of a push runs on e, this first one too: at once when the
    // caller is already there (a coroutine on the handle's strand).
    boost::asio::dispatch(e, [p = std::move(p)]() mutable { p.prep_then_push(0); });
  }
}

// The continuation of _prepare_new_head after the new part's preparation:
// the part must now exist.
template <typename Handler>
class FIFO::NewHeadPartMade {
 public:
  NewHeadPartMade(FIFO* fifo, std::int64_t new_head_num, Handler handler)
      : fifo(fifo), new_head_num(new_head_num), handler(std::move(handler)) {}

  void operator()(bs::error_code ec, bool ours) {
    if (ec) {
      std::move(handler)(ec, false);
      return;
    }
    std::int64_t max_push_part_num;
    {
      std::scoped_lock l(fifo->meta_lock);
      max_push_part_num = fifo->cached_info.max_push_part_num;
    }
    if (max_push_part_num < new_head_num) {
      ldout(fifo->client->vct(), 0) << "ERROR: " << "operator()"
                                    << ": after new part creation: meta_info.max_push_part_num="
                                    << max_push_part_num << " new_head_num=" << new_head_num
                                    << dendl;
      std::move(handler)(bs::error_code(errc::inconsistency), false);
      return;
    }
    std::move(handler)(bs::error_code(), ours);
  }

 private:
  FIFO* fifo;
  std::int64_t new_head_num;
  Handler handler;
};

// The result of moving the head to a part that exists: retried while the
// head is still below it, ten lost races at most.
template <typename Handler>
class FIFO::NewHeadPreparer {
 public:
  NewHeadPreparer(FIFO* fifo, Handler handler, std::int64_t new_head_part_num)
      : fifo(fifo), handler(std::move(handler)), new_head_part_num(new_head_part_num) {}

  void operator()(bs::error_code ec, bool canceled) {
    std::int64_t head_part_num;
    fifo::objv version;
    {
      std::scoped_lock l(fifo->meta_lock);
      head_part_num = fifo->cached_info.head_part_num;
      version = fifo->cached_info.version;
    }
    if (ec) {
      std::move(handler)(ec, false);
    } else if (!canceled) {
      std::move(handler)(bs::error_code(), true);
    } else if (head_part_num >= new_head_part_num) {
      // Another client has moved the head at least as far.
      std::move(handler)(bs::error_code(), false);
    } else if (!races.retry()) {
      std::move(handler)(bs::error_code(errc::raced), false);
    } else {
      update(fifo, std::move(version), std::move(*this));
    }
  }

  static void update(FIFO* fifo, fifo::objv version, NewHeadPreparer p) {
    fifo::update u;
    u.head_part_num = p.new_head_part_num;
    auto e = fifo->handler_executor(p.handler);
    fifo->_update_meta(u, std::move(version), bind_step(e, std::move(p)));
  }

 private:
  FIFO* fifo;
  Handler handler;
  race_retries races;
  std::int64_t new_head_part_num;
};

template <typename Handler>
void FIFO::_prepare_new_head(Handler&& h) {
  std::int64_t head_part_num;
  std::int64_t max_push_part_num;
  fifo::objv version;
  {
    std::scoped_lock l(meta_lock);
    head_part_num = cached_info.head_part_num;
    max_push_part_num = cached_info.max_push_part_num;
    version = cached_info.version;
  }
  const std::int64_t new_head_num = head_part_num + 1;
  auto e = handler_executor(h);
  if (max_push_part_num < new_head_num) {
    _prepare_new_part(true, bind_step(e, NewHeadPartMade<std::decay_t<Handler>>(
                                             this, new_head_num, std::forward<Handler>(h))));
    return;
  }
  NewHeadPreparer<std::decay_t<Handler>>::update(
      this, std::move(version),
      NewHeadPreparer<std::decay_t<Handler>>(this, std::forward<Handler>(h), new_head_num));
}

// The result of journaling a new part: the journal is carried out, or after
// a lost race the work is looked for again, ten lost races at most.
template <typename Handler>
class FIFO::NewPartPreparer {
 public:
  NewPartPreparer(FIFO* fifo, Handler handler, std::vector<fifo::journal_entry> journal_entries,
                  std::int64_t new_head_part_num)
      : fifo(fifo), handler(std::move(handler)), journal_entries(std::move(journal_entries)),
        new_head_part_num(new_head_part_num) {}

  void operator()(bs::error_code ec, bool canceled) {
    if (ec) {
      std::move(handler)(ec, false);
      return;
    }
    if (!canceled) {
      fifo->_process_journal(std::move(handler), true);
      return;
    }
    const std::int64_t part_num = journal_entries.front().part_num;
    bool journaled;
    std::int64_t head_part_num;
    std::int64_t max_push_part_num;
    fifo::objv version;
    {
      std::scoped_lock l(fifo->meta_lock);
      journaled = fifo->cached_info.journal.find(part_num) != fifo->cached_info.journal.end();
      head_part_num = fifo->cached_info.head_part_num;
      max_push_part_num = fifo->cached_info.max_push_part_num;
      version = fifo->cached_info.version;
    }
    if (part_num <= max_push_part_num && head_part_num >= new_head_part_num) {
      // Another client has made the part and moved the head.
      std::move(handler)(bs::error_code(), false);
      return;
    }
    if (!races.retry()) {
      std::move(handler)(bs::error_code(errc::raced), false);
      return;
    }
    if (journaled) {
      // Journaled by us or another client: carrying it out is all that is left.
      fifo->_process_journal(std::move(handler), false);
      return;
    }
    journal(fifo, std::move(version), std::move(*this));
  }

  static void journal(FIFO* fifo, fifo::objv version, NewPartPreparer p) {
    fifo::update u;
    u.journal_add = p.journal_entries;
    auto e = fifo->handler_executor(p.handler);
    fifo->_update_meta(u, std::move(version), bind_step(e, std::move(p)));
  }

 private:
  FIFO* fifo;
  Handler handler;
  std::vector<fifo::journal_entry> journal_entries;
  race_retries races;
  std::int64_t new_head_part_num;
};

template <typename Handler>
void FIFO::_process_journal(Handler&& h, bool ours) {
  auto e = handler_executor(h);
  detail::start_journal_processor(
      this, bind_step(e, with_value<std::decay_t<Handler>, bool>{std::forward<Handler>(h), ours}));
}

template <typename Handler>
void FIFO::_prepare_new_part(bool is_head, Handler&& h) {
  std::vector<fifo::journal_entry> entries;
  std::int64_t new_head_part_num;
  fifo::objv version;
  bool pending;
  {
    std::scoped_lock l(meta_lock);
    const std::int64_t new_part = cached_info.max_push_part_num + 1;
    // Another handle may have journaled this part and not carried it out yet
    // (our cache learnt of it from a re-read). Journaling it again would be
    // refused by the class as a second operation on the same part, so what
    // is already journaled is carried out instead.
    pending = cached_info.journal.contains(new_part);
    const auto tag = generate_tag();
    entries.push_back({fifo::journal_entry::Op::create, new_part, tag});
    if (is_head) {
      entries.push_back({fifo::journal_entry::Op::set_head, new_part, tag});
      new_head_part_num = new_part;
    } else {
      new_head_part_num = cached_info.head_part_num;
    }
    version = cached_info.version;
  }
  if (pending) {
    ldout(client->vct(), 5) << "_prepare_new_part" << "(): part " << entries.front().part_num
                            << " already journaled, processing the journal" << dendl;
    _process_journal(std::forward<Handler>(h), false);
    return;
  }
  NewPartPreparer<std::decay_t<Handler>>::journal(
      this, std::move(version),
      NewPartPreparer<std::decay_t<Handler>>(this, std::forward<Handler>(h), std::move(entries),
                                             new_head_part_num));
}

// ---- list -----------------------------------------------------------------------

// The state of one listing; one "part_list" read or metadata re-read in
// flight at a time, whose continuation owns it.
template <typename Handler>
class FIFO::Lister {
 public:
  using Ptr = std::unique_ptr<Lister>;

  Lister(FIFO* fifo, std::int64_t part_num, std::uint64_t ofs, int max_entries, Handler handler)
      : fifo(fifo), part_num(part_num), ofs(ofs), max_entries(max_entries),
        handler(std::move(handler)) {
    result.reserve(std::min(max_entries, max_list_reserve));
  }

  static void list(Ptr p) {
    if (p->max_entries < 1) {
      handle(std::move(p), {});
      return;
    }
    p->read_ec = {};
    p->entries.clear();
    p->part_more = false;
    p->part_full = false;
    ReadOp op;
    list_part(op, std::nullopt, p->ofs, static_cast<std::uint64_t>(p->max_entries), &p->read_ec,
              &p->entries, &p->part_more, &p->part_full, nullptr);
    auto* fifo = p->fifo;
    auto e = p->executor();
    Object obj = fifo->part_obj(p->part_num);
    std::string oid(std::string_view{obj});
    fifo->exec(obj, std::move(op),
               bind_step(e, [p = std::move(p), oid = std::move(oid)](bs::error_code ec) mutable {
                 read(std::move(p), oid, ec);
               }));
  }

 private:
  boost::asio::executor executor() const { return fifo->handler_executor(handler); }

  static void handle(Ptr p, bs::error_code ec) {
    auto h = std::move(p->handler);
    auto result = std::move(p->result);
    const bool more = p->more;
    p.reset();
    std::move(h)(ec, std::move(result), more);
  }

  static void read(Ptr p, const std::string& oid, bs::error_code ec) {
    auto* fifo = p->fifo;
    if (part_gone(ec)) {
      auto e = p->executor();
      fifo->_read_meta(
          bind_step(e, [p = std::move(p)](bs::error_code ec) mutable { reread(std::move(p), ec); }));
      return;
    }
    if (!ec) ec = p->read_ec;
    if (ec) {
      ldout(fifo->client->vct(), 0) << "operator()" << "(): list_part() on oid=" << vesk::escaped(oid)
                                    << " returned ec=" << ec.message() << dendl;
      handle(std::move(p), ec);
      return;
    }
    p->more = p->part_full || p->part_more;
    for (auto& entry : p->entries) {
      p->result.push_back(list_entry{std::move(entry.data), format_marker(p->part_num, entry.offset),
                                     entry.mtime});
    }
    const std::size_t got = p->entries.size();
    p->max_entries -= static_cast<int>(std::min<std::size_t>(got, p->max_entries));
    if (p->max_entries > 0 && p->part_more) {
      if (got == 0 || p->entries.back().offset <= p->ofs) {
        // "More" without entries past the offset asked for would read the
        // same place for ever.
        ldout(fifo->client->vct(), 0) << "operator()" << "(): list_part() on oid=" << vesk::escaped(oid)
                                      << " reported more entries but none after offset "
                                      << p->ofs << dendl;
        handle(std::move(p), errc::inconsistency);
        return;
      }
      // A read from an entry's offset yields the entries after it.
      p->ofs = p->entries.back().offset;
      p->entries.clear();
      list(std::move(p));
      return;
    }
    p->entries.clear();
    if (p->part_full) {
      ++p->part_num;
      p->ofs = 0;
      list(std::move(p));
      return;
    }
    handle(std::move(p), {});
  }

  static void reread(Ptr p, bs::error_code ec) {
    if (ec) {
      handle(std::move(p), ec);
      return;
    }
    std::int64_t tail;
    std::int64_t head;
    {
      std::scoped_lock l(p->fifo->meta_lock);
      tail = p->fifo->cached_info.tail_part_num;
      head = p->fifo->cached_info.head_part_num;
    }
    if (p->part_num < tail) {
      // The part was trimmed away while we listed: start again at the tail.
      p->max_entries += static_cast<int>(p->result.size());
      p->result.clear();
      p->part_num = tail;
      p->ofs = 0;
      list(std::move(p));
      return;
    }
    if (p->part_num < head) {
      // Every part up to the head was made before the head moved on, so a
      // part below the head that is gone was removed by a trim whose marker
      // lies past all its entries, before the tail followed: the listing
      // goes on with the next part.
      ++p->part_num;
      p->ofs = 0;
      list(std::move(p));
      return;
    }
    p->more = false;
    handle(std::move(p), {});
  }

  FIFO* fifo;
  std::vector<list_entry> result;
  bool more = false;
  std::int64_t part_num;
  std::uint64_t ofs;
  int max_entries;
  bs::error_code read_ec;
  std::vector<fifo::part_list_entry> entries;
  bool part_more = false;
  bool part_full = false;
  Handler handler;
};

void FIFO::list_(int max_entries, std::optional<std::string> markstr, std::unique_ptr<ListComp> c,
                 boost::asio::executor e) {
  if (max_entries < 0) {
    ListComp::post(std::move(c), bs::error_code(make_error_code(bs::errc::invalid_argument)),
                   std::vector<list_entry>(), false);
    return;
  }
  std::int64_t part_num;
  std::uint64_t ofs = 0;
  {
    std::scoped_lock l(meta_lock);
    part_num = cached_info.tail_part_num;
  }
  if (markstr) {
    auto m = to_marker(*markstr);
    if (!m) {
      ldout(client->vct(), 0) << "list" << "(): failed to parse marker (" << *markstr << ")"
                              << dendl;
      ListComp::post(std::move(c), bs::error_code(errc::invalid_marker), std::vector<list_entry>(),
                     false);
      return;
    }
    std::tie(part_num, ofs) = *m;
  }
  using Done = completion_handler<void(bs::error_code, std::vector<list_entry>, bool)>;
  using L = Lister<decltype(bind_step(e, Done{}))>;
  L::list(std::make_unique<L>(this, part_num, ofs, max_entries, bind_step(e, Done{std::move(c)})));
}

// ---- trim and part information ---------------------------------------------------

template <typename Handler>
void FIFO::trim_part(std::int64_t part_num, std::uint64_t ofs,
                     std::optional<std::string_view> tag, bool exclusive, Handler&& h) {
  WriteOp op;
  ::neotalvo::cls::fifo::trim_part(op, tag, ofs, exclusive);
  exec(part_obj(part_num), std::move(op), std::forward<Handler>(h));
}

// The state of one trim; one request in flight at a time, whose continuation
// owns it.
//
// The tail moves first, to the marker's part: from then on no listing starts
// below it, and a trim that loses its races has taken nothing away. The
// parts below the marker's part are removed afterwards, in ascending order,
// from the tail that the update moved; then the marker's part is trimmed up
// to the marker. A trim that stops after moving the tail (an error, a client
// gone) leaves the parts from where it stopped up to that tail; the next trim
// that moves the tail finds them right below the tail it moves from, and
// removes them with its own.
template <typename Handler>
class FIFO::Trimmer {
 public:
  using Ptr = std::unique_ptr<Trimmer>;

  Trimmer(FIFO* fifo, std::int64_t part_num, std::uint64_t ofs, bool exclusive, Handler handler)
      : fifo(fifo), part_num(part_num), ofs(ofs), exclusive(exclusive),
        handler(std::move(handler)) {}

  static void handle(Ptr p, bs::error_code ec) {
    auto h = std::move(p->handler);
    p.reset();
    std::move(h)(ec);
  }

  static void trim(Ptr p) {
    std::int64_t tail;
    {
      std::scoped_lock l(p->fifo->meta_lock);
      tail = p->fifo->cached_info.tail_part_num;
    }
    if (tail < p->part_num) {
      move_tail(std::move(p));
    } else {
      trim_marker_part(std::move(p));
    }
  }

 private:
  boost::asio::executor executor() const { return fifo->handler_executor(handler); }

  static void move_tail(Ptr p) {
    auto* fifo = p->fifo;
    fifo::objv version;
    {
      std::scoped_lock l(fifo->meta_lock);
      version = fifo->cached_info.version;
      // The tail the update moves from, when it applies.
      p->pn = fifo->cached_info.tail_part_num;
    }
    fifo::update u;
    u.tail_part_num = p->part_num;
    auto e = p->executor();
    fifo->_update_meta(u, std::move(version),
                       bind_step(e, [p = std::move(p)](bs::error_code ec, bool canceled) mutable {
                         tail_moved(std::move(p), ec, canceled);
                       }));
  }

  static void tail_moved(Ptr p, bs::error_code ec, bool canceled) {
    if (ec) {
      handle(std::move(p), ec);
      return;
    }
    if (!canceled) {
      find_leftovers(std::move(p));
      return;
    }
    std::int64_t tail;
    {
      std::scoped_lock l(p->fifo->meta_lock);
      tail = p->fifo->cached_info.tail_part_num;
    }
    if (tail >= p->part_num) {
      // Another trim moved the tail at least as far; the parts below it are
      // that trim's to remove.
      trim_marker_part(std::move(p));
      return;
    }
    if (!p->races.retry()) {
      auto* client = p->fifo->client;
      handle(std::move(p), races_spent(client));
      return;
    }
    move_tail(std::move(p));
  }

  // Looks down from the tail the update moved from while parts exist there.
  static void find_leftovers(Ptr p) {
    if (p->pn <= 0) {
      remove_parts(std::move(p));
      return;
    }
    auto* fifo = p->fifo;
    auto e = p->executor();
    ReadOp op;
    op.stat(nullptr, nullptr);
    const Object below = fifo->part_obj(p->pn - 1);
    fifo->exec(below, std::move(op),
               bind_step(e, [p = std::move(p)](bs::error_code ec) mutable {
                 if (!ec) {
                   --p->pn;
                   find_leftovers(std::move(p));
                 } else if (part_gone(ec)) {
                   remove_parts(std::move(p));
                 } else {
                   const auto part = p->pn - 1;
                   failed(std::move(p), part, ec);
                 }
               }));
  }

  static void remove_parts(Ptr p) {
    if (p->pn >= p->part_num) {
      trim_marker_part(std::move(p));
      return;
    }
    auto* fifo = p->fifo;
    std::uint64_t max_part_size;
    {
      std::scoped_lock l(fifo->meta_lock);
      max_part_size = fifo->cached_info.params.max_part_size;
    }
    const auto pn = p->pn;
    auto e = p->executor();
    fifo->trim_part(pn, max_part_size, std::nullopt, false,
                    bind_step(e, [p = std::move(p)](bs::error_code ec) mutable {
                      if (ec && !part_gone(ec)) {
                        const auto part = p->pn;
                        failed(std::move(p), part, ec);
                        return;
                      }
                      ++p->pn;
                      remove_parts(std::move(p));
                    }));
  }

  static void trim_marker_part(Ptr p) {
    auto* fifo = p->fifo;
    const auto part_num = p->part_num;
    const auto ofs = p->ofs;
    const bool exclusive = p->exclusive;
    auto e = p->executor();
    fifo->trim_part(part_num, ofs, std::nullopt, exclusive,
                    bind_step(e, [p = std::move(p)](bs::error_code ec) mutable {
                      // A marker's part that is gone was trimmed away already.
                      if (ec && !part_gone(ec)) {
                        const auto part = p->part_num;
                        failed(std::move(p), part, ec);
                        return;
                      }
                      handle(std::move(p), {});
                    }));
  }

  static void failed(Ptr p, std::int64_t part, bs::error_code ec) {
    ldout(p->fifo->client->vct(), 0) << "operator()" << "(): ERROR: trim_part() on part=" << part
                                     << " returned ec=" << ec.message() << dendl;
    handle(std::move(p), ec);
  }

  FIFO* fifo;
  std::int64_t part_num;  // the marker's part: trimmed last, and the tail to be
  std::uint64_t ofs;
  bool exclusive;
  Handler handler;
  std::int64_t pn = 0;  // the next part to remove
  race_retries races;
};

void FIFO::trim_(std::string markstr, bool exclusive, std::unique_ptr<SimpleComp> c,
                 boost::asio::executor e) {
  auto m = to_marker(markstr);
  if (!m) {
    ldout(client->vct(), 0) << "trim" << "(): failed to parse marker: marker=" << markstr << dendl;
    SimpleComp::post(std::move(c), bs::error_code(errc::invalid_marker));
    return;
  }
  std::uint64_t max_part_size;
  {
    std::scoped_lock l(meta_lock);
    max_part_size = cached_info.params.max_part_size;
  }
  if (m->second >= max_part_size) {
    // Every entry lies below the part size, so such a marker names none; a
    // trim there would take the whole part, the head part included.
    ldout(client->vct(), 0) << "trim" << "(): marker past the part size: marker=" << markstr
                            << " part size=" << max_part_size << dendl;
    SimpleComp::post(std::move(c), bs::error_code(errc::invalid_marker));
    return;
  }
  using Done = completion_handler<void(bs::error_code)>;
  using T = Trimmer<decltype(bind_step(e, Done{}))>;
  const std::int64_t part_num = m->first;
  auto p = std::make_unique<T>(this, part_num, m->second, exclusive, bind_step(e, Done{std::move(c)}));
  // The last part a marker may name: the head, or the tail part while no
  // part exists yet (the head is then below the tail), where a trim finds
  // nothing and changes nothing.
  const auto last_part = [this] {
    std::scoped_lock l(meta_lock);
    return std::max(cached_info.head_part_num, cached_info.tail_part_num);
  };
  if (part_num <= last_part()) {
    T::trim(std::move(p));
    return;
  }
  // A marker beyond the head would trim the head part away and move the
  // tail past it. The head may have moved since the cache was read.
  _read_meta(bind_step(e, [this, p = std::move(p), part_num, markstr = std::move(markstr),
                           last_part](bs::error_code ec) mutable {
    if (ec) {
      T::handle(std::move(p), ec);
      return;
    }
    const std::int64_t last = last_part();
    if (part_num > last) {
      ldout(client->vct(), 0) << "trim" << "(): marker beyond the head: marker=" << markstr
                              << " last part=" << last << dendl;
      T::handle(std::move(p), errc::invalid_marker);
      return;
    }
    T::trim(std::move(p));
  }));
}

// The completion of "get_part_info": hands (error, header) on.
template <typename Handler>
class FIFO::PartInfoGetter {
 public:
  PartInfoGetter(Handler handler, std::unique_ptr<ExecDecodeCB<fop::get_part_info_reply>> holder)
      : handler(std::move(handler)), holder(std::move(holder)) {}

  void operator()(bs::error_code ec) {
    if (!ec) ec = holder->error;
    auto header = std::move(holder->result.header);
    holder.reset();
    std::move(handler)(ec, std::move(header));
  }

 private:
  Handler handler;
  std::unique_ptr<ExecDecodeCB<fop::get_part_info_reply>> holder;
};

void FIFO::get_part_info_(std::int64_t part_num, std::unique_ptr<PartInfoComp> c,
                          boost::asio::executor e) {
  buflist in;
  fop::get_part_info{}.encode(in);
  auto holder = std::make_unique<ExecDecodeCB<fop::get_part_info_reply>>();
  ReadOp op;
  op.exec("fifo", "get_part_info", in,
          [h = holder.get()](bs::error_code ec, const buflist& bl) { (*h)(ec, bl); });
  using Done = completion_handler<void(bs::error_code, fifo::part_header)>;
  exec(part_obj(part_num), std::move(op),
       bind_step(e, PartInfoGetter<Done>(Done{std::move(c)}, std::move(holder))));
}

// ---- the FIFO object --------------------------------------------------------------

FIFO::FIFO(TALVO* client, IOContext io_ctx, Object meta_obj, boost::asio::executor executor)
    : client(client), io_ctx(std::move(io_ctx)), meta_obj(std::move(meta_obj)),
      executor(std::move(executor)) {}

FIFO::~FIFO() = default;

Object FIFO::part_obj(std::int64_t part_num) {
  std::scoped_lock l(meta_lock);
  return Object(cached_info.part_oid(part_num));
}

std::optional<std::pair<std::int64_t, std::uint64_t>> FIFO::to_marker(std::string_view s) {
  if (s.empty()) {
    std::scoped_lock l(meta_lock);
    return std::pair<std::int64_t, std::uint64_t>{cached_info.tail_part_num, 0};
  }
  return parse_marker(s);
}

std::string FIFO::generate_tag() const {
  return gen_rand_alphanumeric_plain(client->vct(), 16);
}

void FIFO::read_meta_(std::optional<fifo::objv> objv, std::unique_ptr<SimpleComp> c,
                      boost::asio::executor e) {
  fifo::objv version;
  {
    std::scoped_lock l(meta_lock);
    version = cached_info.version;
  }
  detail::read_meta_raw(
      client, io_ctx, meta_obj, std::move(objv),
      bind_step(e, [this, c = std::move(c), version = std::move(version)](
                       bs::error_code ec, fifo::info&& info, std::uint32_t phs,
                       std::uint32_t peo) mutable {
        if (!ec) {
          std::scoped_lock l(meta_lock);
          // Another operation changed the cache meanwhile: its view is at
          // least as new as this read.
          if (cached_info.version == version) {
            cached_info = std::move(info);
            part_header_size = phs;
            part_entry_overhead = peo;
          }
        }
        SimpleComp::dispatch(std::move(c), ec);
      }));
}

bs::error_code FIFO::apply_update(fifo::info* i, const fifo::objv& objv, const fifo::update& u) {
  // A cache that moved on since the update was computed would take the
  // update on top of changes it was not computed from.
  if (i->version != objv) {
    ldout(client->vct(), 0) << "apply_update" << "(): Raced locally!" << dendl;
    return errc::raced;
  }
  // info::apply_update changes nothing when it fails.
  if (auto err = i->apply_update(u)) {
    ldout(client->vct(), 0) << "apply_update" << "(): ERROR: " << " " << *err << dendl;
    return errc::update_failed;
  }
  ++i->version.ver;
  return {};
}

// ---- create and open ----------------------------------------------------------------

void FIFO::create_(TALVO* r, IOContext ioc, Object oid, std::optional<fifo::objv> objv,
                   std::optional<std::string> oid_prefix, bool exclusive,
                   std::uint64_t max_part_size, std::uint64_t max_entry_size,
                   std::optional<boost::asio::executor> executor, std::unique_ptr<OpenComp> c,
                   boost::asio::executor e) {
  WriteOp op;
  create_meta(op, std::string_view(oid), objv,
              oid_prefix ? std::optional<std::string_view>(*oid_prefix) : std::nullopt, exclusive,
              max_part_size, max_entry_size);
  auto cont = [r, ioc, oid, objv, executor = std::move(executor), c = std::move(c),
               e](bs::error_code ec) mutable {
    if (ec) {
      OpenComp::dispatch(std::move(c), ec, std::unique_ptr<FIFO>());
      return;
    }
    open_(r, std::move(ioc), std::move(oid), std::move(objv), std::move(executor), std::move(c),
          std::move(e));
  };
  r->execute(oid, ioc, std::move(op), SimpleComp::make(r->get_executor(), bind_step(e, std::move(cont))));
}

void FIFO::open_(TALVO* r, IOContext ioc, Object oid, std::optional<fifo::objv> objv,
                 std::optional<boost::asio::executor> executor, std::unique_ptr<OpenComp> c,
                 boost::asio::executor e) {
  auto next = [r, ioc, oid, executor = std::move(executor), c = std::move(c), e](
                  bs::error_code ec, fifo::info&& info, std::uint32_t phs,
                  std::uint32_t peo) mutable {
    std::unique_ptr<FIFO> f(
        new FIFO(r, std::move(ioc), std::move(oid),
                 executor ? std::move(*executor) : boost::asio::executor(r->get_executor())));
    f->cached_info = std::move(info);
    f->part_header_size = phs;
    f->part_entry_overhead = peo;
    if (ec || f->cached_info.journal.empty()) {
      OpenComp::dispatch(std::move(c), ec, std::move(f));
      return;
    }
    // A pending journal is replayed before anyone uses the FIFO.
    auto* fp = f.get();
    detail::start_journal_processor(
        fp, bind_step(e, [f = std::move(f), c = std::move(c)](bs::error_code ec) mutable {
          OpenComp::dispatch(std::move(c), ec, std::move(f));
        }));
  };
  detail::read_meta_raw(r, ioc, oid, std::move(objv), bind_step(e, std::move(next)));
}

}  // namespace neotalvo::cls::fifo
