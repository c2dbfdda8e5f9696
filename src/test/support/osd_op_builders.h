// Hand-built OSD ops for the tests that talk to an OSD without the client
// library: a plain op with its input, a class call, and a vector of them.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "include/buffer.h"
#include "include/osd_ops.h"
#include "osd/osd_types.h"

namespace vesk::test {

// Returns an op of the given code whose input (and extent length) is in.
inline OSDOp op_with(int code, std::string_view in = {}) {
  OSDOp o(code);
  o.op.extent.length = in.size();
  o.indata.append(in);
  return o;
}

// Returns a class-call op: the class name, the method name and the input, in
// that order in the op's input, with their lengths in the op.
inline OSDOp call_op(std::string_view cls, std::string_view method, const vesk::buffer::list& in) {
  OSDOp o(VESK_OSD_OP_CALL);
  o.op.cls.class_len = cls.size();
  o.op.cls.method_len = method.size();
  o.op.cls.indata_len = in.length();
  o.indata.append(cls);
  o.indata.append(method);
  o.indata.append(in);
  return o;
}

// Returns the ops, moved into one vector in the order given.
template <class... O>
std::vector<OSDOp> ops(O&&... o) {
  std::vector<OSDOp> v;
  (v.push_back(std::forward<O>(o)), ...);
  return v;
}

}  // namespace vesk::test
