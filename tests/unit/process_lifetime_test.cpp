// The stop's order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "cli/shutdown.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StopInOrder, EachStageBeginsAfterTheOneBeforeHasEndedOrRunOutOfTime) {
  std::vector<std::string> trace;
  bool apiEnded = false;
  std::vector<cli::StopStage> stages{
      {{{[&] { trace.push_back("begin api"); }, [&] { return apiEnded; }}, {[&] {
          trace.push_back("begin callbacks");
          apiEnded = true;  // the stage's parts are all asked before any is waited for
        }}},
       1h,
       [&] { trace.push_back("after first stage"); }},
      // A part that never ends holds its stage for the grace only.
      {{{[&] { trace.push_back("begin stream"); }, [] { return false; }}}, 0s},
      {{{[&] { trace.push_back("begin store"); }}}},
  };
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(ioc, cli::stopInOrder(std::move(stages)),
                        [&](std::exception_ptr) { done = true; });
  ioc.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(trace, (std::vector<std::string>{"begin api", "begin callbacks", "after first stage",
                                             "begin stream", "begin store"}));
}

}  // namespace
