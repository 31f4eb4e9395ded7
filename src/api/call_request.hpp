#pragma once
// The bodies of POST /call and POST /call/{id}/transfer.
#include <string>
#include <string_view>

#include "calls/call_options.hpp"
#include "common/error.hpp"

struct CallRequest {
  std::string Extension;
  std::string Agent;
  bool AutoAnswer = false;
  // ring_timeout, max_duration, caller_id and sip_headers; what the body leaves out stays as a
  // default-made CallOptions has it.
  CallOptions Options;
};

// The refusal of a body that is not one JSON object or null, lacks a non-empty "extension", or
// gives "extension", "agent" or "auto_answer" a value of the wrong type.
inline constexpr std::string_view kExtensionRequired = "extension required";

// Decodes the body: exactly one JSON value, an object or null (null gives an empty request), or
// the text of the refusal, which the endpoint sends as {"error":<text>}.
//
// Member names match without regard to case (Unicode simple case folding): "extension", "agent",
// "auto_answer", "ring_timeout", "max_duration", "caller_id" and "sip_headers"; other members are
// ignored; null leaves a field as it is; the last of several members naming one field wins.
//
// A body refused for its JSON, its kind, a missing or empty extension or a wrong type of the
// first three fields gets kExtensionRequired, whatever else it holds. Otherwise the first member
// in document order that breaks its rule is refused with a text naming it and the rule:
// - ring_timeout: a whole number from 1 to 600; max_duration: from 1 to 86400, and at most
//   maxDuration when that is not 0. A number counts by its value: 5, 5.0, 5e0 and 500e-2 are all
//   5, while 5.5, -1, -0 and 1e400 are no whole number in range.
// - caller_id: a string of 1 to 80 bytes without control characters (C0, DEL or C1).
// - sip_headers: an object of at most 16 members; each name "X-" and 1 to 62 ASCII letters,
//   digits or '-'; each value a string of at most 256 bytes without control characters. Names
//   compare without regard to case, as SIP's do: of two naming one header the later counts.
Result<CallRequest> decodeCallRequest(std::string_view body, int maxDuration = 0);

// Decodes the body of POST /call/{id}/transfer the body by the rules of decodeCallRequest: a body
// refused for its JSON, its kind, or a missing, empty or not a string "extension" gets
// kExtensionRequired; then the first member in document order that breaks its rule is refused with
// its text. ring_timeout and caller_id follow POST /call's rules and texts; on_fail is "return" or
// "hangup". Other members are ignored.
Result<TransferOptions> decodeTransferRequest(std::string_view body);
