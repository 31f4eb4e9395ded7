#pragma once
// The state of a fake PBX: channels and bridges, its REST operations with the replies, error
// statuses and bodies the real PBX gives, and the events that a channel's life produces, in the
// PBX's order and shape. Safe for use from several threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/http_test_server.hpp"

namespace sim {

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
    std::string bridge;     // the bridge it is in, if any: a channel is in one at most
    // Channel variables given at originate; the snapshots show them as "channelvars".
    std::map<std::string, std::string> variables;
    std::string app;       // the application it was originated into; its events go there
    std::string endpoint;  // as given at originate, e.g. "PJSIP/1001"
    // The originate's "timeout" in seconds when it gave a usable one: -1 means no limit; none
    // means the PBX's default.
    std::optional<int> timeout;
    // Where the channel is in the dialplan, as its snapshots show it.
    std::string dialplanExten = "s", dialplanApp = "AppDial2", dialplanAppData = "(Outgoing Line)";
    // The Local channel that a blind transfer swapped into a bridge: its state follows the
    // transfer's target, and its end is reported as ChannelHangupRequest, ChannelLeftBridge and
    // StasisEnd.
    bool local = false;
    // The application holds one subscription to the channel (a Local channel that entered it,
    // or a leg swapped out by a transfer): its ChannelDestroyed is never delivered.
    bool oneSubscription = false;
  };

  // One event for the application app: the JSON object the PBX sends.
  struct Event {
    std::string app;
    std::string json;
  };
  using Events = std::vector<Event>;
  // Receives the events that REST operations cause (the hang-up after a DELETE), once their
  // reply has been written.
  using EventSink = std::function<void(Events)>;

  // The "asterisk_id" member of every event.
  static constexpr const char* kAsteriskId = "02:42:ac:11:00:02";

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
  ServerReply getChannel(const std::string& channelId) const;         // GET /channels/{id}
  ServerReply createBridge(const Params& query);                      // POST /bridges
  ServerReply addChannel(const std::string& bridgeId, const Params& query);  // POST .../addChannel
  ServerReply destroyBridge(const std::string& bridgeId);                    // DELETE /bridges/{id}
  ServerReply listChannels() const;                                          // GET /channels
  ServerReply listBridges() const;                                           // GET /bridges

  // The channel was answered and entered the application. False for an unknown channel.
  bool enterStasis(const std::string& channelId);

  void setEventSink(EventSink sink);

  // A channel's life as the PBX reports it to the channel's application. Each changes the model
  // and returns the events in the order the PBX sends them; none for an unknown channel.
  // Dialing starts: Dial with the status "".
  Events dial(const std::string& channelId);
  // The phone rings: ChannelStateChange "Ringing", Dial "RINGING".
  Events ring(const std::string& channelId);
  // The phone answers: ChannelStateChange "Up", Dial "ANSWER", StasisStart. The channel is then
  // in the application.
  Events answer(const std::string& channelId);
  // The far end hangs up: ChannelHangupRequest, StasisEnd when the channel was in the
  // application, ChannelDestroyed with cause 16 "Normal Clearing". The channel is gone.
  Events remoteHangup(const std::string& channelId);
  // Never answered: the last Dial status, then ChannelDestroyed with the cause (17 "User busy",
  // 19 "User alerting, no answer"). The channel is gone.
  Events busy(const std::string& channelId);
  Events noAnswer(const std::string& channelId);
  // The channel ends without any event, as when it is answered while its application has no
  // socket. False for an unknown channel.
  bool vanish(const std::string& channelId);
  // The channel (an agent's leg in a bridge) sends a blind transfer to exten, handled as the
  // PBX does by default: a Local channel "Local/<exten>@default-<n>;1" enters the channel's
  // application in its place (StasisStart with replace_channel) and is swapped into the bridge,
  // then BridgeBlindTransfer; the channel stays up, out of the bridge, until it hangs up. Sets
  // localId to the new channel; leaves it empty for a transfer the PBX finds invalid (the
  // channel in no bridge, or alone in it: BridgeBlindTransfer "Invalid"). None for an unknown
  // channel or one not in the application.
  Events blindTransfer(const std::string& channelId, const std::string& exten,
                       std::string& localId);

  // An event object: type, timestamp, application, asterisk_id, then members (a JSON object's
  // members without the braces, or empty).
  static std::string eventJSON(std::string_view type, std::string_view app,
                               std::string_view members);
  // Originates to this endpoint fail as for an endpoint that cannot be reached.
  void refuseEndpoint(std::string endpoint);
  // Asked at each originate whether the endpoint exists; one that does not fails the same way.
  // It must not use the model.
  using EndpointCheck = std::function<bool(const std::string& endpoint)>;
  void setEndpointCheck(EndpointCheck check);

  std::optional<Channel> channel(const std::string& id) const;
  std::optional<Bridge> bridge(const std::string& id) const;
  std::size_t channelCount() const;
  std::size_t bridgeCount() const;

  // The JSON forms the PBX sends.
  static std::string channelJSON(const Channel& c);
  static std::string bridgeJSON(const Bridge& b);
  // {"message":"..."} with the given status and reason phrase.
  static ServerReply error(unsigned status, std::string reason, std::string_view message);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Channel> channels_;
  std::map<std::string, Bridge> bridges_;
  std::set<std::string> refused_;
  EndpointCheck endpointCheck_;
  EventSink sink_;
  std::uint64_t channelSeq_ = 0;
  std::uint32_t nameSeq_ = 0;

  Events destroyed(std::map<std::string, Channel>::iterator c, int cause,
                   std::string_view causeText, std::string_view dialstatus);
  Events localEnded(std::map<std::string, Channel>::iterator c, std::string hangupMembers);
  void leaveBridge(Channel& c);
};

// The time stamp form of the PBX: "2024-05-20T13:15:26.628+0000".
std::string pbxTimestamp();

}  // namespace sim
