#include "pbx/event_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <memory>

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "pbx/ari_url.hpp"
#include "pbx/event.hpp"
#include "pbx/event_handler.hpp"
#include "pbx/proxy.hpp"

namespace pbx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One event: its log line, then the handler for the events that drive the call flow; the next
// message waits for it.
asio::awaitable<void> dispatch(EventHandler& handler, const ARIEvent& e) {
  metrics::eventReceived(e.type);
  if (e.type == "StasisStart") {
    logLine(cat("[ws] StasisStart channel=", e.channelID, " name=", e.channelName));
  } else if (e.type == "StasisEnd" || e.type == "ChannelDestroyed") {
    logLine(cat("[ws] ", e.type, " channel=", e.channelID));
  } else if (e.type == "ChannelStateChange") {
    logLine(cat("[ws] ChannelStateChange channel=", e.channelID, " state=", e.channelState));
    co_return;
  } else {
    logLine(cat("[ws] ", e.type));
    co_return;
  }
  co_await handler.HandleEvent(e);
}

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
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) {
      lost = "read: " + ec.message();
      break;
    }
    auto data = buf.data();
    auto ev = decodeEvent({static_cast<const char*>(data.data()), data.size()});
    if (ev.err) {
      logLine("[ws] json error: " + *ev.err);
      continue;
    }
    co_await dispatch(handler, ev.value);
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

}  // namespace

std::string eventsURL(const Config& cfg) {
  std::string url = cfg.ARIWSHost + "/ari/events?app=";
  appendQueryText(url, cfg.ARIApp);
  url += "&api_key=";
  appendQueryText(url, cfg.ARIUser);
  url += ':';
  appendQueryText(url, cfg.ARIPass);
  return url;
}

std::string redactAPIKey(std::string text) {
  constexpr std::string_view key = "api_key=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    size_t end = text.find_first_of("&# \"'\n", at);
    text.erase(at, (end == std::string::npos ? text.size() : end) - at);
  }
  return text;
}

void StreamStop::request() {
  std::function<void()> close;
  {
    std::lock_guard lock(mu_);
    requested_ = true;
    close = close_;
  }
  if (close) close();
}

bool StreamStop::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void StreamStop::attach(std::function<void()> close) {
  bool now;
  {
    std::lock_guard lock(mu_);
    close_ = close;
    now = requested_;
  }
  if (now) close();
}

void StreamStop::detach() {
  std::lock_guard lock(mu_);
  close_ = nullptr;
}

asio::awaitable<std::string> connectARI(EventHandler& handler, Config cfg,
                                        const ProxyConfig& proxies, StreamTiming timing,
                                        StreamStop* stop) {
  const std::string url = eventsURL(cfg);
  logLine("[ws] connecting to " + cfg.ARIWSHost);
  auto dialError = [](std::string_view why) { return redactAPIKey(cat("dial: ", why)); };

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return dialError(parsed.error().message());
  const boost::urls::url_view u = *parsed;
  const bool tls = u.scheme_id() == boost::urls::scheme::wss;
  if (!tls && u.scheme_id() != boost::urls::scheme::ws)
    co_return dialError("malformed ws or wss URL");
  const std::string host = u.host_address();
  // An empty port ("ws://host:") means the scheme's default, as no port does.
  const std::uint16_t port = u.port().empty() ? (tls ? 443 : 80) : u.port_number();
  const std::string hostHeader(u.encoded_host_and_port());
  const std::string target =
      cat(u.encoded_path().empty() ? "/" : std::string_view(u.encoded_path()), "?",
          std::string_view(u.encoded_query()));

  const Deadline deadline = std::chrono::steady_clock::now() + timing.handshake;
  auto proxy = proxies.select(tls ? "wss" : "ws", u.encoded_host(), port);
  if (proxy.err) co_return dialError(*proxy.err);
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  if (Error err = co_await dial(tcp, host, port, proxy.value, deadline)) co_return dialError(*err);
  tcp.expires_at(deadline);

  std::string lost;
  if (!tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(tcp));
    if (Error err = co_await handshake(ws, hostHeader, target)) co_return dialError(*err);
    beast::get_lowest_layer(ws).expires_never();
    const OpenStream open;
    logLine("[ws] connected");
    co_await handler.HandleConnected();
    lost = co_await readEvents(ws, handler, timing, stop);
  } else {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    boost::system::error_code ctxErr;
    // Without a usable trust store the handshake fails verification, which the error reports.
    ctx.set_default_verify_paths(ctxErr);
    ctx.set_verify_mode(asio::ssl::verify_peer, ctxErr);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp), ctx);
    auto& ssl = ws.next_layer();
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
    ssl.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [tlsErr] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tlsErr) co_return dialError(tlsErr.message());
    if (Error err = co_await handshake(ws, hostHeader, target)) co_return dialError(*err);
    beast::get_lowest_layer(ws).expires_never();
    const OpenStream open;
    logLine("[ws] connected");
    co_await handler.HandleConnected();
    lost = co_await readEvents(ws, handler, timing, stop);
  }
  // Leaving the scope closes the TCP connection without a close message.
  co_return lost;
}

asio::awaitable<void> runARIWebSocket(EventHandler& handler, Config cfg, StreamTiming timing,
                                      StreamStop* stop) {
  const ProxyConfig proxies = ProxyConfig::fromEnvironment();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!(stop && stop->requested())) {
    std::string err;
    // A stray exception ends this attempt like any failure, never the stream.
    try {
      err = co_await connectARI(handler, cfg, proxies, timing, stop);
    } catch (const std::exception& e) {
      err = redactAPIKey(e.what());
    }
    if (stop && stop->requested()) break;
    logLine(cat("[ws] connection lost: ", err, " \xE2\x80\x94 reconnecting in 3s"));
    pause.expires_after(timing.reconnect);
    co_await pause.async_wait(kTuple);
    metrics::eventStreamReconnect();
  }
}

}  // namespace pbx
