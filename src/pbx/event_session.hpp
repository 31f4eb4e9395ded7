#pragma once
// One connected event stream, as templates over the WebSocket's stream (plain TCP or TLS): each
// is instantiated in a source of its own, so that the two build side by side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "pbx/event.hpp"
#include "pbx/event_handler.hpp"
#include "pbx/event_stream.hpp"

namespace pbx::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One event's log line and count; whether it is one that drives the call flow, which the handler
// then takes before the next message is read.
bool logEvent(const ARIEvent& e);

// Why a connection could not be made, as the reconnect line reports it.
std::string dialError(std::string_view why);

// The stream counts as open while this lives: from the handshake's end until the connection is
// left, also when the task is destroyed rather than finished.
struct OpenStream {
  OpenStream() { metrics::eventStreamOpen(1); }
  ~OpenStream() { metrics::eventStreamOpen(-1); }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
};

// Once a close frame has gone either way (the PBX's, or the one the WebSocket layer sends when
// the PBX breaks the framing), the WebSocket layer waits for the PBX to end the TCP connection,
// without a time limit of its own. This ends the connection when that wait outlasts the grace:
// it looks at the stream every half grace and closes TCP on the second look that finds it
// closing. It stops, without touching the stream, once done is set.
struct CloseWatch {
  explicit CloseWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
};

template <class Ws>
asio::awaitable<void> watchClosing(Ws& ws, std::shared_ptr<CloseWatch> watch,
                                   std::chrono::steady_clock::duration grace) {
  for (int closingLooks = 0; closingLooks < 2;) {
    watch->timer.expires_after(grace / 2);
    co_await watch->timer.async_wait(kTuple);
    if (watch->done) co_return;
    closingLooks = ws.is_open() ? 0 : closingLooks + 1;
  }
  beast::get_lowest_layer(ws).close();
}

// Reads messages until reading fails, without a time-out. Pings are answered by the WebSocket
// layer, and so is a close frame from the PBX.
template <class Ws>
asio::awaitable<std::string> readEvents(Ws& ws, EventHandler& handler, const StreamTiming& timing,
                                        StreamStop* stop) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<CloseWatch>(ex);
  // On the stream's own strand, like the reads.
  spawnDetached(ex, watchClosing(ws, watch, timing.closeGrace), "[ws] close watch");
  // A stop sends a close frame; the read then ends when the PBX answers it (or the close watch
  // gives up on the PBX).
  if (stop) {
    stop->attach([&ws, watch, ex] {
      asio::post(ex, [&ws, watch] {
        if (!watch->done) ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
      });
    });
  }
  std::string lost;
  beast::flat_buffer buf;
  ARIEvent ev;  // one for all messages, so that its texts keep their room
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) {
      lost = "read: " + ec.message();
      break;
    }
    auto data = buf.data();
    if (Error err = decodeEvent({static_cast<const char*>(data.data()), data.size()}, ev)) {
      logLine("[ws] json error: " + *err);
      continue;
    }
    if (logEvent(ev) && !handler.HandleEventNow(ev)) co_await handler.HandleEvent(ev);
  }
  if (stop) stop->detach();
  watch->done = true;
  watch->timer.cancel();
  co_return lost;
}

// The client handshake: RFC 6455's headers only, no subprotocol, no compression. The stream's
// expiry bounds it; the WebSocket layer keeps no timer of its own and sends no pings.
template <class Ws>
asio::awaitable<Error> handshake(Ws& ws, const std::string& hostHeader, const std::string& target) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "callbridge"); }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, hostHeader, target, kTuple);
  if (ec == websocket::error::upgrade_declined)
    co_return cat("bad handshake: ", res.result_int(), " ", std::string(res.reason()));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// What a connected stream needs besides its socket.
struct Session {
  EventHandler& handler;
  const StreamTiming& timing;
  StreamStop* stop;
  std::string hostHeader, target;
};

// The WebSocket handshake on a connected stream, then its events until it is lost; returns why
// it ended.
template <class Ws>
asio::awaitable<std::string> runSession(Ws& ws, const Session& s) {
  if (Error err = co_await handshake(ws, s.hostHeader, s.target)) co_return dialError(*err);
  beast::get_lowest_layer(ws).expires_never();
  const OpenStream open;
  logLine("[ws] connected");
  co_await s.handler.HandleConnected();
  co_return co_await readEvents(ws, s.handler, s.timing, s.stop);
}

// The event stream over a TCP connection to the PBX (or the proxy's tunnel to it), plain or
// with TLS to host. Leaving either closes the TCP connection without a close message.
asio::awaitable<std::string> streamPlain(beast::tcp_stream tcp, const Session& s);
asio::awaitable<std::string> streamTLS(beast::tcp_stream tcp, const Session& s, std::string host);

}  // namespace pbx::detail
