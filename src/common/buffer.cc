/*
 * Stores bytes in reference-counted blocks and strings them together without copying where it can.
 * A raw describes one block, a ptr is a window (offset and length) on a raw, and a list chains ptr
 * nodes while keeping the total length and node count. New bytes are written into the list's
 * append buffer, _ab, and become visible when the space is committed as part of a node. Ranges
 * that run past the end when reading throw end_of_buffer, whereas a bad window on a ptr fails a
 * vesk_assert.
 */
#include "include/buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <ostream>

#include "include/vesk_assert.h"

namespace vesk {

const unsigned _page_size = static_cast<unsigned>(::sysconf(_SC_PAGESIZE));

namespace buffer {

namespace {

class buffer_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "buffer"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::bad_alloc:
        return "Not enough memory was available for the buffer.";
      case errc::end_of_buffer:
        return "The data ended before everything that was to be read from it.";
      case errc::malformed_input:
        return "The encoded data is malformed and cannot be decoded.";
      case errc::length_overflow:
        return "The buffer would grow past the largest length it can count.";
    }
    return "Unknown buffer error.";
  }
};

// Works only when a is a power of two, because the mask clears the low bits: round_up(40, 16) is
// 55 with the low four bits cleared, 48.
constexpr std::size_t round_up(std::size_t n, std::size_t a) { return (n + a - 1) & ~(a - 1); }
// Where the bytes (or the embedded node) start in a block that holds a raw.
constexpr std::size_t raw_header = round_up(sizeof(raw), 16);
constexpr std::size_t node_slot = round_up(sizeof(ptr_node), 16);

// Both callers ask for at least raw_header bytes, so a null result means that memory ran out, not
// that zero bytes were requested.
void* checked_malloc(std::size_t n) {
  void* m = std::malloc(n);
  if (!m) throw std::bad_alloc();
  return m;
}

// Smallest and largest append buffers a list allocates on its own.
constexpr unsigned min_append_buffer = 256 - raw_header - node_slot;
// The overheads are subtracted so that the whole allocation, with header and node slot, comes to
// 64 KiB here and 256 bytes for the smallest.
constexpr unsigned max_append_buffer = 64 * 1024 - raw_header - node_slot;

}  // namespace

// Error categories are compared by address, so there must be just one object. As a local static it
// is built on first use, which also makes it usable from other static initializers.
const boost::system::error_category& buffer_category() noexcept {
  static const buffer_error_category category;
  return category;
}

// ---- raw --------------------------------------------------------------------

raw* raw::create(unsigned len) {
  char* m = static_cast<char*>(checked_malloc(raw_header + len));
  return new (m) raw(m + raw_header, len, kind::combined);
}

// Lays out the raw, room for one ptr_node, and the bytes in a single block, so a list's first node
// on this raw needs no allocation of its own. The slot stays unconstructed until
// ptr_node::create_in claims it.
raw* raw::create_hyper(unsigned len) {
  char* m = static_cast<char*>(checked_malloc(raw_header + node_slot + len));
  raw* r = new (m) raw(m + raw_header + node_slot, len, kind::hyper);
  r->hyper_slot_free_ = true;
  return r;
}

// Takes ownership of buf, which must come from malloc because destroy() releases it with
// std::free.
raw* raw::claim_malloc(char* buf, unsigned len) { return new raw(buf, len, kind::malloced); }

// The bytes stay the caller's and must outlive every ptr that refers to them; destroy() deletes
// only the raw.
raw* raw::borrow(char* buf, unsigned len) { return new raw(buf, len, kind::borrowed); }

void* raw::hyper_slot() noexcept { return reinterpret_cast<char*>(this) + raw_header; }

void raw::destroy(raw* r) noexcept {
  // Combined and hyper raws were built by placement new at the start of a malloc block, so they
  // need an explicit destructor call and then free, which releases the bytes too. The other kinds
  // were made with new and are deleted.
  switch (r->kind_) {
    case kind::combined:
    case kind::hyper:
      r->~raw();
      std::free(r);
      return;
    case kind::malloced:
      std::free(r->data_);
      delete r;
      return;
    case kind::borrowed:
      delete r;
      return;
  }
}

ptr create(unsigned len) { return ptr(raw::create(len)); }

ptr copy(const char* buf, unsigned len) { return ptr(buf, len); }

ptr create_static(unsigned len, char* buf) { return ptr(raw::borrow(buf, len)); }

ptr claim_malloc(unsigned len, char* buf) { return ptr(raw::claim_malloc(buf, len)); }

// ---- ptr --------------------------------------------------------------------

ptr::ptr(unsigned len) : ptr(raw::create(len)) {}

ptr::ptr(const char* d, unsigned len) : ptr(raw::create(len)) {
  if (len) std::memcpy(_raw->data(), d, len);
}

// The offset o counts from p's window, not from the raw: taking (10, 20) from a window at 100 of
// length 50 gives a window at 110 of length 20.
ptr::ptr(const ptr& p, unsigned o, unsigned l) : _raw(p._raw), _off(p._off + o), _len(l) {
  vesk_assert(static_cast<std::size_t>(o) + l <= p._len);
  if (_raw) _raw->get();
}

// Takes over p's reference instead of adding one, which is why p must be emptied here.
ptr::ptr(ptr&& p, unsigned o, unsigned l) : _raw(p._raw), _off(p._off + o), _len(l) {
  vesk_assert(static_cast<std::size_t>(o) + l <= p._len);
  p._raw = nullptr;
  p._off = p._len = 0;
}

// Checked against the whole raw rather than the present window, so the window may move to bytes it
// did not cover before. set_length can widen it in the same way.
void ptr::set_offset(unsigned o) {
  vesk_assert(static_cast<std::size_t>(o) + _len <= raw_length());
  _off = o;
}

void ptr::set_length(unsigned l) {
  vesk_assert(static_cast<std::size_t>(_off) + l <= raw_length());
  _len = l;
}

void ptr::copy_out(unsigned o, unsigned l, char* dest) const {
  // The sum is formed in size_t so that a 64-bit build cannot wrap it: 4294967290 + 10 would
  // become 4 in 32 bits and pass the check. The other range checks here do the same.
  if (static_cast<std::size_t>(o) + l > _len) throw end_of_buffer();
  if (l) std::memcpy(dest, c_str() + o, l);
}

// Writes into the raw itself, so other ptrs whose windows cover these bytes see the change.
void ptr::copy_in(unsigned o, unsigned l, const char* src) {
  vesk_assert(static_cast<std::size_t>(o) + l <= _len);
  if (l) std::memcpy(c_str() + o, src, l);
}

// Writes just past the window into the raw's unused tail and never allocates. Returns the new
// window length, not the number of bytes added.
unsigned ptr::append(const char* p, unsigned l) {
  vesk_assert(l <= unused_tail_length());
  if (l) std::memcpy(end_c_str(), p, l);
  _len += l;
  return _len;
}

void ptr::zero() noexcept {
  if (_len) std::memset(c_str(), 0, _len);
}

void ptr::zero(unsigned o, unsigned l) {
  vesk_assert(static_cast<std::size_t>(o) + l <= _len);
  if (l) std::memset(c_str() + o, 0, l);
}

std::ostream& operator<<(std::ostream& out, const ptr& p) {
  out << "buffer::ptr(" << p.offset() << "~" << p.length() << " in raw of "
      << p.raw_length();
  if (p.have_raw()) out << " nref " << p.raw_nref();
  return out << ")";
}

// ---- ptr_node ---------------------------------------------------------------

bool ptr_node::dispose_if_hypercombined(ptr_node* n) noexcept {
  raw* r = n->_raw;
  // A hyper raw may also be used by nodes on the heap, so the kind alone does not settle it; the
  // node's address must be that of the slot. On false nothing has been touched and the caller
  // deletes the node.
  if (r && r->kind_ == raw::kind::hyper && static_cast<void*>(n) == r->hyper_slot()) {
    // The node lives inside r's block: end it without freeing, then drop its
    // reference, which frees the block when it was the last.
    n->_raw = nullptr;
    n->~ptr_node();
    r->put();
    return true;
  }
  return false;
}

ptr_node::unique_ptr ptr_node::create_in(raw* r, unsigned o, unsigned l) {
  ptr p(r);
  p._off = o;
  p._len = l;
  // Only the first node made on a hyper raw goes into the slot. Later ones come from the heap, and
  // disposing of the first does not make the slot free again.
  if (r->kind_ == raw::kind::hyper && r->hyper_slot_free_) {
    r->hyper_slot_free_ = false;
    return unique_ptr(new (r->hyper_slot()) ptr_node(std::move(p)));
  }
  return unique_ptr(new ptr_node(std::move(p)));
}

// ---- list -------------------------------------------------------------------

void list::buffers_t::clear_and_dispose() noexcept {
  // The chain is circular through _root, so the walk ends on coming back to it, and an empty chain
  // has both _root.next and _tail pointing at _root.
  for (ptr_hook* h = _root.next; h != &_root;) {
    auto* n = static_cast<ptr_node*>(h);
    h = h->next;  // read before the node goes away
    if (!ptr_node::dispose_if_hypercombined(n)) delete n;
  }
  _root.next = _tail = &_root;
}

list::list(const list& o) {
  for (const ptr_node& n : o._buffers) push_node(ptr_node::create(n));
}

bool list::is_zero() const noexcept {
  for (const ptr_node& n : _buffers) {
    const char* p = n.c_str();
    for (unsigned i = 0; i < n.length(); ++i) {
      if (p[i] != 0) return false;
    }
  }
  return true;
}

bool list::contents_equal(const list& o) const noexcept {
  if (_len != o._len) return false;
  auto a = begin();
  auto b = o.begin();
  std::size_t left = _len;
  const char* pa = nullptr;
  const char* pb = nullptr;
  std::size_t na = 0, nb = 0;
  while (left > 0) {
    // The two lists may be cut into segments differently, so each round compares only the overlap
    // of the current pieces. Segments of 3 and 5 bytes against 4 and 4 are compared as 3, 1 and 4
    // bytes.
    if (na == 0) na = a.get_ptr_and_advance(left, &pa);
    if (nb == 0) nb = b.get_ptr_and_advance(left, &pb);
    std::size_t n = std::min(na, nb);
    if (std::memcmp(pa, pb, n) != 0) return false;
    pa += n;
    pb += n;
    na -= n;
    nb -= n;
    left -= n;
  }
  return true;
}

bool list::contents_equal(const void* p, std::size_t l) const noexcept {
  if (l != _len) return false;
  const char* q = static_cast<const char*>(p);
  for (const ptr_node& n : _buffers) {
    if (n.length() && std::memcmp(n.c_str(), q, n.length()) != 0) return false;
    q += n.length();
  }
  return true;
}

void list::reserve(std::size_t n) {
  // In _ab the window covers the bytes still free, so _len is the room left. A buffer that is too
  // small is replaced, not enlarged; nodes already using its raw keep that raw alive.
  if (n > _ab._len || !_ab._raw) {
    raw* r = raw::create_hyper(static_cast<unsigned>(n));
    _ab = ptr(r);
  }
}

void list::reserve_contiguous(unsigned len) {
  // Append buffers grow with the list: one holding 10000 bytes gets 10000 more. The limits apply
  // to that figure only, so a single request for 200000 bytes is still met in full.
  std::size_t want = std::clamp<std::size_t>(_len, min_append_buffer, max_append_buffer);
  want = std::max<std::size_t>(want, len);
  _ab = ptr(raw::create_hyper(static_cast<unsigned>(want)));
}

void list::commit_new_node(unsigned len) {
  // The node takes the front of the free window, so it must be made before the window moves on.
  // Committing 100 bytes of a window at 0 of length 4000 leaves one at 100 of length 3900.
  push_node(ptr_node::create_in(_ab._raw, _ab._off, len));
  _ab._off += len;
  _ab._len -= len;
}

void list::append_slow(const char* data, unsigned len) {
  if (len == 0) return;
  // Fill what is left of the current append buffer, then continue in a new
  // one: no byte is written twice.
  unsigned first = std::min(len, _ab._len);
  if (first) {
    std::memcpy(_ab.c_str(), data, first);
    commit_contiguous_space(first);
    data += first;
    len -= first;
    if (len == 0) return;
  }
  reserve_contiguous(len);
  std::memcpy(_ab.c_str(), data, len);
  commit_contiguous_space(len);
}

// The bytes count as part of the list at once but are uninitialized until the caller fills them.
// Do that before anything calls rebuild(), which may move the contents to another block.
char* list::append_hole_raw(unsigned len) {
  char* p = obtain_contiguous_space(len);
  commit_contiguous_space(len);
  return p;
}

void list::append_zero(unsigned len) {
  if (len == 0) return;
  std::memset(obtain_contiguous_space(len), 0, len);
  commit_contiguous_space(len);
}

void list::push_front(ptr&& p) {
  if (p.length() == 0) return;
  check_room(p.length());
  // The length is read before the move below, which leaves p empty.
  unsigned l = p.length();
  _buffers.push_front(*ptr_node::create(std::move(p)).release());
  _len += l;
  ++_num;
}

void list::append(const ptr& p, unsigned off, unsigned len) {
  vesk_assert(static_cast<std::size_t>(off) + len <= p.length());
  if (len == 0) return;
  check_room(len);
  if (!_buffers.empty()) {
    // A window that continues the tail's window of the same raw extends it.
    ptr_node& t = _buffers.back();
    // A tail at 100 of length 50 followed by a piece at 150 of length 30 becomes one window of
    // length 80. A tail that ends where the free part of _ab begins is not extended, as it would
    // then cover bytes that a later append writes.
    if (t._raw == p._raw && t._off + t._len == p._off + off &&
        !(t._raw == _ab._raw && t._off + t._len == _ab._off)) {
      t._len += len;
      _len += len;
      return;
    }
  }
  push_node(ptr_node::create(p, off, len));
}

void list::append(const list& bl) {
  // Walking the chain while adding to its end would never finish, so the nodes are copied first
  // and the copy is claimed.
  if (&bl == this) {
    list tmp(bl);
    claim_append(tmp);
    return;
  }
  check_room(bl._len);
  for (const ptr_node& n : bl._buffers) append(n, 0, n.length());
}

void list::claim_append(list& bl) {
  if (&bl == this) {
    list tmp(bl);
    claim_append(tmp);
    return;
  }
  check_room(bl._len);
  // The nodes themselves are relinked, so no bytes are copied and bl ends up empty. Only the links
  // move here, which is why the counts are added by hand and reset in bl below.
  _buffers.splice_back(bl._buffers);
  _len += bl._len;
  _num += bl._num;
  // Keep whichever append buffer has more room; the other one's raw stays
  // alive only through the segments that use it.
  if (bl._ab._len > _ab._len) _ab = std::move(bl._ab);
  bl._ab.release();
  bl._len = 0;
  bl._num = 0;
}

void list::substr_of(const list& other, unsigned off, unsigned len) {
  if (static_cast<std::size_t>(off) + len > other._len) throw end_of_buffer();
  // Clearing this list would destroy the source, so the range is gathered in a temporary and
  // swapped in.
  if (&other == this) {
    list tmp;
    tmp.substr_of(other, off, len);
    swap(tmp);
    return;
  }
  clear();
  auto it = other.begin(off);
  it.copy(len, *this);
}

void list::splice(unsigned off, unsigned len, list* claim_by) {
  if (static_cast<std::size_t>(off) + len > _len) throw end_of_buffer();
  if (len == 0) return;
  list head, tail;
  // The list is rebuilt from what lies around the removed range. Splicing 4 bytes at offset 3 out
  // of 10 keeps a head of 3 and a tail of 3, and the middle 4 are appended to claim_by if one is
  // given.
  head.substr_of(*this, 0, off);
  if (claim_by) {
    list mid;
    mid.substr_of(*this, off, len);
    claim_by->claim_append(mid);
  }
  tail.substr_of(*this, off + len, _len - off - len);
  // Set aside so that the remaining free space survives clear() and the two claims, which may
  // install another append buffer.
  ptr ab = std::move(_ab);
  clear();
  claim_append(head);
  claim_append(tail);
  _ab = std::move(ab);
}

void list::copy(unsigned off, unsigned len, char* dest) const {
  if (static_cast<std::size_t>(off) + len > _len) throw end_of_buffer();
  begin(off).copy(len, dest);
}

void list::copy(unsigned off, unsigned len, list& dest) const {
  if (static_cast<std::size_t>(off) + len > _len) throw end_of_buffer();
  begin(off).copy(len, dest);
}

void list::copy(unsigned off, unsigned len, std::string& dest) const {
  if (static_cast<std::size_t>(off) + len > _len) throw end_of_buffer();
  begin(off).copy(len, dest);
}

void list::copy_in(unsigned off, unsigned len, const char* src) {
  if (static_cast<std::size_t>(off) + len > _len) throw end_of_buffer();
  begin(off).copy_in(len, src);
}

void list::rebuild() {
  // One segment is already contiguous. Otherwise the bytes must be copied out before clear() drops
  // the raws they are in, and pointers into the old segments should not be used afterwards.
  if (_num <= 1) return;
  raw* r = raw::create_hyper(_len);
  ptr_node::unique_ptr n = ptr_node::create_in(r, 0, _len);
  copy(0, _len, n->c_str());
  clear();
  push_node(std::move(n));
}

char* list::c_str() {
  // An empty list gives a null pointer. Otherwise the call may rebuild the list, so it can
  // invalidate pointers obtained earlier.
  if (_len == 0) return nullptr;
  rebuild();
  return _buffers.front().c_str();
}

std::string list::to_str() const {
  std::string s;
  s.reserve(_len);
  for (const ptr_node& n : _buffers) s.append(n.c_str(), n.length());
  return s;
}

void list::hexdump(std::ostream& out, bool trailing_newline) const {
  static const char digits[] = "0123456789abcdef";
  std::string all = to_str();
  std::string line;
  for (std::size_t o = 0; o < all.size(); o += 16) {
    line.clear();
    char head[16];
    // Writes the offset as eight hex digits, highest first: the second row, at offset 16, starts
    // with 00000010.
    for (int i = 7; i >= 0; --i) head[7 - i] = digits[(o >> (4 * i)) & 0xf];
    line.append(head, 8);
    line.append("  ");
    std::size_t n = std::min<std::size_t>(16, all.size() - o);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        auto c = static_cast<unsigned char>(all[o + i]);
        line.push_back(digits[c >> 4]);
        line.push_back(digits[c & 0xf]);
        line.push_back(' ');
      } else {
        // Pads a short last row so that its text column lines up with the rows above.
        line.append("   ");
      }
      if (i == 7) line.push_back(' ');
    }
    line.append(" |");
    for (std::size_t i = 0; i < n; ++i) {
      char c = all[o + i];
      line.push_back(c >= 32 && c < 127 ? c : '.');
    }
    line.append("|");
    if (o + 16 < all.size() || trailing_newline) line.push_back('\n');
    out << line;
  }
}

void list::write(int off, int len, std::ostream& out) const {
  if (off < 0 || static_cast<unsigned>(off) > _len) throw end_of_buffer();
  // A negative len means everything from off on: with 10 bytes, off 4 and len -1 write 6. An off
  // equal to the length is accepted and leaves nothing to write.
  unsigned n = len < 0 ? _len - off : static_cast<unsigned>(len);
  if (static_cast<std::size_t>(off) + n > _len) throw end_of_buffer();
  auto it = begin(off);
  const char* p = nullptr;
  while (n > 0) {
    std::size_t got = it.get_ptr_and_advance(n, &p);
    out.write(p, static_cast<std::streamsize>(got));
    n -= static_cast<unsigned>(got);
  }
}

std::ostream& operator<<(std::ostream& out, const list& bl) {
  out << "buffer::list(len=" << bl.length() << ",";
  bool first = true;
  for (const ptr& p : bl.buffers()) {
    out << (first ? " " : ", ") << p;
    first = false;
  }
  return out << ")";
}

void PrintTo(const list& bl, std::ostream* out) { *out << bl; }

// ---- contiguous_appender ----------------------------------------------------

void list::contiguous_appender::reserve(std::size_t len) {
  // Obtaining the space does not commit it, so what is written between start and pos joins the
  // list only when flushed.
  start = pos = bl->obtain_contiguous_space(static_cast<unsigned>(len));
  limit = pos + len;
}

void list::contiguous_appender::overflow() {
  vesk_abort_msg("contiguous_appender: encoding exceeds its reserved bound");
}

void list::contiguous_appender::append(const list& l) {
  if (deep) {
    // A deep append copies the bytes into the reserved space, so the bound given to reserve() must
    // include them.
    for (const ptr& p : l.buffers()) append(p.c_str(), p.length());
    return;
  }
  // Shared bytes take none of the reserved space, so all that is left of it
  // still bounds the fields that follow (a bound that counted them is merely
  // generous). The append buffer is untouched by sharing, so the space is the
  // same.
  std::size_t left = limit - pos;
  // The fields written so far must enter the list before l does, or they would end up behind it.
  flush_and_continue();
  bl->append(l);
  out_of_band_offset += l.length();
  reserve(left);
}

}  // namespace buffer
}  // namespace vesk
