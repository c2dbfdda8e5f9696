// The classes of the messages this layer builds, by header type.
#include "msg/message_registry.h"

#include "messages/MCommand.h"
#include "messages/MCommandReply.h"
#include "messages/MGetPoolStats.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MMonCommand.h"
#include "messages/MMonGetVersion.h"
#include "messages/MMonGetVersionReply.h"
#include "messages/MOSDBackoff.h"
#include "messages/MOSDMap.h"
#include "messages/MOSDOp.h"
#include "messages/MOSDOpReply.h"
#include "messages/MPing.h"
#include "messages/MPoolOp.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfs.h"
#include "messages/MStatfsReply.h"
#include "messages/MWatchNotify.h"

namespace vesk::detail {

// Returns a new default-constructed object that the caller owns; its fields hold defaults until
// decode_payload fills them. MPoolOp and MStatfs pick their layout from header.version while
// decoding, so the received header must be set on the object before that call.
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
    case VESK_MSG_STATFS_REPLY:
      return new MStatfsReply();
    case VESK_MSG_MON_GET_VERSION_REPLY:
      return new MMonGetVersionReply();
    case VESK_MSG_OSD_MAP:
      return new MOSDMap();
    case VESK_MSG_POOLOP_REPLY:
      return new MPoolOpReply();
    case VESK_MSG_GETPOOLSTATSREPLY:
      return new MGetPoolStatsReply();
    case VESK_MSG_COMMAND_REPLY:
      return new MCommandReply();
    case VESK_MSG_OSD_OP:
      return new MOSDOp();
    case VESK_MSG_OSD_OPREPLY:
      return new MOSDOpReply();
    case VESK_MSG_WATCH_NOTIFY:
      return new MWatchNotify();
    case VESK_MSG_OSD_BACKOFF:
      return new MOSDBackoff();
  }
  // A type without a case, such as VESK_MSG_AUTH, which register_mon_messages adds separately,
  // yields null instead of an exception, so callers have to test the result.
  return nullptr;
}

// Names the same types that create_builtin_message has cases for. Nothing ties the two together at
// compile time: a new message needs both a case there and an entry here.
const std::vector<int>& builtin_message_types() {
  // Built once, on the first call, even when threads race; later calls return the same vector, so
  // the reference stays valid after the call.
  static const std::vector<int> types = {
      VESK_MSG_PING,        VESK_MSG_STATFS,        VESK_MSG_MON_GET_VERSION,
      VESK_MSG_POOLOP,      VESK_MSG_MON_COMMAND,   VESK_MSG_GETPOOLSTATS,
      VESK_MSG_COMMAND,     VESK_MSG_STATFS_REPLY,  VESK_MSG_MON_GET_VERSION_REPLY,
      VESK_MSG_OSD_MAP,     VESK_MSG_POOLOP_REPLY,  VESK_MSG_GETPOOLSTATSREPLY,
      VESK_MSG_COMMAND_REPLY, VESK_MSG_OSD_OP,    VESK_MSG_OSD_OPREPLY,
      VESK_MSG_WATCH_NOTIFY,  VESK_MSG_OSD_BACKOFF,
  };
  return types;
}

}  // namespace vesk::detail
