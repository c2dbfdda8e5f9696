// Random strings for names and tags that must not repeat.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::common {
class VeskContext;
}

// Returns len characters drawn uniformly from [0-9A-Za-z], from the system's
// cryptographic random source. The context is accepted for callers that have
// one; none is needed (it may be null).
std::string gen_rand_alphanumeric_plain(vesk::common::VeskContext* vct, std::size_t len);
