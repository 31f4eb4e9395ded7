#pragma once
// The record of one requested call and its JSON form.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "calls/stored_text.hpp"

enum class CallStatus : std::uint8_t { Initiating, Ringing, Bridged, Ended, Failed };

// "initiating", "ringing", "bridged", "ended" or "failed".
std::string_view statusText(CallStatus s);

// The texts are StoredText: a million records must fit in a few hundred MiB, and copying a
// record for a reader is then a plain copy of 64 bytes.
struct Call {
  StoredText ID;
  StoredText Extension;
  StoredText Agent;
  bool AutoAnswer = false;
  CallStatus Status = CallStatus::Initiating;
  StoredText PhoneChannelID;
  StoredText AIChannelID;
  StoredText BridgeID;
  std::chrono::system_clock::time_point CreatedAt;
  StoredText Error;
};

// Appends the record as one compact JSON object; the three identifiers and the error are left
// out when empty.
void appendCallJSON(std::string& out, const Call& c);

// RFC 3339 in the local time zone, nanoseconds with trailing zeros trimmed, "Z" for UTC.
std::string formatRFC3339(std::chrono::system_clock::time_point t);
