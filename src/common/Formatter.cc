/*
 * Builds JSON text in one string while a stack records, for each open section, whether it is an
 * array and whether it is still empty. Each write first commits any pending stream text, then
 * begin_value adds the comma, line break and name the innermost level calls for, and the value
 * follows. Flushing closes what is open, hands the string out and resets to a fresh document
 * object.
 */
#include "common/Formatter.h"

#include <cmath>
#include <ostream>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <fmt/format.h>

#include "include/vesk_assert.h"

namespace vesk {

namespace {

// The serializer adds the surrounding quotes and the escapes.
void append_quoted(std::string& out, std::string_view s) {
  out += boost::json::serialize(boost::json::string_view(s.data(), s.size()));
}

}  // namespace

JSONFormatter::JSONFormatter(bool pretty) : pretty(pretty) { reset(); }

void JSONFormatter::reset() {
  out.clear();
  stack.clear();
  // The document object is level 0, already open and empty.
  stack.push_back({false, true});
  out += '{';
  stream_pending = false;
  stream_name.clear();
  stream.str({});
  stream.clear();
}

void JSONFormatter::newline() {
  if (pretty) {
    out += '\n';
    // Indents four spaces per open level. close_level pops first, so members at depth 2 sit at 8
    // spaces and their closing bracket at 4.
    out.append(4 * stack.size(), ' ');
  }
}

// Streamed text becomes a value only here, so each writer calls this first to keep values in
// order.
void JSONFormatter::commit_stream() {
  if (!stream_pending) {
    return;
  }
  stream_pending = false;
  begin_value(stream_name);
  append_quoted(out, stream.view());
  stream.str({});
  // Clears error bits too, or a failed insertion would silence the next stream value.
  stream.clear();
}

void JSONFormatter::begin_value(std::string_view name) {
  level& top = stack.back();
  if (!top.empty) {
    out += ',';
  }
  top.empty = false;
  newline();
  if (!top.is_array) {
    append_quoted(out, name);
    out += pretty ? ": " : ":";
  }
}

void JSONFormatter::open(std::string_view name, bool array) {
  commit_stream();
  // Runs before the push, since the comma and name belong to the parent level.
  begin_value(name);
  out += array ? '[' : '{';
  stack.push_back({array, true});
}

void JSONFormatter::open_array_section(std::string_view name) {
  open(name, true);
}

void JSONFormatter::open_object_section(std::string_view name) {
  open(name, false);
}

void JSONFormatter::close_level() {
  // Copied because pop_back destroys the element.
  const level l = stack.back();
  stack.pop_back();
  if (!l.empty) {
    newline();
  }
  out += l.is_array ? ']' : '}';
}

void JSONFormatter::close_section() {
  commit_stream();
  // Level 0 may be closed only by a flush.
  vesk_assert(stack.size() > 1);
  close_level();
}

void JSONFormatter::dump_unsigned(std::string_view name, std::uint64_t v) {
  commit_stream();
  begin_value(name);
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void JSONFormatter::dump_int(std::string_view name, std::int64_t v) {
  commit_stream();
  begin_value(name);
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void JSONFormatter::dump_float(std::string_view name, double v) {
  commit_stream();
  begin_value(name);
  if (std::isfinite(v)) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    out += "null";
  }
}

void JSONFormatter::dump_string(std::string_view name, std::string_view s) {
  commit_stream();
  begin_value(name);
  append_quoted(out, s);
}

void JSONFormatter::dump_bool(std::string_view name, bool b) {
  commit_stream();
  begin_value(name);
  out += b ? "true" : "false";
}

std::ostream& JSONFormatter::dump_stream(std::string_view name) {
  commit_stream();
  stream_pending = true;
  // The name is copied because it is used at a later call, when the caller's view may be gone.
  stream_name.assign(name);
  return stream;
}

std::string JSONFormatter::flush_to_string() {
  commit_stream();
  while (!stack.empty()) {
    close_level();
  }
  if (pretty) {
    out += '\n';
  }
  std::string doc = std::move(out);
  reset();
  return doc;
}

void JSONFormatter::flush(std::ostream& o) { o << flush_to_string(); }

}  // namespace vesk
