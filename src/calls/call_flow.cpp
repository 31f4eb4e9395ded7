// The call flow: moves each call through its states in answer to API requests and PBX events.
//
// Once a call is over ("ended" or "failed") no further step of the flow is taken for it, and
// what the PBX creates for it afterwards is recorded as usual and then hung up or destroyed at
// once. "failed" still gives way to "ended" when a leg goes, and "ended" is final. A call is
// counted as ended once, by what first made it over.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <tuple>

#include "calls/call_manager.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace {

// Whether the call's transfer rings or has joined: its leg is then one of the call's.
bool transferUnderWay(const Call& c) {
  return c.Status == CallStatus::Transferring || c.Status == CallStatus::Transferred;
}

// What a teardown needs of a record, copied under the lock: the legs still in the call, in the
// order of their roles, and its bridge.
struct Legs {
  std::vector<std::string> channels;
  std::string bridge;
};

// The legs in the call that exist on the PBX as far as the call knows: the phone, the agent's
// unless it has left, the transfer's while the transfer is under way. A leg whose originate has
// not been answered yet is left to that answer. Taken before the call is made over.
Legs legsOf(const Call& c) {
  Legs out;
  for (LegRole role : kLegRoles) {
    const StoredText& channel = legOf(c, role);
    if (channel.empty()) continue;
    if (role == LegRole::Phone && c.PhoneOriginating) continue;
    if (role == LegRole::Agent && (c.AIOriginating || c.Transfer.AgentLeft)) continue;
    if (role == LegRole::Transfer && (!transferUnderWay(c) || c.Transfer.Pending)) continue;
    out.channels.emplace_back(channel);
  }
  out.bridge = c.BridgeID;
  return out;
}

// Makes the call over now, with status to for why, and gives the legs it had just before.
Legs endCall(Call& c, CallStatus to, EndReason why, std::int16_t cause = Call::kNoCause) {
  Legs legs = legsOf(c);
  finish(c, to, why, cause, std::chrono::system_clock::now());
  return legs;
}

// Hangs up the legs but the one already gone, then destroys the bridge.
boost::asio::awaitable<void> teardown(pbx::PBX& pbx, Legs legs, std::string_view gone = {}) {
  for (const std::string& channel : legs.channels)
    if (channel != gone) co_await pbx.hangupChannel(channel);
  if (!legs.bridge.empty()) co_await pbx.destroyBridge(legs.bridge);
}

// Why a transfer leg that never answered went, by its cause, in the words of the phone's.
TransferResult unansweredTransfer(std::int16_t cause) {
  switch (unansweredReason(cause < 0 ? std::nullopt : std::optional<int>(cause), false)) {
    case EndReason::Busy:
      return TransferResult::Busy;
    case EndReason::NoAnswer:
      return TransferResult::NoAnswer;
    case EndReason::Rejected:
      return TransferResult::Rejected;
    default:
      return TransferResult::Unreachable;
  }
}

}  // namespace

CallManager::CallManager(Config c, CallRegistry& registry, std::shared_ptr<pbx::PBX> pbx,
                         boost::asio::any_io_executor ex)
    : cfg(std::move(c)),
      registry_(registry),
      pbx_(std::move(pbx)),
      ex_(std::move(ex)),
      deadlines_(
          ex_, [this] { return nextDeadline(); },
          [this](DeadlineTimer::Clock::time_point now) {
            expireEarlyEvents(now);
            expireLimits(now);
            expireDepartures(now);
          }) {}

void CallManager::restore(std::vector<Call> records) {
  const std::vector<const Call*> live = registry_.restore(std::move(records));
  const auto now = std::chrono::system_clock::now();
  const auto steadyNow = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (const Call* call : live) {
    // An answered call's limit runs on from its answer.
    if (call->MaxDuration == 0 || call->AnsweredAt.time_since_epoch().count() == 0) continue;
    const auto left = call->AnsweredAt + std::chrono::seconds(call->MaxDuration) - now;
    limits_.arm({steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
                 call->ID, call->AnsweredAt});
  }
}

bool CallManager::live(const Call& call) const {
  return registry_.read(call, [](const Call& c) { return !over(c.Status); });
}

namespace {

// Whether channel is the leg whose loss ended the call.
bool endedBy(const Call& c, std::string_view channel) {
  switch (c.Reason) {
    case EndReason::PhoneHangup:
    case EndReason::Busy:
    case EndReason::NoAnswer:
    case EndReason::Rejected:
    case EndReason::Unreachable:
      return channel == c.PhoneChannelID;
    case EndReason::AIHangup:
      return channel == c.AIChannelID;
    case EndReason::TransferHangup:
    case EndReason::TransferFailed:
      return channel == c.Transfer.ChannelID;
    default:
      return false;
  }
}

std::int16_t asCause(std::optional<int> cause) {
  return cause ? static_cast<std::int16_t>(*cause) : Call::kNoCause;
}

// Keeps a cause the PBX reported for a leg of c, and fills in the record's cause when that leg
// ended the call. Whether the listeners need to hear of it: the cause of an ending does, a leg's
// own cause only decides the end reason later.
bool noteCause(Call& c, std::string_view channel, int reported) {
  const std::int16_t cause = asCause(reported);
  if (channel == c.PhoneChannelID) c.PhoneCause = cause;
  if (channel == c.AIChannelID) c.AICause = cause;
  if (channel == c.Transfer.ChannelID) c.Transfer.Cause = cause;
  if (!over(c.Status) || c.HangupCause != Call::kNoCause || !endedBy(c, channel)) return false;
  c.HangupCause = cause;
  return true;
}

// The originate of a leg whose channel was recorded before it was sent failed: the PBX made no
// channel of it.
void originateFailed(StoredText& leg, bool& originating, std::string_view chosen) {
  originating = false;
  if (leg.view() == chosen) leg = StoredText();
}

// The originate's reply names the leg's channel: the one chosen, unless the PBX gave it another
// identifier. Whether that channel must be hung up: the call is over meanwhile, and not by the
// channel's own going.
bool originateAnswered(Call& c, StoredText& leg, bool& originating, const std::string& named) {
  originating = false;
  if (leg.view() != named) leg = StoredText(named);
  return over(c.Status) && !endedBy(c, named);
}

void logEnteredAgain(std::string_view id, std::string_view role, std::string_view channel) {
  logLine(cat("[call ", id, "] ", role, " leg ", channel,
              " entered the application again: nothing to do"));
}

}  // namespace

void CallManager::noteChannel(const ARIEvent& e) {
  const Call* call = registry_.findByChannel(e.channelID);
  if (!call) return;
  registry_.update(*call, [&](Call& c) {
    if (e.type == "ChannelStateChange") {
      // The agent's transfer leg follows its target: Up is the human's answer.
      CallTransfer& t = c.Transfer;
      if (e.channelID == t.ChannelID && t.By == TransferBy::Agent) {
        if (e.channelState != "Up" || t.AnsweredAt.time_since_epoch().count() != 0 ||
            over(c.Status))
          return false;
        t.AnsweredAt = std::chrono::system_clock::now();
        t.Result = TransferResult::Answered;
        return true;
      }
      if (e.channelState != "Ringing" || e.channelID != c.PhoneChannelID || c.Rang) return false;
      c.Rang = true;
      return true;
    }
    return e.cause && noteCause(c, e.channelID, *e.cause);
  });
}

template <class Write>
CallManager::Recorded CallManager::recordLeg(const Call& call, const std::string& channel,
                                             Write write) {
  std::lock_guard lock(mu_);
  Recorded r{};
  registry_.update(call, [&](Call& c) {
    write(c);
    r.live = !over(c.Status);
  });
  std::vector<FlowEvent> kept = early_.claim(channel);
  if (!kept.empty()) {
    auto [queue, idle] = queued_.try_emplace(&call);
    auto& events = queue->second;
    std::move(kept.begin(), kept.end(), std::back_inserter(events));
    // Kept events may have arrived before others already queued for the call.
    std::stable_sort(events.begin(), events.end(),
                     [](const FlowEvent& a, const FlowEvent& b) { return a.arrival < b.arrival; });
    if (idle) registry_.hold(call);
    r.mustDrain = idle;
  }
  return r;
}

Call CallManager::newRecord(std::string id, std::string extension, std::string agent,
                            bool autoAnswer, CallOptions options) const {
  Call fresh;
  fresh.ID = StoredText(id);
  fresh.Extension = StoredText(extension);
  fresh.Agent = StoredText(agent.empty() ? cfg.AIDefaultAgent : agent);
  fresh.AutoAnswer = autoAnswer;
  applyOptions(fresh, options);
  fresh.CreatedAt = std::chrono::system_clock::now();
  return fresh;
}

std::string CallManager::legChannelID(std::string_view callID, std::string_view role) {
  return cat(callID, '.', role);
}

boost::asio::awaitable<void> CallManager::InitiateCall(std::string id, std::string extension,
                                                       std::string agent, bool autoAnswer,
                                                       CallOptions options) {
  co_await StartCall(registry_.create(newRecord(std::move(id), std::move(extension),
                                                std::move(agent), autoAnswer, std::move(options))));
}

boost::asio::awaitable<void> CallManager::StartCall(const Call& call) {
  // What the originate needs, read as the phone's channel is recorded.
  struct Phone {
    std::string id, extension, callerID, channel;
    bool autoAnswer = false;
    int ringTimeout = 0;
  };
  const Phone p = registry_.update(call, [&](Call& c) {
    Phone out;
    // Hung up before it could start.
    if (over(c.Status)) return out;
    out = {c.ID,
           c.Extension,
           c.CallerID.empty() ? cfg.AICallerID : c.CallerID,
           legChannelID(c.ID.view(), "phone"),
           c.AutoAnswer,
           c.RingTimeout};
    c.PhoneChannelID = StoredText(out.channel);
    c.PhoneOriginating = true;
    return out;
  });
  if (p.channel.empty()) co_return;
  metrics::callStarted();

  auto phone = co_await originate("PJSIP/" + p.extension, p.callerID, p.autoAnswer, p.ringTimeout,
                                  {}, p.channel);
  if (phone.err) {
    logLine(cat("[call ", p.id, "] originate phone failed: ", *phone.err));
    registry_.update(call, [&](Call& c) {
      originateFailed(c.PhoneChannelID, c.PhoneOriginating, p.channel);
      if (c.Status == CallStatus::Ended) return;
      c.Error = StoredText(*phone.err);
      finish(c, CallStatus::Failed, EndReason::Failed, Call::kNoCause,
             std::chrono::system_clock::now());
    });
    co_return;
  }

  const std::string& channel = phone.value;
  bool hangup = false;
  const Recorded rec = recordLeg(call, channel, [&](Call& c) {
    hangup = originateAnswered(c, c.PhoneChannelID, c.PhoneOriginating, channel);
    if (c.Status == CallStatus::Initiating) c.Status = CallStatus::Ringing;
  });
  logLine(cat("[call ", p.id, "] originated phone ", p.extension, " -> channel ", channel));
  if (hangup) co_await hangupChannel(channel);
  // The phone may have answered, or refused, before the reply came.
  if (rec.mustDrain) co_await drain(call);
}

boost::asio::awaitable<void> CallManager::HandleStasisStart(std::string channelID,
                                                            std::string channelName) {
  // Named, not braced in the call: GCC 12 destroys such a temporary inside co_await twice.
  FlowEvent e{FlowEvent::Kind::Start, "StasisStart", std::move(channelID), std::move(channelName)};
  co_await deliver(std::move(e));
}

boost::asio::awaitable<void> CallManager::HandleChannelGone(std::string channelID) {
  FlowEvent e{FlowEvent::Kind::Gone, "ChannelDestroyed", std::move(channelID), {}};
  co_await deliver(std::move(e));
}

bool CallManager::HandleEventNow(const ARIEvent& e) {
  // What these tell is kept at once; a channel no call knows yet is not waited for.
  if (e.type != "ChannelHangupRequest" && e.type != "ChannelStateChange") return false;
  noteChannel(e);
  return true;
}

boost::asio::awaitable<void> CallManager::HandleEvent(const ARIEvent& e) {
  if (HandleEventNow(e)) co_return;
  auto kind = FlowEvent::Kind::Gone;
  if (e.type == "StasisStart") kind = FlowEvent::Kind::Start;
  if (e.type == "BridgeBlindTransfer") kind = FlowEvent::Kind::Transfer;
  FlowEvent flow{kind, e.type, e.channelID, e.channelName};
  flow.cause = e.cause;
  flow.channelState = e.channelState;
  flow.replaceChannelID = e.replaceChannelID;
  flow.replaceChannelName = e.replaceChannelName;
  flow.exten = e.exten;
  flow.result = e.result;
  co_await deliver(std::move(flow));
}

boost::asio::awaitable<void> CallManager::deliver(FlowEvent e) {
  const Call* call = nullptr;
  std::vector<FlowEvent> dropped;
  std::optional<DeadlineTimer::Clock::time_point> expiry;
  std::string unknown;
  {
    std::lock_guard lock(mu_);
    e.arrival = ++arrivals_;
    e.at = std::chrono::system_clock::now();
    call = registry_.findByChannel(e.channelID);
    // A channel that takes the place of a leg (the agent's transfer) goes to that leg's call.
    if (!call && e.kind == FlowEvent::Kind::Start && !e.replaceChannelID.empty())
      call = registry_.findByChannel(e.replaceChannelID);
    if (call) {
      auto [queue, idle] = queued_.try_emplace(call);
      queue->second.push_back(std::move(e));
      // Another task handles this call's events; it takes this one too, in its turn.
      if (!idle) co_return;
      registry_.hold(*call);
    } else {
      if (e.kind == FlowEvent::Kind::Start)
        unknown =
            cat("[ws] StasisStart for unknown channel ", e.channelID, " (", e.channelName, ")");
      const auto now = std::chrono::steady_clock::now();
      dropped = early_.keep(std::move(e), now);
      expiry = now + kEarlyEventWindow;
    }
  }
  if (call) {
    // The call's own task, so that the stream reads on while it waits for the PBX.
    spawnDetached(ex_, drain(*call), "[call] events");
    co_return;
  }
  deadlines_.wakeBy(*expiry);
  if (!unknown.empty()) logLine(unknown);
  logDropped(dropped);
}

boost::asio::awaitable<void> CallManager::drain(const Call& call) {
  for (;;) {
    FlowEvent e;
    {
      std::lock_guard lock(mu_);
      auto queue = queued_.find(&call);
      if (queue->second.empty()) {
        queued_.erase(queue);
        registry_.release(call);
        co_return;
      }
      e = std::move(queue->second.front());
      queue->second.erase(queue->second.begin());
    }
    co_await handle(call, e);
  }
}

boost::asio::awaitable<void> CallManager::handle(const Call& call, const FlowEvent& e) {
  if (e.kind == FlowEvent::Kind::Gone || e.kind == FlowEvent::Kind::AgentGone) {
    co_await channelGone(call, e);
    co_return;
  }
  const bool byAgent =
      e.kind == FlowEvent::Kind::Transfer || registry_.read(call, [&](const Call& c) {
        // A channel in the place of one of the call's legs, or the agent's transfer leg again.
        return roleOf(c, e.channelID)
                   ? e.channelID == c.Transfer.ChannelID && c.Transfer.By == TransferBy::Agent
                   : !e.replaceChannelID.empty();
      });
  if (byAgent) {
    co_await agentTransfer(call, e);
    co_return;
  }
  // Each leg's step runs once: a leg that entered the application before (the PBX may say so
  // twice, or the leg left and came back) starts nothing.
  enum class Step { None, Phone, AI, Transfer, Again };
  Step step = Step::None;
  std::string id, agent, bridge;
  const char* role = "";
  registry_.update(call, [&](Call& c) {
    id = c.ID;
    if (e.channelID == c.PhoneChannelID) {
      role = "phone";
      if (c.AnsweredAt.time_since_epoch().count() != 0) step = Step::Again;
      if (step == Step::Again || over(c.Status)) return false;
      c.AnsweredAt = e.at;
      step = Step::Phone;
      agent = c.Agent;
      return true;
    }
    if (e.channelID == c.AIChannelID) {
      role = "AI";
      if (c.AIEntered) step = Step::Again;
      if (step == Step::Again || over(c.Status)) return false;
      // Kept for the flow only: the listeners hear of the AI leg when it is bridged.
      c.AIEntered = true;
      step = Step::AI;
      bridge = c.BridgeID;
      return false;
    }
    if (e.channelID == c.Transfer.ChannelID) {
      role = "transfer";
      if (c.Transfer.Entered) step = Step::Again;
      if (step == Step::Again || c.Status != CallStatus::Transferring) return false;
      // The human answered the client's transfer.
      c.Transfer.Entered = true;
      c.Transfer.AnsweredAt = e.at;
      c.Transfer.Result = TransferResult::Answered;
      step = Step::Transfer;
      bridge = c.BridgeID;
      return true;
    }
    return false;
  });
  switch (step) {
    case Step::None:
      break;
    case Step::Again:
      logEnteredAgain(id, role, e.channelID);
      break;
    case Step::Phone:
      // The limit's count starts at the answer.
      if (auto deadline = armLimit(call)) deadlines_.wakeBy(*deadline);
      co_await phoneAnswered(call, std::move(id), std::move(agent), e.channelID);
      break;
    case Step::AI:
      co_await aiAnswered(call, std::move(id), std::move(bridge), e.channelID);
      break;
    case Step::Transfer:
      co_await transferAnswered(call, std::move(id), std::move(bridge), e.channelID);
      break;
  }
}

// The phone answered: make the bridge, put the phone in it and call the AI agent.
boost::asio::awaitable<void> CallManager::phoneAnswered(const Call& call, std::string id,
                                                        std::string agent, std::string phone) {
  auto bridge = co_await createBridge();
  if (bridge.err) {
    logLine(cat("[call ", id, "] create bridge failed: ", *bridge.err));
    co_await failCall(call, *bridge.err);
    co_return;
  }
  const std::string& bridgeID = bridge.value;
  bool goOn = false;
  registry_.update(call, [&](Call& c) {
    c.BridgeID = StoredText(bridgeID);
    goOn = !over(c.Status);
  });
  if (!goOn) {
    co_await destroyBridge(bridgeID);
    co_return;
  }

  if (Error err = co_await addChannelToBridge(bridgeID, phone)) {
    logLine(cat("[call ", id, "] add phone to bridge failed: ", *err));
    co_await failCall(call, *err);
    co_return;
  }
  logLine(cat("[call ", id, "] phone added to bridge ", bridgeID));
  // The AI leg's channel is recorded before its originate is sent, as the phone's is.
  const std::string chosen = legChannelID(id, "ai");
  const bool goOnWithAI = registry_.update(call, [&](Call& c) {
    if (over(c.Status)) return false;
    c.AIChannelID = StoredText(chosen);
    c.AIOriginating = true;
    return true;
  });
  if (!goOnWithAI) co_return;

  auto ai = co_await originate(resolveAIEndpoint(agent), cfg.AICallerID, false, 0,
                               aiVariables(call), chosen);
  if (ai.err) {
    logLine(cat("[call ", id, "] originate AI failed: ", *ai.err));
    registry_.update(call, [&](Call& c) {
      originateFailed(c.AIChannelID, c.AIOriginating, chosen);
      return false;
    });
    co_await failCall(call, *ai.err);
    co_return;
  }
  // This task handles the call's events, so what was kept for the AI leg joins its queue.
  bool hangup = false;
  recordLeg(call, ai.value, [&](Call& c) {
    hangup = originateAnswered(c, c.AIChannelID, c.AIOriginating, ai.value);
  });
  logLine(cat("[call ", id, "] originated AI -> channel ", ai.value));
  if (hangup) co_await hangupChannel(ai.value);
}

// The AI agent answered: join it to the phone.
boost::asio::awaitable<void> CallManager::aiAnswered(const Call& call, std::string id,
                                                     std::string bridge, std::string ai) {
  if (Error err = co_await addChannelToBridge(std::move(bridge), std::move(ai))) {
    logLine(cat("[call ", id, "] add AI to bridge failed: ", *err));
    co_await failCall(call, *err);
    co_return;
  }
  registry_.update(call, [](Call& c) {
    if (over(c.Status)) return false;
    c.Status = CallStatus::Bridged;
    return true;
  });
  logLine(cat("[call ", id, "] BRIDGED: phone + AI connected"));
}

boost::asio::awaitable<void> CallManager::channelGone(const Call& call, const FlowEvent& e) {
  const std::string& channel = e.channelID;
  Legs legs;
  std::string id;
  bool ending = false, waiting = false;
  std::optional<TransferResult> unanswered;
  registry_.update(call, [&](Call& c) {
    id = c.ID;
    const bool noted = e.cause && noteCause(c, channel, *e.cause);
    if (c.Status == CallStatus::Ended) return noted;
    const auto role = roleOf(c, channel);
    CallTransfer& t = c.Transfer;
    const bool awaited = e.kind == FlowEvent::Kind::AgentGone;
    if (role == LegRole::Agent && !over(c.Status)) {
      // Once a transfer is under way the agent's leaving ends nothing: the phone waits for, or
      // talks with, the human.
      if (transferUnderWay(c)) {
        if (t.AgentLeft) return noted;
        t.AgentLeft = true;
        return true;
      }
      // The agent's leg left the bridged call without being destroyed: the PBX does that when
      // the agent transferred itself, and the transfer's channel may come after this.
      if (c.Status == CallStatus::Bridged && e.type == "StasisEnd" && !e.lost && !awaited) {
        if (t.AgentLeft) return noted;  // told twice: it is waited for already
        t.AgentLeft = true;
        waiting = true;
        return true;
      }
      // No transfer came: the leg is hung up as well, in case it is still up.
      if (awaited) t.AgentLeft = false;
    } else if (awaited) {
      return false;
    }
    if (role == LegRole::Transfer) {
      // A transfer that went back to the agent, or never was: its leg's end changes nothing.
      if (!transferUnderWay(c)) return noted;
      if (c.Status == CallStatus::Transferring) {
        unanswered = e.lost ? TransferResult::Failed : unansweredTransfer(t.Cause);
        return noted;
      }
    }
    const bool phone = role == LegRole::Phone;
    std::int16_t cause = phone ? c.PhoneCause : c.AICause;
    EndReason why = EndReason::AIHangup;
    if (role == LegRole::Transfer) {
      cause = t.Cause;
      // The agent's transfer leg went: after the human answered, or before (it never was Up).
      if (t.AnsweredAt.time_since_epoch().count() != 0) {
        why = EndReason::TransferHangup;
      } else {
        why = EndReason::TransferFailed;
        t.Result = unansweredTransfer(t.Cause);
      }
    } else if (phone && c.AnsweredAt.time_since_epoch().count() != 0) {
      why = EndReason::PhoneHangup;
    } else if (phone) {
      why = unansweredReason(cause == Call::kNoCause ? std::nullopt : std::optional<int>(cause),
                             c.Rang);
    }
    if (e.lost) why = EndReason::Lost;
    legs = endCall(c, CallStatus::Ended, why, e.lost ? Call::kNoCause : cause);
    ending = true;
    return true;
  });
  if (waiting) {
    const auto deadline = std::chrono::steady_clock::now() + kTransferWindow;
    {
      std::lock_guard lock(mu_);
      departures_.push_back({deadline, channel});
    }
    deadlines_.wakeBy(deadline);
    co_return;
  }
  if (unanswered) {
    co_await transferFailed(call, channel, *unanswered);
    co_return;
  }
  if (!ending) co_return;
  logLine(cat("[call ", id, "] ending (channel ", channel, " gone)"));
  // An agent's leg that left without a transfer is hung up too, in case it is still up. Named,
  // not made in the call: GCC 12 destroys such a temporary inside co_await twice.
  const std::string_view gone =
      e.kind == FlowEvent::Kind::AgentGone ? std::string_view() : std::string_view(channel);
  co_await teardown(*pbx_, std::move(legs), gone);
}

boost::asio::awaitable<void> CallManager::agentTransfer(const Call& call, const FlowEvent& e) {
  // The PBX's report names the agent's leg and the new channel the other way round.
  const bool report = e.kind == FlowEvent::Kind::Transfer;
  const std::string& local = report ? e.replaceChannelID : e.channelID;
  const std::string& agent = report ? e.channelID : e.replaceChannelID;
  std::string id, target, refused, hangUpAgent;
  bool joined = false, again = false, stray = false;
  registry_.update(call, [&](Call& c) {
    id = c.ID;
    CallTransfer& t = c.Transfer;
    const bool known = t.By == TransferBy::Agent && !local.empty() && t.ChannelID == local;
    if (!known) {
      if (agent.empty() || agent != c.AIChannelID) return false;
      if (report && e.result != "Success") {
        refused = e.result;
        return false;
      }
      if (local.empty()) return false;
      // Only a bridged call takes the agent's transfer; what comes for another is hung up.
      if (c.Status != CallStatus::Bridged) {
        stray = !report;
        return false;
      }
      const bool agentLeft = t.AgentLeft;
      t = CallTransfer{};
      t.By = TransferBy::Agent;
      t.ChannelID = StoredText(local);
      t.Target = StoredText(report ? e.replaceChannelName : e.channelName);
      t.StartedAt = e.at;
      t.AgentLeft = agentLeft;
      // The PBX has swapped the new channel into the bridge in the agent's place.
      c.Status = CallStatus::Transferred;
      joined = true;
    }
    if (report && !e.exten.empty()) t.Target = StoredText(e.exten);
    if (!report) {
      if (t.Entered) {
        again = true;
        return false;
      }
      t.Entered = true;
      if (e.channelState == "Up" && t.AnsweredAt.time_since_epoch().count() == 0) {
        t.AnsweredAt = e.at;
        t.Result = TransferResult::Answered;
      }
    }
    // The report comes once the new channel is in the bridge: the agent's leg, which the PBX
    // leaves up until the agent hangs up, goes now.
    if (report && !t.AgentLeft && !over(c.Status)) {
      t.AgentLeft = true;
      hangUpAgent = agent;
    }
    target = t.Target;
    return true;
  });
  if (!refused.empty())
    logLine(cat("[call ", id, "] the agent's transfer to ", e.exten, " failed: ", refused));
  if (again) logEnteredAgain(id, "transfer", local);
  if (stray) {
    logLine(cat("[call ", id, "] channel ", local,
                " took the AI leg's place while the call was not bridged: hanging it up"));
    co_await hangupChannel(local);
  }
  if (joined)
    logLine(cat("[call ", id, "] transferred by the agent to ", target, " -> channel ", local));
  if (!hangUpAgent.empty()) {
    logLine(cat("[call ", id, "] transfer leg joined the bridge: hanging up AI leg ", hangUpAgent));
    co_await hangupChannel(hangUpAgent);
  }
}

CallManager::TransferStart CallManager::TransferCall(const std::string& id, TransferOptions options,
                                                     std::string channel) {
  const Call* call = registry_.find(id);
  if (!call) return TransferStart::NotFound;
  const bool started = registry_.update(*call, [&](Call& c) {
    if (c.Status != CallStatus::Bridged) return false;
    const bool agentLeft = c.Transfer.AgentLeft;
    CallTransfer& t = c.Transfer;
    t = CallTransfer{};
    t.By = TransferBy::Client;
    t.Target = StoredText(options.Extension);
    // Known before the originate is sent, so that its events find the call at once.
    t.ChannelID = StoredText(channel);
    t.StartedAt = std::chrono::system_clock::now();
    t.HangupOnFail = options.HangupOnFail;
    t.AgentLeft = agentLeft;
    t.Pending = true;
    c.Status = CallStatus::Transferring;
    return true;
  });
  if (!started) return TransferStart::NotBridged;
  spawnDetached(ex_, dialTransfer(*call, id, std::move(options), std::move(channel)),
                "[call " + id + "] transfer");
  return TransferStart::Started;
}

boost::asio::awaitable<void> CallManager::dialTransfer(const Call& call, std::string id,
                                                       TransferOptions options,
                                                       std::string channel) {
  const std::string& callerID = options.CallerID.empty() ? cfg.AICallerID : options.CallerID;
  const int ringTimeout = options.RingTimeout ? options.RingTimeout : cfg.ringTimeoutSeconds;
  auto leg =
      co_await originate("PJSIP/" + options.Extension, callerID, false, ringTimeout, {}, channel);
  if (leg.err) {
    logLine(cat("[call ", id, "] originate transfer failed: ", *leg.err));
    co_await transferFailed(call, channel, TransferResult::Failed);
    co_return;
  }
  logLine(cat("[call ", id, "] originated transfer ", options.Extension, " -> channel ", channel));
  // A call that ended meanwhile tore down its other legs, not this one.
  bool orphan = false;
  registry_.update(call, [&](Call& c) {
    if (c.Transfer.ChannelID != channel) return false;
    c.Transfer.Pending = false;
    orphan = over(c.Status);
    return false;
  });
  if (orphan) co_await hangupChannel(channel);
}

// The client's transfer answered: join the human to the phone, then let the agent go, so that
// the person never hears silence.
boost::asio::awaitable<void> CallManager::transferAnswered(const Call& call, std::string id,
                                                           std::string bridge,
                                                           std::string channel) {
  if (Error err = co_await addChannelToBridge(std::move(bridge), channel)) {
    logLine(cat("[call ", id, "] add transfer to bridge failed: ", *err));
    co_await hangupChannel(channel);
    co_await transferFailed(call, channel, TransferResult::Failed);
    co_return;
  }
  std::string agent, target;
  const bool joined = registry_.update(call, [&](Call& c) {
    if (c.Status != CallStatus::Transferring || c.Transfer.ChannelID != channel) return false;
    c.Status = CallStatus::Transferred;
    target = c.Transfer.Target;
    if (!c.Transfer.AgentLeft) agent = c.AIChannelID;
    c.Transfer.AgentLeft = true;
    return true;
  });
  if (!joined) co_return;
  logLine(cat("[call ", id, "] TRANSFERRED: phone + ", target, " connected"));
  if (!agent.empty()) co_await hangupChannel(agent);
}

boost::asio::awaitable<void> CallManager::transferFailed(const Call& call,
                                                         const std::string& channel,
                                                         TransferResult result) {
  Legs legs;
  std::string id, target;
  bool back = false, ended = false;
  registry_.update(call, [&](Call& c) {
    CallTransfer& t = c.Transfer;
    if (c.Status != CallStatus::Transferring || t.ChannelID != channel) return false;
    id = c.ID;
    target = t.Target;
    t.Result = result;
    t.Pending = false;
    if (!t.HangupOnFail && !t.AgentLeft) {
      c.Status = CallStatus::Bridged;
      back = true;
      return true;
    }
    legs = endCall(c, CallStatus::Ended, EndReason::TransferFailed, t.Cause);
    ended = true;
    return true;
  });
  const std::string_view why = transferResultText(result);
  if (back)
    logLine(cat("[call ", id, "] transfer to ", target, " failed (", why, "): back to the agent"));
  if (!ended) co_return;
  logLine(cat("[call ", id, "] transfer to ", target, " failed (", why, "): ending"));
  co_await teardown(*pbx_, std::move(legs), channel);
}

boost::asio::awaitable<void> CallManager::failCall(const Call& call, std::string error) {
  Legs legs;
  const bool failed = registry_.update(call, [&](Call& c) {
    // A call hung up meanwhile stays ended; its legs were torn down by the hang-up.
    if (c.Status == CallStatus::Ended) return false;
    c.Error = StoredText(error);
    legs = endCall(c, CallStatus::Failed, EndReason::Failed);
    return true;
  });
  if (failed) co_await teardown(*pbx_, std::move(legs));
}

boost::asio::awaitable<bool> CallManager::HangupCall(std::string id) {
  const Call* call = registry_.find(id);
  if (!call) co_return false;
  Legs legs;
  const bool ended = registry_.update(*call, [&](Call& c) {
    if (over(c.Status)) return false;
    // Every leg goes, a transfer's that still rings too.
    legs = endCall(c, CallStatus::Ended, EndReason::ClientHangup);
    return true;
  });
  if (ended) co_await teardown(*pbx_, std::move(legs));
  co_return true;
}

std::optional<DeadlineTimer::Clock::time_point> CallManager::armLimit(const Call& call) {
  const auto [seconds, id, answeredAt] = registry_.read(
      call, [](const Call& c) { return std::tuple(c.MaxDuration, c.ID, c.AnsweredAt); });
  if (seconds == 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::lock_guard lock(mu_);
  limits_.arm({deadline, id, answeredAt});
  return deadline;
}

std::optional<DeadlineTimer::Clock::time_point> CallManager::nextDeadline() {
  std::lock_guard lock(mu_);
  std::optional<DeadlineTimer::Clock::time_point> next;
  for (auto t : {early_.nextExpiry(), limits_.next(),
                 departures_.empty() ? std::nullopt : std::optional(departures_.front().deadline)})
    if (t && (!next || *t < *next)) next = t;
  return next;
}

void CallManager::expireDepartures(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    while (!departures_.empty() && departures_.front().deadline <= now) {
      due.push_back(std::move(departures_.front().channel));
      departures_.pop_front();
    }
  }
  for (std::string& channel : due) {
    FlowEvent e{FlowEvent::Kind::AgentGone, "StasisEnd", std::move(channel), {}};
    spawnDetached(ex_, deliver(std::move(e)), "[call] agent departure");
  }
}

void CallManager::expireLimits(std::chrono::steady_clock::time_point now) {
  std::vector<CallLimits::Limit> due;
  {
    std::lock_guard lock(mu_);
    due = limits_.due(now);
  }
  for (const CallLimits::Limit& l : due)
    spawnDetached(ex_, endAtLimit(l.call, l.answeredAt), "[call] max duration");
}

boost::asio::awaitable<void> CallManager::endAtLimit(
    StoredText callID, std::chrono::system_clock::time_point answeredAt) {
  // A call that ended otherwise, or a record removed or replaced since, is left as it is.
  const Call* call = registry_.find(callID.view());
  if (!call) co_return;
  Legs legs;
  std::string id;
  std::uint32_t seconds = 0;
  const bool ended = registry_.update(*call, [&](Call& c) {
    if (over(c.Status) || c.AnsweredAt != answeredAt) return false;
    legs = endCall(c, CallStatus::Ended, EndReason::MaxDuration);
    id = c.ID;
    seconds = c.MaxDuration;
    return true;
  });
  if (!ended) co_return;
  logLine(cat("[call ", id, "] max duration ", seconds, "s reached: hanging up"));
  co_await teardown(*pbx_, std::move(legs));
}

boost::asio::awaitable<void> CallManager::HandleConnected() {
  // Limits of calls taken up at start are watched from the first connect on.
  if (auto next = nextDeadline()) deadlines_.wakeBy(*next);
  spawnDetached(ex_, Resynchronise(), "[ws] look-up of live calls");
  co_return;
}

boost::asio::awaitable<void> CallManager::Resynchronise() {
  struct Leg {
    const Call* call;
    std::string id, channel;
  };
  std::vector<Leg> legs;
  for (const Call* c : registry_.live()) {
    registry_.read(*c, [&](const Call& r) {
      if (over(r.Status)) return;
      // A leg whose originate is under way is told of by its reply, not looked up: the PBX may
      // not have made its channel yet.
      for (std::string& channel : legsOf(r).channels) legs.push_back({c, r.ID, std::move(channel)});
    });
  }
  for (const Leg& leg : legs) {
    // A call that ended meanwhile, by its other leg for one, needs no look-up.
    if (!live(*leg.call)) continue;
    auto exists = co_await pbx_->channelExists(leg.channel);
    if (exists.err) {
      logLine(cat("[call ", leg.id, "] looking up channel ", leg.channel,
                  " after reconnecting failed: ", *exists.err));
      continue;
    }
    if (exists.value) {
      // A phone whose originate was under way when the service stopped: the PBX took it, and
      // it rings.
      registry_.update(*leg.call, [&](Call& c) {
        if (c.Status != CallStatus::Initiating || c.PhoneChannelID.view() != leg.channel)
          return false;
        c.Status = CallStatus::Ringing;
        return true;
      });
      continue;
    }
    logLine(cat("[call ", leg.id, "] channel ", leg.channel, " found gone after reconnecting"));
    FlowEvent gone{FlowEvent::Kind::Gone, "ChannelDestroyed", leg.channel, {}};
    gone.lost = true;
    co_await deliver(std::move(gone));
  }
}

void CallManager::expireEarlyEvents(std::chrono::steady_clock::time_point now) {
  std::vector<FlowEvent> expired;
  {
    std::lock_guard lock(mu_);
    expired = early_.expire(now);
  }
  logDropped(expired);
}

void CallManager::logDropped(const std::vector<FlowEvent>& events) const {
  for (const FlowEvent& e : events)
    logLine(
        cat("[ws] ", e.type, " for unknown channel ", e.channelID, " dropped: no call claimed it"));
}

std::string CallManager::resolveAIEndpoint(std::string_view agent) const {
  std::string out = cfg.AIEndpointTpl;
  constexpr std::string_view placeholder = "{agent}";
  // Just the first placeholder is replaced: PJSIP/{agent} with the agent sales gives PJSIP/sales.
  // A template without one is used as it stands, whatever the agent.
  if (size_t at = out.find(placeholder); at != std::string::npos)
    out.replace(at, placeholder.size(), agent);
  return out;
}

// The PBX operations: the flow's names for the PBX's.

CallManager::awaitable<Result<std::string>> CallManager::originate(std::string endpoint,
                                                                   std::string callerID,
                                                                   bool autoAnswer, int ringTimeout,
                                                                   pbx::ChannelVariables variables,
                                                                   std::string channelID) {
  return pbx_->originate(std::move(endpoint), std::move(callerID), autoAnswer, ringTimeout,
                         std::move(variables), std::move(channelID));
}

void CallManager::applyOptions(Call& call, CallOptions& options) const {
  if (options.RingTimeout == 0) options.RingTimeout = cfg.ringTimeoutSeconds;
  if (options.MaxDuration == 0) options.MaxDuration = cfg.maxCallDurationSeconds;
  if (options.CallerID.empty()) options.CallerID = cfg.AICallerID;
  call.RingTimeout = static_cast<std::uint16_t>(options.RingTimeout);
  call.MaxDuration = static_cast<std::uint32_t>(options.MaxDuration);
  // Most calls keep the setting's caller id: it is not stored again for each of them.
  if (options.CallerID != cfg.AICallerID) call.CallerID = StoredText(options.CallerID);
  if (!options.Headers.empty()) call.SIPHeaders = StoredText(packHeaders(options.Headers));
}

pbx::ChannelVariables CallManager::aiVariables(const Call& call) const {
  const StoredText packed = registry_.read(call, [](const Call& c) { return c.SIPHeaders; });
  if (packed.empty()) return {};
  pbx::ChannelVariables out;
  for (auto& [name, value] : unpackHeaders(packed))
    out.emplace_back("PJSIP_HEADER(add," + name + ")", std::move(value));
  return out;
}

CallManager::awaitable<Result<std::string>> CallManager::createBridge() {
  return pbx_->createBridge();
}

CallManager::awaitable<Error> CallManager::addChannelToBridge(std::string bridgeID,
                                                              std::string channelID) {
  return pbx_->addChannelToBridge(std::move(bridgeID), std::move(channelID));
}

CallManager::awaitable<void> CallManager::hangupChannel(std::string channelID) {
  return pbx_->hangupChannel(std::move(channelID));
}

CallManager::awaitable<void> CallManager::destroyBridge(std::string bridgeID) {
  return pbx_->destroyBridge(std::move(bridgeID));
}
