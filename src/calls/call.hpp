#pragma once
// The record of one requested call and its JSON form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calls/call_options.hpp"
#include "calls/stored_text.hpp"
#include "common/end_reason.hpp"

// The store keeps a status by its number: a new status is appended, never inserted.
enum class CallStatus : std::uint8_t {
  Initiating,
  Ringing,
  Bridged,
  Ended,
  Failed,
  // The client's transfer rings while the phone still talks to the agent.
  Transferring,
  // The phone is with the human the call was transferred to.
  Transferred,
  // The call waits for the pace or the limits to let it start.
  Queued,
};
inline constexpr std::size_t kCallStatusCount = static_cast<std::size_t>(CallStatus::Queued) + 1;

// "initiating", "ringing", "bridged", "ended", "failed", "transferring", "transferred" or
// "queued".
std::string_view statusText(CallStatus s);

// Whether a call with this status is over: "ended" or "failed".
constexpr bool over(CallStatus s) {
  return s == CallStatus::Ended || s == CallStatus::Failed;
}

// Who asked for a call's transfer; None while no transfer has started.
enum class TransferBy : std::uint8_t { None, Agent, Client };
// How a transfer went: "answered", or why it did not, in the words of an unanswered phone's end
// reason; None while it is under way. Appended to only, as the store keeps the number.
enum class TransferResult : std::uint8_t {
  None,
  Answered,
  Busy,
  NoAnswer,
  Rejected,
  Unreachable,
  Failed
};
std::string_view transferByText(TransferBy by);
std::string_view transferResultText(TransferResult r);

// The third leg of a call: a human that the agent (by a SIP transfer of its own leg) or the
// client (through the API) handed the phone to.
struct CallTransfer {
  // The extension asked for; for the agent's transfer the target the PBX reported, else the
  // name of its channel.
  StoredText Target;
  // The transfer leg on the PBX; empty until known.
  StoredText ChannelID;
  // When it started, and when the human answered; the epoch while unknown.
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point AnsweredAt;
  // Who started it; None while no transfer started.
  TransferBy By = TransferBy::None;
  TransferResult Result = TransferResult::None;
  // Not in the JSON form. The client's transfer: end the call when it fails, instead of going
  // back to the agent.
  bool HangupOnFail = false;
  // The agent's leg has left the call: swapped out by its own transfer, hung up once the human
  // joined, or gone while the transfer rang. It is then hung up no more, and its leaving ends
  // nothing.
  bool AgentLeft = false;
  // The last hang-up cause the transfer leg reported; -1 while none.
  std::int16_t Cause = -1;
  // In memory only, as AIEntered. Entered: the transfer leg entered the application (its step
  // was taken). Pending: the client's transfer leg's originate has not been answered yet.
  bool Entered = false;
  bool Pending = false;
};

// What a leg of a call is to it.
enum class LegRole : std::uint8_t { Phone, Agent, Transfer };
inline constexpr LegRole kLegRoles[] = {LegRole::Phone, LegRole::Agent, LegRole::Transfer};

// The texts are StoredText: a million records must fit in a few hundred MiB, and copying a
// record for a reader copies its bytes and adds a reference to each text.
struct Call {
  StoredText ID;
  StoredText Extension;
  StoredText Agent;
  bool AutoAnswer = false;
  CallStatus Status = CallStatus::Initiating;
  // The options the call was placed with, the settings' defaults applied; not in the JSON form.
  // Seconds the phone may ring, 0 for the PBX's own time-out.
  std::uint16_t RingTimeout = 0;
  // Seconds the call may last from the phone's answer, 0 for no limit.
  std::uint32_t MaxDuration = 0;
  // The phone leg's caller id; empty: AI_CALLER_ID.
  StoredText CallerID;
  // Headers of the AI leg's INVITE, each "<name>:<value>\n" (see packHeaders).
  StoredText SIPHeaders;
  StoredText PhoneChannelID;
  StoredText AIChannelID;
  StoredText BridgeID;
  std::chrono::system_clock::time_point CreatedAt;
  StoredText Error;
  // When the phone leg entered the application, and when the call stopped being live; the
  // epoch while unknown.
  std::chrono::system_clock::time_point AnsweredAt;
  std::chrono::system_clock::time_point EndedAt;
  // When a call that had to wait was queued, and when it left the queue to start; the epoch for
  // a call that started at once.
  std::chrono::system_clock::time_point QueuedAt;
  std::chrono::system_clock::time_point StartedAt;
  // The Idempotency-Key its request came with, and the digest of that request's body; not in the
  // JSON form.
  StoredText IdempotencyKey;
  StoredText RequestDigest;
  // Why the call ended (the small members stand together, so that a record takes no padding).
  EndReason Reason = EndReason::None;
  // The PBX's cause (Q.850) for the leg whose loss ended the call; kNoCause while unknown.
  static constexpr std::int16_t kNoCause = -1;
  std::int16_t HangupCause = kNoCause;
  // What the flow needs to tell the end reasons apart, not part of the JSON form: the last
  // cause each leg reported, and whether the phone was reported ringing.
  std::int16_t PhoneCause = kNoCause;
  std::int16_t AICause = kNoCause;
  bool Rang = false;
  // The AI leg entered the application: its step was taken. Kept in memory only, so that a leg
  // that enters again starts nothing; after a restart the step may be taken once more.
  bool AIEntered = false;
  // A leg's channel is recorded (under the identifier the service chose) before its originate is
  // sent, and marked so until the PBX answers it: a teardown meanwhile leaves it to the
  // originate's reply. Kept in memory only: after a restart such a leg is looked up and torn
  // down like any other.
  bool PhoneOriginating = false;
  bool AIOriginating = false;
  // Left out of the JSON form while By is None.
  CallTransfer Transfer;
};

// The channel of a leg of c; empty while it has none.
inline const StoredText& legOf(const Call& c, LegRole role) {
  switch (role) {
    case LegRole::Phone:
      return c.PhoneChannelID;
    case LegRole::Agent:
      return c.AIChannelID;
    case LegRole::Transfer:
      break;
  }
  return c.Transfer.ChannelID;
}
// The role of channel in c, or none when it is no leg of c.
std::optional<LegRole> roleOf(const Call& c, std::string_view channel);

// Makes the call over with status to ("ended" or "failed"); the first time, also records when
// (now) and why, with the cause. "failed" still gives way to "ended"; "ended" is final for the
// flow, which does not call this again for it.
void finish(Call& c, CallStatus to, EndReason why, std::int16_t cause,
            std::chrono::system_clock::time_point now);

// The headers as one text, "<name>:<value>\n" each: a name never holds ':' and a value never a
// line feed. unpackHeaders gives them back.
std::string packHeaders(const SIPHeaders& headers);
SIPHeaders unpackHeaders(std::string_view packed);

// Which records a list holds, and how many at most.
struct CallFilter {
  // Bit i set: records with status i; 0 takes every status.
  unsigned statuses = 0;
  // Created at or after; the epoch takes all.
  std::chrono::system_clock::time_point since{};
  std::size_t limit = SIZE_MAX;
};

// Appends the record as one compact JSON object; the three identifiers, the error, the two
// times, the end reason and the cause are left out while empty or unknown, the transfer while
// none started (and within it the channel, the answer's time and the result while unknown).
void appendCallJSON(std::string& out, const Call& c);
// The same written at p, which has room for callJSONRoom(c) bytes (at least the longest form c
// may take); returns the end of what was written.
std::size_t callJSONRoom(const Call& c);
char* putCallJSON(char* p, const Call& c);
// Asks the processor to bring c and the texts its JSON form holds into its cache, so that a list
// of many records need not wait for each record's memory in turn.
void prefetchRecord(const Call& c);
void prefetchTexts(const Call& c);

// {"call_id":<id>,"status":<status>}: the answer of the API's call routes that name a call and
// what became of it.
std::string idAndStatusJSON(std::string_view id, std::string_view status);

// RFC 3339 in the local time zone, nanoseconds with trailing zeros trimmed, "Z" for UTC.
std::string formatRFC3339(std::chrono::system_clock::time_point t);
// The same in UTC.
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);
