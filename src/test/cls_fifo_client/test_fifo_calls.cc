// The reply callbacks of the calls of class "fifo", fed with replies good and
// bad: a reply that does not decode puts the buffer error into the error slot
// and, for part_list and get_part_info, leaves every other slot as it was.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "neotalvo/cls/fifo/calls.h"

namespace {

namespace fifo = talvo::cls::fifo;
namespace fop = talvo::cls::fifo::op;
namespace nfd = neotalvo::cls::fifo::detail;
namespace bs = boost::system;
using vesk::buffer::list;

template <class T>
list encoded(const T& v) {
  list bl;
  v.encode(bl);
  return bl;
}

list bytes(std::string s) {
  list bl;
  bl.append(s);
  return bl;
}

// Cuts a copy, so the full encoding stays usable for the other rows. A len beyond the end gives
// the whole of it.
list cut(const list& bl, unsigned len) {
  return bytes(bl.to_str().substr(0, len));
}

// Both flags are true and the two entries differ in length and offset, so a slot left at its
// default or a pair of swapped entries shows up in the comparison.
fop::list_part_reply sample_list_reply() {
  fop::list_part_reply r;
  r.tag = "tag";
  r.entries.push_back({bytes("abc"), 11, vesk::real_clock::time_point{}});
  r.entries.push_back({bytes("de"), 22, vesk::real_clock::time_point{}});
  r.more = true;
  r.part_full = true;
  return r;
}

fop::get_part_info_reply sample_info_reply() {
  fop::get_part_info_reply r;
  r.header.tag = "tag";
  r.header.params = {2048, 128, 5};
  r.header.value3 = 99;
  return r;
}

struct BadReply {
  const char* name;
  list data;
  bs::error_code expected;
};

// Pairs damaged forms of one good encoding with the error each must give. Input that stops within
// the first three bytes runs out of buffer, while a body lacking just its last byte counts as
// malformed, as does a version too new to read. good must hold at least two bytes, because byte 1
// is changed.
std::vector<BadReply> bad_replies(const list& good) {
  std::string newer = good.to_str();
  newer[1] = 2;  // compatible version 2
  return {
      {"empty", list{}, make_error_code(vesk::buffer::errc::end_of_buffer)},
      {"header only", cut(good, 3), make_error_code(vesk::buffer::errc::end_of_buffer)},
      {"body cut short", cut(good, good.length() - 1),
       make_error_code(vesk::buffer::errc::malformed_input)},
      {"too new", bytes(newer), make_error_code(vesk::buffer::errc::malformed_input)},
  };
}

TEST(FifoCalls, ListPartReply) {
  const auto good = sample_list_reply();
  {
    bs::error_code ec;
    // Starts with five elements where the reply has two, so equality also proves that the old
    // contents are replaced rather than appended to.
    std::vector<fifo::part_list_entry> entries(5);
    bool more = false, full = false;
    std::string tag;
    nfd::list_part_reply({}, encoded(good), &ec, &entries, &more, &full, &tag);
    EXPECT_FALSE(ec);
    EXPECT_EQ(entries, good.entries);
    EXPECT_TRUE(more);
    EXPECT_TRUE(full);
    EXPECT_EQ(tag, "tag");
    // Null slots are skipped.
    nfd::list_part_reply({}, encoded(good), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // The added row carries a reply that decodes well, so its error can only come from the call, and
  // the untouched slots prove that the reply was not used.
  auto cases = bad_replies(encoded(good));
  cases.push_back({"the call failed", encoded(good),
                   bs::errc::make_error_code(bs::errc::no_such_file_or_directory)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bs::error_code ec;
    std::vector<fifo::part_list_entry> entries(1);
    // The sample reply has both flags true. Starting full at false reveals a decoded value that
    // leaks through, and starting more at true reveals a slot reset to false.
    bool more = true, full = false;
    std::string tag = "kept";
    // Only the added row hands an error to the callback; the others report success, so their error
    // has to come from decoding. The std::string makes this a comparison of text, not of pointers.
    const bs::error_code call_ec =
        c.name == std::string("the call failed") ? c.expected : bs::error_code();
    nfd::list_part_reply(call_ec, c.data, &ec, &entries, &more, &full, &tag);
    EXPECT_EQ(ec, c.expected);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(more);
    EXPECT_FALSE(full);
    EXPECT_EQ(tag, "kept");
  }
}

TEST(FifoCalls, GetPartInfoReply) {
  const auto good = sample_info_reply();
  fifo::part_header h;
  bs::error_code ec;
  nfd::get_part_info_reply({}, encoded(good), &ec, &h);
  EXPECT_FALSE(ec);
  EXPECT_EQ(h, good.header);
  for (const auto& c : bad_replies(encoded(good))) {
    SCOPED_TRACE(c.name);
    fifo::part_header kept;
    kept.tag = "kept";
    // Cleared because neighbouring rows expect the same error, and one left from the row before
    // would hide a callback that sets none.
    ec = {};
    nfd::get_part_info_reply({}, c.data, &ec, &kept);
    EXPECT_EQ(ec, c.expected);
    EXPECT_EQ(kept.tag, "kept");
  }
}

TEST(FifoCalls, GetMetaReply) {
  // The fields get values other than the defaults, so a decoded info can be told from the empty
  // one expected after a failure.
  fop::get_meta_reply good;
  good.info.id = "fifo";
  good.info.version = {"inst", 3};
  good.info.head_part_num = 4;
  good.info.tags[4] = "t";
  good.part_header_size = 50;
  good.part_entry_overhead = 7;
  fifo::info info;
  std::uint32_t phs = 0, peo = 0;
  bs::error_code ec;
  nfd::get_meta_reply({}, encoded(good), &ec, &info, &phs, &peo);
  EXPECT_FALSE(ec);
  EXPECT_EQ(info, good.info);
  EXPECT_EQ(phs, 50u);
  EXPECT_EQ(peo, 7u);
  // Every slot is written whatever the outcome: sizes 0 after a failure.
  for (const auto& c : bad_replies(encoded(good))) {
    SCOPED_TRACE(c.name);
    // 9 is neither the 0 expected nor a size from the good reply (50 and 7), so each row proves
    // that the callback wrote both slots.
    phs = peo = 9;
    nfd::get_meta_reply({}, c.data, &ec, &info, &phs, &peo);
    EXPECT_EQ(ec, c.expected);
    EXPECT_EQ(phs, 0u);
    EXPECT_EQ(peo, 0u);
  }
  const auto canceled = bs::errc::make_error_code(bs::errc::operation_canceled);
  // The reply is well formed here: a callback that decoded it in spite of the error would leave
  // good.info in the slot instead of an empty info.
  nfd::get_meta_reply(canceled, encoded(good), &ec, &info, &phs, &peo);
  EXPECT_EQ(ec, canceled);
  EXPECT_EQ(info, fifo::info{});
}

// The push request is encoded straight from the caller's entries: the bytes
// are those of the record holding the same entries, for entries copied into
// the encoding (small) and shared with it (large, or in several buffers).
TEST(FifoCalls, PushPartRequestMatchesTheRecord) {
  // This entry is put together from two appends, 26 bytes in all, and the next from two lists of
  // 1000 bytes. The encoder has to keep the bytes of each in order, however they are laid out in
  // memory.
  list two_buffers = bytes("first half ");
  two_buffers.append(std::string_view("and second half"));
  list two_large_buffers = bytes(std::string(1000, 'f'));
  two_large_buffers.append(bytes(std::string(1000, 's')));
  struct row {
    const char* name;
    std::string tag;
    std::vector<list> entries;
  };
  const std::vector<row> rows = {
      {"no entries", "tag", {}},
      {"empty tag", "", {bytes("x")}},
      {"small entries", "0123456789abcdef", {bytes("a"), bytes("bc"), bytes("")}},
      {"large entry", "t", {bytes(std::string(129, 'L')), bytes("s")}},
      {"entries each side of the copy limit", "t",
       {bytes(std::string(neotalvo::cls::fifo::detail::small_entry - 1, 'c')),
        bytes(std::string(neotalvo::cls::fifo::detail::small_entry, 's')), bytes("z")}},
      {"entry of two buffers", "t", {two_buffers}},
      {"large entry of two buffers", "t", {bytes("a"), two_large_buffers, bytes("")}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fop::push_part record;
    record.tag = r.tag;
    for (const auto& e : r.entries) {
      record.data.push_back(e);
      // The record does not add this up itself when data grows. The row "small entries" gives 1 +
      // 2 + 0 = 3.
      record.total_length += e.length();
    }
    const list made = neotalvo::cls::fifo::detail::encode_push_part(r.tag, r.entries);
    // Both sides are flattened to strings, so only the bytes count and not how they are split into
    // buffers.
    EXPECT_EQ(made.to_str(), encoded(record).to_str());
    // The same entries as a push holds them.
    const std::vector<neotalvo::cls::fifo::detail::push_entry> held(r.entries.begin(),
                                                                    r.entries.end());
    EXPECT_EQ(neotalvo::cls::fifo::detail::encode_push_part(r.tag, held).to_str(),
              encoded(record).to_str());
    // Equal bytes show only that the two encoders agree; decoding them shows that a reader gets
    // the tag and entries back.
    fop::push_part back;
    auto p = made.cbegin();
    back.decode(p);
    EXPECT_EQ(back, record);
  }
}

}  // namespace
