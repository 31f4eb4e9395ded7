#pragma once
// What a client may shape of a call beyond whom it rings and which agent answers.
#include <string>
#include <utility>
#include <vector>

// SIP header names with their values, for the AI leg's INVITE.
using SIPHeaders = std::vector<std::pair<std::string, std::string>>;

struct CallOptions {
  // Seconds the phone may ring; 0: RING_TIMEOUT when set, else the PBX's own time-out.
  int RingTimeout = 0;
  // Seconds the call may last from the phone's answer; 0: MAX_CALL_DURATION when set, else no
  // limit.
  int MaxDuration = 0;
  // The phone leg's caller id; empty: AI_CALLER_ID.
  std::string CallerID;
  // Headers added to the AI leg's INVITE, in ascending byte order of their names, no name twice.
  SIPHeaders Headers;
};

// What a client's transfer of a call asks for.
struct TransferOptions {
  std::string Extension;
  // Seconds the transfer may ring, 0 for RING_TIMEOUT or the PBX's own time-out; the transfer
  // leg's caller id, empty for AI_CALLER_ID.
  int RingTimeout = 0;
  std::string CallerID;
  // on_fail "hangup": the call ends when the transfer does not answer; "return" (the default):
  // it goes back to the agent.
  bool HangupOnFail = false;
};
