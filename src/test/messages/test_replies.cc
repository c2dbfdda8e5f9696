// Every reply goes through the wire form (encode, registry decode) and comes
// back with the fields the client reads.
#include <gtest/gtest.h>

#include <sstream>

#include "messages/MCommandReply.h"
#include "messages/MGetPoolStatsReply.h"
#include "messages/MMonGetVersionReply.h"
#include "messages/MOSDMap.h"
#include "messages/MPoolOpReply.h"
#include "messages/MStatfsReply.h"
#include "test/messages/helpers.h"

using vesk::buffer::list;

namespace {

// Takes the message through wire_round_trip, then checks that the decoded class is M and the
// transaction id survived. Afterwards it decodes the payload again at each shorter length, from 0
// up to one byte less than the whole. A wrong class gives a null pointer, so callers must
// ASSERT_TRUE the result before they read its fields.
template <class M>
boost::intrusive_ptr<M> round_trip(Message& m) {
  boost::system::error_code ec;
  auto d = msgtest::wire_round_trip(m, 0, ec);
  EXPECT_FALSE(ec) << ec.message();
  auto r = boost::dynamic_pointer_cast<M>(d);
  EXPECT_TRUE(r) << "wrong class for type " << m.get_type();
  if (r) {
    EXPECT_EQ(r->get_tid(), m.get_tid());
    // Every proper prefix of the payload is refused.
    for (unsigned n = 0; n < m.get_payload().length(); ++n) {
      list cut;
      cut.substr_of(m.get_payload(), 0, n);
      // The front length in the copied header is lowered to n together with the payload. The two
      // agree, so a mismatch between them cannot be the reason for the refusal.
      vesk_msg_header h = m.get_header();
      h.front_len = n;
      EXPECT_FALSE(vesk::decode_message(h, {}, std::move(cut), list(), list(m.get_data()), ec))
          << "prefix " << n;
    }
  }
  return r;
}

// Gives the same id on each call, so a test can build a message with it and compare the decoded
// field against a second call.
uuid_d fsid() {
  uuid_d u;
  u.parse("00010203-0405-0607-0809-0a0b0c0d0e0f");
  return u;
}

TEST(Replies, StatfsReply) {
  MStatfsReply m(fsid(), 9, 77);
  // Four different numbers, so that two fields swapped between encode and decode would show.
  m.st = {1, 2, 3, 4};
  auto r = round_trip<MStatfsReply>(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fsid, fsid());
  EXPECT_EQ(r->st, (vesk_statfs{1, 2, 3, 4}));
  EXPECT_EQ(r->version, 77u);
  EXPECT_EQ(msgtest::printed(*r), "statfs_reply(9 v77)");
}

TEST(Replies, PoolOpReplyWithAndWithoutData) {
  for (bool with_data : {false, true}) {
    list data;
    // The length is passed because the literal holds NUL bytes; without it the view would end
    // after the first byte.
    if (with_data) data.append(std::string_view("\x2a\0\0\0\0\0\0\0", 8));
    MPoolOpReply m(fsid(), 5, -17, 12, 33, &data);
    auto r = round_trip<MPoolOpReply>(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reply_code, -17);
    EXPECT_EQ(r->epoch, 12u);
    EXPECT_EQ(r->paxos_version, 33u);
    EXPECT_EQ(r->response_data, data);
    EXPECT_EQ(msgtest::printed(*r), "pool_op_reply(tid 5 r=-17 e12 v33)");
  }
}

TEST(Replies, PoolStatsReply) {
  MGetPoolStatsReply m(fsid(), 4, 8);
  pool_stat_t a;
  // Slot i holds 3 * i (0, 3, 6 and so on), so a value decoded into the wrong slot does not
  // compare equal.
  for (std::size_t i = 0; i < pool_stat_t::NUM_VALUES; ++i) a[i] = static_cast<std::int64_t>(i * 3);
  m.pool_stats["a"] = a;
  m.pool_stats["bb"] = pool_stat_t();
  m.per_pool = true;
  auto r = round_trip<MGetPoolStatsReply>(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pool_stats, m.pool_stats);
  EXPECT_TRUE(r->per_pool);
  EXPECT_EQ(r->paxos_version, 8u);
}

TEST(Replies, CommandReplyKeepsItsData) {
  MCommandReply m(-22, "bad");
  m.set_tid(3);
  // This goes to the data section, which round_trip hands over whole while it shortens the front
  // payload.
  m.get_data().append(std::string_view("out"));
  auto r = round_trip<MCommandReply>(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, -22);
  EXPECT_EQ(r->status, "bad");
  EXPECT_EQ(r->get_data().to_str(), "out");
}

TEST(Replies, MonGetVersionReply) {
  MMonGetVersionReply m;
  m.handle = 6;
  m.version = 40;
  m.oldest_version = 2;
  auto r = round_trip<MMonGetVersionReply>(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle, 6u);
  EXPECT_EQ(r->version, 40u);
  EXPECT_EQ(r->oldest_version, 2u);
}

TEST(Replies, OSDMap) {
  MOSDMap m(fsid());
  m.full_maps[5].append(std::string_view("full5"));
  m.incremental_maps[6].append(std::string_view("inc6"));
  m.oldest_epoch = 1;
  m.newest_epoch = 6;
  auto r = round_trip<MOSDMap>(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->full_maps, m.full_maps);
  EXPECT_EQ(r->incremental_maps, m.incremental_maps);
  EXPECT_EQ(r->oldest_epoch, 1u);
  EXPECT_EQ(r->newest_epoch, 6u);
  // The first range comes from the epochs of the maps carried, a full 5 and an incremental 6; the
  // second is oldest_epoch to newest_epoch.
  EXPECT_EQ(msgtest::printed(*r), "osd_map(5..6 src has 1..6)");
}

// The range spans full and incremental maps together: full 5 and 6 with incremental 3 gives 3 to
// 6, and a message without maps gives 0 and 0.
TEST(Replies, OSDMapFirstAndLast) {
  struct Case {
    std::vector<std::uint32_t> full, inc;
    std::uint32_t first, last;
  } cases[] = {
      {{5, 6}, {3}, 3, 6},
      {{}, {}, 0, 0},
      {{5}, {7}, 5, 7},
      {{}, {4, 9}, 4, 9},
      {{2, 8}, {}, 2, 8},
      {{4}, {2, 3}, 2, 4},
  };
  for (const auto& c : cases) {
    MOSDMap m;
    // operator[] puts an empty list under the epoch, which is enough here because the range
    // depends on the keys.
    for (auto e : c.full) m.full_maps[e];
    for (auto e : c.inc) m.incremental_maps[e];
    EXPECT_EQ(m.get_first(), c.first);
    EXPECT_EQ(m.get_last(), c.last);
  }
}

TEST(Replies, HostileCountsAreRefusedWithoutAllocating) {
  // An OSD map message claiming 2^32-1 incremental maps in a few bytes.
  list front;
  // Sixteen bytes take the place of the fsid, so that the four bytes after them are read as the
  // count.
  front.append(std::string(16, '\0'));
  front.append(std::string_view("\xff\xff\xff\xff", 4));
  vesk_msg_header h;
  h.type = VESK_MSG_OSD_MAP;
  h.front_len = front.length();
  boost::system::error_code ec;
  EXPECT_FALSE(vesk::decode_message(h, {}, std::move(front), list(), list(), ec));
  EXPECT_EQ(ec, vesk::message_errc::malformed_payload);
}

}  // namespace
