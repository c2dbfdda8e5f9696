// Move-only type-erased callables. The code names them fu2::unique_function;
// the standard library's std::move_only_function does the job.
#pragma once

#include <functional>

namespace fu2 {
template <typename Signature>
using unique_function = std::move_only_function<Signature>;
}  // namespace fu2
