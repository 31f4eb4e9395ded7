#pragma once
// What to do after an attempt to deliver a message: done, retry after a delay, or give up. Time
// and chance are parameters, so the schedule is tested as a table without sleeping.
#include <chrono>
#include <optional>
#include <string_view>

namespace notify {

struct RetryPolicy {
  // The first retry's delay; each further one doubles it, up to maxDelay.
  std::chrono::milliseconds baseDelay = std::chrono::seconds(1);
  std::chrono::milliseconds maxDelay = std::chrono::minutes(5);
  // No attempt starts later than this after the first one.
  std::chrono::milliseconds window = std::chrono::hours(1);
};

// How one attempt ended: the answer's status, 0 when none came (time-out, refused or reset
// connection, TLS failure), and the Retry-After header's value, empty when absent.
struct AttemptResult {
  unsigned status = 0;
  std::string_view retryAfter{};
};

struct NextStep {
  enum class Action { Delivered, Retry, Gone, GiveUp };
  Action action = Action::Delivered;
  std::chrono::milliseconds delay{};  // before the retry
};

// attempts: how many were made, this one included; sinceFirst: from the start of the first
// attempt to now; now: the wall clock, for a Retry-After date; jitter: a draw from [0, 1).
// A 2xx answer delivers, 410 drops the message at once, anything else is retried after the
// back-off or what Retry-After asks (either kept within [baseDelay, maxDelay]), unless the retry
// would start past the window.
NextStep nextStep(const RetryPolicy& policy, AttemptResult result, unsigned attempts,
                  std::chrono::steady_clock::duration sinceFirst,
                  std::chrono::system_clock::time_point now, double jitter);

// The delay before retry n (1 for the first): half to all of baseDelay * 2^(n-1), the share set
// by jitter, and within [baseDelay, maxDelay].
std::chrono::milliseconds backoff(const RetryPolicy& policy, unsigned retry, double jitter);

// The delay a Retry-After value asks for, from now: a number of seconds or an HTTP date (a date
// past gives zero); none when the value is neither.
std::optional<std::chrono::milliseconds> retryAfterDelay(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

}  // namespace notify
