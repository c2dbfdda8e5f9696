// Bytes from peers as log lines show them: the escaping helper, and the
// printers of what a peer sends (messages, monitor maps, object names,
// locators, listing entries), fed control characters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "common/escaped.h"
#include "include/object.h"
#include "include/talvo_types.h"
#include "messages/MMonGetVersion.h"
#include "mon/MonMap.h"
#include "osd/osd_types.h"

namespace {

using namespace std::string_literals;

struct escape_case {
  const char* name;
  std::string in;
  std::string out;
};

const escape_case escape_cases[] = {
    {"printable text", "osd.3 [a-z] ~`!@#$%^&*()_+{}|:\"<>?\\", "osd.3 [a-z] ~`!@#$%^&*()_+{}|:\"<>?\\"},
    {"empty", "", ""},
    {"line ends", "a\r\nb\n", "a\\x0d\\x0ab\\x0a"},
    {"a terminal's escape sequence", "\x1b[2Jred", "\\x1b[2Jred"},
    {"tab and bell", "\t\a", "\\x09\\x07"},
    {"nul inside", "a\0b"s, "a\\x00b"},
    {"delete and bytes past ASCII", "\x7f\x80\xc3\xa9\xff", "\\x7f\\x80\\xc3\\xa9\\xff"},
};

TEST(Escaped, EveryByteOutsidePrintableAsciiIsWrittenAsItsHexCode) {
  for (const auto& t : escape_cases) {
    SCOPED_TRACE(t.name);
    std::ostringstream direct;
    direct << vesk::escaped(t.in);
    EXPECT_EQ(direct.str(), t.out);
    // Through a stream, one byte at a time and in one piece, as printers write.
    std::ostringstream by_byte, whole;
    {
      vesk::escaping_ostream e(by_byte);
      for (char c : t.in) e.put(c);
      vesk::escaping_ostream w(whole);
      w << t.in;
    }
    EXPECT_EQ(by_byte.str(), t.out);
    EXPECT_EQ(whole.str(), t.out);
    // Escaped text is printable: escaping it again changes nothing.
    std::ostringstream again;
    again << vesk::escaped(t.out);
    EXPECT_EQ(again.str(), t.out);
  }
}

TEST(Escaped, AnEscapingStreamStartsWithTheOtherStreamsFormatting) {
  std::ostringstream out;
  out << std::hex << std::showbase;
  vesk::escaping_ostream e(out);
  e << 255 << ' ' << "x\n";
  EXPECT_EQ(out.str(), "0xff x\\x0a");
}

// What a hostile peer puts in each record's strings, and how the record's
// printer must show it.
const std::string hostile = "n\r\n0 ms: forged\x1b[0m"s;
const std::string shown = "n\\x0d\\x0a0 ms: forged\\x1b[0m";

TEST(Escaped, PrintersOfWhatPeersSendEscapeTheirStrings) {
  struct printer_case {
    const char* name;
    std::function<void(std::ostream&)> print;
    std::string want;
  };
  MonMap map;
  map.mons.emplace_back(hostile, "127.0.0.1:" + hostile);
  object_locator_t loc(7);
  loc.name_space = hostile;
  loc.key = hostile;
  auto version = vesk::make_message<MMonGetVersion>();
  version->what = hostile;
  const printer_case cases[] = {
      {"monitor map", [&](std::ostream& o) { o << map; }, "[" + shown + "=127.0.0.1:" + shown + "])"},
      {"object name", [&](std::ostream& o) { o << object_t(hostile); }, shown},
      {"object locator", [&](std::ostream& o) { o << loc; }, "@7;" + shown + ":" + shown},
      {"listing entry", [&](std::ostream& o) { o << libtalvo::ListObjectImpl{hostile, hostile, hostile}; },
       shown + "/" + shown + "@" + shown},
      {"message", [&](std::ostream& o) { o << *version; },
       "mon_get_version(what=" + shown + " handle=0) v" + std::to_string(version->get_header().version)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::ostringstream out;
    t.print(out);
    EXPECT_THAT(out.str(), testing::EndsWith(t.want));
  }
}

}  // namespace
