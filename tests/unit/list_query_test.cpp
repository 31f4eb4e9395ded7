// The query of GET /calls and the retention setting: the values taken and the exact refusals.
#include "api/list_query.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The refusals are compared as whole JSON bodies, so a change of wording or order fails the test.
// The names here stand in the order of the filter's status bits: initiating is bit 0, ended bit 3,
// queued bit 7.
constexpr std::string_view kBadStatus =
    R"({"error":"status must be one or more of initiating, ringing, bridged, ended, failed, transferring, transferred, queued, separated by commas"})";
constexpr std::string_view kBadSince =
    R"({"error":"since must be an RFC 3339 date and time, such as 2026-01-31T09:30:00Z"})";
constexpr std::string_view kBadLimit = R"({"error":"limit must be an integer from 1 to 10000"})";

TEST(ListQuery, ValuesAreTakenAndBadOnesNamed) {
  const auto t = Clock::time_point(std::chrono::seconds(1'769'851'800));  // 2026-01-31T09:30:00Z
  struct Case {
    std::string_view query;
    std::string_view error;  // empty: taken
    CallFilter want{};
  };
  // The accepted since values all come back to t: 10:30 at +01:00 and 04:30 at -05:00 are both
  // 09:30 UTC, plus any fraction of a second. The offset's plus sign is taken both as %2B and raw,
  // so it must not be decoded to a space. An unrelated parameter such as other=1 is ignored.
  const Case cases[] = {
      {"status=ended", {}, {.statuses = 1u << 3}},
      {"status=initiating,failed&other=1", {}, {.statuses = 1u | 1u << 4}},
      {"status=transferring,transferred", {}, {.statuses = 1u << 5 | 1u << 6}},
      {"status=queued", {}, {.statuses = 1u << 7}},
      {"since=2026-01-31T09:30:00Z", {}, {.since = t}},
      {"since=2026-01-31t10:30:00.25%2B01:00", {}, {.since = t + 250ms}},
      {"since=2026-01-31T10:30:00+01:00", {}, {.since = t}},
      {"since=2026-01-31T04:30:00.000000001-05:00", {}, {.since = t + 1ns}},
      {"limit=1", {}, {.limit = 1}},
      {"limit=10000&status=bridged", {}, {.statuses = 1u << 2, .limit = 10000}},
      {"status=", kBadStatus},
      {"status=Ended", kBadStatus},
      {"status=ended,", kBadStatus},
      {"status", kBadStatus},
      {"since=2026-01-31", kBadSince},
      {"since=2026-02-30T00:00:00Z", kBadSince},
      {"since=2026-01-31T09:30:00", kBadSince},
      {"since=2026-01-31T09:30:00.Z", kBadSince},
      {"since=1769851800", kBadSince},
      {"limit=0", kBadLimit},
      {"limit=10001", kBadLimit},
      {"limit=-1", kBadLimit},
      {"limit=5x", kBadLimit},
      {"limit=", kBadLimit},
  };
  for (const Case& c : cases) {
    auto got = api::parseListQuery(c.query);
    // A refused case has no filter to compare, so its default want is left unread.
    if (!c.error.empty()) {
      EXPECT_EQ(got.err.value_or(""), c.error) << c.query;
      continue;
    }
    // These two checks stop the test on failure, because the lines below dereference the value.
    ASSERT_FALSE(got.err) << c.query << ": " << *got.err;
    ASSERT_TRUE(got.value) << c.query;
    EXPECT_EQ(got.value->statuses, c.want.statuses) << c.query;
    EXPECT_EQ(got.value->since, c.want.since) << c.query;
    EXPECT_EQ(got.value->limit, c.want.limit) << c.query;
  }
  // Without any of the three, the list is the plain one.
  for (std::string_view plain : {"", "x=1", "limits=3"}) {
    // Parameter names must match whole: limits=3 is not limit. No error and no value together tell
    // the caller that no filter was asked for, which differs from a filter with default fields.
    auto got = api::parseListQuery(plain);
    EXPECT_FALSE(got.err) << plain;
    EXPECT_FALSE(got.value) << plain;
  }
}

TEST(RetentionSetting, DaysHoursOrMinutes) {
  struct Case {
    std::string text;
    std::chrono::minutes want;  // 0: refused
  };
  // Zero can mark a refusal because a retention of 0m is itself refused. The other refusals cover
  // a missing unit, a missing number, an unknown unit, a fraction, a sign and a number of days
  // that is too large.
  const Case cases[] = {{"30d", 30 * 24h}, {"12h", 12h},  {"90m", 90min},     {"1m", 1min},
                        {"0m", 0min},      {"30", 0min},  {"d", 0min},        {"30s", 0min},
                        {"1.5h", 0min},    {"-1d", 0min}, {"99999999d", 0min}};
  for (const Case& c : cases) {
    const Result<Config> read = configFrom({{"CALL_RETENTION", c.text}});
    const Error& err = read.err;
    if (c.want.count() == 0) {
      EXPECT_EQ(err.value_or(""),
                "CALL_RETENTION must be a whole number of days, hours or minutes, such as 30d, "
                "12h or 90m")
          << c.text;
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(read.value.callRetention, c.want) << c.text;
    }
  }
}

}  // namespace
