/*
 * Passes each message from push through take to finish, where a call sits in ready_ only while it
 * has something waiting and nothing out, so calls take turns.
 */
#include "notify/outbox.hpp"

namespace notify {

bool Outbox::push(Message message) {
  if (held_ >= maxHeld_) return false;
  // The key is made only for a call that has nothing held yet.
  const std::string_view call = message.change.record.ID.view();
  auto it = calls_.find(call);
  if (it == calls_.end()) it = calls_.try_emplace(std::string(call)).first;
  it->second.waiting.push_back(std::move(message));
  ++held_;
  // A longer queue means the call is already listed; a second entry would let take hand out two of
  // its messages at once.
  if (!it->second.out && it->second.waiting.size() == 1) ready_.push_back(&*it);
  return true;
}

std::optional<Message> Outbox::take() {
  if (sending_ >= maxSending_ || ready_.empty()) return std::nullopt;
  Queue& q = ready_.front()->second;
  ready_.pop_front();
  Message message = std::move(q.waiting.front());
  q.waiting.pop_front();
  q.out = true;
  ++sending_;
  return message;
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
