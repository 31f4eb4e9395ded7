/*
 * Holds the idempotency keys in a hash map, with a second index that orders the answered ones by
 * time. A key is in byTime_ exactly while it is in keys_ and no longer in flight, so expiry need
 * look only at the front of the index. claim takes a key; answered or released then ends its
 * in-flight state, which has no time limit of its own.
 */
#include "calls/idempotency.hpp"

bool IdempotencyKeys::wellFormed(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

IdempotencyKeys::Outcome IdempotencyKeys::claim(std::string_view key, std::string_view fingerprint,
                                                Clock::time_point now) {
  auto it = keys_.find(key);
  // A key whose time ran out and that no sweep dropped yet is as good as gone.
  if (it != keys_.end() && !it->second.inFlight && it->second.at + kKeep <= now) {
    // Answered Monday 10:00, a key replays until Tuesday 09:59; from 10:00 on it is claimed as
    // new.
    drop(it);
    it = keys_.end();
  }
  if (it == keys_.end()) {
    keys_.emplace(std::string(key), Entry{std::string(fingerprint), true, {}, {}});
    return {Claim::New, {}};
  }
  const Entry& e = it->second;
  // Compared before the in-flight check, so another body is told so even while the first request
  // is still being answered.
  if (e.fingerprint != fingerprint) return {Claim::OtherRequest, {}};
  if (e.inFlight) return {Claim::InFlight, {}};
  return {Claim::Replay, e.answer};
}

void IdempotencyKeys::answered(std::string_view key, Answer answer, Clock::time_point at) {
  auto it = keys_.find(key);
  // A key forgotten meanwhile stays gone, and a second answer does not replace the first.
  if (it == keys_.end() || !it->second.inFlight) return;
  it->second.inFlight = false;
  it->second.answer = std::move(answer);
  it->second.at = at;
  byTime_.emplace(at, it->first);
}

void IdempotencyKeys::released(std::string_view key) {
  auto it = keys_.find(key);
  if (it != keys_.end() && it->second.inFlight) keys_.erase(it);
}

void IdempotencyKeys::restore(std::string_view key, std::string_view fingerprint, Answer answer,
                              Clock::time_point at) {
  auto it = keys_.find(key);
  if (it != keys_.end()) drop(it);
  it =
      keys_.emplace(std::string(key), Entry{std::string(fingerprint), false, std::move(answer), at})
          .first;
  byTime_.emplace(at, it->first);
}

void IdempotencyKeys::forget(std::string_view key) {
  auto it = keys_.find(key);
  if (it != keys_.end()) drop(it);
}

void IdempotencyKeys::drop(Keys::iterator it) {
  if (!it->second.inFlight) {
    // Several keys may share one answer time, so the right entry is found by name. One left behind
    // would later make expire() erase a newer claim of the same key.
    auto [from, to] = byTime_.equal_range(it->second.at);
    for (auto t = from; t != to; ++t)
      if (t->second == it->first) {
        byTime_.erase(t);
        break;
      }
  }
  keys_.erase(it);
}

std::size_t IdempotencyKeys::expire(Clock::time_point now) {
  std::size_t n = 0;
  while (!byTime_.empty() && byTime_.begin()->first + kKeep <= now) {
    // The map goes first: the name passed to it lives in the index entry erased next.
    keys_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
    ++n;
  }
  return n;
}

std::optional<IdempotencyKeys::Clock::time_point> IdempotencyKeys::nextExpiry() const {
  if (byTime_.empty()) return std::nullopt;
  return byTime_.begin()->first + kKeep;
}
