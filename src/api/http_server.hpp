#pragma once
// The control API's HTTP/1.1 server: plain TCP, persistent connections without time-outs, the
// requests of one connection handled in order, any number of connections at once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"

class APIServer;

namespace api {

// The largest request head (request line and header lines) that is read; larger ones get 431.
inline constexpr size_t kMaxHeadBytes = (1u << 20) + 4096;
// The largest request body that is read; larger ones get 413 and the connection is closed.
inline constexpr size_t kMaxBodyBytes = 1u << 20;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, APIServer& handler);

  // Opens the listening socket on addr, ":" followed by a port number or service name, on all
  // of the host's addresses.
  Error listen(std::string_view addr);
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Accepts connections until the listener fails for good; returns that failure.
  boost::asio::awaitable<std::string> serve();

 private:
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket sock);

  boost::asio::io_context& ioc_;
  APIServer& handler_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
};

// Decodes the path of a request target: the part before '?', percent-decoded. Absolute-form
// targets give their path, "*" gives "*". Fails on a malformed target or escape.
Result<std::string> requestPath(std::string_view target);

// The pause after the n-th accept failure in a row (n >= 1): 5ms doubling up to 1s.
std::chrono::milliseconds acceptBackoff(int n);
// A pause written like "5ms" or "1s".
std::string formatPause(std::chrono::milliseconds d);

}  // namespace api
