// The methods of class "fifo".
//
// Metadata object (named by the FIFO's id): its data is the encoded `info`.
//
// Part object: its data is the encoded `part_header`; its entries are keys of
// its omap, the entry's offset written as 20 decimal digits (so that key order
// is offset order), each holding the encoded `part_list_entry`. Offsets are
// positions in the part's accounting: the first entry is at
// part_header_size, each entry takes part_entry_overhead plus its length, and
// an entry is admitted only when it ends within max_part_size. Offsets never
// go back, so trimmed room is not reused, and every offset is above 0: a
// listing after offset 0 starts at the first entry.
//
// The part header's values, as this class keeps them:
//   value1  offset of the oldest entry held (value3 when none is held)
//   value2  offset of the newest entry stored (0 before the first)
//   value3  offset the next entry will get
//   value4  number of entries ever stored (entries_ever_stored)
//   value5  flags: 1 = full, the part takes no more pushes
//   value6  unused, 0
//   time_value  when the newest entry was stored
#include "cls/fifo/cls_fifo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <string>

#include <fmt/format.h>

#include "cls/fifo/cls_fifo_types.h"
#include "common/random_string.h"

namespace talvo::cls::fifo {

namespace {

using vesk::buffer::list;
using vesk::objclass::method_context;

constexpr std::uint64_t flag_full = 1;
constexpr std::size_t random_length = 16;

std::uint64_t& oldest_ofs(part_header& h) { return h.value1; }
std::uint64_t& newest_ofs(part_header& h) { return h.value2; }
std::uint64_t& next_ofs(part_header& h) { return h.value3; }
std::uint64_t& entries_stored(part_header& h) { return h.value4; }
bool is_full(const part_header& h) { return (h.value5 & flag_full) != 0; }
void set_full(part_header& h) { h.value5 |= flag_full; }

// The omap key of the entry at ofs: ofs in decimal, filled on the left with
// 0 to 20 digits, so that key order is offset order.
std::string entry_key(std::uint64_t ofs) {
  constexpr std::size_t digits = 20;  // enough for any uint64
  char buf[digits];
  const auto end = std::to_chars(buf, buf + digits, ofs).ptr;
  const auto n = static_cast<std::size_t>(end - buf);
  std::string key(digits - n, '0');
  key.append(buf, n);
  return key;
}

// Returns whether an entry of len bytes placed at ofs ends within max.
bool entry_fits(std::uint64_t ofs, std::uint64_t len, std::uint64_t max) {
  return ofs <= max && len <= max - ofs && part_entry_overhead <= max - ofs - len;
}

template <class T>
void decode_input(const list& in, T& v) {
  auto p = in.cbegin();
  v.decode(p);
}

template <class T>
void encode_reply(const T& v, list& out) {
  v.encode(out);
}

// Reads the record kept in the object's data. Returns 0; -ENOENT when the
// object is missing or holds nothing yet; -EIO when what it holds does not
// decode.
template <class T>
int read_record(method_context& ctx, T& v) {
  list bl;
  int r = ctx.read(0, 0, &bl);
  if (r < 0) return r;
  if (bl.length() == 0) return -ENOENT;
  try {
    auto p = bl.cbegin();
    v.decode(p);
  } catch (const vesk::buffer::error&) {
    return -EIO;
  }
  return 0;
}

template <class T>
int write_record(method_context& ctx, const T& v) {
  list bl;
  v.encode(bl);
  return ctx.write_full(bl);
}

int check_tag(const std::optional<std::string>& tag, const part_header& h) {
  return tag && *tag != h.tag ? -EINVAL : 0;
}

// ---- metadata object --------------------------------------------------------

int create_meta(method_context& ctx, const list& in, list&) {
  op::create_meta op;
  decode_input(in, op);
  if (op.id.empty() || op.max_part_size == 0) return -EINVAL;

  info existing;
  int r = read_record(ctx, existing);
  if (r == 0) {
    // The same FIFO created again is no change; anything else is refused.
    return op.exclusive || existing.id != op.id ? -EEXIST : 0;
  }
  if (r != -ENOENT) return r;

  info i;
  i.id = op.id;
  if (op.version) {
    i.version = *op.version;
  } else {
    i.version.instance = gen_rand_alphanumeric_plain(nullptr, random_length);
    i.version.ver = 1;
  }
  // An empty prefix is taken as none: parts named ".0", ".1" would collide
  // with every other FIFO created so.
  if (op.oid_prefix && !op.oid_prefix->empty()) {
    i.oid_prefix = *op.oid_prefix;
  } else {
    i.oid_prefix = fmt::format("{}.{}", op.id, gen_rand_alphanumeric_plain(nullptr, random_length));
  }
  i.params.max_part_size = op.max_part_size;
  i.params.max_entry_size = op.max_entry_size;
  return write_record(ctx, i);
}

int get_meta(method_context& ctx, const list& in, list& out) {
  op::get_meta op;
  decode_input(in, op);
  op::get_meta_reply reply;
  if (int r = read_record(ctx, reply.info); r < 0) return r;
  if (op.version && *op.version != reply.info.version) return -ECANCELED;
  reply.part_header_size = part_header_size;
  reply.part_entry_overhead = part_entry_overhead;
  encode_reply(reply, out);
  return 0;
}

int update_meta(method_context& ctx, const list& in, list&) {
  op::update_meta op;
  decode_input(in, op);
  info i;
  if (int r = read_record(ctx, i); r < 0) return r;
  if (op.version != i.version) return -ECANCELED;
  if (i.apply_update(op.get_update())) return -EINVAL;
  ++i.version.ver;
  return write_record(ctx, i);
}

// ---- part objects -----------------------------------------------------------

int init_part(method_context& ctx, const list& in, list&) {
  op::init_part op;
  decode_input(in, op);
  // The part object is created by the same write, before this call; a part
  // that is gone stays gone.
  if (int r = ctx.stat(nullptr, nullptr); r < 0) return r;
  part_header h;
  int r = read_record(ctx, h);
  if (r == 0) return h.tag == op.tag ? 0 : -EEXIST;
  if (r != -ENOENT) return r;

  h.tag = op.tag;
  h.params = op.params;
  oldest_ofs(h) = part_header_size;
  next_ofs(h) = part_header_size;
  return write_record(ctx, h);
}

int push_part(method_context& ctx, const list& in, list&) {
  // Read in place: each entry is copied once, from the request into the
  // block the part keeps for it.
  op::push_part_reader req(in);
  if (req.entries_length() != req.total_length()) return -EINVAL;

  part_header h;
  if (int r = read_record(ctx, h); r < 0) return r;
  if (req.tag() != h.tag) return -EINVAL;
  if (req.count() == 0) return 0;
  if (is_full(h)) return -ERANGE;

  // What the entries that fit will cost the store, found without building
  // them: a batch of many tiny entries is a small request that the store's
  // quota may refuse, and must then cost no more than the request.
  {
    op::push_part_reader probe = req;
    const std::size_t key_length = entry_key(next_ofs(h)).size();  // the same for every offset
    std::uint64_t ofs = next_ofs(h), fitting = 0, bytes = 0;
    for (std::uint32_t i = 0; i < probe.count(); ++i) {
      const std::uint32_t len = probe.next_entry();
      if (!entry_fits(ofs, len, h.params.max_part_size)) break;
      probe.entry_bytes() += len;
      ++fitting;
      bytes += key_length + part_list_entry::encoded_length(len);
      ofs += part_entry_overhead + len;
    }
    if (fitting != 0 && !ctx.omap_has_room(fitting, bytes)) return -ENOSPC;
  }

  const auto now = vesk::real_clock::now();
  vesk::objclass::method_context::omap_entries entries;
  // The count is the peer's: room for a usual batch at most, the rest grows
  // with entries that are really there and fit.
  entries.reserve(std::min<std::size_t>(req.count(), 1024));
  for (std::uint32_t i = 0; i < req.count(); ++i) {
    const std::uint32_t len = req.next_entry();
    if (!entry_fits(next_ofs(h), len, h.params.max_part_size)) break;
    list value(static_cast<unsigned>(part_list_entry::encoded_length(len)));
    part_list_entry::encode_copying(value, req.entry_bytes(), len, next_ofs(h), now);
    entries.emplace_back(entry_key(next_ofs(h)), std::move(value));
    newest_ofs(h) = next_ofs(h);
    next_ofs(h) += part_entry_overhead + len;
  }
  const std::size_t stored = entries.size();

  if (stored == 0) {
    // An entry that does not fit even an empty part would send a pusher from
    // new part to new part without end: refuse it as too large instead.
    if (entries_stored(h) == 0) return -E2BIG;
    // The refusal must last, or a later, smaller entry would land here after
    // entries that went on to the next part.
    set_full(h);
    if (int r = write_record(ctx, h); r < 0) return r;
    ctx.keep_changes_on_error();
    return -ERANGE;
  }
  // The rest of the batch goes to the next part; nothing may follow it here.
  if (stored < req.count()) set_full(h);
  entries_stored(h) += stored;
  h.time_value = now;
  if (int r = ctx.omap_take_vals(entries); r < 0) return r;
  if (int r = write_record(ctx, h); r < 0) return r;
  return static_cast<int>(stored);
}

int trim_part(method_context& ctx, const list& in, list&) {
  op::trim_part op;
  decode_input(in, op);
  part_header h;
  if (int r = read_record(ctx, h); r < 0) return r;
  if (int r = check_tag(op.tag, h); r < 0) return r;

  // A trim of the whole part removes it once it takes no more pushes; a
  // push that reaches it afterwards fails with -ENOENT and goes on at the
  // head. A part that still takes pushes may be the FIFO's head, which
  // must stay: it loses its entries and is kept.
  const bool whole = op.offset >= h.params.max_part_size;
  if (whole && is_full(h)) return ctx.remove();
  // Entries below bound go.
  const std::uint64_t bound = whole ? next_ofs(h) : op.exclusive ? op.offset : op.offset + 1;
  if (bound <= oldest_ofs(h)) return 0;
  if (int r = ctx.omap_remove_range("", entry_key(bound)); r < 0) return r;

  std::map<std::string, list> first;
  if (int r = ctx.omap_get_vals("", 1, &first, nullptr); r < 0) return r;
  std::uint64_t oldest = next_ofs(h);
  if (!first.empty()) {
    const std::string& k = first.begin()->first;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), oldest);
    if (ec != std::errc() || p != k.data() + k.size()) return -EIO;
  }
  oldest_ofs(h) = oldest;
  return write_record(ctx, h);
}

int part_list(method_context& ctx, const list& in, list& out, const class_options& options) {
  op::list_part op;
  decode_input(in, op);
  if (op.max_entries <= 0) return -EINVAL;
  part_header h;
  if (int r = read_record(ctx, h); r < 0) return r;
  if (int r = check_tag(op.tag, h); r < 0) return r;

  const std::uint64_t want =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(op.max_entries), options.max_list_entries);
  // The entries go into the reply as the part keeps them, already encoded.
  op::list_part_reply_encoder reply(out, h.tag);
  bool more = false;
  bool bad = false;
  int r = ctx.omap_visit_vals(
      entry_key(op.offset), want,
      [&](std::string_view, const list& v) {
        if (bad) return;
        if (!part_list_entry::is_encoded(v)) {
          bad = true;
          return;
        }
        reply.add(v);
      },
      &more);
  if (r < 0) return r;
  if (bad) return -EIO;
  reply.finish(more, is_full(h));
  return 0;
}

int get_part_info(method_context& ctx, const list& in, list& out) {
  op::get_part_info op;
  decode_input(in, op);
  op::get_part_info_reply reply;
  if (int r = read_record(ctx, reply.header); r < 0) return r;
  encode_reply(reply, out);
  return 0;
}

}  // namespace

int register_class(vesk::objclass::class_registry& registry, const class_options& options) {
  using namespace vesk::objclass;
  // A cap of 0 would answer every listing with nothing and "more".
  if (options.max_list_entries == 0) return -EINVAL;
  struct entry {
    const char* name;
    unsigned flags;
    method_handler handler;
  };
  const entry methods[] = {
      {"create_meta", rd | wr, create_meta},
      {"get_meta", rd, get_meta},
      {"update_meta", rd | wr, update_meta},
      {"init_part", rd | wr, init_part},
      {"push_part", rd | wr, push_part},
      {"trim_part", rd | wr, trim_part},
      {"part_list", rd,
       [options](method_context& ctx, const list& in, list& out) {
         return part_list(ctx, in, out, options);
       }},
      {"get_part_info", rd, get_part_info},
  };
  for (const auto& m : methods) {
    if (int r = registry.register_method("fifo", m.name, m.flags, m.handler); r < 0) return r;
  }
  return 0;
}

}  // namespace talvo::cls::fifo
