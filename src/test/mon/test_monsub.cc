// The monitor client's subscription bookkeeping.
#include <gtest/gtest.h>

#include "mon/MonClient.h"

namespace {

TEST(MonSub, WantGotRenewAndReload) {
  MonSub s;
  EXPECT_FALSE(s.have_new());
  EXPECT_TRUE(s.want("osdmap", 0, VESK_SUBSCRIBE_ONETIME));
  EXPECT_FALSE(s.want("osdmap", 0, VESK_SUBSCRIBE_ONETIME)) << "the same want again changes nothing";
  EXPECT_TRUE(s.want("mgrmap", 0, 0));
  ASSERT_TRUE(s.have_new());
  s.renewed();
  EXPECT_FALSE(s.have_new());
  EXPECT_FALSE(s.want("osdmap", 0, VESK_SUBSCRIBE_ONETIME)) << "already sent";
  EXPECT_TRUE(s.want("osdmap", 5, VESK_SUBSCRIBE_ONETIME));
  s.renewed();

  // A one-time subscription ends with an epoch at least its start; a
  // continuous one moves past what arrived.
  s.got("osdmap", 4);
  s.got("mgrmap", 1);
  s.reload();
  ASSERT_EQ(s.get_new().size(), 2u);
  EXPECT_EQ(s.get_new().at("osdmap"), (MonSub::item{5, VESK_SUBSCRIBE_ONETIME}));
  EXPECT_EQ(s.get_new().at("mgrmap"), (MonSub::item{2, 0}));
  s.renewed();
  s.got("osdmap", 5);
  s.reload();
  ASSERT_EQ(s.get_new().size(), 1u);
  EXPECT_TRUE(s.get_new().contains("mgrmap"));
  // A want after the one-time subscription ended is news again.
  EXPECT_TRUE(s.want("osdmap", 6, VESK_SUBSCRIBE_ONETIME));
}

}  // namespace
