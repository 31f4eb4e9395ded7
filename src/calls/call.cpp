#include "calls/call.hpp"

#include <ctime>

#include "common/json_writer.hpp"

std::string_view statusText(CallStatus s) {
  switch (s) {
    case CallStatus::Initiating:
      return "initiating";
    case CallStatus::Ringing:
      return "ringing";
    case CallStatus::Bridged:
      return "bridged";
    case CallStatus::Ended:
      return "ended";
    case CallStatus::Failed:
      return "failed";
  }
  return "";
}

namespace {

// Two digits of v (0..99).
void appendTwo(std::string& out, long v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Appends the RFC 3339 form of t, in the local time zone or in UTC; its characters need no JSON
// escaping.
void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t, bool utc = false) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  tm lt{};
  if (utc)
    gmtime_r(&secs, &lt);
  else
    localtime_r(&secs, &lt);
  const long year = lt.tm_year + 1900L;
  if (year >= 1000 && year <= 9999) {
    appendTwo(out, year / 100);
    appendTwo(out, year % 100);
    out.push_back('-');
    appendTwo(out, lt.tm_mon + 1);
    out.push_back('-');
    appendTwo(out, lt.tm_mday);
    out.push_back('T');
    appendTwo(out, lt.tm_hour);
    out.push_back(':');
    appendTwo(out, lt.tm_min);
    out.push_back(':');
    appendTwo(out, lt.tm_sec);
  } else {
    char buf[64];
    out.append(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt));
  }
  if (frac != 0) {
    // Nine digits, then the trailing zeros trimmed.
    char digits[9];
    for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    size_t n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    appendTwo(out, off / 3600 % 100);
    out.push_back(':');
    appendTwo(out, off / 60 % 60);
  }
}

// A string member whose name needs no escaping: the name is written as it stands.
void appendMember(std::string& out, std::string_view nameAndColon, std::string_view value) {
  out.append(nameAndColon);
  json::appendString(out, value);
}

}  // namespace

std::string packHeaders(const SIPHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out.append(name).append(":").append(value).append("\n");
  return out;
}

SIPHeaders unpackHeaders(std::string_view packed) {
  SIPHeaders out;
  while (!packed.empty()) {
    const std::size_t end = packed.find('\n');
    const std::string_view line = packed.substr(0, end);
    const std::size_t colon = line.find(':');
    out.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    packed.remove_prefix(end == std::string_view::npos ? packed.size() : end + 1);
  }
  return out;
}

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
  std::string out;
  appendRFC3339(out, t);
  return out;
}

std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  std::string out;
  appendRFC3339(out, t, true);
  return out;
}

void appendCallJSON(std::string& out, const Call& c) {
  appendMember(out, R"({"call_id":)", c.ID);
  appendMember(out, R"(,"extension":)", c.Extension);
  appendMember(out, R"(,"agent":)", c.Agent);
  out.append(c.AutoAnswer ? R"(,"auto_answer":true)" : R"(,"auto_answer":false)");
  // The status texts need no escaping either.
  out.append(R"(,"status":")").append(statusText(c.Status)).push_back('"');
  if (!c.PhoneChannelID.empty()) appendMember(out, R"(,"phone_channel_id":)", c.PhoneChannelID);
  if (!c.AIChannelID.empty()) appendMember(out, R"(,"ai_channel_id":)", c.AIChannelID);
  if (!c.BridgeID.empty()) appendMember(out, R"(,"bridge_id":)", c.BridgeID);
  out.append(R"(,"created_at":")");
  appendRFC3339(out, c.CreatedAt);
  out.push_back('"');
  if (!c.Error.empty()) appendMember(out, R"(,"error":)", c.Error);
  // Times, reasons and numbers that need no escaping.
  auto appendTime = [&out](std::string_view nameAndColon, std::chrono::system_clock::time_point t) {
    if (t.time_since_epoch().count() == 0) return;
    out.append(nameAndColon).push_back('"');
    appendRFC3339(out, t);
    out.push_back('"');
  };
  appendTime(R"(,"answered_at":)", c.AnsweredAt);
  appendTime(R"(,"ended_at":)", c.EndedAt);
  if (c.Reason != EndReason::None)
    out.append(R"(,"end_reason":")").append(endReasonText(c.Reason)).push_back('"');
  if (c.HangupCause != Call::kNoCause)
    out.append(R"(,"hangup_cause":)").append(std::to_string(c.HangupCause));
  out.push_back('}');
}
