// Fuzz target over the FIFO record decoders and the methods of class "fifo".
// The first byte chooses the target, the rest is the input.
//  - Below 128: a record decoder. A decoded record must encode to bytes that
//    decode and encode to the same bytes again.
//  - From 128: a class method on an in-memory store holding a FIFO with parts;
//    the input goes to the method as its request, and the part must still
//    answer listing and information calls afterwards.
#include <cstdint>
#include <cstdlib>

#include "cls/fifo/cls_fifo.h"
#include "cls/fifo/cls_fifo_types.h"
#include "objclass/mem_store.h"

namespace {

namespace f = talvo::cls::fifo;
using vesk::buffer::list;

template <class T>
void roundtrip(const list& in) {
  T v;
  try {
    auto p = in.cbegin();
    v.decode(p);
  } catch (const vesk::buffer::error&) {
    return;
  }
  list once;
  v.encode(once);
  T again;
  auto p = once.cbegin();
  again.decode(p);  // must not throw
  list twice;
  again.encode(twice);
  if (!(once == twice)) std::abort();
}

void decode_one(unsigned which, const list& in) {
  switch (which % 16) {
    case 0: roundtrip<f::objv>(in); break;
    case 1: roundtrip<f::data_params>(in); break;
    case 2: roundtrip<f::journal_entry>(in); break;
    case 3: roundtrip<f::part_header>(in); break;
    case 4: roundtrip<f::info>(in); break;
    case 5: roundtrip<f::part_list_entry>(in); break;
    case 6: roundtrip<f::op::create_meta>(in); break;
    case 7: roundtrip<f::op::get_meta>(in); break;
    case 8: roundtrip<f::op::get_meta_reply>(in); break;
    case 9: roundtrip<f::op::update_meta>(in); break;
    case 10: roundtrip<f::op::init_part>(in); break;
    case 11: roundtrip<f::op::push_part>(in); break;
    case 12: roundtrip<f::op::trim_part>(in); break;
    case 13: roundtrip<f::op::list_part>(in); break;
    case 14: roundtrip<f::op::list_part_reply>(in); break;
    case 15: roundtrip<f::op::get_part_info_reply>(in); break;
  }
}

struct world {
  vesk::objclass::class_registry registry;
  vesk::objclass::mem_store store;

  world() {
    if (f::register_class(registry, {.max_list_entries = 64}) != 0) std::abort();
    list in;
    f::op::create_meta{"fifo", {}, "", "", "p", 2048, 128, false}.encode(in);
    if (store.exec(registry, "fifo", "fifo", "create_meta", in) != 0) std::abort();
    for (const char* oid : {"p.0", "p.1"}) {
      vesk::objclass::mem_context ctx(store, oid);
      ctx.create(false);
      list init, out;
      f::op::init_part{"tag", {2048, 128, 0}}.encode(init);
      if (registry.call(ctx, "fifo", "init_part", init, out) != 0) std::abort();
      ctx.commit();
    }
    // p.0 holds a few entries; p.1 is full.
    for (int i = 0; i < 12; ++i) {
      f::op::push_part push;
      push.tag = "tag";
      push.data.emplace_back();
      push.data.back().append_zero(100);
      push.total_length = 100;
      list pin;
      push.encode(pin);
      store.exec(registry, i < 3 ? "p.0" : "p.1", "fifo", "push_part", pin);
    }
  }
};

void call_one(unsigned which, const list& in) {
  static const world pristine;
  vesk::objclass::mem_store store = pristine.store;
  static const char* const methods[] = {"create_meta", "get_meta",  "update_meta", "init_part",
                                        "push_part",   "trim_part", "part_list",   "get_part_info"};
  static const char* const oids[] = {"fifo", "p.0", "p.1", "none"};
  const char* oid = oids[(which / 8) % 4];
  list out;
  store.exec(pristine.registry, oid, "fifo", methods[which % 8], in, &out);

  // Whatever the call did, the objects still answer.
  list info_in, list_in;
  f::op::get_part_info{}.encode(info_in);
  f::op::list_part{std::nullopt, 0, 1000}.encode(list_in);
  for (const char* o : {"p.0", "p.1"}) {
    list reply;
    if (store.exec(pristine.registry, o, "fifo", "get_part_info", info_in, &reply) == 0) {
      f::op::get_part_info_reply r;
      auto p = reply.cbegin();
      r.decode(p);
    }
    reply.clear();
    if (store.exec(pristine.registry, o, "fifo", "part_list", list_in, &reply) == 0) {
      f::op::list_part_reply r;
      auto p = reply.cbegin();
      r.decode(p);
      if (r.entries.size() > 64) std::abort();
    }
  }
  list meta_in, reply;
  f::op::get_meta{}.encode(meta_in);
  if (store.exec(pristine.registry, "fifo", "fifo", "get_meta", meta_in, &reply) == 0) {
    f::op::get_meta_reply r;
    auto p = reply.cbegin();
    r.decode(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  list in;
  in.append(reinterpret_cast<const char*>(data) + 1, static_cast<unsigned>(size - 1));
  if (data[0] < 128) {
    decode_one(data[0], in);
  } else {
    call_one(data[0] - 128, in);
  }
  return 0;
}
