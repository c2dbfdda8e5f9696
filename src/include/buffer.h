// Reference-counted byte buffers and the segmented buffer list that carries
// every payload of the system.
//
// A `raw` is one block of bytes with an atomic reference count. A `ptr` is a
// counted reference to a window (offset, length) of a raw. A `list` is a chain
// of `ptr_node`s (a next pointer followed by a ptr); appending a list to
// another shares its raws instead of copying bytes, and small appends land in
// a private append buffer at the end of the chain. Copying a list shares the
// bytes; moving it leaves the source empty.
//
// Every read past the end of a list or of a ptr throws `end_of_buffer`;
// decoders throw `malformed_input` for inputs that make no sense. Both derive
// from `error`, a boost::system::system_error in `buffer_category()`.
//
// Thread safety: raws may be shared between threads (the count is atomic); a
// single list, ptr or iterator is not safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "include/vesk_assert.h"

namespace vesk {

// The system page size; decoders read from a contiguous view when at most this
// many bytes remain.
extern const unsigned _page_size;

namespace buffer {

// Codes of the buffer error category.
enum class errc {
  bad_alloc = 1,
  end_of_buffer = 2,
  malformed_input = 3,
  length_overflow = 4,
};

// Returns the category of the buffer errors (name "buffer").
const boost::system::error_category& buffer_category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), buffer_category()};
}
inline boost::system::error_condition make_error_condition(errc e) noexcept {
  return {static_cast<int>(e), buffer_category()};
}

// Base of the exceptions thrown by buffers and decoders.
class error : public boost::system::system_error {
 public:
  using boost::system::system_error::system_error;
};

// Thrown when a read goes past the end of the data. Code 2, empty what-argument.
class end_of_buffer : public error {
 public:
  end_of_buffer() : error(make_error_code(errc::end_of_buffer)) {}
};

// Thrown when encoded data cannot be decoded. Code 3; the text becomes the
// what-argument.
class malformed_input : public error {
 public:
  explicit malformed_input(const char* what)
      : error(make_error_code(errc::malformed_input), what) {}
  explicit malformed_input(const std::string& what)
      : error(make_error_code(errc::malformed_input), what) {}
};

// Thrown when an append would take a list past the largest length it counts
// (2^32 - 1 bytes); the list is left as it was. Code 4.
class length_overflow : public error {
 public:
  length_overflow() : error(make_error_code(errc::length_overflow)) {}
};

class ptr;
class ptr_node;
class list;

// One block of bytes and its reference count. Allocated by the factory
// functions below and freed when the last ptr lets go of it.
class raw {
 public:
  enum class kind : std::uint8_t {
    combined,  // header and bytes in one allocation
    hyper,     // header, one embedded ptr_node and bytes in one allocation
    malloced,  // bytes owned through malloc, header separate
    borrowed,  // bytes owned by someone else, header separate
  };

  raw(const raw&) = delete;
  raw& operator=(const raw&) = delete;

  char* data() const noexcept { return data_; }
  unsigned length() const noexcept { return len_; }
  unsigned nref() const noexcept { return nref_.load(std::memory_order_relaxed); }

  void get() noexcept { nref_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; frees the raw with the last one.
  void put() noexcept {
    // Sole owner: nobody else can observe the count, so skip the atomic
    // read-modify-write.
    if (nref_.load(std::memory_order_acquire) == 1 ||
        nref_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy(this);
    }
  }

  // Returns a raw of len uninitialised bytes, with a count of 0.
  static raw* create(unsigned len);
  // Returns a raw of len bytes with room for one ptr_node in the same block.
  static raw* create_hyper(unsigned len);
  // Returns a raw that owns buf (allocated with malloc) and frees it.
  static raw* claim_malloc(char* buf, unsigned len);
  // Returns a raw over bytes that outlive every ptr to it; nothing is freed.
  static raw* borrow(char* buf, unsigned len);

 private:
  friend class ptr_node;
  friend class list;
  raw(char* data, unsigned len, kind k) noexcept : len_(len), data_(data), kind_(k) {}
  static void destroy(raw* r) noexcept;
  void* hyper_slot() noexcept;

  std::atomic<unsigned> nref_{0};
  unsigned len_;
  char* data_;
  kind kind_;
  // Whether the embedded node of a hyper raw is still unused. Only the list
  // that owns the raw's append space reads or writes it.
  bool hyper_slot_free_ = false;
};

// A counted reference to bytes [offset, offset + length) of a raw.
class ptr {
 public:
  template <bool is_const>
  class iterator_impl;
  using const_iterator = iterator_impl<true>;
  using iterator = iterator_impl<false>;

  ptr() noexcept = default;
  // A new raw of len bytes (uninitialised), referenced whole.
  explicit ptr(unsigned len);
  // A new raw holding a copy of [d, d + len).
  ptr(const char* d, unsigned len);
  explicit ptr(std::string_view s) : ptr(s.data(), static_cast<unsigned>(s.size())) {}
  // References r whole. r may be freshly created (count 0).
  explicit ptr(raw* r) noexcept : _raw(r), _off(0), _len(r ? r->length() : 0) {
    if (r) r->get();
  }
  // A sub-window of p. Requires o + l <= p.length().
  ptr(const ptr& p, unsigned o, unsigned l);
  ptr(ptr&& p, unsigned o, unsigned l);
  ptr(const ptr& p) noexcept : _raw(p._raw), _off(p._off), _len(p._len) {
    if (_raw) _raw->get();
  }
  ptr(ptr&& p) noexcept : _raw(p._raw), _off(p._off), _len(p._len) {
    p._raw = nullptr;
    p._off = p._len = 0;
  }
  ptr& operator=(const ptr& p) noexcept {
    if (p._raw) p._raw->get();
    raw* old = _raw;
    _raw = p._raw;
    _off = p._off;
    _len = p._len;
    if (old) old->put();
    return *this;
  }
  ptr& operator=(ptr&& p) noexcept {
    if (this != &p) {
      raw* old = _raw;
      _raw = p._raw;
      _off = p._off;
      _len = p._len;
      p._raw = nullptr;
      p._off = p._len = 0;
      if (old) old->put();
    }
    return *this;
  }
  ~ptr() { release(); }

  // Drops the reference; the ptr becomes empty.
  void release() noexcept {
    if (raw* r = _raw) {
      _raw = nullptr;
      _off = _len = 0;
      r->put();
    }
  }
  void swap(ptr& o) noexcept {
    std::swap(_raw, o._raw);
    std::swap(_off, o._off);
    std::swap(_len, o._len);
  }

  bool have_raw() const noexcept { return _raw != nullptr; }
  raw* get_raw() const noexcept { return _raw; }
  unsigned raw_nref() const noexcept { return _raw ? _raw->nref() : 0; }
  unsigned raw_length() const noexcept { return _raw ? _raw->length() : 0; }
  const char* raw_c_str() const noexcept { return _raw ? _raw->data() : nullptr; }

  unsigned offset() const noexcept { return _off; }
  unsigned length() const noexcept { return _len; }
  unsigned start() const noexcept { return _off; }
  unsigned end() const noexcept { return _off + _len; }
  // Bytes of the raw after this window (room for ptr::append).
  unsigned unused_tail_length() const noexcept { return _raw ? _raw->length() - end() : 0; }
  bool is_partial() const noexcept { return _raw && (_off != 0 || _len != _raw->length()); }

  // Returns the first byte of the window; nullptr for an empty ptr.
  const char* c_str() const noexcept { return _raw ? _raw->data() + _off : nullptr; }
  char* c_str() noexcept { return _raw ? _raw->data() + _off : nullptr; }
  const char* end_c_str() const noexcept { return _raw ? _raw->data() + _off + _len : nullptr; }
  char* end_c_str() noexcept { return _raw ? _raw->data() + _off + _len : nullptr; }

  // Byte n of the window. Requires n < length().
  const char& operator[](unsigned n) const noexcept { return c_str()[n]; }
  char& operator[](unsigned n) noexcept { return c_str()[n]; }

  // Moves the window within the raw. Requires the window to stay inside it.
  void set_offset(unsigned o);
  void set_length(unsigned l);

  // Copies bytes [o, o + l) of the window to dest; throws end_of_buffer past
  // the window.
  void copy_out(unsigned o, unsigned l, char* dest) const;
  // Overwrites bytes [o, o + l) of the window. Requires o + l <= length().
  void copy_in(unsigned o, unsigned l, const char* src);
  // Extends the window into the raw's unused tail with a copy of the bytes.
  // Returns the new length. Requires l <= unused_tail_length(), and that no
  // other ptr or list writes to that tail.
  unsigned append(const char* p, unsigned l);
  unsigned append(char c) { return append(&c, 1); }
  unsigned append(std::string_view s) { return append(s.data(), static_cast<unsigned>(s.size())); }
  // Zeroes the window (or [o, o + l) of it).
  void zero() noexcept;
  void zero(unsigned o, unsigned l);

  bool contents_equal(const void* p, std::size_t l) const noexcept {
    return l == _len && (l == 0 || std::memcmp(c_str(), p, l) == 0);
  }

  const_iterator begin(std::size_t offset = 0) const;
  const_iterator cbegin() const;
  const_iterator end_iterator() const;

 protected:
  raw* _raw = nullptr;
  unsigned _off = 0;
  unsigned _len = 0;

  friend class list;
  friend class ptr_node;
};

std::ostream& operator<<(std::ostream& out, const ptr& p);

// Reads over one contiguous ptr. get_pos_add and the copies throw end_of_buffer
// past the window's end. The deep flag makes get_ptr copy instead of share.
template <bool is_const>
class ptr::iterator_impl {
 public:
  using bptr_t = std::conditional_t<is_const, const ptr, ptr>;
  using char_t = std::conditional_t<is_const, const char, char>;

  iterator_impl() noexcept = default;
  iterator_impl(bptr_t* p, std::size_t offset, bool deep = false)
      : bp(p), start(p->c_str()), pos(start + offset), end_ptr(start + p->length()), deep(deep) {
    if (offset > p->length()) throw end_of_buffer();
  }

  // Returns the current position and moves past n bytes.
  char_t* get_pos_add(std::size_t n) {
    if (n > get_remaining()) throw end_of_buffer();
    char_t* r = pos;
    pos += n;
    return r;
  }
  // Returns a ptr to the next n bytes (shared, or a copy in deep mode).
  ptr get_ptr(std::size_t n) {
    if (n > get_remaining()) throw end_of_buffer();
    std::size_t o = pos - start;
    pos += n;
    if (deep) return ptr(start + o, static_cast<unsigned>(n));
    return ptr(*bp, static_cast<unsigned>(o), static_cast<unsigned>(n));
  }
  void copy(std::size_t n, char* dest) {
    const char* src = get_pos_add(n);
    if (n) std::memcpy(dest, src, n);
  }
  iterator_impl& operator+=(std::size_t n) {
    get_pos_add(n);
    return *this;
  }
  void advance(std::size_t n) { get_pos_add(n); }

  char_t* get_pos() const noexcept { return pos; }
  char_t* get_end() const noexcept { return end_ptr; }
  std::size_t get_offset() const noexcept { return pos - start; }
  std::size_t get_remaining() const noexcept { return end_ptr - pos; }
  bool end() const noexcept { return pos == end_ptr; }
  bool is_deep() const noexcept { return deep; }

 private:
  bptr_t* bp = nullptr;
  char_t* start = nullptr;
  char_t* pos = nullptr;
  char_t* end_ptr = nullptr;
  bool deep = false;
};

inline ptr::const_iterator ptr::begin(std::size_t offset) const { return {this, offset}; }
inline ptr::const_iterator ptr::cbegin() const { return {this, 0}; }
inline ptr::const_iterator ptr::end_iterator() const { return {this, _len}; }

// The link part of a node; the list object's own hook is the chain's sentinel.
struct ptr_hook {
  ptr_hook* next;
};

// One segment of a list: its next pointer followed by a ptr.
class ptr_node : public ptr_hook, public ptr {
 public:
  struct disposer {
    void operator()(ptr_node* n) const noexcept {
      if (!dispose_if_hypercombined(n)) delete n;
    }
  };
  using unique_ptr = std::unique_ptr<ptr_node, disposer>;

  // Disposes of a node that was allocated together with its raw and returns
  // true; returns false for any other node, which the caller frees.
  static bool dispose_if_hypercombined(ptr_node* n) noexcept;

  static unique_ptr create(const ptr& p) { return unique_ptr(new ptr_node(p)); }
  static unique_ptr create(ptr&& p) { return unique_ptr(new ptr_node(std::move(p))); }
  static unique_ptr create(const ptr& p, unsigned o, unsigned l) {
    return unique_ptr(new ptr_node(ptr(p, o, l)));
  }
  // A node over [o, o + l) of r, placed in r's embedded slot when r is a hyper
  // raw whose slot is still free.
  static unique_ptr create_in(raw* r, unsigned o, unsigned l);

  ptr_node(const ptr_node&) = delete;
  ptr_node& operator=(const ptr_node&) = delete;

 private:
  friend class list;
  explicit ptr_node(const ptr& p) : ptr_hook{nullptr}, ptr(p) {}
  explicit ptr_node(ptr&& p) noexcept : ptr_hook{nullptr}, ptr(std::move(p)) {}
};

// Returns a ptr to a new raw of len uninitialised bytes.
ptr create(unsigned len);
// Returns a ptr to a new raw holding a copy of [buf, buf + len).
ptr copy(const char* buf, unsigned len);
// Returns a ptr to len bytes at buf, which must outlive every copy of it.
ptr create_static(unsigned len, char* buf);
// Returns a ptr that takes ownership of buf (allocated with malloc).
ptr claim_malloc(unsigned len, char* buf);

// A sequence of bytes held as a chain of shared segments.
class list {
 public:
  // The node chain: a singly linked list of ptr_nodes whose sentinel is the
  // list object itself. `next` points to the first node, `tail` to the last;
  // both point to the sentinel when the chain is empty.
  class buffers_t {
   public:
    template <bool is_const>
    class iter {
     public:
      using hook_t = std::conditional_t<is_const, const ptr_hook, ptr_hook>;
      using value_type = std::conditional_t<is_const, const ptr_node, ptr_node>;
      using reference = value_type&;
      using pointer = value_type*;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::forward_iterator_tag;
      iter() = default;
      explicit iter(hook_t* h) : cur(h) {}
      reference operator*() const { return static_cast<reference>(*cur); }
      pointer operator->() const { return static_cast<pointer>(cur); }
      iter& operator++() {
        cur = cur->next;
        return *this;
      }
      iter operator++(int) {
        iter r = *this;
        cur = cur->next;
        return r;
      }
      hook_t* get() const { return cur; }
      friend bool operator==(const iter& a, const iter& b) { return a.cur == b.cur; }

     private:
      hook_t* cur = nullptr;
    };
    using iterator = iter<false>;
    using const_iterator = iter<true>;

    buffers_t() noexcept : _root{&_root}, _tail(&_root) {}
    buffers_t(const buffers_t&) = delete;
    buffers_t& operator=(const buffers_t&) = delete;
    buffers_t(buffers_t&& o) noexcept : _root{&_root}, _tail(&_root) { take(o); }

    bool empty() const noexcept { return _tail == &_root; }
    iterator begin() noexcept { return iterator(_root.next); }
    iterator end() noexcept { return iterator(&_root); }
    const_iterator begin() const noexcept { return const_iterator(_root.next); }
    const_iterator end() const noexcept { return const_iterator(&_root); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    iterator before_begin() noexcept { return iterator(&_root); }
    ptr_node& front() noexcept { return static_cast<ptr_node&>(*_root.next); }
    const ptr_node& front() const noexcept { return static_cast<const ptr_node&>(*_root.next); }
    ptr_node& back() noexcept { return static_cast<ptr_node&>(*_tail); }
    const ptr_node& back() const noexcept { return static_cast<const ptr_node&>(*_tail); }
    const ptr_hook* sentinel() const noexcept { return &_root; }
    ptr_hook* sentinel() noexcept { return &_root; }

    void push_back(ptr_node& n) noexcept {
      n.next = &_root;
      _tail->next = &n;
      _tail = &n;
    }
    void push_front(ptr_node& n) noexcept {
      n.next = _root.next;
      _root.next = &n;
      if (_tail == &_root) _tail = &n;
    }
    // Inserts n after the node (or sentinel) at pos.
    void insert_after(iterator pos, ptr_node& n) noexcept {
      ptr_hook* h = pos.get();
      n.next = h->next;
      h->next = &n;
      if (_tail == h) _tail = &n;
    }
    // Unlinks the node after pos and returns it. Requires one to exist.
    ptr_node& unlink_after(iterator pos) noexcept {
      ptr_hook* h = pos.get();
      ptr_hook* n = h->next;
      h->next = n->next;
      if (_tail == n) _tail = h;
      return static_cast<ptr_node&>(*n);
    }
    // Moves every node of other to the end of this chain.
    void splice_back(buffers_t& other) noexcept {
      if (other.empty()) return;
      _tail->next = other._root.next;
      _tail = other._tail;
      _tail->next = &_root;
      other._root.next = other._tail = &other._root;
    }
    void swap(buffers_t& o) noexcept {
      buffers_t tmp(std::move(o));
      o.take(*this);
      take(tmp);
    }
    // Frees every node and leaves the chain empty.
    void clear_and_dispose() noexcept;

   private:
    // Takes over o's nodes; requires this chain to be empty.
    void take(buffers_t& o) noexcept {
      if (o.empty()) return;
      _root.next = o._root.next;
      _tail = o._tail;
      _tail->next = &_root;
      o._root.next = o._tail = &o._root;
    }
    ptr_hook _root;
    ptr_hook* _tail;
  };

  template <bool is_const>
  class iterator_impl;
  typedef iterator_impl<false> iterator;
  typedef iterator_impl<true> const_iterator;

  // A writable window of bytes already appended (see append_hole).
  class contiguous_filler {
   public:
    explicit contiguous_filler(char* p) noexcept : pos(p) {}
    void advance(unsigned l) noexcept { pos += l; }
    void copy_in(unsigned l, const char* src) noexcept {
      std::memcpy(pos, src, l);
      pos += l;
    }
    char* c_str() noexcept { return pos; }

   private:
    char* pos;
  };

  class contiguous_appender;

  list() noexcept = default;
  // An empty list with room for prealloc bytes of appends.
  explicit list(unsigned prealloc) { reserve(prealloc); }
  list(const list& o);
  list(list&& o) noexcept
      : _buffers(std::move(o._buffers)),
        _ab(std::move(o._ab)),
        _len(std::exchange(o._len, 0)),
        _num(std::exchange(o._num, 0)) {}
  list& operator=(const list& o) {
    if (this != &o) {
      list tmp(o);
      swap(tmp);
    }
    return *this;
  }
  list& operator=(list&& o) noexcept {
    if (this != &o) {
      clear();
      _buffers.swap(o._buffers);
      _ab = std::move(o._ab);
      _len = std::exchange(o._len, 0);
      _num = std::exchange(o._num, 0);
    }
    return *this;
  }
  ~list() { _buffers.clear_and_dispose(); }

  void swap(list& o) noexcept {
    _buffers.swap(o._buffers);
    _ab.swap(o._ab);
    std::swap(_len, o._len);
    std::swap(_num, o._num);
  }

  unsigned length() const noexcept { return _len; }
  bool empty() const noexcept { return _len == 0; }
  unsigned get_num_buffers() const noexcept { return _num; }
  const buffers_t& buffers() const noexcept { return _buffers; }
  // Requires a segment to exist.
  const ptr& front() const noexcept { return _buffers.front(); }
  const ptr& back() const noexcept { return _buffers.back(); }
  bool is_contiguous() const noexcept { return _num <= 1; }
  bool is_zero() const noexcept;
  bool contents_equal(const list& o) const noexcept;
  bool contents_equal(const void* p, std::size_t l) const noexcept;

  // Drops every segment and the append buffer.
  void clear() noexcept {
    _buffers.clear_and_dispose();
    _ab.release();
    _len = 0;
    _num = 0;
  }
  // Makes room for at least n more bytes of appends without a new allocation.
  void reserve(std::size_t n);

  // Shares p (or a window of it) as a new segment at the end.
  void push_back(const ptr& p) {
    if (p.length() == 0) return;
    check_room(p.length());
    _buffers.push_back(*ptr_node::create(p).release());
    _len += p.length();
    ++_num;
  }
  void push_back(ptr&& p) {
    if (p.length() == 0) return;
    check_room(p.length());
    unsigned l = p.length();
    _buffers.push_back(*ptr_node::create(std::move(p)).release());
    _len += l;
    ++_num;
  }
  void push_front(ptr&& p);
  void append(const ptr& p) { push_back(p); }
  void append(ptr&& p) { push_back(std::move(p)); }
  // Shares [off, off + len) of p. Requires off + len <= p.length().
  void append(const ptr& p, unsigned off, unsigned len);

  // Copies bytes into the append buffer.
  void append(const char* data, unsigned len) {
    check_room(len);
    if (len <= _ab._len && tail_is_append_point() && len) {
      std::memcpy(_ab.c_str(), data, len);
      commit_tail(len);
      return;
    }
    append_slow(data, len);
  }
  void append(char c) { append(&c, 1); }
  void append(std::string_view s) { append(s.data(), static_cast<unsigned>(s.size())); }
  void append(const std::string& s) { append(s.data(), static_cast<unsigned>(s.size())); }
  void append(const char* s) = delete;  // say append(std::string_view(s))
  // Appends len zero bytes.
  void append_zero(unsigned len);

  // Shares every segment of bl (no byte is copied).
  void append(const list& bl);
  void append(list&& bl) { claim_append(bl); }
  // Moves every segment of bl to the end of this list; bl is left empty.
  void claim_append(list& bl);
  void claim_append(list&& bl) { claim_append(bl); }

  // Appends len bytes to be written through the returned filler (for a header
  // whose content is known only after the body). The bytes count at once.
  contiguous_filler append_hole(unsigned len) { return contiguous_filler(append_hole_raw(len)); }
  // Returns a pointer to len writable bytes right after the end of the list;
  // they count only after commit_contiguous_space. A later append of any
  // kind invalidates the pointer.
  char* obtain_contiguous_space(unsigned len) {
    if (len > _ab._len || !_ab._raw) reserve_contiguous(len);
    return _ab.c_str();
  }
  // Adds the first len bytes obtained by obtain_contiguous_space to the list.
  void commit_contiguous_space(unsigned len) {
    if (len == 0) return;
    vesk_assert(len <= _ab._len);
    check_room(len);
    if (tail_is_append_point()) {
      commit_tail(len);
    } else {
      commit_new_node(len);
    }
  }
  // An appender over len reserved bytes; deep makes appended lists be copied
  // into the reserved space instead of shared.
  contiguous_appender get_contiguous_appender(std::size_t len, bool deep = false);

  // Replaces the contents by bytes [off, off + len) of other, shared.
  // Throws end_of_buffer when the range exceeds other.
  void substr_of(const list& other, unsigned off, unsigned len);
  // Removes bytes [off, off + len); when claim_by is given, they are appended
  // to it. Throws end_of_buffer when the range exceeds the list.
  void splice(unsigned off, unsigned len, list* claim_by = nullptr);
  // Copies bytes [off, off + len) out. Throw end_of_buffer past the end.
  void copy(unsigned off, unsigned len, char* dest) const;
  void copy(unsigned off, unsigned len, list& dest) const;
  void copy(unsigned off, unsigned len, std::string& dest) const;
  // Overwrites bytes [off, off + len). Throws end_of_buffer past the end.
  void copy_in(unsigned off, unsigned len, const char* src);

  // Gathers the contents into one segment (a copy when there are several).
  void rebuild();
  // Returns a pointer to the contents, gathering them first when needed;
  // nullptr for an empty list.
  char* c_str();
  std::string to_str() const;

  iterator begin(std::size_t offset = 0);
  iterator end();
  const_iterator begin(std::size_t offset = 0) const;
  const_iterator end() const;
  const_iterator cbegin(std::size_t offset = 0) const;
  const_iterator cend() const;

  // Writes a hex and ASCII dump, 16 bytes a line.
  void hexdump(std::ostream& out, bool trailing_newline = true) const;
  // Writes bytes [off, off + len) to out (len < 0: to the end).
  void write(int off, int len, std::ostream& out) const;

  friend bool operator==(const list& a, const list& b) noexcept { return a.contents_equal(b); }

 private:
  template <bool is_const>
  friend class iterator_impl;

  // Whether the tail segment ends exactly at the append buffer's free space,
  // so that bytes written there extend it.
  // Throws length_overflow when `add` more bytes would not fit the length.
  void check_room(std::size_t add) const {
    if (add > std::size_t{0xffffffffu} - _len) throw length_overflow();
  }
  bool tail_is_append_point() const noexcept {
    if (_buffers.empty()) return false;
    const ptr_node& t = _buffers.back();
    return t._raw == _ab._raw && t._off + t._len == _ab._off;
  }
  void commit_tail(unsigned len) noexcept {
    _buffers.back()._len += len;
    _ab._off += len;
    _ab._len -= len;
    _len += len;
  }
  void commit_new_node(unsigned len);
  void append_slow(const char* data, unsigned len);
  char* append_hole_raw(unsigned len);
  // Makes the append buffer hold at least len free bytes.
  void reserve_contiguous(unsigned len);
  void push_node(ptr_node::unique_ptr n) noexcept {
    _len += n->length();
    ++_num;
    _buffers.push_back(*n.release());
  }

  buffers_t _buffers;
  // The free space at the end of the raw this list appends into: offset is the
  // first free byte, length the free bytes. Never shared with another list.
  ptr _ab;
  unsigned _len = 0;
  unsigned _num = 0;
};

// Reads (and, for the mutable kind, overwrites) a list. Reads past the end
// throw end_of_buffer and consume nothing.
template <bool is_const>
class list::iterator_impl {
 public:
  using list_t = std::conditional_t<is_const, const list, list>;
  using node_t = std::conditional_t<is_const, const ptr_node, ptr_node>;
  using hook_t = std::conditional_t<is_const, const ptr_hook, ptr_hook>;
  using char_t = std::conditional_t<is_const, const char, char>;

  iterator_impl() noexcept = default;
  iterator_impl(list_t* l, std::size_t o) : bl(l), p(l->_buffers.sentinel()) {
    seek(o);
  }
  // A mutable iterator converts to a const one.
  template <bool c = is_const, std::enable_if_t<c, int> = 0>
  iterator_impl(const iterator_impl<false>& o) noexcept
      : bl(o.bl), p(o.p), pos(o.pos), seg_end(o.seg_end), off(o.off) {}

  // Bytes read so far from the start of the list.
  unsigned get_off() const noexcept { return off; }
  unsigned get_remaining() const noexcept { return bl->length() - off; }
  bool end() const noexcept { return off >= bl->length(); }
  list_t& get_bl() const noexcept { return *bl; }
  // Iterators over the same list are equal at the same offset.
  friend bool operator==(const iterator_impl& a, const iterator_impl& b) noexcept {
    return a.bl == b.bl && a.off == b.off;
  }

  // Moves to absolute offset o. Throws end_of_buffer past the end.
  void seek(std::size_t o);
  // Moves by n bytes; a negative n moves back (by seeking from the start).
  // Throws end_of_buffer outside the list.
  template <class I>
    requires std::is_integral_v<I>
  void advance(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        auto back = static_cast<std::size_t>(-static_cast<long long>(n));
        if (back > off) throw end_of_buffer();
        seek(off - back);
        return;
      }
    }
    auto u = static_cast<std::size_t>(n);
    if (u <= static_cast<std::size_t>(seg_end - pos)) {
      pos += u;
      off += static_cast<unsigned>(u);
      return;
    }
    if (u > get_remaining()) throw end_of_buffer();
    advance_slow(u);
  }
  template <class I>
    requires std::is_integral_v<I>
  iterator_impl& operator+=(I n) {
    advance(n);
    return *this;
  }

  char operator*() {
    if (pos == seg_end) next_segment();
    return *pos;
  }
  iterator_impl& operator++() {
    advance(1u);
    return *this;
  }

  // Copies the next n bytes to dest and moves past them.
  void copy(std::size_t n, char* dest) {
    if (n <= static_cast<std::size_t>(seg_end - pos)) {
      if (n == 0) return;
      std::memcpy(dest, pos, n);
      pos += n;
      off += static_cast<unsigned>(n);
      return;
    }
    copy_slow(n, dest);
  }
  // A new ptr holding a copy of the next n bytes.
  void copy(std::size_t n, ptr& dest) { copy_deep(n, dest); }
  void copy_deep(std::size_t n, ptr& dest);
  // A ptr to the next n bytes: shared when they lie in one segment, otherwise
  // gathered into a new one.
  void copy_shallow(std::size_t n, ptr& dest);
  // Appends the next n bytes to dest by sharing their segments.
  void copy(std::size_t n, list& dest);
  // Appends the next n bytes to dest.
  void copy(std::size_t n, std::string& dest);
  // Appends everything that is left to dest, shared.
  void copy_all(list& dest);

  // The part of the current segment from the current position on (shared).
  ptr get_current_ptr();
  // Returns up to want bytes that lie in one segment, sets *data to them and
  // moves past them; 0 at the end.
  std::size_t get_ptr_and_advance(std::size_t want, const char** data);

  // Whether the current position lies in the last segment of the list.
  bool in_last_segment() {
    normalize();
    return p == bl->_buffers.sentinel() || p->next == bl->_buffers.sentinel();
  }
  // The segment holding the current position and the offset in it; for
  // decoding straight from that segment. Requires !end().
  node_t& current_node() {
    normalize();
    return static_cast<node_t&>(*p);
  }
  unsigned current_node_offset() const noexcept {
    return static_cast<unsigned>(pos - static_cast<const node_t*>(p)->c_str());
  }

  // Overwrites the next n bytes with src and moves past them.
  template <bool c = is_const, std::enable_if_t<!c, int> = 0>
  void copy_in(std::size_t n, const char* src);

 private:
  template <bool>
  friend class iterator_impl;
  // Steps to the next segment that holds bytes. Requires bytes to remain.
  void next_segment();
  void normalize() {
    if (pos == seg_end && off < bl->length()) next_segment();
  }
  void advance_slow(std::size_t n);
  void copy_slow(std::size_t n, char* dest);

  list_t* bl = nullptr;
  hook_t* p = nullptr;         // current node, or the sentinel
  char_t* pos = nullptr;       // current byte in the current node
  char_t* seg_end = nullptr;   // end of the current node's bytes
  unsigned off = 0;
};

// Writes fields into reserved contiguous space at the end of a list; the
// written bytes join the list at each flush point and on destruction. Writes
// past the reservation abort: the reservation must bound the encoding.
class list::contiguous_appender {
 public:
  contiguous_appender(list& l, std::size_t len, bool d) : bl(&l), deep(d) {
    reserve(len);
  }
  contiguous_appender(const contiguous_appender&) = delete;
  contiguous_appender& operator=(const contiguous_appender&) = delete;
  contiguous_appender(contiguous_appender&& o) noexcept
      : bl(o.bl), start(o.start), pos(o.pos), limit(o.limit), deep(o.deep),
        flushed(o.flushed), out_of_band_offset(o.out_of_band_offset) {
    o.bl = nullptr;
  }
  ~contiguous_appender() {
    if (bl) flush_and_continue();
  }

  // Returns the write position and moves past n bytes.
  char* get_pos_add(std::size_t n) {
    if (static_cast<std::size_t>(limit - pos) < n) overflow();
    char* r = pos;
    pos += n;
    return r;
  }
  char* get_pos() noexcept { return pos; }
  void append(const char* p, std::size_t n) {
    char* d = get_pos_add(n);
    if (n) std::memcpy(d, p, n);
  }
  void append(const ptr& p) { append(p.c_str(), p.length()); }
  // Copies bl's bytes in deep mode; otherwise shares its segments after
  // the bytes written so far, and continues after them.
  void append(const list& l);

  // Adds the bytes written since the last flush point to the list.
  void flush_and_continue() {
    if (pos != start) {
      bl->commit_contiguous_space(static_cast<unsigned>(pos - start));
      flushed += pos - start;
      start = pos;
    }
  }
  // Bytes written so far, shared ones included.
  std::size_t get_logical_offset() const noexcept {
    return flushed + (pos - start) + out_of_band_offset;
  }
  std::size_t get_out_of_band_offset() const noexcept { return out_of_band_offset; }
  bool is_deep() const noexcept { return deep; }

 private:
  void reserve(std::size_t len);
  [[noreturn]] static void overflow();

  list* bl;
  char* start = nullptr;   // flush point
  char* pos = nullptr;     // write cursor
  char* limit = nullptr;   // end of the reservation
  bool deep;
  std::size_t flushed = 0;             // bytes added to the list so far
  std::size_t out_of_band_offset = 0;  // bytes appended by sharing
};

inline list::contiguous_appender list::get_contiguous_appender(std::size_t len, bool deep) {
  return contiguous_appender(*this, len, deep);
}

// ---- iterator members -------------------------------------------------------

template <bool is_const>
void list::iterator_impl<is_const>::seek(std::size_t o) {
  if (o > bl->length()) throw end_of_buffer();
  p = bl->_buffers.sentinel();
  pos = seg_end = nullptr;
  off = 0;
  advance_slow(o);
}

template <bool is_const>
void list::iterator_impl<is_const>::next_segment() {
  for (;;) {
    p = p->next;
    if (p == bl->_buffers.sentinel()) throw end_of_buffer();  // the list shrank
    if (static_cast<node_t*>(p)->length() != 0) break;
  }
  auto* n = static_cast<node_t*>(p);
  pos = n->c_str();
  seg_end = pos + n->length();
}

template <bool is_const>
void list::iterator_impl<is_const>::advance_slow(std::size_t n) {
  while (n > 0) {
    if (pos == seg_end) next_segment();
    std::size_t step = std::min<std::size_t>(n, seg_end - pos);
    pos += step;
    off += static_cast<unsigned>(step);
    n -= step;
  }
}

template <bool is_const>
void list::iterator_impl<is_const>::copy_slow(std::size_t n, char* dest) {
  if (n > get_remaining()) throw end_of_buffer();
  while (n > 0) {
    if (pos == seg_end) next_segment();
    std::size_t step = std::min<std::size_t>(n, seg_end - pos);
    std::memcpy(dest, pos, step);
    dest += step;
    pos += step;
    off += static_cast<unsigned>(step);
    n -= step;
  }
}

template <bool is_const>
void list::iterator_impl<is_const>::copy_deep(std::size_t n, ptr& dest) {
  if (n > get_remaining()) throw end_of_buffer();
  ptr tmp(static_cast<unsigned>(n));
  copy(n, tmp.c_str());
  dest = std::move(tmp);
}

template <bool is_const>
void list::iterator_impl<is_const>::copy_shallow(std::size_t n, ptr& dest) {
  if (n > get_remaining()) throw end_of_buffer();
  if (n == 0) {
    dest = ptr();
    return;
  }
  normalize();
  if (n <= static_cast<std::size_t>(seg_end - pos)) {
    auto* node = static_cast<node_t*>(p);
    dest = ptr(*node, current_node_offset(), static_cast<unsigned>(n));
    pos += n;
    off += static_cast<unsigned>(n);
    return;
  }
  copy_deep(n, dest);
}

template <bool is_const>
void list::iterator_impl<is_const>::copy(std::size_t n, list& dest) {
  if (n > get_remaining()) throw end_of_buffer();
  while (n > 0) {
    if (pos == seg_end) next_segment();
    std::size_t step = std::min<std::size_t>(n, seg_end - pos);
    auto* node = static_cast<node_t*>(p);
    dest.append(*node, current_node_offset(), static_cast<unsigned>(step));
    pos += step;
    off += static_cast<unsigned>(step);
    n -= step;
  }
}

template <bool is_const>
void list::iterator_impl<is_const>::copy(std::size_t n, std::string& dest) {
  if (n > get_remaining()) throw end_of_buffer();
  std::size_t at = dest.size();
  dest.resize(at + n);
  copy(n, dest.data() + at);
}

template <bool is_const>
void list::iterator_impl<is_const>::copy_all(list& dest) {
  copy(get_remaining(), dest);
}

template <bool is_const>
ptr list::iterator_impl<is_const>::get_current_ptr() {
  if (end()) throw end_of_buffer();
  normalize();
  auto* node = static_cast<node_t*>(p);
  return ptr(*node, current_node_offset(), static_cast<unsigned>(seg_end - pos));
}

template <bool is_const>
std::size_t list::iterator_impl<is_const>::get_ptr_and_advance(std::size_t want,
                                                               const char** data) {
  if (end() || want == 0) return 0;
  normalize();
  std::size_t n = std::min<std::size_t>(want, seg_end - pos);
  *data = pos;
  pos += n;
  off += static_cast<unsigned>(n);
  return n;
}

template <bool is_const>
template <bool c, std::enable_if_t<!c, int>>
void list::iterator_impl<is_const>::copy_in(std::size_t n, const char* src) {
  if (n > get_remaining()) throw end_of_buffer();
  while (n > 0) {
    if (pos == seg_end) next_segment();
    std::size_t step = std::min<std::size_t>(n, seg_end - pos);
    std::memcpy(pos, src, step);
    src += step;
    pos += step;
    off += static_cast<unsigned>(step);
    n -= step;
  }
}

inline list::iterator list::begin(std::size_t offset) { return iterator(this, offset); }
inline list::iterator list::end() { return iterator(this, _len); }
inline list::const_iterator list::begin(std::size_t offset) const {
  return const_iterator(this, offset);
}
inline list::const_iterator list::end() const { return const_iterator(this, _len); }
inline list::const_iterator list::cbegin(std::size_t offset) const {
  return const_iterator(this, offset);
}
inline list::const_iterator list::cend() const { return const_iterator(this, _len); }

std::ostream& operator<<(std::ostream& out, const list& bl);
// Test frameworks print a list through this instead of byte by byte.
void PrintTo(const list& bl, std::ostream* out);

}  // namespace buffer
}  // namespace vesk

namespace boost::system {
template <>
struct is_error_code_enum<::vesk::buffer::errc> : std::true_type {};
}  // namespace boost::system
