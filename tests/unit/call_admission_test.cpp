// Admission in front of the flow, driven step by step against a PBX in memory with the time as a
// parameter: calls that wait are records ("queued") that start as the limits allow, end on a
// hang-up or a time-out without a PBX request, survive a restart in their order, and a repeated
// request with its Idempotency-Key gets the first answer. Also the channel ids the service
// chooses: recorded before the originate, so that events and a restart find the call.
#include "calls/call_admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "calls/call_manager.hpp"
#include "support/memory_pbx.hpp"
#include "support/test_env.hpp"

namespace call_admission_tests {

using namespace std::chrono_literals;
using Kind = CallAdmission::Answer::Kind;
using Lines = std::vector<std::string>;

class Admitted : public ::testing::Test {
 public:
  boost::asio::io_context ioc;
  testenv::LogCapture log;
  std::shared_ptr<testenv::MemoryPBX> pbx;
  std::unique_ptr<CallRegistry> registry;
  std::unique_ptr<CallManager> manager;
  std::unique_ptr<CallAdmission> admission;
  // The clocks the steps are given.
  CallAdmission::Clock::time_point now = CallAdmission::Clock::time_point(1000h);
  CallAdmission::WallClock::time_point wallNow =
      CallAdmission::WallClock::time_point(std::chrono::hours(500'000));

  Admitted() { start(testenv::testConfig()); }

  // A new PBX, registry, flow and admission with the settings set (NAME=value each).
  void start(Config cfg, std::vector<Call> restored = {}) {
    admission.reset();
    manager.reset();
    pbx = std::make_shared<testenv::MemoryPBX>(ioc.get_executor());
    pbx->takeGivenIDs = true;
    registry = std::make_unique<CallRegistry>();
    manager = std::make_unique<CallManager>(cfg, *registry, pbx, ioc.get_executor());
    admission = std::make_unique<CallAdmission>(
        cfg, *manager, ioc.get_executor(),
        CallAdmission::Clocks{[this] { return now; }, [this] { return wallNow; }});
    registry->addListener(admission.get());
    if (!restored.empty()) {
      manager->restore(std::move(restored));
      admission->restore();
    }
  }
  Config settings(const SettingTexts& values) { return testenv::testConfig(values); }

  void settle() { testenv::settle(ioc); }
  void step(boost::asio::awaitable<void> op) {
    boost::asio::co_spawn(ioc, std::move(op), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    settle();
  }
  CallAdmission::Answer post(const std::string& id, const std::string& agent = "",
                             const std::string& key = "", const std::string& digest = "") {
    auto a = admission->Place({manager->newRecord(id, "1001", agent, false, {}), key, digest});
    settle();
    return a;
  }
  void wake() {
    admission->wake();
    settle();
  }
  bool hangup(const std::string& id) {
    auto found = std::make_shared<std::optional<bool>>();
    boost::asio::co_spawn(ioc, admission->Hangup(id),
                          [found](std::exception_ptr, bool f) { *found = f; });
    settle();
    return found->value();
  }
  void event(const std::string& type, const std::string& channel) {
    step(manager->HandleEvent(ARIEvent{type, channel, "PJSIP/x", "Up"}));
  }
  Call call(const std::string& id) { return registry->GetCall(id).value(); }
  std::string status(const std::string& id) { return std::string(statusText(call(id).Status)); }
};

constexpr const char* kMaxActive = "MAX_ACTIVE_CALLS";
constexpr const char* kAgentLimits = "AGENT_LIMITS";
constexpr const char* kQueueMax = "QUEUE_MAX";
constexpr const char* kQueueTimeout = "QUEUE_TIMEOUT";
constexpr const char* kPace = "MAX_CALLS_PER_SECOND";

TEST_F(Admitted, WithoutLimitsACallStartsAsItAlwaysHas) {
  auto a = post("c1");
  EXPECT_EQ(a.kind, Kind::Started);
  EXPECT_EQ(a.body, R"({"call_id":"c1","status":"initiating"})");
  EXPECT_EQ(pbx->requests, Lines{"originate PJSIP/1001"});
  EXPECT_EQ(status("c1"), "ringing");
  EXPECT_EQ(call("c1").QueuedAt.time_since_epoch().count(), 0);
  EXPECT_EQ(call("c1").StartedAt.time_since_epoch().count(), 0);
}

// A call that waits is a record; it starts when an ending frees its place, and the time it was
// queued and started are kept.
TEST_F(Admitted, AWaitingCallStartsWhenAPlaceIsFree) {
  start(settings({{kMaxActive, "1"}}));
  ASSERT_EQ(post("c1").kind, Kind::Started);
  auto a = post("c2");
  EXPECT_EQ(a.kind, Kind::Queued);
  EXPECT_EQ(a.body, R"({"call_id":"c2","status":"queued"})");
  EXPECT_EQ(status("c2"), "queued");
  EXPECT_EQ(call("c2").QueuedAt, wallNow);
  EXPECT_EQ(pbx->requests, Lines{"originate PJSIP/1001"});
  EXPECT_EQ(admission->waiting(), 1u);

  // Nothing frees a place: looking again starts nothing.
  now += 5s;
  wallNow += 5s;
  wake();
  EXPECT_EQ(status("c2"), "queued");

  // The first call's phone is busy: c2 goes.
  event("ChannelDestroyed", "c1.phone");
  EXPECT_EQ(status("c1"), "ended");
  wake();
  EXPECT_EQ(status("c2"), "ringing");
  EXPECT_EQ(call("c2").StartedAt, wallNow);
  EXPECT_EQ(call("c2").PhoneChannelID, "c2.phone");
  EXPECT_EQ(pbx->requests, (Lines{"originate PJSIP/1001", "originate PJSIP/1001"}));
  EXPECT_EQ(admission->waiting(), 0u);
}

TEST_F(Admitted, AWaitingCallHungUpOrTimedOutEndsWithoutAPbxRequest) {
  start(settings({{kMaxActive, "1"}, {kQueueTimeout, "30s"}}));
  post("c1");
  post("c2");
  post("c3");
  const auto mark = pbx->requests.size();
  EXPECT_TRUE(hangup("c2"));
  EXPECT_EQ(status("c2"), "ended");
  EXPECT_EQ(call("c2").Reason, EndReason::ClientHangup);

  now += 30s;
  wallNow += 30s;
  wake();
  EXPECT_EQ(status("c3"), "failed");
  EXPECT_EQ(call("c3").Reason, EndReason::QueueTimeout);
  EXPECT_EQ(call("c3").EndedAt, wallNow);
  EXPECT_TRUE(log.contains("[call c3] waited 30s in the queue: failed"));
  EXPECT_EQ(pbx->since(mark), Lines{});
  // A hang-up of a call over does nothing more, and one never queued goes to the flow.
  EXPECT_TRUE(hangup("c3"));
  EXPECT_EQ(status("c3"), "failed");
  EXPECT_TRUE(hangup("c1"));
  EXPECT_EQ(pbx->since(mark), Lines{"hangupChannel c1.phone"});
  EXPECT_FALSE(hangup("nope"));
}

TEST_F(Admitted, AFullQueueRefusesAndSaysSoOnceEachWay) {
  start(settings({{kMaxActive, "1"}, {kQueueMax, "1"}, {kQueueTimeout, "90s"}}));
  post("c1");
  post("c2");
  auto refused = post("c3");
  EXPECT_EQ(refused.kind, Kind::Refused);
  EXPECT_EQ(refused.retryAfter, 90u);
  EXPECT_FALSE(registry->GetCall("c3"));
  post("c4");
  EXPECT_TRUE(hangup("c2"));
  const Lines lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[queue] full: 1 calls waiting; new calls are refused with 429"),
            1);
  EXPECT_TRUE(log.contains("[queue] no longer full: 0 calls waiting"));
  EXPECT_EQ(post("c5").kind, Kind::Queued);
}

// A call held by its agent's limit lets another agent's call pass; the pace holds both.
TEST_F(Admitted, LimitsOfAgentsAndThePaceDecideTheOrder) {
  start(settings({{kAgentLimits, "sales=1"}, {kPace, "2"}}));
  EXPECT_EQ(post("s1", "sales").kind, Kind::Started);
  EXPECT_EQ(post("s2", "sales").kind, Kind::Queued);
  EXPECT_EQ(post("v1", "vassist").kind, Kind::Started);
  EXPECT_EQ(post("v2", "vassist").kind, Kind::Queued);
  now += 1s;
  wake();
  EXPECT_EQ(status("s2"), "queued");
  EXPECT_EQ(status("v2"), "ringing");
  event("ChannelDestroyed", "s1.phone");
  wake();
  EXPECT_EQ(status("s2"), "ringing");
}

TEST_F(Admitted, ARepeatedRequestGetsTheFirstAnswer) {
  start(settings({{kMaxActive, "1"}, {kQueueMax, "1"}}));
  EXPECT_EQ(post("c1", "", "k1", "body-a").kind, Kind::Started);
  auto again = post("c1-retry", "", "k1", "body-a");
  EXPECT_EQ(again.kind, Kind::Replayed);
  EXPECT_EQ(again.status, 202u);
  EXPECT_EQ(again.body, R"({"call_id":"c1","status":"initiating"})");
  EXPECT_FALSE(registry->GetCall("c1-retry"));
  EXPECT_EQ(post("c1-other", "", "k1", "body-b").kind, Kind::OtherRequest);
  EXPECT_EQ(call("c1").IdempotencyKey, "k1");

  EXPECT_EQ(post("c2", "", "k2", "body-a").kind, Kind::Queued);
  EXPECT_EQ(post("c2-retry", "", "k2", "body-a").body, R"({"call_id":"c2","status":"queued"})");
  // A refusal makes nothing, so its key is free for the retry.
  EXPECT_EQ(post("c3", "", "k3", "body-a").kind, Kind::Refused);
  EXPECT_TRUE(hangup("c2"));
  EXPECT_EQ(post("c3", "", "k3", "body-c").kind, Kind::Queued);
  EXPECT_EQ(pbx->requests, Lines{"originate PJSIP/1001"});
}

// The waiting calls and the keys are records: after a restart the same calls wait, in the order
// they were queued, their time running on from then; the started ones still count.
TEST_F(Admitted, AfterARestartTheSameCallsWaitInTheirOrderAndGoOut) {
  const Config cfg = settings({{kMaxActive, "2"}, {kQueueTimeout, "1m"}});
  auto record = [&](const std::string& id, CallStatus s, std::chrono::seconds queuedAgo) {
    Call c = manager->newRecord(id, "1001", "", false, {});
    c.Status = s;
    c.CreatedAt = wallNow - 1min;
    if (queuedAgo.count() >= 0) c.QueuedAt = wallNow - queuedAgo;
    if (s == CallStatus::Ringing) c.PhoneChannelID = StoredText(id + ".phone");
    if (id == "q2") c.IdempotencyKey = StoredText("k-q2");
    return c;
  };
  start(cfg, {record("q3", CallStatus::Queued, 10s), record("live", CallStatus::Ringing, -1s),
              record("q1", CallStatus::Queued, 50s), record("q2", CallStatus::Queued, 30s)});
  EXPECT_EQ(status("q1"), "queued");
  EXPECT_EQ(admission->waiting(), 3u);
  wake();
  // One place is free: the oldest goes.
  EXPECT_EQ(status("q1"), "ringing");
  EXPECT_EQ(status("q2"), "queued");
  EXPECT_EQ(post("q2-retry", "", "k-q2", "").body, R"({"call_id":"q2","status":"queued"})");
  // 30 s on, q2 has waited its minute; q3 has not.
  now += 30s;
  wallNow += 30s;
  wake();
  EXPECT_EQ(status("q2"), "failed");
  EXPECT_EQ(status("q3"), "queued");
  event("ChannelDestroyed", "live.phone");
  wake();
  EXPECT_EQ(status("q3"), "ringing");
  EXPECT_EQ(pbx->originated.size(), 2u);
  EXPECT_EQ(pbx->originated[0].channelID, "q1.phone");
  EXPECT_EQ(pbx->originated[1].channelID, "q3.phone");
}

// A look-up of the live calls (after a reconnect) leaves a leg whose originate is under way to
// its reply: the PBX may not have made the channel yet.
TEST_F(Admitted, ALookUpPassesOverALegWhoseOriginateIsUnderWay) {
  pbx->hold("originate");
  post("c1");
  pbx->gone.insert("c1.phone");
  step(manager->Resynchronise());
  EXPECT_EQ(pbx->requests, Lines{"originate PJSIP/1001"});
  pbx->release();
  settle();
  EXPECT_EQ(status("c1"), "ringing");
}

// The phone's channel is recorded under its chosen id before the originate goes: what the PBX
// tells of it before the reply takes effect at once.
TEST_F(Admitted, EventsThatBeatTheOriginateReplyFindTheCallAtOnce) {
  pbx->hold("originate PJSIP/1001");
  post("c1");
  EXPECT_EQ(status("c1"), "initiating");
  EXPECT_EQ(call("c1").PhoneChannelID, "c1.phone");
  event("StasisStart", "c1.phone");
  // Bridged while the phone's originate reply is still held; the AI leg's too.
  EXPECT_EQ(pbx->requests,
            (Lines{"originate PJSIP/1001", "createBridge", "addChannelToBridge br-1 c1.phone",
                   "originate PJSIP/elab-endpoint/sip:vassist@voice-agent.local;"
                   "transport=tcp"}));
  EXPECT_EQ(pbx->originated[1].channelID, "c1.ai");
  event("StasisStart", "c1.ai");
  pbx->release();
  settle();
  EXPECT_EQ(status("c1"), "bridged");
  EXPECT_TRUE(log.contains("[call c1] originated phone 1001 -> channel c1.phone"));
  EXPECT_FALSE(log.contains("[ws] StasisStart for unknown channel c1.phone (PJSIP/x)"));
}

// A teardown while an originate waits for its reply leaves that leg to the reply: hung up then,
// unless its own going ended the call.
TEST_F(Admitted, ALegWhoseOriginateIsUnderWayIsLeftToItsReply) {
  struct Case {
    const char* name;
    std::function<void(Admitted&)> whileHeld;
    Lines afterRelease;
    EndReason reason;
  } cases[] = {
      {"hung up",
       [](Admitted& t) { EXPECT_TRUE(t.hangup("c1")); },
       {"hangupChannel c1.phone"},
       EndReason::ClientHangup},
      {"busy",
       [](Admitted& t) { t.event("ChannelDestroyed", "c1.phone"); },
       {},
       EndReason::Unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(testenv::testConfig());
    pbx->hold("originate");
    post("c1");
    c.whileHeld(*this);
    EXPECT_EQ(pbx->requests, Lines{"originate PJSIP/1001"});
    pbx->release();
    settle();
    EXPECT_EQ(pbx->since(1), c.afterRelease);
    EXPECT_EQ(status("c1"), "ended");
    EXPECT_EQ(call("c1").Reason, c.reason);
  }
}

TEST_F(Admitted, AFailedOriginateLeavesNoChannelOfTheLeg) {
  pbx->failNth(1);
  post("c1");
  EXPECT_EQ(status("c1"), "failed");
  EXPECT_TRUE(call("c1").PhoneChannelID.empty());

  start(testenv::testConfig());
  post("c2");
  pbx->failNth(3);  // createBridge, addChannelToBridge, then the AI's originate
  event("StasisStart", "c2.phone");
  EXPECT_EQ(status("c2"), "failed");
  EXPECT_TRUE(call("c2").AIChannelID.empty());
  EXPECT_EQ(pbx->since(4), (Lines{"hangupChannel c2.phone", "destroyBridge br-1"}));
}

// A call whose phone originate was under way at a stop has its channel recorded: after the
// restart it is looked up like any other leg, and its answer then bridges it.
TEST_F(Admitted, APhoneOriginateUnderWayAtAStopIsLookedUpAfterTheRestart) {
  Call c = manager->newRecord("c1", "1001", "", false, {});
  c.PhoneChannelID = StoredText("c1.phone");
  start(testenv::testConfig(), {c});
  EXPECT_EQ(status("c1"), "initiating");
  step(manager->Resynchronise());
  EXPECT_EQ(pbx->requests, Lines{"channelExists c1.phone"});
  // The PBX holds it: it rings.
  EXPECT_EQ(status("c1"), "ringing");
  event("StasisStart", "c1.phone");
  event("StasisStart", "c1.ai");
  EXPECT_EQ(status("c1"), "bridged");
}

}  // namespace call_admission_tests
