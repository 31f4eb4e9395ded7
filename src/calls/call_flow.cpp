// The call flow: moves each call through its states in answer to API requests and PBX events.
//
// Once a call is over ("ended" or "failed") no further step of the flow is taken for it, and
// what the PBX creates for it afterwards is recorded as usual and then hung up or destroyed at
// once. "failed" still gives way to "ended" when a leg goes, and "ended" is final. A call is
// counted as ended once, by what first made it over.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <mutex>

#include "calls/call_manager.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace {

// What a teardown needs of a record, copied under the lock.
struct Legs {
  // Copies, not views: the record may change once the lock is released, while teardown still waits
  // for the PBX.
  std::string phone, ai, bridge;
};

Legs legsOf(const Call& c) {
  return {c.PhoneChannelID, c.AIChannelID, c.BridgeID};
}

// Hangs up the recorded legs but the one already gone, then destroys the recorded bridge.
boost::asio::awaitable<void> teardown(pbx::PBX& pbx, Legs legs, std::string_view gone = {}) {
  // gone is a view, so its text must outlive the teardown. An error returned by one request is not
  // looked at, so it does not keep the next step from being tried.
  if (!legs.phone.empty() && legs.phone != gone) co_await pbx.hangupChannel(legs.phone);
  if (!legs.ai.empty() && legs.ai != gone) co_await pbx.hangupChannel(legs.ai);
  if (!legs.bridge.empty()) co_await pbx.destroyBridge(legs.bridge);
}

}  // namespace

// A snapshot: the status can change as soon as the lock is released, so a step that writes to the
// record has to test over() again under its own lock.
bool CallManager::live(const Call& call) const {
  std::shared_lock lock(mu);
  return !over(call.Status);
}

// The caller holds mu exclusively. The counts in byStatus_ move together with the status, so a
// recorded call changes its status through here and not by plain assignment.
void CallManager::setStatus(Call& call, CallStatus status) {
  --byStatus_[static_cast<std::size_t>(call.Status)];
  ++byStatus_[static_cast<std::size_t>(status)];
  call.Status = status;
}

// The caller holds mu exclusively. The first ending sets the time, reason and cause and counts the
// end; a later one changes just the status. So a failed call that then loses a leg goes from
// Failed to Ended, keeps the reason Failed and its first EndedAt, and enters ended_ once.
void CallManager::finish(Call& call, CallStatus to, EndReason why, std::int16_t cause) {
  if (!over(call.Status)) {
    call.EndedAt = std::chrono::system_clock::now();
    call.Reason = why;
    call.HangupCause = cause;
    metrics::callEnded(why);
    ended_.emplace_back(call.EndedAt, call.ID);
  }
  const bool statusChanged = call.Status != to;
  setStatus(call, to);
  changed(call, statusChanged);
}

// Runs with mu held, so listeners are told of changes in the order they are made; a listener that
// tried to take mu again would block.
void CallManager::changed(const Call& call, bool statusChanged) {
  if (listeners_.empty()) return;
  const CallChange change{call, statusChanged, std::chrono::system_clock::now()};
  for (CallListener* l : listeners_) l->callChanged(change);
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
    // These reasons name no leg, so a cause reported later is not taken as the call's own.
    default:
      return false;
  }
}

std::int16_t asCause(std::optional<int> cause) {
  return cause ? static_cast<std::int16_t>(*cause) : Call::kNoCause;
}

}  // namespace

void CallManager::noteCause(Call& call, const std::string& channel, int cause) {
  if (channel == call.PhoneChannelID) call.PhoneCause = asCause(cause);
  if (channel == call.AIChannelID) call.AICause = asCause(cause);
  // A cause can come after the end: if the AI leg went without one, a later report for that
  // channel fills HangupCause. A known cause is not overwritten, and the other leg's cause stays
  // in that leg's own field.
  if (over(call.Status) && call.HangupCause == Call::kNoCause && endedBy(call, channel)) {
    call.HangupCause = asCause(cause);
    changed(call, false);
  }
}

void CallManager::noteChannel(const ARIEvent& e) {
  // These events bypass the call's queue: they just add facts that channelGone reads later, so
  // they need not wait behind a step that is talking to the PBX.
  std::unique_lock lock(mu);
  auto found = chanDB.find(e.channelID);
  if (found == chanDB.end()) return;
  Call& call = *found->second;
  if (e.type == "ChannelStateChange") {
    if (e.channelState == "Ringing" && e.channelID == call.PhoneChannelID) call.Rang = true;
  } else if (e.cause) {
    noteCause(call, e.channelID, *e.cause);
  }
}

template <class Write>
CallManager::Recorded CallManager::recordLeg(Call& call, const std::string& channel, Write write) {
  // The channel enters chanDB and its early events are claimed under one lock, as deliver looks up
  // and keeps under one lock. An event is therefore either claimed here or finds its call there;
  // with separate locks it could fall in between and wait until it expires.
  std::unique_lock lock(mu);
  const CallStatus before = call.Status;
  chanDB[write(call)] = &call;
  Recorded r{!over(call.Status), false};
  changed(call, call.Status != before);
  std::vector<FlowEvent> kept = early_.claim(channel);
  if (!kept.empty()) {
    // An entry in queued_ means that a task is draining the call. idle is true when this line made
    // the entry; the caller must then run drain, or the events would stay queued.
    auto [queue, idle] = queued_.try_emplace(&call);
    auto& events = queue->second;
    std::move(kept.begin(), kept.end(), std::back_inserter(events));
    // Kept events may have arrived before others already queued for the call.
    std::stable_sort(events.begin(), events.end(),
                     [](const FlowEvent& a, const FlowEvent& b) { return a.arrival < b.arrival; });
    r.mustDrain = idle;
  }
  return r;
}

boost::asio::awaitable<void> CallManager::InitiateCall(std::string id, std::string extension,
                                                       std::string agent, bool autoAnswer,
                                                       CallOptions options) {
  if (agent.empty()) agent = cfg.AIDefaultAgent;
  Call* call;
  {
    std::unique_lock lock(mu);
    Call fresh;
    fresh.ID = StoredText(id);
    fresh.Extension = StoredText(extension);
    fresh.Agent = StoredText(agent);
    fresh.AutoAnswer = autoAnswer;
    applyOptions(fresh, options);
    fresh.CreatedAt = std::chrono::system_clock::now();
    const StoredText key = fresh.ID;
    // try_emplace leaves fresh untouched when the key is already there, so it can still be moved
    // into the old record below.
    auto [at, added] = calls.try_emplace(key, std::move(fresh));
    // A record with the same identifier is replaced.
    if (!added) {
      --byStatus_[static_cast<std::size_t>(at->second.Status)];
      at->second = std::move(fresh);
    }
    ++byStatus_[static_cast<std::size_t>(CallStatus::Initiating)];
    call = &at->second;
    changed(*call, true);
  }
  metrics::callStarted();

  auto phone = co_await originate("PJSIP/" + extension, std::move(options.CallerID), autoAnswer,
                                  options.RingTimeout);
  if (phone.err) {
    logLine(cat("[call ", id, "] originate phone failed: ", *phone.err));
    std::unique_lock lock(mu);
    // A hang-up may have ended the call while the request was out; its end reason then stays and
    // no error is recorded. No leg is recorded yet, so there is no teardown.
    if (call->Status != CallStatus::Ended) {
      call->Error = StoredText(*phone.err);
      finish(*call, CallStatus::Failed, EndReason::Failed);
    }
    co_return;
  }

  const std::string& channel = phone.value;
  const Recorded rec = recordLeg(*call, channel, [&](Call& c) -> const StoredText& {
    c.PhoneChannelID = StoredText(channel);
    if (!over(c.Status)) setStatus(c, CallStatus::Ringing);
    return c.PhoneChannelID;
  });
  logLine(cat("[call ", id, "] originated phone ", extension, " -> channel ", channel));
  // The call ended while the phone was being originated. Its teardown found no PhoneChannelID to
  // hang up, so that is done here.
  if (!rec.live) co_await hangupChannel(channel);
  // The phone may have answered, or refused, before the reply came.
  if (rec.mustDrain) co_await drain(*call);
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

boost::asio::awaitable<void> CallManager::HandleEvent(const ARIEvent& e) {
  // What these tell is kept at once; a channel no call knows yet is not waited for.
  if (e.type == "ChannelHangupRequest" || e.type == "ChannelStateChange") {
    noteChannel(e);
    co_return;
  }
  // Any other type that gets here counts as the loss of the channel. A second loss for the same
  // channel stops in channelGone, which finds the call ended.
  const auto kind = e.type == "StasisStart" ? FlowEvent::Kind::Start : FlowEvent::Kind::Gone;
  FlowEvent flow{kind, e.type, e.channelID, e.channelName};
  flow.cause = e.cause;
  co_await deliver(std::move(flow));
}

boost::asio::awaitable<void> CallManager::deliver(FlowEvent e) {
  Call* call = nullptr;
  std::vector<FlowEvent> dropped;
  bool startSweeping = false;
  std::string unknown;
  {
    std::unique_lock lock(mu);
    // Numbered under the lock, so that recordLeg can sort kept and queued events by arrival. The
    // time is taken now because an answer may wait in the queue, and AnsweredAt is set from it.
    e.arrival = ++arrivals_;
    e.at = std::chrono::system_clock::now();
    if (auto found = chanDB.find(e.channelID); found != chanDB.end()) {
      call = found->second;
      auto [queue, idle] = queued_.try_emplace(call);
      queue->second.push_back(std::move(e));
      // Another task handles this call's events; it takes this one too, in its turn.
      if (!idle) co_return;
    } else {
      if (e.kind == FlowEvent::Kind::Start)
        unknown =
            cat("[ws] StasisStart for unknown channel ", e.channelID, " (", e.channelName, ")");
      dropped = early_.keep(std::move(e), std::chrono::steady_clock::now());
      // One sweeper serves the early events: the first one kept starts it, and later ones find
      // sweeping_ set.
      startSweeping = !std::exchange(sweeping_, true);
    }
  }
  if (call) {
    // The call's own task, so that the stream reads on while it waits for the PBX.
    spawnDetached(co_await flowExecutor(), drain(*call), "[call] events");
    co_return;
  }
  if (!unknown.empty()) logLine(unknown);
  logDropped(dropped);
  if (startSweeping)
    spawnDetached(co_await flowExecutor(), sweepEarlyEvents(), "[ws] early events");
}

boost::asio::awaitable<boost::asio::any_io_executor> CallManager::flowExecutor() const {
  if (flowEx_) co_return flowEx_;
  co_return co_await boost::asio::this_coro::executor;
}

// Handles the call's queued events one at a time and in order. The queued_ entry must exist before
// this runs, since the result of find is used unchecked.
boost::asio::awaitable<void> CallManager::drain(Call& call) {
  for (;;) {
    FlowEvent e;
    {
      std::unique_lock lock(mu);
      auto queue = queued_.find(&call);
      if (queue->second.empty()) {
        // Erased under the lock that saw the queue empty, so an event delivered after that makes a
        // new entry and a new task. While handle runs, the entry stays, even if empty, and marks
        // the call as busy.
        queued_.erase(queue);
        co_return;
      }
      e = std::move(queue->second.front());
      queue->second.erase(queue->second.begin());
    }
    co_await handle(call, e);
  }
}

boost::asio::awaitable<void> CallManager::handle(Call& call, const FlowEvent& e) {
  if (e.kind == FlowEvent::Kind::Gone) {
    co_await channelGone(call, e);
    co_return;
  }
  std::string id, agent, bridge;
  bool phone = false, ai = false, watchLimits = false;
  // Only a call with a limit needs the executor; the limit's count starts at the answer.
  boost::asio::any_io_executor ex;
  bool limited;
  {
    // A first look, because flowExecutor is awaited and mu must not be held across a wait. The
    // call may end in between, so the block below tests over() again.
    std::shared_lock lock(mu);
    limited = !over(call.Status) && e.channelID == call.PhoneChannelID && call.MaxDuration != 0;
  }
  if (limited) ex = co_await flowExecutor();
  {
    std::unique_lock lock(mu);
    if (over(call.Status)) co_return;
    phone = e.channelID == call.PhoneChannelID;
    ai = !phone && e.channelID == call.AIChannelID;
    if (phone) {
      // Set before armLimit, which stores AnsweredAt with the limit for endAtLimit to compare.
      call.AnsweredAt = e.at;
      if (ex && !limitsStrand_) limitsStrand_.emplace(boost::asio::make_strand(ex));
      watchLimits = ex && armLimit(call);
      changed(call, false);
    }
    id = call.ID;
    agent = call.Agent;
    bridge = call.BridgeID;
  }
  // The this-> is needed: the local flag of the same name hides the method.
  if (watchLimits) spawnDetached(*limitsStrand_, this->watchLimits(), "[call] max duration");
  if (phone) co_await phoneAnswered(call, std::move(id), std::move(agent), e.channelID);
  // The AI channel is recorded after the bridge, so bridge is filled when an event matches that
  // channel.
  if (ai) co_await aiAnswered(call, std::move(id), std::move(bridge), e.channelID);
}

// The phone answered: make the bridge, put the phone in it and call the AI agent.
boost::asio::awaitable<void> CallManager::phoneAnswered(Call& call, std::string id,
                                                        std::string agent, std::string phone) {
  auto bridge = co_await createBridge();
  if (bridge.err) {
    logLine(cat("[call ", id, "] create bridge failed: ", *bridge.err));
    co_await failCall(call, *bridge.err);
    co_return;
  }
  const std::string& bridgeID = bridge.value;
  bool goOn;
  {
    std::unique_lock lock(mu);
    // Recorded and tested under one lock. Either the call ends later and its teardown sees
    // BridgeID, or it ended earlier, without knowing the bridge, and the bridge is destroyed
    // below.
    call.BridgeID = StoredText(bridgeID);
    goOn = !over(call.Status);
    changed(call, false);
  }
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
  // Saves calling the agent for a call that ended during the last request. One that ends during
  // the next is caught by rec.live.
  if (!live(call)) co_return;

  auto ai =
      co_await originate(resolveAIEndpoint(agent), cfg.AICallerID, false, 0, aiVariables(call));
  if (ai.err) {
    logLine(cat("[call ", id, "] originate AI failed: ", *ai.err));
    co_await failCall(call, *ai.err);
    co_return;
  }
  // This task handles the call's events, so what was kept for the AI leg joins its queue.
  const Recorded rec = recordLeg(call, ai.value, [&](Call& c) -> const StoredText& {
    c.AIChannelID = StoredText(ai.value);
    return c.AIChannelID;
  });
  logLine(cat("[call ", id, "] originated AI -> channel ", ai.value));
  if (!rec.live) co_await hangupChannel(ai.value);
}

// The AI agent answered: join it to the phone.
boost::asio::awaitable<void> CallManager::aiAnswered(Call& call, std::string id, std::string bridge,
                                                     std::string ai) {
  if (Error err = co_await addChannelToBridge(std::move(bridge), std::move(ai))) {
    logLine(cat("[call ", id, "] add AI to bridge failed: ", *err));
    co_await failCall(call, *err);
    co_return;
  }
  {
    std::unique_lock lock(mu);
    // A call that ended while the agent was being added must not come back to life as Bridged.
    if (!over(call.Status)) {
      setStatus(call, CallStatus::Bridged);
      changed(call, true);
    }
  }
  logLine(cat("[call ", id, "] BRIDGED: phone + AI connected"));
}

boost::asio::awaitable<void> CallManager::channelGone(Call& call, const FlowEvent& e) {
  const std::string& channel = e.channelID;
  Legs legs;
  std::string id;
  {
    std::unique_lock lock(mu);
    // Noted before the test for Ended, so that a late report for the leg that ended the call can
    // still supply its cause.
    if (e.cause) noteCause(call, channel, *e.cause);
    if (call.Status == CallStatus::Ended) co_return;
    const bool phone = channel == call.PhoneChannelID;
    // Read from the record, so that a cause from an earlier hang-up request counts too. If an
    // unanswered phone goes with cause 17, PhoneCause is 17 and AnsweredAt is still the epoch, so
    // unansweredReason gets 17 and Rang to choose from, and 17 becomes the HangupCause.
    const std::int16_t cause = phone ? call.PhoneCause : call.AICause;
    EndReason why = EndReason::AIHangup;
    if (e.lost)
      why = EndReason::Lost;
    else if (phone && call.AnsweredAt.time_since_epoch().count() != 0)
      why = EndReason::PhoneHangup;
    else if (phone)
      why = unansweredReason(cause == Call::kNoCause ? std::nullopt : std::optional<int>(cause),
                             call.Rang);
    // A leg found missing by a look-up tells nothing of why it went, so no cause is passed on for
    // it.
    finish(call, CallStatus::Ended, why, e.lost ? Call::kNoCause : cause);
    legs = legsOf(call);
    id = call.ID;
  }
  logLine(cat("[call ", id, "] ending (channel ", channel, " gone)"));
  co_await teardown(*pbx_, std::move(legs), channel);
}

boost::asio::awaitable<void> CallManager::failCall(Call& call, std::string error) {
  Legs legs;
  {
    std::unique_lock lock(mu);
    // A call hung up meanwhile stays ended; its legs were torn down by the hang-up.
    if (call.Status == CallStatus::Ended) co_return;
    call.Error = StoredText(error);
    // Failed is not final: when the legs hung up below are reported gone, channelGone turns the
    // status to Ended and the reason stays.
    finish(call, CallStatus::Failed, EndReason::Failed);
    legs = legsOf(call);
  }
  co_await teardown(*pbx_, std::move(legs));
}

// The result tells whether the identifier is known: it is true also for a call already over, for
// which nothing more is done.
boost::asio::awaitable<bool> CallManager::HangupCall(std::string id) {
  Call* call;
  {
    std::shared_lock lock(mu);
    auto found = calls.find(id);
    if (found == calls.end()) co_return false;
    call = &found->second;
  }
  Legs legs;
  {
    std::unique_lock lock(mu);
    if (over(call->Status)) co_return true;
    // Marked ended before the PBX is asked, so the events of the legs hung up below find the call
    // ended and start no second teardown.
    finish(*call, CallStatus::Ended, EndReason::ClientHangup);
    legs = legsOf(*call);
  }
  co_await teardown(*pbx_, std::move(legs));
  co_return true;
}

// The caller holds mu and has set AnsweredAt. True means that no watcher was running and the
// caller must start watchLimits; the flag is set here already, so another call armed meanwhile
// does not start a second one.
bool CallManager::armLimit(Call& call) {
  if (call.MaxDuration == 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(call.MaxDuration);
  limits_.arm({deadline, call.ID, call.AnsweredAt});
  if (!std::exchange(watchingLimits_, true)) return true;
  // The timer rings later than this limit is due: it is woken, and set again.
  if (limitsArmed_ && deadline < *limitsArmed_) {
    // Emptied so that further limits armed before the watcher wakes post no second cancel. With a
    // 300 s limit armed and a call answered at the same moment limited to 60 s, the timer would
    // otherwise ring 240 s late.
    limitsArmed_.reset();
    // A timer must not be used from two threads at once, so cancel runs on the strand of
    // watchLimits. The pointer is tested there because the watcher may have finished by then.
    boost::asio::post(*limitsStrand_, [this] {
      if (limitsTimer_) limitsTimer_->cancel();
    });
  }
  return false;
}

boost::asio::awaitable<void> CallManager::watchLimits() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  limitsTimer_ = &timer;
  for (;;) {
    {
      std::unique_lock lock(mu);
      limitsArmed_ = limits_.next();
      if (!limitsArmed_) {
        // Cleared under the lock that found no limit left, so a limit armed later starts a new
        // watcher. The pointer is cleared too, as the timer dies with this coroutine.
        watchingLimits_ = false;
        limitsTimer_ = nullptr;
        co_return;
      }
      timer.expires_at(*limitsArmed_);
    }
    // With as_tuple a cancelled wait returns its error instead of throwing. Woken early or on
    // time, the loop takes what is due, which may be nothing, and sets the timer to the next
    // deadline.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await expireLimits(std::chrono::steady_clock::now());
  }
}

boost::asio::awaitable<void> CallManager::expireLimits(std::chrono::steady_clock::time_point now) {
  std::vector<CallLimits::Limit> due;
  {
    std::unique_lock lock(mu);
    due = limits_.due(now);
  }
  if (due.empty()) co_return;
  const auto ex = co_await flowExecutor();
  // Each call gets its own task, so that a slow teardown does not hold up the other calls or the
  // timer.
  for (const CallLimits::Limit& l : due)
    spawnDetached(ex, endAtLimit(l.call, l.answeredAt), "[call] max duration");
}

boost::asio::awaitable<void> CallManager::endAtLimit(
    StoredText callID, std::chrono::system_clock::time_point answeredAt) {
  Legs legs;
  std::string id;
  std::uint32_t seconds = 0;
  {
    std::unique_lock lock(mu);
    auto found = calls.find(callID.view());
    // A call that ended otherwise, or a record removed or replaced since, is left as it is.
    if (found == calls.end()) co_return;
    Call& call = found->second;
    // answeredAt tells the call the limit was armed for from a later record with the same
    // identifier.
    if (over(call.Status) || call.AnsweredAt != answeredAt) co_return;
    finish(call, CallStatus::Ended, EndReason::MaxDuration);
    legs = legsOf(call);
    id = call.ID;
    seconds = call.MaxDuration;
  }
  logLine(cat("[call ", id, "] max duration ", seconds, "s reached: hanging up"));
  co_await teardown(*pbx_, std::move(legs));
}

boost::asio::awaitable<void> CallManager::HandleConnected() {
  const auto ex = co_await flowExecutor();
  bool watch = false;
  {
    // Limits of calls taken up at start wait for the flow's executor, known from here on.
    std::unique_lock lock(mu);
    if (!watchingLimits_ && limits_.size() != 0) {
      if (!limitsStrand_) limitsStrand_.emplace(boost::asio::make_strand(ex));
      watch = watchingLimits_ = true;
    }
  }
  if (watch) spawnDetached(*limitsStrand_, watchLimits(), "[call] max duration");
  spawnDetached(ex, Resynchronise(), "[ws] look-up of live calls");
}

boost::asio::awaitable<void> CallManager::Resynchronise() {
  struct Leg {
    Call* call;
    std::string id, channel;
  };
  // The legs are copied under the lock and looked up without it, since each look-up waits for the
  // PBX.
  std::vector<Leg> legs;
  {
    std::shared_lock lock(mu);
    for (auto& [key, c] : calls) {
      if (over(c.Status)) continue;
      if (!c.PhoneChannelID.empty()) legs.push_back({&c, c.ID, c.PhoneChannelID});
      if (!c.AIChannelID.empty()) legs.push_back({&c, c.ID, c.AIChannelID});
    }
  }
  for (const Leg& leg : legs) {
    // A call that ended meanwhile, by its other leg for one, needs no look-up.
    if (!live(*leg.call)) continue;
    auto exists = co_await pbx_->channelExists(leg.channel);
    if (exists.err) {
      logLine(cat("[call ", leg.id, "] looking up channel ", leg.channel,
                  " after reconnecting failed: ", *exists.err));
      // A failed look-up does not show that the channel is gone, so the leg is left alone.
      continue;
    }
    if (exists.value) continue;
    logLine(cat("[call ", leg.id, "] channel ", leg.channel, " found gone after reconnecting"));
    FlowEvent gone{FlowEvent::Kind::Gone, "ChannelDestroyed", leg.channel, {}};
    gone.lost = true;
    // Goes through deliver like an event from the PBX, so it takes its turn in the call's queue;
    // if a real one was handled first, channelGone finds the call ended and stops.
    co_await deliver(std::move(gone));
  }
}

void CallManager::expireEarlyEvents(std::chrono::steady_clock::time_point now) {
  std::vector<FlowEvent> expired;
  {
    std::unique_lock lock(mu);
    expired = early_.expire(now);
  }
  logDropped(expired);
}

boost::asio::awaitable<void> CallManager::sweepEarlyEvents() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::unique_lock lock(mu);
      auto next = early_.nextExpiry();
      if (!next) {
        // Cleared under the lock that found nothing kept, so that the next event deliver keeps
        // starts a new sweeper.
        sweeping_ = false;
        co_return;
      }
      timer.expires_at(*next);
    }
    // If the events were claimed in the meantime, the timer rings for nothing; the loop then waits
    // for the next expiry or ends.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    expireEarlyEvents(std::chrono::steady_clock::now());
  }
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
