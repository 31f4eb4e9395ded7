#pragma once
// Proxy selection from the standard environment variables, and the dialer that every outbound
// connection (the HTTP client's and the event stream's) uses to reach its peer directly or
// through a proxy.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace net {

// An HTTP proxy to go through.
struct Proxy {
  std::string host;  // name or address; an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string authorization;  // Proxy-Authorization value from the URL's credentials, or empty

  // "host:port" for error texts; never holds the credentials.
  std::string address() const;
};

// Which requests go through which proxy, from HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
class ProxyConfig {
 public:
  // No proxy for anything.
  ProxyConfig() = default;
  // A proxy URL without a scheme means http://; an empty text means no proxy.
  ProxyConfig(std::string_view httpProxy, std::string_view httpsProxy, std::string_view noProxy);

  // Reads the variables now; each upper-case name wins over its lower-case form, and an empty
  // variable counts as unset.
  static ProxyConfig fromEnvironment();

  // The proxy for a request to scheme://host:port, or none for a direct connection. scheme is
  // "http" or "ws" (HTTP_PROXY) or "https" or "wss" (HTTPS_PROXY); host may carry the brackets
  // of an IPv6 literal. Never a proxy for the loopback host ("localhost", 127.0.0.0/8, ::1). An
  // unusable proxy URL is an error for the requests it would serve.
  Result<std::optional<Proxy>> select(std::string_view scheme, std::string_view host,
                                      std::uint16_t port) const;

 private:
  struct NoProxyEntry {
    // A host name (lower case, without leading dot), an address, or a range of addresses.
    std::variant<std::string, boost::asio::ip::address, boost::asio::ip::network_v4,
                 boost::asio::ip::network_v6>
        match;
    std::uint16_t port = 0;  // 0: any port
  };
  bool bypassed(std::string_view host, std::uint16_t port) const;

  Result<std::optional<Proxy>> http_;
  Result<std::optional<Proxy>> https_;
  bool noProxyAll_ = false;
  std::vector<NoProxyEntry> noProxy_;
};

using Deadline = std::chrono::steady_clock::time_point;

// Connects stream to host:port (a name or an address) before the deadline. The coroutine must
// run on a strand: the resolver's deadline and the stream's timer share it.
boost::asio::awaitable<Error> connectTcp(boost::beast::tcp_stream& stream, std::string_view host,
                                         std::uint16_t port, Deadline deadline);

// Asks the proxy that stream is connected to for a tunnel to host:port (HTTP CONNECT, with
// Proxy-Authorization when the proxy has credentials). The stream's expiry bounds the exchange.
boost::asio::awaitable<Error> openTunnel(boost::beast::tcp_stream& stream, const Proxy& proxy,
                                         std::string_view host, std::uint16_t port);

// Connects stream to host:port before the deadline: directly when proxy is empty, otherwise
// through a CONNECT tunnel of the proxy. Leaves the stream's expiry at the deadline.
boost::asio::awaitable<Error> dial(boost::beast::tcp_stream& stream, std::string_view host,
                                   std::uint16_t port, const std::optional<Proxy>& proxy,
                                   Deadline deadline);

}  // namespace net
