// Structured output of admin commands and counter dumps.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Writes a tree of named sections and values. Sections nest; a value or
// section written inside an array section has its name ignored. Sections
// still open when the output is flushed are closed then.
class Formatter {
 public:
  virtual ~Formatter() = default;

  virtual void open_array_section(std::string_view name) = 0;
  virtual void open_object_section(std::string_view name) = 0;
  // Closes the innermost open section. Requires one to be open.
  virtual void close_section() = 0;

  virtual void dump_unsigned(std::string_view name, std::uint64_t v) = 0;
  virtual void dump_int(std::string_view name, std::int64_t v) = 0;
  virtual void dump_float(std::string_view name, double v) = 0;
  virtual void dump_string(std::string_view name, std::string_view s) = 0;
  virtual void dump_bool(std::string_view name, bool b) = 0;
  // Returns a stream whose text becomes the string value `name`. The value
  // ends with the next call on the formatter; the stream must not be used
  // after that.
  virtual std::ostream& dump_stream(std::string_view name) = 0;

  // Writes the document to `out` and starts a new, empty one.
  virtual void flush(std::ostream& out) = 0;
  // Discards what was written.
  virtual void reset() = 0;
};

// JSON output. The document is one object whose members are what was
// written at the top level, so a dump that opens a section "requests" reads
// {"requests": {...}}. Names are not required to be unique within an object
// (they are written as given, in order). Non-finite floating-point values,
// which JSON cannot represent, are written as null.
class JSONFormatter final : public Formatter {
 public:
  explicit JSONFormatter(bool pretty = false);

  void open_array_section(std::string_view name) override;
  void open_object_section(std::string_view name) override;
  void close_section() override;
  void dump_unsigned(std::string_view name, std::uint64_t v) override;
  void dump_int(std::string_view name, std::int64_t v) override;
  void dump_float(std::string_view name, double v) override;
  void dump_string(std::string_view name, std::string_view s) override;
  void dump_bool(std::string_view name, bool b) override;
  std::ostream& dump_stream(std::string_view name) override;
  void flush(std::ostream& out) override;
  void reset() override;

  // Returns the document (closing open sections) and starts a new one.
  std::string flush_to_string();
  // Returns true when nothing has been written since the last flush.
  bool empty() const noexcept {
    return stack.size() == 1 && stack[0].empty && !stream_pending;
  }

 private:
  struct level {
    bool is_array;
    bool empty;
  };

  void commit_stream();
  void begin_value(std::string_view name);
  void open(std::string_view name, bool array);
  void close_level();
  void newline();

  bool pretty;
  std::string out;            // the document written so far
  std::vector<level> stack;   // innermost last; [0] is the document object
  bool stream_pending = false;
  std::string stream_name;
  std::ostringstream stream;
};

}  // namespace vesk
