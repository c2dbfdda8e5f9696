// The monitors' answer to a pool operation.
#pragma once

#include <cstdint>
#include <ostream>

#include "include/encoding.h"
#include "include/uuid.h"
#include "messages/PaxosServiceMessage.h"

// payload := paxos header, fsid (16 bytes), i32 reply_code, u32 epoch,
//            u8 has_data, then the data as u32 length + bytes when has_data
// The header tid names the request; paxos_version is the map version the
// monitors reached.
class MPoolOpReply final : public PaxosServiceMessage {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  uuid_d fsid;
  // 0 or a negative errno.
  std::int32_t reply_code = 0;
  // The OSD map epoch that carries the change.
  std::uint32_t epoch = 0;
  // Operation results, such as an allocated snapshot id.
  vesk::buffer::list response_data;

  MPoolOpReply() : PaxosServiceMessage(VESK_MSG_POOLOP_REPLY, 0, HEAD_VERSION, COMPAT_VERSION) {}
  MPoolOpReply(const uuid_d& f, std::uint64_t tid, std::int32_t rc, std::uint32_t e,
               std::uint64_t version, const vesk::buffer::list* data = nullptr)
      : PaxosServiceMessage(VESK_MSG_POOLOP_REPLY, version, HEAD_VERSION, COMPAT_VERSION),
        fsid(f),
        reply_code(rc),
        epoch(e) {
    set_tid(tid);
    if (data) response_data = *data;
  }

  void encode_payload(std::uint64_t) override {
    paxos_encode();
    vesk::encode(fsid, payload);
    vesk::encode(reply_code, payload);
    vesk::encode(epoch, payload);
    bool has_data = response_data.length() > 0;
    vesk::encode(has_data, payload);
    if (has_data) vesk::encode(response_data, payload);
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    paxos_decode(p);
    vesk::decode(fsid, p);
    vesk::decode(reply_code, p);
    vesk::decode(epoch, p);
    bool has_data;
    vesk::decode(has_data, p);
    response_data.clear();
    if (has_data) vesk::decode(response_data, p);
  }
  std::string_view get_type_name() const override { return "poolopreply"; }
  void print(std::ostream& out) const override {
    out << "pool_op_reply(tid " << get_tid() << " r=" << reply_code << " e" << epoch << " v"
        << paxos_version << ")";
  }
};
