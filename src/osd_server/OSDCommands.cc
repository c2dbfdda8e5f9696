/*
 * Answers one administrative command: JSON text goes in, and a result code, a status text and JSON
 * output come back to the sender. OSDEndpoint::serve_command takes the core's current map and
 * hands it with the message's words to run_osd_command, which joins and parses them and then picks
 * a branch by prefix. The branches that name a placement group share one validator, so they work
 * only on groups that exist in that map. Failures travel as ordinary replies with a negative
 * errno, never as exceptions raised here.
 */
#include "osd_server/OSDCommands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "messages/MCommand.h"
#include "messages/MCommandReply.h"
#include "msg/Connection.h"
#include "osd_server/OSDCore.h"
#include "osd_server/OSDEndpoint.h"
#include "osd_server/ObjectStore.h"
#include "osd_server/PGOps.h"

namespace vesk::osd_server {

namespace json = boost::json;

namespace {

// The most bytes of command text looked at; longer commands are refused.
constexpr std::size_t max_command_len = 64 * 1024;

std::optional<std::string> get_str(const json::object& o, std::string_view key) {
  auto p = o.find(key);
  if (p == o.end() || !p->value().is_string()) return std::nullopt;
  return std::string(p->value().get_string());
}

// A missing key, a string, a fraction and a number above INT64_MAX all give nullopt, so callers
// treat a wrong type as absent: {"max":"5"} lists with the default limit.
std::optional<std::int64_t> get_int(const json::object& o, std::string_view key) {
  auto p = o.find(key);
  if (p == o.end()) return std::nullopt;
  if (p->value().is_int64()) return p->value().get_int64();
  if (p->value().is_uint64() && p->value().get_uint64() <= INT64_MAX) {
    return static_cast<std::int64_t>(p->value().get_uint64());
  }
  return std::nullopt;
}

// "<pool>.<seed in hex>"
std::optional<pg_t> parse_pgid(std::string_view s) {
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::int64_t pool = 0;
  std::uint32_t seed = 0;
  // from_chars accepts a minus sign for a signed type, hence the test for a negative pool. The end
  // pointer must reach the dot, which refuses trailing characters such as in "3x.1".
  auto a = std::from_chars(s.data(), s.data() + dot, pool);
  if (a.ec != std::errc() || a.ptr != s.data() + dot || pool < 0) return std::nullopt;
  // The seed is bare hex: "3.1f" gives pool 3 and seed 31, while "3.0x1f" stops at the x and is
  // refused, as is a seed above ffffffff.
  auto b = std::from_chars(s.data() + dot + 1, s.data() + s.size(), seed, 16);
  if (b.ec != std::errc() || b.ptr != s.data() + s.size() || dot + 1 == s.size()) {
    return std::nullopt;
  }
  return pg_t(seed, static_cast<std::uint64_t>(pool));
}

command_reply fail(int r, std::string why) {
  command_reply out;
  out.result = r;
  out.status = std::move(why);
  return out;
}

command_reply ok(const json::value& v, std::string status = {}) {
  command_reply out;
  out.status = std::move(status);
  out.output.append(json::serialize(v));
  return out;
}

// The group named by o's "pgid", folded onto the pool's groups of map.
std::optional<pg_t> pg_arg(const json::object& o, const MapView& map, command_reply* err) {
  auto text = get_str(o, "pgid");
  if (!text) {
    *err = fail(-EINVAL, "missing \"pgid\"");
    return std::nullopt;
  }
  auto raw = parse_pgid(*text);
  if (!raw) {
    *err = fail(-EINVAL, fmt::format("invalid pgid \"{}\"", *text));
    return std::nullopt;
  }
  // A view that does not know its pools' group counts also returns nullopt, and so answers -ENOENT
  // here.
  auto pg_num = map.pg_num(static_cast<std::int64_t>(raw->pool()));
  if (!pg_num) {
    *err = fail(-ENOENT, fmt::format("pool {} does not exist", raw->pool()));
    return std::nullopt;
  }
  // Seeds run from 0 to pg_num - 1: with 8 groups "3.7" passes and "3.8" gets -ENOENT.
  if (raw->ps() >= *pg_num) {
    *err = fail(-ENOENT, fmt::format("pg {} does not exist", *text));
    return std::nullopt;
  }
  return raw;
}

}  // namespace

command_reply run_osd_command(int whoami, const std::shared_ptr<const MapView>& map,
                              ObjectStore& store, const std::vector<std::string>& cmd,
                              const vesk::buffer::list& /*input*/) {
  std::string text;
  for (const auto& w : cmd) {
    // Tested before appending, so text never grows past the limit. Words are joined with no
    // separator, so JSON split across words is restored exactly.
    if (text.size() + w.size() > max_command_len) return fail(-EINVAL, "command too long");
    text += w;
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return fail(-EINVAL, "command is not a JSON object");
  const json::object& o = parsed.get_object();
  auto prefix = get_str(o, "prefix");
  if (!prefix) return fail(-EINVAL, "command has no \"prefix\"");
  // Every branch below dereferences map, so even "status" has to wait for the first one.
  if (!map) return fail(-EAGAIN, "no map yet");

  if (*prefix == "status") {
    // The daemon's OSDs share one store, so this counts the objects of all of them.
    std::size_t objects = store.index().size();
    return ok(json::object{{"osd", whoami}, {"epoch", map->epoch()}, {"objects", objects}});
  }

  if (*prefix == "pg query" || *prefix == "pg list_objects") {
    command_reply err;
    auto pg = pg_arg(o, *map, &err);
    if (!pg) return err;
    const auto pool = static_cast<std::int64_t>(pg->pool());
    const hobject_t begin = pg_range_begin(*pg);
    // The unchecked dereference relies on pg_arg having just found this pool in the same map.
    const hobject_t end = pg_range_end(*pg, *map->pg_num(pool));
    if (*prefix == "pg query") {
      std::size_t objects = 0;
      // Counts page by page, since one list call is limited to max_list_entries. The loop ends
      // only because each page's next position moves on towards end.
      for (hobject_t pos = begin; pos < end;) {
        auto page = store.index().list(pool, pos, end, std::nullopt, max_list_entries);
        objects += page.entries.size();
        pos = std::move(page.next);
      }
      return ok(json::object{{"pgid", fmt::format("{}.{:x}", pg->pool(), pg->ps())},
                             {"primary", map->primary_of(*pg)},
                             {"begin", begin.to_str()},
                             {"end", end.to_str()},
                             {"objects", objects}});
    }
    std::uint64_t max = max_list_entries;
    if (auto m = get_int(o, "max")) {
      // Must come before the unsigned cast, which would turn -1 into a huge number and clamp it to
      // the limit instead of refusing it.
      if (*m <= 0) return fail(-EINVAL, "\"max\" must be positive");
      max = std::min<std::uint64_t>(static_cast<std::uint64_t>(*m), max_list_entries);
    }
    auto page = store.index().list(pool, begin, end, std::nullopt, max);
    json::array objects;
    for (const auto& e : page.entries) {
      objects.push_back(json::object{{"namespace", e.nspace}, {"name", e.name}, {"locator", e.key}});
    }
    return ok(json::object{{"pgid", fmt::format("{}.{:x}", pg->pool(), pg->ps())},
                           {"objects", std::move(objects)},
                           {"more", page.next < end}});
  }

  if (*prefix == "test mark inconsistent") {
    command_reply err;
    auto pg = pg_arg(o, *map, &err);
    if (!pg) return err;
    auto oid = get_str(o, "oid");
    if (!oid) return fail(-EINVAL, "missing \"oid\"");
    libtalvo::object_id_t id;
    id.name = *oid;
    id.nspace = get_str(o, "nspace").value_or("");
    id.snap = static_cast<libtalvo::snap_t>(-2);  // the head
    bool snapset = false;
    if (auto p = o.find("snapset"); p != o.end() && p->value().is_bool()) {
      snapset = p->value().get_bool();
    }
    const auto errors = get_int(o, "errors").value_or(1);
    // The mark is filed under the group the caller names; the object itself is not looked up.
    store.scrub_marks().mark(*pg, id, snapset, static_cast<std::uint64_t>(errors));
    return ok(json::object{{"marked", *oid}});
  }

  return fail(-EINVAL, fmt::format("unknown command prefix {}", *prefix));
}

}  // namespace vesk::osd_server

// ---------------------------------------------------------------------------

namespace vesk::osd_server {

void OSDEndpoint::serve_command(const boost::intrusive_ptr<MCommand>& m) {
  auto con = m->get_connection();
  if (!con) return;
  // get_map returns a shared pointer, so the whole command sees one epoch even if a newer map is
  // installed meanwhile.
  command_reply r = run_osd_command(id_, core_.get_map(), core_.store(), m->cmd, m->get_data());
  auto reply = vesk::make_message<MCommandReply>(r.result, std::move(r.status));
  // The reply carries the request's tid so that the sender can match the two.
  reply->set_tid(m->get_tid());
  reply->set_data(std::move(r.output));
  // Held like the object replies, so that tests can keep a command waiting.
  if (holding_.load(std::memory_order_acquire)) {
    // holding_ is read without the lock to keep the usual path cheap; hold_all_ is then read under
    // it, and when it is unset the reply goes out at once.
    std::lock_guard l(hook_lock);
    if (hold_all_) {
      // Past 65536 held replies a further one is discarded, and its sender hears nothing.
      if (held_.size() < 65536) held_.emplace_back(con, std::move(reply));
      return;
    }
  }
  con->send_message2(std::move(reply));
}

}  // namespace vesk::osd_server
