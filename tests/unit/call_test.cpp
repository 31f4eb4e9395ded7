// The call record: its JSON form, the RFC 3339 time stamps in several zones, and its texts.
#include "calls/call.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/zone_guard.hpp"

namespace {

using namespace std::chrono;

using testenv::ZoneGuard;

// 2024-05-20T13:15:26Z plus the given nanoseconds.
system_clock::time_point at(long long nanos) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1716210926) + nanoseconds(nanos)));
}

TEST(CallRecord, TimeStampsInLocalTime) {
  struct Case {
    const char* tz;
    long long nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2024-05-20T13:15:26Z"},
      {"UTC0", 120'000'000, "2024-05-20T13:15:26.12Z"},
      {"UTC0", 1, "2024-05-20T13:15:26.000000001Z"},
      {"UTC0", 999'999'999, "2024-05-20T13:15:26.999999999Z"},
      {"UTC0", -1, "2024-05-20T13:15:25.999999999Z"},
      {"IST-5:30", 500'000'000, "2024-05-20T18:45:26.5+05:30"},
      {"NST3:30", 0, "2024-05-20T09:45:26-03:30"},
      {"ABC-14", 0, "2024-05-21T03:15:26+14:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 0, "2024-05-20T09:15:26-04:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(formatRFC3339(at(c.nanos)), c.want) << c.tz << " " << c.nanos;
  }
}

// Every digit of the nanoseconds, and every count of trailing zeros, against the C library.
TEST(CallRecord, FractionsOfASecondKeepEveryDigitAndLoseTheTrailingZeros) {
  ZoneGuard zone("UTC0");
  std::vector<long> fractions = {1, 9, 10, 99, 100, 12'345'678, 100'000'000, 999'999'999};
  for (long f = 1, step = 1; f < 1'000'000'000; f *= 10, step *= 10)
    for (long d = 1; d <= 9; ++d) fractions.push_back(d * step + (d % 3) * step / 10);
  for (long f = 7; f < 1'000'000'000; f += 7'654'321) fractions.push_back(f);
  for (long f : fractions) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", f);
    std::string want = digits;
    want.erase(want.find_last_not_of('0') + 1);
    EXPECT_EQ(formatRFC3339(at(f)), "2024-05-20T13:15:26." + want + "Z") << f;
  }
}

// Local times are made from the offset kept for an hour: each must still be what the C library
// says, across changes of offset (one at half past a UTC hour) and before the epoch.
TEST(CallRecord, LocalTimesAgreeWithTheCLibraryAcrossChangesOfOffset) {
  auto reference = [](std::int64_t secs) {
    const time_t t = secs;
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt));
    const long off = lt.tm_gmtoff < 0 ? -lt.tm_gmtoff : lt.tm_gmtoff;
    if (lt.tm_gmtoff == 0) return out + "Z";
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", lt.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    return out + buf;
  };
  struct Case {
    const char* tz;
    std::int64_t change;  // seconds since the epoch; a day either side, in steps of 7 minutes
  } cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1710054000},            // spring forward, 2024-03-10
      {"EST5EDT,M3.2.0,M11.1.0", 1730613600},            // fall back, 2024-11-03
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1728142200},  // half an hour, at 15:30 UTC
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1712415600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", -1000000000},  // before the epoch
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    for (std::int64_t s = c.change - 86400; s < c.change + 86400; s += 7 * 60 + 1)
      ASSERT_EQ(formatRFC3339(system_clock::time_point(seconds(s))), reference(s))
          << c.tz << " at " << s;
  }
}

TEST(CallRecord, JsonFormInFieldOrderWithEscapesAndOptionalMembers) {
  ZoneGuard zone("UTC0");
  Call c;
  c.ID = StoredText("1b5a9383-194a-ef77-567997bea9e63f22");
  c.Extension = StoredText("10\"01<");
  c.Agent = StoredText("sales");
  c.CreatedAt = at(250'000'000);
  std::string out;
  appendCallJSON(out, c);
  EXPECT_EQ(out, R"({"call_id":"1b5a9383-194a-ef77-567997bea9e63f22","extension":"10\"01\u003c",)"
                 R"("agent":"sales","auto_answer":false,"status":"initiating",)"
                 R"("created_at":"2024-05-20T13:15:26.25Z"})");

  c.AutoAnswer = true;
  c.Status = CallStatus::Ended;
  c.PhoneChannelID = StoredText("1716210926.1");
  c.AIChannelID = StoredText("1716210926.2");
  c.BridgeID = StoredText("b-1");
  c.Error = StoredText("ARI POST /bridges: 500 \n");
  out.assign(1, '[');
  appendCallJSON(out, c);
  EXPECT_EQ(out, R"([{"call_id":"1b5a9383-194a-ef77-567997bea9e63f22","extension":"10\"01\u003c",)"
                 R"("agent":"sales","auto_answer":true,"status":"ended",)"
                 R"("phone_channel_id":"1716210926.1","ai_channel_id":"1716210926.2",)"
                 R"("bridge_id":"b-1","created_at":"2024-05-20T13:15:26.25Z",)"
                 R"("error":"ARI POST /bridges: 500 \n"})");

  // The outcome's members come last, each left out while unknown.
  c.Error = StoredText();
  c.AnsweredAt = at(1'500'000'000);
  out.clear();
  appendCallJSON(out, c);
  EXPECT_TRUE(out.ends_with(R"("created_at":"2024-05-20T13:15:26.25Z",)"
                            R"("answered_at":"2024-05-20T13:15:27.5Z"})"))
      << out;
  c.EndedAt = at(62'000'000'000);
  c.Reason = EndReason::PhoneHangup;
  c.HangupCause = 16;
  c.PhoneCause = 17;  // kept for the flow, never shown
  c.Rang = true;
  out.clear();
  appendCallJSON(out, c);
  EXPECT_TRUE(out.ends_with(R"("created_at":"2024-05-20T13:15:26.25Z",)"
                            R"("answered_at":"2024-05-20T13:15:27.5Z",)"
                            R"("ended_at":"2024-05-20T13:16:28Z","end_reason":"phone_hangup",)"
                            R"("hangup_cause":16})"))
      << out;
  c.HangupCause = 0;
  c.Reason = EndReason::MaxDuration;
  out.clear();
  appendCallJSON(out, c);
  EXPECT_TRUE(out.ends_with(R"("end_reason":"max_duration","hangup_cause":0})")) << out;

  // The transfer comes last, once one started; its channel, answer and result once known.
  c.Status = CallStatus::Transferring;
  c.Transfer.By = TransferBy::Client;
  c.Transfer.Target = StoredText("20\"01");
  c.Transfer.StartedAt = at(70'000'000'000);
  c.Transfer.HangupOnFail = true;  // kept for the flow, never shown
  out.clear();
  appendCallJSON(out, c);
  EXPECT_NE(out.find(R"("status":"transferring")"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(R"("hangup_cause":0,"transfer":{"by":"client","target":"20\"01",)"
                            R"("started_at":"2024-05-20T13:16:36Z"}})"))
      << out;
  c.Status = CallStatus::Transferred;
  c.Transfer.By = TransferBy::Agent;
  c.Transfer.ChannelID = StoredText("1716210999.7");
  c.Transfer.AnsweredAt = at(71'250'000'000);
  c.Transfer.Result = TransferResult::Answered;
  c.Reason = EndReason::TransferHangup;
  out.clear();
  appendCallJSON(out, c);
  EXPECT_NE(out.find(R"("status":"transferred")"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(R"("end_reason":"transfer_hangup","hangup_cause":0,)"
                            R"("transfer":{"by":"agent","target":"20\"01",)"
                            R"("channel_id":"1716210999.7","started_at":"2024-05-20T13:16:36Z",)"
                            R"("answered_at":"2024-05-20T13:16:37.25Z","result":"answered"}})"))
      << out;
  for (auto [result, text] : {std::pair{TransferResult::Busy, "busy"},
                              {TransferResult::NoAnswer, "no_answer"},
                              {TransferResult::Rejected, "rejected"},
                              {TransferResult::Unreachable, "unreachable"},
                              {TransferResult::Failed, "failed"}}) {
    c.Transfer.Result = result;
    out.clear();
    appendCallJSON(out, c);
    EXPECT_TRUE(out.ends_with(std::string(R"(,"result":")") + text + "\"}}")) << out;
  }
  // A call that waited in the queue: when it was queued and when it started follow its creation;
  // the key of its request is not shown.
  c.QueuedAt = at(250'000'000);
  c.StartedAt = at(3'000'000'000);
  c.IdempotencyKey = StoredText("order-17");
  c.Error = StoredText("x");
  out.clear();
  appendCallJSON(out, c);
  EXPECT_NE(
      out.find(R"("created_at":"2024-05-20T13:15:26.25Z","queued_at":"2024-05-20T13:15:26.25Z",)"
               R"("started_at":"2024-05-20T13:15:29Z","error":"x","answered_at")"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("order-17"), std::string::npos) << out;
  c.Status = CallStatus::Queued;
  c.Reason = EndReason::QueueTimeout;
  out.clear();
  appendCallJSON(out, c);
  EXPECT_NE(out.find(R"("status":"queued")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("end_reason":"queue_timeout")"), std::string::npos) << out;
}

// A record whose every text escapes to six bytes a byte, with every member present, is written
// whole: the form is made in room reserved for its longest, which this one fills the most.
TEST(CallRecord, JsonFormOfTheLongestRecordIsWhole) {
  ZoneGuard zone("UTC0");
  std::string worst;
  for (int i = 0; i < 200; ++i) worst += i % 2 ? '\x01' : '\xff';
  Call c;
  for (StoredText* t : {&c.ID, &c.Extension, &c.Agent, &c.PhoneChannelID, &c.AIChannelID,
                        &c.BridgeID, &c.Error, &c.Transfer.Target, &c.Transfer.ChannelID})
    *t = StoredText(worst);
  c.Status = CallStatus::Transferred;
  for (auto* t : {&c.CreatedAt, &c.QueuedAt, &c.StartedAt, &c.AnsweredAt, &c.EndedAt,
                  &c.Transfer.StartedAt, &c.Transfer.AnsweredAt})
    *t = at(123'456'789);
  c.Reason = EndReason::TransferFailed;
  c.HangupCause = 32767;
  c.Transfer.By = TransferBy::Client;
  c.Transfer.Result = TransferResult::Unreachable;
  std::string out = "[";
  appendCallJSON(out, c);
  std::string escaped;
  for (int i = 0; i < 200; ++i) escaped += i % 2 ? "\\u0001" : "\\ufffd";
  EXPECT_TRUE(out.starts_with(R"([{"call_id":")" + escaped + "\"")) << out.substr(0, 80);
  EXPECT_TRUE(
      out.ends_with(R"(,"answered_at":"2024-05-20T13:15:26.123456789Z","result":"unreachable"}})"))
      << out.substr(out.size() - 80);
  std::size_t texts = 0;
  for (std::size_t at = out.find(escaped); at != std::string::npos; at = out.find(escaped, at + 1))
    ++texts;
  EXPECT_EQ(texts, 9u);
}

TEST(CallRecord, EndReasonsOfUnansweredPhones) {
  struct Case {
    std::optional<int> cause;
    bool rang;
    EndReason want;
  } cases[] = {
      {17, false, EndReason::Busy},       {18, true, EndReason::NoAnswer},
      {19, true, EndReason::NoAnswer},    {19, false, EndReason::NoAnswer},
      {0, true, EndReason::NoAnswer},     {0, false, EndReason::Unreachable},
      {21, false, EndReason::Rejected},   {1, false, EndReason::Unreachable},
      {16, true, EndReason::Unreachable}, {std::nullopt, true, EndReason::Unreachable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unansweredReason(c.cause, c.rang), c.want) << c.cause.value_or(-1) << " " << c.rang;
  // Each reason's text names it back, and no text names two.
  for (std::string_view text : kEndReasons) EXPECT_EQ(endReasonText(*endReasonOf(text)), text);
  EXPECT_EQ(endReasonOf("ended"), std::nullopt);
  EXPECT_EQ(endReasonText(EndReason::None), "");
}

// A record's texts are shared by its copies and keep their bytes when the field is written anew.
TEST(CallRecord, TextsSurviveCopiesAndNewValues) {
  std::string source = "1716210926.42";
  Call a;
  a.PhoneChannelID = StoredText(source);
  source.assign("changed after storing");
  Call b = a;
  const std::string_view before = b.PhoneChannelID;
  a.PhoneChannelID = StoredText("1716210926.43");
  EXPECT_EQ(b.PhoneChannelID, "1716210926.42");
  EXPECT_EQ(before, "1716210926.42");
  EXPECT_EQ(a.PhoneChannelID, "1716210926.43");
  EXPECT_TRUE(Call{}.Error.empty());
  a.Error = StoredText("");
  EXPECT_TRUE(a.Error.empty());
  const std::string big(100'000, 'x');
  a.Error = StoredText(big);
  EXPECT_EQ(a.Error, big);
}

}  // namespace
