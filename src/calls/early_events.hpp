#pragma once
// Events for channels that no call knows yet. The PBX may report a channel (answered, refused,
// gone) before the service has read the reply of the request that created it; such events are
// kept here until that reply names the channel, for a bounded time and count. Not thread-safe:
// the CallManager guards it with its lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// One channel event as the call flow handles it.
struct FlowEvent {
  // A channel entered the application, left it or was destroyed, or (BridgeBlindTransfer) a
  // leg transferred itself; AgentGone: the agent's leg left a bridged call and was not
  // destroyed, and no transfer followed within kTransferWindow.
  enum class Kind : std::uint8_t { Start, Gone, Transfer, AgentGone };
  Kind kind = Kind::Gone;
  std::string type;  // the PBX's event type, for the log
  std::string channelID;
  std::string channelName;
  std::uint64_t arrival = 0;                   // the order in which the events reached the flow
  std::chrono::system_clock::time_point at{};  // when it reached the flow
  std::optional<int> cause{};                  // the PBX's hang-up cause, when it gave one
  bool lost = false;  // a leg found gone by a look-up, not reported by the PBX
  // The channel's state; the channel that it takes the place of (StasisStart) or that takes its
  // place (BridgeBlindTransfer); the transfer's target and result.
  std::string channelState{}, replaceChannelID{}, replaceChannelName{}, exten{}, result{};
};

class EarlyEvents {
 public:
  using Clock = std::chrono::steady_clock;

  EarlyEvents(Clock::duration window, std::size_t capacity)
      : window_(window), capacity_(capacity) {}

  // Keeps e, which arrived at now. When the store is full, the channel kept longest gives way:
  // its events are returned, to be reported as dropped.
  std::vector<FlowEvent> keep(FlowEvent e, Clock::time_point now);
  // The events kept for the channel, in arrival order; they are no longer kept.
  std::vector<FlowEvent> claim(const std::string& channelID);
  // The events whose time ran out by now, in arrival order; they are no longer kept.
  std::vector<FlowEvent> expire(Clock::time_point now);
  // When the next kept event runs out, or none when nothing is kept.
  std::optional<Clock::time_point> nextExpiry();
  std::size_t size() const { return count_; }

 private:
  struct Channel {
    Clock::time_point first;
    std::vector<FlowEvent> events;
  };
  // Takes the oldest channel out of the store.
  std::vector<FlowEvent> dropOldest();
  // Pops the channels at the front of order_ that are no longer kept.
  void pruneClaimed();

  Clock::duration window_;
  std::size_t capacity_;
  std::size_t count_ = 0;
  std::unordered_map<std::string, Channel> byChannel_;
  // Channels in the order of their first event. A channel claimed meanwhile stays here until it
  // reaches the front, where it is skipped.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};
