// The call flow driven step by step against a PBX in memory: each step runs until nothing is
// ready, replies can be held back and events sent before them, and the n-th request can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "calls/call_listener.hpp"
#include "calls/call_manager.hpp"
#include "common/text.hpp"
#include "support/memory_pbx.hpp"
#include "support/test_env.hpp"

namespace {

using Lines = std::vector<std::string>;
using testenv::MemoryPBX;

class CallFlow : public ::testing::Test {
  // Public, so that the steps of a table can drive the fixture.
 public:
  boost::asio::io_context ioc;
  testenv::LogCapture log;
  std::shared_ptr<MemoryPBX> pbx;
  std::unique_ptr<CallRegistry> registry;
  std::unique_ptr<CallManager> manager;
  CallFlow() { reset(); }

  // A new PBX and a new flow, for the next case of a table.
  void reset() {
    pbx = std::make_shared<MemoryPBX>(ioc.get_executor());
    flow(testenv::testConfig());
  }
  // A new flow with the settings cfg over a new registry.
  void flow(Config cfg) {
    manager.reset();
    registry = std::make_unique<CallRegistry>();
    manager = std::make_unique<CallManager>(cfg, *registry, pbx, ioc.get_executor());
  }
  CallManager& cm() { return *manager; }

  // Starts op as a task of its own and runs until nothing is ready; tells whether op ended.
  std::shared_ptr<bool> step(boost::asio::awaitable<void> op) {
    auto ended = std::make_shared<bool>(false);
    boost::asio::co_spawn(ioc, std::move(op), [ended](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      *ended = true;
    });
    testenv::settle(ioc);
    return ended;
  }
  std::shared_ptr<bool> initiate(const std::string& id, const std::string& agent = "") {
    return step(cm().InitiateCall(id, "1001", agent, false));
  }
  // What the event stream does with one event.
  std::shared_ptr<bool> event(const std::string& type, const std::string& channel) {
    return step(cm().HandleEvent(ARIEvent{type, channel, "PJSIP/x", "Up"}));
  }
  // The calls whose limit ran out by now end, each on a task of its own, run until done.
  void expireLimits(std::chrono::steady_clock::time_point now) {
    cm().expireLimits(now);
    testenv::settle(ioc);
  }
  void release() {
    pbx->release();
    testenv::settle(ioc);
  }
  bool hangup(const std::string& id) {
    auto found = std::make_shared<std::optional<bool>>();
    boost::asio::co_spawn(ioc, cm().HangupCall(id),
                          [found](std::exception_ptr, bool f) { *found = f; });
    testenv::settle(ioc);
    return found->value();
  }
  Call call(const std::string& id) { return cm().registry().GetCall(id).value(); }
  std::string status(const std::string& id) { return std::string(statusText(call(id).Status)); }
  // The log lines from the mark on.
  Lines logSince(std::size_t mark) {
    auto all = log.lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
  }
  // A call taken to "bridged": phone ch-(n), AI ch-(n+1).
  Call bridged(const std::string& id) {
    initiate(id);
    event("StasisStart", call(id).PhoneChannelID);
    event("StasisStart", call(id).AIChannelID);
    EXPECT_EQ(status(id), "bridged");
    return call(id);
  }
};

const Lines kBridging = {"originate PJSIP/1001", "createBridge", "addChannelToBridge br-1 ch-1",
                         "originate PJSIP/elab-endpoint/sip:vassist@voice-agent.local;"
                         "transport=tcp",
                         "addChannelToBridge br-1 ch-2"};

TEST_F(CallFlow, BridgesBothLegsThenEndsWhenALegGoes) {
  initiate("c1");
  EXPECT_EQ(status("c1"), "ringing");
  EXPECT_EQ(call("c1").Agent, "vassist");
  EXPECT_EQ(call("c1").PhoneChannelID, "ch-1");

  event("StasisStart", "ch-1");
  Call c = call("c1");
  EXPECT_EQ(status("c1"), "ringing");
  EXPECT_EQ(c.BridgeID, "br-1");
  EXPECT_EQ(c.AIChannelID, "ch-2");
  event("StasisStart", "ch-2");
  EXPECT_EQ(status("c1"), "bridged");
  EXPECT_EQ(pbx->requests, kBridging);
  EXPECT_EQ(log.lines(), (Lines{"[call c1] originated phone 1001 -> channel ch-1",
                                "[call c1] phone added to bridge br-1",
                                "[call c1] originated AI -> channel ch-2",
                                "[call c1] BRIDGED: phone + AI connected"}));

  // The phone hangs up: the AI leg is hung up and the bridge destroyed, the phone left alone.
  std::size_t mark = pbx->requests.size();
  event("StasisEnd", "ch-1");
  EXPECT_EQ(status("c1"), "ended");
  EXPECT_EQ(pbx->since(mark), (Lines{"hangupChannel ch-2", "destroyBridge br-1"}));
  EXPECT_TRUE(log.contains("[call c1] ending (channel ch-1 gone)"));

  // The events that follow for both legs change nothing and send nothing.
  mark = pbx->requests.size();
  event("ChannelDestroyed", "ch-1");
  event("StasisEnd", "ch-2");
  event("ChannelDestroyed", "ch-2");
  EXPECT_EQ(pbx->since(mark), Lines{});
  EXPECT_EQ(status("c1"), "ended");
}

// One originate as "<endpoint> | <caller id> | timeout <n> | auto | <name>=<value>...".
std::string originated(const MemoryPBX::Originated& o) {
  std::string out = o.endpoint + " | " + o.callerID + " | timeout " +
                    std::to_string(o.ringTimeout) + (o.autoAnswer ? " | auto" : "");
  for (const auto& [name, value] : o.variables) out += " | " + name + "=" + value;
  return out;
}

// The options shape the phone leg (caller id, ring time-out) and the AI leg (its INVITE's
// headers); the settings stand in for what a call leaves out. The record keeps what applies.
TEST_F(CallFlow, OptionsAndSettingsShapeTheLegs) {
  const std::string ai = "PJSIP/elab-endpoint/sip:vassist@voice-agent.local;transport=tcp";
  CallOptions all;
  all.RingTimeout = 45;
  all.MaxDuration = 120;
  all.CallerID = "Sales <200>";
  all.Headers = {{"X-Customer-Id", "42"}, {"X-Lang", "de-DE"}};
  struct Case {
    const char* name;
    int ringSetting, maxSetting;
    CallOptions options;
    bool autoAnswer;
    Lines want;
    int ring, max;
    std::string callerID;  // as the record keeps it
  } cases[] = {
      {"none",
       0,
       0,
       {},
       false,
       {"PJSIP/1001 | AI Agent <900> | timeout 0", ai + " | AI Agent <900> | timeout 0"},
       0,
       0,
       ""},
      {"all",
       0,
       0,
       all,
       true,
       {"PJSIP/1001 | Sales <200> | timeout 45 | auto",
        ai + " | AI Agent <900> | timeout 0 | PJSIP_HEADER(add,X-Customer-Id)=42 | "
             "PJSIP_HEADER(add,X-Lang)=de-DE"},
       45,
       120,
       "Sales <200>"},
      {"settings",
       30,
       3600,
       {},
       false,
       {"PJSIP/1001 | AI Agent <900> | timeout 30", ai + " | AI Agent <900> | timeout 0"},
       30,
       3600,
       ""},
      {"options over settings",
       30,
       3600,
       all,
       false,
       {"PJSIP/1001 | Sales <200> | timeout 45",
        ai + " | AI Agent <900> | timeout 0 | PJSIP_HEADER(add,X-Customer-Id)=42 | "
             "PJSIP_HEADER(add,X-Lang)=de-DE"},
       45,
       120,
       "Sales <200>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pbx = std::make_shared<MemoryPBX>(ioc.get_executor());
    Config cfg = testenv::testConfig();
    cfg.ringTimeoutSeconds = c.ringSetting;
    cfg.maxCallDurationSeconds = c.maxSetting;
    flow(cfg);
    step(cm().InitiateCall("c1", "1001", "", c.autoAnswer, c.options));
    event("StasisStart", "ch-1");
    event("StasisStart", "ch-2");
    EXPECT_EQ(status("c1"), "bridged");
    Lines got;
    for (const auto& o : pbx->originated) got.push_back(originated(o));
    EXPECT_EQ(got, c.want);
    const Call rec = call("c1");
    EXPECT_EQ(rec.RingTimeout, c.ring);
    EXPECT_EQ(rec.MaxDuration, c.max);
    EXPECT_EQ(rec.CallerID, c.callerID);
    EXPECT_EQ(unpackHeaders(rec.SIPHeaders), c.options.Headers);
    // None of it shows in the record's JSON form.
    std::string json;
    appendCallJSON(json, rec);
    EXPECT_EQ(json.find("Sales"), std::string::npos) << json;
    EXPECT_EQ(json.find("X-"), std::string::npos) << json;
  }
}

TEST_F(CallFlow, AgentIsDialledThroughTheTemplate) {
  initiate("c1", "sales");
  EXPECT_EQ(call("c1").Agent, "sales");
  event("StasisStart", "ch-1");
  EXPECT_EQ(pbx->requests.at(3),
            "originate PJSIP/elab-endpoint/sip:sales@voice-agent.local;transport=tcp");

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
    CallRegistry r;
    CallManager m(cfg, r, pbx, ioc.get_executor());
    EXPECT_EQ(m.resolveAIEndpoint("bob"), c.want);
  }
}

// Each failing request of the flow fails the call and tears down what exists; a leg of the
// failed call that then goes ends it, keeping the error, and asks the rest to go once more.
TEST_F(CallFlow, EachFailingRequestFailsTheCallAndTearsDownWhatExists) {
  struct Case {
    std::size_t failing;  // 1 phone originate, 2 bridge, 3 add phone, 4 AI originate, 5 add AI
    std::string line;
    Lines teardown;
  } cases[] = {
      {1, "originate phone failed: ", {}},
      {2, "create bridge failed: ", {"hangupChannel ch-1"}},
      {3, "add phone to bridge failed: ", {"hangupChannel ch-1", "destroyBridge br-1"}},
      {4, "originate AI failed: ", {"hangupChannel ch-1", "destroyBridge br-1"}},
      {5,
       "add AI to bridge failed: ",
       {"hangupChannel ch-1", "hangupChannel ch-2", "destroyBridge br-1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    reset();
    pbx->failNth(tc.failing);
    initiate("f");
    event("StasisStart", "ch-1");
    event("StasisStart", "ch-2");
    Call c = call("f");
    EXPECT_EQ(c.Status, CallStatus::Failed);
    EXPECT_EQ(c.Error, "PBX refused");
    EXPECT_TRUE(log.contains("[call f] " + tc.line + "PBX refused"));
    ASSERT_GE(pbx->requests.size(), tc.failing);
    EXPECT_EQ(pbx->since(tc.failing), tc.teardown);
    if (tc.failing == 1) continue;

    const std::size_t mark = pbx->requests.size();
    step(cm().HandleChannelGone("ch-1"));
    c = call("f");
    EXPECT_EQ(c.Status, CallStatus::Ended);
    EXPECT_EQ(c.Error, "PBX refused");
    Lines again(tc.teardown.begin() + 1, tc.teardown.end());
    EXPECT_EQ(pbx->since(mark), again);
  }
}

TEST_F(CallFlow, HangupActsByStatus) {
  EXPECT_FALSE(hangup("nobody"));

  pbx->hold("originate");
  initiate("initiating");
  std::size_t mark = pbx->requests.size();
  EXPECT_TRUE(hangup("initiating"));
  EXPECT_EQ(status("initiating"), "ended");
  EXPECT_EQ(pbx->since(mark), Lines{});
  // Its reply comes after all: the leg is recorded and hung up at once; its StasisStart starts
  // nothing.
  release();
  EXPECT_EQ(status("initiating"), "ended");
  EXPECT_EQ(pbx->since(mark), Lines{"hangupChannel ch-1"});
  event("StasisStart", "ch-1");
  EXPECT_EQ(pbx->since(mark), Lines{"hangupChannel ch-1"});

  initiate("ringing");
  mark = pbx->requests.size();
  EXPECT_TRUE(hangup("ringing"));
  EXPECT_EQ(pbx->since(mark), Lines{"hangupChannel ch-2"});

  bridged("bridged");
  mark = pbx->requests.size();
  EXPECT_TRUE(hangup("bridged"));
  EXPECT_EQ(pbx->since(mark),
            (Lines{"hangupChannel ch-3", "hangupChannel ch-4", "destroyBridge br-1"}));

  pbx->failNth(1);
  initiate("failed");
  mark = pbx->requests.size();
  for (const char* id : {"bridged", "failed", "ringing"}) EXPECT_TRUE(hangup(id));
  EXPECT_EQ(pbx->since(mark), Lines{});
  EXPECT_EQ(status("failed"), "failed");
}

// A client's hang-up while a request of the answered phone's steps waits for its reply: what
// that reply creates is removed at once and the flow goes no further.
TEST_F(CallFlow, HangupWhileAStepPendsStopsTheFlow) {
  struct Case {
    std::string held;
    Lines after;  // the requests from the held one on
  } cases[] = {
      {"createBridge", {"createBridge", "hangupChannel ch-1", "destroyBridge br-1"}},
      {"originate PJSIP/elab",
       {"originate PJSIP/elab-endpoint/sip:vassist@voice-agent.local;transport=tcp",
        "hangupChannel ch-1", "destroyBridge br-1", "hangupChannel ch-2"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.held);
    reset();
    initiate("c");
    pbx->hold(tc.held);
    event("StasisStart", "ch-1");
    const std::size_t mark = pbx->requests.size() - 1;
    EXPECT_TRUE(hangup("c"));
    release();
    EXPECT_EQ(status("c"), "ended");
    EXPECT_EQ(pbx->since(mark), tc.after);
  }
}

TEST_F(CallFlow, UnknownChannelsAreKeptQuietlyAndExpireWithALineEach) {
  const auto t0 = std::chrono::steady_clock::now();
  step(cm().HandleStasisStart("9.9", "PJSIP/9-00000001"));
  event("StasisEnd", "9.9");
  event("ChannelDestroyed", "9.9");
  EXPECT_EQ(log.lines(), Lines{"[ws] StasisStart for unknown channel 9.9 (PJSIP/9-00000001)"});
  EXPECT_TRUE(pbx->requests.empty());
  EXPECT_TRUE(cm().registry().ListCalls().empty());

  cm().expireEarlyEvents(t0 + CallManager::kEarlyEventWindow - std::chrono::seconds(1));
  EXPECT_EQ(log.lines().size(), 1u);
  cm().expireEarlyEvents(std::chrono::steady_clock::now() + CallManager::kEarlyEventWindow);
  EXPECT_EQ(logSince(1),
            (Lines{"[ws] StasisStart for unknown channel 9.9 dropped: no call "
                   "claimed it",
                   "[ws] StasisEnd for unknown channel 9.9 dropped: no call claimed it",
                   "[ws] ChannelDestroyed for unknown channel 9.9 dropped: no call "
                   "claimed it"}));
  // Nothing is left to claim: a call whose leg gets that identifier later is not touched.
  initiate("late");
  EXPECT_EQ(pbx->requests, Lines{"originate PJSIP/1001"});
}

// Events that arrive before the originate reply names their channel take effect, in arrival
// order, as soon as the reply is recorded.
TEST_F(CallFlow, EventsBeforeTheOriginateReplyTakeEffectWhenItComes) {
  struct Case {
    std::string name;
    Lines early;  // events of the phone leg ch-1 before its reply, "type"
    std::string status;
    Lines requests;
  } cases[] = {
      {"answered", {"StasisStart"}, "ringing", Lines(kBridging.begin(), kBridging.end() - 1)},
      {"refused", {"ChannelDestroyed"}, "ended", {"originate PJSIP/1001"}},
      {"answered and gone",
       {"StasisStart", "StasisEnd", "ChannelDestroyed"},
       "ended",
       {kBridging[0], kBridging[1], kBridging[2], kBridging[3], "hangupChannel ch-2",
        "destroyBridge br-1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    pbx->hold("originate PJSIP/1001");
    initiate("c");
    for (const auto& type : tc.early) event(type, "ch-1");
    EXPECT_EQ(pbx->requests, Lines{"originate PJSIP/1001"});
    EXPECT_EQ(status("c"), "initiating");
    release();
    EXPECT_EQ(status("c"), tc.status);
    EXPECT_EQ(pbx->requests, tc.requests);
    // Nothing was left to expire.
    const std::size_t lines = log.lines().size();
    cm().expireEarlyEvents(std::chrono::steady_clock::now() + CallManager::kEarlyEventWindow);
    EXPECT_EQ(log.lines().size(), lines);
  }
}

// A leg that enters the application again (a relay that delivers twice, or a leg that left and
// came back) starts nothing, whatever the call is doing: each step of the flow runs once, the
// record stays as it was, and the call goes on to its end as if the repeat had not come.
TEST_F(CallFlow, ALegEnteringAgainStartsNothingInAnyState) {
  using Drive = std::function<void(CallFlow&)>;
  const Lines teardown = {"hangupChannel ch-2", "destroyBridge br-1"};
  Lines bridgedThenHungUp = kBridging;
  bridgedThenHungUp.insert(bridgedThenHungUp.end(), teardown.begin(), teardown.end());
  Lines clientHangup = kBridging;
  for (const char* line : {"hangupChannel ch-1", "hangupChannel ch-2", "destroyBridge br-1"})
    clientHangup.push_back(line);
  struct Case {
    const char* name;
    Drive before;        // to the state in which the repeats come
    Lines repeats;       // the legs that enter again
    Drive after;         // on to the call's end, or to "bridged"
    std::string status;  // at the end
    Lines requests;      // every request of the call
  } cases[] = {
      {"phone step under way, the bridge held",
       [](CallFlow& f) {
         f.pbx->hold("createBridge");
         f.event("StasisStart", "ch-1");
       },
       {"ch-1"},
       [](CallFlow& f) {
         f.release();
         f.event("StasisStart", "ch-2");
       },
       "bridged",
       kBridging},
      {"phone in the bridge, the AI originate held",
       [](CallFlow& f) {
         f.pbx->hold("originate PJSIP/elab");
         f.event("StasisStart", "ch-1");
       },
       {"ch-1"},
       [](CallFlow& f) {
         f.release();
         f.event("StasisStart", "ch-2");
       },
       "bridged",
       kBridging},
      {"AI step under way, its add held",
       [](CallFlow& f) {
         f.event("StasisStart", "ch-1");
         f.pbx->hold("addChannelToBridge br-1 ch-2");
         f.event("StasisStart", "ch-2");
       },
       {"ch-2", "ch-1", "ch-2"},
       [](CallFlow& f) { f.release(); },
       "bridged",
       kBridging},
      {"bridged",
       [](CallFlow& f) {
         f.event("StasisStart", "ch-1");
         f.event("StasisStart", "ch-2");
       },
       {"ch-1", "ch-2"},
       [](CallFlow& f) { f.event("StasisEnd", "ch-1"); },
       "ended",
       bridgedThenHungUp},
      {"ending, the teardown held",
       [](CallFlow& f) {
         f.event("StasisStart", "ch-1");
         f.event("StasisStart", "ch-2");
         f.pbx->hold("hangupChannel");
         f.event("StasisEnd", "ch-1");
       },
       {"ch-2", "ch-1"},
       [](CallFlow& f) { f.release(); },
       "ended",
       bridgedThenHungUp},
      {"over",
       [](CallFlow& f) {
         f.event("StasisStart", "ch-1");
         f.event("StasisStart", "ch-2");
         EXPECT_TRUE(f.hangup("c"));
       },
       {"ch-1", "ch-2"},
       [](CallFlow&) {},
       "ended",
       clientHangup},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    initiate("c");
    tc.before(*this);
    const std::size_t logMark = log.lines().size();
    for (const std::string& leg : tc.repeats) event("StasisStart", leg);
    tc.after(*this);
    // A repeat that came while a step was under way waited for it, behind the call's events.
    Lines said, again;
    for (const std::string& leg : tc.repeats)
      said.push_back(cat("[call c] ", leg == "ch-1" ? "phone" : "AI", " leg ", leg,
                         " entered the application again: nothing to do"));
    for (const std::string& line : logSince(logMark))
      if (line.find("again") != std::string::npos) again.push_back(line);
    EXPECT_EQ(again, said);
    const Call c = call("c");
    EXPECT_EQ(status("c"), tc.status);
    EXPECT_EQ(c.PhoneChannelID, "ch-1");
    EXPECT_EQ(c.AIChannelID, "ch-2");
    EXPECT_EQ(c.BridgeID, "br-1");
    EXPECT_EQ(pbx->requests, tc.requests);
  }
}

// The phone's answer is handled by the task that recorded the reply, so the event stream reads
// on: the AI leg may then answer before its own originate reply, and later events of the call
// wait for the events before them.
TEST_F(CallFlow, EarlyEventsOfBothLegsAreHandledOneAtATimeInOrder) {
  pbx->hold("originate");
  auto initiated = initiate("c");
  event("StasisStart", "ch-1");
  pbx->release();
  pbx->hold("originate PJSIP/elab");
  testenv::settle(ioc);
  // The initiating task now waits for the AI leg's reply; the AI leg answers first.
  EXPECT_FALSE(*initiated);
  auto aiStart = event("StasisStart", "ch-2");
  EXPECT_TRUE(*aiStart);
  // The phone hangs up meanwhile: the stream hands that on and goes on at once.
  auto phoneEnd = event("StasisEnd", "ch-1");
  EXPECT_TRUE(*phoneEnd);
  EXPECT_EQ(pbx->requests.size(), 4u);
  release();
  EXPECT_TRUE(*initiated);
  EXPECT_EQ(status("c"), "ended");
  EXPECT_EQ(pbx->requests,
            (Lines{kBridging[0], kBridging[1], kBridging[2], kBridging[3],
                   "addChannelToBridge br-1 ch-2", "hangupChannel ch-2", "destroyBridge br-1"}));
  EXPECT_EQ(log.lines(), (Lines{"[ws] StasisStart for unknown channel ch-1 (PJSIP/x)",
                                "[call c] originated phone 1001 -> channel ch-1",
                                "[call c] phone added to bridge br-1",
                                "[ws] StasisStart for unknown channel ch-2 (PJSIP/x)",
                                "[call c] originated AI -> channel ch-2",
                                "[call c] BRIDGED: phone + AI connected",
                                "[call c] ending (channel ch-1 gone)"}));
}

// The event stream never waits for the PBX: each answered phone's steps run on a task of the
// call's own, so other calls go on while one call's request is held, and a call's later events
// wait behind its own steps only.
TEST_F(CallFlow, CallsAreHandledSideBySideEachInItsOwnOrder) {
  for (const char* id : {"a", "b", "c"}) initiate(id);  // phones ch-1, ch-2, ch-3
  pbx->hold("createBridge");
  for (const char* phone : {"ch-1", "ch-2", "ch-3"}) EXPECT_TRUE(*event("StasisStart", phone));
  // All three bridges were asked for before any reply came.
  EXPECT_EQ(std::count(pbx->requests.begin(), pbx->requests.end(), "createBridge"), 3);
  // The phone of b hangs up while its step waits: the stream hands that on and reads on.
  EXPECT_TRUE(*event("StasisEnd", "ch-2"));
  EXPECT_EQ(status("b"), "ringing");
  const std::size_t mark = pbx->requests.size();
  release();

  // Each call's requests, in the order they were sent.
  auto of = [&](const Call& c) {
    Lines out;
    for (const auto& line : pbx->since(mark))
      for (const StoredText* id : {&c.PhoneChannelID, &c.AIChannelID, &c.BridgeID})
        if (line.ends_with(" " + std::string(*id))) {
          out.push_back(line);
          break;
        }
    return out;
  };
  for (const char* id : {"a", "c"}) {
    SCOPED_TRACE(id);
    const Call c = call(id);
    EXPECT_EQ(status(id), "ringing");
    EXPECT_EQ(of(c), (Lines{"addChannelToBridge " + c.BridgeID + " " + c.PhoneChannelID}));
    EXPECT_FALSE(c.AIChannelID.empty());
  }
  // b's phone answered before it hung up: its steps ran to the end, then its ending.
  const Call b = call("b");
  EXPECT_EQ(status("b"), "ended");
  EXPECT_EQ(of(b), (Lines{"addChannelToBridge " + b.BridgeID + " ch-2",
                          "hangupChannel " + b.AIChannelID, "destroyBridge " + b.BridgeID}));
  // Each AI leg was asked for once, the three side by side.
  EXPECT_EQ(
      std::count_if(pbx->requests.begin(), pbx->requests.end(),
                    [](const std::string& l) { return l.starts_with("originate PJSIP/elab"); }),
      3);
}

// What the listeners hear: each change of a record, in order.
struct Changes : CallListener {
  std::vector<CallChange> seen;
  void callChanged(const CallChange& c) override { seen.push_back(c); }
  // The statuses of the changes that changed the status, in order.
  Lines statuses() const {
    Lines out;
    for (const auto& c : seen)
      if (c.statusChanged) out.emplace_back(statusText(c.record.Status));
    return out;
  }
};

// Every way a call ends gives its reason, and the PBX's cause for the leg that ended it.
TEST_F(CallFlow, EachEndingRecordsItsReasonAndCause) {
  using Step = std::function<void(CallFlow&)>;
  auto ev = [](std::string type, std::string channel, std::optional<int> cause = {},
               std::string state = "Up") -> Step {
    return [=](CallFlow& f) {
      f.step(f.cm().HandleEvent(ARIEvent{type, channel, "PJSIP/x", state, cause}));
    };
  };
  const Step answer = ev("StasisStart", "ch-1");
  const Step aiAnswer = ev("StasisStart", "ch-2");
  struct Case {
    std::string name;
    std::vector<Step> steps;  // after the call "c" rings on ch-1
    std::string reason;
    int cause;  // -1: none
    bool answered;
    Lines statuses;
  } cases[] = {
      {"client hangs up",
       {answer, aiAnswer, [](CallFlow& f) { f.hangup("c"); }, ev("ChannelDestroyed", "ch-1", 16)},
       "client_hangup",
       -1,
       true,
       {"initiating", "ringing", "bridged", "ended"}},
      {"phone hangs up",
       {answer, aiAnswer, ev("ChannelHangupRequest", "ch-1", 16), ev("StasisEnd", "ch-1"),
        ev("ChannelDestroyed", "ch-1", 16)},
       "phone_hangup",
       16,
       true,
       {"initiating", "ringing", "bridged", "ended"}},
      {"AI agent hangs up, its cause after the end",
       {answer, aiAnswer, ev("StasisEnd", "ch-2"), ev("ChannelDestroyed", "ch-2", 127)},
       "ai_hangup",
       127,
       true,
       {"initiating", "ringing", "bridged", "ended"}},
      {"AI agent busy",
       {answer, ev("ChannelDestroyed", "ch-2", 17)},
       "ai_hangup",
       17,
       true,
       {"initiating", "ringing", "ended"}},
      {"busy",
       {ev("ChannelDestroyed", "ch-1", 17)},
       "busy",
       17,
       false,
       {"initiating", "ringing", "ended"}},
      {"no answer", {ev("ChannelDestroyed", "ch-1", 19)}, "no_answer", 19, false, {}},
      {"no user responding", {ev("ChannelDestroyed", "ch-1", 18)}, "no_answer", 18, false, {}},
      {"rang, then cause 0",
       {ev("ChannelStateChange", "ch-1", {}, "Ringing"), ev("ChannelDestroyed", "ch-1", 0)},
       "no_answer",
       0,
       false,
       {}},
      {"cause 0 without ringing", {ev("ChannelDestroyed", "ch-1", 0)}, "unreachable", 0, false, {}},
      {"rejected", {ev("ChannelDestroyed", "ch-1", 21)}, "rejected", 21, false, {}},
      {"unallocated", {ev("ChannelDestroyed", "ch-1", 1)}, "unreachable", 1, false, {}},
      {"no cause", {ev("ChannelDestroyed", "ch-1")}, "unreachable", -1, false, {}},
      {"found gone after a reconnect",
       {answer, aiAnswer,
        [](CallFlow& f) {
          f.pbx->gone = {"ch-1"};
          f.step(f.cm().Resynchronise());
        },
        ev("ChannelDestroyed", "ch-1", 16)},
       "lost",
       -1,
       true,
       {"initiating", "ringing", "bridged", "ended"}},
      {"bridge fails, then the phone goes",
       {[](CallFlow& f) { f.pbx->failNth(1); }, answer, ev("ChannelHangupRequest", "ch-1", 16),
        ev("ChannelDestroyed", "ch-1", 16)},
       "failed",
       -1,
       true,
       {"initiating", "ringing", "failed", "ended"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    Changes changes;
    cm().registry().addListener(&changes);
    initiate("c");
    for (const Step& s : tc.steps) s(*this);
    const Call c = call("c");
    EXPECT_TRUE(c.Status == CallStatus::Ended);
    EXPECT_EQ(endReasonText(c.Reason), tc.reason);
    EXPECT_EQ(c.HangupCause, tc.cause);
    EXPECT_EQ(c.AnsweredAt.time_since_epoch().count() != 0, tc.answered);
    EXPECT_GE(c.EndedAt, c.CreatedAt);
    if (tc.answered) {
      EXPECT_GE(c.EndedAt, c.AnsweredAt);
    }
    const Lines unanswered{"initiating", "ringing", "ended"};
    EXPECT_EQ(changes.statuses(), tc.statuses.empty() ? unanswered : tc.statuses);
    // The listener's last copy is the record as it stands.
    std::string heard, now;
    appendCallJSON(heard, changes.seen.back().record);
    appendCallJSON(now, c);
    EXPECT_EQ(heard, now);
  }
}

// A call with a longest length is ended as a client's hang-up would end it once that runs out
// from the phone's answer, whatever stage it is at; a call that ended otherwise is left alone.
TEST_F(CallFlow, LimitEndsTheCallOnceAtItsTime) {
  using Step = std::function<void(CallFlow&)>;
  const Step answer = [](CallFlow& f) { f.event("StasisStart", "ch-1"); };
  const Step aiAnswer = [](CallFlow& f) { f.event("StasisStart", "ch-2"); };
  struct Case {
    std::string name;
    std::vector<Step> before;  // after the call "c" rings on ch-1 with a limit of 60 s
    std::vector<Step> after;   // once the limit ran out
    std::string reason;
    Lines requests;  // from the limit on
  } cases[] = {
      {"bridged",
       {answer, aiAnswer},
       {},
       "max_duration",
       {"hangupChannel ch-1", "hangupChannel ch-2", "destroyBridge br-1"}},
      {"AI leg ringing",
       {answer},
       {aiAnswer},
       "max_duration",
       {"hangupChannel ch-1", "hangupChannel ch-2", "destroyBridge br-1"}},
      {"AI leg's originate pending",
       {[](CallFlow& f) { f.pbx->hold("originate PJSIP/elab"); }, answer},
       {[](CallFlow& f) { f.release(); }},
       "max_duration",
       {"hangupChannel ch-1", "destroyBridge br-1", "hangupChannel ch-2"}},
      {"client hung up first",
       {answer, aiAnswer, [](CallFlow& f) { f.hangup("c"); }},
       {},
       "client_hangup",
       {}},
      {"phone hung up first",
       {answer, aiAnswer, [](CallFlow& f) { f.event("StasisEnd", "ch-1"); }},
       {[](CallFlow& f) { f.event("ChannelDestroyed", "ch-1"); }},
       "phone_hangup",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    Changes changes;
    cm().registry().addListener(&changes);
    CallOptions limited;
    limited.MaxDuration = 60;
    step(cm().InitiateCall("c", "1001", "", false, limited));
    const auto start = std::chrono::steady_clock::now();
    for (const Step& s : tc.before) s(*this);
    // Not yet.
    expireLimits(start + std::chrono::seconds(59));
    if (tc.reason == "max_duration") {
      EXPECT_NE(status("c"), "ended");
    }
    const std::size_t mark = pbx->requests.size();
    const std::size_t logMark = log.lines().size();
    expireLimits(std::chrono::steady_clock::now() + std::chrono::seconds(61));
    for (const Step& s : tc.after) s(*this);
    // Once only: nothing is left to expire.
    expireLimits(std::chrono::steady_clock::now() + std::chrono::hours(48));
    const Call c = call("c");
    EXPECT_EQ(c.Status, CallStatus::Ended);
    EXPECT_EQ(endReasonText(c.Reason), tc.reason);
    EXPECT_EQ(pbx->since(mark), tc.requests);
    const Lines said = logSince(logMark);
    EXPECT_EQ(std::count(said.begin(), said.end(), "[call c] max duration 60s reached: hanging up"),
              tc.reason == "max_duration" ? 1 : 0);
    const Lines statuses = changes.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "ended"), 1);
  }

  // Without a limit nothing is kept for the call.
  reset();
  bridged("free");
  const std::size_t mark = pbx->requests.size();
  expireLimits(std::chrono::steady_clock::now() + std::chrono::hours(48));
  EXPECT_EQ(status("free"), "bridged");
  EXPECT_EQ(pbx->since(mark), Lines{});
}

// A limit outlives neither its record nor a restart: a call taken up again keeps the time left
// from its answer, and a record removed before its limit comes due is passed by.
TEST_F(CallFlow, LimitsFollowRecordsTakenUpAgainOrRemoved) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  const auto steadyNow = std::chrono::steady_clock::now();
  Call r;
  r.ID = StoredText("back");
  r.Extension = StoredText("1001");
  r.Agent = StoredText("vassist");
  r.Status = CallStatus::Bridged;
  r.PhoneChannelID = StoredText("p-1");
  r.AIChannelID = StoredText("a-1");
  r.BridgeID = StoredText("b-1");
  r.CreatedAt = now - 40s;
  r.AnsweredAt = now - 30s;
  r.MaxDuration = 60;
  cm().restore({r});
  expireLimits(steadyNow + 25s);
  EXPECT_EQ(status("back"), "bridged");
  expireLimits(steadyNow + 35s);
  EXPECT_EQ(endReasonText(call("back").Reason), "max_duration");
  EXPECT_EQ(pbx->requests, (Lines{"hangupChannel p-1", "hangupChannel a-1", "destroyBridge b-1"}));

  CallOptions limited;
  limited.MaxDuration = 60;
  step(cm().InitiateCall("gone", "1001", "", false, limited));
  const std::string phone = call("gone").PhoneChannelID;
  event("StasisStart", phone);
  EXPECT_TRUE(hangup("gone"));
  EXPECT_EQ(cm().registry().removeEndedBefore(std::chrono::system_clock::now() + 1h, 100), 2u);
  const std::size_t mark = pbx->requests.size();
  expireLimits(std::chrono::steady_clock::now() + 61s);
  EXPECT_FALSE(cm().registry().GetCall("gone"));
  EXPECT_EQ(pbx->since(mark), Lines{});
}

TEST_F(CallFlow, LegsFoundGoneAfterReconnectingEndTheirCalls) {
  bridged("gone");     // ch-1, ch-2
  bridged("kept");     // ch-3, ch-4
  bridged("unknown");  // ch-5, ch-6
  pbx->failNth(1);
  initiate("failed");   // over already: not looked up
  initiate("hung-up");  // ch-7
  EXPECT_TRUE(hangup("hung-up"));
  pbx->gone = {"ch-2", "ch-7"};
  pbx->lookupFails = {"ch-5"};
  const std::size_t mark = pbx->requests.size();
  const std::size_t logMark = log.lines().size();

  step(cm().Resynchronise());
  auto sent = pbx->since(mark);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (Lines{"channelExists ch-1", "channelExists ch-2", "channelExists ch-3",
                         "channelExists ch-4", "channelExists ch-5", "channelExists ch-6",
                         "destroyBridge br-1", "hangupChannel ch-1"}));
  EXPECT_EQ(status("gone"), "ended");
  EXPECT_EQ(status("kept"), "bridged");
  EXPECT_EQ(status("unknown"), "bridged");
  EXPECT_EQ(status("failed"), "failed");
  auto lines = logSince(logMark);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"[call gone] channel ch-2 found gone after reconnecting",
                          "[call gone] ending (channel ch-2 gone)",
                          "[call unknown] looking up channel ch-5 after reconnecting failed: "
                          "lookup refused"}));
}

// The agent's transfer as the PBX reports it: the channel that takes the AI leg's place
// (StasisStart with replace_channel), the PBX's report (BridgeBlindTransfer) and the AI leg's
// leaving (StasisEnd, no ChannelDestroyed).
ARIEvent replacing(const std::string& local, const std::string& agent, std::string state = "Down") {
  ARIEvent e{"StasisStart", local, "Local/2001@default-00000001;1", std::move(state)};
  e.replaceChannelID = agent;
  e.replaceChannelName = "PJSIP/elab-endpoint-00000002";
  return e;
}
ARIEvent blindTransfer(const std::string& agent, const std::string& local,
                       std::string result = "Success") {
  ARIEvent e{"BridgeBlindTransfer", agent, "PJSIP/elab-endpoint-00000002", "Up"};
  e.replaceChannelID = local;
  e.replaceChannelName = "Local/2001@default-00000001;1";
  e.exten = "2001";
  e.result = std::move(result);
  e.bridgeID = "br-1";
  return e;
}
ARIEvent plain(std::string type, std::string channel, std::optional<int> cause = {},
               std::string state = "Up") {
  return ARIEvent{std::move(type), std::move(channel), "PJSIP/x", std::move(state), cause};
}

// A transfer to extension, the rest as the settings have it.
TransferOptions to(const std::string& extension) {
  TransferOptions o;
  o.Extension = extension;
  return o;
}

// The record's transfer in short: "<by> <target> <channel> answered|- <result>".
std::string transferOf(const Call& c) {
  const CallTransfer& t = c.Transfer;
  return cat(transferByText(t.By), " ", t.Target, " ", t.ChannelID, " ",
             t.AnsweredAt.time_since_epoch().count() ? "answered" : "-", " ",
             t.Result == TransferResult::None ? "-" : transferResultText(t.Result));
}

// In whatever order its three events come, the agent's transfer keeps the call: the phone is
// never touched, the AI leg is hung up once the new channel is in the bridge (unless it left
// before), and the call then ends with the phone or with the human, torn down as usual.
TEST_F(CallFlow, AgentTransferInEveryOrderThenThePhoneOrTheHumanGoes) {
  const ARIEvent start = replacing("loc-1", "ch-2"), report = blindTransfer("ch-2", "loc-1"),
                 left = plain("StasisEnd", "ch-2");
  struct Ending {
    const char* name;
    std::vector<ARIEvent> events;
    std::string reason, transfer;
    Lines requests;
  } endings[] = {
      {"the phone hangs up",
       {plain("ChannelStateChange", "loc-1", {}, "Up"), plain("ChannelHangupRequest", "ch-1", 16),
        plain("StasisEnd", "ch-1")},
       "phone_hangup",
       "agent 2001 loc-1 answered answered",
       {"hangupChannel loc-1", "destroyBridge br-1"}},
      {"the human hangs up",
       {plain("ChannelStateChange", "loc-1", {}, "Ringing"),
        plain("ChannelStateChange", "loc-1", {}, "Up"), plain("ChannelHangupRequest", "loc-1", 16),
        plain("StasisEnd", "loc-1")},
       "transfer_hangup",
       "agent 2001 loc-1 answered answered",
       {"hangupChannel ch-1", "destroyBridge br-1"}},
      {"the human is busy",
       {plain("ChannelHangupRequest", "loc-1", 17), plain("StasisEnd", "loc-1")},
       "transfer_failed",
       "agent 2001 loc-1 - busy",
       {"hangupChannel ch-1", "destroyBridge br-1"}},
  };
  std::vector<ARIEvent> order = {start, report, left};
  auto key = [](const ARIEvent& e) { return e.type; };
  std::sort(order.begin(), order.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
  do {
    for (const Ending& ending : endings) {
      std::string name;
      for (const ARIEvent& e : order) name += e.type + " ";
      SCOPED_TRACE(name + "then " + ending.name);
      reset();
      bridged("c");
      const std::size_t mark = pbx->requests.size();
      auto at = [&](const std::string& type) {
        return std::find_if(order.begin(), order.end(), [&](auto& e) { return e.type == type; });
      };
      const bool agentLeftFirst = at("StasisEnd") < at("BridgeBlindTransfer");
      for (const ARIEvent& e : order) step(cm().HandleEvent(e));
      EXPECT_EQ(status("c"), "transferred");
      EXPECT_EQ(transferOf(call("c")), "agent 2001 loc-1 - -");
      // The AI leg is hung up by the service only when it was still there at the report.
      EXPECT_EQ(pbx->since(mark), agentLeftFirst ? Lines{} : Lines{"hangupChannel ch-2"});
      const std::size_t ended = pbx->requests.size();
      for (const ARIEvent& e : ending.events) step(cm().HandleEvent(e));
      EXPECT_EQ(status("c"), "ended");
      EXPECT_EQ(endReasonText(call("c").Reason), ending.reason);
      EXPECT_EQ(transferOf(call("c")), ending.transfer);
      EXPECT_EQ(pbx->since(ended), ending.requests);
      // What the PBX then reports of the legs changes nothing.
      const std::size_t after = pbx->requests.size();
      step(cm().HandleEvent(plain("ChannelDestroyed", "ch-1", 16)));
      step(cm().HandleEvent(plain("StasisEnd", "loc-1")));
      EXPECT_EQ(pbx->since(after), Lines{});
    }
  } while (std::next_permutation(order.begin(), order.end(),
                                 [&](auto& a, auto& b) { return key(a) < key(b); }));
}

// The agent's transfer when it is not one: refused by the PBX, repeated, after the call ended,
// or no transfer at all after the AI leg left (the call ends as the agent's hang-up once the
// window has passed, its leg hung up in case it is still up).
TEST_F(CallFlow, AgentTransferRefusedRepeatedLateOrNeverComing) {
  bridged("c");
  std::size_t mark = pbx->requests.size();
  step(cm().HandleEvent(blindTransfer("ch-2", "", "Invalid")));
  EXPECT_EQ(status("c"), "bridged");
  EXPECT_TRUE(log.contains("[call c] the agent's transfer to 2001 failed: Invalid"));
  step(cm().HandleEvent(replacing("loc-1", "ch-2", "Up")));
  step(cm().HandleEvent(replacing("loc-1", "ch-2", "Up")));
  EXPECT_EQ(status("c"), "transferred");
  // Answered already when it entered; its target from the report, when that comes.
  EXPECT_EQ(transferOf(call("c")), "agent Local/2001@default-00000001;1 loc-1 answered answered");
  EXPECT_TRUE(
      log.contains("[call c] transfer leg loc-1 entered the application again: nothing to do"));
  step(cm().HandleEvent(blindTransfer("ch-2", "loc-1")));
  step(cm().HandleEvent(blindTransfer("ch-2", "loc-1")));
  EXPECT_EQ(transferOf(call("c")), "agent 2001 loc-1 answered answered");
  EXPECT_EQ(pbx->since(mark), Lines{"hangupChannel ch-2"});
  // A client's transfer of a transferred call is refused.
  EXPECT_EQ(cm().TransferCall("c", to("3001"), "tr-1"), CallManager::TransferStart::NotBridged);

  // A channel in the AI leg's place after the call ended is hung up.
  reset();
  bridged("over");
  EXPECT_TRUE(hangup("over"));
  mark = pbx->requests.size();
  step(cm().HandleEvent(replacing("loc-9", "ch-2")));
  EXPECT_EQ(pbx->since(mark), Lines{"hangupChannel loc-9"});
  EXPECT_EQ(call("over").Transfer.By, TransferBy::None);

  // The AI leg leaves and nothing follows: the call ends when the window has passed.
  reset();
  bridged("alone");
  mark = pbx->requests.size();
  step(cm().HandleEvent(plain("StasisEnd", "ch-2")));
  step(cm().HandleEvent(plain("StasisEnd", "ch-2")));
  EXPECT_EQ(pbx->since(mark), Lines{});
  cm().expireDepartures(std::chrono::steady_clock::now() + CallManager::kTransferWindow / 2);
  testenv::settle(ioc);
  EXPECT_EQ(status("alone"), "bridged");
  cm().expireDepartures(std::chrono::steady_clock::now() + CallManager::kTransferWindow * 2);
  testenv::settle(ioc);
  EXPECT_EQ(status("alone"), "ended");
  EXPECT_EQ(endReasonText(call("alone").Reason), "ai_hangup");
  EXPECT_EQ(pbx->since(mark),
            (Lines{"hangupChannel ch-1", "hangupChannel ch-2", "destroyBridge br-1"}));
}

// The client's transfer: what the call becomes and what the PBX is asked, for each way it goes.
TEST_F(CallFlow, ClientTransferAnsweredFailedOrCutShort) {
  using Step = std::function<void(CallFlow&)>;
  auto ev = [](ARIEvent e) -> Step { return [e](CallFlow& f) { f.step(f.cm().HandleEvent(e)); }; };
  const Step answered = ev(plain("StasisStart", "tr-1"));
  const Step agentLeaves = [](CallFlow& f) {
    f.step(f.cm().HandleEvent(plain("StasisEnd", "ch-2")));
    f.step(f.cm().HandleEvent(plain("ChannelDestroyed", "ch-2", 16)));
  };
  struct Case {
    const char* name;
    bool hangupOnFail;
    std::vector<Step> before;  // before the transfer is asked for
    std::vector<Step> steps;
    std::string status, reason, transfer;
    Lines requests;  // after the transfer's originate
  } cases[] = {
      {"answered, then the human hangs up",
       false,
       {},
       {answered, agentLeaves, ev(plain("StasisEnd", "tr-1"))},
       "ended",
       "transfer_hangup",
       "client 2001 tr-1 answered answered",
       {"addChannelToBridge br-1 tr-1", "hangupChannel ch-2", "hangupChannel ch-1",
        "destroyBridge br-1"}},
      {"answered, then the phone hangs up",
       false,
       {},
       {answered, ev(plain("StasisEnd", "ch-1"))},
       "ended",
       "phone_hangup",
       "client 2001 tr-1 answered answered",
       {"addChannelToBridge br-1 tr-1", "hangupChannel ch-2", "hangupChannel tr-1",
        "destroyBridge br-1"}},
      {"busy: back to the agent",
       false,
       {},
       {ev(plain("ChannelDestroyed", "tr-1", 17))},
       "bridged",
       "",
       "client 2001 tr-1 - busy",
       {}},
      {"unanswered: back to the agent",
       false,
       {},
       {ev(plain("ChannelHangupRequest", "tr-1", 19)), ev(plain("ChannelDestroyed", "tr-1"))},
       "bridged",
       "",
       "client 2001 tr-1 - no_answer",
       {}},
      {"busy with on_fail hangup",
       true,
       {},
       {ev(plain("ChannelDestroyed", "tr-1", 17))},
       "ended",
       "transfer_failed",
       "client 2001 tr-1 - busy",
       {"hangupChannel ch-1", "hangupChannel ch-2", "destroyBridge br-1"}},
      {"its originate fails",
       false,
       {[](CallFlow& f) { f.pbx->failNth(1); }},
       {},
       "bridged",
       "",
       "client 2001 tr-1 - failed",
       {}},
      {"adding it to the bridge fails",
       false,
       {},
       {[](CallFlow& f) { f.pbx->failNth(1); }, answered},
       "bridged",
       "",
       "client 2001 tr-1 answered failed",
       {"addChannelToBridge br-1 tr-1", "hangupChannel tr-1"}},
      {"DELETE while it rings",
       false,
       {},
       {[](CallFlow& f) { EXPECT_TRUE(f.hangup("c")); }},
       "ended",
       "client_hangup",
       "client 2001 tr-1 - -",
       {"hangupChannel ch-1", "hangupChannel ch-2", "hangupChannel tr-1", "destroyBridge br-1"}},
      {"the agent leaves while it rings, then it answers",
       false,
       {},
       {agentLeaves, answered},
       "transferred",
       "",
       "client 2001 tr-1 answered answered",
       {"addChannelToBridge br-1 tr-1"}},
      {"the agent leaves while it rings, then it is busy",
       false,
       {},
       {agentLeaves, ev(plain("ChannelDestroyed", "tr-1", 17))},
       "ended",
       "transfer_failed",
       "client 2001 tr-1 - busy",
       {"hangupChannel ch-1", "destroyBridge br-1"}},
      {"the phone leaves while it rings",
       false,
       {},
       {ev(plain("StasisEnd", "ch-1"))},
       "ended",
       "phone_hangup",
       "client 2001 tr-1 - -",
       {"hangupChannel ch-2", "hangupChannel tr-1", "destroyBridge br-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    bridged("c");
    for (const Step& s : c.before) s(*this);
    const std::size_t mark = pbx->requests.size();
    TransferOptions o = to("2001");
    o.RingTimeout = 20;
    o.HangupOnFail = c.hangupOnFail;
    EXPECT_EQ(cm().TransferCall("c", o, "tr-1"), CallManager::TransferStart::Started);
    EXPECT_EQ(status("c"), "transferring");
    testenv::settle(ioc);
    ASSERT_EQ(pbx->since(mark), Lines{"originate PJSIP/2001"});
    EXPECT_EQ(pbx->originated.back().channelID, "tr-1");
    EXPECT_EQ(pbx->originated.back().ringTimeout, 20);
    EXPECT_EQ(pbx->originated.back().callerID, "AI Agent <900>");
    for (const Step& s : c.steps) s(*this);
    EXPECT_EQ(status("c"), c.status);
    EXPECT_EQ(endReasonText(call("c").Reason), c.reason);
    EXPECT_EQ(transferOf(call("c")), c.transfer);
    EXPECT_EQ(pbx->since(mark + 1), c.requests);
  }
}

// Only a bridged call is transferred, once at a time; a failed transfer leaves it free for
// another, whose leg is a new one, and the old leg's last events change nothing. A hang-up while
// the originate is under way leaves that leg to be hung up when its reply comes.
TEST_F(CallFlow, ClientTransferIsOneAtATimeOfABridgedCall) {
  using TS = CallManager::TransferStart;
  EXPECT_EQ(cm().TransferCall("nobody", to("2001"), "tr-0"), TS::NotFound);
  pbx->hold("originate");
  initiate("ringing");
  pbx->release();
  testenv::settle(ioc);
  EXPECT_EQ(cm().TransferCall("ringing", to("2001"), "tr-0"), TS::NotBridged);
  EXPECT_EQ(call("ringing").Transfer.By, TransferBy::None);

  reset();
  bridged("c");
  EXPECT_EQ(cm().TransferCall("c", to("2001"), "tr-1"), TS::Started);
  EXPECT_EQ(cm().TransferCall("c", to("2002"), "tr-2"), TS::NotBridged);
  testenv::settle(ioc);
  step(cm().HandleEvent(plain("ChannelDestroyed", "tr-1", 17)));
  EXPECT_EQ(status("c"), "bridged");
  EXPECT_TRUE(log.contains("[call c] transfer to 2001 failed (busy): back to the agent"));
  EXPECT_EQ(cm().TransferCall("c", to("2002"), "tr-2"), TS::Started);
  testenv::settle(ioc);
  step(cm().HandleEvent(plain("StasisEnd", "tr-1")));
  EXPECT_EQ(status("c"), "transferring");
  EXPECT_EQ(transferOf(call("c")), "client 2002 tr-2 - -");
  step(cm().HandleEvent(plain("StasisStart", "tr-2")));
  step(cm().HandleEvent(plain("StasisStart", "tr-2")));
  EXPECT_EQ(status("c"), "transferred");
  EXPECT_TRUE(
      log.contains("[call c] transfer leg tr-2 entered the application again: nothing to do"));
  EXPECT_EQ(std::count(pbx->requests.begin(), pbx->requests.end(), "addChannelToBridge br-1 tr-2"),
            1);

  reset();
  bridged("held");
  pbx->hold("originate");
  EXPECT_EQ(cm().TransferCall("held", to("2001"), "tr-1"), TS::Started);
  testenv::settle(ioc);
  const std::size_t mark = pbx->requests.size();
  EXPECT_TRUE(hangup("held"));
  EXPECT_EQ(pbx->since(mark),
            (Lines{"hangupChannel ch-1", "hangupChannel ch-2", "destroyBridge br-1"}));
  release();
  EXPECT_EQ(pbx->since(mark + 3), Lines{"hangupChannel tr-1"});
}

// A call taken up again after a restart goes on in the transfer state it was kept in.
TEST_F(CallFlow, TransfersGoOnAfterARestart) {
  auto record = [](CallStatus status, TransferBy by, bool answered) {
    Call r;
    r.ID = StoredText("back");
    r.Extension = StoredText("1001");
    r.Agent = StoredText("vassist");
    r.Status = status;
    r.PhoneChannelID = StoredText("p-1");
    r.AIChannelID = StoredText("a-1");
    r.BridgeID = StoredText("b-1");
    r.CreatedAt = std::chrono::system_clock::now();
    r.AnsweredAt = r.CreatedAt;
    r.Transfer.By = by;
    r.Transfer.Target = StoredText("2001");
    r.Transfer.ChannelID = StoredText("t-1");
    r.Transfer.StartedAt = r.CreatedAt;
    r.Transfer.AgentLeft = status == CallStatus::Transferred;
    if (answered) {
      r.Transfer.AnsweredAt = r.CreatedAt;
      r.Transfer.Result = TransferResult::Answered;
    }
    return r;
  };
  struct Case {
    const char* name;
    Call kept;
    std::vector<ARIEvent> events;
    std::string status, reason, transfer;
    Lines requests;
  } cases[] = {
      {"ringing, then answered",
       record(CallStatus::Transferring, TransferBy::Client, false),
       {plain("StasisStart", "t-1")},
       "transferred",
       "",
       "client 2001 t-1 answered answered",
       {"addChannelToBridge b-1 t-1", "hangupChannel a-1"}},
      {"ringing, then busy",
       record(CallStatus::Transferring, TransferBy::Client, false),
       {plain("ChannelDestroyed", "t-1", 17)},
       "bridged",
       "",
       "client 2001 t-1 - busy",
       {}},
      {"the client's transfer answered, then the phone hangs up",
       record(CallStatus::Transferred, TransferBy::Client, true),
       {plain("StasisEnd", "a-1"), plain("StasisEnd", "p-1")},
       "ended",
       "phone_hangup",
       "client 2001 t-1 answered answered",
       {"hangupChannel t-1", "destroyBridge b-1"}},
      {"the agent's transfer, then the human hangs up",
       record(CallStatus::Transferred, TransferBy::Agent, true),
       {plain("StasisEnd", "t-1")},
       "ended",
       "transfer_hangup",
       "agent 2001 t-1 answered answered",
       {"hangupChannel p-1", "destroyBridge b-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    cm().restore({c.kept});
    for (const ARIEvent& e : c.events) step(cm().HandleEvent(e));
    EXPECT_EQ(status("back"), c.status);
    EXPECT_EQ(endReasonText(call("back").Reason), c.reason);
    EXPECT_EQ(transferOf(call("back")), c.transfer);
    EXPECT_EQ(pbx->requests, c.requests);
  }
  // Its transfer leg is looked up after a reconnect like the others.
  reset();
  cm().restore({record(CallStatus::Transferring, TransferBy::Client, false)});
  pbx->gone = {"t-1"};
  step(cm().Resynchronise());
  EXPECT_EQ(status("back"), "bridged");
  EXPECT_EQ(transferOf(call("back")), "client 2001 t-1 - failed");
}

}  // namespace
