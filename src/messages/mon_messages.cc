/*
 * Adds the monitor session messages to the message registry, pairing each header type with a
 * function that makes an empty object of its class.
 */
#include "messages/mon_messages.h"

#include <mutex>

#include "messages/MAuth.h"
#include "messages/MConfig.h"
#include "messages/MMgrMap.h"
#include "messages/MMonCommandAck.h"
#include "messages/MMonMap.h"
#include "messages/MMonSubscribe.h"

namespace vesk {

namespace {
// Gives each class a plain function whose address can be registered; T needs a default
// constructor.
template <class T>
Message* make() {
  return new T();
}
}  // namespace

void register_mon_messages() {
  static std::once_flag once;
  // Repeated calls do nothing, and concurrent ones wait until the registration is complete. If it
  // throws, the next call runs the whole list again.
  std::call_once(once, [] {
    register_message_type(VESK_MSG_AUTH, &make<MAuth>);
    register_message_type(VESK_MSG_AUTH_REPLY, &make<MAuthReply>);
    register_message_type(VESK_MSG_MON_MAP, &make<MMonMap>);
    register_message_type(VESK_MSG_CONFIG, &make<MConfig>);
    register_message_type(VESK_MSG_MON_SUBSCRIBE, &make<MMonSubscribe>);
    register_message_type(VESK_MSG_MON_COMMAND_ACK, &make<MMonCommandAck>);
    register_message_type(VESK_MSG_MGR_MAP, &make<MMgrMap>);
  });
}

}  // namespace vesk
