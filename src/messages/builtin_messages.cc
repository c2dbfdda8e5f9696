// The classes of the messages this layer builds, by header type.
#include "msg/message_registry.h"

#include "messages/MCommand.h"
#include "messages/MGetPoolStats.h"
#include "messages/MMonCommand.h"
#include "messages/MMonGetVersion.h"
#include "messages/MPing.h"
#include "messages/MPoolOp.h"
#include "messages/MStatfs.h"

namespace vesk::detail {

Message* create_builtin_message(int type) {
  switch (type) {
    case VESK_MSG_PING:
      return new MPing();
    case VESK_MSG_STATFS:
      return new MStatfs();
    case VESK_MSG_MON_GET_VERSION:
      return new MMonGetVersion();
    case VESK_MSG_POOLOP:
      return new MPoolOp();
    case VESK_MSG_MON_COMMAND:
      return new MMonCommand();
    case VESK_MSG_GETPOOLSTATS:
      return new MGetPoolStats();
    case VESK_MSG_COMMAND:
      return new MCommand();
  }
  return nullptr;
}

const std::vector<int>& builtin_message_types() {
  static const std::vector<int> types = {
      VESK_MSG_PING,        VESK_MSG_STATFS,        VESK_MSG_MON_GET_VERSION,
      VESK_MSG_POOLOP,      VESK_MSG_MON_COMMAND,   VESK_MSG_GETPOOLSTATS,
      VESK_MSG_COMMAND,
  };
  return types;
}

}  // namespace vesk::detail
