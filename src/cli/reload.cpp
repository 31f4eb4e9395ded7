/*
 * Runs a callback at each SIGHUP through a wait that handles one signal and then arms itself
 * again; the pending handler's shared pointers keep the signal set and the callback alive.
 */
#include "cli/reload.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

namespace cli {
namespace {

void waitForHangup(std::shared_ptr<boost::asio::signal_set> signals,
                   std::shared_ptr<std::function<void()>> reload) {
  signals->async_wait([signals, reload](boost::system::error_code ec, int) {
    if (ec) return;
    (*reload)();
    // Armed only after reload returns, so reloads do not overlap.
    waitForHangup(signals, reload);
  });
}

}  // namespace

void reloadOnHangup(boost::asio::io_context& ioc, std::function<void()> reload) {
  waitForHangup(std::make_shared<boost::asio::signal_set>(ioc, SIGHUP),
                std::make_shared<std::function<void()>>(std::move(reload)));
}

}  // namespace cli
