/*
 * Turns the first SIGINT or SIGTERM into an ordered stop that runs as a coroutine on the event
 * loop. Each stage begins all its parts, polls them until they have ended or its grace is over,
 * and then runs its after step before the next stage begins. The loop must keep running meanwhile,
 * for the polling timer as well as for the second signal's handler.
 */
#include "cli/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

namespace cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits, looking every 20 ms, until done() holds or the grace has passed.
asio::awaitable<void> waitUntil(const std::function<bool()>& done,
                                std::chrono::steady_clock::duration grace) {
  asio::steady_timer look(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + grace;
  // done() is asked first, so a stage that has already ended costs no wait. With a grace of 50 ms
  // the looks fall at about 0, 20, 40 and 60 ms, the last one ending the wait.
  while (!done() && std::chrono::steady_clock::now() < until) {
    look.expires_after(20ms);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> stopInOrder(std::vector<StopStage> stages) {
  for (StopStage& stage : stages) {
    for (Stoppable& part : stage.parts) part.begin();
    co_await waitUntil(
        [&stage] {
          for (const Stoppable& part : stage.parts)
            if (!part.ended()) return false;
          return true;
        },
        stage.grace);
    // Runs also when the grace ran out with parts still going.
    if (stage.after) stage.after();
  }
}

void stopOnSignal(asio::io_context& ioc, std::vector<StopStage> stages,
                  std::function<void()> done) {
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGINT, SIGTERM);
  signals->async_wait([signals, &ioc, stages = std::move(stages), done = std::move(done)](
                          boost::system::error_code ec, int signal) mutable {
    if (ec) return;
    // A second signal does not wait for the first to be done.
    signals->async_wait([signals](boost::system::error_code ec, int again) {
      if (ec) return;
      flushLog(true);
      // _Exit runs no destructors or exit handlers, hence the flush before it. The status follows
      // the shell's custom: 130 for SIGINT (2), 143 for SIGTERM (15).
      std::_Exit(128 + again);
    });
    logLine(cat("[main] ", signal == SIGINT ? "SIGINT" : "SIGTERM",
                ": stopping; the requests in progress may take up to ",
                durationText(kRequestsGrace)));
    // The stages are a parameter, not a capture: a coroutine keeps its parameters in its frame,
    // while captures would go with the lambda object when this handler returns.
    auto stop = [](std::vector<StopStage> stages) -> asio::awaitable<void> {
      co_await stopInOrder(std::move(stages));
      logLine("[main] stopped");
    };
    asio::co_spawn(ioc, stop(std::move(stages)), [done](std::exception_ptr e) {
      logStrayException("[main] stop", e);
      // Called even when a stage threw, so the caller always learns that the stop is over.
      done();
    });
  });
}

}  // namespace cli
