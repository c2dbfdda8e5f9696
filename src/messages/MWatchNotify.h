// A watch event from an OSD: a notification to a watcher, the completion of a
// notify, or the loss of a watch.
#pragma once

#include <cstdint>
#include <ostream>

#include "include/encoding.h"
#include "include/osd_ops.h"
#include "msg/Message.h"

// payload := u8 opcode, u64 cookie, u64 ver, u64 notify_id, bl (u32 length +
//            bytes), i32 return_code, u64 notifier_gid
// A notify completion carries the watchers' replies in the data section.
class MWatchNotify final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  // The watch's cookie, as the client registered it.
  std::uint64_t cookie = 0;
  // The object version the event refers to.
  std::uint64_t ver = 0;
  std::uint64_t notify_id = 0;
  // A VESK_WATCH_EVENT_ code.
  std::uint8_t opcode = 0;
  // The notifier's payload.
  vesk::buffer::list bl;
  // 0 or a negative errno (a notify completion's result).
  std::int32_t return_code = 0;
  // The notifying client's id.
  std::uint64_t notifier_gid = 0;

  MWatchNotify() : Message(VESK_MSG_WATCH_NOTIFY, HEAD_VERSION, COMPAT_VERSION) {}
  MWatchNotify(std::uint64_t c, std::uint64_t v, std::uint64_t id, std::uint8_t o,
               vesk::buffer::list b, std::uint64_t gid = 0)
      : MWatchNotify() {
    cookie = c;
    ver = v;
    notify_id = id;
    opcode = o;
    bl = std::move(b);
    notifier_gid = gid;
  }

  void encode_payload(std::uint64_t) override {
    vesk::encode(opcode, payload);
    vesk::encode(cookie, payload);
    vesk::encode(ver, payload);
    vesk::encode(notify_id, payload);
    vesk::encode(bl, payload);
    vesk::encode(return_code, payload);
    vesk::encode(notifier_gid, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(opcode, p);
    vesk::decode(cookie, p);
    vesk::decode(ver, p);
    vesk::decode(notify_id, p);
    vesk::decode(bl, p);
    vesk::decode(return_code, p);
    vesk::decode(notifier_gid, p);
  }
  std::string_view get_type_name() const override { return "watch-notify"; }
  void print(std::ostream& out) const override {
    out << "watch-notify(" << vesk_watch_event_name(opcode) << " (" << int(opcode) << ")"
        << " cookie " << cookie << " notify " << notify_id << " ret " << return_code << ")";
  }
};
