// Runs sub-operations made of arbitrary bytes against a small store: every
// input must end in a result, never a crash or an unbounded allocation.
//
// input := u8 op count, then per op: 38-byte op record, u16 input length,
//          that many input bytes (cut short at the end of the data)
#include <cstdint>
#include <cstring>
#include <vector>

#include "osd_server/ObjectStore.h"

using namespace vesk::osd_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StoreLimits limits;
  limits.max_object_size = 1 << 20;
  static ObjectStore* store = nullptr;
  delete store;
  store = new ObjectStore(limits, 4);
  store->set_class_handler([](ObjectTxn& txn, std::string_view, std::string_view method,
                              const vesk::buffer::list& in, vesk::buffer::list&) -> int {
    if (method == "w") return txn.append(in);
    return -EOPNOTSUPP;
  });

  StoreRequest req;
  req.pool = 1;
  req.object.name = "o";
  req.reqid = osd_reqid_t(entity_name_t::CLIENT(1), 1, 1);
  {
    std::vector<OSDOp> seed(1, OSDOp(VESK_OSD_OP_WRITE));
    seed[0].indata.append(std::string_view("seed data"));
    seed[0].op.extent.length = seed[0].indata.length();
    store->execute(req, seed);
  }
  if (size < 1) return 0;
  std::size_t n = data[0], pos = 1;
  std::vector<OSDOp> ops;
  while (n-- && size - pos >= sizeof(vesk_osd_op) + 2) {
    OSDOp o;
    std::memcpy(&o.op, data + pos, sizeof(vesk_osd_op));
    pos += sizeof(vesk_osd_op);
    std::size_t len = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    len = std::min(len, size - pos);
    o.indata.append(reinterpret_cast<const char*>(data + pos), static_cast<unsigned>(len));
    pos += len;
    ops.push_back(std::move(o));
  }
  req.reqid.tid = 2;
  req.flags = data[0] & 1 ? VESK_OSD_FLAG_RETURNVEC : 0;
  auto out = store->execute(req, ops);
  // Nothing survives a failed request.
  if (out.result < 0 && store->get(1, req.object).data.to_str() != "seed data") __builtin_trap();
  return 0;
}
