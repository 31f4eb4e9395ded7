// The service binary against the simulator binary, both as processes: calls through the control
// API to a phone that answers, a busy one, one that never answers, and a hang-up through the API;
// afterwards nothing is left on the simulated PBX.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace {

using testenv::freePort;
using testenv::jsonMember;

using namespace std::chrono_literals;
using testenv::logMessage;
using testenv::RawResponse;
using testenv::ServiceProcess;

const std::string kToken = "api-token-e2e";
// "asterisk:sim pw" in Basic form.
const std::string kPbxAuth = "Authorization: Basic YXN0ZXJpc2s6c2ltIHB3\r\n";

// One request, retried while the port is not open yet.
RawResponse request(uint16_t port, const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "") {
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int i = 0;; ++i) {
    try {
      return testenv::roundTrip(port, req);
    } catch (const std::exception&) {
      if (i == 500) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

TEST(SimulatorProcess, ServiceCallsThroughTheSimulatorAndLeavesNothingBehind) {
  ServiceProcess pbxsim(SIMULATOR_BINARY, {"PBXSIM_PASS=sim pw"}, "/tmp",
                        {"--listen", "127.0.0.1:0", "--rule", "1*=answer:500ms", "--rule",
                         "486=busy:1s", "--ring-timeout", "1s"});
  ASSERT_EQ(pbxsim.startError(), "");
  std::string port;  // the matched text itself: a match would point into a line gone by then
  ASSERT_TRUE(pbxsim.waitForLine([&](std::string_view l) {
    static const std::regex re(R"(\[sim\] listening on 127\.0\.0\.1:(\d+))");
    const std::string m(logMessage(l));
    std::smatch found;
    if (!std::regex_match(m, found, re)) return false;
    port = found[1].str();
    return true;
  }));
  const auto pbxPort = static_cast<uint16_t>(std::stoi(port));
  const std::string pbx = "127.0.0.1:" + std::to_string(pbxPort);

  const uint16_t apiPort = freePort();
  ServiceProcess svc(
      SERVICE_BINARY,
      {"ARI_HOST=http://" + pbx, "ARI_WS_HOST=ws://" + pbx, "ARI_USER=asterisk", "ARI_PASS=sim pw",
       "API_TOKEN=" + kToken, "API_PORT=" + std::to_string(apiPort)},
      "/tmp");
  ASSERT_TRUE(
      svc.waitForLine([](std::string_view l) { return logMessage(l) == "[ws] connected"; }));

  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  auto call = [&](const std::string& extension) {
    auto r = request(apiPort, "POST", "/call", auth, R"({"extension":")" + extension + "\"}");
    EXPECT_EQ(r.status, 202u) << r.body;
    return jsonMember(r.body, "call_id");
  };
  auto statusBecomes = [&](const std::string& id, const std::string& want) {
    std::string body;
    bool ok = testenv::waitFor([&] {
      body = request(apiPort, "GET", "/call/" + id, auth).body;
      return jsonMember(body, "status") == want;
    });
    EXPECT_TRUE(ok) << id << ": want " << want << ", have " << body;
    return body;
  };

  const std::string answered = call("1001");
  const std::string busy = call("486");
  const std::string silent = call("408");
  statusBecomes(silent, "ringing");
  const std::string bridged = statusBecomes(answered, "bridged");
  EXPECT_NE(jsonMember(bridged, "bridge_id"), "");
  statusBecomes(busy, "ended");
  statusBecomes(silent, "ended");  // after the ring time-out

  auto hangup = request(apiPort, "DELETE", "/call/" + answered, auth);
  EXPECT_EQ(hangup.status, 200u) << hangup.body;
  EXPECT_EQ(jsonMember(hangup.body, "status"), "ended");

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
    EXPECT_EQ(jsonMember(request(apiPort, "GET", "/call/" + id, auth).body, "error"), "") << id;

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

}  // namespace
