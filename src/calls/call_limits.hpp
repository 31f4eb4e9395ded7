#pragma once
// The longest a call may last: one deadline per call that has a limit, kept in a heap. A call
// that ends otherwise (or whose record is gone) leaves its deadline in place; when it comes due
// it is found over, or not found, and passed by. Not thread-safe: the CallManager guards it with
// its lock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include "calls/stored_text.hpp"

class CallLimits {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limit {
    Clock::time_point deadline;
    // The call by its identifier: a record may be removed (retention) before its limit is due.
    StoredText call;
    // The record's answer time when the limit was set: a record replaced since has another.
    std::chrono::system_clock::time_point answeredAt;
    friend bool operator>(const Limit& a, const Limit& b) { return a.deadline > b.deadline; }
  };

  void arm(Limit limit) { heap_.push(limit); }
  // The limits due by now, earliest first; they are no longer kept.
  std::vector<Limit> due(Clock::time_point now) {
    std::vector<Limit> out;
    while (!heap_.empty() && heap_.top().deadline <= now) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    return out;
  }
  // The earliest deadline kept, or none.
  std::optional<Clock::time_point> next() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.top().deadline;
  }
  std::size_t size() const { return heap_.size(); }

 private:
  std::priority_queue<Limit, std::vector<Limit>, std::greater<>> heap_;
};
