// The simulator against what the PBX does: its REST answers, the events of a channel's life in
// the PBX's order and shape, and its idle kept-alive connections.
#include "sim/simulator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <regex>

#include "common/json_value.hpp"
#include "support/raw_http.hpp"
#include "support/test_env.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using testenv::RawResponse;

// "asterisk:pw 1" in Basic form.
const std::string kSimAuth = "Authorization: Basic YXN0ZXJpc2s6cHcgMQ==\r\n";

sim::Options options(std::vector<std::string> args) {
  auto cmd = sim::parseCommandLine(
      args, [] { return Config{}; }, "pw 1");
  EXPECT_FALSE(cmd.err) << *cmd.err;
  cmd.value.options.pbx.port = 0;
  return cmd.value.options;
}

RawResponse request(const sim::Simulator& s, const std::string& method, const std::string& target,
                    const std::string& headers = kSimAuth) {
  return testenv::roundTrip(s.port(), testenv::httpRequest(method, target, headers, "", "pbx"));
}

std::string memberText(const std::string& json, std::string_view name) {
  auto doc = json::parse(json);
  return std::string(doc.value.stringMember(name));
}

TEST(Simulator, RestAnswersAsThePbxDoes) {
  sim::Simulator s(options({}));
  ASSERT_FALSE(s.listenFailure());
  testenv::LogCapture log;

  const RawResponse unauthorised = request(s, "GET", "/ari/channels", "");
  EXPECT_EQ(unauthorised.status, 401u);
  EXPECT_EQ(unauthorised.body, R"({"message":"Authentication required"})");
  EXPECT_EQ(unauthorised.header("www-authenticate"), "Basic realm=\"Asterisk REST Interface\"");

  // A channel still ringing, to refer to below.
  const RawResponse ringing =
      request(s, "POST", "/ari/channels?endpoint=PJSIP/1001&app=dial&channelId=ring-1");
  ASSERT_EQ(ringing.status, 200u) << ringing.body;
  EXPECT_EQ(memberText(ringing.body, "state"), "Down");
  EXPECT_EQ(memberText(ringing.body, "id"), "ring-1");
  const RawResponse bridge = request(s, "POST", "/ari/bridges?type=mixing");
  ASSERT_EQ(bridge.status, 200u);
  const std::string bridgeId = memberText(bridge.body, "id");

  struct Case {
    std::string method, target, headers;
    unsigned status;
    std::string body;  // a regular expression over the whole body
  } cases[] = {
      // api_key is decoded as the PBX decodes a query: '+' is a space.
      {"GET", "/ari/channels?api_key=asterisk:pw+1", "", 200, R"(\[\{"id":"ring-1",.*\}\])"},
      {"GET", "/ari/channels?api_key=asterisk:pw%201", "", 200, R"(\[.*\])"},
      {"GET", "/ari/channels?api_key=asterisk:pw1", "", 401,
       R"(\{"message":"Authentication required"\})"},
      {"GET", "/ari/channels", "Authorization: Basic YXN0ZXJpc2s6d3Jvbmc=\r\n", 401,
       R"(\{"message":"Authentication required"\})"},
      {"POST", "/ari/channels?app=dial", kSimAuth, 400,
       R"(\{"message":"Endpoint must be specified"\})"},
      {"POST", "/ari/channels?endpoint=1001&app=dial", kSimAuth, 400,
       R"(\{"message":"Invalid endpoint specified"\})"},
      {"POST", "/ari/channels?endpoint=PJSIP/1001", kSimAuth, 400,
       R"(\{"message":"Application or extension must be specified"\})"},
      {"POST", "/ari/channels?endpoint=PJSIP/404&app=dial", kSimAuth, 500,
       R"(\{"error":"Allocation failed"\})"},
      {"POST", "/ari/channels?endpoint=PJSIP/1002&app=dial&channelId=ring-1", kSimAuth, 409,
       R"(\{"message":"Channel with given unique ID already exists"\})"},
      {"POST", "/ari/bridges/nope/addChannel?channel=ring-1", kSimAuth, 404,
       R"(\{"message":"Bridge not found"\})"},
      {"POST", "/ari/bridges/" + bridgeId + "/addChannel?channel=ring-1", kSimAuth, 422,
       R"(\{"message":"Channel not in Stasis application"\})"},
      {"POST", "/ari/bridges/" + bridgeId + "/addChannel?channel=gone", kSimAuth, 400,
       R"(\{"message":"Channel not found"\})"},
      {"DELETE", "/ari/channels/nope", kSimAuth, 404, R"(\{"message":"Channel not found"\})"},
      {"GET", "/ari/bridges", kSimAuth, 200,
       R"(\[\{"id":")" + bridgeId +
           R"(","technology":"simple_bridge","bridge_type":"mixing",.*"channels":\[\],.*\}\])"},
      {"DELETE", "/ari/bridges/" + bridgeId, kSimAuth, 204, ""},
      {"DELETE", "/ari/bridges/" + bridgeId, kSimAuth, 404, R"(\{"message":"Bridge not found"\})"},
      {"GET", "/ari/channels/ring-1", kSimAuth, 200, R"(\{"id":"ring-1",.*"state":"Ringing",.*\})"},
      {"DELETE", "/ari/channels/ring-1", kSimAuth, 204, ""},
      {"DELETE", "/ari/channels/ring-1", kSimAuth, 404, R"(\{"message":"Channel not found"\})"},
      {"GET", "/ari/channels/ring-1", kSimAuth, 404, R"(\{"message":"Channel not found"\})"},
      {"GET", "/ari/channels", kSimAuth, 200, R"(\[\])"},
      {"GET", "/ari/channels/", kSimAuth, 404,
       R"(\{"message":"ARI URLs do not end with a slash. Try /ari/channels"\})"},
  };
  for (const auto& c : cases) {
    const RawResponse r = request(s, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_TRUE(std::regex_match(r.body, std::regex(c.body)))
        << c.method << " " << c.target << ": " << r.body;
    // Success without a body carries no Content-Type, as the PBX answers.
    if (c.status == 204) {
      EXPECT_FALSE(r.has("content-type")) << c.target;
    }
  }
  // The log tells what happened, and never the credentials.
  EXPECT_TRUE(log.contains("[sim] DELETE /ari/channels/ring-1: 204"));
  EXPECT_TRUE(log.contains(
      R"([sim] POST /ari/channels endpoint=PJSIP/404 app=dial: 500 {"error":"Allocation failed"})"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("pw"), std::string::npos) << line;
}

// An event in short: its type and what tells it apart, after checking the members every event has.
std::string brief(const std::string& text, const std::string& app) {
  auto doc = json::parse(text);
  const JSONValue& e = doc.value;
  EXPECT_EQ(e.stringMember("application"), app) << text;
  EXPECT_EQ(e.stringMember("asterisk_id"), sim::PbxModel::kAsteriskId) << text;
  EXPECT_TRUE(std::regex_match(std::string(e.stringMember("timestamp")),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})")))
      << text;
  std::string out(e.stringMember("type"));
  const JSONValue* channel = e.find(out == "Dial" ? "peer" : "channel");
  EXPECT_TRUE(channel && !channel->stringMember("id").empty()) << text;
  if (out == "ChannelStateChange" && channel)
    out += " " + std::string(channel->stringMember("state"));
  if (out == "StasisStart" && channel) out += " " + std::string(channel->stringMember("state"));
  if (out == "Dial") out += " \"" + std::string(e.stringMember("dialstatus")) + "\"";
  if (const JSONValue* cause = e.find("cause"); cause && cause->asNumber())
    out += " " + cause->asNumber()->text;
  if (const auto text = e.stringMember("cause_txt"); !text.empty()) out += " " + std::string(text);
  if (const JSONValue* soft = e.find("soft"); soft && soft->asBool() && *soft->asBool())
    out += " soft";
  return out;
}

TEST(Simulator, EventsOfAChannelsLifeInThePbxsOrder) {
  sim::Simulator s(options(
      {"--rule", "1*=answer:50ms", "--rule", "2*=answer,hangup:50ms", "--ring-timeout", "100ms"}));
  ASSERT_FALSE(s.listenFailure());
  testenv::WSClient events(s.port(), "/ari/events?app=dial&api_key=asterisk:pw+1");
  ASSERT_TRUE(events.waitOpen()) << events.error().value_or("");

  const std::vector<std::string> answered = {"Dial \"\"",        "ChannelStateChange Ringing",
                                             "Dial \"RINGING\"", "ChannelStateChange Up",
                                             "Dial \"ANSWER\"",  "StasisStart Up"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string extension;
    bool hangUpThroughRest;  // once StasisStart has come
    std::vector<std::string> events;
  } cases[] = {
      {"answered, then hung up through DELETE", "1001", true,
       plus(answered,
            {"ChannelHangupRequest 16 soft", "StasisEnd", "ChannelDestroyed 16 Normal Clearing"})},
      {"answered at once, far end hangs up",
       "2001",
       false,
       {"Dial \"\"", "ChannelStateChange Up", "Dial \"ANSWER\"", "StasisStart Up",
        "ChannelHangupRequest 16", "StasisEnd", "ChannelDestroyed 16 Normal Clearing"}},
      {"busy", "486", false, {"Dial \"\"", "Dial \"BUSY\"", "ChannelDestroyed 17 User busy"}},
      {"no answer within the ring time-out",
       "408",
       false,
       {"Dial \"\"", "ChannelStateChange Ringing", "Dial \"RINGING\"", "Dial \"NOANSWER\"",
        "ChannelDestroyed 19 User alerting, no answer"}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const RawResponse r =
        request(s, "POST", "/ari/channels?app=dial&endpoint=PJSIP/" + c.extension);
    ASSERT_EQ(r.status, 200u) << c.name;
    const std::string id = memberText(r.body, "id");
    if (c.hangUpThroughRest) {
      ASSERT_TRUE(events.waitForMessages(seen + answered.size())) << c.name;
      EXPECT_EQ(request(s, "DELETE", "/ari/channels/" + id).status, 204u) << c.name;
    }
    ASSERT_TRUE(events.waitForMessages(seen + c.events.size())) << c.name;
    // Nothing more comes for it: the channel is gone.
    EXPECT_TRUE(testenv::waitFor([&] { return request(s, "GET", "/ari/channels").body == "[]"; }))
        << c.name;
    auto all = events.messages();
    ASSERT_EQ(all.size(), seen + c.events.size()) << c.name;
    std::vector<std::string> got;
    for (std::size_t i = seen; i < all.size(); ++i) {
      got.push_back(brief(all[i], "dial"));
      EXPECT_NE(all[i].find(id), std::string::npos) << c.name << ": " << all[i];
    }
    EXPECT_EQ(got, c.events) << c.name;
    seen = all.size();
  }
}

// The agent's blind transfer as the PBX handles it by default: a Local channel enters the
// application in the agent's place and is swapped into the bridge, the agent hangs up a moment
// later without a ChannelDestroyed, and the Local channel's state and end follow the target.
TEST(Simulator, AgentTransferSwapsALocalChannelInAndFollowsTheTarget) {
  struct Case {
    const char* name;
    std::string target;
    bool hangUpThroughRest;          // the Local channel, once the agent has gone
    std::vector<std::string> after;  // the events after the agent's hang-up
  } cases[] = {
      {"answered, then hung up through DELETE",
       "2001",
       true,
       {"ChannelStateChange Up", "ChannelHangupRequest 16 soft", "ChannelLeftBridge", "StasisEnd"}},
      {"busy", "2002", false, {"ChannelHangupRequest 17", "ChannelLeftBridge", "StasisEnd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Simulator s(options({"--agent-transfer", "300ms=" + c.target, "--rule", "1*=answer",
                              "--rule", "2001=answer:600ms", "--rule", "2002=busy:600ms"}));
    ASSERT_FALSE(s.listenFailure());
    testenv::WSClient events(s.port(), "/ari/events?app=dial&api_key=asterisk:pw+1");
    ASSERT_TRUE(events.waitOpen()) << events.error().value_or("");
    // Phone and agent in one bridge, as the service puts them.
    auto originate = [&](const std::string& endpoint) {
      const RawResponse r = request(s, "POST", "/ari/channels?app=dial&endpoint=" + endpoint);
      EXPECT_EQ(r.status, 200u) << r.body;
      const std::string id = memberText(r.body, "id");
      EXPECT_TRUE(testenv::waitFor([&] { return s.pbx().model().channel(id)->inStasis; }));
      return id;
    };
    const std::string phone = originate("PJSIP/1001");
    const std::string bridge =
        memberText(request(s, "POST", "/ari/bridges?type=mixing").body, "id");
    const std::string agent = originate("PJSIP/elab-endpoint/sip:vassist@agents");
    for (const std::string& leg : {phone, agent})
      ASSERT_EQ(request(s, "POST", "/ari/bridges/" + bridge + "/addChannel?channel=" + leg).status,
                204u);
    // The transfer's events start with its variables; the agent's own answer may still be
    // on its way before them.
    std::size_t before = 0;
    ASSERT_TRUE(testenv::waitFor([&] {
      const auto all = events.messages();
      for (before = 0; before < all.size(); ++before)
        if (all[before].find(R"("type":"ChannelVarset")") != std::string::npos) return true;
      return false;
    }));
    std::vector<std::string> want = {"ChannelVarset",        "ChannelVarset",
                                     "StasisStart",          "ChannelLeftBridge",
                                     "ChannelEnteredBridge", "BridgeBlindTransfer"};
    if (c.target == "2001") want.push_back("ChannelStateChange");  // the target rings
    want.insert(want.end(), {"ChannelHangupRequest", "StasisEnd"});
    ASSERT_TRUE(events.waitForMessages(before + want.size(), 5s));
    auto all = events.messages();
    std::vector<JSONValue> e;
    std::vector<std::string> types;
    for (std::size_t i = before; i < before + want.size(); ++i) {
      e.push_back(json::parse(all[i]).value);
      types.emplace_back(e.back().stringMember("type"));
    }
    ASSERT_EQ(types, want);

    auto channels = [](const JSONValue& bridgeSnapshot) {
      std::vector<std::string> out;
      for (const JSONValue& id : *bridgeSnapshot.find("channels")->asArray())
        out.emplace_back(*id.asString());
      return out;
    };
    EXPECT_EQ(e[0].find("channel")->stringMember("id"), phone);
    EXPECT_EQ(e[0].stringMember("variable"), "BLINDTRANSFER");
    EXPECT_EQ(e[1].find("channel")->stringMember("id"), agent);
    const JSONValue& start = e[2];
    const std::string local(start.find("channel")->stringMember("id"));
    EXPECT_TRUE(std::regex_match(std::string(start.find("channel")->stringMember("name")),
                                 std::regex("Local/" + c.target + "@default-[0-9a-f]{8};1")));
    EXPECT_EQ(start.find("channel")->stringMember("state"), "Down");
    EXPECT_EQ(start.find("replace_channel")->stringMember("id"), agent);
    EXPECT_TRUE(start.find("args")->asArray()->empty());
    EXPECT_EQ(e[3].find("channel")->stringMember("id"), agent);
    EXPECT_EQ(channels(*e[3].find("bridge")), std::vector<std::string>{phone});
    EXPECT_EQ(e[4].find("channel")->stringMember("id"), local);
    EXPECT_EQ(channels(*e[4].find("bridge")), (std::vector<std::string>{phone, local}));
    const JSONValue& transfer = e[5];
    EXPECT_EQ(transfer.find("channel")->stringMember("id"), agent);
    EXPECT_EQ(transfer.stringMember("exten"), c.target);
    EXPECT_EQ(transfer.stringMember("result"), "Success");
    EXPECT_EQ(transfer.find("transferee")->stringMember("id"), phone);
    EXPECT_EQ(transfer.find("replace_channel")->stringMember("id"), local);
    EXPECT_EQ(transfer.find("replace_channel")->find("dialplan")->stringMember("app_name"), "");
    EXPECT_EQ(channels(*transfer.find("bridge")), (std::vector<std::string>{phone, agent}));
    if (c.target == "2001") {
      EXPECT_EQ(brief(all[before + 6], "dial"), "ChannelStateChange Ringing");
    }
    EXPECT_EQ(e[e.size() - 2].find("channel")->stringMember("id"), agent);
    EXPECT_EQ(e.back().find("channel")->stringMember("id"), agent);

    // Then the target's outcome on the Local channel; the agent's leg is never destroyed in the
    // application's sight.
    const std::size_t mark = before + want.size();
    if (c.hangUpThroughRest) {
      ASSERT_TRUE(events.waitForMessages(mark + 1, 5s));
      EXPECT_EQ(request(s, "DELETE", "/ari/channels/" + local).status, 204u);
    }
    ASSERT_TRUE(events.waitForMessages(mark + c.after.size(), 5s));
    EXPECT_TRUE(testenv::waitFor([&] { return s.pbx().model().channelCount() == 1; }));
    all = events.messages();
    std::vector<std::string> got;
    for (std::size_t i = mark; i < all.size(); ++i) {
      got.push_back(brief(all[i], "dial"));
      EXPECT_EQ(json::parse(all[i]).value.find("channel")->stringMember("id"), local);
    }
    EXPECT_EQ(got, c.after);
    EXPECT_EQ(s.pbx().model().bridge(bridge)->channels, std::vector<std::string>{phone});
  }
}

// An originate's timeout replaces the configured ring time-out; its variables show in the
// channel's snapshot as "channelvars".
TEST(Simulator, OriginateTimeoutAndVariablesAreHonoured) {
  sim::Simulator s(options({"--ring-timeout", "10m"}));
  ASSERT_FALSE(s.listenFailure());
  testenv::WSClient events(s.port(), "/ari/events?app=dial&api_key=asterisk:pw+1");
  ASSERT_TRUE(events.waitOpen()) << events.error().value_or("");

  const std::string body =
      R"x({"variables":{"PJSIP_HEADER(add,X-Id)":"42","CALLERID(name)":{"value":"A \"B\""}}})x";
  const RawResponse r = testenv::roundTrip(
      s.port(), testenv::httpRequest("POST", "/ari/channels?app=dial&endpoint=PJSIP/408&timeout=1",
                                     kSimAuth + "Content-Type: application/json\r\n", body, "pbx"));
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = memberText(r.body, "id");
  const RawResponse got = request(s, "GET", "/ari/channels/" + id);
  EXPECT_TRUE(got.body.ends_with(
      R"x("language":"en","channelvars":{"CALLERID(name)":"A \"B\"","PJSIP_HEADER(add,X-Id)":"42"}})x"))
      << got.body;
  const RawResponse plain = request(s, "POST", "/ari/channels?app=dial&endpoint=PJSIP/1001");
  EXPECT_EQ(plain.body.find("channelvars"), std::string::npos) << plain.body;

  // Rung for a second, not ten minutes: the phone gives up with cause 19.
  ASSERT_TRUE(testenv::waitFor([&] {
    for (const auto& e : events.messages())
      if (e.find("\"ChannelDestroyed\"") != std::string::npos && e.find(id) != std::string::npos)
        return brief(e, "dial") == "ChannelDestroyed 19 User alerting, no answer";
    return false;
  }));
}

TEST(Simulator, WithoutAnEventSocketAnAnsweredChannelIsGoneSilently) {
  for (const char* flag : {"--at-once", "--events-first"}) {
    sim::Simulator s(options({flag}));
    ASSERT_FALSE(s.listenFailure());
    ASSERT_EQ(request(s, "POST", "/ari/channels?app=dial&endpoint=PJSIP/1001").status, 200u)
        << flag;
    EXPECT_TRUE(testenv::waitFor([&] { return request(s, "GET", "/ari/channels").body == "[]"; }))
        << flag;
  }
}

// An event socket read by the test's own thread, so that what had arrived when a reply came is
// told apart from what came later.
class EventSocket {
 public:
  EventSocket(std::uint16_t port, const std::string& target) : ws_(ioc_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", target);
  }
  // The messages that have arrived, read without waiting for any more. The socket is of no
  // further use afterwards.
  std::vector<std::string> arrived() {
    ws_.next_layer().non_blocking(true);
    std::vector<std::string> out;
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) break;
      out.push_back(boost::beast::buffers_to_string(buf.data()));
    }
    return out;
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

TEST(Simulator, EventsFirstAnAnswerOrRefusalIsOnTheEventSocketBeforeTheOriginateReply) {
  sim::Simulator s(options({"--events-first"}));
  ASSERT_FALSE(s.listenFailure());
  testenv::LogCapture log;
  const std::vector<std::string> answered = {"Dial \"\"", "ChannelStateChange Up",
                                             "Dial \"ANSWER\"", "StasisStart Up"};
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> events;  // all there when the reply comes
    bool inStasis;
  } cases[] = {
      // The built-in rule rings 2 s first; with the events first it answers at once.
      {"a phone", "PJSIP/1001", answered, true},
      {"the AI agent", "PJSIP/elab-endpoint/sip:sales@voice-agent.local;transport=tcp", answered,
       true},
      {"a busy phone",
       "PJSIP/486",
       {"Dial \"\"", "Dial \"BUSY\"", "ChannelDestroyed 17 User busy"},
       false},
  };
  std::vector<std::unique_ptr<EventSocket>> sockets;
  for (const auto& c : cases) {
    const std::string app = "app" + std::to_string(sockets.size());
    sockets.push_back(std::make_unique<EventSocket>(
        s.port(), "/ari/events?app=" + app + "&api_key=asterisk:pw+1"));
    // The PBX holds the socket for the application once it has taken it on.
    ASSERT_TRUE(testenv::waitFor([&] { return s.pbx().openEventSockets() == sockets.size(); }));

    const RawResponse r =
        request(s, "POST", "/ari/channels?app=" + app + "&endpoint=" + c.endpoint);
    ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
    // The reply is still the snapshot taken before dialing.
    EXPECT_EQ(memberText(r.body, "state"), "Down") << c.name;
    const std::string id = memberText(r.body, "id");
    std::vector<std::string> got;
    for (const auto& e : sockets.back()->arrived()) {
      got.push_back(brief(e, app));
      EXPECT_NE(e.find(id), std::string::npos) << c.name << ": " << e;
    }
    EXPECT_EQ(got, c.events) << c.name;

    // Otherwise the PBX is as after any answer or refusal: an answered channel is in the
    // application and may join a bridge; a refused one is gone.
    if (c.inStasis) {
      EXPECT_EQ(memberText(request(s, "GET", "/ari/channels/" + id).body, "state"), "Up") << c.name;
      const std::string bridge =
          memberText(request(s, "POST", "/ari/bridges?type=mixing").body, "id");
      EXPECT_EQ(request(s, "POST", "/ari/bridges/" + bridge + "/addChannel?channel=" + id).status,
                204u)
          << c.name;
    } else {
      EXPECT_EQ(request(s, "GET", "/ari/channels/" + id).body, R"({"message":"Channel not found"})")
          << c.name;
      EXPECT_EQ(request(s, "DELETE", "/ari/channels/" + id).status, 404u) << c.name;
    }
    // The log tells it in that order too: the last event, then the reply.
    const auto lines = log.lines();
    auto at = [&](const std::string& prefix, const std::string& part) {
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix) && lines[i].find(part) != std::string::npos) return i;
      return lines.size();
    };
    const std::size_t lastEvent = at(
        "[sim] event to " + app + ": " + (c.inStasis ? "StasisStart " : "ChannelDestroyed "), id);
    const std::size_t reply = at("[sim] POST /ari/channels ", ": 200 channel " + id + " ");
    EXPECT_LT(reply, lines.size()) << c.name;
    EXPECT_LT(lastEvent, reply) << c.name;
  }
}

TEST(Simulator, TheFakePbxCanAnswerBeforeItsReply) {
  sim::FakePbx pbx{{.answerOriginated = 0ms, .eventsFirst = true}};
  const std::string auth =
      "Authorization: Basic YXN0ZXJpc2s6YXN0ZXJpc2s=\r\n";  // asterisk:asterisk
  auto originate = [&](const std::string& app) {
    return testenv::roundTrip(
        pbx.port(), testenv::httpRequest("POST", "/ari/channels?endpoint=PJSIP/1001&app=" + app,
                                         auth, "", "pbx"));
  };
  EventSocket events(pbx.port(), "/ari/events?app=dial&api_key=asterisk:asterisk");
  ASSERT_TRUE(testenv::waitFor([&] { return pbx.openEventSockets() == 1; }));
  const RawResponse r = originate("dial");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::vector<std::string> got;
  for (const auto& e : events.arrived()) got.push_back(brief(e, "dial"));
  EXPECT_EQ(got, (std::vector<std::string>{"ChannelStateChange Up", "Dial \"ANSWER\"",
                                           "StasisStart Up"}));
  EXPECT_TRUE(pbx.model().channel(memberText(r.body, "id")).value().inStasis);

  // An application without a socket holds no reply back; its channel is gone at once.
  const RawResponse lone = originate("nobody");
  ASSERT_EQ(lone.status, 200u) << lone.body;
  EXPECT_FALSE(pbx.model().channel(memberText(lone.body, "id")));
  EXPECT_EQ(pbx.repliesBeforeEvents(), 0u);

  // Nor does a socket whose reader has stopped reading, once the kernel's buffers are full (far
  // less than these 32 MiB): the reply goes after a moment, its events still queued, where it
  // would otherwise wait for ever; until the socket drains, later replies do not wait at all.
  std::mutex mu;
  std::vector<std::string> backlog;
  sim::FakePbx::Hooks hooks;
  hooks.backlog = [&](const std::string& app, bool backedUp) {
    std::lock_guard lock(mu);
    backlog.push_back(app + (backedUp ? " backed up" : " drained"));
  };
  pbx.setHooks(std::move(hooks));
  const std::string big = R"({"type":"Padding","x":")" + std::string(16 << 10, 'x') + "\"}";
  for (int i = 0; i < 2048; ++i) pbx.sendEvent("dial", big);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(originate("dial").status, 200u);
  EXPECT_EQ(pbx.repliesBeforeEvents(), 2u);
  pbx.setHooks({});  // the hook's record goes before the fake PBX
  std::lock_guard lock(mu);
  EXPECT_EQ(backlog, std::vector<std::string>{"dial backed up"});
}

TEST(Simulator, ClosesAKeptAliveConnectionAfterTheIdleTime) {
  sim::Simulator s(options({"--idle-timeout", "300ms"}));
  ASSERT_FALSE(s.listenFailure());
  testenv::RawClient c(s.port());
  const std::string get = testenv::httpRequest("GET", "/ari/channels", kSimAuth, {}, "pbx");
  c.send(get);
  EXPECT_EQ(c.read().status, 200u);
  c.send(get);  // the same connection serves a second request
  EXPECT_EQ(c.read().status, 200u);
  // Then the server ends it: the read sees the end of the stream, not its own 10 s time-out.
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(testenv::waitFor([&] { return s.pbx().openConnections() == 0; }, 5s));
}

}  // namespace
