// The monitor session's messages and the monitor map: each survives its own
// encoding, and every shortened payload is refused with a buffer error.
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "messages/MAuth.h"
#include "messages/MConfig.h"
#include "messages/MMgrMap.h"
#include "messages/MMonCommandAck.h"
#include "messages/MMonMap.h"
#include "messages/MMonSubscribe.h"
#include "messages/mon_messages.h"
#include "mon/MonMap.h"

namespace {

// One row of the test table. make builds a new, filled message, and fields turns a message into
// text, so the original and its decoded copy are compared as strings. A member left out of that
// text goes uncompared.
struct msg_case {
  const char* name;
  std::function<Message::ref()> make;
  // Returns the fields of a message as text, to compare two of them.
  std::function<std::string(const Message&)> fields;
};

// Serves as fields for messages that have a usable print; only what print writes takes part in the
// comparison.
std::string printed(const Message& m) {
  std::ostringstream s;
  m.print(s);
  return s.str();
}

TEST(MonMessages, RoundTripAndShortPayloads) {
  // Registration comes before the loop below, which asks create_message for empty messages by type
  // number.
  vesk::register_mon_messages();
  MonMap mm;
  mm.epoch = 3;
  mm.fsid = uuid_d::generate_random();
  mm.mons = {{"a", "127.0.0.1:1"}, {"b", "127.0.0.1:2"}};
  mm.persistent_features = 2;
  const msg_case cases[] = {
      {"auth",
       [] {
         auto m = vesk::make_message<MAuth>();
         m->entity_type = 8;
         m->entity_id = "admin";
         m->old_global_id = 77;
         return Message::ref(m);
       },
       [](const Message& m) {
         auto& a = static_cast<const MAuth&>(m);
         return fmt::format("{} {} {} {}", a.protocol, a.entity_type, a.entity_id, a.old_global_id);
       }},
      {"auth reply", [] { return Message::ref(vesk::make_message<MAuthReply>(-13, 4100, "no")); },
       [](const Message& m) {
         auto& a = static_cast<const MAuthReply&>(m);
         return fmt::format("{} {} {}", a.result, a.global_id, a.status);
       }},
      {"monmap",
       [&] {
         // The message carries the map as encoded bytes, so fields decodes them again and compares
         // the contents. mm is captured by reference and outlives the table.
         vesk::buffer::list bl;
         mm.encode(bl);
         return Message::ref(vesk::make_message<MMonMap>(std::move(bl)));
       },
       [](const Message& m) {
         MonMap d;
         auto p = static_cast<const MMonMap&>(m).monmapbl.cbegin();
         d.decode(p);
         std::ostringstream s;
         s << d << " " << d.get_required_features();
         return s.str();
       }},
      {"config", [] { return Message::ref(vesk::make_message<MConfig>(std::map<std::string, std::string>{{"a", "1"}, {"b", ""}})); },
       [](const Message& m) {
         std::string r;
         for (auto& [k, v] : static_cast<const MConfig&>(m).config) r += k + "=" + v + ";";
         return r;
       }},
      {"subscribe",
       [] {
         auto m = vesk::make_message<MMonSubscribe>();
         m->what["osdmap"] = {5, MMonSubscribe::ONETIME};
         m->what["mgrmap"] = {0, 0};
         return Message::ref(m);
       },
       printed},
      {"command ack",
       [] {
         auto m = vesk::make_message<MMonCommandAck>(std::vector<std::string>{"{}", "x"}, -22, "bad", 9);
         // The tid is set apart from the constructor arguments, yet it is part of the compared
         // text and so must survive as well.
         m->set_tid(12);
         return Message::ref(m);
       },
       [](const Message& m) {
         auto& a = static_cast<const MMonCommandAck&>(m);
         return fmt::format("{} {} {} {} {}", a.r, a.rs, fmt::join(a.cmd, ","), a.paxos_version,
                            a.get_tid());
       }},
      {"mgrmap",
       [] {
         auto m = vesk::make_message<MMgrMap>();
         m->epoch = 4;
         m->available = true;
         m->active_name = "x";
         m->active_addr = "127.0.0.1:9";
         return Message::ref(m);
       },
       printed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message::ref m = c.make();
    m->encode(0);
    const vesk::buffer::list payload = m->get_payload();
    Message::ref d = vesk::create_message(m->get_type());
    // Stops here on a null result, before the calls below dereference it.
    ASSERT_TRUE(d);
    // The payload holds only the encoded body, so the header is handed over separately and before
    // decoding.
    d->set_header(m->get_header());
    d->set_payload(payload);
    d->decode_payload();
    EXPECT_EQ(c.fields(*d), c.fields(*m));
    // Tries each proper prefix: a payload of 10 bytes gives cuts of 0 to 9 bytes. The full length
    // is left out because it has just decoded.
    for (unsigned len = 0; len < payload.length(); ++len) {
      vesk::buffer::list cut;
      cut.substr_of(payload, 0, len);
      // Each cut gets a new message, so nothing left by an earlier failed decode can affect the
      // next.
      Message::ref e = vesk::create_message(m->get_type());
      e->set_header(m->get_header());
      e->set_payload(cut);
      EXPECT_THROW(e->decode_payload(), vesk::buffer::error) << "length " << len;
    }
  }
}

TEST(MonMessages, MonMapRejectsANewerIncompatibleEncoding) {
  MonMap mm;
  vesk::buffer::list bl;
  mm.encode(bl);
  std::string bytes = bl.to_str();
  // Only this byte changes and the length stays the same, so the refusal comes from the version
  // and not from missing data.
  bytes[1] = 9;  // compat version
  vesk::buffer::list bad;
  bad.append(bytes.data(), bytes.size());
  auto p = bad.cbegin();
  MonMap d;
  EXPECT_THROW(d.decode(p), vesk::buffer::error);
}

}  // namespace
