#include "osd_server/PGOps.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <string>

#include "include/osd_ops.h"
#include "osd/osd_types.h"
#include "osd/scrub_types.h"
#include "osd_server/OSDCore.h"

namespace vesk::osd_server {

namespace {

// How many bits of the hash name pg's objects: all of the mask's bits, or one
// fewer for a group whose sibling above does not exist yet.
unsigned split_bits(std::uint32_t seed, std::uint32_t pg_num) {
  if (pg_num <= 1) return 0;
  const unsigned k = std::bit_width(pg_num - 1);
  const std::uint32_t half = 1u << (k - 1);
  return (seed < half && seed + half >= pg_num) ? k - 1 : k;
}

// A filter a listing may carry: string type, then the type's parameters.
// "plain": string xattr, string value -- objects whose attribute has exactly
// that value.
struct list_filter {
  std::string xattr;
  std::string value;
  bool accepts(const ObjectStore& store, std::int64_t pool, const ObjectIndex::Entry& e) const {
    const ObjectState st = store.get(pool, ObjectKey{e.nspace, e.key, e.name});
    if (!st.exists || !st.xattrs) return false;
    auto a = st.xattrs->find(xattr);
    return a != st.xattrs->end() && a->second.to_str() == value;
  }
};

int do_list(const ObjectStore& store, const pg_t& pg, std::uint32_t pg_num, const MOSDOp& m,
            OSDOp& op) {
  std::uint64_t count = op.op.pgls.count;
  if (count == 0) return -EINVAL;
  count = std::min(count, max_list_entries);

  std::optional<list_filter> filter;
  hobject_t start;
  try {
    auto p = op.indata.cbegin();
    if (op.op.op == VESK_OSD_OP_PGNLS_FILTER) {
      std::string cname, mname, type;
      vesk::decode(cname, p);
      vesk::decode(mname, p);
      vesk::decode(type, p);
      if (type != "plain") return -EINVAL;
      filter.emplace();
      vesk::decode(filter->xattr, p);
      vesk::decode(filter->value, p);
    }
    start.decode(p);
  } catch (const vesk::buffer::error&) {
    return -EINVAL;
  }

  const auto pool = static_cast<std::int64_t>(pg.pool());
  const hobject_t begin = pg_range_begin(pg);
  const hobject_t end = pg_range_end(pg, pg_num);
  if (start < begin) start = begin;
  // A start past the group: the client's map places objects differently
  // from ours. A handle behind its start would send it back over what it
  // had, so the listing fails instead.
  if (!(start < end)) return -EINVAL;

  const hobject_t& ho = m.get_hobj();
  pg_nls_response_template<libtalvo::ListObjectImpl> response;
  response.handle = end;
  hobject_t pos = start;
  while (pos < end) {
    ObjectIndex::Page page =
        store.index().list(pool, pos, end, std::string_view(ho.name_space),
                           count - response.entries.size());
    for (auto& e : page.entries) {
      if (filter && !filter->accepts(store, pool, e)) continue;
      response.entries.push_back(
          libtalvo::ListObjectImpl{std::move(e.nspace), std::move(e.name), std::move(e.key)});
    }
    pos = std::move(page.next);
    if (response.entries.size() >= count) break;
  }
  // The page ends at the next object still to come, or at the group's end.
  response.handle = pos < end ? pos : end;
  response.encode(op.outdata);
  return 0;
}

int do_scrub_ls(const ObjectStore& store, const pg_t& pg, std::uint32_t interval, OSDOp& op) {
  scrub_ls_arg_t arg;
  try {
    auto p = op.indata.cbegin();
    arg.decode(p);
  } catch (const vesk::buffer::error&) {
    return -EINVAL;
  }
  scrub_ls_result_t result;
  // A caller that kept another interval is told to start over.
  result.interval = interval;
  int r = 0;
  if (arg.interval != 0 && arg.interval != interval) {
    r = -EAGAIN;
  } else {
    result.vals = store.scrub_marks().list(pg, arg.get_snapsets != 0, arg.start_after,
                                           std::min<std::uint64_t>(arg.max_return,
                                                                   max_list_entries));
  }
  result.encode(op.outdata);
  return r;
}

}  // namespace

bool is_pg_request(const MOSDOp& m) {
  for (const auto& o : m.ops) {
    const int code = o.op.op;
    if (code == VESK_OSD_OP_PGNLS || code == VESK_OSD_OP_PGNLS_FILTER ||
        code == VESK_OSD_OP_SCRUBLS) {
      return true;
    }
  }
  return false;
}

hobject_t pg_range_begin(const pg_t& pg) {
  return hobject_t(object_t(), std::string(), snapid_t(0), pg.ps(),
                   static_cast<std::int64_t>(pg.pool()), std::string());
}

hobject_t pg_range_end(const pg_t& pg, std::uint32_t pg_num) {
  const unsigned bits = split_bits(pg.ps(), pg_num);
  const std::uint64_t rev_end =
      std::uint64_t{reverse_bits(pg.ps())} + (std::uint64_t{1} << (32 - bits));
  if (rev_end >= (std::uint64_t{1} << 32)) return hobject_t::get_max();
  return hobject_t(object_t(), std::string(), snapid_t(0),
                   reverse_bits(static_cast<std::uint32_t>(rev_end)),
                   static_cast<std::int64_t>(pg.pool()), std::string());
}

boost::intrusive_ptr<MOSDOpReply> serve_pg_request(const ObjectStore& store, const MapView& map,
                                                   const pg_t& pg, MOSDOp& m,
                                                   std::uint32_t epoch) {
  const auto pg_num = map.pg_num(static_cast<std::int64_t>(pg.pool()));
  int result = 0;
  for (auto& o : m.ops) {
    o.rval = 0;
    o.outdata.clear();
    if (result < 0) continue;
    int r;
    switch (o.op.op) {
      case VESK_OSD_OP_PGNLS:
      case VESK_OSD_OP_PGNLS_FILTER:
        r = pg_num ? do_list(store, pg, *pg_num, m, o) : -ENOENT;
        break;
      case VESK_OSD_OP_SCRUBLS:
        // The group's interval: it changes only with its pool (our groups
        // never change hands otherwise). Never 0, which asks for any.
        r = do_scrub_ls(store, pg,
                        std::max<std::uint32_t>(
                            1, map.pool_last_change(static_cast<std::int64_t>(pg.pool()))),
                        o);
        break;
      default:
        // Object operations have no object here to act on.
        r = -EINVAL;
        break;
    }
    o.rval = r;
    // A stale scrub interval is the sub-op's answer, carried with the new
    // interval; the request itself succeeded.
    if (r < 0 && r != -EAGAIN) result = r;
  }
  auto reply = vesk::make_message<MOSDOpReply>(m, result, epoch,
                                               VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONDISK);
  for (std::size_t i = 0; i < reply->ops.size() && i < m.ops.size(); ++i) {
    reply->ops[i].rval = m.ops[i].rval;
    reply->ops[i].outdata = std::move(m.ops[i].outdata);
  }
  return reply;
}

}  // namespace vesk::osd_server
