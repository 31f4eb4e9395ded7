#pragma once
// The one object that holds the call state: the registry, the channel index, the call flow and
// the PBX REST operations.
//
// Locking: mu guards calls, chanDB and every field of every record. It is held only while maps
// are looked up or changed and fields are read or written: never across a PBX request, a log
// line or a co_await.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calls/call.hpp"
#include "common/error.hpp"
#include "common/json_value.hpp"
#include "config/config.hpp"

namespace pbx {
class HttpClient;
}

// Query parameters of a PBX request: names with one text value each.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

class CallManager {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  CallManager(Config cfg, std::shared_ptr<pbx::HttpClient> httpCl);

  // Read operations of the control API; both hand out copies taken under mu.
  std::optional<Call> GetCall(std::string_view id) const;
  std::vector<Call> ListCalls() const;

  // The call flow.
  awaitable<void> InitiateCall(std::string id, std::string extension, std::string agent,
                               bool autoAnswer);
  awaitable<void> HandleStasisStart(std::string channelID, std::string channelName);
  awaitable<void> HandleChannelGone(std::string channelID);
  awaitable<bool> HangupCall(std::string id);
  std::string resolveAIEndpoint(std::string_view agent) const;

  // PBX REST requests. body, when given, is a compact JSON object text. With members given,
  // only those of the reply object are kept (the whole reply is still checked).
  awaitable<Result<std::optional<JsonValue>>> ariRequest(
      std::string_view method, std::string_view path, QueryParams query,
      std::optional<std::string> body, std::span<const json::Wanted> members = {});
  awaitable<Result<std::string>> originate(std::string endpoint, std::string callerID,
                                           bool autoAnswer);
  awaitable<Result<std::string>> createBridge();
  awaitable<Error> addChannelToBridge(std::string bridgeID, std::string channelID);
  awaitable<void> hangupChannel(std::string channelID);
  awaitable<void> destroyBridge(std::string bridgeID);

  mutable std::shared_mutex mu;
  // Records are never removed, so a reference to one stays valid for the life of the process.
  // Both maps are keyed by the stored text of the record's own field and searched with any
  // string.
  std::unordered_map<StoredText, Call, StoredText::Hash, StoredText::Equal> calls;
  // Channel identifier to the record of its call.
  std::unordered_map<StoredText, Call*, StoredText::Hash, StoredText::Equal> chanDB;
  const Config cfg;
  const std::shared_ptr<pbx::HttpClient> httpCl;

 private:
  awaitable<void> failCall(Call& call, std::string error);
};
