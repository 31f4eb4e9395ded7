/*
 * Serves HTTP or HTTPS on loopback with one coroutine per connection. The accept loop counts a
 * connection and spawns session(), which does the TLS handshake when asked and passes either kind
 * of stream to serve(), where requests are read, given to the handler and answered. Sessions
 * borrow the server's handler, options and open count, so they must not run on once it is being
 * destroyed. With several threads, the handler can run for different connections at the same time.
 */
#include "support/http_test_server.hpp"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace testenv {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations return their error as a value instead of throwing, so after a failed read or
// write session() still closes the socket and lowers the open count.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One connection: read a request, answer it through the handler, and go on while the
// connection is kept alive. A read that sees no request within the idle time ends it.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, beast::tcp_stream& tcp, std::uint64_t id,
                            const HttpTestServer::Handler& handler,
                            const HttpTestServer::Options& options) {
  // Kept across requests: a read may take in bytes of the next request, which the next round then
  // parses first.
  beast::flat_buffer buffer;
  for (;;) {
    tcp.expires_after(options.idleTimeout);
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (rec) co_return;
    auto& msg = parser.get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.connection = id;
    // A WebSocket endpoint would take the stream over here (beast::websocket::is_upgrade).
    ServerReply reply = handler(req);
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(tcp.get_executor(), reply.delay);
      co_await timer.async_wait(kUseTuple);
    }
    if (reply.closeWithoutReply) co_return;
    // The read's deadline kept running during the handler and the delay. Left in place, it could
    // fail the write at once when the delay exceeds idleTimeout.
    tcp.expires_after(std::chrono::seconds(30));
    if (!reply.raw.empty()) {
      co_await asio::async_write(stream, asio::buffer(reply.raw), kUseTuple);
      co_return;
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), msg.version()};
    if (!reply.reason.empty()) res.reason(reply.reason);
    bool close = !msg.keep_alive();
    for (const auto& [name, value] : reply.headers) {
      if (sameName(name, "Connection") && sameName(value, "close")) close = true;
      res.insert(name, value);
    }
    res.body() = std::move(reply.body);
    // Derives Content-Length from the body, so the body must be set first.
    res.prepare_payload();
    res.keep_alive(!close);
    auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
    if (wec || close) co_return;
  }
}

asio::awaitable<void> session(tcp::socket socket, std::uint64_t id,
                              const HttpTestServer::Handler& handler,
                              const HttpTestServer::Options& options,
                              std::atomic<std::size_t>& open) {
  beast::tcp_stream tcp(std::move(socket));
  if (options.tls) {
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *options.tls);
    auto& lowest = beast::get_lowest_layer(tls);
    lowest.expires_after(std::chrono::seconds(30));
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (!hec) co_await serve(tls, lowest, id, handler, options);
    lowest.close();
  } else {
    co_await serve(tcp, tcp, id, handler, options);
    // The peer may be gone already. The error is taken here and dropped, because a throw would
    // skip the close and the count below.
    beast::error_code ec;
    tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp.close();
  }
  --open;
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

std::string_view ServerRequest::path() const {
  std::string_view t = target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with('/')) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

std::string_view ServerRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

HttpTestServer::HttpTestServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
  tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(
      ioc_,
      [this, acceptor = std::move(acceptor)]() mutable -> asio::awaitable<void> {
        for (;;) {
          // Each socket gets a strand of its own, so one connection's handlers never overlap even
          // when several threads run ioc_.
          auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc_), kUseTuple);
          if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;
          }
          ++open_;
          // Taken before the call, since the socket is moved from among its arguments.
          auto ex = socket.get_executor();
          asio::co_spawn(ex, session(std::move(socket), ++accepted_, handler_, options_, open_),
                         asio::detached);
        }
      },
      asio::detached);
  for (int i = 0; i < std::max(1, options_.threads); ++i)
    threads_.emplace_back([this] { ioc_.run(); });
}

// Open sessions are not finished: stop() makes run() return and their suspended coroutines go with
// ioc_. The join keeps the members alive until no thread uses them.
HttpTestServer::~HttpTestServer() {
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace testenv
