// The message base of the wire protocol, the message type numbers and the
// registry through which the messenger turns received sections into messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/RefCountedObject.h"
#include "include/Context.h"
#include "include/buffer.h"
#include "include/msgr.h"
#include "msg/msg_types.h"

class Throttle;
class Connection;  // the messenger's; derives from vesk::common::RefCountedObject
using ConnectionRef = boost::intrusive_ptr<Connection>;

namespace vesk {
class Formatter;
}

// Header type numbers of the messages built in this layer.
inline constexpr int VESK_MSG_PING = 2;
inline constexpr int VESK_MSG_STATFS = 13;
inline constexpr int VESK_MSG_STATFS_REPLY = 14;
inline constexpr int VESK_MSG_MON_GET_VERSION = 19;
inline constexpr int VESK_MSG_MON_GET_VERSION_REPLY = 20;
inline constexpr int VESK_MSG_OSD_MAP = 41;
inline constexpr int VESK_MSG_OSD_OP = 42;
inline constexpr int VESK_MSG_OSD_OPREPLY = 43;
inline constexpr int VESK_MSG_WATCH_NOTIFY = 44;
inline constexpr int VESK_MSG_POOLOP_REPLY = 48;
inline constexpr int VESK_MSG_POOLOP = 49;
inline constexpr int VESK_MSG_MON_COMMAND = 50;
inline constexpr int VESK_MSG_GETPOOLSTATS = 58;
inline constexpr int VESK_MSG_GETPOOLSTATSREPLY = 59;
inline constexpr int VESK_MSG_OSD_BACKOFF = 61;
inline constexpr int VESK_MSG_COMMAND = 97;
inline constexpr int VESK_MSG_COMMAND_REPLY = 98;

// A message: header, three sections (payload, middle, data), footer, and the
// connection it arrived on. Subclasses encode their fields into the payload
// (bulk data into data) and decode them back. Reference counted: a new message
// holds one reference, which its creator hands on to whoever sends it.
class Message : public vesk::common::RefCountedObject {
 public:
  using ref = boost::intrusive_ptr<Message>;
  using const_ref = boost::intrusive_ptr<const Message>;

  // The header is zero apart from type, version and compat_version.
  Message(int type, int version, int compat_version);

  // Gives the throttles back what the message held of them and completes the
  // completion hook with 0.
  ~Message() override;

  vesk_msg_header& get_header() noexcept { return header; }
  const vesk_msg_header& get_header() const noexcept { return header; }
  void set_header(const vesk_msg_header& h) noexcept { header = h; }
  vesk_msg_footer& get_footer() noexcept { return footer; }
  const vesk_msg_footer& get_footer() const noexcept { return footer; }
  void set_footer(const vesk_msg_footer& f) noexcept { footer = f; }

  int get_type() const noexcept { return header.type; }
  void set_type(int t) noexcept { header.type = static_cast<std::uint16_t>(t); }
  std::uint64_t get_tid() const noexcept { return header.tid; }
  void set_tid(std::uint64_t t) noexcept { header.tid = t; }
  std::uint64_t get_seq() const noexcept { return header.seq; }
  void set_seq(std::uint64_t s) noexcept { header.seq = s; }
  unsigned get_priority() const noexcept { return header.priority; }
  void set_priority(unsigned p) noexcept { header.priority = static_cast<std::uint16_t>(p); }
  unsigned get_data_off() const noexcept { return header.data_off; }
  void set_data_off(unsigned o) noexcept { header.data_off = static_cast<std::uint16_t>(o); }
  const vesk_entity_name& get_source_name() const noexcept { return header.src; }
  void set_source_name(vesk_entity_name n) noexcept { header.src = n; }
  // The sender's entity name from the header.
  entity_name_t get_source() const noexcept { return entity_name_t(header.src.type, header.src.num); }
  void set_source(const entity_name_t& n) noexcept { header.src = {n.type, n.num}; }

  vesk::buffer::list& get_payload() noexcept { return payload; }
  const vesk::buffer::list& get_payload() const noexcept { return payload; }
  void set_payload(vesk::buffer::list bl) { payload = std::move(bl); }
  vesk::buffer::list& get_middle() noexcept { return middle; }
  const vesk::buffer::list& get_middle() const noexcept { return middle; }
  void set_middle(vesk::buffer::list bl) { middle = std::move(bl); }
  vesk::buffer::list& get_data() noexcept { return data; }
  const vesk::buffer::list& get_data() const noexcept { return data; }
  void set_data(vesk::buffer::list bl) { data = std::move(bl); }
  // Moves the data section out into bl, leaving the message without data.
  void claim_data(vesk::buffer::list& bl) {
    bl = std::move(data);
    data.clear();
  }

  std::uint32_t get_magic() const noexcept { return magic; }
  void set_magic(std::uint32_t m) noexcept { magic = m; }

  // The connection the message arrived on; null for messages built locally.
  // These are templates only so that this header needs no definition of
  // Connection: call them without template arguments.
  template <class C = Connection>
  boost::intrusive_ptr<C> get_connection() const {
    return boost::intrusive_ptr<C>(static_cast<C*>(connection.get()));
  }
  template <class C>
  void set_connection(boost::intrusive_ptr<C> c) {
    static_assert(std::is_base_of_v<vesk::common::RefCountedObject, C>);
    connection = std::move(c);
  }
  void clear_connection() noexcept { connection.reset(); }
  // The sender's name with the first address of the connection's peer address
  // vector (Connection::get_peer_addrs()); an all-zero address without a
  // connection or addresses.
  template <class C = Connection>
  entity_inst_t get_source_inst() const {
    entity_inst_t i;
    i.name = get_source();
    if (connection) {
      const auto& addrs = static_cast<const C*>(connection.get())->get_peer_addrs();
      if (!addrs.v.empty()) i.addr = addrs.v.front();
    }
    return i;
  }
  bool has_connection() const noexcept { return static_cast<bool>(connection); }

  // Budget held for a received message, given back at destruction: the byte
  // throttle gets exactly what was taken for the message (dispatchers may take
  // or add section data meanwhile), the message throttle 1.
  void set_byte_throttle(Throttle* t, std::int64_t taken) noexcept {
    byte_throttle = t;
    byte_throttle_taken = taken;
  }
  // As above, with what the three sections hold now as the amount taken.
  void set_byte_throttle(Throttle* t) noexcept {
    set_byte_throttle(t, static_cast<std::int64_t>(payload.length()) + middle.length() + data.length());
  }
  Throttle* get_byte_throttle() const noexcept { return byte_throttle; }
  void set_message_throttle(Throttle* t) noexcept { message_throttle = t; }
  Throttle* get_message_throttle() const noexcept { return message_throttle; }
  // A context completed with 0 when the message is destroyed; the message owns it.
  void set_completion_hook(Context* c) noexcept { completion_hook = c; }
  Context* get_completion_hook() const noexcept { return completion_hook; }

  // Drops section data that is no longer needed once the message was sent.
  virtual void clear_buffers() {}
  // The cost of the message for dispatch throttling: its data length.
  virtual std::uint64_t get_cost() const { return data.length(); }
  // Reads the fields back from the sections. Throws vesk::buffer::error on a
  // payload that is short or malformed.
  virtual void decode_payload() = 0;
  // Writes the fields into the payload (and data) for a peer with these
  // feature bits.
  virtual void encode_payload(std::uint64_t features) = 0;
  virtual std::string_view get_type_name() const = 0;
  // Default: the type name, " magic: " and the magic number.
  virtual void print(std::ostream& out) const;
  // Default: the print text as "summary".
  virtual void dump(vesk::Formatter* f) const;

  // For the messenger before sending: encodes the payload for a peer with these
  // features unless the payload already holds bytes, then records the three
  // section lengths in the header.
  void encode(std::uint64_t features);

  bool empty_payload() const noexcept { return payload.length() == 0; }

 protected:
  vesk_msg_header header;
  vesk_msg_footer footer;
  vesk::buffer::list payload;
  vesk::buffer::list middle;
  vesk::buffer::list data;

 private:
  boost::intrusive_ptr<vesk::common::RefCountedObject> connection;  // a Connection
  std::uint32_t magic = 0;
  Throttle* byte_throttle = nullptr;
  std::int64_t byte_throttle_taken = 0;
  Throttle* message_throttle = nullptr;
  Context* completion_hook = nullptr;
};

// The message's print text, then " v" and the header version when it is not 0.
// The print text holds what the peer sent, so it goes out escaped (see
// common/escaped.h).
std::ostream& operator<<(std::ostream& out, const Message& m);

namespace vesk {

// Returns a new T in a pointer that holds its only reference.
template <class T, class... Args>
boost::intrusive_ptr<T> make_message(Args&&... args) {
  return boost::intrusive_ptr<T>(new T(std::forward<Args>(args)...), false);
}

// Why a received message could not be turned into a message object. The
// messenger drops the connection on any of them.
enum class message_errc {
  unknown_type = 1,   // no class is registered for the header type
  version_too_new,    // the sender requires a newer reader (compat_version)
  section_mismatch,   // the header's section lengths differ from the sections
  malformed_payload,  // the class's decoder rejected the sections
};

const boost::system::error_category& message_category() noexcept;
inline boost::system::error_code make_error_code(message_errc e) noexcept {
  return {static_cast<int>(e), message_category()};
}

// Makes an empty message of a registered type, to be filled by decoding.
using message_factory_t = Message* (*)();

// Registers the class of a type that this layer does not build in (the monitor
// client's and the messenger's own messages). Returns false, and changes
// nothing, when the type already has a class. Call it at start-up.
bool register_message_type(int type, message_factory_t factory);

// Returns an empty message of the class of this header type, or null when none
// is registered.
Message::ref create_message(int type);

// Builds the message that the header names from the received sections, which
// are moved into it, and decodes its payload. Returns null with ec set when the
// type is unknown, the sender requires a newer version than the class has, the
// header's section lengths disagree with the sections, or the payload does not
// decode; never throws for anything the peer sent.
Message::ref decode_message(const vesk_msg_header& header, const vesk_msg_footer& footer,
                            vesk::buffer::list&& front, vesk::buffer::list&& middle,
                            vesk::buffer::list&& data, boost::system::error_code& ec);

}  // namespace vesk

namespace boost::system {
template <>
struct is_error_code_enum<vesk::message_errc> : std::true_type {};
}  // namespace boost::system
