#include "calls/call.hpp"

#include <cstring>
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
    case CallStatus::Transferring:
      return "transferring";
    case CallStatus::Transferred:
      return "transferred";
    case CallStatus::Queued:
      return "queued";
  }
  return "";
}

std::string_view transferByText(TransferBy by) {
  switch (by) {
    case TransferBy::None:
      break;
    case TransferBy::Agent:
      return "agent";
    case TransferBy::Client:
      return "client";
  }
  return "";
}

std::string_view transferResultText(TransferResult r) {
  switch (r) {
    case TransferResult::None:
      break;
    case TransferResult::Answered:
      return "answered";
    case TransferResult::Busy:
      return "busy";
    case TransferResult::NoAnswer:
      return "no_answer";
    case TransferResult::Rejected:
      return "rejected";
    case TransferResult::Unreachable:
      return "unreachable";
    case TransferResult::Failed:
      return "failed";
  }
  return "";
}

namespace {

// Two digits of v (0..99) at p; returns the end.
char* putTwo(char* p, long v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Appends "YYYY-MM-DDTHH:MM:SS" of lt.
char* putDateTime(char* p, const tm& lt) {
  const long year = lt.tm_year + 1900L;
  if (year < 1000 || year > 9999) return p + std::strftime(p, 64, "%Y-%m-%dT%H:%M:%S", &lt);
  p = putTwo(p, year / 100);
  p = putTwo(p, year % 100);
  *p++ = '-';
  p = putTwo(p, lt.tm_mon + 1);
  *p++ = '-';
  p = putTwo(p, lt.tm_mday);
  *p++ = 'T';
  p = putTwo(p, lt.tm_hour);
  *p++ = ':';
  p = putTwo(p, lt.tm_min);
  *p++ = ':';
  return putTwo(p, lt.tm_sec);
}

// Appends the offset: "Z", or "+hh:mm" / "-hh:mm".
char* putOffset(char* p, long off) {
  if (off == 0) {
    *p++ = 'Z';
    return p;
  }
  *p++ = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  p = putTwo(p, off / 3600 % 100);
  *p++ = ':';
  return putTwo(p, off / 60 % 60);
}

// The local hour of the last local time made on this thread: its text up to the minutes and its
// offset, so that a list of records, whose times mostly share their hours, does not ask the C
// library (its lock, its zone rules) for each of its times. Kept only while the zone the C
// library has set stays the one it was taken from: setting another (TZ and tzset, as tests do)
// changes its names.
struct LocalHour {
  time_t from = 1, to = 0;  // the seconds since the epoch of the hour; none at first
  char head[16] = {};       // "YYYY-MM-DDTHH:"
  long offset = 0;
  const char* names[2] = {nullptr, nullptr};
  long zone = 0;

  bool holds(time_t secs) const {
    return secs >= from && secs < to && names[0] == tzname[0] && names[1] == tzname[1] &&
           zone == timezone;
  }
};
thread_local LocalHour localHour;

// Appends the local date and time of secs, without fraction or offset, and sets off to its
// offset; keeps its hour when it can.
char* putLocal(char* p, time_t secs, long& off) {
  LocalHour& h = localHour;
  if (h.holds(secs)) {
    off = h.offset;
    const long r = static_cast<long>(secs - h.from);
    std::memcpy(p, h.head, 14);
    p = putTwo(p + 14, r / 60);
    *p++ = ':';
    return putTwo(p, r % 60);
  }
  tm lt{};
  localtime_r(&secs, &lt);
  off = lt.tm_gmtoff;
  char* end = putDateTime(p, lt);
  // The hour is kept when its year takes four digits and its first and last second have the
  // offset of secs: a zone changes its offset at most once an hour.
  const long year = lt.tm_year + 1900L;
  if (year < 1000 || year > 9999 || lt.tm_sec > 59) return end;
  const time_t from = secs - (lt.tm_min * 60 + lt.tm_sec), last = from + 3599;
  tm edge{};
  localtime_r(&from, &edge);
  if (edge.tm_gmtoff != off) return end;
  localtime_r(&last, &edge);
  if (edge.tm_gmtoff != off) return end;
  h.from = from;
  h.to = from + 3600;
  h.offset = off;
  std::memcpy(h.head, p, 14);
  h.names[0] = tzname[0];
  h.names[1] = tzname[1];
  h.zone = timezone;
  return end;
}

// Appends the RFC 3339 form of t, in the local time zone or in UTC; its characters need no JSON
// escaping. Made in a buffer and appended at once: a list of records writes several a record.
void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t, bool utc = false) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  char buf[96];
  char* p = buf;
  long off = 0;
  if (utc) {
    tm lt{};
    gmtime_r(&secs, &lt);
    p = putDateTime(p, lt);
  } else {
    p = putLocal(p, secs, off);
  }
  if (frac != 0) {
    // Nine digits, then the trailing zeros trimmed.
    *p++ = '.';
    for (int i = 8; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
    p += 9;
    while (p[-1] == '0') --p;
  }
  p = putOffset(p, off);
  out.append(buf, static_cast<std::size_t>(p - buf));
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
  // Times, reasons and numbers that need no escaping.
  auto appendTime = [&out](std::string_view nameAndColon, std::chrono::system_clock::time_point t) {
    if (t.time_since_epoch().count() == 0) return;
    out.append(nameAndColon).push_back('"');
    appendRFC3339(out, t);
    out.push_back('"');
  };
  appendTime(R"(,"queued_at":)", c.QueuedAt);
  appendTime(R"(,"started_at":)", c.StartedAt);
  if (!c.Error.empty()) appendMember(out, R"(,"error":)", c.Error);
  appendTime(R"(,"answered_at":)", c.AnsweredAt);
  appendTime(R"(,"ended_at":)", c.EndedAt);
  if (c.Reason != EndReason::None)
    out.append(R"(,"end_reason":")").append(endReasonText(c.Reason)).push_back('"');
  if (c.HangupCause != Call::kNoCause)
    out.append(R"(,"hangup_cause":)").append(std::to_string(c.HangupCause));
  if (const CallTransfer& t = c.Transfer; t.By != TransferBy::None) {
    out.append(R"(,"transfer":{"by":")").append(transferByText(t.By)).push_back('"');
    appendMember(out, R"(,"target":)", t.Target);
    if (!t.ChannelID.empty()) appendMember(out, R"(,"channel_id":)", t.ChannelID);
    appendTime(R"(,"started_at":)", t.StartedAt);
    appendTime(R"(,"answered_at":)", t.AnsweredAt);
    if (t.Result != TransferResult::None)
      out.append(R"(,"result":")").append(transferResultText(t.Result)).push_back('"');
    out.push_back('}');
  }
  out.push_back('}');
}

void finish(Call& c, CallStatus to, EndReason why, std::int16_t cause,
            std::chrono::system_clock::time_point now) {
  if (!over(c.Status)) {
    c.EndedAt = now;
    c.Reason = why;
    c.HangupCause = cause;
  }
  c.Status = to;
}
