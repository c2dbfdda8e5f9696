/*
 * Turns the encoded replies to watcher and snapshot listings into the API's own structures. Both
 * handlers decode the whole response into a local before they touch the caller's container, so a
 * reply that fails to decode leaves that container as it was.
 */
#include "neotalvo/detail/decoders.h"

#include <sstream>

#include "msg/msg_types.h"

void ObjectOperation::CB_ObjectOperation_decodewatchersneo::operator()(
    boost::system::error_code, int r, const vesk::buffer::list& bl) {
  if (r < 0) return;
  auto p = bl.cbegin();
  try {
    obj_list_watch_response_t resp;
    resp.decode(p);
    // Checked only after decoding, so malformed output is still reported through prval and pec
    // when no container was given.
    if (pwatchers) {
      for (const auto& w : resp.entries) {
        std::ostringstream addr;
        addr << w.addr.get_sockaddr() << "/" << w.addr.get_nonce();
        pwatchers->push_back(neotalvo::ObjWatcher{addr.str(), w.name.num, w.cookie, w.timeout_seconds});
      }
    }
  } catch (const vesk::buffer::error& e) {
    if (prval) *prval = -5;
    if (pec) *pec = e.code();
  }
}

void ObjectOperation::CB_ObjectOperation_decodesnaps::operator()(boost::system::error_code, int r,
                                                                 const vesk::buffer::list& bl) {
  if (r < 0) return;
  auto p = bl.cbegin();
  try {
    obj_list_snap_response_t resp;
    resp.decode(p);
    if (psnaps) {
      // The loop below appends, so a set reused from an earlier reply would otherwise keep its old
      // clones.
      psnaps->clone_list.clear();
      for (const auto& c : resp.clones) {
        neotalvo::CloneInfo ci;
        ci.clone_id = c.cloneid;
        ci.snapshot_ids.reserve(c.snaps.size());
        for (auto s : c.snaps) ci.snapshot_ids.push_back(s);
        ci.overlaps = c.overlap;
        ci.clone_size = c.size;
        psnaps->clone_list.push_back(std::move(ci));
      }
      psnaps->sequence = resp.seq;
    }
  } catch (const vesk::buffer::error& e) {
    if (prval) *prval = -5;
    if (pec) *pec = e.code();
  }
}
