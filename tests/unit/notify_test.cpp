// The status callbacks without sockets: the signature, the message body, the retry schedule as
// a table with time as a parameter, and the per-call queue with its bounds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/metrics.hpp"
#include "notify/message.hpp"
#include "notify/notifier.hpp"
#include "notify/outbox.hpp"
#include "notify/retry.hpp"
#include "support/metrics_samples.hpp"
#include "support/zone_guard.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using notify::NextStep;
using Action = NextStep::Action;

using testenv::ZoneGuard;

CallChange change(std::string_view id, CallStatus status) {
  CallChange c;
  c.record.ID = StoredText(id);
  c.record.Extension = StoredText("1001");
  c.record.Agent = StoredText("sales");
  c.record.Status = status;
  c.statusChanged = true;
  return c;
}

// The message of that change, as the notifier queues it.
notify::Message message(std::string_view id, CallStatus status) {
  return {"msg_" + std::string(id), change(id, status), {}};
}

std::string scrape() {
  metrics::Exposition out;
  metrics::writeAll(out, {});
  return out.take();
}

TEST(CallbackSignature, MatchesTheKnownVector) {
  auto key = notify::signingKey("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 24u);
  EXPECT_EQ(notify::signature(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                              R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
  // Any other id, time or body gives another signature.
  EXPECT_NE(notify::signature(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265331,
                              R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
  EXPECT_FALSE(notify::signingKey("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"));
  EXPECT_FALSE(notify::signingKey("whsec_not base64"));
}

TEST(CallbackMessage, IdentifiersAreFreshEachTime) {
  const std::string a = notify::newMessageID(), b = notify::newMessageID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_TRUE(a.starts_with("msg_"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos) << a;
}

// The body of each status, compact, with the time of the change in UTC whatever the zone (the
// record's own time stays in local time), and the record as the API shows it.
TEST(CallbackMessage, BodyOfEachStatus) {
  ZoneGuard zone("IST-5:30");
  const auto created = system_clock::time_point(seconds(1716210926));
  const auto at = created + 1500ms;
  const std::string record =
      R"("data":{"call_id":"c-1","extension":"1001","agent":"sales","auto_answer":true,"status":")";
  const struct {
    CallStatus status;
    const char* text;
  } cases[] = {{CallStatus::Initiating, "initiating"},
               {CallStatus::Ringing, "ringing"},
               {CallStatus::Bridged, "bridged"},
               {CallStatus::Ended, "ended"},
               {CallStatus::Failed, "failed"}};
  for (const auto& c : cases) {
    CallChange ch = change("c-1", c.status);
    ch.record.AutoAnswer = true;
    ch.record.CreatedAt = created;
    ch.at = at;
    EXPECT_EQ(notify::messageBody(ch), std::string(R"({"type":"call.)") + c.text +
                                           R"(","timestamp":"2024-05-20T13:15:27.5Z",)" + record +
                                           c.text +
                                           R"(","created_at":"2024-05-20T18:45:26+05:30"}})");
  }
  CallChange failed = change("c-2", CallStatus::Failed);
  failed.record.Error = StoredText("originate: <\"busy\">");
  failed.at = system_clock::time_point(seconds(1716210926) + nanoseconds(1));
  EXPECT_EQ(notify::messageBody(failed),
            R"({"type":"call.failed","timestamp":"2024-05-20T13:15:26.000000001Z",)"
            R"("data":{"call_id":"c-2","extension":"1001","agent":"sales","auto_answer":false,)"
            R"("status":"failed","created_at":"1970-01-01T05:30:00+05:30",)"
            R"("error":"originate: \u003c\"busy\"\u003e"}})");
}

TEST(CallbackRetry, BackOffDoublesFromTheBaseToTheCapWithJitter) {
  const notify::RetryPolicy p;
  const struct {
    unsigned retry;
    double jitter;
    milliseconds want;
  } cases[] = {
      {1, 0.0, 1s},    {1, 1.0, 1s},    {2, 0.0, 1s},    {2, 1.0, 2s},
      {3, 0.0, 2s},    {3, 0.5, 3s},    {3, 1.0, 4s},    {9, 1.0, 256s},
      {10, 0.0, 150s}, {10, 1.0, 300s}, {40, 1.0, 300s}, {1000, 0.25, 187500ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notify::backoff(p, c.retry, c.jitter), c.want) << c.retry << " " << c.jitter;
  // The base is a parameter.
  const notify::RetryPolicy quick{.baseDelay = 20ms, .maxDelay = 100ms};
  EXPECT_EQ(notify::backoff(quick, 1, 1.0), 20ms);
  EXPECT_EQ(notify::backoff(quick, 3, 1.0), 80ms);
  EXPECT_EQ(notify::backoff(quick, 4, 1.0), 100ms);
}

TEST(CallbackRetry, RetryAfterInSecondsOrAnHTTPDate) {
  // 1994-11-06T08:49:37Z, 30 seconds ahead.
  const auto now = system_clock::time_point(seconds(784111777 - 30));
  const struct {
    const char* value;
    std::optional<milliseconds> want;
  } cases[] = {
      {"120", 120s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30s},
      {"Sun Nov  6 08:49:37 1994", 30s},
      {"Sun, 06 Nov 1994 08:48:37 GMT", 0s},  // a date past
      {"99999999999999999999999", milliseconds::max()},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::retryAfterDelay(c.value, now), c.want) << c.value;
}

// The decision after each attempt: time since the first attempt and the wall clock are given,
// so the one-hour window is tested at its edge without waiting.
TEST(CallbackRetry, WhatFollowsAnAttempt) {
  const notify::RetryPolicy p;
  const auto now = system_clock::time_point(seconds(784111777 - 90));
  const struct {
    unsigned status;
    const char* retryAfter;
    unsigned attempts;
    seconds sinceFirst;
    Action action;
    milliseconds delay;
  } cases[] = {
      {200, "", 1, 0s, Action::Delivered, 0ms},
      {204, "120", 1, 0s, Action::Delivered, 0ms},
      {299, "", 5, 7200s, Action::Delivered, 0ms},
      {410, "120", 1, 0s, Action::Gone, 0ms},
      {500, "", 1, 0s, Action::Retry, 1s},
      {0, "", 2, 1s, Action::Retry, 2s},    // no answer: time-out, refused, reset, TLS
      {301, "", 3, 3s, Action::Retry, 4s},  // redirects are not followed
      {199, "", 1, 0s, Action::Retry, 1s},
      {404, "", 4, 7s, Action::Retry, 8s},
      {503, "120", 1, 0s, Action::Retry, 120s},
      {429, "3600", 1, 0s, Action::Retry, 300s},  // within the cap
      {503, "0", 1, 0s, Action::Retry, 1s},       // never sooner than the base
      {503, "Sun, 06 Nov 1994 08:49:37 GMT", 1, 0s, Action::Retry, 90s},
      {503, "Sun, 06 Nov 1994 08:00:00 GMT", 1, 0s, Action::Retry, 1s},
      {503, "later", 2, 1s, Action::Retry, 2s},   // unreadable: the back-off
      {500, "", 12, 3300s, Action::Retry, 300s},  // the last retry starts at the hour
      {500, "", 12, 3301s, Action::GiveUp, 0ms},
      {503, "120", 2, 3500s, Action::GiveUp, 0ms},  // not sooner than asked, so not at all
      {503, "60", 2, 3500s, Action::Retry, 60s},
  };
  for (const auto& c : cases) {
    const auto step =
        notify::nextStep(p, {c.status, c.retryAfter}, c.attempts, c.sinceFirst, now, 1.0);
    EXPECT_EQ(step.action, c.action) << c.status << " " << c.retryAfter << " " << c.attempts;
    if (c.action == Action::Retry) {
      EXPECT_EQ(step.delay, c.delay) << c.status << " " << c.retryAfter << " " << c.attempts;
    }
  }
}

// A call's messages go out one at a time, in order; other calls' go out meanwhile.
TEST(CallbackOutbox, OneMessageOfACallAtATimeInOrder) {
  notify::Outbox box(100, 64);
  ASSERT_TRUE(box.push(message("a", CallStatus::Initiating)));
  ASSERT_TRUE(box.push(message("a", CallStatus::Ringing)));
  ASSERT_TRUE(box.push(message("b", CallStatus::Initiating)));
  ASSERT_TRUE(box.push(message("a", CallStatus::Ended)));
  auto first = box.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->change.record.ID, "a");
  EXPECT_EQ(first->change.record.Status, CallStatus::Initiating);
  auto second = box.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->change.record.ID, "b");
  EXPECT_FALSE(box.take()) << "a's next message went out before its first was finished";
  box.finish("a");
  auto third = box.take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->change.record.ID, "a");
  EXPECT_EQ(third->change.record.Status, CallStatus::Ringing);
  box.finish("b");
  EXPECT_FALSE(box.take());
  box.finish("a");
  auto last = box.take();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->change.record.Status, CallStatus::Ended);
  EXPECT_EQ(box.held(), 1u);
  box.finish("a");
  EXPECT_EQ(box.held(), 0u);
  EXPECT_EQ(box.sending(), 0u);
  EXPECT_FALSE(box.take());
  // A call whose messages are all finished starts afresh.
  ASSERT_TRUE(box.push(message("a", CallStatus::Failed)));
  EXPECT_TRUE(box.take());
}

TEST(CallbackOutbox, AtMostSixtyFourOutAtOnce) {
  const std::size_t most = notify::Notifier::Options{}.maxSending;
  ASSERT_EQ(most, 64u);
  notify::Outbox box(1000, most);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(box.push(message(std::to_string(i), CallStatus::Initiating)));
  std::vector<std::string> out;
  while (auto m = box.take()) out.emplace_back(m->change.record.ID.view());
  ASSERT_EQ(out.size(), most);
  EXPECT_EQ(out.front(), "0");
  EXPECT_EQ(out.back(), "63");
  box.finish("5");
  auto next = box.take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->change.record.ID, "64");  // the calls go in the order they became ready
  EXPECT_FALSE(box.take());
  EXPECT_EQ(box.sending(), most);
  EXPECT_EQ(box.held(), 99u);
}

// Past 100,000 held messages a new one is dropped and counted, and the caller goes on; a
// finished message makes room again.
TEST(CallbackOutbox, HoldsAtMostAHundredThousand) {
  const std::size_t most = notify::Notifier::Options{}.maxQueued;
  ASSERT_EQ(most, 100'000u);
  notify::Outbox box(most, 64);
  for (std::size_t i = 0; i < most; ++i)
    ASSERT_TRUE(box.push(message(std::to_string(i % 1000), CallStatus::Ringing))) << i;
  EXPECT_FALSE(box.push(message("new", CallStatus::Initiating)));
  EXPECT_EQ(box.held(), most);
  auto m = box.take();
  ASSERT_TRUE(m);
  box.finish(m->change.record.ID.view());
  EXPECT_TRUE(box.push(message("new", CallStatus::Initiating)));
  EXPECT_FALSE(box.push(message("newer", CallStatus::Initiating)));
}

// The notifier counts what it drops and queues only changes of status. Its io_context never
// runs here, so nothing is sent.
TEST(CallbackNotifier, DropsAndCountsPastItsBound) {
  boost::asio::io_context ioc;
  notify::Notifier::Options options;
  options.maxQueued = 3;
  notify::Notifier n(ioc.get_executor(), boost::urls::url("http://127.0.0.1:9/hook"),
                     std::string(24, 'k'), options);
  const auto before = testenv::parseSamples(scrape());
  CallChange quiet = change("a", CallStatus::Ringing);
  quiet.statusChanged = false;
  n.callChanged(quiet);
  EXPECT_EQ(n.queued(), 0u);
  for (int i = 0; i < 5; ++i) n.callChanged(change(std::to_string(i), CallStatus::Initiating));
  EXPECT_EQ(n.queued(), 3u);
  const auto after = testenv::parseSamples(scrape());
  EXPECT_EQ(testenv::delta(before, after, R"(callbridge_callbacks_total{outcome="dropped"})"), 2);
  EXPECT_EQ(testenv::delta(before, after, "callbridge_callback_queue"), 3);
}

}  // namespace
