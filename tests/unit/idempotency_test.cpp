// The idempotency keys of POST /call: their form, and what a repeated request gets.
#include "calls/idempotency.hpp"

#include <gtest/gtest.h>

#include <string>

namespace idempotency_tests {

using namespace std::chrono;
using Claim = IdempotencyKeys::Claim;

// The tests pass every time in explicitly, counted from this fixed point, so a 24-hour lifetime is
// checked without waiting or reading a clock.
const IdempotencyKeys::Clock::time_point kT0{hours(500'000)};

// The lengths 255 and 256 stand on either side of the upper limit, and the empty key marks the
// lower one.
TEST(IdempotencyKeys, WellFormedKeys) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"a", true},
      {"order-17:retry_2.x", true},
      {std::string(255, 'k'), true},
      {"", false},
      {std::string(256, 'k'), false},
      {"with space", false},
      {"slash/", false},
      {"ümlaut", false},
      {"tab\t", false},
      {"comma,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IdempotencyKeys::wellFormed(c.key), c.ok) << c.key;
}

IdempotencyKeys::Answer answer(const char* id) {
  return {202, StoredText(id), std::string(R"({"call_id":")") + id + R"(","status":"queued"})"};
}

TEST(IdempotencyKeys, RepeatsGetTheFirstAnswerUntilTheKeyExpires) {
  IdempotencyKeys keys;
  EXPECT_EQ(keys.claim("k", "body-1", kT0).claim, Claim::New);
  // While the first is answered.
  EXPECT_EQ(keys.claim("k", "body-1", kT0).claim, Claim::InFlight);
  // The body is compared even before an answer exists, so a key in flight already refuses a
  // different request.
  EXPECT_EQ(keys.claim("k", "body-2", kT0).claim, Claim::OtherRequest);
  keys.answered("k", answer("c1"), kT0);

  auto again = keys.claim("k", "body-1", kT0 + hours(23));
  ASSERT_EQ(again.claim, Claim::Replay);
  EXPECT_EQ(again.answer.status, 202u);
  EXPECT_EQ(again.answer.callID.view(), "c1");
  EXPECT_EQ(again.answer.body, R"({"call_id":"c1","status":"queued"})");
  EXPECT_EQ(keys.claim("k", "body-2", kT0 + hours(23)).claim, Claim::OtherRequest);
  // Another key is another request.
  EXPECT_EQ(keys.claim("k2", "body-1", kT0).claim, Claim::New);

  // After 24 hours the key is new again, swept or not.
  EXPECT_EQ(keys.nextExpiry(), kT0 + hours(24));
  // Nothing has called expire() yet, so claim() must judge the age itself, and exactly 24 hours
  // already counts as expired.
  EXPECT_EQ(keys.claim("k", "body-2", kT0 + hours(24)).claim, Claim::New);
  keys.answered("k", answer("c2"), kT0 + hours(24));
  // The second answer came at hour 24, so it lasts until hour 48. The key "k2" was claimed but
  // never answered and does not add to either count.
  EXPECT_EQ(keys.expire(kT0 + hours(47)), 0u);
  EXPECT_EQ(keys.expire(kT0 + hours(48)), 1u);
  EXPECT_EQ(keys.claim("k", "body-1", kT0 + hours(48)).claim, Claim::New);
}

TEST(IdempotencyKeys, ARefusedRequestFreesItsKeyAndARemovedRecordTakesItsKey) {
  IdempotencyKeys keys;
  ASSERT_EQ(keys.claim("k", "body-1", kT0).claim, Claim::New);
  keys.released("k");
  // The retry may send another body now: nothing was made of the first.
  EXPECT_EQ(keys.claim("k", "body-2", kT0).claim, Claim::New);
  keys.answered("k", answer("c1"), kT0);
  // Released only while in flight.
  keys.released("k");
  EXPECT_EQ(keys.claim("k", "body-2", kT0).claim, Claim::Replay);

  // Unlike released(), forget() drops a key that already has its answer, and its expiry goes with
  // it.
  keys.forget("k");
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_EQ(keys.nextExpiry(), std::nullopt);
  EXPECT_EQ(keys.claim("k", "body-1", kT0).claim, Claim::New);
}

TEST(IdempotencyKeys, RestoredKeysReplayAndExpireFromTheirFirstAnswer) {
  IdempotencyKeys keys;
  keys.restore("k", "body-1", answer("c1"), kT0 - hours(20));
  keys.restore("old", "body-1", answer("c0"), kT0 - hours(30));
  EXPECT_EQ(keys.claim("k", "body-1", kT0).claim, Claim::Replay);
  EXPECT_EQ(keys.claim("old", "body-1", kT0).claim, Claim::New);
  // The answer is dated 20 hours before kT0, so its 24 hours end at kT0 + 4h. The key "old" was
  // claimed afresh above and is in flight, so only "k" is counted.
  EXPECT_EQ(keys.expire(kT0 + hours(4)), 1u);
  EXPECT_EQ(keys.claim("k", "body-1", kT0 + hours(4)).claim, Claim::New);
}

}  // namespace idempotency_tests
