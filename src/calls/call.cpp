#include "calls/call.hpp"

#include <array>
#include <cassert>
#include <charconv>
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

std::optional<LegRole> roleOf(const Call& c, std::string_view channel) {
  if (channel.empty()) return std::nullopt;
  for (LegRole role : kLegRoles)
    if (legOf(c, role).view() == channel) return role;
  return std::nullopt;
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

// "00" to "99", so that two digits are one copy rather than a division each.
constexpr auto kPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Two digits of v (0..99) at p; returns the end.
char* putTwo(char* p, long v) {
  std::memcpy(p, &kPairs[2 * static_cast<std::size_t>(v)], 2);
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

// "000" to "999", each with the count of its trailing zeros, so that nine digits are three
// copies and their trailing zeros one look-up.
struct Triple {
  char digits[3];
  std::uint8_t zeros;
};
constexpr auto kTriples = [] {
  std::array<Triple, 1000> triples{};
  for (int i = 0; i < 1000; ++i) {
    Triple& t = triples[static_cast<std::size_t>(i)];
    t.digits[0] = static_cast<char>('0' + i / 100);
    t.digits[1] = static_cast<char>('0' + i / 10 % 10);
    t.digits[2] = static_cast<char>('0' + i % 10);
    t.zeros = i == 0 ? 3 : i % 100 == 0 ? 2 : i % 10 == 0 ? 1 : 0;
  }
  return triples;
}();

// Writes '.' and the nanoseconds frac (1 to 999,999,999) as nine digits without their trailing
// zeros.
char* putFraction(char* p, long frac) {
  *p++ = '.';
  const auto high = static_cast<std::size_t>(frac / 1'000'000),
             mid = static_cast<std::size_t>(frac / 1'000 % 1'000),
             low = static_cast<std::size_t>(frac % 1'000);
  std::memcpy(p, kTriples[high].digits, 3);
  std::memcpy(p + 3, kTriples[mid].digits, 3);
  std::memcpy(p + 6, kTriples[low].digits, 3);
  if (low != 0) return p + 9 - kTriples[low].zeros;
  if (mid != 0) return p + 6 - kTriples[mid].zeros;
  return p + 3 - kTriples[high].zeros;
}

// The most that putRFC3339 writes: a year of more than four digits goes through strftime.
constexpr std::size_t kTimeRoom = 96;

// Writes the RFC 3339 form of t at p, in the local time zone or in UTC, and returns its end; its
// characters need no JSON escaping. A list of records writes several a record.
char* putRFC3339(char* p, std::chrono::system_clock::time_point t, bool utc = false) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  long off = 0;
  if (utc) {
    tm lt{};
    gmtime_r(&secs, &lt);
    p = putDateTime(p, lt);
  } else {
    p = putLocal(p, secs, off);
  }
  if (frac != 0) p = putFraction(p, frac);
  return putOffset(p, off);
}

void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t, bool utc = false) {
  char buf[kTimeRoom];
  out.append(buf, static_cast<std::size_t>(putRFC3339(buf, t, utc) - buf));
}

// Writes a record's JSON form into room reserved for its longest form.
struct Writer {
  char* p;

  // Text that needs no escaping, copied as it stands; an empty stored text has no bytes at all.
  void put(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // A name and colon, or another fixed text.
  template <std::size_t N>
  void put(const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  // A text as a JSON string; most need no escape and are copied between the quotes at once.
  void string(const StoredText& t) {
    if (!t.jsonPlain()) {
      std::string escaped;
      json::appendString(escaped, t.view());
      put(escaped);
      return;
    }
    *p++ = '"';
    put(t.view());
    *p++ = '"';
  }
  void time(std::chrono::system_clock::time_point t) {
    *p++ = '"';
    p = putRFC3339(p, t);
    *p++ = '"';
  }
  // A text that needs no escaping (a status, a reason) as a JSON string.
  void quoted(std::string_view s) {
    *p++ = '"';
    put(s);
    *p++ = '"';
  }
  // The members left out while empty or unknown: the name (with its comma and colon), then the
  // value.
  template <std::size_t N>
  void optional(const char (&name)[N], const StoredText& t) {
    if (t.empty()) return;
    put(name);
    string(t);
  }
  template <std::size_t N>
  void optional(const char (&name)[N], std::chrono::system_clock::time_point t) {
    if (t.time_since_epoch().count() == 0) return;
    put(name);
    time(t);
  }
};

// Room for a text in its JSON form: quotes, and six bytes (\u00xx, \ufffd) for each byte that
// may need escaping.
std::size_t room(const StoredText& t) {
  return t.jsonPlain() ? t.size() + 2 : 6 * t.size() + 2;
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

std::size_t callJSONRoom(const Call& c) {
  // Room for the names, the fixed texts and the numbers, and for the times (seven at most).
  constexpr std::size_t kFixed = 640 + 7 * (kTimeRoom + 2);
  const CallTransfer& t = c.Transfer;
  return kFixed + room(c.ID) + room(c.Extension) + room(c.Agent) + room(c.PhoneChannelID) +
         room(c.AIChannelID) + room(c.BridgeID) + room(c.Error) + room(t.Target) +
         room(t.ChannelID);
}

void prefetchRecord(const Call& c) {
  const char* p = reinterpret_cast<const char*>(&c);
  for (std::size_t at = 0; at < sizeof(Call); at += 64) __builtin_prefetch(p + at);
}

void prefetchTexts(const Call& c) {
  for (const StoredText* t :
       {&c.ID, &c.Extension, &c.Agent, &c.PhoneChannelID, &c.AIChannelID, &c.BridgeID, &c.Error})
    t->prefetch();
}

void appendCallJSON(std::string& out, const Call& c) {
  // The longest form is reserved first and written through one pointer, which spares each member
  // its own check of the string's capacity; what is left over is cut off at the end.
  const std::size_t most = callJSONRoom(c);
  const std::size_t at = out.size();
  out.resize(at + most);
  const auto used = static_cast<std::size_t>(putCallJSON(out.data() + at, c) - (out.data() + at));
  assert(used <= most);
  out.resize(at + used);
}

char* putCallJSON(char* p, const Call& c) {
  const CallTransfer& t = c.Transfer;
  Writer w{p};
  w.put(R"({"call_id":)");
  w.string(c.ID);
  w.put(R"(,"extension":)");
  w.string(c.Extension);
  w.put(R"(,"agent":)");
  w.string(c.Agent);
  if (c.AutoAnswer)
    w.put(R"(,"auto_answer":true)");
  else
    w.put(R"(,"auto_answer":false)");
  // The status, reason and result texts need no escaping either.
  w.put(R"(,"status":)");
  w.quoted(statusText(c.Status));
  w.optional(R"(,"phone_channel_id":)", c.PhoneChannelID);
  w.optional(R"(,"ai_channel_id":)", c.AIChannelID);
  w.optional(R"(,"bridge_id":)", c.BridgeID);
  w.put(R"(,"created_at":)");
  w.time(c.CreatedAt);
  w.optional(R"(,"queued_at":)", c.QueuedAt);
  w.optional(R"(,"started_at":)", c.StartedAt);
  w.optional(R"(,"error":)", c.Error);
  w.optional(R"(,"answered_at":)", c.AnsweredAt);
  w.optional(R"(,"ended_at":)", c.EndedAt);
  if (c.Reason != EndReason::None) {
    w.put(R"(,"end_reason":)");
    w.quoted(endReasonText(c.Reason));
  }
  if (c.HangupCause != Call::kNoCause) {
    w.put(R"(,"hangup_cause":)");
    w.p = std::to_chars(w.p, w.p + 8, c.HangupCause).ptr;
  }
  if (t.By != TransferBy::None) {
    w.put(R"(,"transfer":{"by":)");
    w.quoted(transferByText(t.By));
    w.put(R"(,"target":)");
    w.string(t.Target);
    w.optional(R"(,"channel_id":)", t.ChannelID);
    w.optional(R"(,"started_at":)", t.StartedAt);
    w.optional(R"(,"answered_at":)", t.AnsweredAt);
    if (t.Result != TransferResult::None) {
      w.put(R"(,"result":)");
      w.quoted(transferResultText(t.Result));
    }
    *w.p++ = '}';
  }
  *w.p++ = '}';
  return w.p;
}

std::string idAndStatusJSON(std::string_view id, std::string_view status) {
  std::string out = "{";
  json::appendKey(out, "call_id", true);
  json::appendString(out, id);
  json::appendKey(out, "status", false);
  json::appendString(out, status);
  out.push_back('}');
  return out;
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
