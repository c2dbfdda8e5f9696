// The FIFO test program: eleven tests of the FIFO against a running cluster
// (the one VESK_CONF names, or the default configuration). "ClsFIFO" calls the
// object class "fifo" directly, "FIFO" goes through the FIFO client. Each body
// runs as a coroutine in a temporary pool of its own (test/support/fifo_driver.h).
//
// googletest reports every test and check by its line in this file, and those
// lines are fixed (check_test_lines.cmake holds them): an edit above a test
// leaves the lines below it where they are.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "cls/fifo/cls_fifo_types.h"
#include "neotalvo/TALVO.h"
#include "neotalvo/cls/fifo/calls.h"
#include "neotalvo/cls/fifo/fifo.h"
#include "spawn/spawn.h"
#include "test/support/fifo_driver.h"
#include "test/support/fifo_support.h"

namespace {

namespace bs = boost::system;
namespace TCf = neotalvo::cls::fifo;
namespace fifo = talvo::cls::fifo;
using namespace std::literals;
using namespace vesk::test;
using neotalvo::IOContext;
using neotalvo::Object;
using neotalvo::ReadOp;
using neotalvo::TALVO;
using neotalvo::WriteOp;

// The FIFO's default limits.
constexpr std::uint64_t part_size = 4 * 1024 * 1024;
constexpr std::uint64_t entry_size = 32 * 1024;

// Sends "create_meta" straight to the object class. Never exclusive: the
// same call repeated is what the class takes for a second, harmless create.
void run_create_meta(TALVO& r, const IOContext& ioc, const Object& oid, std::string_view id,
                     spawn::yield_context y, std::optional<fifo::objv> objv,
                     std::optional<std::string_view> oid_prefix, std::uint64_t max_part_size,
                     std::uint64_t max_entry_size) {
  WriteOp op;
  TCf::create_meta(op, id, objv, oid_prefix, false, max_part_size, max_entry_size);
  r.execute(oid, ioc, std::move(op), y);
}

}  // namespace

// The class refuses bad creation arguments, accepts a valid creation and its
// exact repetition, and refuses another id over an existing FIFO.
TEST(ClsFIFO, TestCreate) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  const Object oid(fifo_id);
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);
    bs::error_code ec;


    // Refused: no id; a part size of 0 even with an id; no id and an entry
    // size of 0.
    run_create_meta(r, ioc, oid, "", y[ec], std::nullopt, std::nullopt, part_size, entry_size);
    EXPECT_EQ(bs::errc::invalid_argument, ec);
    run_create_meta(r, ioc, oid, fifo_id, y[ec], std::nullopt, std::nullopt, 0, entry_size);

    EXPECT_EQ(bs::errc::invalid_argument, ec);
    run_create_meta(r, ioc, oid, "", y[ec], std::nullopt, std::nullopt, part_size, 0);


    EXPECT_EQ(bs::errc::invalid_argument, ec);

    // Created: the metadata object has a size, and keeps it.
    run_create_meta(r, ioc, oid, fifo_id, y, std::nullopt, std::nullopt, part_size, entry_size);
    std::uint64_t size = 0;
    {
      ReadOp op;
      op.stat(&size, nullptr, nullptr);
      r.execute(oid, ioc, std::move(op), nullptr, y);
    }
    EXPECT_GT(size, 0);
    std::uint64_t size2 = 0;
    {
      ReadOp op;
      op.stat(&size2, nullptr, nullptr);
      r.execute(oid, ioc, std::move(op), nullptr, y);
    }

    EXPECT_EQ(size2, size);

    // The same creation again succeeds. Over the existing FIFO, no id is
    // still refused, with or without a prefix, and another id as well.
    run_create_meta(r, ioc, oid, fifo_id, y, std::nullopt, std::nullopt, part_size, entry_size);
    run_create_meta(r, ioc, oid, "", y[ec], std::nullopt, std::nullopt, part_size, entry_size);
    EXPECT_EQ(bs::errc::invalid_argument, ec);
    run_create_meta(r, ioc, oid, "", y[ec], std::nullopt, "myprefix"sv, part_size, entry_size);

    EXPECT_EQ(bs::errc::invalid_argument, ec);
    run_create_meta(r, ioc, oid, "foo", y[ec], std::nullopt, std::nullopt, part_size, entry_size);

    EXPECT_EQ(bs::errc::file_exists, ec);
  });
}

// "get_meta" reports the metadata and part layout; a wrong expected version fails.
TEST(ClsFIFO, TestGetInfo) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  const Object oid(fifo_id);
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // A FIFO made directly through the class, with the default limits.
    run_create_meta(r, ioc, oid, fifo_id, y, std::nullopt, std::nullopt, part_size, entry_size);

    // Without an expected version: the metadata with a version of its own,
    // and the two sizes of the part layout, which the FIFO client needs to
    // pack entries into parts.
    fifo::info info;
    std::uint32_t part_header_size = 0;
    std::uint32_t part_entry_overhead = 0;
    ReadOp op;
    TCf::get_meta(op, std::nullopt, nullptr, &info, &part_header_size, &part_entry_overhead);
    r.execute(oid, ioc, std::move(op), nullptr, y);

    // A part spends room on its header and on every entry, and the class
    // gave the metadata an instance of its own.
    EXPECT_GT(part_header_size, 0);
    EXPECT_GT(part_entry_overhead, 0);
    EXPECT_FALSE(info.version.instance.empty());

    // Expecting the version just read (a copy of it: the same call
    // overwrites info): the read succeeds.
    op = ReadOp();
    TCf::get_meta(op, info.version, nullptr, &info, &part_header_size, &part_entry_overhead);
    r.execute(oid, ioc, std::move(op), nullptr, y);

    // Expecting another version: the read fails, and with it the execute
    // made without an error slot, whatever the error (any exception passes
    // the check).
    op = ReadOp();
    fifo::objv objv;
    objv.instance = "foo";
    objv.ver = 12;
    TCf::get_meta(op, objv, nullptr, &info, &part_header_size, &part_entry_overhead);

    ASSERT_ANY_THROW(r.execute(oid, ioc, std::move(op), nullptr, y));
  });
}


// A FIFO created with every optional parameter at its default reports its id
// in the metadata read back.
TEST(FIFO, TestOpenDefault) {
  boost::asio::io_context c;
  std::string fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // Only the id: no version, no prefix, not exclusive, the default sizes
    // and no executor of its own.
    auto f = TCf::FIFO::create(r, ioc, fifo_id, y);

    // Read back from the cluster, not as created.
    f->read_meta(y);
    auto info = f->meta();
    EXPECT_EQ(info.id, fifo_id);
  });
}

// A FIFO created with its own sizes, version and prefix reports them back.
TEST(FIFO, TestOpenParams) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // Sizes of its own, the version the metadata is to start with, and a
    // prefix for the part objects' names.
    const std::uint64_t max_part_size = 10 * 1024;
    const std::uint64_t max_entry_size = 128;
    fifo::objv objv;
    objv.instance = "fooz";
    objv.ver = 10;
    const auto oid_prefix = "foo.123."sv;

    // Not exclusive, and no executor of its own.
    auto f = TCf::FIFO::create(r, ioc, fifo_id, y, objv, oid_prefix, false, max_part_size,
                               max_entry_size);


    // The metadata read back carries the id, both sizes and exactly the
    // version asked for; the first check that fails ends the test.
    f->read_meta(y);
    auto info = f->meta();


    ASSERT_EQ(info.id, fifo_id);
    ASSERT_EQ(info.params.max_part_size, max_part_size);
    ASSERT_EQ(info.params.max_entry_size, max_entry_size);
    ASSERT_EQ(info.version, objv);
  });
}



// The tests below number their entries: entry i holds i in its first 4 bytes,
// little-endian, and the checks read it back, from an aligned copy of the
// entry (aligned_copy), as "*(int *)bl.c_str()" in their reports: a listed
// entry's bytes may start at any offset of the reply they came in.

// The basic life of a FIFO with the default parameters: ten small entries
// pushed one at a time come back in push order, read one entry per listing by
// following markers as well as in one listing, and a trim that is not
// exclusive, at the marker of the first entry, removes exactly that entry.
//
// Every check is fatal, and entries are read only after a check has counted
// them.
TEST(FIFO, TestPushListTrim) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // Entry i holds i in 4 bytes; one push per entry.
    auto f = TCf::FIFO::create(r, ioc, fifo_id, y);
    static constexpr std::uint32_t max_entries = 10;
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      f->push(numbered_entry(i, 4), y);
    }

    // One entry per listing, each after the marker of the one before (no
    // marker at first: from the tail). Only the last listing finds nothing
    // beyond its entry.
    std::optional<std::string> marker;
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      auto [result, more] = f->list(1, marker, y);



      // Exactly one entry, and more to come but after the last.
      bool expected_more = (i != max_entries - 1);
      ASSERT_EQ(expected_more, more);
      ASSERT_EQ(1, result.size());

      // Its value, and its marker for the next listing.
      std::uint32_t val;
      std::tie(val, marker) = entry_value_and_marker(result.front());

      ASSERT_EQ(i, val);
    }

    // All of them in one listing, which asks for more than there are; their
    // markers are kept, in push order.
    std::string markers[max_entries];
    auto [result, more] = f->list(100, std::nullopt, y);


    // Nothing beyond the ten.
    ASSERT_FALSE(more);
    ASSERT_EQ(max_entries, result.size());
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      std::uint32_t val;
      std::tie(val, markers[i]) = entry_value_and_marker(result[i]);



      // In push order; the marker is kept for the trim below.
      ASSERT_EQ(i, val);
    }

    // Not exclusive: the trim at the first entry's marker removes that entry
    // too, and nothing else.
    static constexpr std::uint32_t min_entry = 1;
    f->trim(markers[min_entry - 1], false, y);


    std::tie(result, more) = f->list(100, std::nullopt, y);


    ASSERT_FALSE(more);
    ASSERT_EQ(max_entries - min_entry, result.size());
    for (std::uint32_t i = min_entry; i < max_entries; ++i) {
      std::uint32_t val;
      std::tie(val, markers[i - min_entry]) = entry_value_and_marker(result[i - min_entry]);



      ASSERT_EQ(i, val);
    }
  });
}


// An entry one byte longer than the largest entry the FIFO takes is refused
// by the client itself, with the FIFO's own error.
TEST(FIFO, TestPushTooBig) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // Entries of at most 128 bytes; the limits are the ones the creation
    // read back, without another read.
    static constexpr std::uint64_t max_part_size = 2048;
    static constexpr std::uint64_t max_entry_size = 128;
    auto f = TCf::FIFO::create(r, ioc, fifo_id, y, std::nullopt, std::nullopt, false,
                               max_part_size, max_entry_size);

    // One entry of 129 zero bytes.
    char buf[max_entry_size + 1];
    std::memset(buf, 0, sizeof(buf));
    vesk::buffer::list bl;
    bl.append(buf, sizeof(buf));

    // The error lands in ec: a push that succeeds leaves it zero and fails
    // the check without ending the test. Nothing reaches the cluster.
    bs::error_code ec;
    f->push(bl, y[ec]);

    EXPECT_EQ(TCf::errc::entry_too_large, ec);
  });
}


// A FIFO of small parts driven across five part objects, one entry per push.
TEST(FIFO, TestMultipleParts) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    static constexpr std::uint64_t max_part_size = 2048;
    static constexpr std::uint64_t max_entry_size = 128;
    auto f = TCf::FIFO::create(r, ioc, fifo_id, y, std::nullopt, std::nullopt, false,
                               max_part_size, max_entry_size);

    // How many entries of 128 bytes one part holds, (2048 - header size) /
    // (128 + per-entry overhead) with the part layout the class reported; the
    // test needs room for at least one.
    ASSERT_LT(f->part_header_size, max_part_size);
    const std::uint64_t entries_per_part =
        (max_part_size - f->part_header_size) / (max_entry_size + f->part_entry_overhead);
    ASSERT_GT(entries_per_part, 0u);



    // One entry more than four full parts hold, one entry per push: parts 0
    // to 3 fill up and the last entry is alone in part 4. Entry i is 128
    // bytes, i in the first 4 (little-endian) and zeros after: one buffer,
    // its number overwritten for each entry.
    const std::uint64_t max_entries = entries_per_part * 4 + 1;
    char buf[max_entry_size];
    std::memset(buf, 0, sizeof(buf));
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      const std::uint32_t le = boost::endian::native_to_little(i);
      std::memcpy(buf, &le, sizeof(le));
      vesk::buffer::list bl;
      bl.append(buf, sizeof(buf));
      f->push(bl, y);
    }



    // The handle's cached metadata, copied without I/O: the id it was created
    // with, and a head that has moved past part 0.
    auto info = f->meta();
    ASSERT_EQ(info.id, fifo_id);

    ASSERT_GT(info.head_part_num, 0);

    // All of them in one listing, across the five parts.
    auto [result, more] = f->list(static_cast<int>(max_entries), std::nullopt, y);

    EXPECT_EQ(false, more);

    ASSERT_EQ(max_entries, result.size());
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      auto bl = aligned_copy(result[i].data);

      ASSERT_EQ(i, *(int *)bl.c_str());
    }

    // One entry per listing, each after the marker of the one before.
    std::optional<std::string> marker;
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      std::tie(result, more) = f->list(1, marker, y);

      ASSERT_EQ(result.size(), 1);
      bool expected_more = (i != max_entries - 1);
      ASSERT_EQ(expected_more, more);
      marker = entry_value_and_marker(result.front()).second;

      // Its number, read in place as an int; parts are crossed without a
      // gap or a repeat.
      auto bl = aligned_copy(result.front().data);


      ASSERT_EQ(i, *(int *)bl.c_str());
    }
    marker.reset();

    // Trimmed one entry at a time: the tail stays at the part of the entry
    // trimmed last, even when that part is now empty, and moves on with the
    // first trim in the next part.
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      std::tie(result, more) = f->list(1, marker, y);

      ASSERT_EQ(result.size(), 1);
      bool expected_more = (i != max_entries - 1);
      ASSERT_EQ(expected_more, more);
      marker = entry_value_and_marker(result.front()).second;

      // Not exclusive: entry i and every entry before it go, and the parts
      // below entry i's part are removed.
      f->trim(*marker, false, y);
      info = f->meta();


      ASSERT_EQ(info.tail_part_num, i / entries_per_part);
      // The rest is still there, and nothing beyond it.
      std::tie(result, more) = f->list(static_cast<int>(max_entries), marker, y);

      ASSERT_EQ(max_entries - i - 1, result.size());
      ASSERT_EQ(false, more);
    }

    // Head and tail meet; the parts below the tail are gone, the tail answers.
    info = f->meta();
    ASSERT_EQ(info.head_part_num, info.tail_part_num);
    for (std::int64_t j = 0; j < info.tail_part_num; ++j) {
      bs::error_code ec;
      f->get_part_info(j, y[ec]);
      // Gone: any error whose condition is ENOENT passes, whatever its
      // category.
      ASSERT_EQ(bs::errc::no_such_file_or_directory, ec);
    }
    f->get_part_info(info.tail_part_num, y);
  });
}


// Two handles on one FIFO push in turn, and every entry comes back once, in
// push order.
TEST(FIFO, TestTwoPushers) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // Parts of 2048 bytes, entries of at most 128.
    static constexpr std::uint64_t max_part_size = 2048;
    static constexpr std::uint64_t max_entry_size = 128;
    auto f = TCf::FIFO::create(r, ioc, fifo_id, y, std::nullopt, std::nullopt, false,
                               max_part_size, max_entry_size);


    // One entry more than four full parts hold (see TestMultipleParts).
    ASSERT_LT(f->part_header_size, max_part_size);
    const std::uint64_t entries_per_part =
        (max_part_size - f->part_header_size) / (max_entry_size + f->part_entry_overhead);
    ASSERT_GT(entries_per_part, 0u);
    const std::uint64_t max_entries = entries_per_part * 4 + 1;


    // Both handles have read the metadata before any push. They push in
    // turn: even entries through the created handle, odd ones through the
    // opened one. Whichever pushes, its entry lands after every entry pushed
    // before it: a handle whose cached head is stale learns so from the class
    // (a full part, an update refused for its old version), reads the
    // metadata again and pushes on.
    // Declared after the created handle, the opened one is released first.
    auto f2 = TCf::FIFO::open(r, ioc, fifo_id, y);
    std::vector<TCf::FIFO*> fifos{f.get(), f2.get()};



    // Entry i as in TestMultipleParts.
    char buf[max_entry_size];
    std::memset(buf, 0, sizeof(buf));
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      const std::uint32_t le = boost::endian::native_to_little(i);
      std::memcpy(buf, &le, sizeof(le));
      vesk::buffer::list bl;
      bl.append(buf, sizeof(buf));
      fifos[i % fifos.size()]->push(bl, y);
    }



    // A listing through the opened handle returns every entry, and a second
    // one the same.
    auto [result, more] = f2->list(static_cast<int>(max_entries), std::nullopt, y);
    ASSERT_EQ(false, more);
    ASSERT_EQ(max_entries, result.size());

    std::tie(result, more) = f2->list(static_cast<int>(max_entries), std::nullopt, y);
    ASSERT_EQ(false, more);
    ASSERT_EQ(max_entries, result.size());
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      auto bl = aligned_copy(result[i].data);

      ASSERT_EQ(i, *(int *)bl.c_str());
    }
  });
}


// One handle trims what the other pushed, and the other sees the trim.
TEST(FIFO, TestTwoPushersTrim) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // Parts of 2048 bytes, entries of at most 128.
    static constexpr std::uint64_t max_part_size = 2048;
    static constexpr std::uint64_t max_entry_size = 128;
    auto f1 = TCf::FIFO::create(r, ioc, fifo_id, y, std::nullopt, std::nullopt, false,
                                max_part_size, max_entry_size);

    // One entry more than four full parts hold (see TestMultipleParts).
    ASSERT_LT(f1->part_header_size, max_part_size);
    const std::uint64_t entries_per_part =
        (max_part_size - f1->part_header_size) / (max_entry_size + f1->part_entry_overhead);
    ASSERT_GT(entries_per_part, 0u);
    const std::uint64_t max_entries = entries_per_part * 4 + 1;



    // The opened handle pushes the first entry and so makes part 0; the
    // created handle, whose cached metadata has no part yet, learns of it
    // from the class and pushes every later entry after it.
    // Declared after the created handle, the opened one is released first.
    auto f2 = TCf::FIFO::open(r, ioc, fifo_id, y);



    // Entry i as in TestMultipleParts.
    char buf[max_entry_size];
    std::memset(buf, 0, sizeof(buf));
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      const std::uint32_t le = boost::endian::native_to_little(i);
      std::memcpy(buf, &le, sizeof(le));
      vesk::buffer::list bl;
      bl.append(buf, sizeof(buf));
      (i == 0 ? f2 : f1)->push(bl, y);
    }



    // The first half, listed from the tail and trimmed through the created
    // handle, the trim at the marker of the last entry listed. As max_entries
    // is odd, entries remain beyond that listing.
    const std::uint64_t num = max_entries / 2;



    auto [result, more] = f1->list(static_cast<int>(num), std::nullopt, y);
    ASSERT_EQ(true, more);
    ASSERT_EQ(num, result.size());
    for (std::uint32_t i = 0; i < num; ++i) {
      auto bl = aligned_copy(result[i].data);

      ASSERT_EQ(i, *(int *)bl.c_str());
    }
    const std::string trim_marker = result[num - 1].marker;
    f1->trim(trim_marker, false, y);

    // The second half, listed through the opened handle from the trim marker.
    // Its cached tail never moved: the class tells it where the entries are
    // now.
    const std::uint64_t left = max_entries - num;


    std::tie(result, more) = f2->list(static_cast<int>(left), trim_marker, y);


    ASSERT_EQ(left, result.size());
    ASSERT_EQ(false, more);
    for (std::uint64_t i = num; i < max_entries; ++i) {
      auto bl = aligned_copy(result[i - num].data);

      ASSERT_EQ(i, *(int *)bl.c_str());
    }
  });
}

// One push of a batch larger than a part spreads it over consecutive parts.
TEST(FIFO, TestPushBatch) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // Parts of 2048 bytes, entries of at most 128.
    static constexpr std::uint64_t max_part_size = 2048;
    static constexpr std::uint64_t max_entry_size = 128;
    auto f = TCf::FIFO::create(r, ioc, fifo_id, y, std::nullopt, std::nullopt, false,
                               max_part_size, max_entry_size);



    // One entry more than four full parts hold (see TestMultipleParts).
    ASSERT_LT(f->part_header_size, max_part_size);
    const std::uint64_t entries_per_part =
        (max_part_size - f->part_header_size) / (max_entry_size + f->part_entry_overhead);
    ASSERT_GT(entries_per_part, 0u);
    const std::uint64_t max_entries = entries_per_part * 4 + 1;



    // All of them in a single push, the batch holding a copy of each entry:
    // parts 0 to 3 fill up and the last entry goes to part 4.
    char buf[max_entry_size];
    std::memset(buf, 0, sizeof(buf));
    std::vector<vesk::buffer::list> batch;



    for (std::uint32_t i = 0; i < max_entries; ++i) {
      const std::uint32_t le = boost::endian::native_to_little(i);
      std::memcpy(buf, &le, sizeof(le));
      vesk::buffer::list bl;
      bl.append(buf, sizeof(buf));
      batch.push_back(bl);
    }
    f->push(batch, y);



    // The listing returns the entries in batch order, and the handle's cached
    // head is part 4.
    auto [result, more] = f->list(static_cast<int>(max_entries), std::nullopt, y);
    ASSERT_EQ(false, more);
    ASSERT_EQ(max_entries, result.size());
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      auto bl = aligned_copy(result[i].data);

      ASSERT_EQ(i, *(int *)bl.c_str());
    }

    const auto& info = f->meta();
    ASSERT_EQ(info.head_part_num, 4);
  });
}

// An exclusive trim removes the entries before its marker and keeps the one at it.
TEST(FIFO, TestTrimExclusive) {
  boost::asio::io_context c;
  std::string_view fifo_id = "fifo";
  run_coroutine(c, [&](spawn::yield_context y) {
    auto r = TALVO::Builder{}.build(c, y);
    auto pool = make_temp_pool(r, y);
    pool_guard guard(r, pool, y);
    IOContext ioc(pool);

    // The default limits; entry i holds i in 4 bytes, one push per entry.


    auto f = TCf::FIFO::create(r, ioc, fifo_id, y);
    static constexpr std::uint32_t max_entries = 10;
    for (std::uint32_t i = 0; i < max_entries; ++i) {
      f->push(numbered_entry(i, 4), y);
    }

    // Entries are taken with at(): a listing shorter than expected fails the
    // test by the exception, not by reading past the result.
    auto [result, more] = f->list(1, std::nullopt, y);
    auto [val, marker] = entry_value_and_marker(result.at(0));


    ASSERT_EQ(0, val);

    // At the oldest entry: nothing is removed.
    f->trim(marker, true, y);
    std::tie(result, more) = f->list(max_entries, std::nullopt, y);
    val = entry_value_and_marker(result.at(0)).first;
    ASSERT_EQ(0, val);
    // At entry 4: entries 0 to 3 are removed.
    f->trim(result.at(4).marker, true, y);
    std::tie(result, more) = f->list(max_entries, std::nullopt, y);
    val = entry_value_and_marker(result.at(0)).first;


    ASSERT_EQ(4, val);
    // At the newest entry: that one is left alone.
    f->trim(result.at(result.size() - 1).marker, true, y);
    std::tie(result, more) = f->list(max_entries, std::nullopt, y);
    val = entry_value_and_marker(result.at(0)).first;


    ASSERT_EQ(result.size(), 1);
    ASSERT_EQ(max_entries - 1, val);
  });
}
