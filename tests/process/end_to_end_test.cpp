// The service binary against the fake PBX: calls driven by PBX events alone, the event
// WebSocket's handshake, its loss and its reconnection with the real pause.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "sim/fake_pbx.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"

namespace {

using testenv::freePort;
using testenv::jsonMember;

using namespace std::chrono_literals;
using sim::FakePbx;
using testenv::logMessage;
using testenv::ServiceProcess;

const std::string kToken = "api-token-x";
const std::string kLostSuffix = " \xE2\x80\x94 reconnecting in 3s";

// The service process with the PBX settings given and nothing else in its environment.
class Service {
 public:
  Service(const std::string& wsHost, const std::string& restHost, const std::string& pass,
          std::vector<std::string> extraEnv = {})
      : port_(freePort()) {
    std::vector<std::string> env = {"ARI_HOST=" + restHost, "ARI_WS_HOST=" + wsHost,
                                    "ARI_USER=asterisk",    "ARI_PASS=" + pass,
                                    "API_TOKEN=" + kToken,  "API_PORT=" + std::to_string(port_)};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    proc_ = std::make_unique<ServiceProcess>(SERVICE_BINARY, env, "/tmp");
  }
  explicit Service(const FakePbx& pbx, const std::string& pass = "asterisk")
      : Service("ws://127.0.0.1:" + std::to_string(pbx.port()), pbx.url(), pass) {}

  ServiceProcess& proc() { return *proc_; }

  // Waits for the n-th log message that starts with prefix.
  bool waitFor(const std::string& prefix, std::size_t n = 1,
               std::chrono::milliseconds deadline = 10s) {
    std::size_t seen = 0;
    return proc_->waitForLine(
        [&](std::string_view l) { return logMessage(l).starts_with(prefix) && ++seen == n; },
        deadline);
  }
  // The stream is up at both ends. The service logs "connected" once it has read the upgrade
  // reply, which may be before the PBX has taken the socket on.
  bool connectedTo(const FakePbx& pbx) {
    return waitFor("[ws] connected") &&
           testenv::waitFor([&] { return pbx.openEventSockets() == 1; });
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : proc_->lines()) out.emplace_back(logMessage(l));
    return out;
  }

  // One request to the control API, retried while its socket is not open yet.
  testenv::RawResponse request(const std::string& method, const std::string& target,
                               const std::string& body = "") {
    return testenv::roundTripWhenOpen(
        port_,
        testenv::httpRequest(method, target, "Authorization: Bearer " + kToken + "\r\n", body));
  }
  std::string postCall() {
    auto r = request("POST", "/call", R"({"extension":"1001"})");
    EXPECT_EQ(r.status, 202u) << r.body;
    return jsonMember(r.body, "call_id");
  }
  // The call's record once its status is want (empty when it does not get there).
  std::string waitForStatus(const std::string& id, const std::string& want) {
    std::string body;
    bool ok = testenv::waitFor([&] {
      body = request("GET", "/call/" + id).body;
      return jsonMember(body, "status") == want;
    });
    EXPECT_TRUE(ok) << "want " << want << ", have " << body;
    return ok ? body : "";
  }

 private:
  uint16_t port_;
  std::unique_ptr<ServiceProcess> proc_;
};

TEST(EndToEnd, CallIsBridgedAndEndedByPbxEventsAlone) {
  FakePbx pbx;
  Service svc(pbx);
  ASSERT_TRUE(svc.connectedTo(pbx));
  const std::string id = svc.postCall();
  const std::string phone = jsonMember(svc.waitForStatus(id, "ringing"), "phone_channel_id");
  ASSERT_FALSE(phone.empty());
  const std::string phoneName = pbx.model().channel(phone).value().name;

  // Ringing is only logged; the flow asks the PBX for nothing.
  const auto before = pbx.requestCount();
  ASSERT_TRUE(pbx.play(&sim::PbxModel::ring, phone));
  ASSERT_TRUE(svc.waitFor("[ws] Dial"));
  EXPECT_EQ(pbx.requestCount(), before);

  ASSERT_TRUE(pbx.answer(phone));
  ASSERT_TRUE(svc.waitFor("[call " + id + "] originated AI -> channel "));
  const std::string record = svc.waitForStatus(id, "ringing");
  const std::string ai = jsonMember(record, "ai_channel_id");
  const std::string bridge = jsonMember(record, "bridge_id");
  ASSERT_FALSE(ai.empty());
  const std::string aiName = pbx.model().channel(ai).value().name;
  ASSERT_TRUE(pbx.answer(ai));
  svc.waitForStatus(id, "bridged");
  EXPECT_EQ(pbx.model().bridge(bridge).value().channels, (std::vector<std::string>{phone, ai}));

  // The phone hangs up: the AI leg is hung up and the bridge destroyed; the events of that
  // hang-up come back too and change nothing.
  ASSERT_TRUE(pbx.play(&sim::PbxModel::remoteHangup, phone));
  ASSERT_TRUE(svc.waitFor("[ws] ChannelDestroyed channel=" + ai));
  EXPECT_EQ(jsonMember(svc.waitForStatus(id, "ended"), "error"), "");
  EXPECT_EQ(pbx.model().channelCount(), 0u);
  // The stream reads on while the call's task tears down: the bridge goes after the AI leg's
  // hang-up is answered, which may be after that leg's events were read.
  EXPECT_TRUE(testenv::waitFor([&] { return pbx.model().bridgeCount() == 0; }));

  std::vector<std::string> events;
  for (const auto& m : svc.messages())
    if (m.starts_with("[ws] ")) events.push_back(m);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "[ws] connecting to ws://127.0.0.1:" + std::to_string(pbx.port()),
                        "[ws] connected",
                        "[ws] ChannelStateChange channel=" + phone + " state=Ringing",
                        "[ws] Dial",
                        "[ws] ChannelStateChange channel=" + phone + " state=Up",
                        "[ws] Dial",
                        "[ws] StasisStart channel=" + phone + " name=" + phoneName,
                        "[ws] ChannelStateChange channel=" + ai + " state=Up",
                        "[ws] Dial",
                        "[ws] StasisStart channel=" + ai + " name=" + aiName,
                        "[ws] ChannelHangupRequest",
                        "[ws] StasisEnd channel=" + phone,
                        "[ws] ChannelDestroyed channel=" + phone,
                        "[ws] ChannelHangupRequest",
                        "[ws] StasisEnd channel=" + ai,
                        "[ws] ChannelDestroyed channel=" + ai,
                    }));
}

TEST(EndToEnd, AnAutoAnsweringPbxBridgesACallByItself) {
  // The answer follows the originate reply after a moment, as a phone's would.
  FakePbx pbx{{.answerOriginated = 200ms}};
  Service svc(pbx);
  ASSERT_TRUE(svc.connectedTo(pbx));
  const std::string id = svc.postCall();
  svc.waitForStatus(id, "bridged");
  EXPECT_EQ(svc.request("DELETE", "/call/" + id).status, 200u);
  EXPECT_TRUE(testenv::waitFor([&] { return pbx.model().channelCount() == 0; }));
}

TEST(EndToEnd, SubscribesWithOnlyTheQueryCarryingTheCredentials) {
  // A password the PBX would mangle if it went unencoded: '&' ends a value, '+' is a space,
  // '%' starts an escape and '#' ends the URL.
  const std::string pass = "p&ss+w%rd#1 :x";
  FakePbx pbx{{.password = pass}};
  Service svc(pbx, pass);
  ASSERT_TRUE(svc.connectedTo(pbx));
  const auto hs = pbx.eventHandshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ari/events?app=dial&api_key=asterisk:p%26ss%2Bw%25rd%231+%3Ax");
  EXPECT_EQ(hs[0].header("Upgrade"), "websocket");
  EXPECT_EQ(hs[0].header("Sec-WebSocket-Version"), "13");
  EXPECT_TRUE(hs[0].header("Sec-WebSocket-Key"));
  EXPECT_EQ(hs[0].header("Host"), "127.0.0.1:" + std::to_string(pbx.port()));
  for (const char* absent :
       {"Authorization", "Origin", "Cookie", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"})
    EXPECT_FALSE(hs[0].header(absent)) << absent;

  // The REST requests carry the same password in their own way and work too.
  const std::string id = svc.postCall();
  svc.waitForStatus(id, "ringing");
  for (const auto& line : svc.proc().lines()) {
    EXPECT_EQ(line.find(pass), std::string::npos) << line;
    EXPECT_EQ(line.find("p%26ss"), std::string::npos) << line;
  }
}

TEST(EndToEnd, ReconnectsThreeSecondsAfterTheConnectionDrops) {
  FakePbx pbx;
  Service svc(pbx);
  ASSERT_TRUE(svc.connectedTo(pbx));
  // The loss is logged after the drop, so the drop's instant is no later than the line.
  const auto dropped = std::chrono::steady_clock::now();
  pbx.eventSockets()[0]->drop();
  ASSERT_TRUE(svc.waitFor("[ws] connection lost: read: "));
  ASSERT_TRUE(svc.waitFor("[ws] connecting to ", 2));
  const auto reconnecting = std::chrono::steady_clock::now();
  EXPECT_GE(reconnecting - dropped, 3s);
  EXPECT_LT(reconnecting - dropped, 4500ms);
  ASSERT_TRUE(svc.waitFor("[ws] connected", 2));
  auto lost = svc.messages();
  auto it = std::find_if(lost.begin(), lost.end(), [](const std::string& m) {
    return m.starts_with("[ws] connection lost");
  });
  ASSERT_NE(it, lost.end());
  EXPECT_TRUE(it->ends_with(kLostSuffix)) << *it;
  EXPECT_EQ(pbx.eventHandshakes().size(), 2u);
}

TEST(EndToEnd, UnreachablePbxIsRetriedWhileTheApiAnswers) {
  const std::string host = "ws://127.0.0.1:" + std::to_string(freePort());
  Service svc(host, "http://127.0.0.1:9", "asterisk");
  ASSERT_TRUE(svc.waitFor("[ws] connection lost: "));
  auto m = svc.messages();
  auto at = std::find(m.begin(), m.end(), "[ws] connecting to " + host);
  ASSERT_NE(at, m.end());
  ASSERT_NE(at + 1, m.end());
  EXPECT_TRUE(at[1].starts_with("[ws] connection lost: dial: ")) << at[1];
  EXPECT_TRUE(at[1].ends_with(kLostSuffix)) << at[1];
  auto health = svc.request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(svc.proc().waitForExit(0ms), std::nullopt);
}

TEST(EndToEnd, WssVerifiesThePbxCertificate) {
  const auto cert = testenv::makeSelfSignedCertificate("IP:127.0.0.1");
  FakePbx pbx{{.tls = testenv::serverTLSContext(cert)}};
  const std::string caFile = testing::TempDir() + "/event_stream_ca.pem";
  std::ofstream(caFile) << cert.certPem;
  const std::string wss = "wss://127.0.0.1:" + std::to_string(pbx.port());

  Service trusting(wss, pbx.url(), "asterisk", {"SSL_CERT_FILE=" + caFile});
  ASSERT_TRUE(trusting.connectedTo(pbx));
  pbx.sendEvent("dial", R"({"type":"StasisEnd","channel":{"id":"t1"}})");
  EXPECT_TRUE(trusting.waitFor("[ws] StasisEnd channel=t1"));

  Service doubting(wss, pbx.url(), "asterisk");
  ASSERT_TRUE(doubting.waitFor("[ws] connection lost: "));
  auto m = doubting.messages();
  auto lost = std::find_if(m.begin(), m.end(), [](const std::string& l) {
    return l.starts_with("[ws] connection lost: ");
  });
  ASSERT_NE(lost, m.end());
  EXPECT_TRUE(lost->starts_with("[ws] connection lost: dial: ")) << *lost;
  EXPECT_NE(lost->find("certificate verify failed"), std::string::npos) << *lost;
  EXPECT_EQ(pbx.openEventSockets(), 1u);
  std::remove(caFile.c_str());
}

// A stop on SIGTERM: no new connections, the request in progress answered, the event stream
// closed with a close frame, a line when the stop begins and one when it ends, exit status 0.
// A second signal ends the process at once.
TEST(Stop, SignalLetsTheRequestInProgressFinishThenASecondEndsAtOnce) {
  struct Case {
    int second;  // 0: none
    std::chrono::milliseconds pbxDelay;
  } cases[] = {{0, 1500ms}, {SIGINT, 8000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    FakePbx pbx;
    Service svc(pbx);
    ASSERT_TRUE(svc.connectedTo(pbx));
    const std::string id = svc.postCall();
    ASSERT_FALSE(svc.waitForStatus(id, "ringing").empty());
    // The hang-up's request to the PBX is slow.
    pbx.scriptNext(sim::Scripted{.delay = c.pbxDelay});
    auto hangup =
        std::async(std::launch::async, [&] { return svc.request("DELETE", "/call/" + id); });
    ASSERT_TRUE(testenv::waitFor([&] {
      auto all = pbx.requests();
      return !all.empty() && all.back().method == "DELETE";
    }));
    ::kill(svc.proc().pid(), SIGTERM);
    ASSERT_TRUE(svc.waitFor("[main] SIGTERM: stopping"));
    if (c.second) {
      const auto sent = std::chrono::steady_clock::now();
      ::kill(svc.proc().pid(), c.second);
      EXPECT_EQ(svc.proc().waitForExit(2s), 128 + c.second);
      EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
      hangup.wait();
      continue;
    }
    auto answer = hangup.get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(jsonMember(answer.body, "status"), "ended");
    EXPECT_EQ(svc.proc().waitForExit(), 0);
    EXPECT_EQ(svc.messages().back(), "[main] stopped");
    // Without CALLBACK_URL there are no callbacks to stop.
    for (const auto& m : svc.messages()) EXPECT_FALSE(m.starts_with("[callback]")) << m;
    ASSERT_FALSE(pbx.eventSockets().empty());
    EXPECT_EQ(pbx.eventSockets()[0]->closeReceived(), 1000);
  }
}

// With status callbacks on, the stop says how many messages were left, before its last line.
TEST(Stop, WithCallbacksTheStopLogsTheMessagesLeft) {
  FakePbx pbx;
  Service svc("ws://127.0.0.1:" + std::to_string(pbx.port()), pbx.url(), "asterisk",
              {"CALLBACK_URL=http://127.0.0.1:" + std::to_string(freePort()) + "/hook",
               "CALLBACK_SECRET=whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"});
  ASSERT_TRUE(svc.connectedTo(pbx));
  ::kill(svc.proc().pid(), SIGTERM);
  EXPECT_EQ(svc.proc().waitForExit(), 0);
  const auto m = svc.messages();
  const auto left = std::find(m.begin(), m.end(), "[callback] stopped; messages still queued: 0");
  ASSERT_NE(left, m.end()) << testing::PrintToString(m);
  EXPECT_EQ(m.back(), "[main] stopped");
  EXPECT_LT(left, m.end() - 1);
  for (const auto& line : m) EXPECT_EQ(line.find("MfKQ9r8G"), std::string::npos) << line;
}

}  // namespace
