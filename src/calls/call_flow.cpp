// The call flow: moves each call through its states in answer to API requests and PBX events.
//
// Once a call is "ended" it stays so: what the PBX creates for it afterwards is recorded as
// usual and then hung up or destroyed at once, and no further step of the flow is taken for it.
#include <mutex>

#include "calls/call_manager.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace {

// What a teardown needs of a record, copied under the lock.
struct Legs {
  std::string phone, ai, bridge;
};

Legs legsOf(const Call& c) {
  return {c.PhoneChannelID, c.AIChannelID, c.BridgeID};
}

}  // namespace

boost::asio::awaitable<void> CallManager::InitiateCall(std::string id, std::string extension,
                                                       std::string agent, bool autoAnswer) {
  if (agent.empty()) agent = cfg.AIDefaultAgent;
  Call* call;
  {
    std::unique_lock lock(mu);
    Call fresh;
    fresh.ID = id;
    fresh.Extension = extension;
    fresh.Agent = std::move(agent);
    fresh.AutoAnswer = autoAnswer;
    fresh.CreatedAt = std::chrono::system_clock::now();
    const StoredText key = fresh.ID;
    call = &calls.insert_or_assign(key, std::move(fresh)).first->second;
  }

  auto phone = co_await originate("PJSIP/" + extension, cfg.AICallerID, autoAnswer);
  if (phone.err) {
    logLine(cat("[call ", id, "] originate phone failed: ", *phone.err));
    std::unique_lock lock(mu);
    if (call->Status != CallStatus::Ended) {
      call->Status = CallStatus::Failed;
      call->Error = *phone.err;
    }
    co_return;
  }

  const std::string& channel = phone.value;
  bool ended;
  {
    std::unique_lock lock(mu);
    call->PhoneChannelID = channel;
    chanDB[call->PhoneChannelID] = call;
    ended = call->Status == CallStatus::Ended;
    if (!ended) call->Status = CallStatus::Ringing;
  }
  logLine(cat("[call ", id, "] originated phone ", extension, " -> channel ", channel));
  if (ended) co_await hangupChannel(channel);
}

boost::asio::awaitable<void> CallManager::HandleStasisStart(std::string channelID,
                                                            std::string channelName) {
  std::unique_lock lock(mu);
  auto found = chanDB.find(channelID);
  if (found == chanDB.end()) {
    lock.unlock();
    logLine(cat("[ws] StasisStart for unknown channel ", channelID, " (", channelName, ")"));
    co_return;
  }
  Call& call = *found->second;
  const std::string id = call.ID;
  if (call.Status == CallStatus::Ended) co_return;

  if (channelID == call.PhoneChannelID) {
    // The phone answered: make the bridge, put the phone in it and call the AI agent.
    const std::string agent = call.Agent;
    lock.unlock();

    auto bridge = co_await createBridge();
    if (bridge.err) {
      logLine(cat("[call ", id, "] create bridge failed: ", *bridge.err));
      co_await failCall(call, *bridge.err);
      co_return;
    }
    const std::string& bridgeID = bridge.value;
    lock.lock();
    call.BridgeID = bridgeID;
    bool ended = call.Status == CallStatus::Ended;
    lock.unlock();
    if (ended) {
      co_await destroyBridge(bridgeID);
      co_return;
    }

    if (Error err = co_await addChannelToBridge(bridgeID, channelID)) {
      logLine(cat("[call ", id, "] add phone to bridge failed: ", *err));
      co_await failCall(call, *err);
      co_return;
    }
    logLine(cat("[call ", id, "] phone added to bridge ", bridgeID));

    lock.lock();
    ended = call.Status == CallStatus::Ended;
    lock.unlock();
    if (ended) co_return;

    auto ai = co_await originate(resolveAIEndpoint(agent), cfg.AICallerID, false);
    if (ai.err) {
      logLine(cat("[call ", id, "] originate AI failed: ", *ai.err));
      co_await failCall(call, *ai.err);
      co_return;
    }
    lock.lock();
    call.AIChannelID = ai.value;
    chanDB[call.AIChannelID] = &call;
    ended = call.Status == CallStatus::Ended;
    lock.unlock();
    logLine(cat("[call ", id, "] originated AI -> channel ", ai.value));
    if (ended) co_await hangupChannel(ai.value);
  } else if (channelID == call.AIChannelID) {
    // The AI agent answered: join it to the phone.
    const std::string bridgeID = call.BridgeID;
    lock.unlock();
    if (Error err = co_await addChannelToBridge(bridgeID, channelID)) {
      logLine(cat("[call ", id, "] add AI to bridge failed: ", *err));
      co_await failCall(call, *err);
      co_return;
    }
    lock.lock();
    if (call.Status != CallStatus::Ended) call.Status = CallStatus::Bridged;
    lock.unlock();
    logLine(cat("[call ", id, "] BRIDGED: phone + AI connected"));
  }
}

boost::asio::awaitable<void> CallManager::HandleChannelGone(std::string channelID) {
  Legs legs;
  std::string id;
  {
    std::unique_lock lock(mu);
    auto found = chanDB.find(channelID);
    if (found == chanDB.end()) co_return;
    Call& call = *found->second;
    if (call.Status == CallStatus::Ended) co_return;
    call.Status = CallStatus::Ended;
    legs = legsOf(call);
    id = call.ID;
  }
  logLine(cat("[call ", id, "] ending (channel ", channelID, " gone)"));
  if (!legs.phone.empty() && legs.phone != channelID) co_await hangupChannel(legs.phone);
  if (!legs.ai.empty() && legs.ai != channelID) co_await hangupChannel(legs.ai);
  if (!legs.bridge.empty()) co_await destroyBridge(legs.bridge);
}

boost::asio::awaitable<void> CallManager::failCall(Call& call, std::string error) {
  Legs legs;
  {
    std::unique_lock lock(mu);
    // A call hung up meanwhile stays ended; its legs were torn down by the hang-up.
    if (call.Status == CallStatus::Ended) co_return;
    call.Status = CallStatus::Failed;
    call.Error = std::move(error);
    legs = legsOf(call);
  }
  if (!legs.phone.empty()) co_await hangupChannel(legs.phone);
  if (!legs.ai.empty()) co_await hangupChannel(legs.ai);
  if (!legs.bridge.empty()) co_await destroyBridge(legs.bridge);
}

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
    if (call->Status == CallStatus::Ended || call->Status == CallStatus::Failed) co_return true;
    call->Status = CallStatus::Ended;
    legs = legsOf(*call);
  }
  if (!legs.phone.empty()) co_await hangupChannel(legs.phone);
  if (!legs.ai.empty()) co_await hangupChannel(legs.ai);
  if (!legs.bridge.empty()) co_await destroyBridge(legs.bridge);
  co_return true;
}

std::string CallManager::resolveAIEndpoint(std::string_view agent) const {
  std::string out = cfg.AIEndpointTpl;
  constexpr std::string_view placeholder = "{agent}";
  if (size_t at = out.find(placeholder); at != std::string::npos)
    out.replace(at, placeholder.size(), agent);
  return out;
}
