#pragma once
// The PBX as the call flow sees it: the REST operations it needs, each an awaitable that ends
// when the PBX has answered or the request has timed out. The flow is driven without sockets in
// tests by giving it an in-memory implementation.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace pbx {

// Channel variables set on a new channel before it dials: names with their values.
using ChannelVariables = std::vector<std::pair<std::string, std::string>>;

class PBX {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  virtual ~PBX() = default;

  // A new channel dialling endpoint into the service's Stasis application: its identifier.
  // autoAnswer asks the phone to answer by itself; ringTimeout is the seconds it may ring (0:
  // the PBX's own time-out); variables are set on the channel besides the auto-answer ones.
  // channelID, when given, is the identifier the new channel gets, so that the caller knows it
  // before the PBX answers (the PBX refuses one that a live channel has); empty: the PBX's own.
  virtual awaitable<Result<std::string>> originate(std::string endpoint, std::string callerID,
                                                   bool autoAnswer, int ringTimeout,
                                                   ChannelVariables variables,
                                                   std::string channelID = {}) = 0;
  // A new mixing bridge: its identifier.
  virtual awaitable<Result<std::string>> createBridge() = 0;
  virtual awaitable<Error> addChannelToBridge(std::string bridgeID, std::string channelID) = 0;
  // These two log their own failure.
  virtual awaitable<void> hangupChannel(std::string channelID) = 0;
  virtual awaitable<void> destroyBridge(std::string bridgeID) = 0;
  // Whether the PBX still holds the channel: false when it answers that it knows none; an error
  // when it could not tell.
  virtual awaitable<Result<bool>> channelExists(std::string channelID) = 0;
};

}  // namespace pbx
