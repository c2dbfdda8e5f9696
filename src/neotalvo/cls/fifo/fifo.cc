// Every log line of this file belongs to the FIFO's subsystem.
#define dout_subsys vesk_subsys_fifo

#include "neotalvo/cls/fifo/fifo.h"

#include <algorithm>
#include <limits>
#include <map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/dout.h"
#include "common/random_string.h"

namespace neotalvo::cls::fifo {

namespace fifo = talvo::cls::fifo;
namespace fop = talvo::cls::fifo::op;
namespace bs = boost::system;
using buflist = vesk::buffer::list;

namespace {

// Retries of a metadata update that lost its version race, after which an
// operation gives up with errc::raced.
constexpr int max_race_retries = 10;

// New heads a push may establish since it last stored a batch before it
// looks whether the part that answered "full" holds anything. Other writers
// can fill every new head before this push's batch arrives, so running out
// is no fault by itself; a part that is full yet holds no entry is.
constexpr int max_full_retries = 10;

// Most list entries reserved ahead, whatever count the caller asks for.
constexpr int max_list_reserve = 1024;

bool is_canceled(const bs::error_code& ec) { return ec == bs::errc::operation_canceled; }
bool is_enoent(const bs::error_code& ec) { return ec == bs::errc::no_such_file_or_directory; }

}  // namespace

namespace detail {

// Carries out the journaled part operations of a FIFO, then records their
// effect in the metadata with one versioned update, retried after races.
class JournalProcessor {
 public:
  using Ptr = std::unique_ptr<JournalProcessor>;

  JournalProcessor(FIFO* fifo, boost::asio::executor e, FIFO::Handler handler)
      : fifo(fifo), e(std::move(e)), handler(std::move(handler)) {
    std::scoped_lock l(fifo->meta_lock);
    journal = fifo->cached_info.journal;
    iter = journal.begin();
    new_tail = fifo->cached_info.tail_part_num;
    new_head = fifo->cached_info.head_part_num;
    new_max = fifo->cached_info.max_push_part_num;
  }

  static void start(FIFO* fifo, boost::asio::executor e, FIFO::Handler handler) {
    process(std::make_unique<JournalProcessor>(fifo, std::move(e), std::move(handler)));
  }

 private:
  static void process(Ptr p) {
    if (p->iter == p->journal.end()) {
      if (p->processed.empty()) {
        handle(std::move(p), {});
      } else {
        postprocess(std::move(p), true, {}, false);
      }
      return;
    }
    auto entry = p->iter->second;
    auto* self = p.get();
    switch (entry.op) {
      case fifo::journal_entry::Op::create:
        self->create_part(std::move(p), entry);
        return;
      case fifo::journal_entry::Op::set_head: {
        auto e = self->e;
        boost::asio::post(e, [p = std::move(p), entry = std::move(entry)]() mutable {
          finish(std::move(p), entry, {});
        });
        return;
      }
      case fifo::journal_entry::Op::remove: {
        WriteOp op;
        op.remove();
        std::string oid;
        {
          std::scoped_lock l(self->fifo->meta_lock);
          oid = self->fifo->_part_oid(entry.part_num);
        }
        auto e = self->e;
        self->fifo->exec(Object(std::move(oid)), std::move(op), e,
                         [p = std::move(p), entry = std::move(entry)](bs::error_code ec) mutable {
                           finish(std::move(p), entry, ec);
                         });
        return;
      }
      default:
        finish(std::move(p), entry, errc::inconsistency);
        return;
    }
  }

  void create_part(Ptr p, const fifo::journal_entry& entry) {
    WriteOp op;
    op.create(false);
    std::string oid;
    {
      std::scoped_lock l(fifo->meta_lock);
      part_init(op, entry.part_tag, fifo->cached_info.params);
      oid = fifo->_part_oid(entry.part_num);
    }
    fifo->exec(Object(std::move(oid)), std::move(op), e,
               [p = std::move(p), entry](bs::error_code ec) mutable {
                 finish(std::move(p), entry, ec);
               });
  }

  static void finish(Ptr p, const fifo::journal_entry& entry, bs::error_code ec) {
    // A part that is already gone counts as removed.
    if (entry.op == fifo::journal_entry::Op::remove && is_enoent(ec)) ec = {};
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
      if (p->race_retries >= max_race_retries) {
        ldout(fifo->client->vct(), 0)
            << "ERROR: " << "operator()" << "(): race check failed too many times, likely a bug"
            << dendl;
        handle(std::move(p), errc::raced);
        return;
      }
      ++p->race_retries;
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
    auto e = p->e;
    fifo->_update_meta(u, std::move(version), e,
                       [p = std::move(p)](bs::error_code ec, bool canceled) mutable {
                         postprocess(std::move(p), false, ec, canceled);
                       });
  }

  static void handle(Ptr p, bs::error_code ec) {
    auto h = std::move(p->handler);
    p.reset();
    h(ec);
  }

  FIFO* fifo;
  boost::asio::executor e;
  FIFO::Handler handler;
  std::vector<fifo::journal_entry> processed;
  std::multimap<std::int64_t, fifo::journal_entry> journal;
  std::multimap<std::int64_t, fifo::journal_entry>::iterator iter;
  std::int64_t new_tail = 0;
  std::int64_t new_head = 0;
  std::int64_t new_max = 0;
  int race_retries = 0;
};

// The state of one push: its entries in order, of which those before
// batch_begin are stored and those from batch_begin to batch_end are the
// batch in flight; and the retry counts since the last successful
// "push_part".
struct Pusher {
  using Ptr = std::unique_ptr<Pusher>;

  FIFO* fifo;
  std::vector<buflist> entries;
  std::size_t batch_begin = 0;
  std::size_t batch_end = 0;
  std::int64_t pushed_part = 0;  // the head part the batch in flight went to
  int race_retries = 0;
  int full_retries = 0;  // new heads established after "full" answers
  std::unique_ptr<FIFO::SimpleComp> c;
  boost::asio::executor e;

  std::size_t batch_size() const { return batch_end - batch_begin; }

  static void complete(Ptr p, bs::error_code ec) {
    auto c = std::move(p->c);
    p.reset();
    FIFO::SimpleComp::dispatch(std::move(c), ec);
  }

  static void prep_then_push(Ptr p, unsigned successes) {
    std::uint64_t max_part_size;
    std::uint32_t overhead;
    {
      std::scoped_lock l(p->fifo->meta_lock);
      max_part_size = p->fifo->cached_info.params.max_part_size;
      overhead = p->fifo->part_entry_overhead;
    }
    p->batch_begin += successes;
    if (p->batch_begin == p->entries.size()) {
      complete(std::move(p), {});
      return;
    }
    std::uint64_t batch_len = 0;
    for (auto i = p->batch_begin; i < p->batch_end; ++i) batch_len += overhead + p->entries[i].length();
    while (p->batch_end < p->entries.size() &&
           batch_len + p->entries[p->batch_end].length() <= max_part_size) {
      batch_len += overhead + p->entries[p->batch_end].length();
      ++p->batch_end;
    }
    push(std::move(p));
  }

  static void push(Ptr p) {
    auto* fifo = p->fifo;
    std::string tag;
    std::string oid;
    {
      std::scoped_lock l(fifo->meta_lock);
      tag = fifo->cached_info.head_tag;
      p->pushed_part = fifo->cached_info.head_part_num;
      oid = fifo->_part_oid(p->pushed_part);
    }
    auto holder = std::make_unique<FIFO::ExecHandleCB<int>>();
    WriteOp op;
    push_part(op, tag,
              std::span<const buflist>(p->entries).subspan(p->batch_begin, p->batch_size()),
              [h = holder.get()](bs::error_code ec, int r) { (*h)(ec, r); });
    auto e = p->e;
    fifo->exec(Object(std::move(oid)), std::move(op), e,
               [p = std::move(p), holder = std::move(holder)](bs::error_code ec) mutable {
                 if (!ec) ec = holder->error;
                 const int r = holder->result;
                 holder.reset();
                 pushed(std::move(p), ec, r);
               });
  }

  static void pushed(Ptr p, bs::error_code ec, int r) {
    auto* fifo = p->fifo;
    if (ec == bs::errc::result_out_of_range) {
      head_full(std::move(p));
      return;
    }
    if (ec) {
      complete(std::move(p), ec);
      return;
    }
    if (r <= 0 || static_cast<std::size_t>(r) > p->batch_size()) {
      // Nothing stored for a non-empty batch would send the same batch
      // again for ever; more than was sent is impossible.
      ldout(fifo->client->vct(), 0)
          << "ERROR: operator()(): push_part stored " << r << " of " << p->batch_size()
          << " entries" << dendl;
      complete(std::move(p), errc::inconsistency);
      return;
    }
    p->race_retries = 0;
    p->full_retries = 0;
    prep_then_push(std::move(p), static_cast<unsigned>(r));
  }

  // The part the batch went to is full: the same batch goes to the next part.
  static void head_full(Ptr p) {
    std::int64_t head_part_num;
    {
      std::scoped_lock l(p->fifo->meta_lock);
      head_part_num = p->fifo->cached_info.head_part_num;
    }
    if (head_part_num > p->pushed_part) {
      // The head moved past the full part meanwhile (another push of this
      // handle, or a re-read, saw it first). Moving it again would go past
      // a part that is not full, and a listing, which goes on past full
      // parts only, would never reach the entries after it. The same batch
      // goes to the head as it is.
      push(std::move(p));
      return;
    }
    if (p->full_retries >= max_full_retries) {
      check_full_part(std::move(p));
      return;
    }
    new_head(std::move(p));
  }

  static void new_head(Ptr p) {
    auto* fifo = p->fifo;
    auto e = p->e;
    fifo->_prepare_new_head(e, [p = std::move(p)](bs::error_code ec) mutable {
      new_head_prepared(std::move(p), ec, true);
    });
  }

  // Reads the first entry of the part that answered "full" once more after
  // many new heads: when it holds one, or is gone, others are writing and
  // the push goes on; a part that refuses entries and holds none would send
  // the push from new part to new part without end.
  static void check_full_part(Ptr p) {
    auto* fifo = p->fifo;
    struct probe {
      bs::error_code ec;
      std::vector<fifo::part_list_entry> entries;
      bool more = false;
      bool full = false;
    };
    auto holder = std::make_unique<probe>();
    std::string oid;
    {
      std::scoped_lock l(fifo->meta_lock);
      oid = fifo->_part_oid(p->pushed_part);
    }
    ReadOp op;
    list_part(op, std::nullopt, 0, 1, &holder->ec, &holder->entries, &holder->more,
              &holder->full, nullptr);
    auto e = p->e;
    fifo->exec(Object(oid), std::move(op), e,
               [p = std::move(p), holder = std::move(holder),
                oid = std::move(oid)](bs::error_code ec) mutable {
                 if (!ec) ec = holder->ec;
                 if (is_enoent(ec) || (!ec && !holder->entries.empty())) {
                   p->full_retries = 0;
                   head_full(std::move(p));
                   return;
                 }
                 if (!ec) {
                   ldout(p->fifo->client->vct(), 0)
                       << "ERROR: operator()(): head part full " << p->full_retries + 1
                       << " times in a row, and " << oid << " holds no entry" << dendl;
                   ec = errc::inconsistency;
                 }
                 complete(std::move(p), ec);
               });
  }

  // after_full: the new head was asked for because the head part was full.
  static void new_head_prepared(Ptr p, bs::error_code ec, bool after_full) {
    if (is_canceled(ec)) {
      if (p->race_retries >= max_race_retries) {
        ldout(p->fifo->client->vct(), 0)
            << "ERROR: operator()(): race check failed too many times, likely a bug" << dendl;
        complete(std::move(p), errc::raced);
        return;
      }
      ++p->race_retries;
    } else if (ec) {
      complete(std::move(p), ec);
      return;
    } else if (after_full) {
      ++p->full_retries;
    }
    if (p->batch_size() == 0) {
      prep_then_push(std::move(p), 0);
    } else {
      push(std::move(p));
    }
  }
};

// The state of one listing.
struct Lister {
  using Ptr = std::unique_ptr<Lister>;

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
  std::unique_ptr<FIFO::ListComp> c;
  boost::asio::executor e;

  static void handle(Ptr p, bs::error_code ec) {
    auto c = std::move(p->c);
    auto result = std::move(p->result);
    const bool more = p->more;
    p.reset();
    FIFO::ListComp::dispatch(std::move(c), ec, std::move(result), more);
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
    std::string oid;
    {
      std::scoped_lock l(p->fifo->meta_lock);
      oid = p->fifo->_part_oid(p->part_num);
    }
    ReadOp op;
    list_part(op, std::nullopt, p->ofs, static_cast<std::uint64_t>(p->max_entries), &p->read_ec,
              &p->entries, &p->part_more, &p->part_full, nullptr);
    auto* fifo = p->fifo;
    auto e = p->e;
    Object obj(oid);
    fifo->exec(obj, std::move(op), e,
               [p = std::move(p), oid = std::move(oid)](bs::error_code ec) mutable {
                 read(std::move(p), oid, ec);
               });
  }

  static void read(Ptr p, const std::string& oid, bs::error_code ec) {
    auto* fifo = p->fifo;
    if (is_enoent(ec)) {
      auto e = p->e;
      fifo->_read_meta(e, [p = std::move(p)](bs::error_code ec) mutable {
        reread(std::move(p), ec);
      });
      return;
    }
    if (!ec) ec = p->read_ec;
    if (ec) {
      ldout(fifo->client->vct(), 0) << "operator()" << "(): list_part() on oid=" << oid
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
        ldout(fifo->client->vct(), 0) << "operator()" << "(): list_part() on oid=" << oid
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
    {
      std::scoped_lock l(p->fifo->meta_lock);
      tail = p->fifo->cached_info.tail_part_num;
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
    p->more = false;
    handle(std::move(p), {});
  }
};

// The state of one trim.
struct Trimmer {
  using Ptr = std::unique_ptr<Trimmer>;

  FIFO* fifo;
  std::int64_t part_num;
  std::uint64_t ofs;
  bool exclusive;
  std::unique_ptr<FIFO::SimpleComp> c;
  boost::asio::executor e;
  std::int64_t pn = 0;
  int race_retries = 0;

  static void handle(Ptr p, bs::error_code ec) {
    auto c = std::move(p->c);
    p.reset();
    FIFO::SimpleComp::dispatch(std::move(c), ec);
  }

  static void trim(Ptr p) {
    auto* fifo = p->fifo;
    auto e = p->e;
    if (p->pn < p->part_num) {
      std::uint64_t max_part_size;
      std::string oid;
      {
        std::scoped_lock l(fifo->meta_lock);
        max_part_size = fifo->cached_info.params.max_part_size;
        oid = fifo->_part_oid(p->pn);
      }
      WriteOp op;
      trim_part(op, std::nullopt, max_part_size, false);
      fifo->exec(Object(std::move(oid)), std::move(op), e, [p = std::move(p)](bs::error_code ec) mutable {
        if (ec && !is_enoent(ec)) {
          ldout(p->fifo->client->vct(), 0) << "operator()" << "(): ERROR: trim_part() on part="
                                           << p->pn << " returned ec=" << ec.message() << dendl;
          handle(std::move(p), ec);
          return;
        }
        ++p->pn;
        trim(std::move(p));
      });
      return;
    }
    std::string oid;
    {
      std::scoped_lock l(fifo->meta_lock);
      oid = fifo->_part_oid(p->part_num);
    }
    WriteOp op;
    trim_part(op, std::nullopt, p->ofs, p->exclusive);
    fifo->exec(Object(std::move(oid)), std::move(op), e, [p = std::move(p)](bs::error_code ec) mutable {
      if (ec && !is_enoent(ec)) {
        ldout(p->fifo->client->vct(), 0) << "operator()" << "(): ERROR: trim_part() on part="
                                         << p->part_num << " returned ec=" << ec.message() << dendl;
        handle(std::move(p), ec);
        return;
      }
      std::int64_t tail;
      {
        std::scoped_lock l(p->fifo->meta_lock);
        tail = p->fifo->cached_info.tail_part_num;
      }
      if (tail < p->part_num) {
        update(std::move(p));
      } else {
        handle(std::move(p), {});
      }
    });
  }

  static void update(Ptr p) {
    auto* fifo = p->fifo;
    fifo::objv version;
    {
      std::scoped_lock l(fifo->meta_lock);
      version = fifo->cached_info.version;
    }
    fifo::update u;
    u.tail_part_num = p->part_num;
    auto e = p->e;
    fifo->_update_meta(u, std::move(version), e,
                       [p = std::move(p)](bs::error_code ec, bool canceled) mutable {
                         if (ec) {
                           handle(std::move(p), ec);
                           return;
                         }
                         if (canceled && p->race_retries >= max_race_retries) {
                           ldout(p->fifo->client->vct(), 0)
                               << "ERROR: " << "operator()"
                               << "(): race check failed too many times, likely a bug" << dendl;
                           handle(std::move(p), errc::raced);
                           return;
                         }
                         std::int64_t tail;
                         {
                           std::scoped_lock l(p->fifo->meta_lock);
                           tail = p->fifo->cached_info.tail_part_num;
                         }
                         if (tail < p->part_num) {
                           ++p->race_retries;
                           update(std::move(p));
                         } else {
                           handle(std::move(p), {});
                         }
                       });
  }
};

}  // namespace detail

// ---- the FIFO object --------------------------------------------------------

FIFO::FIFO(TALVO* client, IOContext io_ctx, Object meta_obj, boost::asio::executor executor)
    : client(client), io_ctx(std::move(io_ctx)), meta_obj(std::move(meta_obj)),
      executor(std::move(executor)) {}

FIFO::~FIFO() = default;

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

void FIFO::exec(const Object& obj, ReadOp&& op, const boost::asio::executor& e, Handler f) {
  client->execute(obj, io_ctx, std::move(op), nullptr,
                  SimpleComp::make(client->get_executor(), boost::asio::bind_executor(e, std::move(f))));
}

void FIFO::exec(const Object& obj, WriteOp&& op, const boost::asio::executor& e, Handler f) {
  client->execute(obj, io_ctx, std::move(op),
                  SimpleComp::make(client->get_executor(), boost::asio::bind_executor(e, std::move(f))));
}

// ---- metadata ---------------------------------------------------------------

namespace {

using MetaNext = fu2::unique_function<void(bs::error_code, fifo::info&&, std::uint32_t, std::uint32_t)>;

// Reads the metadata object oid; next gets the outcome on e: the operation's
// error, else the call's or the reply's, with the record and the two sizes
// (their defaults after a failure).
void read_meta_raw(TALVO* r, const IOContext& ioc, const Object& oid,
                   std::optional<fifo::objv> objv, const boost::asio::executor& e, MetaNext next) {
  auto holder = std::make_unique<FIFO::ExecDecodeCB<fop::get_meta_reply>>();
  fop::get_meta gm;
  gm.version = std::move(objv);
  buflist in;
  gm.encode(in);
  ReadOp op;
  op.exec("fifo", "get_meta", in,
          [h = holder.get()](bs::error_code ec, const buflist& bl) { (*h)(ec, bl); });
  r->execute(oid, ioc, std::move(op), nullptr,
             vesk::async::Completion<void(bs::error_code)>::make(
                 r->get_executor(),
                 boost::asio::bind_executor(
                     e, [holder = std::move(holder), next = std::move(next)](bs::error_code ec) mutable {
                       if (!ec) ec = holder->error;
                       auto reply = std::move(holder->result);
                       holder.reset();
                       next(ec, std::move(reply.info), reply.part_header_size,
                            reply.part_entry_overhead);
                     })));
}

}  // namespace

void FIFO::read_meta_(std::optional<fifo::objv> objv, std::unique_ptr<SimpleComp> c,
                      boost::asio::executor e) {
  fifo::objv version;
  {
    std::scoped_lock l(meta_lock);
    version = cached_info.version;
  }
  read_meta_raw(client, io_ctx, meta_obj, std::move(objv), e,
                [this, c = std::move(c), version = std::move(version)](
                    bs::error_code ec, fifo::info&& info, std::uint32_t phs,
                    std::uint32_t peo) mutable {
                  if (!ec) {
                    std::scoped_lock l(meta_lock);
                    // Another operation changed the cache meanwhile: its
                    // view is at least as new as this read.
                    if (cached_info.version == version) {
                      cached_info = std::move(info);
                      part_header_size = phs;
                      part_entry_overhead = peo;
                    }
                  }
                  SimpleComp::dispatch(std::move(c), ec);
                });
}

void FIFO::_read_meta(const boost::asio::executor& e, Handler h) {
  read_meta_raw(client, io_ctx, meta_obj, std::nullopt, e,
                [this, h = std::move(h)](bs::error_code ec, fifo::info&& info, std::uint32_t phs,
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
                  h(ec);
                });
}

bs::error_code FIFO::_apply_update(fifo::info* i, const fifo::objv& objv, const fifo::update& u) {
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

void FIFO::_update_meta(const fifo::update& u, fifo::objv objv, const boost::asio::executor& e,
                        UpdateHandler h) {
  // The class checks the version the update was computed from, so that an
  // update made from stale data is refused rather than applied.
  WriteOp op;
  update_meta(op, objv, u);
  exec(meta_obj, std::move(op), e,
       [this, objv = std::move(objv), u, e, h = std::move(h)](bs::error_code ec) mutable {
         if (ec && !is_canceled(ec)) {
           h(ec, false);
           return;
         }
         if (!ec) {
           bs::error_code aec;
           {
             std::scoped_lock l(meta_lock);
             aec = _apply_update(&cached_info, objv, u);
           }
           if (!aec) {
             h({}, false);
             return;
           }
         }
         _read_meta(e, [h = std::move(h)](bs::error_code ec) mutable {
           if (ec) {
             h(ec, false);
           } else {
             h({}, true);
           }
         });
       });
}

// ---- create and open --------------------------------------------------------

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
  r->execute(oid, ioc, std::move(op),
             SimpleComp::make(r->get_executor(), boost::asio::bind_executor(e, std::move(cont))));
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
    detail::JournalProcessor::start(
        fp, e, [f = std::move(f), c = std::move(c)](bs::error_code ec) mutable {
          OpenComp::dispatch(std::move(c), ec, std::move(f));
        });
  };
  read_meta_raw(r, ioc, oid, std::move(objv), e, std::move(next));
}

// ---- push ---------------------------------------------------------------------

void FIFO::push_(std::vector<buflist> entries, std::unique_ptr<SimpleComp> c,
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
  auto p = std::make_unique<detail::Pusher>();
  p->fifo = this;
  p->entries = std::move(entries);
  p->c = std::move(c);
  p->e = e;
  if (head_part_num < min_push_part_num) {
    _prepare_new_head(e, [p = std::move(p)](bs::error_code ec) mutable {
      detail::Pusher::new_head_prepared(std::move(p), ec, false);
    });
  } else {
    // Every step of a push runs on e, this first one too: at once when the
    // caller is already there (a coroutine on the handle's strand).
    boost::asio::dispatch(e, [p = std::move(p)]() mutable {
      detail::Pusher::prep_then_push(std::move(p), 0);
    });
  }
}

void FIFO::_prepare_new_head(const boost::asio::executor& e, Handler h) {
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
  if (max_push_part_num < new_head_num) {
    _prepare_new_part(true, e, [this, new_head_num, h = std::move(h)](bs::error_code ec) mutable {
      if (ec) {
        h(ec);
        return;
      }
      std::int64_t max_push_part_num;
      {
        std::scoped_lock l(meta_lock);
        max_push_part_num = cached_info.max_push_part_num;
      }
      if (max_push_part_num < new_head_num) {
        ldout(client->vct(), 0) << "ERROR: " << "operator()"
                                << ": after new part creation: meta_info.max_push_part_num="
                                << max_push_part_num << " new_head_num=" << new_head_num << dendl;
        h(errc::inconsistency);
        return;
      }
      h({});
    });
    return;
  }
  new_head_update(new_head_num, std::move(version), 0, e, std::move(h));
}

void FIFO::new_head_update(std::int64_t new_head, fifo::objv version, int race_retries,
                           const boost::asio::executor& e, Handler h) {
  fifo::update u;
  u.head_part_num = new_head;
  _update_meta(u, std::move(version), e,
               [this, new_head, race_retries, e, h = std::move(h)](bs::error_code ec,
                                                                   bool canceled) mutable {
                 std::int64_t head_part_num;
                 fifo::objv version;
                 {
                   std::scoped_lock l(meta_lock);
                   head_part_num = cached_info.head_part_num;
                   version = cached_info.version;
                 }
                 if (ec) {
                   h(ec);
                 } else if (!canceled) {
                   h({});
                 } else if (race_retries >= max_race_retries) {
                   h(errc::raced);
                 } else if (head_part_num < new_head) {
                   new_head_update(new_head, std::move(version), race_retries + 1, e, std::move(h));
                 } else {
                   // Another client has moved the head at least as far.
                   h({});
                 }
               });
}

void FIFO::_prepare_new_part(bool is_head, const boost::asio::executor& e, Handler h) {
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
    detail::JournalProcessor::start(this, e, std::move(h));
    return;
  }
  fifo::update u;
  u.journal_add = entries;
  _update_meta(u, std::move(version), e,
               [this, entries = std::move(entries), new_head_part_num, e,
                h = std::move(h)](bs::error_code ec, bool canceled) mutable {
                 new_part_journaled(std::move(entries), new_head_part_num, 0, e, std::move(h), ec,
                                    canceled);
               });
}

void FIFO::new_part_journaled(std::vector<fifo::journal_entry> entries,
                              std::int64_t new_head_part_num, int race_retries,
                              const boost::asio::executor& e, Handler h, bs::error_code ec,
                              bool canceled) {
  if (ec) {
    h(ec);
    return;
  }
  if (!canceled) {
    detail::JournalProcessor::start(this, e, std::move(h));
    return;
  }
  const std::int64_t part_num = entries.front().part_num;
  bool journaled;
  std::int64_t head_part_num;
  std::int64_t max_push_part_num;
  fifo::objv version;
  {
    std::scoped_lock l(meta_lock);
    journaled = cached_info.journal.find(part_num) != cached_info.journal.end();
    head_part_num = cached_info.head_part_num;
    max_push_part_num = cached_info.max_push_part_num;
    version = cached_info.version;
  }
  if (part_num <= max_push_part_num && head_part_num >= new_head_part_num) {
    // Another client has made the part and moved the head.
    h({});
    return;
  }
  if (race_retries >= max_race_retries) {
    h(errc::raced);
    return;
  }
  if (journaled) {
    // Journaled by us or another client: carrying it out is all that is left.
    detail::JournalProcessor::start(this, e, std::move(h));
    return;
  }
  fifo::update u;
  u.journal_add = entries;
  _update_meta(u, std::move(version), e,
               [this, entries = std::move(entries), new_head_part_num, race_retries, e,
                h = std::move(h)](bs::error_code ec, bool canceled) mutable {
                 new_part_journaled(std::move(entries), new_head_part_num, race_retries + 1, e,
                                    std::move(h), ec, canceled);
               });
}

// ---- list ---------------------------------------------------------------------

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
  auto p = std::make_unique<detail::Lister>();
  p->fifo = this;
  p->result.reserve(std::min(max_entries, max_list_reserve));
  p->part_num = part_num;
  p->ofs = ofs;
  p->max_entries = max_entries;
  p->c = std::move(c);
  p->e = std::move(e);
  detail::Lister::list(std::move(p));
}

// ---- trim and part information ------------------------------------------------

void FIFO::trim_(std::string markstr, bool exclusive, std::unique_ptr<SimpleComp> c,
                 boost::asio::executor e) {
  auto m = to_marker(markstr);
  if (!m) {
    ldout(client->vct(), 0) << "trim" << "(): failed to parse marker: marker=" << markstr << dendl;
    SimpleComp::post(std::move(c), bs::error_code(errc::invalid_marker));
    return;
  }
  auto p = std::make_unique<detail::Trimmer>();
  p->fifo = this;
  p->part_num = m->first;
  p->ofs = m->second;
  p->exclusive = exclusive;
  p->c = std::move(c);
  p->e = e;
  // The last part a marker may name: the head, or the tail part while no
  // part exists yet (the head is then below the tail), where a trim finds
  // nothing and changes nothing.
  const auto last_part = [this](detail::Trimmer& t) {
    std::scoped_lock l(meta_lock);
    t.pn = cached_info.tail_part_num;
    return std::max(cached_info.head_part_num, cached_info.tail_part_num);
  };
  if (p->part_num <= last_part(*p)) {
    detail::Trimmer::trim(std::move(p));
    return;
  }
  // A marker beyond the head would trim the head part away and move the
  // tail past it. The head may have moved since the cache was read.
  _read_meta(e, [this, p = std::move(p), markstr = std::move(markstr),
                 last_part](bs::error_code ec) mutable {
    if (ec) {
      detail::Trimmer::handle(std::move(p), ec);
      return;
    }
    const std::int64_t head_part_num = last_part(*p);
    if (p->part_num > head_part_num) {
      ldout(client->vct(), 0) << "trim" << "(): marker beyond the head: marker=" << markstr
                              << " head_part_num=" << head_part_num << dendl;
      detail::Trimmer::handle(std::move(p), errc::invalid_marker);
      return;
    }
    detail::Trimmer::trim(std::move(p));
  });
}

void FIFO::get_part_info_(std::int64_t part_num, std::unique_ptr<PartInfoComp> c,
                          boost::asio::executor e) {
  buflist in;
  fop::get_part_info{}.encode(in);
  auto holder = std::make_unique<ExecDecodeCB<fop::get_part_info_reply>>();
  ReadOp op;
  op.exec("fifo", "get_part_info", in,
          [h = holder.get()](bs::error_code ec, const buflist& bl) { (*h)(ec, bl); });
  std::string oid;
  {
    std::scoped_lock l(meta_lock);
    oid = _part_oid(part_num);
  }
  exec(Object(std::move(oid)), std::move(op), e,
       [holder = std::move(holder), c = std::move(c)](bs::error_code ec) mutable {
         if (!ec) ec = holder->error;
         auto header = std::move(holder->result.header);
         holder.reset();
         PartInfoComp::dispatch(std::move(c), ec, std::move(header));
       });
}

}  // namespace neotalvo::cls::fifo
