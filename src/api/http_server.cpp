/*
 * Opens a listening socket and turns each accepted connection into a coroutine of its own, plain
 * or TLS. The order of calls is listen(), then serve() on the strand, which loops until stop() or
 * a lasting accept failure. The strand guards the acceptor, a mutex the TLS context, and atomics
 * the activity shared with the sessions. Sessions keep references into the server, so it must
 * outlive them and whatever stop() posts.
 */
#include "api/http_server.hpp"

#include <netdb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/api_server.hpp"
#include "api/http_session.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace api {
namespace {

// Awaited operations give their error code back as a value with this token, so serve() can sort
// accept failures without catching exceptions.
constexpr auto kTuple = detail::kTuple<asio::any_io_executor>;

// Accept failures that pass: the listener is retried after a pause.
bool temporary(const boost::system::error_code& ec) {
  // Error numbers mean something only within their category; the errno values below could match
  // unrelated errors of another one.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
  }
  return false;
}

}  // namespace

std::chrono::milliseconds acceptBackoff(int n) {
  std::chrono::milliseconds d(5);
  // The bound on d also keeps a long run of failures from overflowing it: n = 8 gives 640ms, n = 9
  // reaches 1280ms and is cut to 1s, and larger n stop there too.
  for (int i = 1; i < n && d < std::chrono::seconds(1); ++i) d *= 2;
  return std::min<std::chrono::milliseconds>(d, std::chrono::seconds(1));
}

HTTPServer::HTTPServer(asio::io_context& ioc, APIServer& handler)
    : ioc_(ioc), handler_(handler), strand_(asio::make_strand(ioc)), acceptor_(strand_) {}

std::string listenAddress(std::string_view address, std::string_view port) {
  if (address.find(':') != std::string_view::npos) return cat('[', address, "]:", port);
  return cat(address, ':', port);
}

void HTTPServer::setTLS(std::shared_ptr<asio::ssl::context> tls) {
  std::lock_guard lock(tlsMu_);
  tls_ = std::move(tls);
}

void HTTPServer::stop() {
  // Set before the close is posted, so that when the close ends the pending accept, serve() finds
  // the flag and returns nothing instead of an error.
  activity_.stopping = true;
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

tcp::endpoint HTTPServer::localEndpoint() const {
  return acceptor_.local_endpoint();
}

Error HTTPServer::listen(std::string_view addr) {
  addr_ = addr;
  // The last colon splits, since an IPv6 host has its own: "[::1]:8080" gives "[::1]" and "8080".
  // Without a colon the whole text is the port.
  size_t colon = addr.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string portText(colon == std::string_view::npos ? addr : addr.substr(colon + 1));
  // Stays 0 for an empty port, and the system then picks a free one, which localEndpoint() tells.
  unsigned port = 0;
  bool numeric = !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || port > 65535)
      return cat("listen tcp: address ", portText, ": invalid port");
  } else if (!portText.empty()) {
    servent se{}, *found = nullptr;
    char buf[1024];
    if (getservbyname_r(portText.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found)
      return cat("listen tcp: lookup tcp/", portText, ": unknown port");
    port = ntohs(static_cast<uint16_t>(found->s_port));
  }

  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // All addresses: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
      ec.clear();
      acceptor_.open(ep.protocol(), ec);
    } else {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
  } else {
    // Takes address literals only; a host name is not looked up and fails here.
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return cat("listen tcp ", addr, ": unknown host ", host);
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return cat("listen tcp ", addr, ": socket: ", ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return cat("listen tcp ", addr, ": bind: ", ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return cat("listen tcp ", addr, ": listen: ", ec.message());
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> HTTPServer::serve() {
  int failures = 0;
  asio::steady_timer pause(ioc_);
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(ioc_.get_executor(), kTuple);
    // Tested before ec, because a stopped accept ends with an error; a connection accepted at that
    // moment is closed as sock goes out of scope.
    if (activity_.stopping) co_return std::nullopt;
    if (!ec) {
      failures = 0;
      sock.set_option(tcp::no_delay(true), ec);
      std::shared_ptr<asio::ssl::context> tls;
      {
        std::lock_guard lock(tlsMu_);
        // The session gets its own share of the context, so a later setTLS() cannot free it under
        // an open connection.
        tls = tls_;
      }
      // A stray exception ends that connection only.
      if (tls)
        asio::co_spawn(asio::make_strand(ioc_), tlsSession(std::move(sock), std::move(tls)),
                       [](std::exception_ptr) {});
      else
        asio::co_spawn(ioc_, session(std::move(sock)), [](std::exception_ptr) {});
      continue;
    }
    if (!temporary(ec)) co_return cat("accept tcp ", addr_, ": ", ec.message());
    auto d = acceptBackoff(++failures);
    logLine(cat("http: Accept error: accept tcp ", addr_, ": ", ec.message(), "; retrying in ",
                durationText(d)));
    // stop() does not cut this pause short; the next accept then fails at once on the closed
    // acceptor and the stopping test ends the loop.
    pause.expires_after(d);
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<void, HTTPServer::Executor> HTTPServer::session(Socket sock) {
  // In non-blocking mode the session writes an answer at once where the socket takes it whole;
  // a socket that cannot be set so has every answer written asynchronously.
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  co_await serveConnection(sock, handler_, Limits{}, &activity_);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace api
