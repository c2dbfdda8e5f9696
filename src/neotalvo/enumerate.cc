// Object enumeration with cursors: the client handle's side of the engine's
// enumeration of a range.
#include <boost/system/errc.hpp>

#include "neotalvo/TALVO.h"
#include "neotalvo/detail/Client.h"
#include "osdc/Objecter.h"

namespace neotalvo {

std::string Cursor::to_str() const {
  // The maximum has a fixed word of its own; any other position takes the text form of impl.
  if (impl.is_max()) return "MAX";
  return impl.to_str();
}

std::optional<Cursor> Cursor::from_str(const std::string& s) {
  Cursor c;
  // Parsing goes into a local cursor, so rejected text yields none and no half-filled cursor gets
  // out.
  if (!c.impl.parse(s)) return std::nullopt;
  return c;
}

void TALVO::enumerate_objects(const IOContext& ioc, const Cursor& begin, const Cursor& end,
                              std::uint32_t max, const vesk::buffer::list& filter,
                              std::unique_ptr<EnumerateComp> c) {
  enumerate_objects(ioc.pool(), begin, end, max, filter, std::move(c), ioc.ns());
}

void TALVO::enumerate_objects(std::int64_t pool, const Cursor& begin, const Cursor& end,
                              std::uint32_t max, const vesk::buffer::list& filter,
                              std::unique_ptr<EnumerateComp> c,
                              std::optional<std::string_view> ns,
                              std::optional<std::string_view> /*key*/) {
  // A missing namespace is passed on as an empty one, so the engine sees no difference between the
  // two.
  impl->engine->enumerate_objects<Entry>(
      pool, ns.value_or(std::string_view()), begin.impl, end.impl, max, filter,
      [c = std::move(c)](boost::system::error_code ec, std::vector<Entry> v,
                         hobject_t next) mutable {
        // The completion is owned by the handler and given away here, which is why the lambda is
        // mutable and can deliver only one answer.
        EnumerateComp::dispatch(std::move(c), ec, std::move(v), Cursor(&next));
      });
}

}  // namespace neotalvo
