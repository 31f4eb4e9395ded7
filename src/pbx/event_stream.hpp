#pragma once
// The PBX event stream: one WebSocket to the PBX's events endpoint, kept open for the life of the
// process and reopened 3 seconds after every loss. Each event is logged and handed to the event
// handler on the stream's own task, in arrival order; the handler does not wait for the PBX.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace net {
class ProxyConfig;
}  // namespace net

namespace pbx {

class EventHandler;

// The events URL: ARIWSHost + "/ari/events?app=" app "&api_key=" user ":" password, each value
// encoded as a query value.
std::string eventsURL(const Config& cfg);

// text with the value of every "api_key=" cut out, for error texts that quote the events URL.
std::string redactAPIKey(std::string text);

struct StreamTiming {
  // The opening handshake, from the start of the TCP connection to the 101 reply.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(45);
  // The pause between the end of a failed attempt and the next.
  std::chrono::steady_clock::duration reconnect = std::chrono::seconds(3);
  // How long the PBX may keep the TCP connection open after a close frame went either way.
  std::chrono::steady_clock::duration closeGrace = std::chrono::seconds(1);
};

// Ends the event stream on request: the open connection is closed with a close frame and no new
// one is made. Safe from any thread.
class StreamStop {
 public:
  void request();
  bool requested() const;
  // For the stream: how to close the connection now open (called on the stream's strand), or
  // none once it is gone.
  void attach(std::function<void()> close);
  void detach();

 private:
  mutable std::mutex mu_;
  bool requested_ = false;
  std::function<void()> close_;
};

// Opens one connection, tells the handler once it is open, reads it until reading fails, and
// returns the error that ended it. Must run on a strand.
boost::asio::awaitable<std::string> connectARI(EventHandler& handler, Config cfg,
                                               const net::ProxyConfig& proxies,
                                               StreamTiming timing = {},
                                               StreamStop* stop = nullptr);

// Runs the connection loop for ever, or until stop is requested. Must run on a strand.
boost::asio::awaitable<void> runARIWebSocket(EventHandler& handler, Config cfg,
                                             StreamTiming timing = {}, StreamStop* stop = nullptr);

}  // namespace pbx
