// A monitor command's cancel timer that has fired but not yet run when the
// monitor client goes away must not reach into the freed client.
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/vesk_context.h"
#include "mon/MonClient.h"

namespace {

TEST(MonCommandTimer, FiredAfterTheClientIsGone) {
  VeskInitParameters ip;
  auto* vct = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY, 0);
  ASSERT_EQ(vct->_conf.set_val("talvo_mon_op_timeout", "1"), 0);
  boost::asio::io_context ioc;
  bool finished = false;
  auto monc = std::make_unique<MonClient>(vct, ioc);
  auto cmd = std::make_unique<MonClient::MonCommand>(
      *monc, 1,
      MonClient::CommandCompletion::make(
          ioc.get_executor(),
          [&](boost::system::error_code, std::string, vesk::buffer::list) { finished = true; }));
  ASSERT_TRUE(cmd->cancel_timer);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  monc.reset();
  // The expired wait runs now, after the client is gone.
  ioc.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished);  // the record is not the client's: nothing finishes it
  cmd.reset();
  ioc.run_for(std::chrono::milliseconds(50));

  // A zero time-out arms no timer.
  ASSERT_EQ(vct->_conf.set_val("talvo_mon_op_timeout", "0"), 0);
  MonClient monc2(vct, ioc);
  MonClient::MonCommand none(
      monc2, 2,
      MonClient::CommandCompletion::make(ioc.get_executor(),
                                         [](boost::system::error_code, std::string,
                                            vesk::buffer::list) {}));
  EXPECT_FALSE(none.cancel_timer);
  vct->put();
}

}  // namespace
