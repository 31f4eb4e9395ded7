#pragma once
// The call flow: moves each call through its states in answer to API requests and PBX events,
// acting on the PBX through its REST operations. The records are the registry's; the flow holds
// them as const references and writes them through the registry's update.
//
// Ordering: the events of one call are handled one at a time, in arrival order, early events
// included, and different calls' events side by side. The event stream only queues each event
// for its call and reads on: a task of the call's own, started when the queue was empty, handles
// the queue until it is empty. A task that records a leg (the originate replies) handles what was
// kept for that leg itself, as the call's task.
//
// Locking: mu_ guards the flow's own state (the events kept and queued, the limits). It is taken
// before the registry's lock where both are held, and like it never across a co_await, a PBX
// request or a log line.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calls/call.hpp"
#include "calls/call_limits.hpp"
#include "calls/call_options.hpp"
#include "calls/call_registry.hpp"
#include "calls/deadline_timer.hpp"
#include "calls/early_events.hpp"
#include "config/config.hpp"
#include "pbx/event_handler.hpp"
#include "pbx/pbx.hpp"

class CallManager final : public pbx::EventHandler {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  // How long an event for an unknown channel waits for the reply that names the channel: longer
  // than a PBX request may take.
  static constexpr std::chrono::seconds kEarlyEventWindow{15};
  // How many such events are kept at most.
  static constexpr std::size_t kEarlyEventCapacity = 10'000;

  // The flow's tasks run on ex (the io_context's executor, not the event stream's strand, so
  // that calls' tasks run on every thread).
  CallManager(Config cfg, CallRegistry& registry, std::shared_ptr<pbx::PBX> pbx,
              boost::asio::any_io_executor ex);

  CallRegistry& registry() const { return registry_; }

  // Takes up the records read back at start (see CallRegistry::restore), before the flow
  // starts; the limits of answered calls run on from their answer once the stream connects.
  void restore(std::vector<Call> records);

  // The call flow. The options shape the phone leg (caller id, ring time-out) and the AI leg
  // (SIP headers); RING_TIMEOUT and MAX_CALL_DURATION stand in for what they leave at 0.
  // InitiateCall makes the record (newRecord) and starts the call at once (StartCall).
  awaitable<void> InitiateCall(std::string id, std::string extension, std::string agent,
                               bool autoAnswer, CallOptions options = {});
  // A new record, "initiating", with the default agent for an empty one and the settings'
  // values for what the options leave at 0; not yet in the registry.
  Call newRecord(std::string id, std::string extension, std::string agent, bool autoAnswer,
                 CallOptions options) const;
  // Originates the phone leg of a record in the registry, unless the call is over already.
  awaitable<void> StartCall(const Call& call);
  // The channel identifier the service gives a call's leg ("phone" or "ai"): recorded before
  // its originate is sent, so that an event that beats the reply finds the call.
  static std::string legChannelID(std::string_view callID, std::string_view role);
  awaitable<void> HandleStasisStart(std::string channelID, std::string channelName);
  awaitable<void> HandleChannelGone(std::string channelID);
  awaitable<bool> HangupCall(std::string id);
  // The client's transfer of a bridged call: the call becomes "transferring" at once, and a
  // task of its own originates PJSIP/<extension> into the application as channel; the phone
  // talks on with the agent while it rings. When it answers it joins the bridge and the agent's
  // leg is hung up; when it does not, the call goes back to "bridged" or ends, as the options
  // say. NotBridged for a call in any other status (a transfer under way included).
  enum class TransferStart { Started, NotFound, NotBridged };
  TransferStart TransferCall(const std::string& id, TransferOptions options, std::string channel);
  std::string resolveAIEndpoint(std::string_view agent) const;

  // How long a bridged call waits, after its agent's leg left the application without being
  // destroyed, for the transfer that such a leaving stands for, before it ends as the agent's
  // hang-up.
  static constexpr std::chrono::seconds kTransferWindow{5};

  // The event stream's side.
  awaitable<void> HandleEvent(const ARIEvent& e) override;
  bool HandleEventNow(const ARIEvent& e) override;
  // Starts Resynchronise on a task of its own; the stream reads on meanwhile.
  awaitable<void> HandleConnected() override;
  // Looks up the legs of every call that is not over, and treats each leg that the PBX no longer
  // holds as destroyed.
  awaitable<void> Resynchronise();
  // Drops, with a log line each, the early events whose time ran out by now.
  void expireEarlyEvents(std::chrono::steady_clock::time_point now);
  // Ends, as a client's hang-up would, each live call whose longest length ran out by now; each
  // on a task of its own.
  void expireLimits(std::chrono::steady_clock::time_point now);
  // Ends, as the agent's hang-up, each bridged call whose agent left kTransferWindow ago without
  // a transfer; each on a task of its own.
  void expireDepartures(std::chrono::steady_clock::time_point now);

  // The PBX operations the flow uses.
  awaitable<Result<std::string>> originate(std::string endpoint, std::string callerID,
                                           bool autoAnswer, int ringTimeout = 0,
                                           pbx::ChannelVariables variables = {},
                                           std::string channelID = {});
  awaitable<Result<std::string>> createBridge();
  awaitable<Error> addChannelToBridge(std::string bridgeID, std::string channelID);
  awaitable<void> hangupChannel(std::string channelID);
  awaitable<void> destroyBridge(std::string bridgeID);

  const Config cfg;

 private:
  // Queues e for the call of its channel, starting the call's task when none runs, or keeps it
  // when no call knows the channel yet. Never waits for a PBX request.
  awaitable<void> deliver(FlowEvent e);
  // Records channel as a leg of call: write sets the record's field (under the registry's
  // lock). What was kept for the channel is queued for the call. Whether the call may go on,
  // and whether this task must handle the call's queue.
  struct Recorded {
    bool live;
    bool mustDrain;
  };
  template <class Write>
  Recorded recordLeg(const Call& call, const std::string& channel, Write write);
  // Handles the call's queued events until none is left.
  awaitable<void> drain(const Call& call);
  awaitable<void> handle(const Call& call, const FlowEvent& e);
  awaitable<void> phoneAnswered(const Call& call, std::string id, std::string agent,
                                std::string phone);
  awaitable<void> aiAnswered(const Call& call, std::string id, std::string bridge, std::string ai);
  awaitable<void> channelGone(const Call& call, const FlowEvent& e);
  // The agent's own transfer: a channel that entered the application in the place of the
  // agent's leg (StasisStart), or the PBX's report of the transfer (BridgeBlindTransfer).
  awaitable<void> agentTransfer(const Call& call, const FlowEvent& e);
  // The client's transfer: its originate, and its leg's answer.
  awaitable<void> dialTransfer(const Call& call, std::string id, TransferOptions options,
                               std::string channel);
  awaitable<void> transferAnswered(const Call& call, std::string id, std::string bridge,
                                   std::string channel);
  // The client's transfer leg channel did not answer (result says why): back to the agent, or
  // the end of the call when on_fail says so or the agent has gone.
  awaitable<void> transferFailed(const Call& call, const std::string& channel,
                                 TransferResult result);
  awaitable<void> failCall(const Call& call, std::string error);
  // Fills in the settings' values for what options leave at 0 or empty (the ring time-out, the
  // longest call, the caller id), and writes the options to the new record call.
  void applyOptions(Call& call, CallOptions& options) const;
  // The channel variables of the call's AI leg: one PJSIP_HEADER(add,<name>) per SIP header.
  pbx::ChannelVariables aiVariables(const Call& call) const;
  // Whether the call may still go on.
  bool live(const Call& call) const;
  // What a ChannelHangupRequest or ChannelStateChange tells of a known leg: its cause, or that
  // the phone rings.
  void noteChannel(const ARIEvent& e);
  // Keeps the answered call's limit, when it has one; the deadline to wake the timer by.
  std::optional<DeadlineTimer::Clock::time_point> armLimit(const Call& call);
  // Ends call at its limit of seconds, unless it is over already.
  awaitable<void> endAtLimit(StoredText id, std::chrono::system_clock::time_point answeredAt);
  // The nearest of the kept events', the limits' and the departures' deadlines.
  std::optional<DeadlineTimer::Clock::time_point> nextDeadline();
  void logDropped(const std::vector<FlowEvent>& events) const;

  CallRegistry& registry_;
  const std::shared_ptr<pbx::PBX> pbx_;
  const boost::asio::any_io_executor ex_;
  std::mutex mu_;
  EarlyEvents early_{kEarlyEventWindow, kEarlyEventCapacity};
  CallLimits limits_;
  std::uint64_t arrivals_ = 0;
  // The agent legs that left bridged calls without being destroyed, with the deadline of the
  // transfer that may follow, in the order they left.
  struct Departure {
    std::chrono::steady_clock::time_point deadline;
    std::string channel;
  };
  std::deque<Departure> departures_;
  // Calls whose events a task is handling, with the events queued behind.
  std::unordered_map<const Call*, std::vector<FlowEvent>> queued_;
  DeadlineTimer deadlines_;
};
