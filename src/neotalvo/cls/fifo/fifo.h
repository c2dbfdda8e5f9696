// The FIFO client: a first-in-first-out queue of opaque entries kept in one
// pool as a metadata object (named by the FIFO's id) and numbered part
// objects, driven through the object class "fifo".
//
// Every operation takes a Boost.Asio completion token (a coroutine's yield
// context, a callback, ...). Continuations run on the executor associated
// with the caller's handler, or on the FIFO's executor when it has none; the
// engine's threads only complete requests. Each operation keeps exactly one
// request in flight and owns its state through the pending completion, so
// dropping that completion (at shutdown) frees the state and the handler.
//
// Metadata changes are optimistic: every update names the version it was
// computed from, a stale one is refused by the class, and the caller re-reads
// and retries (ten times at most, then errc::raced).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor.hpp>
#include <boost/system/error_code.hpp>

#include "cls/fifo/cls_fifo_types.h"
#include "common/async/completion.h"
#include "include/buffer.h"
#include "neotalvo/cls/fifo/api.h"
#include "neotalvo/cls/fifo/calls.h"
#include "neotalvo/cls/fifo/error.h"
#include "neotalvo/cls/fifo/marker.h"

namespace neotalvo::cls::fifo {

namespace detail {
template <typename Handler>
class JournalProcessor;

// Calls the handler it holds and carries none of its associated executor, so
// that it can be bound to the executor chosen for the handler: binding a
// handler that is bound to an executor already does not compile.
template <typename H>
struct unbound_handler {
  H h;
  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(h)(std::forward<Args>(args)...);
  }
};

template <typename H>
auto bind_to(const boost::asio::executor& e, H&& h) {
  return boost::asio::bind_executor(e, unbound_handler<std::decay_t<H>>{std::forward<H>(h)});
}
}  // namespace detail

class FIFO {
 public:
  // The default limits of a new FIFO: 4 MiB per part, 32 KiB per entry.
  static constexpr std::uint64_t default_max_part_size = 4 * 1024 * 1024;
  static constexpr std::uint64_t default_max_entry_size = 32 * 1024;

  // Collects a class call's decoded reply: the call's error, or the buffer
  // error of a reply that does not decode, lands in `error`.
  template <class T>
  struct ExecDecodeCB {
    boost::system::error_code error;
    T result{};
    void operator()(boost::system::error_code e, const vesk::buffer::list& bl) {
      if (e) {
        error = e;
        return;
      }
      try {
        auto p = bl.cbegin();
        result.decode(p);
      } catch (const vesk::buffer::error& err) {
        error = err.code();
      }
    }
  };

  // Collects a class call's error and return value (the value stays 0 after
  // a failure).
  template <class T>
  struct ExecHandleCB {
    boost::system::error_code error;
    T result = 0;
    void operator()(boost::system::error_code e, T r) {
      if (e) {
        error = e;
      } else {
        result = r;
      }
    }
  };

  FIFO(const FIFO&) = delete;
  FIFO& operator=(const FIFO&) = delete;
  FIFO(FIFO&&) = delete;
  FIFO& operator=(FIFO&&) = delete;
  ~FIFO();

  // Creates the metadata object oid through the class ("create_meta", with
  // oid's name as the FIFO's id) and opens it. Completes with
  // (error, std::unique_ptr<FIFO>): an empty pointer when the creation
  // failed; otherwise as open.
  template <typename CompletionToken>
  static auto create(TALVO& r, const IOContext& ioc, Object oid, CompletionToken&& token,
                     std::optional<talvo::cls::fifo::objv> objv = std::nullopt,
                     std::optional<std::string_view> oid_prefix = std::nullopt,
                     bool exclusive = false,
                     std::uint64_t max_part_size = default_max_part_size,
                     std::uint64_t max_entry_size = default_max_entry_size,
                     std::optional<boost::asio::executor> executor = std::nullopt) {
    using Sig = void(boost::system::error_code, std::unique_ptr<FIFO>);
    return boost::asio::async_initiate<CompletionToken, Sig>(
        [&r](auto handler, IOContext ioc, Object oid, std::optional<talvo::cls::fifo::objv> objv,
             std::optional<std::string> prefix, bool exclusive, std::uint64_t mps,
             std::uint64_t mes, std::optional<boost::asio::executor> ex) {
          boost::asio::executor fallback = ex ? *ex : boost::asio::executor(r.get_executor());
          boost::asio::executor e = boost::asio::get_associated_executor(handler, fallback);
          auto c = vesk::async::Completion<Sig>::make(
              r.get_executor(), detail::bind_to(e, std::move(handler)));
          create_(&r, std::move(ioc), std::move(oid), std::move(objv), std::move(prefix),
                  exclusive, mps, mes, std::move(ex), std::move(c), std::move(e));
        },
        token, ioc, std::move(oid), std::move(objv),
        oid_prefix ? std::optional<std::string>(std::in_place, *oid_prefix) : std::nullopt,
        exclusive, max_part_size, max_entry_size, std::move(executor));
  }

  // Opens the FIFO whose metadata object is oid: reads the metadata (failing
  // when objv is given and differs from the stored version), builds the
  // FIFO and replays a pending journal. Completes with
  // (error, std::unique_ptr<FIFO>); after a failed read the FIFO holds the
  // default record, after a failed replay the metadata as the replay left it.
  template <typename CompletionToken>
  static auto open(TALVO& r, const IOContext& ioc, Object oid, CompletionToken&& token,
                   std::optional<talvo::cls::fifo::objv> objv = std::nullopt,
                   std::optional<boost::asio::executor> executor = std::nullopt) {
    using Sig = void(boost::system::error_code, std::unique_ptr<FIFO>);
    return boost::asio::async_initiate<CompletionToken, Sig>(
        [&r](auto handler, IOContext ioc, Object oid, std::optional<talvo::cls::fifo::objv> objv,
             std::optional<boost::asio::executor> ex) {
          boost::asio::executor fallback = ex ? *ex : boost::asio::executor(r.get_executor());
          boost::asio::executor e = boost::asio::get_associated_executor(handler, fallback);
          auto c = vesk::async::Completion<Sig>::make(
              r.get_executor(), detail::bind_to(e, std::move(handler)));
          open_(&r, std::move(ioc), std::move(oid), std::move(objv), std::move(ex), std::move(c),
                std::move(e));
        },
        token, ioc, std::move(oid), std::move(objv), std::move(executor));
  }

  // Re-reads the metadata, failing when objv is given and differs from the
  // stored version. The cache takes the record unless another operation
  // changed the cache meanwhile.
  template <typename CompletionToken>
  auto read_meta(CompletionToken&& token,
                 std::optional<talvo::cls::fifo::objv> objv = std::nullopt) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler, std::optional<talvo::cls::fifo::objv> objv) {
          auto e = handler_executor(handler);
          auto c = make_completion<void(boost::system::error_code)>(e, std::move(handler));
          read_meta_(std::move(objv), std::move(c), std::move(e));
        },
        token, std::move(objv));
  }

  // Returns the cached metadata. Takes no lock: read it only while no
  // operation of this FIFO runs.
  const talvo::cls::fifo::info& meta() const noexcept { return cached_info; }

  boost::asio::executor get_executor() const { return executor; }

  // Appends the entries at the head, in order, as few "push_part" calls as
  // the part size allows, moving to new parts as parts fill and going on at
  // the head when a trim has removed the part pushed to. Fails with
  // errc::entry_too_large, sending nothing, when any entry exceeds the
  // maximum entry size or could not fit even an empty part; with
  // errc::raced when moving the head on loses its races eleven times since
  // the push last stored a batch. Entries stored before a failure stay
  // stored.
  //
  // The push shares the entries' buffers rather than copying them, until it
  // completes: changing one of them in place before then changes what is
  // stored, as with the buffers of a socket write.
  template <typename CompletionToken>
  auto push(const std::vector<vesk::buffer::list>& entries, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler, const std::vector<vesk::buffer::list>& entries) {
          auto e = handler_executor(handler);
          auto c = make_completion<void(boost::system::error_code)>(e, std::move(handler));
          push_(entries, std::move(c), std::move(e));
        },
        token, entries);
  }

  template <typename CompletionToken>
  auto push(const vesk::buffer::list& entry, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler, const vesk::buffer::list& entry) {
          auto e = handler_executor(handler);
          auto c = make_completion<void(boost::system::error_code)>(e, std::move(handler));
          push_(std::span(&entry, 1), std::move(c), std::move(e));
        },
        token, entry);
  }

  // Lists at most max_entries entries in push order, after the entry that
  // markstr names (from the start of the tail part when absent or empty).
  // Completes with (error, entries, more), more telling whether entries may
  // follow those returned. A marker that does not parse gives
  // errc::invalid_marker, a negative count invalid argument.
  template <typename CompletionToken>
  auto list(int max_entries, std::optional<std::string_view> markstr, CompletionToken&& token) {
    using Sig = void(boost::system::error_code, std::vector<list_entry>, bool);
    return boost::asio::async_initiate<CompletionToken, Sig>(
        [this](auto handler, int max_entries, std::optional<std::string> markstr) {
          auto e = handler_executor(handler);
          auto c = make_completion<Sig>(e, std::move(handler));
          list_(max_entries, std::move(markstr), std::move(c), std::move(e));
        },
        token, max_entries,
        markstr ? std::optional<std::string>(std::in_place, *markstr) : std::nullopt);
  }

  // Removes the entries up to the one markstr names (that one too unless
  // exclusive): moves the tail to the marker's part, then removes every part
  // below it and trims the marker's part up to its offset. The empty text
  // names the start of the tail part. A marker that does not parse, that
  // lies beyond the head or whose offset is at or past the part size gives
  // errc::invalid_marker; errc::raced after the tail update lost its races
  // eleven times, in which case nothing was removed.
  template <typename CompletionToken>
  auto trim(std::string_view markstr, bool exclusive, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler, std::string markstr, bool exclusive) {
          auto e = handler_executor(handler);
          auto c = make_completion<void(boost::system::error_code)>(e, std::move(handler));
          trim_(std::move(markstr), exclusive, std::move(c), std::move(e));
        },
        token, std::string(markstr), exclusive);
  }

  // Reads the header of part part_num. Completes with (error, header);
  // ENOENT when the part does not exist.
  template <typename CompletionToken>
  auto get_part_info(std::int64_t part_num, CompletionToken&& token) {
    using Sig = void(boost::system::error_code, talvo::cls::fifo::part_header);
    return boost::asio::async_initiate<CompletionToken, Sig>(
        [this](auto handler, std::int64_t part_num) {
          auto e = handler_executor(handler);
          auto c = make_completion<Sig>(e, std::move(handler));
          get_part_info_(part_num, std::move(c), std::move(e));
        },
        token, part_num);
  }

  // Parses a marker; the empty text names the start of the tail part.
  // Returns none for text that is no marker.
  std::optional<std::pair<std::int64_t, std::uint64_t>> to_marker(std::string_view s);

  // Returns a new part tag: 16 random letters and digits.
  std::string generate_tag() const;

  // As the class reports them; read only while no operation of this FIFO runs.
  std::uint32_t part_header_size = 0xdeadbeef;
  std::uint32_t part_entry_overhead = 0xdeadbeef;

 private:
  template <typename Handler>
  friend class detail::JournalProcessor;

  using SimpleComp = vesk::async::Completion<void(boost::system::error_code)>;
  using OpenComp = vesk::async::Completion<void(boost::system::error_code, std::unique_ptr<FIFO>)>;
  using ListComp =
      vesk::async::Completion<void(boost::system::error_code, std::vector<list_entry>, bool)>;
  using PartInfoComp =
      vesk::async::Completion<void(boost::system::error_code, talvo::cls::fifo::part_header)>;

  // The steps of the operations, each a handler object on the type of the
  // handler it calls next, defined where they are used.
  template <typename Handler>
  class Pusher;
  template <typename Handler>
  class EntryPusher;
  template <typename Handler>
  class NewHeadPreparer;
  template <typename Handler>
  class NewHeadPartMade;
  template <typename Handler>
  class NewPartPreparer;
  template <typename Handler>
  class MetaUpdater;
  template <typename Handler>
  class Lister;
  template <typename Handler>
  class Trimmer;
  template <typename Handler>
  class PartInfoGetter;

  FIFO(TALVO* client, IOContext io_ctx, Object meta_obj, boost::asio::executor executor);

  template <typename H>
  boost::asio::executor handler_executor(const H& handler) const {
    return boost::asio::get_associated_executor(handler, executor);
  }

  template <typename Sig, typename H>
  std::unique_ptr<vesk::async::Completion<Sig>> make_completion(const boost::asio::executor& e,
                                                                 H&& handler) {
    return vesk::async::Completion<Sig>::make(client->get_executor(),
                                              detail::bind_to(e, std::move(handler)));
  }

  static void create_(TALVO* r, IOContext ioc, Object oid,
                      std::optional<talvo::cls::fifo::objv> objv,
                      std::optional<std::string> oid_prefix, bool exclusive,
                      std::uint64_t max_part_size, std::uint64_t max_entry_size,
                      std::optional<boost::asio::executor> executor, std::unique_ptr<OpenComp> c,
                      boost::asio::executor e);
  static void open_(TALVO* r, IOContext ioc, Object oid,
                    std::optional<talvo::cls::fifo::objv> objv,
                    std::optional<boost::asio::executor> executor, std::unique_ptr<OpenComp> c,
                    boost::asio::executor e);
  void read_meta_(std::optional<talvo::cls::fifo::objv> objv, std::unique_ptr<SimpleComp> c,
                  boost::asio::executor e);
  // Takes its own share of the entries' buffers before it returns.
  void push_(std::span<const vesk::buffer::list> entries, std::unique_ptr<SimpleComp> c,
             boost::asio::executor e);
  void list_(int max_entries, std::optional<std::string> markstr, std::unique_ptr<ListComp> c,
             boost::asio::executor e);
  void trim_(std::string markstr, bool exclusive, std::unique_ptr<SimpleComp> c,
             boost::asio::executor e);
  void get_part_info_(std::int64_t part_num, std::unique_ptr<PartInfoComp> c,
                      boost::asio::executor e);

  // Sends one "push_part" of entries to part part_num, whose tag is tag; h
  // gets (error, entries stored).
  template <typename Handler>
  void push_entries(std::int64_t part_num, std::string_view tag,
                    std::span<const detail::push_entry> entries, Handler&& h);
  // Re-reads the metadata and adopts it unless it is older than the cache
  // (another instance with a lower counter). h gets the read's error.
  template <typename Handler>
  void _read_meta(Handler&& h);
  // Sends u as computed from version objv and mirrors it in the cache. h
  // gets (success, false) when applied; (success, true) when the version
  // raced and the metadata was re-read; (error, false) otherwise.
  template <typename Handler>
  void _update_meta(const talvo::cls::fifo::update& u, talvo::cls::fifo::objv objv, Handler&& h);
  // Mirrors u, computed from version objv, into *i. Requires meta_lock held.
  boost::system::error_code apply_update(talvo::cls::fifo::info* i,
                                         const talvo::cls::fifo::objv& objv,
                                         const talvo::cls::fifo::update& u);
  // Moves the head to the next part, creating it through the journal when it
  // does not exist yet. h gets (error, ours): ours tells whether this call
  // made the change rather than finding it made by another client.
  template <typename Handler>
  void _prepare_new_head(Handler&& h);
  template <typename Handler>
  void _prepare_new_part(bool is_head, Handler&& h);
  // Carries out the journal; h gets (error, ours).
  template <typename Handler>
  void _process_journal(Handler&& h, bool ours);
  // Sends one "trim_part" to part part_num; h gets the error.
  template <typename Handler>
  void trim_part(std::int64_t part_num, std::uint64_t ofs, std::optional<std::string_view> tag,
                 bool exclusive, Handler&& h);
  // Executes op on obj in io_ctx; h, bound to the executor it is to run on,
  // gets the operation's error.
  template <typename Handler>
  void exec(const Object& obj, ReadOp&& op, Handler&& h);
  template <typename Handler>
  void exec(const Object& obj, WriteOp&& op, Handler&& h);
  // Returns the object of part part_num, named from the cached metadata
  // under meta_lock.
  Object part_obj(std::int64_t part_num);

  TALVO* client;
  IOContext io_ctx;
  Object meta_obj;
  std::mutex meta_lock;
  talvo::cls::fifo::info cached_info;  // guarded by meta_lock
  boost::asio::executor executor;
};

}  // namespace neotalvo::cls::fifo
