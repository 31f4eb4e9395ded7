// The admission's settings as the loader reads them: the values taken, and those refused.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "support/test_env.hpp"

namespace admission_settings_tests {

using namespace std::chrono_literals;

TEST(AdmissionSettings, ValuesTakenAndRefused) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  } cases[] = {
      {"MAX_CALLS_PER_SECOND", "1", true},
      {"MAX_CALLS_PER_SECOND", "10000", true},
      {"MAX_CALLS_PER_SECOND", "0", false},
      {"MAX_CALLS_PER_SECOND", "2.5", false},
      {"MAX_ACTIVE_CALLS", "1000000", true},
      {"MAX_ACTIVE_CALLS", "1000001", false},
      {"MAX_ACTIVE_CALLS", "-1", false},
      {"AGENT_LIMITS", "vassist=10", true},
      {"AGENT_LIMITS", "vassist=10, sales = 4", true},
      {"AGENT_LIMITS", "vassist=0", false},
      {"AGENT_LIMITS", "vassist=10,", false},
      {"AGENT_LIMITS", "=10", false},
      {"AGENT_LIMITS", "a=1,a=2", false},
      {"AGENT_LIMITS", "a=1;b=2", false},
      {"QUEUE_MAX", "0", true},
      {"QUEUE_MAX", "1000001", false},
      {"QUEUE_TIMEOUT", "1s", true},
      {"QUEUE_TIMEOUT", "24h", true},
      {"QUEUE_TIMEOUT", "25h", false},
      {"QUEUE_TIMEOUT", "0s", false},
      {"QUEUE_TIMEOUT", "10", false},
      {"QUEUE_TIMEOUT", "5d", false},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    const Error err = configFrom({{name, c.value}}).err;
    EXPECT_EQ(!err, c.ok) << c.name << "=" << c.value << ": " << err.value_or("");
    if (err) {
      EXPECT_TRUE(err->starts_with(name + " must be")) << *err;
    }
  }
}

TEST(AdmissionSettings, ReadIntoNumbers) {
  Config cfg = testenv::testConfig();
  // Unset: no pace, no limits, the queue's defaults.
  EXPECT_EQ(cfg.maxCallsPerSecond, 0u);
  EXPECT_EQ(cfg.maxActiveCalls, 0u);
  EXPECT_TRUE(cfg.agentLimits.empty());
  EXPECT_EQ(cfg.queueMax, 10'000u);
  EXPECT_EQ(cfg.queueTimeout, 10min);

  cfg = testenv::testConfig({{"MAX_CALLS_PER_SECOND", "50"},
                             {"MAX_ACTIVE_CALLS", "200"},
                             {"AGENT_LIMITS", " vassist=100,sales=4 "},
                             {"QUEUE_MAX", "500"},
                             {"QUEUE_TIMEOUT", "90s"}});
  EXPECT_EQ(cfg.maxCallsPerSecond, 50u);
  EXPECT_EQ(cfg.maxActiveCalls, 200u);
  const std::vector<std::pair<std::string, std::uint32_t>> agents{{"vassist", 100}, {"sales", 4}};
  EXPECT_EQ(cfg.agentLimits, agents);
  EXPECT_EQ(cfg.queueMax, 500u);
  EXPECT_EQ(cfg.queueTimeout, 90s);
  cfg = testenv::testConfig({{"QUEUE_TIMEOUT", "2h"}});
  EXPECT_EQ(cfg.queueTimeout, 2h);
}

}  // namespace admission_settings_tests
