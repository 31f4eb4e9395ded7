/*
 * Sweeps ended calls out of the registry in an endless loop, first at once and then after each
 * pause, trimming the heap only when something was removed.
 */
#include "calls/retention.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "calls/call_registry.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

void giveBackMemory() {
  malloc_trim(0);
}

boost::asio::awaitable<void> runRetention(CallRegistry& registry, std::chrono::minutes retention) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const auto cutoff = std::chrono::system_clock::now() - retention;
    const std::size_t removed = co_await registry.sweepEndedBefore(cutoff);
    if (removed) {
      giveBackMemory();
      logLine(cat("[retention] ", removed, " records past their retention removed"));
    }
    // The pause starts when the sweep is done, so a slow sweep is never overlapped by the next.
    timer.expires_after(kSweepInterval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}
