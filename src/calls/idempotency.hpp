#pragma once
// The keys that clients give their POST /call with: a retried request with the same key and the
// same body gets the first one's answer instead of a second call. Each key belongs to the record
// of the call its first request made, and goes with it, or after kKeep. Pure and without I/O:
// time is a parameter. Not thread-safe: its owner guards it with its lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "calls/stored_text.hpp"

class IdempotencyKeys {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr auto kKeep = std::chrono::hours(24);

  // 1 to 255 of ASCII letters, digits and '_' '-' '.' ':'.
  static bool wellFormed(std::string_view key);

  // What the first request was answered.
  struct Answer {
    unsigned status = 0;
    StoredText callID;
    std::string body;
  };
  enum class Claim : std::uint8_t {
    New,           // the key is this request's now: answer it, then answered() or released()
    Replay,        // the same request was answered before: give its answer again
    OtherRequest,  // the key was used with another body
    InFlight,      // the first request with the key is still being answered
  };
  struct Outcome {
    Claim claim;
    Answer answer;  // of a Replay
  };

  // fingerprint tells request bodies apart (a digest of the body).
  Outcome claim(std::string_view key, std::string_view fingerprint, Clock::time_point now);
  // The request that claimed key was answered with a call: the answer is kept until kKeep after
  // at.
  void answered(std::string_view key, Answer answer, Clock::time_point at);
  // The request that claimed key made nothing: the key is free for a retry.
  void released(std::string_view key);
  // A key read back with its call's record, answered at `at`.
  void restore(std::string_view key, std::string_view fingerprint, Answer answer,
               Clock::time_point at);
  // The key's record was removed: the key goes with it.
  void forget(std::string_view key);
  // Drops the answered keys older than kKeep by now; how many.
  std::size_t expire(Clock::time_point now);
  // When expire() next has something to do.
  std::optional<Clock::time_point> nextExpiry() const;

  std::size_t size() const { return keys_.size(); }

 private:
  struct Entry {
    std::string fingerprint;
    bool inFlight = true;
    Answer answer;
    Clock::time_point at{};
  };
  // Searched with the request's key as it stands.
  using Keys = std::unordered_map<std::string, Entry, StoredText::Hash, StoredText::Equal>;
  void drop(Keys::iterator it);

  Keys keys_;
  // The answered keys by the time of their answer.
  std::multimap<Clock::time_point, std::string> byTime_;
};
