#pragma once
// The messages waiting to be sent, per call in order: a call's next message is handed out only
// once its previous one is finished (delivered or given up), at most maxSending messages are out
// at once, and at most maxHeld are held in all. Not synchronised: its owner locks around it.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "notify/message.hpp"

namespace notify {

class Outbox {
 public:
  Outbox(std::size_t maxHeld, std::size_t maxSending)
      : maxHeld_(maxHeld), maxSending_(maxSending) {}

  // Queues the message behind the earlier ones of its call; false, and nothing queued, when
  // maxHeld messages are held already.
  bool push(Message message);

  // The next message that may go out now, or none: the oldest of a call with nothing out, in
  // the order in which calls became ready, while fewer than maxSending are out.
  std::optional<Message> take();

  // The message of callID handed out by take is finished: its call's next one may go.
  void finish(std::string_view callID);

  bool full() const { return held_ >= maxHeld_; }
  // Messages held: waiting or out.
  std::size_t held() const { return held_; }
  std::size_t sending() const { return sending_; }

 private:
  struct Queue {
    std::deque<Message> waiting;
    bool out = false;  // one of its messages is out
  };
  using Calls = std::unordered_map<std::string, Queue, StoredText::Hash, StoredText::Equal>;

  const std::size_t maxHeld_;
  const std::size_t maxSending_;
  std::size_t held_ = 0;
  std::size_t sending_ = 0;
  Calls calls_;
  // Calls with a message waiting and none out, in the order they became so. Their entries in
  // calls_ stay while they are here, and a map's elements keep their address through insertions.
  std::deque<Calls::value_type*> ready_;
};

}  // namespace notify
