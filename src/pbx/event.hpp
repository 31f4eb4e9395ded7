#pragma once
// The members of a PBX event that the service uses.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct ARIEvent {
  std::string type, channelID, channelName, channelState;
  // The hang-up cause (Q.850) of ChannelHangupRequest and ChannelDestroyed.
  std::optional<int> cause{};
  // The channel that another takes the place of: in a StasisStart, the leg the new channel
  // replaces in its bridge; in a BridgeBlindTransfer, the new channel.
  std::string replaceChannelID{}, replaceChannelName{};
  // A BridgeBlindTransfer's target extension, its result ("Success", "Fail", "Invalid",
  // "Not Permitted") and the bridge it came from.
  std::string exten{}, result{}, bridgeID{};
};

// Decodes one event message. An error when the payload is not valid JSON or its value is neither
// an object nor null (null counts as an object without members). "type" and the "id", "name"
// and "state" of "channel", the "id" and "name" of "replace_channel", "exten", "result" and the
// "id" of "bridge" are taken when they are strings and are empty otherwise; an object member
// that is not an object counts as one without members. "cause" is taken when it is an integer
// from 0 to 32767 written without fraction or exponent.
Result<ARIEvent> decodeEvent(std::string_view payload);
// The same into ev, whose texts keep their room from one event to the next; after an error, ev
// holds nothing of use.
Error decodeEvent(std::string_view payload, ARIEvent& ev);
