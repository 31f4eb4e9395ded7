#pragma once
// Why a call is over: one vocabulary for the call records and the metrics.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

enum class EndReason : std::uint8_t {
  None,          // not over
  ClientHangup,  // a client's DELETE ended it
  PhoneHangup,   // the phone leg went after it had answered
  AIHangup,      // the AI leg went, answered or not
  Busy,          // the phone went unanswered with cause 17
  NoAnswer,      // unanswered with cause 18 or 19, or 0 after ringing
  Rejected,      // unanswered with cause 21
  Unreachable,   // unanswered with any other cause, or none
  Lost,          // found gone when the calls were looked up after a reconnect
  Failed,        // a request that builds the call failed
  MaxDuration,   // the call reached its longest allowed length
  // Appended to only: the store keeps the number.
  TransferHangup,  // the human's leg went after it answered
  TransferFailed,  // the transfer did not answer, and the call could not go back to the agent
  QueueTimeout,    // it waited in the queue longer than allowed, and never started
};

// The reasons a call can end with, in the order of the enumeration (None left out).
inline constexpr std::array<std::string_view, 13> kEndReasons{
    "client_hangup",   "phone_hangup",    "ai_hangup",    "busy",   "no_answer",
    "rejected",        "unreachable",     "lost",         "failed", "max_duration",
    "transfer_hangup", "transfer_failed", "queue_timeout"};

// The reason's text, empty for None.
constexpr std::string_view endReasonText(EndReason r) {
  return r == EndReason::None ? std::string_view() : kEndReasons[static_cast<std::size_t>(r) - 1];
}

// The reason of a text, or none when it names no reason.
constexpr std::optional<EndReason> endReasonOf(std::string_view text) {
  for (std::size_t i = 0; i < kEndReasons.size(); ++i)
    if (kEndReasons[i] == text) return static_cast<EndReason>(i + 1);
  return std::nullopt;
}

// Why a phone leg that never answered went, by the PBX's cause (Q.850), none when it gave none.
// rang: the PBX reported it ringing, which tells an older PBX's ring time-out (cause 0) apart.
constexpr EndReason unansweredReason(std::optional<int> cause, bool rang) {
  if (!cause) return EndReason::Unreachable;
  switch (*cause) {
    case 17:
      return EndReason::Busy;
    case 18:
    case 19:
      return EndReason::NoAnswer;
    case 21:
      return EndReason::Rejected;
    case 0:
      return rang ? EndReason::NoAnswer : EndReason::Unreachable;
    default:
      return EndReason::Unreachable;
  }
}
