// What systemd's variables ask of the process, and the stop's order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "cli/shutdown.hpp"
#include "cli/systemd_notify.hpp"

namespace {

using namespace std::chrono_literals;

TEST(NotifySettings, TheWatchdogOnlyForThisProcessAndAValidInterval) {
  struct Case {
    const char *socket, *usec, *pid;
    std::string wantSocket;
    std::chrono::microseconds wantWatchdog;
  } cases[] = {
      {nullptr, "1000000", nullptr, "", 0us},
      {"", "1000000", nullptr, "", 0us},
      {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", 0us},
      {"/run/systemd/notify", "30000000", nullptr, "/run/systemd/notify", 30s},
      {"/run/systemd/notify", "30000000", "", "/run/systemd/notify", 30s},
      {"/run/systemd/notify", "30000000", "42", "/run/systemd/notify", 30s},
      {"/run/systemd/notify", "30000000", "43", "/run/systemd/notify", 0us},
      {"/run/systemd/notify", "30000000", "42x", "/run/systemd/notify", 0us},
      {"/run/systemd/notify", "0", nullptr, "/run/systemd/notify", 0us},
      {"/run/systemd/notify", "-5", nullptr, "/run/systemd/notify", 0us},
      {"/run/systemd/notify", "30s", nullptr, "/run/systemd/notify", 0us},
      {"@/org/freedesktop/systemd1/notify", "500000", nullptr, "@/org/freedesktop/systemd1/notify",
       500ms},
      // Not an address of the kinds this process sends to.
      {"vsock:2:1234", "500000", nullptr, "", 0us},
      {"relative/path", "500000", nullptr, "", 0us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "(unset)") + " " + (c.usec ? c.usec : "-") +
                 " " + (c.pid ? c.pid : "-"));
    const cli::NotifySettings got = cli::notifySettings(c.socket, c.usec, c.pid, 42);
    EXPECT_EQ(got.socket, c.wantSocket);
    EXPECT_EQ(got.watchdog, c.wantWatchdog);
  }
}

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
