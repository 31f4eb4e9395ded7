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

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  tm lt{};
  localtime_r(&secs, &lt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out(buf, n);
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    std::string_view d(digits, 9);
    while (d.back() == '0') d.remove_suffix(1);
    out.push_back('.');
    out.append(d);
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    auto two = [&](long v) {
      out.push_back(static_cast<char>('0' + v / 10 % 10));
      out.push_back(static_cast<char>('0' + v % 10));
    };
    two(off / 3600);
    out.push_back(':');
    two(off / 60 % 60);
  }
  return out;
}

void appendCallJson(std::string& out, const Call& c) {
  out.push_back('{');
  json::appendKey(out, "call_id", true);
  json::appendString(out, c.ID);
  json::appendKey(out, "extension", false);
  json::appendString(out, c.Extension);
  json::appendKey(out, "agent", false);
  json::appendString(out, c.Agent);
  json::appendKey(out, "auto_answer", false);
  out.append(c.AutoAnswer ? "true" : "false");
  json::appendKey(out, "status", false);
  json::appendString(out, statusText(c.Status));
  auto optional = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    json::appendKey(out, key, false);
    json::appendString(out, v);
  };
  optional("phone_channel_id", c.PhoneChannelID);
  optional("ai_channel_id", c.AIChannelID);
  optional("bridge_id", c.BridgeID);
  json::appendKey(out, "created_at", false);
  json::appendString(out, formatRFC3339(c.CreatedAt));
  optional("error", c.Error);
  out.push_back('}');
}
