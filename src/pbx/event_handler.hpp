#pragma once
// What the event stream hands its events to. The stream logs each event, then awaits the handler
// before it reads the next message, so a handler sees the events in arrival order.
#include <boost/asio/awaitable.hpp>

#include "pbx/event.hpp"

namespace pbx {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Every StasisStart, StasisEnd and ChannelDestroyed.
  virtual boost::asio::awaitable<void> HandleEvent(const ARIEvent& e) = 0;
  // The stream is open. Events that the PBX sent while it was not (before it, or between a loss
  // and this) are never sent again, so whatever the handler believes of the PBX may be out of
  // date. The next message is read once this returns.
  virtual boost::asio::awaitable<void> HandleConnected() = 0;
};

}  // namespace pbx
