// GET /metrics over a real socket, with the real call flow, REST client and event stream against
// the fake PBX. The instruments are process-wide, so the tests compare scrapes taken before and
// after; the calls by status come from the fixture's own registry and are compared as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/spawn.hpp"
#include "common/version.hpp"
#include "pbx/event_stream.hpp"
#include "sim/fake_pbx.hpp"
#include "support/metrics_samples.hpp"
#include "support/raw_http.hpp"
#include "support/service_fixture.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using sim::FakePbx;
using testenv::delta;
using testenv::RawResponse;
using testenv::Samples;
using testenv::waitFor;

class Metrics : public ::testing::Test {
 protected:
  FakePbx pbx{{.answerOriginated = 10ms}};
  testenv::LogCapture log;
  Config cfg = [this] {
    Config c = testenv::testConfig();
    c.ARIHost = pbx.url();
    c.ARIWSHost = "ws://127.0.0.1:" + std::to_string(pbx.port());
    c.ARIUser = c.ARIPass = "asterisk";
    return c;
  }();
  testenv::ServiceFixture svc{cfg};
  CallManager& cm = svc.cm();

  RawResponse request(const std::string& method, const std::string& target,
                      const std::string& headers = testenv::kBearerLine) {
    return testenv::roundTrip(svc.port(), testenv::httpRequest(method, target, headers, ""));
  }
  Samples scrape() {
    auto r = request("GET", "/metrics");
    EXPECT_EQ(r.status, 200u);
    return testenv::parseSamples(r.body);
  }
  void startStream(std::chrono::milliseconds reconnect) {
    spawnDetached(boost::asio::make_strand(svc.ioc()),
                  pbx::runARIWebSocket(cm, cfg, {.handshake = 2s, .reconnect = reconnect}));
  }
  std::string post(const std::string& extension) {
    const std::string body = R"({"extension":")" + extension + R"("})";
    auto r = testenv::roundTrip(svc.port(),
                                testenv::httpRequest("POST", "/call", testenv::kBearerLine, body));
    EXPECT_EQ(r.status, 202u);
    return testenv::jsonMember(r.body, "call_id");
  }
  bool reaches(const std::string& id, CallStatus status) {
    return waitFor([&] {
      auto c = cm.registry().GetCall(id);
      return c && c->Status == status;
    });
  }
};

TEST_F(Metrics, ScrapeTakesTheTokenAndGetOnlyAndCountsEveryAnswer) {
  const Samples before = scrape();
  EXPECT_EQ(request("GET", "/metrics", "").status, 401u);
  auto wrong = request("GET", "/metrics", "Authorization: Bearer nope\r\n");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, "{\"error\":\"unauthorized\"}\n");
  auto post = request("POST", "/metrics");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(request("GET", "/health", "").status, 200u);
  EXPECT_EQ(request("GET", "/nowhere").status, 404u);
  EXPECT_EQ(request("GET", "/call").status, 404u);  // /call takes POST only

  auto r = request("GET", "/metrics");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const Samples after = testenv::parseSamples(r.body);
  const std::string http = "callbridge_http_requests_total";
  EXPECT_EQ(delta(before, after, http + "{route=\"/metrics\",code=\"200\"}"), 1);  // before
  EXPECT_EQ(delta(before, after, http + "{route=\"/metrics\",code=\"401\"}"), 2);
  EXPECT_EQ(delta(before, after, http + "{route=\"/metrics\",code=\"405\"}"), 1);
  EXPECT_EQ(delta(before, after, http + "{route=\"/health\",code=\"200\"}"), 1);
  EXPECT_EQ(delta(before, after, http + "{route=\"other\",code=\"404\"}"), 2);
  EXPECT_EQ(after.at("callbridge_build_info{version=\"" + std::string(serviceVersion()) + "\"}"),
            1);
  for (const char* status : {"initiating", "ringing", "bridged", "ended", "failed"})
    EXPECT_EQ(after.at(std::string("callbridge_calls{status=\"") + status + "\"}"), 0) << status;

  // Every sample follows the HELP and TYPE lines of its family, once each, and no series repeats.
  std::istringstream lines(r.body);
  std::set<std::string> typed, seen;
  std::string help;
  std::size_t samples = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) {
      help = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.starts_with("# TYPE ")) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(name, help);
      EXPECT_TRUE(typed.insert(name).second) << name;
    } else {
      ++samples;
      std::string family = line.substr(0, line.find_first_of("{ "));
      if (!typed.contains(family))
        for (const char* suffix : {"_bucket", "_sum", "_count"})
          if (family.ends_with(suffix)) family.resize(family.size() - std::strlen(suffix));
      EXPECT_TRUE(typed.contains(family)) << line;
      EXPECT_TRUE(seen.insert(line.substr(0, line.rfind(' '))).second) << line;
    }
  }
  EXPECT_EQ(samples, after.size());
  EXPECT_EQ(typed, (std::set<std::string>{
                       "callbridge_build_info",
                       "callbridge_calls_started_total",
                       "callbridge_calls",
                       "callbridge_calls_ended_total",
                       "callbridge_pbx_requests_total",
                       "callbridge_pbx_request_duration_seconds",
                       "callbridge_event_stream_connected",
                       "callbridge_event_stream_reconnects_total",
                       "callbridge_events_total",
                       "callbridge_http_requests_total",
                       "callbridge_callbacks_total",
                       "callbridge_callback_queue",
                       "callbridge_callback_delivery_seconds",
                       "callbridge_store_errors_total",
                       "callbridge_store_backlog",
                       "callbridge_queue_length",
                       "callbridge_queue_wait_seconds",
                       "callbridge_calls_refused_total",
                   }));
}

TEST_F(Metrics, EventsAreCountedByTypeWithTheRestAsOther) {
  startStream(3s);
  ASSERT_TRUE(
      waitFor([&] { return pbx.openEventSockets() == 1 && log.contains("[ws] connected"); }));
  const Samples before = scrape();
  const std::string types[] = {
      "StasisStart", "StasisEnd", "ChannelDestroyed", "ChannelStateChange", "Dial",
      "stasisstart", ""};
  for (const std::string& type : types)
    pbx.sendEvent("dial", R"({"type":")" + type + R"(","channel":{"id":"x.1"}})");
  pbx.sendEvent("dial", R"({"type":"Last"})");
  ASSERT_TRUE(waitFor([&] { return log.contains("[ws] Last"); }));
  const Samples after = scrape();
  auto events = [&](const std::string& type) {
    return delta(before, after, "callbridge_events_total{type=\"" + type + "\"}");
  };
  EXPECT_EQ(events("StasisStart"), 1);
  EXPECT_EQ(events("StasisEnd"), 1);
  EXPECT_EQ(events("ChannelDestroyed"), 1);
  EXPECT_EQ(events("ChannelStateChange"), 1);
  EXPECT_EQ(events("other"), 4);
}

// Five calls: the phone hangs up, the AI agent hangs up, the client hangs up, the originate
// fails, and the phone goes while the event stream is down.
TEST_F(Metrics, CountersFollowCallsToEachEndAndThePbxRequestsTheyMake) {
  startStream(1500ms);
  ASSERT_TRUE(
      waitFor([&] { return pbx.openEventSockets() == 1 && log.contains("[ws] connected"); }));
  const Samples before = scrape();
  EXPECT_EQ(before.at("callbridge_event_stream_connected"), 1);

  std::map<std::string, std::string> ids;
  for (const char* name : {"phone", "ai", "client", "e"}) {
    ids[name] = post("1001");
    ASSERT_TRUE(reaches(ids[name], CallStatus::Bridged)) << name;
  }
  ASSERT_TRUE(
      pbx.play(&sim::PbxModel::remoteHangup, cm.registry().GetCall(ids["phone"])->PhoneChannelID));
  ASSERT_TRUE(
      pbx.play(&sim::PbxModel::remoteHangup, cm.registry().GetCall(ids["ai"])->AIChannelID));
  EXPECT_EQ(request("DELETE", "/call/" + ids["client"]).status, 200u);
  ASSERT_TRUE(reaches(ids["phone"], CallStatus::Ended));
  ASSERT_TRUE(reaches(ids["ai"], CallStatus::Ended));

  pbx.scriptRoute("POST", "/ari/channels", sim::Scripted{.status = 500, .body = "{}"});
  ids["failed"] = post("1002");
  ASSERT_TRUE(reaches(ids["failed"], CallStatus::Failed));

  // While the stream is down the phone of the last call goes without an event; the look-up
  // after reconnecting finds it gone (404, an answer like any other).
  pbx.eventSockets()[0]->drop();
  ASSERT_TRUE(waitFor([&] {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[ws] connection lost: ");
    });
  }));
  EXPECT_EQ(scrape().at("callbridge_event_stream_connected"), 0);
  pbx.model().hangup(cm.registry().GetCall(ids["e"])->PhoneChannelID);
  ASSERT_TRUE(reaches(ids["e"], CallStatus::Ended));

  // A bridge is destroyed last in each teardown: once the four are, nothing else is to come.
  const std::string requests = "callbridge_pbx_requests_total";
  auto op = [&](const Samples& after, const std::string& name, const std::string& outcome) {
    return delta(before, after,
                 requests + "{operation=\"" + name + "\",outcome=\"" + outcome + "\"}");
  };
  Samples after;
  EXPECT_TRUE(waitFor([&] {
    after = scrape();
    return op(after, "destroy_bridge", "ok") == 4;
  }));

  EXPECT_EQ(delta(before, after, "callbridge_calls_started_total"), 5);
  auto ended = [&](const std::string& reason) {
    return delta(before, after, "callbridge_calls_ended_total{reason=\"" + reason + "\"}");
  };
  EXPECT_EQ(ended("phone_hangup"), 1);
  EXPECT_EQ(ended("ai_hangup"), 1);
  EXPECT_EQ(ended("lost"), 1);
  EXPECT_EQ(ended("client_hangup"), 1);
  EXPECT_EQ(ended("failed"), 1);
  const std::map<std::string, double> calls = {
      {"initiating", 0}, {"ringing", 0}, {"bridged", 0}, {"ended", 4}, {"failed", 1}};
  for (const auto& [status, n] : calls)
    EXPECT_EQ(after.at("callbridge_calls{status=\"" + status + "\"}"), n) << status;

  // Each bridged call: two originates, a bridge, two additions; then the teardowns.
  const std::map<std::string, std::pair<double, double>> ops = {
      {"originate", {8, 1}},      {"create_bridge", {4, 0}},  {"add_channel", {8, 0}},
      {"hangup_channel", {5, 0}}, {"destroy_bridge", {4, 0}}, {"get_channel", {1, 0}}};
  const std::string seconds = "callbridge_pbx_request_duration_seconds";
  for (const auto& [name, outcomes] : ops) {
    EXPECT_EQ(op(after, name, "ok"), outcomes.first) << name;
    EXPECT_EQ(op(after, name, "error"), outcomes.second) << name;
    const std::string labels = "{operation=\"" + name + "\"";
    EXPECT_EQ(delta(before, after, seconds + "_count" + labels + "}"),
              outcomes.first + outcomes.second)
        << name;
    EXPECT_EQ(delta(before, after, seconds + "_bucket" + labels + ",le=\"+Inf\"}"),
              outcomes.first + outcomes.second)
        << name;
  }
  EXPECT_GT(delta(before, after, seconds + "_sum{operation=\"originate\"}"), 0);

  EXPECT_EQ(after.at("callbridge_event_stream_connected"), 1);
  EXPECT_EQ(delta(before, after, "callbridge_event_stream_reconnects_total"), 1);
  // Both legs of the four bridged calls entered the application.
  EXPECT_EQ(delta(before, after, "callbridge_events_total{type=\"StasisStart\"}"), 8);
  const std::string http = "callbridge_http_requests_total";
  EXPECT_EQ(delta(before, after, http + "{route=\"/call\",code=\"202\"}"), 5);
  EXPECT_EQ(delta(before, after, http + "{route=\"/call/{id}\",code=\"200\"}"), 1);
}

}  // namespace
