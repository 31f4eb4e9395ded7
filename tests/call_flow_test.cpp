// The call flow driven through the fake PBX, with the handlers called as the event stream calls
// them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "sim/fake_pbx.hpp"
#include "support/service_fixture.hpp"
#include "support/test_env.hpp"

namespace {

using sim::FakePbx;
using sim::Scripted;

Config configFor(const FakePbx& pbx) {
  Config c = testenv::testConfig();
  c.ARIHost = pbx.url();
  c.ARIUser = "asterisk";
  c.ARIPass = "asterisk";
  return c;
}

// Googletest builds a new fixture for each test, so calls, scripts and captured log lines don't
// carry over from one test to the next.
class CallFlow : public ::testing::Test {
 protected:
  // The order of these members matters: svc's configuration reads the URL of pbx, so pbx must be
  // built first, and cm refers into svc. Destruction runs in reverse, so the service goes before
  // the PBX it talks to.
  FakePbx pbx;
  testenv::LogCapture log;
  testenv::ServiceFixture svc{configFor(pbx)};
  CallManager& cm = svc.cm();

  // Returns a copy, so a test must fetch the call again after each event to see its new state.
  Call call(const std::string& id) { return cm.GetCall(id).value(); }
  void initiate(const std::string& id, const std::string& agent = "") {
    svc.run(cm.InitiateCall(id, "1001", agent, false));
  }
  // The channel answers and enters the application; the event stream hands that on.
  void stasisStart(const std::string& channel) {
    pbx.model().enterStasis(channel);
    svc.run(cm.HandleStasisStart(channel, "PJSIP/x"));
  }
  void gone(const std::string& channel) { svc.run(cm.HandleChannelGone(channel)); }
  // The requests the PBX received from the mark on, as "METHOD path".
  std::vector<std::string> requestsSince(size_t mark) {
    // A mark is a requestCount() taken before the step under test, and serves as the index of the
    // first request that step sends.
    std::vector<std::string> out;
    auto all = pbx.requests();
    for (size_t i = mark; i < all.size(); ++i)
      out.push_back(all[i].method + " " + std::string(all[i].path()));
    return out;
  }
  // A call taken to "bridged".
  Call bridged(const std::string& id) {
    // The phone must enter first: the AI channel's id exists only once the phone's StasisStart has
    // been handled.
    initiate(id);
    stasisStart(call(id).PhoneChannelID);
    stasisStart(call(id).AIChannelID);
    return call(id);
  }
};

TEST_F(CallFlow, BridgesBothLegsThenEndsWhenALegGoes) {
  initiate("c1");
  Call c = call("c1");
  EXPECT_EQ(c.Status, CallStatus::Ringing);
  // initiate passed an empty agent, so this is the configured default.
  EXPECT_EQ(c.Agent, "vassist");
  const std::string phone = c.PhoneChannelID;
  ASSERT_FALSE(phone.empty());
  auto first = pbx.requests().at(0);
  // Decoded, the caller id is "AI Agent <900>" and the endpoint "PJSIP/1001".
  EXPECT_EQ(first.query(), "app=dial&callerId=AI+Agent+%3C900%3E&endpoint=PJSIP%2F1001");
  EXPECT_TRUE(log.contains("[call c1] originated phone 1001 -> channel " + phone));

  size_t mark = pbx.requestCount();
  stasisStart(phone);
  c = call("c1");
  // An answered phone alone leaves the call Ringing; it turns Bridged only when the AI leg has
  // joined too.
  EXPECT_EQ(c.Status, CallStatus::Ringing);
  ASSERT_FALSE(c.BridgeID.empty());
  ASSERT_FALSE(c.AIChannelID.empty());
  EXPECT_EQ(requestsSince(mark),
            (std::vector<std::string>{"POST /ari/bridges",
                                      "POST /ari/bridges/" + c.BridgeID + "/addChannel",
                                      "POST /ari/channels"}));
  auto all = pbx.requests();
  EXPECT_EQ(all[mark].query(), "type=mixing");
  EXPECT_EQ(all[mark + 1].query(), "channel=" + phone);
  // The endpoint is percent-encoded as a whole: %2F is a slash, %3A a colon, %40 an at sign, %3B a
  // semicolon and %3D an equals sign, so the agent's SIP address ends in ";transport=tcp".
  EXPECT_EQ(all[mark + 2].query(),
            "app=dial&callerId=AI+Agent+%3C900%3E&endpoint=PJSIP%2Felab-endpoint%2Fsip%3Avassist%40"
            "voice-agent.local%3Btransport%3Dtcp");
  EXPECT_TRUE(all[mark + 2].body.empty());
  EXPECT_TRUE(log.contains("[call c1] phone added to bridge " + c.BridgeID));
  EXPECT_TRUE(log.contains("[call c1] originated AI -> channel " + c.AIChannelID));

  mark = pbx.requestCount();
  stasisStart(c.AIChannelID);
  EXPECT_EQ(call("c1").Status, CallStatus::Bridged);
  EXPECT_EQ(requestsSince(mark),
            std::vector<std::string>{"POST /ari/bridges/" + c.BridgeID + "/addChannel"});
  EXPECT_EQ(pbx.requests()[mark].query(), "channel=" + c.AIChannelID);
  EXPECT_TRUE(log.contains("[call c1] BRIDGED: phone + AI connected"));

  // The phone hangs up: the AI leg is hung up and the bridge destroyed, the phone left alone.
  mark = pbx.requestCount();
  gone(phone);
  EXPECT_EQ(call("c1").Status, CallStatus::Ended);
  EXPECT_EQ(requestsSince(mark), (std::vector<std::string>{"DELETE /ari/channels/" + c.AIChannelID,
                                                           "DELETE /ari/bridges/" + c.BridgeID}));
  EXPECT_TRUE(log.contains("[call c1] ending (channel " + phone + " gone)"));

  // The events that follow for both legs change nothing and send nothing.
  mark = pbx.requestCount();
  gone(phone);
  gone(c.AIChannelID);
  EXPECT_EQ(requestsSince(mark), std::vector<std::string>{});
  EXPECT_EQ(call("c1").Status, CallStatus::Ended);
}

TEST_F(CallFlow, AgentIsDialledThroughTheTemplate) {
  initiate("c1", "sales");
  EXPECT_EQ(call("c1").Agent, "sales");
  size_t mark = pbx.requestCount();
  stasisStart(call("c1").PhoneChannelID);
  // The phone's StasisStart sends three requests: bridge, addChannel, then the AI originate, hence
  // mark + 2. The text sought is "sip:sales@" in encoded form.
  EXPECT_NE(std::string(pbx.requests().at(mark + 2).query()).find("sip%3Asales%40"),
            std::string::npos);

  // Only the first {agent} is replaced, as the first case shows, and a template without one is
  // used as it stands.
  struct Case {
    std::string tpl, want;
  } cases[] = {
      {"PJSIP/{agent}@{agent}", "PJSIP/bob@{agent}"},
      {"PJSIP/fixed", "PJSIP/fixed"},
      {"{agent}", "bob"},
  };
  for (const auto& c : cases) {
    Config cfg = testenv::testConfig();
    cfg.AIEndpointTpl = c.tpl;
    // Resolving an endpoint only works on text, so this manager needs no PBX client.
    CallManager m(cfg, nullptr);
    EXPECT_EQ(m.resolveAIEndpoint("bob"), c.want);
  }
}

TEST_F(CallFlow, PhoneOriginateFailureFailsTheCallWithoutTeardown) {
  pbx.scriptRoute("POST", "/ari/channels",
                  Scripted{.status = 500, .body = R"({"error":"Allocation failed"})"});
  initiate("c1");
  Call c = call("c1");
  EXPECT_EQ(c.Status, CallStatus::Failed);
  EXPECT_EQ(c.Error, R"(ARI POST /channels: 500 {"error":"Allocation failed"})");
  EXPECT_TRUE(c.PhoneChannelID.empty());
  // Only the originate itself was sent: no channel or bridge exists yet, so no DELETE follows.
  EXPECT_EQ(pbx.requestCount(), 1u);
  EXPECT_EQ(
      log.lines(),
      std::vector<std::string>{
          R"([call c1] originate phone failed: ARI POST /channels: 500 {"error":"Allocation failed"})"});
  // In the JSON an empty channel id is left out altogether, and the quotes inside the error text
  // are escaped.
  std::string json;
  appendCallJson(json, c);
  EXPECT_EQ(json.find("phone_channel_id"), std::string::npos);
  EXPECT_NE(json.find(R"("error":"ARI POST /channels: 500 {\"error\":\"Allocation failed\"}")"),
            std::string::npos);
}

// Each failing step of an answered phone leg fails the call and tears down what exists.
TEST_F(CallFlow, FailuresAfterAnswerTearDownWhatExists) {
  enum Step { Bridge, AddPhone, OriginateAI, AddAI };
  struct Case {
    Step step;
    std::string logPrefix;
  } cases[] = {
      {Bridge, "create bridge failed: "},
      {AddPhone, "add phone to bridge failed: "},
      {OriginateAI, "originate AI failed: "},
      {AddAI, "add AI to bridge failed: "},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // The cases share one fixture, so each takes its own call, f1 to f4, which also keeps their
    // log lines apart.
    const std::string id = "f" + std::to_string(++n);
    SCOPED_TRACE(tc.logPrefix);
    // Without this, the failure scripted for POST /ari/channels in the OriginateAI case could hit
    // the phone originate of the next one.
    pbx.clearScripts();
    initiate(id);
    const std::string phone = call(id).PhoneChannelID;
    Scripted failure{.status = 400, .body = R"({"message":"nope"})"};
    if (tc.step == Bridge) pbx.scriptRoute("POST", "/ari/bridges", failure);
    // Scripted only after initiate, because the phone leg is originated through the same route.
    if (tc.step == OriginateAI) pbx.scriptRoute("POST", "/ari/channels", failure);
    // The addChannel path contains a bridge id not known yet, so this failure is scripted by
    // position: the first reply is for the bridge, the second for addChannel.
    if (tc.step == AddPhone) {
      pbx.scriptNext({});  // the bridge is made as usual
      pbx.scriptNext(failure);
    }
    size_t mark = pbx.requestCount();
    stasisStart(phone);
    // Here the phone's StasisStart above succeeded in full, so the next request is the one adding
    // the AI channel. The mark moves on to leave the earlier requests out.
    if (tc.step == AddAI) {
      pbx.scriptNext(failure);
      mark = pbx.requestCount();
      stasisStart(call(id).AIChannelID);
    }
    Call c = call(id);
    EXPECT_EQ(c.Status, CallStatus::Failed);
    EXPECT_TRUE(c.Error.starts_with("ARI ")) << c.Error;
    EXPECT_TRUE(c.Error.ends_with(R"(: 400 {"message":"nope"})")) << c.Error;
    EXPECT_TRUE(log.contains("[call " + id + "] " + tc.logPrefix + c.Error));

    // The expected order is phone, AI channel, bridge, with only what was created: a failed AI
    // originate gives the phone and the bridge, a failed bridge just the phone.
    std::vector<std::string> teardown{"DELETE /ari/channels/" + phone};
    if (tc.step == AddAI) teardown.push_back("DELETE /ari/channels/" + c.AIChannelID);
    if (tc.step != Bridge) teardown.push_back("DELETE /ari/bridges/" + c.BridgeID);
    auto sent = requestsSince(mark);
    // Compares only the last requests, since the failing step's own come before them. When adding
    // the phone fails, four are sent and the last two are the teardown. The min keeps the iterator
    // in range when too few were sent, so the comparison fails instead.
    std::vector<std::string> tail(sent.end() - std::min(sent.size(), teardown.size()), sent.end());
    EXPECT_EQ(tail, teardown);
    if (tc.step == Bridge) {
      // The failed POST and the phone's DELETE.
      EXPECT_EQ(sent.size(), 2u);
    }

    // A leg of the failed call goes away: the call ends, keeps its error, and its other legs and
    // bridge are asked to go once more.
    size_t before = pbx.requestCount();
    gone(phone);
    c = call(id);
    EXPECT_EQ(c.Status, CallStatus::Ended);
    EXPECT_TRUE(c.Error.ends_with(R"({"message":"nope"})"));
    // The channel that went away is not hung up again, so the phone's DELETE is dropped from the
    // list. In the Bridge case that leaves nothing to send.
    teardown.erase(teardown.begin());
    EXPECT_EQ(requestsSince(before), teardown);
  }
}

TEST_F(CallFlow, HangupActsByStatus) {
  // The result tells whether the call is known, not whether anything was hung up: calls already
  // over give true below.
  EXPECT_FALSE(svc.run(cm.HangupCall("nobody")));

  initiate("ringing");
  size_t mark = pbx.requestCount();
  EXPECT_TRUE(svc.run(cm.HangupCall("ringing")));
  EXPECT_EQ(call("ringing").Status, CallStatus::Ended);
  // A ringing call has no AI leg or bridge yet, so a single DELETE is enough.
  EXPECT_EQ(requestsSince(mark),
            std::vector<std::string>{"DELETE /ari/channels/" + call("ringing").PhoneChannelID});

  Call b = bridged("bridged");
  ASSERT_EQ(b.Status, CallStatus::Bridged);
  mark = pbx.requestCount();
  EXPECT_TRUE(svc.run(cm.HangupCall("bridged")));
  // Both legs are hung up here, unlike when a leg goes by itself and is left out.
  EXPECT_EQ(requestsSince(mark),
            (std::vector<std::string>{"DELETE /ari/channels/" + b.PhoneChannelID,
                                      "DELETE /ari/channels/" + b.AIChannelID,
                                      "DELETE /ari/bridges/" + b.BridgeID}));

  // Hanging up an ended or failed call again sends nothing and changes nothing.
  pbx.scriptRoute("POST", "/ari/channels", Scripted{.status = 500, .body = "{}"});
  initiate("failed");
  // Taken after the failed originate, so that its POST is not counted.
  mark = pbx.requestCount();
  for (const char* id : {"bridged", "failed", "ringing"}) EXPECT_TRUE(svc.run(cm.HangupCall(id)));
  EXPECT_EQ(requestsSince(mark), std::vector<std::string>{});
  // A hang-up leaves Failed in place, whereas a leg going away turns it into Ended.
  EXPECT_EQ(call("failed").Status, CallStatus::Failed);
  EXPECT_TRUE(svc.run(cm.HangupCall("bridged")));
}

TEST_F(CallFlow, UnknownChannelsAreIgnored) {
  svc.run(cm.HandleStasisStart("9.9", "PJSIP/9-00000001"));
  svc.run(cm.HandleChannelGone("9.9"));
  // The whole log is compared: the unknown StasisStart is logged, the unknown channel's end is
  // not.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[ws] StasisStart for unknown channel 9.9 (PJSIP/9-00000001)"});
  EXPECT_EQ(pbx.requestCount(), 0u);
  EXPECT_TRUE(cm.ListCalls().empty());
}

// A client's hang-up is final: whatever the PBX creates afterwards is removed at once and the
// flow goes no further.
TEST_F(CallFlow, HangupWhilePhoneOriginatePendsStaysEnded) {
  pbx.scriptNext(Scripted{.delay = std::chrono::milliseconds(500)});
  // Spawned instead of run to its end, so the test can act while the originate still waits for its
  // reply.
  auto pending = boost::asio::co_spawn(svc.ioc(), cm.InitiateCall("c1", "1001", "", false),
                                       boost::asio::use_future);
  // Hang up once the originate request has reached the PBX and waits there for its reply.
  ASSERT_TRUE(testenv::waitFor([&] { return pbx.requestCount() == 1; }));
  EXPECT_TRUE(svc.run(cm.HangupCall("c1")));
  EXPECT_EQ(pbx.requestCount(), 1u);  // nothing is recorded yet, so nothing to hang up
  // Waits for the flow to finish; only then is the channel id from the late reply in the record.
  pending.get();
  Call c = call("c1");
  EXPECT_EQ(c.Status, CallStatus::Ended);
  ASSERT_FALSE(c.PhoneChannelID.empty());
  // Starts at 1 to skip the originate at index 0.
  EXPECT_EQ(requestsSince(1), std::vector<std::string>{"DELETE /ari/channels/" + c.PhoneChannelID});
  // The late StasisStart of that leg starts nothing.
  size_t mark = pbx.requestCount();
  stasisStart(c.PhoneChannelID);
  EXPECT_EQ(requestsSince(mark), std::vector<std::string>{});
  EXPECT_EQ(call("c1").Status, CallStatus::Ended);
}

TEST_F(CallFlow, HangupWhileBridgeOrAIOriginatePendsStaysEnded) {
  for (const char* route : {"/ari/bridges", "/ari/channels"}) {
    SCOPED_TRACE(route);
    // The route doubles as the call's id, giving each pass its own call.
    const std::string id = route;
    pbx.clearScripts();
    initiate(id);
    const std::string phone = call(id).PhoneChannelID;
    // Set after initiate, which itself posts to /ari/channels and would otherwise be the request
    // delayed.
    pbx.scriptRoute("POST", route, Scripted{.delay = std::chrono::milliseconds(300)});
    // Done by hand because stasisStart would return only once the handler had finished, too late
    // to hang up in between.
    pbx.model().enterStasis(phone);
    const size_t before = pbx.requestCount();
    auto pending = boost::asio::co_spawn(svc.ioc(), cm.HandleStasisStart(phone, "PJSIP/1001"),
                                         boost::asio::use_future);
    // Hang up once the delayed request has reached the PBX.
    ASSERT_TRUE(testenv::waitFor([&] {
      auto all = pbx.requests();
      // Searches from before on: initiate's own POST to /ari/channels would otherwise match at
      // once in the second pass.
      return std::any_of(all.begin() + before, all.end(),
                         [&](const auto& r) { return r.method == "POST" && r.path() == route; });
    }));
    EXPECT_TRUE(svc.run(cm.HangupCall(id)));
    pending.get();
    Call c = call(id);
    EXPECT_EQ(c.Status, CallStatus::Ended);
    auto all = requestsSince(0);
    if (std::string(route) == "/ari/bridges") {
      ASSERT_FALSE(c.BridgeID.empty());
      // The bridge arrives after the hang-up, so its removal is the last request and no AI leg is
      // originated.
      EXPECT_EQ(all.back(), "DELETE /ari/bridges/" + c.BridgeID);
      EXPECT_TRUE(c.AIChannelID.empty());
    } else {
      ASSERT_FALSE(c.AIChannelID.empty());
      EXPECT_EQ(all.back(), "DELETE /ari/channels/" + c.AIChannelID);
      // The late AI channel is still entered in chanDB, although its call has already ended.
      EXPECT_EQ(cm.chanDB.count(c.AIChannelID), 1u);
    }
  }
}

}  // namespace
