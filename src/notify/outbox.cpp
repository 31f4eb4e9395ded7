#include "notify/outbox.hpp"

namespace notify {

bool Outbox::push(const CallChange& change) {
  if (held_ >= maxHeld_) return false;
  // The key is made only for a call that has nothing held yet.
  auto it = calls_.find(change.record.ID.view());
  if (it == calls_.end()) it = calls_.try_emplace(std::string(change.record.ID.view())).first;
  it->second.waiting.push_back(change);
  ++held_;
  if (!it->second.out && it->second.waiting.size() == 1) ready_.push_back(&*it);
  return true;
}

std::optional<CallChange> Outbox::take() {
  if (sending_ >= maxSending_ || ready_.empty()) return std::nullopt;
  Queue& q = ready_.front()->second;
  ready_.pop_front();
  CallChange change = std::move(q.waiting.front());
  q.waiting.pop_front();
  q.out = true;
  ++sending_;
  return change;
}

void Outbox::finish(std::string_view callID) {
  auto it = calls_.find(callID);
  if (it == calls_.end() || !it->second.out) return;
  it->second.out = false;
  --sending_;
  --held_;
  if (it->second.waiting.empty())
    calls_.erase(it);
  else
    ready_.push_back(&*it);
}

}  // namespace notify
