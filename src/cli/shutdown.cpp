#include "cli/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "api/http_server.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "notify/notifier.hpp"
#include "pbx/event_stream.hpp"

namespace cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long the requests in progress, and then the event stream's close, may take: a request in
// progress waits for the PBX at most as long as the REST client lets a request take.
constexpr auto kRequestsGrace = net::HTTPClient::kDefaultTimeout;
constexpr auto kStreamGrace = 2s;

// Waits, looking every 20 ms, until done() holds or the grace has passed.
asio::awaitable<void> waitUntil(const std::function<bool()>& done,
                                std::chrono::steady_clock::duration grace) {
  asio::steady_timer look(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!done() && std::chrono::steady_clock::now() < until) {
    look.expires_after(20ms);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> stopService(api::HTTPServer& server, pbx::StreamStop& stream,
                                  std::function<bool()> streamEnded, notify::Notifier* callbacks,
                                  std::function<void()> flush, int signal) {
  logLine(cat("[main] ", signal == SIGINT ? "SIGINT" : "SIGTERM",
              ": stopping; the requests in progress may take up to ",
              durationText(kRequestsGrace)));
  server.stop();
  if (callbacks) callbacks->stop();
  co_await waitUntil(
      [&] { return server.busy() == 0 && (!callbacks || callbacks->sending() == 0); },
      kRequestsGrace);
  if (callbacks) logLine(cat("[callback] stopped; messages still queued: ", callbacks->queued()));
  stream.request();
  co_await waitUntil(streamEnded, kStreamGrace);
  if (flush) flush();
  logLine("[main] stopped");
}

}  // namespace

void stopOnSignal(asio::io_context& ioc, api::HTTPServer& server, pbx::StreamStop& stream,
                  std::function<bool()> streamEnded, notify::Notifier* callbacks,
                  std::function<void()> flush, std::function<void()> done) {
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGINT, SIGTERM);
  signals->async_wait([signals, &ioc, &server, &stream, streamEnded = std::move(streamEnded),
                       callbacks, flush = std::move(flush),
                       done = std::move(done)](boost::system::error_code ec, int signal) {
    if (ec) return;
    // A second signal does not wait for the first to be done.
    signals->async_wait([signals](boost::system::error_code ec, int again) {
      if (ec) return;
      flushLog(true);
      std::_Exit(128 + again);
    });
    asio::co_spawn(ioc, stopService(server, stream, streamEnded, callbacks, flush, signal),
                   [done](std::exception_ptr e) {
                     logStrayException("[main] stop", e);
                     done();
                   });
  });
}

}  // namespace cli
