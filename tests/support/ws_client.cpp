/*
 * Runs one WebSocket connection as a coroutine on a background thread and lets the test thread
 * watch its progress. The coroutine connects, upgrades and then reads until an error, leaving its
 * results in open_, error_ and messages_. Both threads touch these under mu_, and the wait methods
 * check them through predicates given to waitFor.
 */
#include "support/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "support/test_env.hpp"

namespace testenv {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

WSClient::WSClient(std::uint16_t port, std::string target) {
  asio::co_spawn(
      ioc_,
      [this, port, target]() -> asio::awaitable<void> {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        beast::websocket::stream<beast::tcp_stream> ws(ioc_);
        auto fail = [this](std::string what, const beast::error_code& ec) {
          std::lock_guard lock(mu_);
          error_ = what + ": " + ec.message();
        };
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple);
        if (cec) co_return fail("connect", cec);
        auto [hec] = co_await ws.async_handshake("127.0.0.1", target, tuple);
        if (hec) co_return fail("handshake", hec);
        // The 10 seconds cover connect and handshake together; left running, the timer would also
        // cut off a quiet connection during a read.
        beast::get_lowest_layer(ws).expires_never();
        {
          std::lock_guard lock(mu_);
          open_ = true;
        }
        for (;;) {
          beast::flat_buffer buf;
          auto [rec, n] = co_await ws.async_read(buf, tuple);
          if (rec) co_return fail("read", rec);
          // Taken after the await and released before the next one, so the lock is not held while
          // a read waits.
          std::lock_guard lock(mu_);
          messages_.push_back(beast::buffers_to_string(buf.data()));
        }
      },
      asio::detached);
  // Started after co_spawn has queued work, as run() returns at once when there is none.
  thread_ = std::thread([this] { ioc_.run(); });
}

WSClient::~WSClient() {
  // Stopping the loop drops the connection without a close frame, like a client that goes.
  ioc_.stop();
  thread_.join();
}

bool WSClient::waitOpen(std::chrono::milliseconds deadline) {
  waitFor(
      [this] {
        std::lock_guard lock(mu_);
        // An error ends the wait early; open_ decides the result and stays true if a read fails
        // later.
        return open_ || error_;
      },
      deadline);
  std::lock_guard lock(mu_);
  return open_;
}

std::optional<std::string> WSClient::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

std::vector<std::string> WSClient::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool WSClient::waitForMessages(std::size_t n, std::chrono::milliseconds deadline) {
  return waitFor(
      [&] {
        std::lock_guard lock(mu_);
        return messages_.size() >= n;
      },
      deadline);
}

}  // namespace testenv
