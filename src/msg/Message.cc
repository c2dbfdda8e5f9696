/*
 * Covers a message's life from creation by type number, through encoding and decoding, to the
 * release of its resources. A receiver passes the header and sections to decode_message, which
 * checks the lengths, builds an empty object through create_message, checks the version and lets
 * the object parse its payload. Built-in types take precedence over those registered at run time,
 * which live in a map shared by all threads.
 */
#include "msg/Message.h"

#include <exception>
#include <map>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "common/Formatter.h"
#include "common/Throttle.h"
#include "common/escaped.h"
#include "msg/message_registry.h"

Message::Message(int type, int version, int compat_version) {
  header.type = static_cast<std::uint16_t>(type);
  header.version = static_cast<std::uint16_t>(version);
  header.compat_version = static_cast<std::uint16_t>(compat_version);
}

Message::~Message() {
  // Throttle budget goes back before the completion hook runs, so the hook already finds it
  // released.
  if (byte_throttle) {
    byte_throttle->put(byte_throttle_taken);
  }
  if (message_throttle) {
    message_throttle->put(1);
    message_throttle = nullptr;
  }
  if (completion_hook) {
    // The member is cleared before the call, so the hook never sees itself still attached.
    std::exchange(completion_hook, nullptr)->complete(0);
  }
}

void Message::print(std::ostream& out) const {
  out << get_type_name() << " magic: " << magic;
}

void Message::dump(vesk::Formatter* f) const {
  std::ostringstream ss;
  print(ss);
  f->dump_string("summary", ss.str());
}

void Message::encode(std::uint64_t features) {
  // A payload that is already filled is kept, so encoding again with other features does not
  // rebuild it. The lengths below are refreshed on each call.
  if (empty_payload()) {
    encode_payload(features);
  }
  header.front_len = payload.length();
  header.middle_len = middle.length();
  header.data_len = data.length();
}

std::ostream& operator<<(std::ostream& out, const Message& m) {
  {
    vesk::escaping_ostream text(out);
    m.print(text);
    // The escaping stream has its own state; without this a failed write would go unnoticed by the
    // caller of `out`.
    out.setstate(text.rdstate());
  }
  if (m.get_header().version) {
    out << " v" << m.get_header().version;
  }
  return out;
}

namespace vesk {

namespace {

// Has no default_error_condition of its own, so these codes match no generic errno condition.
class message_category_impl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "message"; }
  std::string message(int ev) const override {
    switch (static_cast<message_errc>(ev)) {
      case message_errc::unknown_type:
        return "The message type is not known to this receiver.";
      case message_errc::version_too_new:
        return "The message requires a newer decoder than this receiver has.";
      case message_errc::section_mismatch:
        return "The message sections do not have the lengths the header gives.";
      case message_errc::malformed_payload:
        return "The message payload is truncated or malformed.";
    }
    return "Unknown message error.";
  }
};

// Types registered at run time, beside the built-in table.
struct extra_types {
  std::shared_mutex lock;
  std::map<int, message_factory_t> factories;  // guarded by lock
};

extra_types& extras() {
  static extra_types e;
  return e;
}

}  // namespace

const boost::system::error_category& message_category() noexcept {
  static const message_category_impl c;
  return c;
}

bool register_message_type(int type, message_factory_t factory) {
  if (!factory) {
    return false;
  }
  if (Message* m = detail::create_builtin_message(type)) {
    // The object was made only to learn whether the type is built in; this drops its initial
    // reference.
    m->put();
    return false;
  }
  auto& e = extras();
  std::unique_lock l(e.lock);
  // An existing entry is not replaced: a second registration of the same type returns false.
  return e.factories.emplace(type, factory).second;
}

Message::ref create_message(int type) {
  if (Message* m = detail::create_builtin_message(type)) {
    return Message::ref(m, false);
  }
  auto& e = extras();
  std::shared_lock l(e.lock);
  auto i = e.factories.find(type);
  if (i == e.factories.end()) {
    return {};
  }
  // False adopts the reference the new object starts with; adding another would leak it. The
  // factory runs under the shared lock, so it must not call register_message_type, which wants the
  // same lock exclusively.
  return Message::ref(i->second(), false);
}

Message::ref decode_message(const vesk_msg_header& header, const vesk_msg_footer& footer,
                            buffer::list&& front, buffer::list&& middle, buffer::list&& data,
                            boost::system::error_code& ec) {
  ec.clear();
  if (header.front_len != front.length() || header.middle_len != middle.length() ||
      header.data_len != data.length()) {
    ec = message_errc::section_mismatch;
    return {};
  }
  Message::ref m = create_message(header.type);
  if (!m) {
    ec = message_errc::unknown_type;
    return {};
  }
  // The class's own version is the newest encoding it reads.
  if (m->get_header().version < header.compat_version) {
    // With a class at version 3, a header with compat_version 4 ends here, while version 5 with
    // compat_version 3 goes on to be decoded.
    ec = message_errc::version_too_new;
    return {};
  }
  // Must follow the version check, which needs the class's own version still in the header. Up to
  // here the caller's buffers have not been moved from.
  m->set_header(header);
  m->set_footer(footer);
  m->set_payload(std::move(front));
  m->set_middle(std::move(middle));
  m->set_data(std::move(data));
  try {
    m->decode_payload();
  } catch (const std::exception&) {
    // Buffer errors above all; anything else a decoder lets escape on hostile
    // input is treated the same way rather than taking the process down.
    ec = message_errc::malformed_payload;
    // Returning drops the only reference, so a half-decoded message never reaches the caller.
    return {};
  }
  return m;
}

}  // namespace vesk
