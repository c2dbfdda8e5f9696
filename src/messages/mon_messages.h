// Registration of the monitor session's messages with the message registry.
#pragma once

namespace vesk {
// Registers the classes of the monitor session's messages (auth, monitor map,
// configuration, subscriptions, command answers, manager map). Idempotent and
// thread-safe; the monitor client and the monitor call it before their
// messengers start.
void register_mon_messages();
}  // namespace vesk
