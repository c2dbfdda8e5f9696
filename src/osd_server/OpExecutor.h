// Runs the sub-operations of one request against an object transaction.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "include/buffer.h"
#include "osd/osd_types.h"
#include "osd_server/ObjectTxn.h"

namespace vesk::osd_server {

// Runs method of object class cls on the transaction's object with input in,
// appending its output to out. Returns the method's result: 0, a positive
// count, or a negative errno (-EOPNOTSUPP for an unknown class or method).
using ClassCallFn = std::function<int(ObjectTxn& txn, std::string_view cls,
                                      std::string_view method, const vesk::buffer::list& in,
                                      vesk::buffer::list& out)>;

// Runs ops in order against txn, setting each op's rval and outdata, and
// returns the request's result: 0, or the rval of the first op that failed
// without the fail-ok flag. The ops after that one do not run (rval 0, no
// output); txn.keeps_changes_on_error() then tells whether the changes made so
// far are to be committed anyway (a class method asked for it). A failed
// fail-ok op leaves no trace in txn unless it asked to keep its changes. Positive rvals are kept
// only when returnvec is set, else reported as 0. Input that does not decode
// fails its op with -EINVAL; unknown op codes with -EOPNOTSUPP. cls may be
// null (class calls then fail with -EOPNOTSUPP). A request of more ops than
// the transaction's limits allow, or whose ops would produce more bytes, fails
// with -E2BIG (no op runs past that point, fail-ok or not).
int execute_ops(ObjectTxn& txn, std::span<OSDOp> ops, bool returnvec, const ClassCallFn* cls);

// Whether ops hold a write op code. Class calls count only through the
// request's write flag: the op code does not say whether a method writes.
bool ops_may_write(std::span<const OSDOp> ops) noexcept;

}  // namespace vesk::osd_server
