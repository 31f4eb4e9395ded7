#pragma once
// The test server's connections, as templates over the stream (plain TCP or TLS): each stream is
// instantiated in a source of its own, so that the two build side by side.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <type_traits>

#include "sim/http_test_server.hpp"

namespace sim::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Whether two header names or tokens are the same, case aside.
bool sameName(std::string_view a, std::string_view b);

// A WebSocket upgrade that the handler accepted.
struct Upgrade {
  http::request<http::string_body> request;
  ServerRequest seen;
  WebSocketAccept accept;
};

// Runs fn after a reply has been written, on the connection's strand, without holding up the
// connection.
void runAfterReply(const asio::any_io_executor& ex, std::function<void()> fn,
                   std::chrono::milliseconds delay);

// Waits until the hold of a reply is released: ready may be called from any thread, and the
// coroutine goes on on its own executor.
asio::awaitable<void> waitForRelease(
    const std::function<void(std::function<void()> ready)>& beforeReply);

// One connection: read a request, answer it through the handler, and go on while the
// connection is kept alive. A read that sees no request within the idle time ends it. An
// accepted WebSocket upgrade ends the HTTP part and is returned for the caller to run.
template <class Stream>
asio::awaitable<std::optional<Upgrade>> serve(Stream& stream, beast::tcp_stream& tcp,
                                              std::uint64_t id,
                                              const HTTPTestServer::Handler& handler,
                                              const HTTPTestServer::Options& options) {
  beast::flat_buffer buffer;
  for (;;) {
    tcp.expires_after(options.idleTimeout);
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (rec) co_return std::nullopt;
    auto& msg = parser.get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = msg.body();
    req.connection = id;
    req.received = std::chrono::steady_clock::now();
    req.webSocketUpgrade = websocket::is_upgrade(msg);
    ServerReply reply = handler(req);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(tcp.get_executor(), reply.delay);
      co_await timer.async_wait(kUseTuple);
    }
    if (reply.closeWithoutReply) co_return std::nullopt;
    if (reply.acceptWebSocket && req.webSocketUpgrade && reply.raw.empty())
      co_return Upgrade{parser.release(), std::move(req), std::move(reply.acceptWebSocket)};
    if (reply.beforeReply) co_await waitForRelease(reply.beforeReply);
    tcp.expires_after(std::chrono::seconds(30));
    if (!reply.raw.empty()) {
      co_await asio::async_write(stream, asio::buffer(reply.raw), kUseTuple);
      runAfterReply(tcp.get_executor(), std::move(reply.afterReply), reply.afterReplyDelay);
      co_return std::nullopt;
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), msg.version()};
    if (!reply.reason.empty()) res.reason(reply.reason);
    bool close = !msg.keep_alive();
    for (const auto& [name, value] : reply.headers) {
      if (sameName(name, "Connection") && sameName(value, "close")) close = true;
      res.insert(name, value);
    }
    res.body() = std::move(reply.body);
    res.prepare_payload();
    res.keep_alive(!close);
    auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
    runAfterReply(tcp.get_executor(), std::move(reply.afterReply), reply.afterReplyDelay);
    if (wec || close) co_return std::nullopt;
  }
}

// The server's end of one accepted WebSocket: the upgrade, a read loop that records what the
// peer sends (the WebSocket layer answers pings and close frames), and a writer that carries out
// the queued ops one after another. Everything runs on the connection's strand.
template <class Stream>
class WSSession : public std::enable_shared_from_this<WSSession<Stream>> {
 public:
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

  WSSession(Stream stream, std::shared_ptr<WebSocketPeer> peer)
      : ws_(std::move(stream)), peer_(std::move(peer)) {}
  // Also when the server stops with the session suspended: the peer then lets go of the
  // connection's executor before the io_context goes away.
  ~WSSession() { peer_->detach(); }

  asio::awaitable<void> run(Upgrade up) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    auto [aec] = co_await ws_.async_accept(up.request, kUseTuple);
    if (aec) co_return;
    // Each event goes out when it is written, not held back for the peer's acknowledgement of
    // the one before: a reply on another connection cannot overtake it.
    beast::error_code nec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nec);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view p) {
      if (kind == websocket::frame_type::ping) peer_->receivedPing(std::string(p));
      if (kind == websocket::frame_type::pong) peer_->receivedPong(std::string(p));
      if (kind == websocket::frame_type::close) peer_->receivedClose(ws_.reason().code);
    });
    const asio::any_io_executor ex = ws_.get_executor();
    std::weak_ptr<WSSession> weak = this->shared_from_this();
    peer_->attach(
        [ex, weak](WebSocketPeer::Op op) {
          asio::post(ex, [weak, op = std::move(op)]() mutable {
            if (auto self = weak.lock()) self->enqueue(std::move(op));
          });
        },
        !kPlain);
    up.accept(peer_);

    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf, kUseTuple);
      if (ec) break;
      peer_->received(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    // After a stalled close the socket stays open, reading and dropping what comes, until the
    // peer closes it or it is dropped.
    while (stalled_ && stalled_->is_open()) {
      char sink[512];
      auto [ec, n] = co_await stalled_->async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
    }
  }

 private:
  void enqueue(WebSocketPeer::Op op) {
    queue_.push_back(std::move(op));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writeAll(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writeAll(std::shared_ptr<WSSession> self) {
    while (!self->queue_.empty()) {
      WebSocketPeer::Op op = std::move(self->queue_.front());
      self->queue_.pop_front();
      co_await self->perform(op);
    }
    self->writing_ = false;
  }

  asio::awaitable<void> write(bool binary, const std::string& payload, bool fin) {
    ws_.binary(binary);
    co_await ws_.async_write_some(fin, asio::buffer(payload), kUseTuple);
  }

  asio::awaitable<void> perform(const WebSocketPeer::Op& op) {
    using K = WebSocketPeer::OpKind;
    switch (op.kind) {
      case K::Text:
      case K::Binary:
        co_await write(op.kind == K::Binary, op.parts.at(0), true);
        break;
      case K::Fragments:
        for (std::size_t i = 0; i < op.parts.size(); ++i)
          co_await write(op.binary, op.parts[i], i + 1 == op.parts.size());
        break;
      case K::Ping: {
        websocket::ping_data payload;
        const std::string& p = op.parts.at(0);
        payload.assign(p.data(), std::min(p.size(), payload.max_size()));
        co_await ws_.async_ping(payload, kUseTuple);
        break;
      }
      case K::Close: {
        // The close op reads the peer's close frame itself, past the control callback.
        auto [ec] = co_await ws_.async_close(websocket::close_reason(op.code), kUseTuple);
        if (!ec) peer_->receivedClose(ws_.reason().code);
        break;
      }
      case K::CloseAndStall:
        if constexpr (kPlain) {
          // The socket leaves the WebSocket layer, whose read loop then ends, and the close
          // frame goes out by hand.
          stalled_.emplace(beast::get_lowest_layer(ws_).release_socket());
          const unsigned char frame[] = {0x88, 0x02, static_cast<unsigned char>(op.code >> 8),
                                         static_cast<unsigned char>(op.code & 0xFF)};
          co_await asio::async_write(*stalled_, asio::buffer(frame), kUseTuple);
        }
        break;
      case K::RawAndStall:
        if constexpr (kPlain) stalled_.emplace(beast::get_lowest_layer(ws_).release_socket());
        [[fallthrough]];
      case K::Raw:
        if (stalled_)
          co_await asio::async_write(*stalled_, asio::buffer(op.parts.at(0)), kUseTuple);
        else
          co_await asio::async_write(ws_.next_layer(), asio::buffer(op.parts.at(0)), kUseTuple);
        break;
      case K::Drop: {
        beast::error_code ec;
        if (stalled_) stalled_->close(ec);
        beast::get_lowest_layer(ws_).close();
        break;
      }
      case K::Flush:
        // Every op before this one has been carried out: its bytes are with the kernel.
        op.done();
        break;
    }
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<WebSocketPeer> peer_;
  std::deque<WebSocketPeer::Op> queue_;
  bool writing_ = false;
  std::optional<tcp::socket> stalled_;
};

template <class Stream>
asio::awaitable<void> runWebSocket(Stream stream, Upgrade up) {
  auto peer = std::make_shared<WebSocketPeer>(up.seen);
  auto session = std::make_shared<WSSession<Stream>>(std::move(stream), peer);
  co_await session->run(std::move(up));
  peer->detach();
}

// Serves one accepted connection, over plain TCP or over TLS.
asio::awaitable<void> servePlain(tcp::socket socket, std::uint64_t id,
                                 const HTTPTestServer::Handler& handler,
                                 const HTTPTestServer::Options& options);
// Runs an accepted WebSocket upgrade over TLS (its template instantiated in a source of its own).
asio::awaitable<void> runWebSocketTLS(beast::ssl_stream<beast::tcp_stream> stream, Upgrade up);
asio::awaitable<void> serveTLS(tcp::socket socket, std::uint64_t id,
                               const HTTPTestServer::Handler& handler,
                               const HTTPTestServer::Options& options);

}  // namespace sim::detail
