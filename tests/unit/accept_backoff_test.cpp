// The pause before the listener is tried again after an accept failure.
#include <gtest/gtest.h>

#include "api/http_server.hpp"
#include "common/text.hpp"

namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, DoublesFromFiveMillisecondsUpToOneSecond) {
  const char* want[] = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                        "160ms", "320ms", "640ms", "1s",   "1s"};
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(durationText(api::acceptBackoff(n)), want[n - 1]);
}

}  // namespace
