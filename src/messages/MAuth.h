// A client's request to open a monitor session: it asks for a global id.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "include/encoding.h"
#include "msg/Message.h"

inline constexpr int VESK_MSG_AUTH = 17;
inline constexpr int VESK_MSG_AUTH_REPLY = 18;

// payload := u32 protocol, u8 entity type, string entity id,
//            u64 global id held before (0 for none)
// The connection itself was authenticated by the messenger's handshake; this
// exchange only opens the session and hands out the global id.
class MAuth final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;
  static constexpr std::uint32_t PROTOCOL = 1;

  std::uint32_t protocol = PROTOCOL;
  std::uint8_t entity_type = 0;
  std::string entity_id;
  std::uint64_t old_global_id = 0;

  MAuth() : Message(VESK_MSG_AUTH, HEAD_VERSION, COMPAT_VERSION) {}

  void encode_payload(std::uint64_t) override {
    vesk::encode(protocol, payload);
    vesk::encode(entity_type, payload);
    vesk::encode(entity_id, payload);
    vesk::encode(old_global_id, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(protocol, p);
    vesk::decode(entity_type, p);
    vesk::decode(entity_id, p);
    vesk::decode(old_global_id, p);
  }
  std::string_view get_type_name() const override { return "auth"; }
  void print(std::ostream& out) const override {
    out << "auth(proto " << protocol << " " << unsigned(entity_type) << "." << entity_id << ")";
  }
};

// payload := i32 result (0 or a negative errno), u64 global id, string status
class MAuthReply final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  std::int32_t result = 0;
  std::uint64_t global_id = 0;
  std::string status;

  MAuthReply() : Message(VESK_MSG_AUTH_REPLY, HEAD_VERSION, COMPAT_VERSION) {}
  MAuthReply(std::int32_t r, std::uint64_t gid, std::string s) : MAuthReply() {
    result = r;
    global_id = gid;
    status = std::move(s);
  }

  void encode_payload(std::uint64_t) override {
    vesk::encode(result, payload);
    vesk::encode(global_id, payload);
    vesk::encode(status, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(result, p);
    vesk::decode(global_id, p);
    vesk::decode(status, p);
  }
  std::string_view get_type_name() const override { return "auth_reply"; }
  void print(std::ostream& out) const override {
    out << "auth_reply(r=" << result << " global_id " << global_id << " " << status << ")";
  }
};
