/*
 * Keeps the state of a small cluster as a series of numbered epochs and answers client messages
 * from it, without any network code of its own: messages to send are appended to an outbox as
 * pairs of session id and message. A change copies the newest state with begin(), edits the copy
 * and hands it to commit(), which numbers and encodes it, trims old epochs and normally calls
 * publish() to send the new map to subscribers. Committed and published epochs can differ, because
 * a test command may hold publication back until publish() is called. Sessions must be opened
 * before handle() accepts their messages, and must authenticate before anything else is served.
 * Most replies pass through answer(), which can withhold them for tests.
 */
#include "cluster/mon_core.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "include/vesk_assert.h"
#include "messages/MAuth.h"
#include "messages/MConfig.h"
#include "messages/MGetPoolStats.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MMgrMap.h"
#include "messages/MMonCommand.h"
#include "messages/MMonCommandAck.h"
#include "messages/MMonGetVersion.h"
#include "messages/MMonGetVersionReply.h"
#include "messages/MMonMap.h"
#include "messages/MMonSubscribe.h"
#include "messages/MOSDMap.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfs.h"
#include "messages/MStatfsReply.h"
#include "messages/op_names.h"

namespace vesk::cluster {

namespace json = boost::json;

// A linear search, since pools are keyed by id. Creation refuses a name already in use, so at most
// one pool matches. The pointer leads into this state and is good only as long as the state is
// neither changed nor cleared.
const pool_record* cluster_state::pool_by_name(std::string_view name) const {
  for (const auto& [id, p] : pools) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

namespace {

// Global ids start here; one below it was never handed out.
constexpr std::uint64_t first_global_id = 4100;
// The most replies the test command withholds; later ones are dropped.
constexpr std::size_t max_held_replies = 65536;

// Wall-clock seconds since the epoch of system_clock. Blocklist expiry times are stored on this
// scale, so the time given to expire_blocklist() must use it too.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Queues a message at once, whether or not replies are being withheld; answer() is the variant
// that honours the hold.
template <class T>
void reply(outbox& out, std::uint64_t sid, boost::intrusive_ptr<T> m) {
  out.emplace_back(sid, Message::ref(std::move(m)));
}

// Command fields. Each returns nullopt when absent and throws bad_field when
// present with the wrong kind, so that a command names its fault precisely.
struct bad_field {
  // The field's name, which command() puts in its error text when it catches this.
  std::string name;
};

// Absence and a wrong kind are kept apart: the caller decides whether a missing field matters,
// while a number where text belongs throws.
std::optional<std::string> get_str(const json::object& o, std::string_view key) {
  auto i = o.find(key);
  if (i == o.end()) return std::nullopt;
  if (!i->value().is_string()) throw bad_field{std::string(key)};
  return std::string(i->value().as_string());
}

// An integer given as a JSON number or as decimal text.
std::optional<std::int64_t> get_int(const json::object& o, std::string_view key) {
  auto i = o.find(key);
  if (i == o.end()) return std::nullopt;
  const json::value& v = i->value();
  if (v.is_int64()) return v.as_int64();
  // An unsigned value beyond INT64_MAX falls through to the throw instead of wrapping to a
  // negative number.
  if (v.is_uint64() && v.as_uint64() <= std::uint64_t(INT64_MAX)) return std::int64_t(v.as_uint64());
  if (v.is_string()) {
    std::string_view s = v.as_string();
    std::int64_t r = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
    // The whole text must be consumed: "12" gives 12, while "12x", an empty text and a number too
    // large for 64 bits are refused.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return r;
  }
  throw bad_field{std::string(key)};
}

// Accepts a JSON number of any of the three kinds, or the number as text, and refuses whatever is
// not finite.
std::optional<double> get_double(const json::object& o, std::string_view key) {
  auto i = o.find(key);
  if (i == o.end()) return std::nullopt;
  const json::value& v = i->value();
  double d = 0;
  if (v.is_double()) {
    d = v.as_double();
  } else if (v.is_int64()) {
    d = double(v.as_int64());
  } else if (v.is_uint64()) {
    d = double(v.as_uint64());
  } else if (v.is_string()) {
    std::string_view s = v.as_string();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) throw bad_field{std::string(key)};
  } else {
    throw bad_field{std::string(key)};
  }
  // from_chars also reads "inf" and "nan", which would make an expiry time that compares wrongly
  // or never passes.
  if (!std::isfinite(d)) throw bad_field{std::string(key)};
  return d;
}

// Takes a JSON boolean or exactly the texts "true" and "false"; 1, "1" and "True" throw.
std::optional<bool> get_bool(const json::object& o, std::string_view key) {
  auto i = o.find(key);
  if (i == o.end()) return std::nullopt;
  const json::value& v = i->value();
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) {
    if (v.as_string() == "true") return true;
    if (v.as_string() == "false") return false;
  }
  throw bad_field{std::string(key)};
}

// OSD ids of "ids" (a list of numbers or texts, or one of them) or "id".
std::vector<std::int64_t> get_ids(const json::object& o) {
  // Stays empty when neither field is present, which the caller has to check. Duplicates are kept,
  // and the range is left to the caller, who knows how many OSDs there are.
  std::vector<std::int64_t> ids;
  auto one = [&](const json::value& v) {
    if (v.is_int64()) {
      ids.push_back(v.as_int64());
    } else if (v.is_string()) {
      std::string_view s = v.as_string();
      // "osd.3" and "3" both give 3.
      if (s.starts_with("osd.")) s.remove_prefix(4);
      std::int64_t r = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) throw bad_field{"ids"};
      ids.push_back(r);
    } else {
      throw bad_field{"ids"};
    }
  };
  // When both fields are present "ids" wins and "id" is not looked at.
  if (auto i = o.find("ids"); i != o.end()) {
    if (i->value().is_array()) {
      for (const auto& v : i->value().as_array()) one(v);
    } else {
      one(i->value());
    }
  } else if (auto j = o.find("id"); j != o.end()) {
    one(j->value());
  }
  return ids;
}

// The words of a command, joined, as a JSON object. The words are joined
// without separator, as senders split one text into several words. A text
// that lacks only its final closing brace is taken as if it had it: the OSD
// client engine's self-blocklisting sends its words that way.
std::optional<json::object> parse_command(const std::vector<std::string>& cmd) {
  std::string text;
  for (const auto& w : cmd) text += w;
  // The first pass parses the text as sent; if that fails, one brace is appended and the second
  // pass decides. Text that parses but is not an object is refused without a second try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (!ec) {
      if (!v.is_object()) return std::nullopt;
      return std::move(v.as_object());
    }
    if (attempt == 0) text += "}";
  }
  return std::nullopt;
}

}  // namespace

// Brings an address to the one form host:port/nonce, with IPv6 hosts in brackets. A missing port
// or nonce becomes 0, so a bare host ends in ":0/0". The blocklist is keyed by this text, so
// adding and removing must both go through here to meet on the same key.
std::optional<std::string> normalize_entity_addr(std::string_view text) {
  std::uint64_t nonce = 0;
  // The nonce is cut off first, so that the port parsing below sees nothing after the port.
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
    std::string_view n = text.substr(slash + 1);
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), nonce);
    if (n.empty() || ec != std::errc() || p != n.data() + n.size() || nonce > UINT32_MAX) {
      return std::nullopt;
    }
    text = text.substr(0, slash);
  }
  std::string_view host = text;
  unsigned port = 0;
  bool bracketed = false;
  // Brackets mark where the host ends, since the colons of an IPv6 address cannot be told from the
  // one before a port. After the closing bracket only nothing or a colon with a port is accepted.
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    bracketed = true;
    text = text.substr(close + 1);
    if (!text.empty()) {
      if (text[0] != ':') return std::nullopt;
      text.remove_prefix(1);
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (text.empty() || ec != std::errc() || p != text.data() + text.size() || port > 65535) {
        return std::nullopt;
      }
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos &&
                                          text.find(':') == colon) {
    // Reached only with exactly one colon in the text. With two or more, the whole text is taken
    // as an unbracketed IPv6 address without a port.
    host = text.substr(0, colon);
    std::string_view ps = text.substr(colon + 1);
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port > 65535) {
      return std::nullopt;
    }
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || (a.is_v6() && !bracketed && port != 0)) return std::nullopt;
  // The address is printed back from its parsed form, so different spellings of one IPv6 address
  // yield the same text.
  std::string ip = a.to_string();
  if (a.is_v6()) ip = "[" + ip + "]";
  return fmt::format("{}:{}/{}", ip, port, nonce);
}

// Builds the fixed monitor map and commits epoch 1, so that a constructed object has a state to
// work from. The outbox is a throwaway, as no session exists yet and the first commit sends
// nothing.
MonitorCore::MonitorCore(options o, std::unique_ptr<map_codec> c, stats_source* s)
    : opts(std::move(o)), codec(std::move(c)), stats(s) {
  // The commit at the end of this constructor already encodes a map, so the codec has to be there.
  vesk_assert(codec);
  monmap.epoch = 1;
  monmap.fsid = opts.fsid;
  monmap.mons.emplace_back("a", opts.mon_addr);
  monmap.persistent_features = VESK_MON_FEATURE_LUMINOUS;
  cluster_state first;
  first.fsid = opts.fsid;
  // The number of OSDs is fixed here: later code checks ids against this size and does not add
  // entries. A negative option counts as 0.
  first.osds.resize(static_cast<std::size_t>(std::max(0, opts.num_osds)));
  outbox none;
  commit(std::move(first), none);
}

MonitorCore::~MonitorCore() = default;

// These three rely on the epochs being ordered by number and never empty, which the constructor's
// first commit sets up and trimming preserves. The reference returned by state() points into the
// newest record, whose state the next commit clears.
const cluster_state& MonitorCore::state() const { return epochs.rbegin()->second.state; }
std::uint32_t MonitorCore::committed_epoch() const { return epochs.rbegin()->first; }
std::uint32_t MonitorCore::oldest_epoch() const { return epochs.begin()->first; }

// Returns the encoded full map, or an empty list when the epoch is not kept or has no full map.
// Only the newest epoch can be encoded on demand, because older ones have lost their state; the
// result is stored so that further subscribers reuse it.
vesk::buffer::list MonitorCore::full_map(std::uint32_t epoch) {
  auto i = epochs.find(epoch);
  if (i == epochs.end()) return {};
  if (i->second.full.length() == 0 && epoch == committed_epoch()) {
    i->second.full = codec->encode_full(i->second.state);
  }
  return i->second.full;
}

// Empty for an epoch that is not kept, and also for epoch 1, which has no predecessor to differ
// from.
vesk::buffer::list MonitorCore::incremental_map(std::uint32_t epoch) const {
  auto i = epochs.find(epoch);
  return i == epochs.end() ? vesk::buffer::list{} : i->second.inc;
}

// The starting point of a change: a full copy that may be edited freely and simply dropped if the
// request turns out invalid. The newly removed snapshots describe one epoch's change alone, so
// carrying them over would announce them again.
cluster_state MonitorCore::begin() const {
  cluster_state n = state();
  n.new_removed_snaps.clear();
  return n;
}

// Makes `next` the newest epoch, setting its number itself whatever the caller left there.
// References obtained from state() before this call see an emptied state afterwards, so callers
// must copy what they still need.
void MonitorCore::commit(cluster_state next, outbox& out) {
  const bool first = epochs.empty();
  next.epoch = first ? 1 : committed_epoch() + 1;
  next.flags |= FLAG_SORTBITWISE;
  const std::uint32_t keep = std::max(1u, opts.max_kept_epochs);
  // A change encodes what changed; the full map, which holds every pool,
  // only every `checkpoint` epochs (so that the oldest kept epoch has one
  // for subscribers older than it) and when a new subscriber needs the
  // newest.
  const std::uint32_t checkpoint = std::max(1u, keep / 8);
  // With 80 epochs to keep, the checkpoint is 10: epochs 1, 10, 20 and so on get a full map here,
  // the others just an incremental.
  epoch_record r;
  if (first || next.epoch % checkpoint == 0) r.full = codec->encode_full(next);
  // The new record is not in the table yet, so state() is still the predecessor that the
  // incremental is built against.
  if (!first) r.inc = codec->encode_incremental(state(), next);
  r.state = std::move(next);
  const std::uint32_t e = r.state.epoch;
  const auto added = epochs.emplace(e, std::move(r)).first;
  if (!first) {
    // Only the newest state is worked from; the older epochs keep their
    // encodings alone, so that each kept epoch does not hold every pool
    // twice. The published epoch keeps its full map while a newer one waits
    // to be published: new subscribers get it meanwhile.
    auto& prev = std::prev(added)->second;
    // This is the last chance to encode it: the state is cleared below, and full_map() could then
    // return only an empty list for the published epoch.
    if (prev.full.length() == 0 && prev.state.epoch == published && (delay_next || publish_waiting)) {
      prev.full = codec->encode_full(prev.state);
    }
    prev.state = cluster_state{};
  }
  // Epochs not yet published stay, however many there are: subscribers
  // still need them. The oldest kept epoch keeps its full map: trimming
  // goes up to the next epoch that has one.
  while (epochs.size() > keep && epochs.begin()->first < published) {
    // With 80 to keep and full maps at 1, 10 and 20, the 81st epoch removes 1 to 9 and leaves 72,
    // starting at 10. Trimming thus goes in blocks, and stops rather than remove the published
    // epoch.
    auto next_full = std::next(epochs.begin());
    while (next_full != epochs.end() && next_full->second.full.length() == 0) ++next_full;
    if (next_full == epochs.end() || next_full->first > published) break;
    epochs.erase(epochs.begin(), next_full);
  }
  if (first) {
    // Epoch 1 counts as published from the start, since there is nobody to send it to.
    published = e;
    return;
  }
  if (delay_next) {
    // The delay applies to one commit and is left for the caller to collect with
    // take_publish_delay(). Nothing goes out until publish() is called: commits made meanwhile see
    // publish_waiting and pile up, so if 7 is delayed and 8 follows, one publish() sends both.
    pending_delay = delay_next;
    delay_next.reset();
    publish_waiting = true;
    return;
  }
  if (!publish_waiting) publish(out);
}

// Hands out the delay once; a second call returns nullopt until another commit is delayed.
std::optional<std::chrono::milliseconds> MonitorCore::take_publish_delay() {
  auto d = pending_delay;
  pending_delay.reset();
  return d;
}

// Makes the newest committed epoch visible and sends subscribers what they lack. It ends the
// waiting state even when there is nothing new, so that later commits publish directly again.
void MonitorCore::publish(outbox& out) {
  publish_waiting = false;
  if (published == committed_epoch()) return;
  published = committed_epoch();
  for (auto& [sid, s] : sessions) {
    // Sessions without a global id have not authenticated and cannot have subscribed.
    if (s.global_id) send_osdmaps(sid, s, out);
  }
}

// Opening an id that is already open keeps its session as it is. Closing forgets the
// subscriptions, while remembered pool operations survive, being keyed by global id.
void MonitorCore::open_session(std::uint64_t sid) { sessions.try_emplace(sid); }
void MonitorCore::close_session(std::uint64_t sid) { sessions.erase(sid); }

// 0 stands both for an unknown session and for one not yet authenticated.
std::uint64_t MonitorCore::global_id(std::uint64_t sid) const {
  auto i = sessions.find(sid);
  return i == sessions.end() ? 0 : i->second.global_id;
}

// Returns false when the message was not processed: the session is unknown, it has not
// authenticated, or the type is not served here. A refused request still returns true, as its
// error goes out in a reply.
bool MonitorCore::handle(std::uint64_t sid, const Message& m, outbox& out) {
  auto si = sessions.find(sid);
  if (si == sessions.end()) return false;
  // This reference must not be used after handle_command(): a test command can erase the very
  // session that sent it.
  session& s = si->second;
  if (m.get_type() == VESK_MSG_AUTH) {
    handle_auth(sid, s, static_cast<const MAuth&>(m), out);
    return true;
  }
  if (!s.global_id) return false;
  switch (m.get_type()) {
    case VESK_MSG_MON_SUBSCRIBE:
      handle_subscribe(sid, s, static_cast<const MMonSubscribe&>(m), out);
      return true;
    case VESK_MSG_MON_GET_VERSION:
      handle_get_version(sid, static_cast<const MMonGetVersion&>(m), out);
      return true;
    case VESK_MSG_POOLOP:
      handle_pool_op(sid, static_cast<const MPoolOp&>(m), out);
      return true;
    case VESK_MSG_GETPOOLSTATS:
      handle_pool_stats(sid, static_cast<const MGetPoolStats&>(m), out);
      return true;
    case VESK_MSG_STATFS:
      handle_statfs(sid, static_cast<const MStatfs&>(m), out);
      return true;
    case VESK_MSG_MON_COMMAND:
      handle_command(sid, static_cast<const MMonCommand&>(m), out);
      return true;
  }
  return false;
}

// A successful answer is three messages in this order: the reply with the global id, the monitor
// map and the client configuration. An unsupported protocol gets the error alone and leaves the
// session without an id.
void MonitorCore::handle_auth(std::uint64_t sid, session& s, const MAuth& m, outbox& out) {
  if (m.protocol != MAuth::PROTOCOL) {
    reply(out, sid, vesk::make_message<MAuthReply>(-EINVAL, 0, "unsupported auth protocol"));
    return;
  }
  // One global id per session: asking again on the same session gets the
  // same id. A client that had a session before keeps its id, so that what
  // the monitor remembers of its requests (pool operations) still applies.
  if (!s.global_id) {
    // The counter only grows, so an id below it cannot be handed out again to a new client.
    if (m.old_global_id >= first_global_id && m.old_global_id < next_global_id) {
      s.global_id = m.old_global_id;
    } else {
      s.global_id = next_global_id++;
    }
  }
  reply(out, sid, vesk::make_message<MAuthReply>(0, s.global_id, "authenticated"));
  vesk::buffer::list bl;
  monmap.encode(bl);
  reply(out, sid, vesk::make_message<MMonMap>(std::move(bl)));
  reply(out, sid, vesk::make_message<MConfig>(opts.client_config));
}

void MonitorCore::handle_subscribe(std::uint64_t sid, session& s, const MMonSubscribe& m,
                                   outbox& out) {
  for (const auto& [what, sub] : m.what) {
    // Names other than these three are ignored, so the remaining code can take a subscription that
    // is neither "osdmap" nor "mgrmap" to be "monmap".
    if (what != "osdmap" && what != "mgrmap" && what != "monmap") continue;
    // A new request replaces the earlier one for the same map, including its start epoch, so a
    // client can ask again for epochs it was already sent.
    s.subs[what] = subscription{sub.first, (sub.second & MMonSubscribe::ONETIME) != 0};
  }
  send_osdmaps(sid, s, out);
  send_other_subs(sid, s, out);
}

// Sends one message that brings the session from the epoch it wants up to the published one. It
// does nothing without a subscription, when the wanted epoch is still to come, or while the first
// map is held, so it may be called at any time.
void MonitorCore::send_osdmaps(std::uint64_t sid, session& s, outbox& out) {
  auto i = s.subs.find("osdmap");
  if (i == s.subs.end()) return;
  subscription& sub = i->second;
  if (sub.start > published || s.first_map_held) return;
  if (!s.had_osdmap && delay_first) {
    // The test command holds this new client's first map for a while.
    s.had_osdmap = true;
    // The hold lasts until release_first_map(). Maps published meanwhile are not lost: the
    // subscription keeps its start, and the release sends everything from there.
    s.first_map_held = true;
    first_map_delays.emplace_back(sid, *delay_first);
    delay_first.reset();
    return;
  }
  s.had_osdmap = true;
  auto m = vesk::make_message<MOSDMap>(opts.fsid);
  m->oldest_epoch = oldest_epoch();
  m->newest_epoch = published;
  // A new subscriber (start 0) gets the newest full map. One that lacks
  // epochs no longer kept as incrementals gets the full map of the oldest
  // epoch it can have and every incremental after it, so that it passes
  // through each kept epoch; the others get every incremental they lack.
  if (sub.start == 0) {
    m->full_maps.emplace(published, full_map(published));
  } else if (sub.start < oldest_epoch() || epochs.at(sub.start).inc.length() == 0) {
    // Epoch 1 has no incremental, so a subscriber that wants it comes here as well. With epochs 10
    // to 15 available, start 4 gets the full map of 10 and incrementals 11 to 15.
    const auto from = std::max<std::uint32_t>(sub.start, oldest_epoch());
    m->full_maps.emplace(from, full_map(from));
    for (auto e = from + 1; e <= published; ++e) {
      m->incremental_maps.emplace(e, epochs.at(e).inc);
    }
  } else {
    // With the same epochs, start 12 gets incrementals 12 to 15 and no full map.
    for (auto e = sub.start; e <= published; ++e) {
      m->incremental_maps.emplace(e, epochs.at(e).inc);
    }
  }
  reply(out, sid, std::move(m));
  if (sub.onetime) {
    // This also ends the life of `sub`, which refers to the erased entry.
    s.subs.erase(i);
  } else {
    // The next publication then sends just the epochs after this one.
    sub.start = published + 1;
  }
}

// Ends the hold set by send_osdmaps(). The session may have closed during the delay, in which case
// there is nothing to do.
void MonitorCore::release_first_map(std::uint64_t sid, outbox& out) {
  auto i = sessions.find(sid);
  if (i == sessions.end() || !i->second.first_map_held) return;
  // The flag has to be cleared before the call, which returns at once while it is set. Because
  // had_osdmap is already set, a new first-map delay does not catch this session a second time.
  i->second.first_map_held = false;
  send_osdmaps(sid, i->second, out);
}

// The way out for replies that a test may withhold. Maps, authentication replies and answers to
// test commands use reply() instead and are not held.
void MonitorCore::answer(outbox& out, std::uint64_t sid, Message::ref m) {
  if (!holding_replies) {
    out.emplace_back(sid, std::move(m));
  } else if (held_replies.size() < max_held_replies) {
    held_replies.emplace_back(sid, std::move(m));
  }
}

void MonitorCore::send_other_subs(std::uint64_t sid, session& s, outbox& out) {
  // The manager and monitor maps never change while the cluster runs: each is
  // at epoch 1.
  for (auto i = s.subs.begin(); i != s.subs.end();) {
    // A start above 1 means the session already has the single epoch there is.
    if (i->first == "osdmap" || i->second.start > 1) {
      ++i;
      continue;
    }
    if (i->first == "mgrmap") {
      auto m = vesk::make_message<MMgrMap>();
      m->epoch = 1;
      reply(out, sid, std::move(m));
    } else {
      vesk::buffer::list bl;
      monmap.encode(bl);
      reply(out, sid, vesk::make_message<MMonMap>(std::move(bl)));
    }
    if (i->second.onetime) {
      i = s.subs.erase(i);
    } else {
      // Moves past the only epoch, so the map is sent again only if the client subscribes anew.
      i->second.start = 2;
      ++i;
    }
  }
}

void MonitorCore::handle_get_version(std::uint64_t sid, const MMonGetVersion& m, outbox& out) {
  auto r = vesk::make_message<MMonGetVersionReply>();
  r->handle = m.handle;
  if (m.what == "osdmap") {
    // The published epoch is reported, not the committed one, so a client is not told of a map
    // that is still being held back.
    r->version = published;
    r->oldest_version = oldest_epoch();
  } else if (m.what == "mgrmap" || m.what == "monmap") {
    r->version = 1;
    r->oldest_version = 1;
  }
  answer(out, sid, std::move(r));
}

// Checks a pool operation and prepares the state that results from it, without committing. On 0
// the caller commits `next`; on an error `next` may be half edited and must be dropped. `data`
// receives reply content for the one operation that has any.
int MonitorCore::prepare_pool_op(const MPoolOp& m, cluster_state& next, vesk::buffer::list& data) {
  const cluster_state& cur = state();
  if (m.op == POOL_OP_CREATE) {
    if (m.name.empty()) return -EINVAL;
    if (m.name.size() > max_pool_name_len) return -ENAMETOOLONG;
    if (cur.pool_by_name(m.name)) return -EEXIST;
    if (m.crush_rule != 0 && m.crush_rule != -1) return -EINVAL;
    if (cur.pools.size() >= opts.max_pools) return -EDQUOT;
    next = begin();
    pool_record p;
    // pool_max is never lowered, so the id of a deleted pool is not given to a new one.
    p.id = ++next.pool_max;
    p.name = m.name;
    // One OSD gives size 1 and min_size 1, two give 2 and 1, three or more give 3 and 2. With no
    // OSDs the size is still 1.
    p.size = static_cast<std::uint32_t>(std::clamp(opts.num_osds, 1, 3));
    p.min_size = p.size > 1 ? p.size - 1 : 1;
    // The number commit() will assign to this change; it holds because nothing is committed in
    // between.
    p.last_change = committed_epoch() + 1;
    next.pools.emplace(p.id, std::move(p));
    return 0;
  }
  // The result may be the end of the table; the switch below lets no operation past without a
  // pool, so it can be dereferenced afterwards.
  auto pi = cur.pools.find(static_cast<std::int64_t>(m.pool));
  switch (m.op) {
    case POOL_OP_DELETE:
    case POOL_OP_CREATE_SNAP:
    case POOL_OP_DELETE_SNAP:
    case POOL_OP_CREATE_UNMANAGED_SNAP:
    case POOL_OP_DELETE_UNMANAGED_SNAP:
      if (pi == cur.pools.end()) return -ENOENT;
      break;
    default:
      return -EINVAL;
  }
  // `p` is the pool as committed and `np` its editable copy. Checks and loops read `p`, so erasing
  // from `np` cannot disturb them.
  const pool_record& p = pi->second;
  next = begin();
  pool_record& np = next.pools.at(p.id);
  np.last_change = committed_epoch() + 1;
  switch (m.op) {
    case POOL_OP_DELETE:
      next.pools.erase(p.id);
      return 0;
    case POOL_OP_CREATE_SNAP: {
      if (m.name.empty()) return -EINVAL;
      if (m.name.size() > max_pool_name_len) return -ENAMETOOLONG;
      // A pool holds either named snapshots or ones managed by clients. The first creation of one
      // kind sets its flag, and creating the other kind is refused from then on.
      if (p.flags & POOL_FLAG_SELFMANAGED_SNAPS) return -EINVAL;
      for (const auto& [id, sn] : p.snaps) {
        if (sn.name == m.name) return -EEXIST;
      }
      np.flags |= POOL_FLAG_POOL_SNAPS;
      np.snap_seq++;
      np.snap_epoch = np.last_change;
      np.snaps[np.snap_seq] = pool_snap_record{
          np.snap_seq, m.name, static_cast<std::uint64_t>(now_seconds())};
      return 0;
    }
    case POOL_OP_DELETE_SNAP: {
      for (const auto& [id, sn] : p.snaps) {
        if (sn.name == m.name) {
          np.snaps.erase(id);
          // The id is recorded twice: in the pool's lasting set of removed snapshots and in the
          // list of what this epoch removed.
          np.removed_snaps.insert(id);
          next.new_removed_snaps[p.id].insert(id);
          np.snap_epoch = np.last_change;
          return 0;
        }
      }
      return -ENOENT;
    }
    case POOL_OP_CREATE_UNMANAGED_SNAP:
      if (p.flags & POOL_FLAG_POOL_SNAPS) return -EINVAL;
      np.flags |= POOL_FLAG_SELFMANAGED_SNAPS;
      np.snap_seq++;
      np.snap_epoch = np.last_change;
      // The new snapshot's id travels back to the client as the data of the reply.
      vesk::encode(np.snap_seq, data);
      return 0;
    case POOL_OP_DELETE_UNMANAGED_SNAP:
      if (p.flags & POOL_FLAG_POOL_SNAPS) return -EINVAL;
      // Ids are handed out by counting up snap_seq, so anything above it was never given out, and
      // 0 is no snapshot. With snap_seq 5, ids 1 to 5 pass this check.
      if (m.snapid == 0 || m.snapid > p.snap_seq) return -ENOENT;
      // Removing a snapshot twice is an error and makes no new epoch.
      if (p.removed_snaps.contains(m.snapid)) return -ENOENT;
      np.removed_snaps.insert(m.snapid);
      next.new_removed_snaps[p.id].insert(m.snapid);
      np.snap_epoch = np.last_change;
      return 0;
  }
  return -EINVAL;
}

// Runs a pool operation at most once for each remembered pair of global id and transaction id,
// then answers with the result and an epoch. Failures are remembered like successes, so a resent
// request gets the same error.
void MonitorCore::handle_pool_op(std::uint64_t sid, const MPoolOp& m, outbox& out) {
  // A request resent (after a session reset) gets the answer of its first
  // execution: running it again would answer EEXIST or ENOENT.
  const auto key = std::make_pair(global_id(sid), m.get_tid());
  // Transaction id 0 cannot identify a request, so such operations are neither looked up nor
  // remembered.
  if (auto i = pool_op_results.find(key); m.get_tid() != 0 && i != pool_op_results.end()) {
    const pool_op_result& p = i->second;
    answer(out, sid,
           vesk::make_message<MPoolOpReply>(opts.fsid, m.get_tid(), p.r, p.epoch, p.epoch,
                                            p.r == 0 ? &p.data : nullptr));
    return;
  }
  int r = -EINVAL;
  cluster_state next;
  vesk::buffer::list data;
  if (m.fsid == opts.fsid) {
    r = prepare_pool_op(m, next, data);
  }
  if (r == 0) {
    // Unless publication is held back, the new map enters the outbox here, ahead of the reply.
    commit(std::move(next), out);
  }
  // The committed epoch is given even if its publication is delayed, so the reply can name an
  // epoch newer than the map the client has.
  const std::uint32_t e = committed_epoch();
  if (m.get_tid() != 0 && opts.max_remembered_pool_ops > 0) {
    pool_op_results.insert_or_assign(key, pool_op_result{r, e, data});
    pool_op_order.push_back(key);
    // The oldest results go first: with a limit of 2, a third operation drops the first, and a
    // resend of that one would run again.
    while (pool_op_order.size() > opts.max_remembered_pool_ops) {
      pool_op_results.erase(pool_op_order.front());
      pool_op_order.pop_front();
    }
  }
  answer(out, sid,
         vesk::make_message<MPoolOpReply>(opts.fsid, m.get_tid(), r, e, e, r == 0 ? &data : nullptr));
}

// Names that match no pool are left out of the reply instead of failing the request, and another
// cluster's fsid yields a reply without pools. Without a statistics source, each known pool gets
// default values.
void MonitorCore::handle_pool_stats(std::uint64_t sid, const MGetPoolStats& m, outbox& out) {
  auto r = vesk::make_message<MGetPoolStatsReply>(opts.fsid, m.get_tid(), published);
  r->per_pool = true;
  if (m.fsid == opts.fsid) {
    for (const auto& name : m.pools) {
      const pool_record* p = state().pool_by_name(name);
      if (!p) continue;
      r->pool_stats[name] = stats ? stats->pool_stats(p->id) : pool_stat_t{};
    }
  }
  answer(out, sid, std::move(r));
}

void MonitorCore::handle_statfs(std::uint64_t sid, const MStatfs& m, outbox& out) {
  auto r = vesk::make_message<MStatfsReply>(opts.fsid, m.get_tid(), published);
  if (stats) {
    r->st = stats->statfs(m.data_pool);
  } else {
    // The unit is KiB: 100 times 1048576 is 104857600 KiB, reported as both total and available.
    r->st.kb = r->st.kb_avail = std::uint64_t(100) << 20;  // 100 GiB, empty
  }
  answer(out, sid, std::move(r));
}

// Runs the command and always acknowledges it, with the text in rs explaining the outcome. The
// acknowledgement is queued after anything the command itself put in the outbox, so on a release
// the withheld replies precede it.
void MonitorCore::handle_command(std::uint64_t sid, const MMonCommand& m, outbox& out) {
  std::string rs;
  vesk::buffer::list outbl;
  int r = -EINVAL;
  if (m.fsid != opts.fsid) {
    rs = "wrong cluster fsid";
  } else {
    r = command(m.cmd, rs, outbl, out);
  }
  auto a = vesk::make_message<MMonCommandAck>(m.cmd, r, std::move(rs), committed_epoch());
  // Carries the request's transaction id, by which the sender can match the answer.
  a->set_tid(m.get_tid());
  a->set_data(std::move(outbl));
  // Test commands are answered also while the other replies are withheld,
  // or nothing could release them.
  bool test = false;
  if (auto parsed = parse_command(m.cmd)) {
    if (auto p = parsed->find("prefix"); p != parsed->end() && p->value().is_string()) {
      test = std::string_view(p->value().as_string()).starts_with("test ");
    }
  }
  if (test) {
    reply(out, sid, std::move(a));
  } else {
    answer(out, sid, std::move(a));
  }
}

// Runs one command and returns 0 or a negative errno, with a text for the user in rs. Requests are
// checked before a state is committed, so a refused one changes no map. Field helpers may throw
// bad_field from anywhere inside the try block, including from test_command().
int MonitorCore::command(const std::vector<std::string>& cmd, std::string& rs,
                         vesk::buffer::list& outbl, outbox& out) {
  (void)outbl;
  auto parsed = parse_command(cmd);
  if (!parsed) {
    rs = "command is not a JSON object";
    return -EINVAL;
  }
  const json::object& o = *parsed;
  try {
    auto prefix = get_str(o, "prefix");
    if (!prefix) {
      rs = "command has no prefix";
      return -EINVAL;
    }
    // Refers to the newest epoch's state, which commit() empties. Neither `cur` nor a pool pointer
    // taken from it may be read after a commit, so the texts below are built from the command's
    // own fields.
    const cluster_state& cur = state();
    // Monitors of earlier releases said "blacklist"; clients fall back to
    // that form when the current one is refused.
    const bool older_form = *prefix == "osd blacklist";
    // Just the current spelling is refused and counted, so that a client's fallback to the older
    // form can succeed.
    if (*prefix == "osd blocklist" && refuse_blocklist > 0) {
      --refuse_blocklist;
      rs = "command refused by a test hook";
      return -EINVAL;
    }
    if (*prefix == "osd blocklist" || older_form) {
      auto op = get_str(o, older_form ? "blacklistop" : "blocklistop");
      auto addr_text = get_str(o, "addr");
      if (!op || (*op != "add" && *op != "rm")) {
        rs = "blocklistop must be add or rm";
        return -EINVAL;
      }
      if (!addr_text) {
        rs = "missing addr";
        return -EINVAL;
      }
      auto addr = normalize_entity_addr(*addr_text);
      if (!addr) {
        rs = "invalid address " + *addr_text;
        return -EINVAL;
      }
      cluster_state next = begin();
      if (*op == "add") {
        // Without "expire" an entry lasts an hour.
        double expire = get_double(o, "expire").value_or(3600.0);
        if (expire < 0) {
          rs = "expire must not be negative";
          return -EINVAL;
        }
        // Stored as an absolute time: 60 seconds added at 1000 gives 1060. Adding an address again
        // replaces its expiry, whether later or earlier.
        next.blocklist[*addr] = now_seconds() + expire;
        commit(std::move(next), out);
        rs = fmt::format("blocklisting {} for {} seconds", *addr, expire);
        return 0;
      }
      if (!next.blocklist.erase(*addr)) {
        rs = *addr + " isn't blocklisted";
        // Removing an address that is not listed counts as success and makes no epoch; the copied
        // state is dropped.
        return 0;
      }
      commit(std::move(next), out);
      rs = "un-blocklisting " + *addr;
      return 0;
    }
    if (*prefix == "osd pool application enable") {
      auto pool = get_str(o, "pool");
      auto app = get_str(o, "app");
      bool force = get_bool(o, "yes_i_really_mean_it").value_or(false);
      if (!pool || !app || app->empty() || app->size() > 128) {
        rs = "pool and app (1 to 128 bytes) are required";
        return -EINVAL;
      }
      const pool_record* p = cur.pool_by_name(*pool);
      if (!p) {
        rs = "pool '" + *pool + "' does not exist";
        return -ENOENT;
      }
      // Tested before the question of force, so that repeating the command succeeds without it and
      // without a new epoch.
      if (p->applications.contains(*app)) {
        rs = "application '" + *app + "' already enabled on pool '" + *pool + "'";
        return 0;
      }
      // The first application needs no confirmation; a second one does.
      if (!p->applications.empty() && !force) {
        rs = "pool '" + *pool + "' already has an application; pass yes_i_really_mean_it";
        return -EPERM;
      }
      cluster_state next = begin();
      auto& np = next.pools.at(p->id);
      // The subscript alone creates the entry, with a default value.
      np.applications[*app];
      np.last_change = committed_epoch() + 1;
      commit(std::move(next), out);
      rs = "enabled application '" + *app + "' on pool '" + *pool + "'";
      return 0;
    }
    if (*prefix == "osd down" || *prefix == "osd up") {
      const bool up = *prefix == "osd up";
      auto ids = get_ids(o);
      if (ids.empty()) {
        rs = "no OSD ids given";
        return -EINVAL;
      }
      // Every id is checked before a change is made, so one bad id in the list leaves the others
      // untouched.
      for (auto id : ids) {
        if (id < 0 || std::size_t(id) >= cur.osds.size()) {
          rs = fmt::format("osd.{} does not exist", id);
          return -ENOENT;
        }
        // An OSD has an address only once osd_boot() has run for it; clients could not reach one
        // marked up without it.
        if (up && cur.osds[id].addr.empty()) {
          rs = fmt::format("osd.{} has not booted", id);
          return -EINVAL;
        }
      }
      cluster_state next = begin();
      for (auto id : ids) {
        next.osds[id].up = up;
        // up_from records the epoch at which an OSD came up, so it moves only on a change from
        // down to up, not when an OSD that is already up is named.
        if (up && !cur.osds[id].up) next.osds[id].up_from = committed_epoch() + 1;
      }
      if (next.osds != cur.osds) commit(std::move(next), out);
      // Counts the ids as given, including repeated ones and OSDs already in that state.
      rs = fmt::format("marked {} {} osd(s)", up ? "up" : "down", ids.size());
      return 0;
    }
    if (*prefix == "osd set" || *prefix == "osd unset") {
      auto key = get_str(o, "key");
      std::uint32_t f = 0;
      // A missing key is an empty optional, which equals none of these texts and ends in the error
      // below.
      if (key == "full") {
        f = FLAG_FULL;
      } else if (key == "pause") {
        // Pausing covers reads and writes, so "unset pause" also clears a flag that was set singly
        // by pauserd or pausewr.
        f = FLAG_PAUSERD | FLAG_PAUSEWR;
      } else if (key == "pauserd") {
        f = FLAG_PAUSERD;
      } else if (key == "pausewr") {
        f = FLAG_PAUSEWR;
      } else {
        rs = "key must be one of full, pause, pauserd, pausewr";
        return -EINVAL;
      }
      cluster_state next = begin();
      if (*prefix == "osd set") {
        next.flags |= f;
      } else {
        next.flags &= ~f;
      }
      // Setting a flag that is already set makes no epoch and so sends nothing to subscribers.
      if (next.flags != cur.flags) commit(std::move(next), out);
      rs = fmt::format("{} {}", *prefix == "osd set" ? "set" : "unset", *key);
      return 0;
    }
    if (*prefix == "osd pool set") {
      auto pool = get_str(o, "pool");
      auto var = get_str(o, "var");
      auto val = get_int(o, "val");
      if (!pool || !var || !val) {
        rs = "pool, var and val are required";
        return -EINVAL;
      }
      const pool_record* p = cur.pool_by_name(*pool);
      if (!p) {
        rs = "pool '" + *pool + "' does not exist";
        return -ENOENT;
      }
      if (*var != "pg_num") {
        rs = "only pg_num can be set";
        return -EINVAL;
      }
      if (*val < 1 || *val > 65536) {
        rs = "pg_num must be between 1 and 65536";
        return -ERANGE;
      }
      cluster_state next = begin();
      auto& np = next.pools.at(p->id);
      // Both counts are kept equal, as pgp_num has no command of its own.
      np.pg_num = np.pgp_num = static_cast<std::uint32_t>(*val);
      np.last_change = committed_epoch() + 1;
      if (next.pools != cur.pools) commit(std::move(next), out);
      rs = fmt::format("set pool {} pg_num to {}", *pool, *val);
      return 0;
    }
    if (*prefix == "test delay next map") {
      auto ms = get_int(o, "ms");
      if (!ms || *ms < 0 || *ms > max_map_delay_ms) {
        rs = fmt::format("ms must be between 0 and {}", max_map_delay_ms);
        return -EINVAL;
      }
      // Waits for the next commit, whichever request causes it; giving the command again before
      // then replaces the value. Even 0 ms takes the delayed path, where publish() must be called
      // separately.
      delay_next = std::chrono::milliseconds(*ms);
      rs = fmt::format("the next map waits {} ms", *ms);
      return 0;
    }
    if (*prefix == "test drop session") {
      auto gid = get_int(o, "global_id");
      if (!gid) {
        rs = "global_id is required";
        return -EINVAL;
      }
      for (auto i = sessions.begin(); i != sessions.end();) {
        // More than one session can match, since a client that returns may keep its earlier global
        // id.
        if (i->second.global_id == std::uint64_t(*gid)) {
          // The session id is noted before the record goes, as it is the only trace left for
          // whoever closes the connection.
          dropped.push_back(i->first);
          i = sessions.erase(i);
        } else {
          ++i;
        }
      }
      if (dropped.empty()) {
        rs = fmt::format("no session has global id {}", *gid);
        return -ENOENT;
      }
      rs = fmt::format("dropping the session of global id {}", *gid);
      return 0;
    }
    // An empty result means the prefix is not a test command, which is different from a test
    // command that failed.
    if (auto r = test_command(*prefix, o, rs, out)) return *r;
    rs = "unknown command prefix " + *prefix;
    return -EINVAL;
  } catch (const bad_field& f) {
    rs = "bad or missing field '" + f.name + "'";
    return -EINVAL;
  }
}

namespace {

// "<pool>.<seed in hex>", as placement groups are printed.
std::optional<std::pair<std::int64_t, std::uint32_t>> parse_pgid(std::string_view s) {
  // "3.1f" gives pool 3 and seed 31. Both parts must be present and consumed entirely, so "3.",
  // ".1f" and "3.1g" are refused.
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::int64_t pool = 0;
  std::uint32_t seed = 0;
  const std::string_view ps = s.substr(0, dot), ss = s.substr(dot + 1);
  auto [p1, e1] = std::from_chars(ps.data(), ps.data() + ps.size(), pool);
  auto [p2, e2] = std::from_chars(ss.data(), ss.data() + ss.size(), seed, 16);
  if (ps.empty() || ss.empty() || e1 != std::errc() || e2 != std::errc() ||
      p1 != ps.data() + ps.size() || p2 != ss.data() + ss.size() || pool < 0) {
    return std::nullopt;
  }
  return std::make_pair(pool, seed);
}

}  // namespace

// Handles the monitor's own test commands first, then passes those meant for OSDs to the hooks.
// Returns nullopt for an unknown prefix, and throws bad_field for bad OSD arguments, to be caught
// in command().
std::optional<int> MonitorCore::test_command(const std::string& prefix, const json::object& o,
                                             std::string& rs, outbox& out) {
  if (prefix == "test mon hold replies") {
    holding_replies = true;
    rs = "withholding replies to pool operations, statistics, version queries and commands";
    return 0;
  }
  if (prefix == "test mon release replies") {
    // The count has to be taken before the list is emptied.
    rs = fmt::format("released {} withheld replies", held_replies.size());
    holding_replies = false;
    // The replies leave in the order in which they were withheld, each for the session it was
    // meant for.
    for (auto& r : held_replies) out.push_back(std::move(r));
    held_replies.clear();
    return 0;
  }
  if (prefix == "test refuse blocklist") {
    auto n = get_int(o, "count").value_or(1);
    if (n < 0 || n > 1000) {
      rs = "count must be between 0 and 1000";
      return -EINVAL;
    }
    // Replaces the remaining count instead of adding to it, so 0 ends the refusals.
    refuse_blocklist = static_cast<int>(n);
    rs = fmt::format("the next {} \"osd blocklist\" commands answer -EINVAL", n);
    return 0;
  }
  if (prefix == "test delay first map") {
    auto ms = get_int(o, "ms");
    if (!ms || *ms < 0 || *ms > max_map_delay_ms) {
      rs = fmt::format("ms must be between 0 and {}", max_map_delay_ms);
      return -EINVAL;
    }
    // Here 0 cancels a delay not yet used, unlike the delay of the next map, where 0 still sets
    // one.
    if (*ms == 0) {
      delay_first.reset();
    } else {
      delay_first = std::chrono::milliseconds(*ms);
    }
    rs = fmt::format("the next new client's first map waits {} ms", *ms);
    return 0;
  }
  // The prefixes that need hooks. Each needs a branch of its own below, except "test backoff
  // unblock", which the final return takes; a prefix added here without a branch would be run as
  // that one.
  static constexpr std::string_view osd_prefixes[] = {
      "test hold replies",   "test release replies", "test drop connections",
      "test next eagain",    "test next redirect",   "test fail update_meta",
      "test backoff block",  "test backoff unblock", "test delay pings",
  };
  if (std::find(std::begin(osd_prefixes), std::end(osd_prefixes), prefix) ==
      std::end(osd_prefixes)) {
    return std::nullopt;
  }
  // Checked after the prefix, so an unknown command is still reported as unknown when no hooks are
  // set.
  if (!hooks) {
    rs = "no OSDs run in this process";
    return -ENOENT;
  }
  auto osd = [&] {
    auto v = get_int(o, "osd");
    if (!v || *v < 0 || *v > INT32_MAX) throw bad_field{"osd"};
    return static_cast<int>(*v);
  };
  auto required_str = [&](std::string_view key) {
    auto v = get_str(o, key);
    if (!v) throw bad_field{std::string(key)};
    return std::move(*v);
  };
  if (prefix == "test hold replies") return hooks->hold_replies(osd(), get_str(o, "oid"), rs);
  if (prefix == "test release replies") return hooks->release_replies(osd(), rs);
  if (prefix == "test drop connections") {
    // Read before the other fields, so that a command with several faults names "osd" first.
    const int n = osd();
    auto gid = get_int(o, "global_id");
    if (!gid || *gid <= 0) throw bad_field{"global_id"};
    return hooks->drop_connections(n, static_cast<std::uint64_t>(*gid), rs);
  }
  if (prefix == "test next eagain") return hooks->next_eagain(required_str("oid"), rs);
  if (prefix == "test next redirect") {
    auto oid = required_str("oid");
    auto pool = get_int(o, "pool");
    if (!pool || *pool < 0) throw bad_field{"pool"};
    // "key" and "nspace" are optional and passed on as empty texts when absent.
    return hooks->next_redirect(std::move(oid), *pool, get_str(o, "key").value_or(""),
                                get_str(o, "nspace").value_or(""), rs);
  }
  if (prefix == "test fail update_meta") {
    auto count = get_int(o, "count");
    // 0 is allowed and passed on like any other count.
    if (!count || *count < 0 || *count > 1'000'000) throw bad_field{"count"};
    return hooks->fail_calls("fifo", "update_meta", static_cast<std::uint32_t>(*count),
                             -ECANCELED, rs);
  }
  if (prefix == "test backoff block") {
    const int n = osd();
    auto pg = parse_pgid(required_str("pgid"));
    if (!pg) throw bad_field{"pgid"};
    return hooks->backoff_block(n, pg->first, pg->second, rs);
  }
  if (prefix == "test delay pings") {
    const int n = osd();
    auto ms = get_int(o, "ms");
    if (!ms || *ms < 0 || *ms > max_ping_delay_ms) throw bad_field{"ms"};
    return hooks->delay_ping_replies(n, *ms, rs);
  }
  return hooks->backoff_unblock(osd(), rs);
}

// Records an OSD's address and marks it up. Each boot makes a new epoch and moves up_from, even if
// the OSD was up at the same address, so that a restart shows in the map.
int MonitorCore::osd_boot(int id, const std::string& addr, outbox& out) {
  const cluster_state& cur = state();
  if (id < 0 || std::size_t(id) >= cur.osds.size()) return -ENOENT;
  cluster_state next = begin();
  next.osds[id].addr = addr;
  next.osds[id].up = true;
  next.osds[id].up_from = committed_epoch() + 1;
  commit(std::move(next), out);
  return 0;
}

// Marks one OSD up or down. Unlike osd_boot() it keeps the address, so it can only bring up an OSD
// that has booted before, and it makes no epoch when the OSD is already in that state.
int MonitorCore::osd_mark(int id, bool up, outbox& out) {
  const cluster_state& cur = state();
  if (id < 0 || std::size_t(id) >= cur.osds.size()) return -ENOENT;
  if (up && cur.osds[id].addr.empty()) return -EINVAL;
  if (cur.osds[id].up == up) return 0;
  cluster_state next = begin();
  next.osds[id].up = up;
  if (up) next.osds[id].up_from = committed_epoch() + 1;
  commit(std::move(next), out);
  return 0;
}

// Drops entries whose time has come, including those that expire exactly at `now`: an entry stored
// as 1060 goes when called with 1060. Nothing here runs by itself, so entries stay until a caller
// passes the time. An epoch is made only if at least one was dropped.
void MonitorCore::expire_blocklist(double now, outbox& out) {
  const cluster_state& cur = state();
  cluster_state next = begin();
  std::erase_if(next.blocklist, [now](const auto& e) { return e.second <= now; });
  if (next.blocklist.size() != cur.blocklist.size()) commit(std::move(next), out);
}

}  // namespace vesk::cluster
