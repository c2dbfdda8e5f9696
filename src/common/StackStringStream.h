// Output streams whose buffer lives inside the stream object, recycled through
// a small per-thread cache, so that building a log line of ordinary length
// allocates nothing once the thread has logged before.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>
#include <ios>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

// A stream buffer over a small vector: the first SIZE bytes live inline, longer
// texts move to the heap. The put area always spans the whole vector; the text
// written so far is [data, pptr).
template <std::size_t SIZE>
class StackStringBuf : public std::basic_streambuf<char> {
 public:
  StackStringBuf() : buffer(SIZE, boost::container::default_init) {
    setp(buffer.data(), buffer.data() + buffer.size());
  }
  StackStringBuf(const StackStringBuf&) = delete;
  StackStringBuf& operator=(const StackStringBuf&) = delete;
  ~StackStringBuf() override = default;

  // Drops the text. A buffer that grew keeps its heap block and capacity.
  void clear() {
    buffer.resize(SIZE, boost::container::default_init);
    setp(buffer.data(), buffer.data() + buffer.size());
  }

  // Returns the text written so far.
  std::string_view strv() const {
    return std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize room = epptr() - pptr();
    if (n <= room) {
      copy_small(pptr(), s, static_cast<std::size_t>(n), 32);
      advance(static_cast<std::size_t>(n));
    } else {
      copy_small(pptr(), s, static_cast<std::size_t>(room), 64);
      buffer.insert(buffer.end(), s + room, s + n);
      span_whole_vector();
    }
    return n;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::eof();
    }
    buffer.push_back(traits_type::to_char_type(c));
    span_whole_vector();
    return c;
  }

 private:
  // Short copies are written out byte by byte; a call to memcpy costs more
  // than the copy for the few bytes a typical insertion carries.
  static void copy_small(char* to, const char* from, std::size_t n,
                         std::size_t inline_limit) {
    if (n <= inline_limit) {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
  }

  void advance(std::size_t n) {
    while (n > static_cast<std::size_t>(INT_MAX)) {
      pbump(INT_MAX);
      n -= INT_MAX;
    }
    pbump(static_cast<int>(n));
  }

  // After the vector grew: the put area is the whole vector again, with the
  // put pointer at its end (every byte of the vector is text).
  void span_whole_vector() {
    setp(buffer.data(), buffer.data() + buffer.size());
    advance(buffer.size());
  }

  boost::container::small_vector<char, SIZE> buffer;
};

template <std::size_t SIZE>
class StackStringStream : public std::basic_ostream<char> {
 public:
  StackStringStream() : std::basic_ostream<char>(&buf), default_flags(flags()) {
    default_precision = precision();
    default_fill = fill();
  }
  StackStringStream(const StackStringStream&) = delete;
  StackStringStream& operator=(const StackStringStream&) = delete;
  ~StackStringStream() override = default;

  // Makes the stream as good as new: no text, good state and the format the
  // stream had after construction (a previous line's hex or precision must
  // not leak into the next user's line).
  void reset() {
    clear();
    flags(default_flags);
    precision(default_precision);
    width(0);
    fill(default_fill);
    buf.clear();
  }

  std::string_view strv() const { return buf.strv(); }

 private:
  StackStringBuf<SIZE> buf;
  const std::ios_base::fmtflags default_flags;
  std::streamsize default_precision;
  char default_fill;
};

// Borrows a stream from the calling thread's cache for its lifetime, and gives
// it back when destroyed (the cache keeps at most max_elems streams).
class CachedStackStringStream {
 public:
  using sss = StackStringStream<4096>;
  static constexpr std::size_t max_elems = 8;

  CachedStackStringStream() {
    if (!cache.destroyed && !cache.streams.empty()) {
      stream = std::move(cache.streams.back());
      cache.streams.pop_back();
      stream->reset();
    } else {
      stream = std::make_unique<sss>();
    }
  }
  ~CachedStackStringStream() {
    if (!cache.destroyed && cache.streams.size() < max_elems) {
      cache.streams.emplace_back(std::move(stream));
    }
  }
  CachedStackStringStream(const CachedStackStringStream&) = delete;
  CachedStackStringStream& operator=(const CachedStackStringStream&) = delete;

  sss& operator*() { return *stream; }
  const sss& operator*() const { return *stream; }
  sss* operator->() { return stream.get(); }
  const sss* operator->() const { return stream.get(); }
  sss* get() { return stream.get(); }
  const sss* get() const { return stream.get(); }

  std::string_view strv() const { return stream->strv(); }

  // Returns how many streams the calling thread's cache holds.
  static std::size_t cached_streams() {
    return cache.destroyed ? 0 : cache.streams.size();
  }

 private:
  struct Cache {
    std::vector<std::unique_ptr<sss>> streams;
    bool destroyed = false;
    ~Cache() {
      // Streams returned after this point are deleted one by one.
      destroyed = true;
      streams.clear();
      streams.shrink_to_fit();
    }
  };

  static thread_local Cache cache;
  std::unique_ptr<sss> stream;
};

inline thread_local CachedStackStringStream::Cache CachedStackStringStream::cache;
