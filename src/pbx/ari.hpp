#pragma once
// The PBX's REST interface: one generic request and the operations of the PBX built on it, sent
// through the shared HTTP client with the configured credentials.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.hpp"
#include "config/config.hpp"
#include "pbx/pbx.hpp"

namespace net {
class HTTPClient;
struct HTTPResponse;
}  // namespace net

namespace pbx {

// Query parameters of a PBX request: names with one text value each.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

class ARIClient final : public PBX {
 public:
  ARIClient(Config cfg, std::shared_ptr<net::HTTPClient> httpCl);

  // One request under ARIHost + "/ari". body, when given, is a compact JSON object text. With
  // members given, only those of the reply object are kept (the whole reply is still checked).
  awaitable<Result<std::optional<JSONValue>>> ariRequest(
      std::string_view method, std::string_view path, QueryParams query,
      std::optional<std::string> body, std::span<const json::Wanted> members = {});

  // POST /channels with the query endpoint, app, callerId, channelId when one is given, and
  // timeout when ringTimeout is not 0 (the URL lists them in byte order of their names: app,
  // callerId, channelId, endpoint, timeout).
  // A body {"variables":{...}} holds the auto-answer variables and the given ones, names in
  // byte order (a given name replaces an auto-answer one); there is no body when both are none.
  awaitable<Result<std::string>> originate(std::string endpoint, std::string callerID,
                                           bool autoAnswer, int ringTimeout,
                                           ChannelVariables variables,
                                           std::string channelID = {}) override;
  awaitable<Result<std::string>> createBridge() override;
  awaitable<Error> addChannelToBridge(std::string bridgeID, std::string channelID) override;
  awaitable<void> hangupChannel(std::string channelID) override;
  awaitable<void> destroyBridge(std::string bridgeID) override;
  awaitable<Result<bool>> channelExists(std::string channelID) override;

 private:
  // The HTTP status and body of one request, before they are read as a reply.
  awaitable<Result<net::HTTPResponse>> send(std::string_view method, std::string_view path,
                                            QueryParams query, std::optional<std::string> body);

  const Config cfg_;
  const std::shared_ptr<net::HTTPClient> httpCl_;
  // The Authorization header's value of every request, made once.
  const std::string authorization_;
};

}  // namespace pbx
