// An OSD's answer to a request: the overall result, each sub-operation's result
// and output, the object's version, or a redirection to another place.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "include/encoding.h"
#include "include/object.h"
#include "include/osd_ops.h"
#include "messages/MOSDOp.h"
#include "msg/Message.h"
#include "osd/osd_types.h"

// payload := oid (u32 length + bytes), pgid (pg_t, 17 bytes), u32 flags,
//            i32 result, u32 map_epoch, u32 op count, per op its 38-byte
//            record and i32 rval, u64 user_version, i32 retry_attempt,
//            u8 redirect, and when redirect: locator, redirect object name
// data := the ops' output, in op order, each payload_len bytes long
// The header tid names the request.
class MOSDOpReply final : public Message {
 public:
  static constexpr int HEAD_VERSION = 1;
  static constexpr int COMPAT_VERSION = 1;

  object_t oid;
  pg_t pgid;
  std::vector<OSDOp> ops;
  // The request's flags with the kind of answer (VESK_OSD_FLAG_ACK, _ONNVRAM,
  // _ONDISK).
  std::uint32_t flags = 0;
  // 0 or a negative errno.
  std::int32_t result = 0;
  std::uint32_t map_epoch = 0;
  std::uint64_t user_version = 0;
  // The attempt answered; negative when not reported.
  std::int32_t retry_attempt = -1;
  // A redirect tells the client to send the request there instead.
  bool redirect = false;
  object_locator_t redirect_locator;
  object_t redirect_oid;

  MOSDOpReply() : Message(VESK_MSG_OSD_OPREPLY, HEAD_VERSION, COMPAT_VERSION) {}

  // The answer to req: its tid, object, placement group, retry attempt and ops
  // (without their input); the kind of answer replaces the request's
  // acknowledgement flags.
  MOSDOpReply(const MOSDOp& req, std::int32_t r, std::uint32_t epoch, std::uint32_t acktype)
      : MOSDOpReply() {
    set_tid(req.get_tid());
    oid = req.get_oid();
    pgid = req.get_raw_pg();
    result = r;
    map_epoch = epoch;
    retry_attempt = req.get_retry_attempt();
    constexpr std::uint32_t acks = VESK_OSD_FLAG_ACK | VESK_OSD_FLAG_ONNVRAM | VESK_OSD_FLAG_ONDISK;
    flags = (static_cast<std::uint32_t>(req.get_flags()) & ~acks) | acktype;
    ops.reserve(req.ops.size());
    for (const auto& o : req.ops) {
      OSDOp c;
      c.op = o.op;
      c.op.payload_len = 0;
      c.soid = o.soid;
      ops.push_back(std::move(c));
    }
  }

  std::int32_t get_result() const noexcept { return result; }
  std::uint32_t get_flags() const noexcept { return flags; }
  std::uint32_t get_map_epoch() const noexcept { return map_epoch; }
  std::uint64_t get_user_version() const noexcept { return user_version; }
  std::int32_t get_retry_attempt() const noexcept { return retry_attempt; }
  const pg_t& get_pg() const noexcept { return pgid; }
  const object_t& get_oid() const noexcept { return oid; }
  bool is_redirect_reply() const noexcept { return redirect; }
  bool is_ondisk() const noexcept { return flags & VESK_OSD_FLAG_ONDISK; }
  bool is_onnvram() const noexcept { return flags & VESK_OSD_FLAG_ONNVRAM; }
  // Moves the sub-operations with their output and results out into o.
  void claim_ops(std::vector<OSDOp>& o) {
    o.swap(ops);
    ops.clear();
  }
  // Sets a redirect to this place, or clears it when loc is empty.
  void set_redirect(const object_locator_t& loc, const object_t& obj) {
    redirect = !loc.empty();
    redirect_locator = loc;
    redirect_oid = obj;
  }

  void encode_payload(std::uint64_t) override {
    if (!data_merged) {
      OSDOp::merge_outdata(ops, data);
      data_merged = true;
    }
    payload.clear();
    vesk::encode(oid, payload);
    vesk::encode(pgid, payload);
    vesk::encode(flags, payload);
    vesk::encode(result, payload);
    vesk::encode(map_epoch, payload);
    vesk::encode(static_cast<std::uint32_t>(ops.size()), payload);
    for (const auto& o : ops) {
      payload.append(reinterpret_cast<const char*>(&o.op), sizeof(o.op));
      vesk::encode(o.rval, payload);
    }
    vesk::encode(user_version, payload);
    vesk::encode(retry_attempt, payload);
    vesk::encode(redirect, payload);
    if (redirect) {
      vesk::encode(redirect_locator, payload);
      vesk::encode(redirect_oid, payload);
    }
  }
  void decode_payload() override {
    auto p = payload.cbegin();
    vesk::decode(oid, p);
    vesk::decode(pgid, p);
    vesk::decode(flags, p);
    vesk::decode(result, p);
    vesk::decode(map_epoch, p);
    std::uint32_t n;
    vesk::decode(n, p);
    constexpr std::size_t per_op = sizeof(vesk_osd_op) + 4;
    if (static_cast<std::uint64_t>(n) * per_op > p.get_remaining()) {
      throw vesk::buffer::end_of_buffer();
    }
    ops.clear();
    ops.resize(n);
    for (auto& o : ops) {
      p.copy(sizeof(o.op), reinterpret_cast<char*>(&o.op));
      vesk::decode(o.rval, p);
    }
    vesk::decode(user_version, p);
    vesk::decode(retry_attempt, p);
    vesk::decode(redirect, p);
    if (redirect) {
      vesk::decode(redirect_locator, p);
      vesk::decode(redirect_oid, p);
    }
    OSDOp::split_outdata(ops, data);
    data_merged = true;
  }
  std::string_view get_type_name() const override { return "osd_op_reply"; }
  void print(std::ostream& out) const override {
    out << "osd_op_reply(" << get_tid() << " " << oid << " " << ops << " v" << user_version;
    if (is_ondisk()) {
      out << " ondisk";
    } else if (is_onnvram()) {
      out << " onnvram";
    } else {
      out << " ack";
    }
    out << " = " << result;
    if (redirect) {
      out << " redirect: { " << redirect_locator << " " << redirect_oid << " }";
    }
    out << ")";
  }

 private:
  // Whether the ops' output already sits in the data section.
  bool data_merged = false;
};
