/*
 * A small HTTP proxy on a loopback port, run by one thread of its own. The accept loop spawns a
 * coroutine per client, which parses the request head, records it, checks the credentials if some
 * are required, and looks the target up in the route map. It then connects to the mapped local
 * port and copies bytes both ways. The record is shared with the test's thread, hence the mutex
 * around it.
 */
#include "support/test_proxy.hpp"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

namespace testenv {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first element of the result instead of being thrown, so a dropped
// connection ends a coroutine quietly.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kUseTuple);
    if (rec) co_return;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), kUseTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> reply(tcp::socket& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text), kUseTuple);
}

}  // namespace

struct TestProxy::Session {
  // Reads one request head, opens the way to the mapped port, and relays bytes both ways until
  // either side closes.
  static asio::awaitable<void> run(TestProxy& proxy, tcp::socket client) {
    std::string head;
    auto [rec, n] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", kUseTuple);
    if (rec) co_return;
    // The read may have taken bytes past the blank line; n marks where the head ends, and the
    // surplus stays in head.
    std::string_view h(head.data(), n);
    auto lineEnd = h.find("\r\n");
    std::string_view line = h.substr(0, lineEnd);
    // In "CONNECT a:1 HTTP/1.1" the spaces are at 7 and 11, so the target is the 3 characters
    // between. A line with fewer than two spaces ends the session without a reply.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
    Seen seen{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)),
              std::nullopt};
    for (std::string_view rest = h.substr(lineEnd + 2); !rest.empty();) {
      auto end = rest.find("\r\n");
      std::string_view field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      auto colon = field.find(':');
      // The name is 19 characters long, and its case does not matter. Testing the colon's position
      // first keeps the comparison inside the field.
      if (colon == 19 && ::strncasecmp(field.data(), "Proxy-Authorization", 19) == 0) {
        auto value = field.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        seen.proxyAuthorization = std::string(value);
      }
    }
    {
      // Recorded before the checks below, so refused requests show up in seen() too.
      std::lock_guard lock(proxy.mu_);
      proxy.seen_.push_back(seen);
    }
    // With no authorization set, any request passes; with one set, a missing header differs from
    // it and gets the 407 as well.
    if (proxy.authorization_ && seen.proxyAuthorization != proxy.authorization_) {
      co_await reply(client,
                     "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    const bool tunnel = seen.method == "CONNECT";
    std::string authority = seen.target;
    if (!tunnel) {
      auto start = authority.find("://");
      if (start == std::string::npos) co_return;
      authority = authority.substr(start + 3, authority.find('/', start + 3) - start - 3);
    }
    auto route = proxy.routes_.find(authority);
    tcp::socket upstream(client.get_executor());
    if (route != proxy.routes_.end()) {
      auto [cec] = co_await upstream.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), route->second), kUseTuple);
      // A failed connect is answered like an unknown target, with the 502 below.
      if (cec) route = proxy.routes_.end();
    }
    if (route == proxy.routes_.end()) {
      co_await reply(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    if (tunnel) {
      co_await reply(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      head.erase(0, n);  // bytes the client sent after the head belong to the tunnel
    }
    // For a plain request this is the head exactly as received, plus any body bytes read with it;
    // for a tunnel, just the early bytes.
    if (!head.empty()) co_await asio::async_write(upstream, asio::buffer(head), kUseTuple);
    // When one direction ends, the operator cancels the other, and both sockets close as the
    // coroutine finishes.
    co_await (pump(client, upstream) || pump(upstream, client));
  }
};

TestProxy::TestProxy(std::map<std::string, std::uint16_t> routes,
                     std::optional<std::string> authorization)
    : routes_(std::move(routes)), authorization_(std::move(authorization)) {
  tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the acceptor moves into the coroutine. It is already listening, so clients can
  // connect before the thread runs.
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(
      ioc_,
      [this, acceptor = std::move(acceptor)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
          // Other accept errors are skipped, and the loop goes on to the next client.
          if (ec == asio::error::operation_aborted) co_return;
          if (!ec) asio::co_spawn(ioc_, Session::run(*this, std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

TestProxy::~TestProxy() {
  // Sessions refer to this object, so the loop is stopped and its thread joined before the members
  // go.
  ioc_.stop();
  thread_.join();
}

std::vector<TestProxy::Seen> TestProxy::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace testenv
