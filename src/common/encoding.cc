/*
 * Formats the texts for two decoding failures, a version below the accepted one and a read past a
 * struct's end.
 */
#include "include/encoding.h"

#include <fmt/format.h>

namespace vesk::detail {

std::string decode_old_version_text(const char* func, unsigned v, unsigned compat) {
  return fmt::format("{} no longer understand old encoding version {} < {}", func, v, compat);
}

std::string decode_past_end_text(const char* func) {
  return fmt::format("{} decode past end of struct encoding", func);
}

}  // namespace vesk::detail
