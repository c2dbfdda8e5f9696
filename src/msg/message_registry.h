// The table of message classes built into this layer (private to Message.cc and
// the message tests).
#pragma once

#include <vector>

class Message;

namespace vesk::detail {
// Returns a new empty message of the built-in class of this header type (the
// caller owns its one reference), or null when the type is not built in.
Message* create_builtin_message(int type);
// The header types that create_builtin_message knows.
const std::vector<int>& builtin_message_types();
}  // namespace vesk::detail
