// The event stream with the real objects against the fake PBX's event WebSocket: what each
// message leads to, the order of handling, the ends of a connection and the reconnect loop.
#include "pbx/event_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/spawn.hpp"
#include "net/proxy.hpp"
#include "sim/fake_pbx.hpp"
#include "support/service_fixture.hpp"
#include "support/test_env.hpp"
#include "support/test_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using sim::FakePbx;
using sim::Scripted;
using sim::WebSocketPeer;
using testenv::waitFor;

// The em dash is written as its three UTF-8 bytes. The tests expect this same ending with pauses
// of 150ms and 300ms, so the "3s" in it is matched as text and doesn't follow the StreamTiming in
// use.
const std::string kLostSuffix = " \xE2\x80\x94 reconnecting in 3s";

// REST and event socket point at one fake PBX, so its request list and its sockets describe the
// same run. The user and password must both be "asterisk": the fake answers the upgrade with 401
// for others.
Config configFor(const FakePbx& pbx) {
  Config c = testenv::testConfig();
  c.ARIHost = pbx.url();
  c.ARIWSHost = "ws://127.0.0.1:" + std::to_string(pbx.port());
  c.ARIUser = "asterisk";
  c.ARIPass = "asterisk";
  return c;
}

// The first value limits one attempt to connect, the second is the wait before the next attempt.
// Both are short enough for a test to live through several reconnects.
pbx::StreamTiming fast(std::chrono::milliseconds handshake = 2s,
                       std::chrono::milliseconds reconnect = 150ms) {
  return {handshake, reconnect};
}

class EventStream : public ::testing::Test {
 protected:
  FakePbx pbx;
  testenv::LogCapture log;
  Config cfg = configFor(pbx);
  testenv::ServiceFixture svc{cfg};
  CallManager& cm = svc.cm();

  void start(pbx::StreamTiming timing = fast()) {
    spawnDetached(boost::asio::make_strand(svc.ioc()), pbx::runARIWebSocket(cm, cfg, timing));
  }
  // The n-th event socket (from 1), once it is open and the stream has logged it.
  std::shared_ptr<WebSocketPeer> socket(std::size_t n = 1) {
    bool ok = waitFor([&] {
      auto all = pbx.eventSockets();
      return all.size() >= n && all[n - 1]->isOpen() && count("[ws] connected") >= n;
    });
    EXPECT_TRUE(ok) << "event socket " << n;
    return ok ? pbx.eventSockets()[n - 1] : nullptr;
  }
  std::size_t count(std::string_view line) const {
    auto lines = log.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool waitForLine(const std::string& line) {
    return waitFor([&] { return log.contains(line); });
  }
  // The lines starting with prefix, in order.
  std::vector<std::string> linesWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : log.lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // One connection, on a strand as the stream runs (its socket's timer and its reads must not
  // run at once on two threads).
  std::string run(pbx::StreamTiming timing = fast()) {
    return boost::asio::co_spawn(boost::asio::make_strand(svc.ioc()),
                                 pbx::connectARI(cm, cfg, net::ProxyConfig{}, timing),
                                 boost::asio::use_future)
        .get();
  }
};

TEST_F(EventStream, EachMessageIsLoggedAndOnlyStasisEventsReachTheFlow) {
  start();
  auto ws = socket();
  ASSERT_TRUE(ws);
  enum Kind { Text, Binary, Fragmented, Ping };
  struct Case {
    Kind kind;
    std::vector<std::string> payload;
    std::vector<std::string> lines;  // a line ending in '*' is matched by its beginning
  } cases[] = {
      {Text,
       {R"({"type":"ChannelStateChange","channel":{"id":"c1","name":"PJSIP/1-1","state":"Ringing"}})"},
       {"[ws] ChannelStateChange channel=c1 state=Ringing"}},
      {Text, {"[1,2]"}, {"[ws] json error: *"}},
      {Text, {R"({"type":"StasisStart")"}, {"[ws] json error: *"}},
      {Text, {R"("StasisStart")"}, {"[ws] json error: *"}},
      {Text, {"null"}, {"[ws] "}},
      {Text, {R"({"channel":{"id":"x1"}})"}, {"[ws] "}},
      {Text, {R"({"type":5,"channel":{"id":"x1"}})"}, {"[ws] "}},
      {Text, {R"({"type":"stasisstart","channel":{"id":"x2","name":"n"}})"}, {"[ws] stasisstart"}},
      {Text,
       {R"({"type":"StasisStart"})"},
       {"[ws] StasisStart channel= name=", "[ws] StasisStart for unknown channel  ()"}},
      {Text,
       {R"({"type":"StasisStart","channel":{"id":7,"name":["n"],"state":null}})"},
       {"[ws] StasisStart channel= name=", "[ws] StasisStart for unknown channel  ()"}},
      {Text,
       {R"({"type":"StasisStart","channel":"x3"})"},
       {"[ws] StasisStart channel= name=", "[ws] StasisStart for unknown channel  ()"}},
      {Ping, {"are you there"}, {}},
      {Binary,
       {R"({"type":"StasisStart","channel":{"id":"b1","name":"PJSIP/b"}})"},
       {"[ws] StasisStart channel=b1 name=PJSIP/b",
        "[ws] StasisStart for unknown channel b1 (PJSIP/b)"}},
      {Fragmented,
       {R"({"type":"Stasis)", R"(End","channel":{"id":)", R"("f1"}})"},
       {"[ws] StasisEnd channel=f1"}},
      {Text,
       {"{\n  \"type\": \"ChannelDestroyed\",\n  \"cause\": 16,\n  \"channel\": {\n    \"id\": "
        "\"d1\"\n  }\n}"},
       {"[ws] ChannelDestroyed channel=d1"}},
      {Text, {R"({"type":"Dial","dialstatus":"RINGING","peer":{"id":"c1"}})"}, {"[ws] Dial"}},
      // A transfer's channel names the leg it replaces; the transfer's report reaches the flow.
      {Text,
       {R"({"type":"StasisStart","channel":{"id":"l1","name":"Local/2001@default-00000001;1"},
            "replace_channel":{"id":"a1"}})"},
       {"[ws] StasisStart channel=l1 name=Local/2001@default-00000001;1 replacing=a1",
        "[ws] StasisStart for unknown channel l1 (Local/2001@default-00000001;1)"}},
      {Text,
       {R"({"type":"BridgeBlindTransfer","channel":{"id":"a1"},"exten":"2001",
            "result":"Success","replace_channel":{"id":"l1"}})"},
       {"[ws] BridgeBlindTransfer channel=a1 exten=2001 result=Success replaced by=l1"}},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    switch (c.kind) {
      case Text:
        ws->sendText(c.payload[0]);
        break;
      case Binary:
        ws->sendBinary(c.payload[0]);
        break;
      case Fragmented:
        ws->sendFragmented(c.payload);
        break;
      case Ping:
        ws->sendPing(c.payload[0]);
        break;
    }
    want.insert(want.end(), c.lines.begin(), c.lines.end());
  }
  ws->sendText(R"({"type":"Done"})");
  want.push_back("[ws] Done");
  ASSERT_TRUE(waitForLine("[ws] Done"));

  auto got = linesWith("[ws] ");
  auto from = std::find(got.begin(), got.end(), "[ws] connected");
  ASSERT_NE(from, got.end());
  got.erase(got.begin(), from + 1);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with('*'))
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
  // The pong reaches the PBX's end on its own time, not necessarily before the log line.
  EXPECT_TRUE(waitFor([&] { return !ws->pongs().empty(); }));
  EXPECT_EQ(ws->pongs(), std::vector<std::string>{"are you there"});
  // The stream only reads: no message and no ping of its own; nothing reached the PBX's REST.
  EXPECT_TRUE(ws->messages().empty());
  EXPECT_TRUE(ws->pings().empty());
  EXPECT_EQ(pbx.requests().size(), 1u);  // the upgrade
  EXPECT_TRUE(ws->isOpen());
}

// Messages that come in one piece (here 200 frames, 85 KB, in one write, so that the socket's
// reads end inside frames) are each handled, whole and in order, each into the event that the
// stream reuses from one message to the next.
TEST_F(EventStream, MessagesThatComeTogetherAreEachHandledInOrder) {
  start();
  auto ws = socket();
  ASSERT_TRUE(ws);
  std::string bytes;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    // Every other one without a channel: nothing of the message before it may show.
    const std::string id = i % 2 ? "" : "c" + std::to_string(i);
    const std::string channel = R"("channel":{"id":")" + id + R"(","state":"Ringing"},)";
    const std::string payload = R"({"type":"ChannelStateChange",)" + (id.empty() ? "" : channel) +
                                R"("padding":")" + std::string(380, 'x') + R"("})";
    // A text frame from the server: not masked, its length in the two bytes after 126.
    bytes += "\x81\x7E";
    bytes += static_cast<char>(payload.size() >> 8);
    bytes += static_cast<char>(payload.size() & 0xFF);
    bytes += payload;
    want.push_back("[ws] ChannelStateChange channel=" + id +
                   " state=" + (id.empty() ? "" : "Ringing"));
  }
  ASSERT_TRUE(ws->sendRaw(bytes));
  ASSERT_TRUE(waitFor([&] { return linesWith("[ws] ChannelStateChange").size() >= want.size(); }));
  EXPECT_EQ(linesWith("[ws] ChannelStateChange"), want);
  EXPECT_TRUE(ws->isOpen());
}

TEST_F(EventStream, NextMessageDoesNotWaitForThePbx) {
  start();
  ASSERT_TRUE(socket());
  svc.run(cm.InitiateCall("c1", "1001", "", false));
  const std::string phone = cm.registry().GetCall("c1").value().PhoneChannelID;
  // The bridge takes a while; the phone's steps wait for it on the call's own task, and the
  // stream reads on meanwhile.
  pbx.scriptRoute("POST", "/ari/bridges", Scripted{.delay = 300ms});
  ASSERT_TRUE(pbx.answer(phone));
  pbx.sendEvent("dial", R"({"type":"Next"})");
  ASSERT_TRUE(waitForLine("[ws] Next"));
  EXPECT_TRUE(linesWith("[call c1] originated AI -> channel ").empty());
  ASSERT_TRUE(waitFor([&] { return !linesWith("[call c1] originated AI -> channel ").empty(); }));
  auto lines = log.lines();
  auto at = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  EXPECT_LT(at("[ws] StasisStart channel=" + phone), at("[ws] Next"));
  EXPECT_LT(at("[ws] Next"), at("[call c1] originated AI -> channel "));
}

TEST_F(EventStream, EveryEndOfTheConnectionIsReportedAndFollowedByANewOne) {
  // Once a close frame went either way, a PBX that keeps the TCP connection open has the close
  // grace (a second) to end it; the loss is reported then, not after the handshake time.
  start(fast(60s));
  struct Case {
    std::string name;
    std::function<void(WebSocketPeer&)> end;
  } cases[] = {
      {"close frame", [](WebSocketPeer& ws) { ws.sendClose(1001); }},
      {"close frame, TCP left open", [](WebSocketPeer& ws) { ws.sendCloseAndStall(4000); }},
      {"dropped TCP connection", [](WebSocketPeer& ws) { ws.drop(); }},
      {"frame with reserved bits", [](WebSocketPeer& ws) { ws.sendRaw("\xF1\x01x"); }},
      {"frame with reserved bits, TCP left open",
       [](WebSocketPeer& ws) { ws.sendRawAndStall("\xF1\x01x"); }},
  };
  // n is the number of the current socket and also the number of losses logged once that socket
  // has ended. It starts at 1 and goes up once per case, so after five cases it is 6, the number
  // of "connecting to" lines expected at the end.
  std::size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = socket(n);
    ASSERT_TRUE(ws);
    c.end(*ws);
    // The 5s limit is far below the 60s handshake time, so a loss that was reported only after the
    // handshake time would fail here.
    ASSERT_TRUE(waitFor([&] { return linesWith("[ws] connection lost: ").size() == n; }, 5s));
    const std::string lost = linesWith("[ws] connection lost: ").back();
    EXPECT_TRUE(lost.starts_with("[ws] connection lost: read: ")) << lost;
    EXPECT_TRUE(lost.ends_with(kLostSuffix)) << lost;
    // Waiting for the next socket proves the reconnect and also provides the socket for the next
    // case.
    ASSERT_TRUE(socket(++n));
    // ws still refers to the socket that was just ended, so this checks that the PBX's side of the
    // old connection closes, also where the peer had stalled.
    EXPECT_TRUE(waitFor([&] { return !ws->isOpen(); }));
  }
  // A close frame is answered with a close frame of the same code.
  EXPECT_EQ(pbx.eventSockets()[0]->closeReceived(), 1001);
  // The second socket is the one that stalls after its close frame; no code from the stream is
  // recorded there.
  EXPECT_EQ(pbx.eventSockets()[1]->closeReceived(), std::nullopt);
  EXPECT_EQ(count("[ws] connecting to " + cfg.ARIWSHost), n);
}

// The PBX sends nothing again of what happened while the stream was down: after reconnecting,
// the calls are looked up, and those whose legs went in the gap end.
TEST_F(EventStream, CallsWhoseLegsWentWhileDisconnectedEndAfterReconnecting) {
  start(fast(2s, 400ms));
  auto ws = socket(1);
  ASSERT_TRUE(ws);
  svc.run(cm.InitiateCall("gone", "1001", "", false));
  svc.run(cm.InitiateCall("kept", "1002", "", false));
  const std::string lost = cm.registry().GetCall("gone")->PhoneChannelID;
  ASSERT_FALSE(lost.empty());
  ws->drop();
  ASSERT_TRUE(waitFor([&] { return !linesWith("[ws] connection lost: ").empty(); }));
  pbx.model().hangup(lost);  // silently: no event socket is open
  ASSERT_TRUE(socket(2));
  EXPECT_TRUE(waitForLine("[call gone] channel " + lost + " found gone after reconnecting"));
  EXPECT_TRUE(waitForLine("[call gone] ending (channel " + lost + " gone)"));
  EXPECT_EQ(cm.registry().GetCall("gone")->Status, CallStatus::Ended);
  EXPECT_EQ(cm.registry().GetCall("kept")->Status, CallStatus::Ringing);
}

TEST_F(EventStream, FailedAttemptsAreRetriedAPauseAfterEachEnds) {
  // The first upgrade outlasts the handshake time, the second is refused, the third succeeds.
  pbx.scriptNextUpgrade(Scripted{.delay = 2s});
  pbx.scriptNextUpgrade(Scripted{.status = 503});
  const auto handshake = 400ms, pause = 300ms;
  start(fast(handshake, pause));
  ASSERT_TRUE(socket());
  auto hs = pbx.eventHandshakes();
  ASSERT_EQ(hs.size(), 3u);
  // From the end of each failed attempt: the timed-out one ends a handshake time after it began.
  EXPECT_GE(hs[1].received - hs[0].received, handshake + pause - 100ms);
  // No slack here: the refusal is sent after the request was received, so the full pause lies
  // between the two times.
  EXPECT_GE(hs[2].received - hs[1].received, pause);
  auto lines = linesWith("[ws] ");
  const std::string connecting = "[ws] connecting to " + cfg.ARIWSHost;
  // Two lines for each of the three attempts: "connecting" and then either the loss or
  // "connected".
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], connecting);
  EXPECT_TRUE(lines[1].starts_with("[ws] connection lost: dial: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(kLostSuffix)) << lines[1];
  EXPECT_EQ(lines[2], connecting);
  EXPECT_EQ(lines[3],
            "[ws] connection lost: dial: bad handshake: 503 Service Unavailable" + kLostSuffix);
  EXPECT_EQ(lines[4], connecting);
  EXPECT_EQ(lines[5], "[ws] connected");
}

// Each case makes one attempt with credentials the PBX doesn't know. The scripted replies come
// regardless of them, so the 401 shows only where nothing is scripted.
TEST_F(EventStream, ConnectFailsWithADialErrorThatNeverShowsTheCredentials) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;  // the beginning of the error
    bool connects;     // whether a TCP connection reached the PBX
  } cases[] = {
      {"wrong password", [] {}, "dial: bad handshake: 401 Unauthorized", true},
      {"refused upgrade", [&] { pbx.scriptNextUpgrade(Scripted{.status = 404}); },
       "dial: bad handshake: 404 Not Found", true},
      {"reply that is no upgrade",
       [&] {
         pbx.scriptNextUpgrade(Scripted{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
       },
       "dial: ", true},
      {"connection closed", [&] { pbx.scriptNextUpgrade(Scripted{.closeWithoutReply = true}); },
       "dial: ", true},
      {"handshake time-out", [&] { pbx.scriptNextUpgrade(Scripted{.delay = 2s}); }, "dial: ", true},
      {"no application",
       [&] {
         // The credentials have to be right in this case, or the PBX would answer 401 before it
         // came to the missing application.
         cfg.ARIApp = "";
         cfg.ARIUser = cfg.ARIPass = "asterisk";
       },
       "dial: bad handshake: 400 Bad Request", true},
      {"http scheme", [&] { cfg.ARIWSHost = pbx.url(); }, "dial: ", false},
      {"no scheme", [&] { cfg.ARIWSHost = "127.0.0.1:" + std::to_string(pbx.port()); },
       "dial: ", false},
      {"refused connection", [&] { cfg.ARIWSHost = "ws://127.0.0.1:9"; },
       "dial: connect to 127.0.0.1:9: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case, since the setups change cfg and a later case would otherwise
    // inherit an empty application or a bad address.
    cfg.ARIWSHost = "ws://127.0.0.1:" + std::to_string(pbx.port());
    cfg.ARIApp = "dial";
    cfg.ARIUser = "user-x";
    cfg.ARIPass = "pass-x";
    c.setup();
    // The counter runs on over all cases, so only its growth during this attempt tells whether a
    // TCP connection was made.
    const auto accepted = pbx.connectionsAccepted();
    // 300ms ends the time-out case well before its reply, which is delayed by 2s.
    auto err = run(fast(300ms));
    EXPECT_TRUE(err.starts_with(c.want)) << err;
    EXPECT_EQ(err.find("pass-x"), std::string::npos) << err;
    EXPECT_EQ(pbx.connectionsAccepted() > accepted, c.connects);
    EXPECT_EQ(pbx.openEventSockets(), 0u);
  }
  // The password consists of characters that URL encoding leaves alone, so this search would also
  // find it inside a logged events URL.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("pass-x"), std::string::npos) << l;
}

TEST_F(EventStream, ASecondSubscriptionTakesTheApplicationOver) {
  // Events of an application without a socket are dropped, not kept for later.
  EXPECT_FALSE(pbx.sendEvent("dial", R"({"type":"Early"})"));
  EXPECT_EQ(pbx.droppedEvents(), 1u);
  start();
  auto first = socket(1);
  start();
  // Waits until both subscriptions are connected, as the second one is what triggers the
  // replacement.
  auto second = socket(2);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(waitForLine("[ws] ApplicationReplaced"));
  EXPECT_TRUE(pbx.sendEvent("dial", R"({"type":"Late"})"));
  ASSERT_TRUE(waitForLine("[ws] Late"));
  // Two streams write to the same log, so one line means that the event went to a single socket
  // and not to both.
  EXPECT_EQ(count("[ws] Late"), 1u);
  EXPECT_EQ(count("[ws] ApplicationReplaced"), 1u);
  EXPECT_FALSE(log.contains("[ws] Early"));
  // The replaced socket is told of the takeover but not closed.
  EXPECT_TRUE(first->isOpen());
}

TEST_F(EventStream, ConnectsThroughTheProxyWithATunnel) {
  testenv::TestProxy proxy({{"pbx.test:8088", pbx.port()}});
  cfg.ARIWSHost = "ws://pbx.test:8088";
  net::ProxyConfig proxies("http://127.0.0.1:" + std::to_string(proxy.port()), "", "");
  auto done = std::make_shared<std::promise<std::string>>();
  boost::asio::co_spawn(
      boost::asio::make_strand(svc.ioc()), pbx::connectARI(cm, cfg, proxies, fast()),
      [done](std::exception_ptr, std::string err) { done->set_value(std::move(err)); });
  auto ws = socket();
  ASSERT_TRUE(ws);
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].method, "CONNECT");
  EXPECT_EQ(proxy.seen()[0].target, "pbx.test:8088");
  EXPECT_EQ(ws->handshake().header("Host"), "pbx.test:8088");
  ws->drop();
  auto result = done->get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get().starts_with("read: "));
}

// A space becomes "+", so a real plus must become %2B. The colon in the user "us:er" becomes %3A,
// which leaves the plain colon after it as the only separator before the password. A path in the
// host is kept in front of /ari/events, and é is encoded as its two UTF-8 bytes.
TEST(EventsURL, ValuesAreEncodedAsQueryValues) {
  struct Case {
    std::string host, app, user, pass, want;
  } cases[] = {
      {"ws://127.0.0.1:8088", "dial", "asterisk", "Secret-1._~",
       "ws://127.0.0.1:8088/ari/events?app=dial&api_key=asterisk:Secret-1._~"},
      {"wss://pbx.example:8089/prefix", "my app", "us:er", "p&a+s%s#w d",
       "wss://pbx.example:8089/prefix/ari/events?app=my+app&api_key=us%3Aer:p%26a%2Bs%25s%23w+d"},
      {"ws://h", "d\xC3\xA9", "u", "\"<x>\"",
       "ws://h/ari/events?app=d%C3%A9&api_key=u:%22%3Cx%3E%22"},
  };
  for (const auto& c : cases) {
    Config cfg = testenv::testConfig();
    cfg.ARIWSHost = c.host;
    cfg.ARIApp = c.app;
    cfg.ARIUser = c.user;
    cfg.ARIPass = c.pass;
    EXPECT_EQ(pbx::eventsURL(cfg), c.want);
  }
}

TEST(EventsURL, RedactionCutsEveryAPIKeyValue) {
  // The value ends at the "&" before z=1. The %26 within it is an encoded ampersand and doesn't
  // end it, so no part of the password stays behind.
  EXPECT_EQ(pbx::redactAPIKey("GET ws://h/ari/events?app=d&api_key=u:p%26x&z=1 failed"),
            "GET ws://h/ari/events?app=d&api_key=&z=1 failed");
  // A space, a double quote and the end of the text end a value as well, and every occurrence is
  // cut, not just the first.
  EXPECT_EQ(pbx::redactAPIKey("a api_key=u:p b \"api_key=q\" api_key=r"),
            "a api_key= b \"api_key=\" api_key=");
}

}  // namespace
