/*
 * Holds the event connection open in a loop: runARIWebSocket runs one connectARI after another,
 * with a pause between them. Each attempt picks a proxy, dials TCP and hands the socket to the
 * plain or TLS session, whose returned text says why it ended and is logged by the loop.
 * StreamStop is shared with other threads, so its mutex guards both the flag and the attached
 * close function. The URL carries the password, hence dialError and the loop's catch cut it from
 * their texts.
 */
#include "pbx/event_stream.hpp"

#include <boost/url/parse.hpp>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "net/proxy.hpp"
#include "pbx/ari_url.hpp"
#include "pbx/event_session.hpp"

namespace pbx {

namespace asio = boost::asio;
namespace beast = boost::beast;
using detail::dialError;
using detail::kTuple;

namespace detail {

namespace {

// Logs the line made of parts. The line is made in a buffer of the thread's that keeps its room
// from one event to the next, rather than in a new string each time.
void logParts(std::initializer_list<std::string_view> parts) {
  thread_local std::string line;
  line.clear();
  for (std::string_view part : parts) line.append(part);
  logLine(line);
}

}  // namespace

// The types named in a branch go on to the handler; of the rest, only ChannelHangupRequest does.
// Another type is counted and logged but does not reach the handler until it returns true here.
bool logEvent(const ARIEvent& e) {
  metrics::eventReceived(e.type);
  if (e.type == "StasisStart") {
    if (e.replaceChannelID.empty())
      logParts({"[ws] StasisStart channel=", e.channelID, " name=", e.channelName});
    else
      logParts({"[ws] StasisStart channel=", e.channelID, " name=", e.channelName,
                " replacing=", e.replaceChannelID});
  } else if (e.type == "BridgeBlindTransfer") {
    logParts({"[ws] BridgeBlindTransfer channel=", e.channelID, " exten=", e.exten,
              " result=", e.result, " replaced by=", e.replaceChannelID});
  } else if (e.type == "StasisEnd" || e.type == "ChannelDestroyed") {
    logParts({"[ws] ", e.type, " channel=", e.channelID});
  } else if (e.type == "ChannelStateChange") {
    logParts({"[ws] ChannelStateChange channel=", e.channelID, " state=", e.channelState});
  } else {
    logParts({"[ws] ", e.type});
    return e.type == "ChannelHangupRequest";
  }
  return true;
}

std::string dialError(std::string_view why) {
  return redactAPIKey(cat("dial: ", why));
}

}  // namespace detail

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
    // Stepping past the key first makes the next search start beyond this match, so the loop ends
    // although the key stays in the text. "api_key=bob:pw&x=1" becomes "api_key=&x=1".
    at += key.size();
    size_t end = text.find_first_of("&# \"'\n", at);
    text.erase(at, (end == std::string::npos ? text.size() : end) - at);
  }
  return text;
}

void StreamStop::request() {
  std::function<void()> close;
  {
    // The flag is set and the function copied under one lock, just as attach() stores and reads
    // them under one. Whichever comes second sees the other, so a stop requested during the
    // handshake still closes the connection.
    std::lock_guard lock(mu_);
    requested_ = true;
    close = close_;
  }
  // Called without the lock, so close may use this object. The copy can outlive detach(), which is
  // why the function from readEvents checks done first.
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
                                        const net::ProxyConfig& proxies, StreamTiming timing,
                                        StreamStop* stop) {
  const std::string url = eventsURL(cfg);
  logLine("[ws] connecting to " + cfg.ARIWSHost);

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return dialError(parsed.error().message());
  const boost::urls::url_view u = *parsed;
  const bool tls = u.scheme_id() == boost::urls::scheme::wss;
  if (!tls && u.scheme_id() != boost::urls::scheme::ws)
    co_return dialError("malformed ws or wss URL");
  // An IPv6 host loses its brackets here, while hostHeader keeps them: "[::1]:8088" gives "::1"
  // and "[::1]:8088".
  const std::string host = u.host_address();
  // An empty port ("ws://host:") means the scheme's default, as no port does.
  const std::uint16_t port = u.port().empty() ? (tls ? 443 : 80) : u.port_number();
  const std::string hostHeader(u.encoded_host_and_port());
  const std::string target =
      cat(u.encoded_path().empty() ? "/" : std::string_view(u.encoded_path()), "?",
          std::string_view(u.encoded_query()));

  // One deadline covers the dial and the handshakes: if the dial takes 10 of the default 45
  // seconds, 35 remain. runSession lifts it once the WebSocket is open, as a quiet stream would
  // otherwise time out.
  const net::Deadline deadline = std::chrono::steady_clock::now() + timing.handshake;
  auto proxy = proxies.select(tls ? "wss" : "ws", u.encoded_host(), port);
  if (proxy.err) co_return dialError(*proxy.err);
  beast::tcp_stream tcp(co_await asio::this_coro::executor);
  if (Error err = co_await net::dial(tcp, host, port, proxy.value, deadline))
    co_return dialError(*err);
  tcp.expires_at(deadline);

  // Named, not braced in the call: GCC 12 destroys such a temporary inside co_await twice.
  const detail::Session session{handler, timing, stop, hostHeader, target};
  if (tls) co_return co_await detail::streamTLS(std::move(tcp), session, host);
  co_return co_await detail::streamPlain(std::move(tcp), session);
}

asio::awaitable<void> runARIWebSocket(EventHandler& handler, Config cfg, StreamTiming timing,
                                      StreamStop* stop) {
  const net::ProxyConfig proxies = net::ProxyConfig::fromEnvironment();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!(stop && stop->requested())) {
    std::string err;
    // A stray exception ends this attempt like any failure, never the stream.
    try {
      err = co_await connectARI(handler, cfg, proxies, timing, stop);
    } catch (const std::exception& e) {
      err = redactAPIKey(e.what());
    }
    // A requested stop is no loss to report. A request made during the pause does not cut it
    // short; the loop condition sees it afterwards.
    if (stop && stop->requested()) break;
    logLine(cat("[ws] connection lost: ", err, " \xE2\x80\x94 reconnecting in 3s"));
    pause.expires_after(timing.reconnect);
    co_await pause.async_wait(kTuple);
    metrics::eventStreamReconnect();
  }
}

}  // namespace pbx
