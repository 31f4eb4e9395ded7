/*
 * Turns the outcome of one attempt into the next step: nextStep settles the final statuses first,
 * then takes its delay from backoff, lets a readable Retry-After replace it, and checks the result
 * against the window.
 */
#include "notify/retry.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

namespace notify {
namespace {

using std::chrono::milliseconds;

// The time an HTTP date names: the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT") or either
// obsolete one ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), all in GMT.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    tm t{};
    const char* end = strptime(s.c_str(), format, &t);
    // strptime is content with a matching start, so text left over after the format has to be
    // refused here.
    if (!end || *end != '\0') continue;
    const time_t secs = timegm(&t);
    if (secs == static_cast<time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

}  // namespace

milliseconds backoff(const RetryPolicy& policy, unsigned retry, double jitter) {
  // Doubling past the cap changes nothing; the shift stays small enough never to overflow.
  const unsigned shift = std::min(retry == 0 ? 0u : retry - 1, 30u);
  const milliseconds nominal =
      std::min(policy.maxDelay, policy.baseDelay * (milliseconds::rep{1} << shift));
  const auto share = std::clamp(jitter, 0.0, 1.0);
  // With the default policy, retry 4 has a nominal 8 s, and a jitter of 0.5 makes that 6 s.
  const milliseconds delay{
      static_cast<milliseconds::rep>(static_cast<double>(nominal.count()) * (0.5 + 0.5 * share))};
  // Half of the first delay would fall below baseDelay, so the first retry waits exactly baseDelay
  // whatever the jitter. The inner max keeps the bounds in order, as std::clamp requires, when
  // maxDelay is the smaller.
  return std::clamp(delay, policy.baseDelay, std::max(policy.baseDelay, policy.maxDelay));
}

std::optional<milliseconds> retryAfterDelay(std::string_view value,
                                            std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    long long secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // More seconds than fit are more than any cap.
    if (ec == std::errc::result_out_of_range) return milliseconds::max();
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    // Compared before the conversion, whose multiplication by 1000 could overflow.
    if (secs > milliseconds::max().count() / 1000) return milliseconds::max();
    return std::chrono::seconds(secs);
  }
  const auto date = parseHTTPDate(value);
  if (!date) return std::nullopt;
  if (*date <= now) return milliseconds(0);
  // Rounded up so that the retry never comes before the named time.
  return std::chrono::ceil<milliseconds>(*date - now);
}

NextStep nextStep(const RetryPolicy& policy, AttemptResult result, unsigned attempts,
                  std::chrono::steady_clock::duration sinceFirst,
                  std::chrono::system_clock::time_point now, double jitter) {
  using Action = NextStep::Action;
  if (result.status >= 200 && result.status < 300) return {Action::Delivered, {}};
  if (result.status == 410) return {Action::Gone, {}};
  milliseconds delay = backoff(policy, attempts, jitter);
  // A zero or past date thus still waits baseDelay, and milliseconds::max() shrinks to the cap
  // before it is added to sinceFirst.
  if (auto asked = retryAfterDelay(result.retryAfter, now))
    delay = std::clamp(*asked, policy.baseDelay, std::max(policy.baseDelay, policy.maxDelay));
  if (sinceFirst + delay > policy.window) return {Action::GiveUp, {}};
  return {Action::Retry, delay};
}

}  // namespace notify
