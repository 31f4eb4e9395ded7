#pragma once
// Stopping on SIGTERM or SIGINT: one log line when the stop begins, then the things to stop in
// the order given, each stage waited for up to its grace, and one log line when it ends. Calls in
// progress are left to the PBX. A second signal ends the process at once.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "net/http_client.hpp"

namespace cli {

// How long the requests in progress may take once the stop begins: as long as a PBX request may.
inline constexpr auto kRequestsGrace = net::HTTPClient::kDefaultTimeout;

// One thing to stop: begin asks it to end and returns at once; ended tells whether it has.
struct Stoppable {
  std::function<void()> begin;
  std::function<bool()> ended = [] { return true; };
};

// Things asked to end together, then waited for until all have ended or the grace has passed;
// then after runs (to log what is left, say).
struct StopStage {
  std::vector<Stoppable> parts;
  std::chrono::steady_clock::duration grace{};
  std::function<void()> after = {};
};

// Runs the stages one after another.
boost::asio::awaitable<void> stopInOrder(std::vector<StopStage> stages);

// Waits for the first SIGTERM or SIGINT, logs it, runs the stages, logs the end and calls done.
void stopOnSignal(boost::asio::io_context& ioc, std::vector<StopStage> stages,
                  std::function<void()> done);

}  // namespace cli
