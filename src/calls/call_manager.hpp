#pragma once
// The one object that holds the call state: the registry, the channel index and the call flow,
// which acts on the PBX through its REST operations and answers the PBX's events.
//
// Locking: mu guards calls, chanDB, the early events, the queued events and every field of every
// record. It is held only while maps are looked up or changed and fields are read or written:
// never across a PBX request, a log line or a co_await.
//
// Ordering: the events of one call are handled one at a time, in arrival order, early events
// included, and different calls' events side by side. The event stream only queues each event
// for its call and reads on: a task of the call's own, started when the queue was empty, handles
// the queue until it is empty. A task that records a leg (the originate replies) handles what was
// kept for that leg itself, as the call's task.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calls/call.hpp"
#include "calls/call_limits.hpp"
#include "calls/call_list.hpp"
#include "calls/call_listener.hpp"
#include "calls/call_options.hpp"
#include "calls/early_events.hpp"
#include "config/config.hpp"
#include "pbx/event_handler.hpp"
#include "pbx/pbx.hpp"

namespace net {
class HTTPClient;
}

class CallManager final : public pbx::EventHandler {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  // How long an event for an unknown channel waits for the reply that names the channel: longer
  // than a PBX request may take.
  static constexpr std::chrono::seconds kEarlyEventWindow{15};
  // How many such events are kept at most.
  static constexpr std::size_t kEarlyEventCapacity = 10'000;

  // The PBX reached through its REST interface with the given HTTP client.
  CallManager(Config cfg, std::shared_ptr<net::HTTPClient> httpCl);
  // The PBX given.
  CallManager(Config cfg, std::shared_ptr<pbx::PBX> pbx);

  // Adds a listener to the changes of records; before the service starts. It must outlive the
  // CallManager's work.
  void addListener(CallListener* listener) { listeners_.push_back(listener); }

  // Read operations of the control API; they hand out copies taken under mu.
  std::optional<Call> GetCall(std::string_view id) const;
  // Every record, oldest first: by creation time, then by identifier.
  std::vector<Call> ListCalls() const;
  // The records that pass filter, newest first: by creation time, then by identifier.
  std::vector<Call> ListCalls(const CallFilter& filter) const;
  // The same two lists as the answer of GET /calls, made as it is written (see CallList).
  std::unique_ptr<CallList> ListCallsJSON() const;
  std::unique_ptr<CallList> ListCallsJSON(const CallFilter& filter) const;
  // How many records have each status, indexed by CallStatus. The counts are kept with every
  // change of status, so this costs the same however many records there are.
  static constexpr std::size_t kStatuses = static_cast<std::size_t>(CallStatus::Failed) + 1;
  std::array<std::uint64_t, kStatuses> CountByStatus() const;

  // Takes up the records read back at start, before the flow starts. Each call that was not
  // over is indexed by its legs again, and the look-up of live calls after the first connect
  // decides whether it goes on. A call that was not over and had no leg yet cannot be found
  // again: it ends as lost, and the listeners are told.
  void restore(std::vector<Call> records);

  // Removes at most `most` records that are over and ended before cutoff, oldest end first,
  // with the channel index's entries for them; returns how many it removed. A record whose
  // events a task is handling stays for a later sweep.
  std::size_t removeEndedBefore(std::chrono::system_clock::time_point cutoff, std::size_t most);
  // Removes every record that is over and ended before cutoff, a slice at a time, letting
  // others take mu between slices; returns how many it removed.
  static constexpr std::size_t kSweepSlice = 2'000;
  awaitable<std::size_t> sweepEndedBefore(std::chrono::system_clock::time_point cutoff);

  // The call flow. The options shape the phone leg (caller id, ring time-out) and the AI leg
  // (SIP headers); RING_TIMEOUT and MAX_CALL_DURATION stand in for what they leave at 0.
  awaitable<void> InitiateCall(std::string id, std::string extension, std::string agent,
                               bool autoAnswer, CallOptions options = {});
  awaitable<void> HandleStasisStart(std::string channelID, std::string channelName);
  awaitable<void> HandleChannelGone(std::string channelID);
  awaitable<bool> HangupCall(std::string id);
  std::string resolveAIEndpoint(std::string_view agent) const;

  // The event stream's side.
  awaitable<void> HandleEvent(const ARIEvent& e) override;
  // Starts Resynchronise on a task of its own; the stream reads on meanwhile.
  awaitable<void> HandleConnected() override;
  // Looks up the legs of every call that is not over, and treats each leg that the PBX no longer
  // holds as destroyed.
  awaitable<void> Resynchronise();
  // Drops, with a log line each, the early events whose time ran out by now.
  void expireEarlyEvents(std::chrono::steady_clock::time_point now);
  // Ends, as a client's hang-up would, each live call whose longest length ran out by now; each
  // on a task of its own.
  awaitable<void> expireLimits(std::chrono::steady_clock::time_point now);

  // The PBX operations the flow uses.
  awaitable<Result<std::string>> originate(std::string endpoint, std::string callerID,
                                           bool autoAnswer, int ringTimeout = 0,
                                           pbx::ChannelVariables variables = {});
  awaitable<Result<std::string>> createBridge();
  awaitable<Error> addChannelToBridge(std::string bridgeID, std::string channelID);
  awaitable<void> hangupChannel(std::string channelID);
  awaitable<void> destroyBridge(std::string bridgeID);

  mutable RegistryMutex mu;
  // A record is removed only by the retention sweep, long after it is over and after the
  // flow's last step for it, so a reference to one stays valid while the flow acts on it.
  // Both maps are keyed by the stored text of the record's own field and searched with any
  // string.
  std::unordered_map<StoredText, Call, StoredText::Hash, StoredText::Equal> calls;
  // Channel identifier to the record of its call.
  std::unordered_map<StoredText, Call*, StoredText::Hash, StoredText::Equal> chanDB;
  const Config cfg;
  // The HTTP client of the REST interface; none when the PBX was given.
  const std::shared_ptr<net::HTTPClient> httpCl;

 private:
  // Queues e for the call of its channel, starting the call's task when none runs, or keeps it
  // when no call knows the channel yet. Never waits for a PBX request.
  awaitable<void> deliver(FlowEvent e);
  // Where the flow's own tasks run: the io_context's executor when known, else the caller's.
  awaitable<boost::asio::any_io_executor> flowExecutor() const;
  struct Recorded {
    bool live;       // the call may go on
    bool mustDrain;  // events were queued for the call and nobody handles them yet
  };
  // Records channel as a leg of call: write (called under mu) sets the record's field and
  // returns it. What was kept for the channel is queued for the call.
  template <class Write>
  Recorded recordLeg(Call& call, const std::string& channel, Write write);
  // Handles the call's queued events until none is left.
  awaitable<void> drain(Call& call);
  awaitable<void> handle(Call& call, const FlowEvent& e);
  awaitable<void> phoneAnswered(Call& call, std::string id, std::string agent, std::string phone);
  awaitable<void> aiAnswered(Call& call, std::string id, std::string bridge, std::string ai);
  awaitable<void> channelGone(Call& call, const FlowEvent& e);
  awaitable<void> failCall(Call& call, std::string error);
  // Fills in the settings' values for what options leave at 0 or empty (the ring time-out, the
  // longest call, the caller id), and writes the options to the new record call.
  void applyOptions(Call& call, CallOptions& options) const;
  // The channel variables of the call's AI leg: one PJSIP_HEADER(add,<name>) per SIP header.
  // Takes mu shared.
  pbx::ChannelVariables aiVariables(const Call& call) const;
  // Whether the call may still go on; takes mu shared.
  bool live(const Call& call) const;
  // Sets the record's status and keeps byStatus_ with it; called under mu.
  void setStatus(Call& call, CallStatus status);
  // Makes the call over with status to ("ended" or "failed"); the first time, also records when
  // and why, with the cause, and counts it. Called under mu; tells the listeners.
  void finish(Call& call, CallStatus to, EndReason why, std::int16_t cause = Call::kNoCause);
  // Drops every reference to call that the registry keeps besides the map of records (the
  // channel index, the counts by status), before the record is removed; called under mu. Whatever
  // else comes to hold a Call* for longer than the flow's steps must let go of it here.
  void forget(Call& call);
  // Tells the listeners of a change of call; called under mu.
  void changed(const Call& call, bool statusChanged);
  // What a ChannelHangupRequest or ChannelStateChange tells of a known leg: its cause, or that
  // the phone rings. Takes mu.
  void noteChannel(const ARIEvent& e);
  // Keeps a cause the PBX reported for a leg of call; fills in the record's cause when that leg
  // ended the call. Called under mu.
  void noteCause(Call& call, const std::string& channel, int cause);
  // Runs expireEarlyEvents whenever kept events run out, until none is kept.
  awaitable<void> sweepEarlyEvents();
  // Sets the answered call's limit, when it has one; called under mu. Whether the limits' task
  // must be started.
  bool armLimit(Call& call);
  // Runs expireLimits whenever a limit comes due, until none is kept; on limitsStrand_.
  awaitable<void> watchLimits();
  // Ends call at its limit of seconds, unless it is over already.
  awaitable<void> endAtLimit(StoredText id, std::chrono::system_clock::time_point answeredAt);
  void logDropped(const std::vector<FlowEvent>& events) const;

  // The records of the two lists, in order; called with mu held.
  std::vector<const Call*> plainList() const;
  std::vector<const Call*> filteredList(const CallFilter& filter) const;

  const std::shared_ptr<pbx::PBX> pbx_;
  // The io_context's executor (not the event stream's strand), so that calls' tasks run on every
  // thread; empty when the PBX was given.
  boost::asio::any_io_executor flowEx_;
  EarlyEvents early_{kEarlyEventWindow, kEarlyEventCapacity};
  bool sweeping_ = false;
  CallLimits limits_;
  // The limits' task runs while limits are kept, on a strand of its own, so that a nearer
  // deadline can wake its timer: limitsArmed_ is when the timer will ring, guarded by mu.
  bool watchingLimits_ = false;
  std::optional<std::chrono::steady_clock::time_point> limitsArmed_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> limitsStrand_;
  // The task's timer while it runs; used on limitsStrand_ only.
  boost::asio::steady_timer* limitsTimer_ = nullptr;
  std::uint64_t arrivals_ = 0;
  // The records by status, indexed by CallStatus; guarded by mu.
  std::array<std::uint64_t, kStatuses> byStatus_{};
  // Calls whose events a task is handling, with the events queued behind.
  std::unordered_map<const Call*, std::vector<FlowEvent>> queued_;
  std::vector<CallListener*> listeners_;
  // The records that are over by their end time, in the order they became over, for the
  // retention sweep; an entry whose record changed or went since is skipped. Guarded by mu.
  std::deque<std::pair<std::chrono::system_clock::time_point, StoredText>> ended_;
};
