// The simulator's listening socket and why it may not open.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "sim/listener.hpp"

namespace {

using Failure = sim::Listener::Failure;

TEST(SimListener, OpensOrSaysWhetherTheAddressIsTakenOrElsewhere) {
  boost::asio::io_context ioc;
  auto first = sim::openListener(ioc.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(first.acceptor) << first.error;
  EXPECT_EQ(first.failure, Failure::none);
  const auto port = first.acceptor->local_endpoint().port();
  EXPECT_NE(port, 0);

  auto again = sim::openListener(ioc.get_executor(), "localhost", port);
  EXPECT_FALSE(again.acceptor);
  EXPECT_EQ(again.failure, Failure::taken);
  EXPECT_EQ(again.error.rfind("cannot listen on localhost:" + std::to_string(port) + ": ", 0), 0u)
      << again.error;

  // An address of the documentation range belongs to no interface of this machine.
  auto elsewhere = sim::openListener(ioc.get_executor(), "192.0.2.1", port);
  EXPECT_FALSE(elsewhere.acceptor);
  EXPECT_EQ(elsewhere.failure, Failure::elsewhere) << elsewhere.error;

  first.acceptor->close();
  auto reopened = sim::openListener(ioc.get_executor(), "localhost", port);
  EXPECT_TRUE(reopened.acceptor) << reopened.error;
}

}  // namespace
