// Bytes from outside this process (a peer's message, a map or a name it sent,
// a stored record) as a log line shows them: printable ASCII goes through
// unchanged and every other byte is written as \xNN (two lower-case hex
// digits). So a peer can neither end a line, nor forge one of ours after it,
// nor send an operator's terminal a control sequence, and the line still
// tells which bytes it got. Escaped text is printable ASCII, which escaping
// again leaves as it is: a printer and the line around it may both escape.
#pragma once

#include <ostream>
#include <streambuf>
#include <string_view>

namespace vesk {

// A text to be written escaped: out << vesk::escaped(name).
struct escaped {
  explicit escaped(std::string_view t) noexcept : text(t) {}
  std::string_view text;
};
std::ostream& operator<<(std::ostream& out, const escaped& e);

// A stream whose every byte goes escaped into another stream's buffer, for
// printers of records that hold a peer's strings:
//   vesk::escaping_ostream e(out);
//   record.print(e);
// It starts with the other stream's formatting; its state (a null text
// inserted marks it bad) stays its own.
class escaping_ostream : public std::ostream {
 public:
  explicit escaping_ostream(std::ostream& to);
  escaping_ostream(const escaping_ostream&) = delete;
  escaping_ostream& operator=(const escaping_ostream&) = delete;

 private:
  class buf : public std::streambuf {
   public:
    explicit buf(std::streambuf* to) noexcept : to_(to) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::streambuf* to_;
  };
  buf buf_;
};

}  // namespace vesk
