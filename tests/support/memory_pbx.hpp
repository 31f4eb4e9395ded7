#pragma once
// A PBX in memory, for driving the call flow one step at a time on one io_context without
// sockets or sleeps. Every request is recorded as a line of text; a test may hold the replies of
// chosen requests until it releases them, make the n-th request fail, and say which channels
// the PBX no longer holds. Channels are named "ch-1", "ch-2"..., bridges "br-1"...
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pbx/pbx.hpp"

namespace testenv {

class MemoryPBX final : public pbx::PBX {
 public:
  explicit MemoryPBX(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  awaitable<Result<std::string>> originate(std::string endpoint, std::string callerID,
                                           bool autoAnswer, int ringTimeout,
                                           pbx::ChannelVariables variables,
                                           std::string channelID = {}) override;
  awaitable<Result<std::string>> createBridge() override;
  awaitable<Error> addChannelToBridge(std::string bridgeID, std::string channelID) override;
  awaitable<void> hangupChannel(std::string channelID) override;
  awaitable<void> destroyBridge(std::string bridgeID) override;
  awaitable<Result<bool>> channelExists(std::string channelID) override;

  // The requests so far, in order: "originate PJSIP/1001", "createBridge",
  // "addChannelToBridge br-1 ch-1", "hangupChannel ch-1", "destroyBridge br-1",
  // "channelExists ch-1".
  std::vector<std::string> requests;
  // Whether a channel given an identifier at originate gets it, as the PBX does. Off (the
  // default), every channel is numbered whatever it was given, as a PBX that ignores the
  // parameter would, and tests name the channels ch-1, ch-2...
  bool takeGivenIDs = false;
  // What each originate was given, in order.
  struct Originated {
    std::string endpoint, callerID;
    bool autoAnswer = false;
    int ringTimeout = 0;
    pbx::ChannelVariables variables;
    std::string channelID;
  };
  std::vector<Originated> originated;
  // The requests from the mark on.
  std::vector<std::string> since(std::size_t mark) const;

  // From now on, the replies of the requests whose line starts with prefix wait for release().
  void hold(std::string prefix) { holds_.push_back(std::move(prefix)); }
  // Lets every held reply go and holds no more.
  void release();
  // The n-th request from now (1 is the next) fails with text; a hang-up or a bridge removal
  // that fails leaves the PBX as it was.
  void failNth(std::size_t n, std::string text = "PBX refused") {
    failAt_ = requests.size() + n;
    failText_ = std::move(text);
  }
  // Channels that look-ups report gone; a look-up of a channel in lookupFails fails.
  std::set<std::string> gone;
  std::set<std::string> lookupFails;

 private:
  // Records the request, waits while it is held, and tells whether it fails.
  awaitable<Error> arrive(std::string line);

  boost::asio::any_io_executor ex_;
  std::vector<std::string> holds_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> held_;
  std::size_t failAt_ = 0;
  std::string failText_;
  int channels_ = 0, bridges_ = 0;
};

// Runs what is ready on ioc, and what that makes ready, until nothing is.
inline void settle(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

}  // namespace testenv
