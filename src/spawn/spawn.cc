/*
 * Supplies the do-nothing handler a coroutine calls after its function returns.
 */
#include "spawn/spawn.h"

namespace spawn::detail {

void default_spawn_handler() {}

}  // namespace spawn::detail
