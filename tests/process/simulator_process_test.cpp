// The service binary against the simulator binary, both as processes: calls through the control
// API to a phone that answers, a busy one, one that never answers, and a hang-up through the API;
// afterwards nothing is left on the simulated PBX. Then the orders a real PBX may speak in: many
// calls answered or refused before their originate replies, and a PBX restart that forgets every
// channel while the service is away.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <thread>

#include "common/json_value.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace simulator_process {

using testenv::freePort;
using testenv::jsonMember;

using namespace std::chrono_literals;
using testenv::logMessage;
using testenv::RawResponse;
using testenv::ServiceProcess;

const std::string kToken = "api-token-e2e";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";
const std::string& kPbxAuth = testenv::kSimulatorAuth;

// One request, retried while the port is not open yet.
RawResponse request(uint16_t port, const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "") {
  return testenv::roundTripWhenOpen(port, testenv::httpRequest(method, target, headers, body));
}

using Simulator = testenv::SimulatorProcess;

Simulator startSimulator(const std::vector<std::string>& args) {
  return testenv::startSimulator(SIMULATOR_BINARY, args);
}

// The service process with the simulator at pbxPort as its PBX; its control API at apiPort.
std::unique_ptr<ServiceProcess> startService(uint16_t pbxPort, uint16_t apiPort) {
  return testenv::startServiceOnSimulator(SERVICE_BINARY, pbxPort, apiPort, kToken);
}

// Waits until the service has logged its n-th "[ws] connected" and the simulator holds that
// socket. The simulator serves on one thread and takes the socket on right after writing the
// upgrade reply, so a request it answers after the service has read that reply comes after.
bool connected(ServiceProcess& svc, uint16_t pbxPort, int n = 1,
               std::chrono::milliseconds deadline = 10s) {
  if (!testenv::waitConnected(svc, n, deadline)) return false;
  return request(pbxPort, "GET", "/ari/channels", kPbxAuth).status == 200;
}

// Posts a call to each extension over four kept-alive connections, at about rate calls a second
// and never more than window calls ahead of the last call whose originate has been answered
// (status no longer "initiating"), so that no originate waits long in the service. The call ids,
// in order; fewer when a post failed.
std::vector<std::string> postCalls(uint16_t apiPort, const std::vector<std::string>& extensions,
                                   int rate, std::size_t window) {
  std::vector<std::unique_ptr<testenv::RawClient>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::make_unique<testenv::RawClient>(apiPort));
  std::vector<std::string> ids;
  const auto start = std::chrono::steady_clock::now();
  std::size_t checked = 0;
  for (std::size_t i = 0; i < extensions.size(); i += conns.size()) {
    if (i >= window && i - checked >= window / 4) {
      checked = i;
      const std::string& behind = ids[i - window];
      std::string body;
      if (!testenv::waitFor(
              [&] {
                body = request(apiPort, "GET", "/call/" + behind, kAuth).body;
                return jsonMember(body, "status") != "initiating";
              },
              20s)) {
        ADD_FAILURE() << "call " << i - window << " still initiating: " << body;
        return ids;
      }
    }
    const std::size_t n = std::min(conns.size(), extensions.size() - i);
    for (std::size_t k = 0; k < n; ++k) {
      const std::string body = R"({"extension":")" + extensions[i + k] + "\"}";
      conns[k]->send(testenv::httpRequest("POST", "/call",
                                          kAuth + "Content-Type: application/json\r\n", body));
    }
    for (std::size_t k = 0; k < n; ++k) {
      const RawResponse r = conns[k]->read();
      if (r.status != 202) {
        ADD_FAILURE() << "POST /call " << i + k << ": " << r.status << " " << r.body;
        return ids;
      }
      ids.push_back(jsonMember(r.body, "call_id"));
    }
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(1'000'000LL * static_cast<long long>(i + n) / rate));
  }
  return ids;
}

// How many records of GET /calls have each status, by extension.
using Tally = std::map<std::string, std::map<std::string, std::size_t>>;

Tally tally(uint16_t apiPort) {
  Tally out;
  const RawResponse r = request(apiPort, "GET", "/calls", kAuth);
  auto doc = json::parse(r.body);
  const JSONValue::Array* records = doc.value.asArray();
  if (r.status != 200 || !records) {
    ADD_FAILURE() << "GET /calls: " << r.status;
    return out;
  }
  for (const JSONValue& c : *records)
    ++out[std::string(c.stringMember("extension"))][std::string(c.stringMember("status"))];
  return out;
}

// Polls GET /calls until its tally is want or the deadline passes; the last tally.
Tally tallyBecomes(uint16_t apiPort, const Tally& want, std::chrono::milliseconds deadline) {
  Tally seen;
  testenv::waitFor(
      [&] {
        seen = tally(apiPort);
        if (seen == want) return true;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      deadline);
  return seen;
}

TEST(SimulatorProcess, ServiceCallsThroughTheSimulatorAndLeavesNothingBehind) {
  Simulator sim = startSimulator({"--listen", "127.0.0.1:0", "--rule", "1*=answer:500ms", "--rule",
                                  "486=busy:1s", "--ring-timeout", "1s"});
  ASSERT_NE(sim.port, 0);
  ServiceProcess& pbxsim = *sim.proc;
  const uint16_t pbxPort = sim.port;

  const uint16_t apiPort = freePort();
  auto service = startService(pbxPort, apiPort);
  ServiceProcess& svc = *service;
  ASSERT_TRUE(testenv::waitConnected(svc));

  auto call = [&](const std::string& extension) {
    auto r = request(apiPort, "POST", "/call", kAuth, R"({"extension":")" + extension + "\"}");
    EXPECT_EQ(r.status, 202u) << r.body;
    return jsonMember(r.body, "call_id");
  };
  auto statusBecomes = [&](const std::string& id, const std::string& want) {
    std::string body;
    bool ok = testenv::waitFor([&] {
      body = request(apiPort, "GET", "/call/" + id, kAuth).body;
      return jsonMember(body, "status") == want;
    });
    EXPECT_TRUE(ok) << id << ": want " << want << ", have " << body;
    return body;
  };

  const std::string answered = call("1001");
  const std::string busy = call("486");
  const std::string silent = call("408");
  const std::string unknown = call("404");
  statusBecomes(silent, "ringing");
  const std::string bridged = statusBecomes(answered, "bridged");
  EXPECT_NE(jsonMember(bridged, "bridge_id"), "");
  EXPECT_NE(jsonMember(bridged, "answered_at"), "");
  const std::string refused = statusBecomes(busy, "ended");
  const std::string unanswered = statusBecomes(silent, "ended");  // after the ring time-out
  const std::string failed = statusBecomes(unknown, "failed");

  auto hangup = request(apiPort, "DELETE", "/call/" + answered, kAuth);
  EXPECT_EQ(hangup.status, 200u) << hangup.body;
  EXPECT_EQ(jsonMember(hangup.body, "status"), "ended");

  // Why each ended, with the PBX's cause where it gave one.
  const std::string hungUp = request(apiPort, "GET", "/call/" + answered, kAuth).body;
  EXPECT_EQ(jsonMember(hungUp, "end_reason"), "client_hangup") << hungUp;
  EXPECT_NE(jsonMember(hungUp, "ended_at"), "") << hungUp;
  EXPECT_EQ(jsonMember(refused, "end_reason"), "busy") << refused;
  EXPECT_NE(refused.find(R"("hangup_cause":17})"), std::string::npos) << refused;
  EXPECT_EQ(jsonMember(unanswered, "end_reason"), "no_answer") << unanswered;
  EXPECT_NE(unanswered.find(R"("hangup_cause":19})"), std::string::npos) << unanswered;
  EXPECT_EQ(jsonMember(unanswered, "answered_at"), "") << unanswered;
  EXPECT_EQ(jsonMember(failed, "end_reason"), "failed") << failed;

  // The simulated PBX keeps no channel and no bridge of these calls.
  for (const char* list : {"/ari/channels", "/ari/bridges"}) {
    std::string body;
    EXPECT_TRUE(testenv::waitFor([&] {
      body = request(pbxPort, "GET", list, kPbxAuth).body;
      return body == "[]";
    })) << list
        << ": " << body;
  }
  for (const std::string& id : {answered, busy, silent})
    EXPECT_EQ(jsonMember(request(apiPort, "GET", "/call/" + id, kAuth).body, "error"), "") << id;
  EXPECT_NE(jsonMember(failed, "error"), "") << failed;

  // The simulator's log tells the story, in words.
  auto logged = [&](const std::string& text) {
    for (const auto& l : pbxsim.lines())
      if (logMessage(l).find(text) != std::string_view::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged(" answers"));
  EXPECT_TRUE(logged(" is busy"));
  EXPECT_TRUE(logged(" gave up: no answer within 1s"));
  EXPECT_TRUE(logged("[sim] GET /ari/events app=dial: 101, event socket open"));
}

// What a call asks for reaches the simulated PBX: the ring time-out ends a phone that never
// answers after about a second instead of the simulator's minute, the caller id is the phone
// leg's, and the SIP headers are the AI leg's channel variables, read back from the PBX.
TEST(SimulatorProcess, CallOptionsReachThePbx) {
  Simulator sim = startSimulator(
      {"--listen", "127.0.0.1:0", "--rule", "1*=answer", "--ring-timeout", "1m", "--quiet"});
  ASSERT_NE(sim.port, 0);
  const uint16_t apiPort = freePort();
  auto service = startService(sim.port, apiPort);
  ASSERT_TRUE(connected(*service, sim.port));

  auto post = [&](const std::string& body) {
    auto r = request(apiPort, "POST", "/call", kAuth, body);
    EXPECT_EQ(r.status, 202u) << r.body;
    return jsonMember(r.body, "call_id");
  };
  auto statusBecomes = [&](const std::string& id, const std::string& want,
                           std::chrono::milliseconds deadline = 10s) {
    std::string body;
    bool ok = testenv::waitFor(
        [&] {
          body = request(apiPort, "GET", "/call/" + id, kAuth).body;
          return jsonMember(body, "status") == want;
        },
        deadline);
    EXPECT_TRUE(ok) << id << ": want " << want << ", have " << body;
    return body;
  };
  auto channel = [&](const std::string& id) {
    return json::parse(request(sim.port, "GET", "/ari/channels/" + id, kPbxAuth).body).value;
  };

  const auto start = std::chrono::steady_clock::now();
  const std::string silent = post(R"({"extension":"408","ring_timeout":1})");
  statusBecomes(silent, "ended", 20s);
  const auto rang = std::chrono::steady_clock::now() - start;
  EXPECT_GE(rang, 900ms);
  EXPECT_LT(rang, 20s);  // far from the simulator's own minute

  const std::string id = post(R"({"extension":"1001","caller_id":"Sales <200>",)"
                              R"("sip_headers":{"X-Customer-Id":"42","X-Lang":"de-DE"}})");
  const std::string record = statusBecomes(id, "bridged");
  const JSONValue phone = channel(jsonMember(record, "phone_channel_id"));
  const JSONValue* caller = phone.find("caller");
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->stringMember("name"), "Sales");
  EXPECT_EQ(caller->stringMember("number"), "200");
  EXPECT_FALSE(phone.find("channelvars"));
  const JSONValue ai = channel(jsonMember(record, "ai_channel_id"));
  const JSONValue* vars = ai.find("channelvars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->asObject()->size(), 2u);
  EXPECT_EQ(vars->stringMember("PJSIP_HEADER(add,X-Customer-Id)"), "42");
  EXPECT_EQ(vars->stringMember("PJSIP_HEADER(add,X-Lang)"), "de-DE");
  EXPECT_EQ(ai.find("caller")->stringMember("name"), "AI Agent");

  // A call may last two seconds from the answer: then both legs go and the bridge with them.
  const std::string limited = post(R"({"extension":"1001","max_duration":2})");
  const std::string talking = statusBecomes(limited, "bridged");
  const auto bridgedAt = std::chrono::steady_clock::now();
  const std::string ended = statusBecomes(limited, "ended", 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - bridgedAt, 1500ms);
  EXPECT_EQ(jsonMember(ended, "end_reason"), "max_duration") << ended;
  EXPECT_TRUE(service->waitForLine([&](std::string_view l) {
    return logMessage(l) == "[call " + limited + "] max duration 2s reached: hanging up";
  }));
  for (const char* leg : {"phone_channel_id", "ai_channel_id"})
    EXPECT_TRUE(testenv::waitFor([&] {
      return request(sim.port, "GET", "/ari/channels/" + jsonMember(talking, leg), kPbxAuth)
                 .status == 404;
    })) << leg;
  EXPECT_TRUE(testenv::waitFor([&] {
    return request(sim.port, "GET", "/ari/bridges", kPbxAuth)
               .body.find(jsonMember(talking, "bridge_id")) == std::string::npos;
  }));
}

TEST(SimulatorProcess, CallsAnsweredOrRefusedBeforeTheirOriginateReplyAllReachTheirState) {
  // Each phone (and the AI agent) answers, or refuses, at once, and the events of it are on the
  // event socket before the originate's reply: the order an auto-answering phone can give.
#ifdef CB_SANITIZED
  constexpr std::size_t kAnswered = 1000, kBusy = 100;
  constexpr int kRate = 250;
#else
  constexpr std::size_t kAnswered = 10000, kBusy = 500;
  constexpr int kRate = 1000;
#endif
  Simulator sim = startSimulator({"--listen", "127.0.0.1:0", "--events-first", "--quiet"});
  ASSERT_NE(sim.port, 0);
  const uint16_t apiPort = freePort();
  auto svc = startService(sim.port, apiPort);
  ASSERT_TRUE(connected(*svc, sim.port));

  // The busy calls (486 refuses with cause 17) spread evenly among the answered ones.
  constexpr std::size_t kEvery = (kAnswered + kBusy) / kBusy;
  static_assert((kAnswered + kBusy) % kBusy == 0);
  std::vector<std::string> extensions;
  for (std::size_t i = 0; i < kAnswered + kBusy; ++i)
    extensions.push_back(i % kEvery == kEvery - 1 ? "486" : "1001");
  const auto ids = postCalls(apiPort, extensions, kRate, 300);
  ASSERT_EQ(ids.size(), extensions.size());

  const Tally want = {{"1001", {{"bridged", kAnswered}}}, {"486", {{"ended", kBusy}}}};
  const Tally seen = tallyBecomes(apiPort, want, 30s);
  EXPECT_EQ(seen, want);
  for (const auto& [extension, statuses] : seen)
    EXPECT_EQ(statuses.count("ringing"), 0u) << extension << ": calls left ringing";
}

TEST(SimulatorProcess, CallsAnsweredAtOnceDoNotWaitForEachOtherUnderASlowPbx) {
  // Every REST request takes 20 ms and every phone answers at once: each answered phone's steps
  // wait for the PBX, and a call's steps must not wait for another call's.
  constexpr std::size_t kCalls = 1000;
#ifdef CB_SANITIZED
  constexpr auto kDeadline = 30s;
#else
  constexpr auto kDeadline = 10s;
#endif
  Simulator sim =
      startSimulator({"--listen", "127.0.0.1:0", "--latency", "20ms", "--at-once", "--quiet"});
  ASSERT_NE(sim.port, 0);
  const uint16_t apiPort = freePort();
  auto svc = startService(sim.port, apiPort);
  ASSERT_TRUE(connected(*svc, sim.port));

  // All at once: no pause between posts and no waiting for the originates.
  const auto ids = postCalls(apiPort, std::vector<std::string>(kCalls, "1001"), 1'000'000, kCalls);
  ASSERT_EQ(ids.size(), kCalls);
  const Tally want = {{"1001", {{"bridged", kCalls}}}};
  const Tally seen = tallyBecomes(apiPort, want, kDeadline);
  EXPECT_EQ(seen, want);
}

TEST(SimulatorProcess, AfterThePbxRestartsEveryCallEndsAndNewCallsAreBridged) {
  // The phones and the agent answer a moment after the originate reply, as they usually do.
  const std::vector<std::string> rules = {"--quiet", "--rule", "*=answer:200ms"};
  auto args = [&](const std::string& listen) {
    std::vector<std::string> a = {"--listen", listen};
    a.insert(a.end(), rules.begin(), rules.end());
    return a;
  };
  Simulator sim = startSimulator(args("127.0.0.1:0"));
  ASSERT_NE(sim.port, 0);
  const uint16_t apiPort = freePort();
  auto svc = startService(sim.port, apiPort);
  ASSERT_TRUE(connected(*svc, sim.port));

  constexpr std::size_t kCalls = 100;
  const auto ids = postCalls(apiPort, std::vector<std::string>(kCalls, "1001"), 500, 100);
  ASSERT_EQ(ids.size(), kCalls);
  const Tally bridged = {{"1001", {{"bridged", kCalls}}}};
  ASSERT_EQ(tallyBecomes(apiPort, bridged, 20s), bridged);

  // The PBX dies and comes back on the same port, with no channel and no bridge; it replays
  // nothing of what it had.
  const pid_t old = sim.proc->pid();
  sim.proc->kill();
  ASSERT_EQ(sim.proc->waitForExit(), 128 + SIGKILL) << "pid " << old;
  Simulator again = startSimulator(args("127.0.0.1:" + std::to_string(sim.port)));
  ASSERT_EQ(again.port, sim.port);
  ASSERT_TRUE(connected(*svc, again.port, 2, 15s));

  const Tally ended = {{"1001", {{"ended", kCalls}}}};
  EXPECT_EQ(tallyBecomes(apiPort, ended, 5s), ended);

  // A new call goes through the PBX that is there now.
  const std::string fresh = jsonMember(
      request(apiPort, "POST", "/call", kAuth, R"({"extension":"1002"})").body, "call_id");
  ASSERT_NE(fresh, "");
  std::string body;
  EXPECT_TRUE(testenv::waitFor([&] {
    body = request(apiPort, "GET", "/call/" + fresh, kAuth).body;
    return jsonMember(body, "status") == "bridged";
  })) << body;
}

}  // namespace simulator_process
