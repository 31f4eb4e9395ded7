#pragma once
// The state of a fake PBX: channels and bridges, and its REST operations with the replies, error
// statuses and bodies the real PBX gives. Safe for use from several threads.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"

namespace testenv {

class PbxModel {
 public:
  // Query parameters, decoded.
  using Params = std::map<std::string, std::string>;

  struct Channel {
    std::string id;
    std::string name;
    std::string state;  // "Down" when created, "Up" once answered
    std::string callerName, callerNumber;
    std::string creationtime;
    bool inStasis = false;  // answered and in the application: may join a bridge
    std::map<std::string, std::string> variables;  // channel variables given at originate
  };

  struct Bridge {
    std::string id;
    std::string type;
    std::string name;
    std::string creationtime;
    std::vector<std::string> channels;
  };

  // The REST operations (paths under /ari).
  ServerReply originate(const Params& query, std::string_view body);  // POST /channels
  ServerReply hangup(const std::string& channelId);                   // DELETE /channels/{id}
  ServerReply createBridge(const Params& query);                      // POST /bridges
  ServerReply addChannel(const std::string& bridgeId, const Params& query);  // POST .../addChannel
  ServerReply destroyBridge(const std::string& bridgeId);                    // DELETE /bridges/{id}

  // The channel was answered and entered the application. False for an unknown channel.
  bool enterStasis(const std::string& channelId);
  // Originates to this endpoint fail as for an endpoint that cannot be reached.
  void refuseEndpoint(std::string endpoint);

  std::optional<Channel> channel(const std::string& id) const;
  std::optional<Bridge> bridge(const std::string& id) const;
  std::size_t channelCount() const;
  std::size_t bridgeCount() const;

  // The JSON forms the PBX sends.
  static std::string channelJson(const Channel& c);
  static std::string bridgeJson(const Bridge& b);
  // {"message":"..."} with the given status and reason phrase.
  static ServerReply error(unsigned status, std::string reason, std::string_view message);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Channel> channels_;
  std::map<std::string, Bridge> bridges_;
  std::set<std::string> refused_;
  std::uint64_t channelSeq_ = 0;
  std::uint32_t nameSeq_ = 0;
};

// The time stamp form of the PBX: "2024-05-20T13:15:26.628+0000".
std::string pbxTimestamp();

}  // namespace testenv
