/*
 * Turns a host and a port into a TCP acceptor that already listens, or into a kind of failure with
 * a message. The host becomes a list of endpoints, which are tried in order until one listens.
 * Errors travel in error codes and end up in the returned Listener.
 */
#include "sim/listener.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace sim {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Listener::Failure classify(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::address_not_available) return Listener::Failure::elsewhere;
  if (ec == asio::error::address_in_use) return Listener::Failure::taken;
  return Listener::Failure::other;
}

}  // namespace

Listener openListener(const asio::any_io_executor& executor, const std::string& host,
                      std::uint16_t port) {
  Listener out;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(addr, port);
  } else {
    // Only a host that is no literal address is looked up; resolve overwrites the ec that
    // make_address left.
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (ec || endpoints.empty()) {
      out.failure = Listener::Failure::other;
      out.error = cat("cannot resolve ", host, ec ? ": " + ec.message() : std::string());
      return out;
    }
  }

  boost::system::error_code first;
  for (const auto& ep : endpoints) {
    tcp::acceptor acceptor(executor);
    // Each step stops at the first error, which then names the reason.
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      out.acceptor.emplace(std::move(acceptor));
      return out;
    }
    // A later endpoint's error must not hide the first: taken, then unavailable, is reported as
    // taken.
    if (!first) first = ec;
  }
  out.failure = classify(first);
  out.error = cat("cannot listen on ", host, ":", port, ": ", first.message());
  return out;
}

}  // namespace sim
