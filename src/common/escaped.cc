#include "common/escaped.h"

#include <cstddef>

namespace vesk {
namespace {

bool plain(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Writes n bytes from s escaped; false when `to` took less than it was given.
bool put_escaped(std::streambuf& to, const char* s, std::size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes that go through as they are
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) continue;
    const auto len = static_cast<std::streamsize>(i - run);
    if (to.sputn(s + run, len) != len) return false;
    const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
    if (to.sputn(esc, 4) != 4) return false;
    run = i + 1;
  }
  const auto len = static_cast<std::streamsize>(n - run);
  return to.sputn(s + run, len) == len;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const escaped& e) {
  const std::ostream::sentry ok(out);
  if (ok && !put_escaped(*out.rdbuf(), e.text.data(), e.text.size())) out.setstate(std::ios::badbit);
  return out;
}

escaping_ostream::escaping_ostream(std::ostream& to) : std::ostream(nullptr), buf_(to.rdbuf()) {
  rdbuf(&buf_);  // also clears the bad state that a stream without a buffer starts in
  copyfmt(to);
}

escaping_ostream::buf::int_type escaping_ostream::buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  if (!to_ || !put_escaped(*to_, &ch, 1)) return traits_type::eof();
  return c;
}

std::streamsize escaping_ostream::buf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  if (!to_ || !put_escaped(*to_, s, static_cast<std::size_t>(n))) return 0;
  return n;
}

}  // namespace vesk
