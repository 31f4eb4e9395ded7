// The metrics: their text form, and each call counted once, by what ended it, driven against a
// PBX in memory. The instruments are process-wide, so the tests compare values before and after.
#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <functional>

#include "calls/call_manager.hpp"
#include "common/text.hpp"
#include "support/memory_pbx.hpp"
#include "support/metrics_samples.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using testenv::delta;
using testenv::Samples;

TEST(MetricsText, FamiliesSamplesAndHistogramsInTheFormat) {
  metrics::Histogram h;
  h.observe(5ms);        // on a bound: in that bucket
  h.observe(5ms + 1ns);  // just over: in the next
  h.observe(11s);        // over the last bound: only in +Inf
  h.observe(-3ns);       // a clock that went back counts as no time
  metrics::Exposition out;
  out.family("t_requests_total", "counter", "Requests, by \\route\\\nsecond line.");
  out.sample("t_requests_total", {}, 0);
  out.sample("t_requests_total", {{"route", "/a"}, {"code", "200"}},
             std::uint64_t{18446744073709551615u});
  out.family("t_level", "gauge", "Level.");
  out.sample("t_level", {{"version", "1.0 \"rc\"\\x\ny"}}, -2);
  out.sample("t_level", {{"unit", "ratio"}}, 0.25);
  out.family("t_seconds", "histogram", "Durations.");
  out.histogram("t_seconds", {{"op", "x"}}, h.snapshot());
  EXPECT_EQ(out.take(),
            "# HELP t_requests_total Requests, by \\\\route\\\\\\nsecond line.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total 0\n"
            "t_requests_total{route=\"/a\",code=\"200\"} 18446744073709551615\n"
            "# HELP t_level Level.\n"
            "# TYPE t_level gauge\n"
            "t_level{version=\"1.0 \\\"rc\\\"\\\\x\\ny\"} -2\n"
            "t_level{unit=\"ratio\"} 0.25\n"
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"x\",le=\"0.005\"} 2\n"
            "t_seconds_bucket{op=\"x\",le=\"0.01\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.025\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.05\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.1\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.25\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.5\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"1\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"2.5\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"5\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"10\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{op=\"x\"} 11.010000001\n"
            "t_seconds_count{op=\"x\"} 4\n");
}

// A histogram with bounds of its own counts and writes by those.
TEST(MetricsText, AHistogramWithItsOwnBounds) {
  static constexpr std::array<double, 3> kBounds = {1, 60, 3600};
  metrics::Histogram h(kBounds);
  h.observe(1s);
  h.observe(61s);
  h.observe(2h);
  metrics::Exposition out;
  out.histogram("t_seconds", {}, h.snapshot());
  EXPECT_EQ(out.take(),
            "t_seconds_bucket{le=\"1\"} 1\n"
            "t_seconds_bucket{le=\"60\"} 1\n"
            "t_seconds_bucket{le=\"3600\"} 2\n"
            "t_seconds_bucket{le=\"+Inf\"} 3\n"
            "t_seconds_sum 7262\n"
            "t_seconds_count 3\n");
}

// The process's instruments as a scrape shows them.
testenv::Samples current() {
  metrics::Exposition out;
  metrics::writeAll(out, {});
  return testenv::parseSamples(out.take());
}

// Each call is counted once, by what made it over first, whatever follows; driven step by step
// against a PBX in memory.
TEST(MetricsCallEnds, EachCallCountsOnceByWhatStoppedItFirst) {
  boost::asio::io_context ioc;
  testenv::LogCapture log;
  std::shared_ptr<testenv::MemoryPBX> pbx;
  std::unique_ptr<CallRegistry> registry;
  std::unique_ptr<CallManager> cm;
  auto step = [&](boost::asio::awaitable<void> op) {
    boost::asio::co_spawn(ioc, std::move(op), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    testenv::settle(ioc);
  };
  auto event = [&](const std::string& type, const std::string& channel) {
    step(cm->HandleEvent(ARIEvent{type, channel, "PJSIP/x", "Up"}));
  };
  auto hangup = [&] {
    boost::asio::co_spawn(ioc, cm->HangupCall("c"), [](std::exception_ptr, bool) {});
    testenv::settle(ioc);
  };
  // A new PBX, and a new flow over a new registry.
  auto fresh = [&] {
    cm.reset();
    pbx = std::make_shared<testenv::MemoryPBX>(ioc.get_executor());
    registry = std::make_unique<CallRegistry>();
    cm = std::make_unique<CallManager>(testenv::testConfig(), *registry, pbx, ioc.get_executor());
  };
  auto initiate = [&] { step(cm->InitiateCall("c", "1001", "", false)); };
  // The records by status as the registry holds them.
  auto recount = [&] {
    std::array<std::uint64_t, CallRegistry::kStatuses> out{};
    for (const Call& c : registry->ListCalls()) ++out[static_cast<std::size_t>(c.Status)];
    return out;
  };
  // The phone is ch-1, the AI agent ch-2.
  auto bridged = [&] {
    initiate();
    event("StasisStart", "ch-1");
    event("StasisStart", "ch-2");
  };
  struct Case {
    std::string name;
    std::function<void()> steps;
    std::string reason;
    CallStatus status;
  } cases[] = {
      {"the phone goes, then the AI agent",
       [&] {
         bridged();
         event("StasisEnd", "ch-1");
         event("ChannelDestroyed", "ch-2");
       },
       "phone_hangup", CallStatus::Ended},
      {"the AI agent goes",
       [&] {
         bridged();
         event("ChannelDestroyed", "ch-2");
       },
       "ai_hangup", CallStatus::Ended},
      {"the client hangs up twice, then the legs go",
       [&] {
         bridged();
         hangup();
         hangup();
         event("ChannelDestroyed", "ch-1");
         event("ChannelDestroyed", "ch-2");
       },
       "client_hangup", CallStatus::Ended},
      {"the bridge fails, then the phone goes",
       [&] {
         initiate();
         pbx->failNth(1);
         event("StasisStart", "ch-1");
         event("ChannelDestroyed", "ch-1");
       },
       "failed", CallStatus::Ended},
      {"the phone's originate fails, then the client hangs up",
       [&] {
         pbx->failNth(1);
         initiate();
         hangup();
       },
       "failed", CallStatus::Failed},
      {"the client hangs up while the originate pends, which then fails",
       [&] {
         pbx->hold("originate");
         pbx->failNth(1);
         initiate();
         hangup();
         pbx->release();
         testenv::settle(ioc);
       },
       "client_hangup", CallStatus::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const Samples before = current();
    c.steps();
    EXPECT_EQ(registry->GetCall("c")->Status, c.status);
    EXPECT_EQ(registry->CountByStatus(), recount());
    const Samples after = current();
    EXPECT_EQ(delta(before, after, "callbridge_calls_started_total"), 1);
    for (std::string_view reason : kEndReasons)
      EXPECT_EQ(delta(before, after, cat("callbridge_calls_ended_total{reason=\"", reason, "\"}")),
                reason == c.reason ? 1 : 0)
          << reason;
  }

  // A call started again under an identifier in use replaces the record: one call, ringing.
  fresh();
  initiate();
  initiate();
  EXPECT_EQ(registry->CountByStatus(), recount());
  EXPECT_EQ(recount(), (std::array<std::uint64_t, CallRegistry::kStatuses>{0, 1, 0, 0, 0}));
}

}  // namespace
