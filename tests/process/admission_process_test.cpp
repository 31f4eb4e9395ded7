// The service binary with its admission's limits against the simulator binary: many calls posted
// at once go out at the pace, never more of one agent at once than its limit, and every one is
// bridged in the end; calls that wait survive a SIGKILL in their order and go out after the
// restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "api/list_query.hpp"
#include "common/json_value.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace admission_process {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testenv::ServiceProcess;

const std::string kToken = "api-token-queue";

// A fresh directory, removed with what it holds.
struct QueueDir {
  std::filesystem::path path;
  QueueDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "queue-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~QueueDir() { std::filesystem::remove_all(path); }
};
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

testenv::RawResponse request(uint16_t port, const std::string& method, const std::string& target) {
  return testenv::roundTripWhenOpen(port, testenv::httpRequest(method, target, kAuth, ""));
}

// Posts n calls to extension 1001 one after another on one kept-alive connection; the ids in
// order, with how many were answered "queued".
std::vector<std::string> postCalls(uint16_t port, int n, int* queued = nullptr) {
  testenv::RawClient conn(port);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    conn.send(testenv::httpRequest("POST", "/call", kAuth, R"({"extension":"1001"})"));
    auto r = conn.read();
    EXPECT_EQ(r.status, 202u) << r.body;
    ids.push_back(testenv::jsonMember(r.body, "call_id"));
    if (queued && testenv::jsonMember(r.body, "status") == "queued") ++*queued;
  }
  return ids;
}

// The records of GET /calls (with query), by identifier.
std::map<std::string, JSONValue> records(uint16_t port, const std::string& query = "") {
  auto r = request(port, "GET", "/calls" + query);
  EXPECT_EQ(r.status, 200u);
  auto doc = json::parse(r.body);
  std::map<std::string, JSONValue> out;
  if (doc.err || !doc.value.asArray()) {
    ADD_FAILURE() << r.body.substr(0, 200);
    return out;
  }
  for (const JSONValue& c : *doc.value.asArray())
    out.emplace(std::string(c.stringMember("call_id")), c);
  return out;
}

Clock::time_point timeOf(const JSONValue& call, std::string_view member) {
  auto t = api::parseRFC3339(call.stringMember(member));
  EXPECT_TRUE(t) << member << " of " << call.stringMember("call_id");
  return t.value_or(Clock::time_point{});
}

// When the call's phone originate went: when it left the queue, or its creation for one that
// never waited.
Clock::time_point startOf(const JSONValue& call) {
  return call.find("started_at") ? timeOf(call, "started_at") : timeOf(call, "created_at");
}

// 250 calls posted at once, 50 originates a second, at most 100 of the agent's calls at once:
// each phone answers at once and hangs up 3 s later, so the agent's limit holds them back too.
TEST(AdmissionProcess, ThePaceAndTheAgentsLimitHoldAndEveryCallIsBridged) {
  auto pbx = testenv::startSimulator(
      SIMULATOR_BINARY, {"--listen", "127.0.0.1:0", "--quiet", "--rule", "*=answer:0ms,hangup:3s"});
  ASSERT_NE(pbx.port, 0);
  const uint16_t api = testenv::freePort();
  auto svc =
      testenv::startServiceOnSimulator(SERVICE_BINARY, pbx.port, api, kToken,
                                       {"MAX_CALLS_PER_SECOND=50", "AGENT_LIMITS=vassist=100"});
  ASSERT_TRUE(testenv::waitConnected(*svc));
  constexpr int kCalls = 250;
  int queued = 0;
  const auto ids = postCalls(api, kCalls, &queued);
  ASSERT_EQ(ids.size(), std::size_t{kCalls});
  // A second's worth goes at once; the rest waits.
  EXPECT_EQ(queued, kCalls - 50);

  std::map<std::string, JSONValue> calls;
  EXPECT_TRUE(testenv::waitFor(
      [&] {
        calls = records(api, "?status=ended");
        return calls.size() == ids.size();
      },
      60s))
      << calls.size() << " of " << ids.size() << " ended";
  std::vector<Clock::time_point> starts;
  std::vector<std::pair<Clock::time_point, int>> changes;  // +1 at a start, -1 at an end
  for (const auto& [id, c] : calls) {
    // Bridged, then ended by the phone.
    EXPECT_EQ(c.stringMember("end_reason"), "phone_hangup") << id;
    EXPECT_FALSE(c.stringMember("ai_channel_id").empty()) << id;
    EXPECT_EQ(c.stringMember("phone_channel_id"), id + ".phone");
    starts.push_back(startOf(c));
    changes.emplace_back(starts.back(), 1);
    changes.emplace_back(timeOf(c, "ended_at"), -1);
  }
  std::sort(starts.begin(), starts.end());
  // No second holds more than 50 originates (the records' times are the wall clock's, the
  // pace's the steady clock's: a few milliseconds apart at most).
  for (std::size_t i = 50; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 50], 995ms) << "start " << i;
  // Never more than 100 of the agent's calls at once; the limit was reached.
  std::sort(changes.begin(), changes.end());
  int atOnce = 0, most = 0;
  for (const auto& [at, d] : changes) most = std::max(most, atOnce += d);
  EXPECT_LE(most, 100);
  EXPECT_GE(most, 90);
}

// 500 calls wait behind one that rings; the service is killed and started again: the same calls
// wait in the same order, and go out at the pace, first in first out.
TEST(AdmissionProcess, WaitingCallsSurviveAKillInTheirOrderAndGoOut) {
  QueueDir dir;
  const std::string db = "STATE_DB=" + (dir.path / "calls.db").string();
  auto pbx = testenv::startSimulator(
      SIMULATOR_BINARY, {"--listen", "127.0.0.1:0", "--quiet", "--rule", "*=noanswer"});
  ASSERT_NE(pbx.port, 0);
  const uint16_t api = testenv::freePort();
  auto first = testenv::startServiceOnSimulator(SERVICE_BINARY, pbx.port, api, kToken,
                                                {db, "MAX_ACTIVE_CALLS=1"});
  ASSERT_TRUE(testenv::waitConnected(*first));
  const auto ids = postCalls(api, 501);
  ASSERT_EQ(ids.size(), 501u);
  const std::string before = request(api, "GET", "/calls?status=queued").body;
  ASSERT_EQ(records(api, "?status=queued").size(), 500u);
  // Every change is on disk within 100 ms of the writer taking it.
  EXPECT_TRUE(testenv::waitFor([&] {
    return request(api, "GET", "/metrics").body.find("\ncallbridge_store_backlog 0\n") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(200ms);
  first->kill();
  ASSERT_EQ(first->waitForExit(), 128 + SIGKILL);

  auto second = testenv::startServiceOnSimulator(SERVICE_BINARY, pbx.port, api, kToken,
                                                 {db, "MAX_CALLS_PER_SECOND=100"});
  ASSERT_TRUE(second->waitForLine([](std::string_view l) {
    return testenv::logMessage(l).starts_with("[store] 501 records read from ");
  }));
  const auto restarted = Clock::now();
  // The same records, as they were: the first second's hundred go at once, the others wait.
  const auto waiting = records(api, "?status=queued");
  EXPECT_GE(waiting.size(), 300u);
  const auto earlier = json::parse(before);
  ASSERT_FALSE(earlier.err);
  for (const JSONValue& c : *earlier.value.asArray()) {
    auto it = waiting.find(std::string(c.stringMember("call_id")));
    if (it == waiting.end()) continue;
    EXPECT_EQ(it->second.stringMember("queued_at"), c.stringMember("queued_at"));
  }

  std::map<std::string, JSONValue> calls;
  EXPECT_TRUE(testenv::waitFor(
      [&] {
        calls = records(api, "?status=ringing");
        return calls.size() == 501;
      },
      40s))
      << calls.size() << " ringing";
  for (const auto& [id, c] : records(api))
    if (c.stringMember("status") != "ringing")
      ADD_FAILURE() << id << " " << c.stringMember("status") << " " << c.stringMember("end_reason");
  // In the order they were posted (and queued): each started no earlier than the one before.
  Clock::time_point last{};
  for (std::size_t i = 1; i < ids.size(); ++i) {
    auto it = calls.find(ids[i]);
    ASSERT_NE(it, calls.end()) << ids[i];
    const auto started = timeOf(it->second, "started_at");
    EXPECT_GE(started, restarted - 1s) << ids[i];
    EXPECT_GE(started, last) << "call " << i;
    last = started;
  }
}

}  // namespace admission_process
