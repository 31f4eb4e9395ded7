/*
 * Keeps events per channel in a map, beside a queue of channels by first arrival that decides
 * which goes next. Claiming erases only the map entry, so stale queue entries are pruned before
 * the front is used.
 */
#include "calls/early_events.hpp"

std::vector<FlowEvent> EarlyEvents::keep(FlowEvent e, Clock::time_point now) {
  std::vector<FlowEvent> dropped;
  // The capacity counts events, but a whole channel gives way; if that is e's own channel, e
  // starts a new entry with a new time.
  if (count_ >= capacity_) dropped = dropOldest();
  auto [it, fresh] = byChannel_.try_emplace(e.channelID);
  if (fresh) {
    it->second.first = now;
    order_.emplace_back(now, e.channelID);
  }
  it->second.events.push_back(std::move(e));
  ++count_;
  return dropped;
}

std::vector<FlowEvent> EarlyEvents::claim(const std::string& channelID) {
  auto it = byChannel_.find(channelID);
  if (it == byChannel_.end()) return {};
  std::vector<FlowEvent> out = std::move(it->second.events);
  count_ -= out.size();
  byChannel_.erase(it);
  return out;
}

void EarlyEvents::pruneClaimed() {
  while (!order_.empty()) {
    auto it = byChannel_.find(order_.front().second);
    // A claimed channel, or a later one of the same identifier, is skipped.
    if (it != byChannel_.end() && it->second.first == order_.front().first) return;
    order_.pop_front();
  }
}

std::vector<FlowEvent> EarlyEvents::dropOldest() {
  pruneClaimed();
  if (order_.empty()) return {};
  // Taken out before the pop destroys the entry, as claim still needs it.
  std::string channel = std::move(order_.front().second);
  order_.pop_front();
  return claim(channel);
}

std::vector<FlowEvent> EarlyEvents::expire(Clock::time_point now) {
  std::vector<FlowEvent> out;
  // With a 15 s window, a channel first seen at 100 s goes at 115 s, later events included.
  for (pruneClaimed(); !order_.empty() && order_.front().first + window_ <= now; pruneClaimed())
    for (FlowEvent& e : dropOldest()) out.push_back(std::move(e));
  return out;
}

std::optional<EarlyEvents::Clock::time_point> EarlyEvents::nextExpiry() {
  pruneClaimed();
  if (order_.empty()) return std::nullopt;
  return order_.front().first + window_;
}
