#pragma once
// When a posted call may start: the pace of phone originates, the limit of calls at once, the
// limits per agent, and the queue of calls that wait for them. A pure function of time and
// counts, without I/O: each operation takes "now" and says what may start, and when to look
// again. Not thread-safe: its owner guards it with its lock.
//
// The pace lets at most perSecond calls start in any one second: after a quiet second that many
// may go at once (a burst of one second's worth), and then each start waits for the one made a
// second before it to age out. Calls wait first in, first out, but a call held only by its own
// agent's limit never holds back the calls of other agents. A call counts against the limits from
// its start to its end (ended(), which may be told more than once).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calls/stored_text.hpp"

// Calls at once that one agent may take, by the agent's name.
using AgentLimits = std::vector<std::pair<std::string, std::uint32_t>>;

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::uint32_t perSecond = 0;  // phone originates a second; 0: no pace
    std::uint64_t maxActive = 0;  // calls started and not over at once; 0: no limit
    AgentLimits agents;           // an agent not named has no limit of its own
    std::size_t queueMax = 10'000;
    std::chrono::milliseconds queueTimeout = std::chrono::minutes(10);

    // Whether anything may hold a call back: with none, every call starts at once.
    bool any() const { return perSecond != 0 || maxActive != 0 || !agents.empty(); }
  };

  // A call that may start now, and how long it waited (zero when it never queued).
  struct Start {
    StoredText id;
    Clock::duration waited{};
  };

  enum class Verdict : std::uint8_t { Start, Queued, Refused };
  struct Offer {
    Verdict verdict;
    // Queued calls ahead of the offered one that may start now too (a timer had not yet woken
    // for them): the caller starts them as well.
    std::vector<Start> others;
    // Refused: the seconds after which the queue should have room again, at least 1.
    std::uint32_t retryAfter = 0;
  };

  explicit Admission(Limits limits);

  // A new call of agent: it starts now when nothing holds it and no call waits ahead that may
  // start first; otherwise it waits, unless queueMax calls already wait. Queued calls that may
  // start by now start first.
  Offer offer(StoredText id, std::string_view agent, Clock::time_point now);
  // A call that was waiting when the service stopped, in its order; its deadline is where its
  // time in the queue runs out (it may have already). It waits even when the queue is full.
  void restoreQueued(StoredText id, std::string_view agent, Clock::time_point queuedAt);
  // A call that was started and not over when the service stopped: it counts against the
  // limits until ended().
  void restoreStarted(StoredText id, std::string_view agent);

  // The waiting calls that may start by now, in the order they go.
  std::vector<Start> take(Clock::time_point now);
  // The waiting calls whose time in the queue ran out by now, oldest first; they wait no more.
  std::vector<Start> expire(Clock::time_point now);
  // Removes a waiting call (a client hung it up); false when it was not waiting.
  bool cancel(std::string_view id, Clock::time_point now, Clock::duration* waited = nullptr);
  // A call is over: when it had started, its place is free again; false when it had not (or
  // was told before).
  bool ended(std::string_view id);

  // When take() or expire() may next have something to do, or none while nothing waits.
  std::optional<Clock::time_point> nextWake(Clock::time_point now) const;

  std::size_t waiting() const { return queue_.size(); }
  bool full() const { return queue_.size() >= limits_.queueMax; }
  const Limits& limits() const { return limits_; }

 private:
  struct Agent {
    std::string_view name;    // its key in agents_
    std::uint32_t limit = 0;  // 0: none
    std::uint64_t active = 0;
    std::set<std::uint64_t> waiting;      // the sequence numbers of its waiting calls
    std::optional<std::uint64_t> listed;  // its entry in heads_, if any
    bool room() const { return limit == 0 || active < limit; }
  };
  struct Waiting {
    StoredText id;
    Agent* agent;
    Clock::time_point queuedAt;
  };

  Agent& agent(std::string_view name);
  // Keeps the agent's first waiting call in heads_ while the agent has room, and drops an
  // agent that holds nothing.
  void refresh(Agent& a);
  std::uint64_t enqueue(StoredText id, std::string_view agent, Clock::time_point queuedAt);
  void remove(std::map<std::uint64_t, Waiting>::iterator it);
  // Whether the pace lets a call start at now; drops the starts older than a second.
  bool paceAllows(Clock::time_point now);
  // When the pace lets the next call start, or none while it lets one now.
  std::optional<Clock::time_point> paceFree(Clock::time_point now) const;
  void started(const StoredText& id, Agent& a, Clock::time_point now);
  bool countFull() const { return limits_.maxActive != 0 && active_.size() >= limits_.maxActive; }

  Limits limits_;
  // The calls started and not over, with their agents.
  std::unordered_map<StoredText, Agent*, StoredText::Hash, StoredText::Equal> active_;
  std::uint64_t seq_ = 0;
  // The waiting calls in their order.
  std::map<std::uint64_t, Waiting> queue_;
  std::unordered_map<StoredText, std::uint64_t, StoredText::Hash, StoredText::Equal> byID_;
  // Agents by name; one without a limit is kept only while it has a call started or waiting.
  std::unordered_map<std::string, Agent, StoredText::Hash, StoredText::Equal> agents_;
  // The first waiting call of each agent that has room, by sequence number: the front is the
  // next to go when the pace and the limit of calls at once allow.
  std::set<std::pair<std::uint64_t, Agent*>> heads_;
  // The times of the starts of the last second, oldest first; only with a pace.
  std::deque<Clock::time_point> recent_;
};
