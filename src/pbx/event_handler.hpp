#pragma once
// What the event stream hands its events to. The stream logs each event, then awaits the handler
// before it reads the next message, so a handler sees the events in arrival order. A handler
// must return soon: the PBX's writes back up while the stream does not read, so whatever waits
// for the PBX belongs on a task of its own.
#include <boost/asio/awaitable.hpp>

#include "pbx/event.hpp"

namespace pbx {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Every StasisStart, StasisEnd, ChannelDestroyed, ChannelHangupRequest, ChannelStateChange and
  // BridgeBlindTransfer.
  virtual boost::asio::awaitable<void> HandleEvent(const ARIEvent& e) = 0;
  // Takes an event whose handling never waits, without the cost of a coroutine, and says so;
  // false leaves it to HandleEvent.
  virtual bool HandleEventNow(const ARIEvent&) { return false; }
  // The stream is open. Events that the PBX sent while it was not (before it, or between a loss
  // and this) are never sent again, so whatever the handler believes of the PBX may be out of
  // date. The next message is read once this returns.
  virtual boost::asio::awaitable<void> HandleConnected() = 0;
};

}  // namespace pbx
