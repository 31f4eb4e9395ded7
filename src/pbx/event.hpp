#pragma once
// The members of a PBX event that the service uses.
#include <string>
#include <string_view>

#include "common/error.hpp"

struct ARIEvent {
  std::string type, channelID, channelName, channelState;
};

// Decodes one event message. An error when the payload is not valid JSON or its value is neither
// an object nor null (null counts as an object without members). "type" and the "id", "name"
// and "state" of "channel" are taken when they are strings and are empty otherwise; a "channel"
// that is not an object counts as one without members.
Result<ARIEvent> decodeEvent(std::string_view payload);
