/*
 * Checks the JSON text that a formatter produces. Each row of a table pairs a function that writes
 * to a formatter with the compact text expected from it. One parameterised test runs every row
 * twice, comparing the compact form as a string and the pretty form as a parsed value. Separate
 * tests cover reuse after a flush or reset and the fatal attempt to close the document itself.
 */
#include "common/Formatter.h"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

struct formatter_case {
  // Also forms the gtest name, so names must stay distinct once other characters than letters and
  // digits have become underscores.
  const char* name;
  std::function<void(vesk::Formatter&)> write;
  const char* json;
};

const formatter_case formatter_cases[] = {
    {"empty document", [](vesk::Formatter&) {}, "{}"},
    {"scalars",
     [](vesk::Formatter& f) {
       // The largest 64-bit value would be changed by a detour through a signed type or a double.
       f.dump_unsigned("u", 18446744073709551615ULL);
       f.dump_int("i", -5);
       f.dump_float("d", 0.5);
       f.dump_string("s", "x");
       f.dump_bool("b", true);
     },
     R"({"u":18446744073709551615,"i":-5,"d":0.5,"s":"x","b":true})"},
    {"named top-level section",
     [](vesk::Formatter& f) {
       f.open_object_section("requests");
       f.open_array_section("ops");
       f.close_section();
       f.open_array_section("linger_ops");
       f.close_section();
       f.close_section();
     },
     R"({"requests":{"ops":[],"linger_ops":[]}})"},
    {"names inside arrays are dropped",
     [](vesk::Formatter& f) {
       f.open_array_section("command");
       f.dump_string("word", "a");
       f.dump_string("word", "b");
       f.open_object_section("op");
       f.dump_unsigned("tid", 1);
       f.close_section();
       f.close_section();
     },
     R"({"command":["a","b",{"tid":1}]})"},
    {"stream values become strings",
     [](vesk::Formatter& f) {
       // The text arrives after dump_stream() has returned, so the value can only be completed by
       // a later call. The row covers four such calls: another value, an opened section, a closed
       // section and the flush. In hex, 255 gives "1.ff".
       f.dump_stream("pg") << "1." << std::hex << 255;
       f.dump_stream("t") << 2;
       f.open_array_section("a");
       f.dump_stream("x") << "in";
       f.close_section();
       f.dump_stream("last") << "end";
     },
     R"({"pg":"1.ff","t":"2","a":["in"],"last":"end"})"},
    {"strings and names are escaped",
     [](vesk::Formatter& f) {
       f.dump_string("q\"k", std::string_view("a\"b\\c\n\x01", 7));
     },
     R"({"q\"k":"a\"b\\c\n\u0001"})"},
    {"non-finite floats are null",
     [](vesk::Formatter& f) {
       // JSON has no literal for NaN or infinity.
       f.dump_float("nan", std::nan(""));
       f.dump_float("inf", std::numeric_limits<double>::infinity());
     },
     R"({"nan":null,"inf":null})"},
    {"open sections are closed at flush",
     [](vesk::Formatter& f) {
       f.open_object_section("a");
       f.open_array_section("b");
       f.dump_int("x", 1);
     },
     R"({"a":{"b":[1]}})"},
    {"duplicate names are kept in order",
     [](vesk::Formatter& f) {
       f.dump_int("k", 1);
       f.dump_int("k", 2);
     },
     R"({"k":1,"k":2})"},
};

// gtest finds this overload through the argument's type and prints the name in place of the raw
// bytes of the row.
void PrintTo(const formatter_case& c, std::ostream* os) { *os << c.name; }

class FormatterCases : public ::testing::TestWithParam<formatter_case> {};

TEST_P(FormatterCases, CompactAndPrettyOutput) {
  const auto& c = GetParam();
  vesk::JSONFormatter compact;
  c.write(compact);
  EXPECT_EQ(c.json, compact.flush_to_string());

  // The pretty form is the same document. (Duplicate names collapse in the
  // parsed value, the same way for both.)
  vesk::JSONFormatter pretty(true);
  c.write(pretty);
  std::ostringstream out;
  pretty.flush(out);
  EXPECT_EQ(boost::json::parse(c.json), boost::json::parse(out.str()));
}

INSTANTIATE_TEST_SUITE_P(
    Formatter, FormatterCases, ::testing::ValuesIn(formatter_cases),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) {
        // gtest names may hold only letters, digits and underscores. The cast is needed because
        // isalnum() is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(Formatter, FlushStartsANewDocument) {
  vesk::JSONFormatter f;
  f.dump_int("a", 1);
  EXPECT_EQ(R"({"a":1})", f.flush_to_string());
  f.dump_int("b", 2);
  EXPECT_EQ(R"({"b":2})", f.flush_to_string());
  f.dump_int("c", 3);
  // Discards the pending value without any output, so the next flush gives an empty document.
  f.reset();
  EXPECT_EQ("{}", f.flush_to_string());
}

TEST(Formatter, ClosingTheDocumentItselfIsFatal) {
  vesk::JSONFormatter f;
  // A new formatter already has the document's own object on its stack; that one is closed by a
  // flush and not by the caller.
  EXPECT_DEATH(f.close_section(), "stack.size\\(\\) > 1");
}

}  // namespace
