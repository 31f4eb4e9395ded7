/*
 * Answers PBX requests from counters and from sets that a test fills in. Each request passes
 * through arrive(), which records its line, may suspend it until release(), and returns the
 * failure planned for it, if any. Nothing is locked, so requests and the test's own calls must not
 * run in parallel.
 */
#include "support/memory_pbx.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testenv {

std::vector<std::string> MemoryPBX::since(std::size_t mark) const {
  return {requests.begin() + static_cast<std::ptrdiff_t>(mark), requests.end()};
}

// cancel() only queues the wake-ups: the held requests go on when the io_context next runs, not
// inside this call.
void MemoryPBX::release() {
  holds_.clear();
  for (auto& t : held_) t->cancel();
  held_.clear();
}

MemoryPBX::awaitable<Error> MemoryPBX::arrive(std::string line) {
  requests.push_back(line);
  // Decided on arrival, because requests recorded during a hold change the size. With 3 recorded,
  // failNth(1) sets failAt_ to 4, which this push reaches. The initial 0 never matches.
  const bool fails = requests.size() == failAt_;
  for (const std::string& prefix : holds_) {
    if (!line.starts_with(prefix)) continue;
    // The timer never expires by itself, so only the cancel in release() ends the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(
        ex_, boost::asio::steady_timer::time_point::max());
    held_.push_back(timer);
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // release() has emptied holds_ by now, so the loop must not touch its iterator again.
    break;
  }
  if (fails) co_return failText_;
  co_return std::nullopt;
}

MemoryPBX::awaitable<Result<std::string>> MemoryPBX::originate(std::string endpoint,
                                                               std::string callerID,
                                                               bool autoAnswer, int ringTimeout,
                                                               pbx::ChannelVariables variables,
                                                               std::string channelID) {
  originated.push_back(
      {endpoint, std::move(callerID), autoAnswer, ringTimeout, std::move(variables), channelID});
  if (Error err = co_await arrive("originate " + endpoint))
    co_return Result<std::string>::fail(*err);
  // A given identifier leaves the counter alone, so the next numbered channel does not skip a
  // number.
  if (takeGivenIDs && !channelID.empty())
    co_return Result<std::string>{std::move(channelID), std::nullopt};
  co_return Result<std::string>{"ch-" + std::to_string(++channels_), std::nullopt};
}

MemoryPBX::awaitable<Result<std::string>> MemoryPBX::createBridge() {
  if (Error err = co_await arrive("createBridge")) co_return Result<std::string>::fail(*err);
  co_return Result<std::string>{"br-" + std::to_string(++bridges_), std::nullopt};
}

MemoryPBX::awaitable<Error> MemoryPBX::addChannelToBridge(std::string bridgeID,
                                                          std::string channelID) {
  co_return co_await arrive("addChannelToBridge " + bridgeID + " " + channelID);
}

MemoryPBX::awaitable<void> MemoryPBX::hangupChannel(std::string channelID) {
  co_await arrive("hangupChannel " + channelID);
}

MemoryPBX::awaitable<void> MemoryPBX::destroyBridge(std::string bridgeID) {
  co_await arrive("destroyBridge " + bridgeID);
}

MemoryPBX::awaitable<Result<bool>> MemoryPBX::channelExists(std::string channelID) {
  Error err = co_await arrive("channelExists " + channelID);
  if (!err && lookupFails.count(channelID)) err = "lookup refused";
  if (err) co_return Result<bool>::fail(*err);
  // gone is read after any hold, so a test can change it while the look-up waits.
  co_return Result<bool>{!gone.count(channelID), std::nullopt};
}

}  // namespace testenv
