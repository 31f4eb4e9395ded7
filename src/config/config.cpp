#include "config/config.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/dotenv.hpp"
#include "config/settings.hpp"

namespace {

// An unset variable and an empty one are the same: both give the default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// Reads text such as "30d", "12h" or "90m": a whole number of days, hours or minutes, at least
// one minute and at most ten years. A minute is well past the last step the flow may still take
// for a call that ended meanwhile (three PBX requests of at most 10 s), which the retention sweep
// must not pull the record from under.
bool readRetention(std::string_view text, std::chrono::minutes& out) {
  if (text.size() < 2) return false;
  long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, n);
  if (ec != std::errc() || end != text.data() + text.size() - 1 || n < 1) return false;
  const long perUnit = text.back() == 'd'   ? 24 * 60
                       : text.back() == 'h' ? 60
                       : text.back() == 'm' ? 1
                                            : 0;
  if (perUnit == 0 || n > 3660L * 24 * 60 / perUnit) return false;
  out = std::chrono::minutes(n * perUnit);
  return true;
}

// Reads text as a whole number from least to most; false when it is not one.
template <class N>
bool readCount(std::string_view text, N least, N most, N& out) {
  N n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < least || n > most) return false;
  out = n;
  return true;
}

// Reads text such as "90s", "10m" or "1h", from one second to a day.
bool readQueueTimeout(std::string_view text, std::chrono::seconds& out) {
  if (text.size() < 2) return false;
  const long perUnit = text.back() == 'h'   ? 3600
                       : text.back() == 'm' ? 60
                       : text.back() == 's' ? 1
                                            : 0;
  long n = 0;
  if (perUnit == 0 || !readCount(text.substr(0, text.size() - 1), 1L, 86400L / perUnit, n))
    return false;
  out = std::chrono::seconds(n * perUnit);
  return true;
}

// Reads "vassist=10,sales=4": agents with their limits, blanks around each part allowed, no
// agent twice.
bool readAgentLimits(std::string_view text,
                     std::vector<std::pair<std::string, std::uint32_t>>& out) {
  std::vector<std::pair<std::string, std::uint32_t>> limits;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(at, comma - at);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = trim(item.substr(0, eq));
    std::uint32_t limit = 0;
    if (name.empty() || !readCount(trim(item.substr(eq + 1)), 1u, 1'000'000u, limit)) return false;
    for (const auto& [known, n] : limits)
      if (known == name) return false;
    limits.emplace_back(name, limit);
    at = comma + 1;
  }
  out = std::move(limits);
  return true;
}

// The callbacks' key: "whsec_" and the base64 of at least 24 bytes.
bool wellFormedSecret(std::string_view secret) {
  constexpr std::string_view prefix = "whsec_";
  if (!secret.starts_with(prefix)) return false;
  auto key = base64Decode(secret.substr(prefix.size()));
  return key && key->size() >= 24;
}

// An IPv4 address in dotted form or an IPv6 address in any of its textual forms.
bool ipAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

Error checkCallbacks(const Config& c) {
  if (!c.CallbackURL.empty()) {
    const std::string_view url = c.CallbackURL;
    // An absolute URL as the notifier reads it, with a host to send to.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!(url.starts_with("http://") || url.starts_with("https://")) ||
        url.find_first_of(" \t\r\n") != std::string_view::npos || !parsed || parsed->host().empty())
      return "CALLBACK_URL must be an http:// or https:// URL";
    if (c.CallbackSecret.empty()) return "CALLBACK_SECRET must be set when CALLBACK_URL is";
  }
  // The secret itself is never part of a line.
  if (!c.CallbackSecret.empty() && !wellFormedSecret(c.CallbackSecret))
    return "CALLBACK_SECRET must be whsec_ followed by the base64 of at least 24 bytes";
  return std::nullopt;
}

namespace {

// The text of the setting name: the one given, or its default.
std::string textOf(const SettingTexts& texts, std::string_view name) {
  if (auto it = texts.find(name); it != texts.end() && !it->second.empty()) return it->second;
  for (const Setting& s : kSettings)
    if (s.name == name) return std::string(s.defaultValue);
  return {};
}

// The text settings that texts give; the others keep their defaults.
Config textSettings(const SettingTexts& texts) {
  Config c;
  for (const Setting& s : kSettings)
    if (s.field) c.*s.field = textOf(texts, s.name);
  return c;
}

}  // namespace

Result<Config> configFrom(const SettingTexts& texts) {
  Config c = textSettings(texts);
  // The others, each read by its rule, in the order their faults are reported.
  auto unless = [&](std::string_view name, auto read) {
    const std::string text = textOf(texts, name);
    return text.empty() || read(text);
  };
  if (!unless("RING_TIMEOUT", [&](auto& t) { return readCount(t, 1, 600, c.ringTimeoutSeconds); }))
    return Result<Config>::fail("RING_TIMEOUT must be an integer from 1 to 600");
  if (!unless("MAX_CALL_DURATION",
              [&](auto& t) { return readCount(t, 1, 86400, c.maxCallDurationSeconds); }))
    return Result<Config>::fail("MAX_CALL_DURATION must be an integer from 1 to 86400");
  if (Error err = checkCallbacks(c)) return Result<Config>::fail(*err);
  if (!unless("CALL_RETENTION", [&](auto& t) { return readRetention(t, c.callRetention); }))
    return Result<Config>::fail(
        "CALL_RETENTION must be a whole number of days, hours or minutes, such as 30d, 12h or "
        "90m");
  if (!c.APIAddress.empty() && !ipAddress(c.APIAddress))
    return Result<Config>::fail(
        "API_ADDRESS must be an IPv4 or IPv6 address, such as 127.0.0.1 or ::1");
  if (c.APITLSCert.empty() != c.APITLSKey.empty())
    return Result<Config>::fail("API_TLS_CERT and API_TLS_KEY must be set together");
  if (!unless("MAX_CALLS_PER_SECOND",
              [&](auto& t) { return readCount(t, 1u, 10'000u, c.maxCallsPerSecond); }))
    return Result<Config>::fail("MAX_CALLS_PER_SECOND must be an integer from 1 to 10000");
  if (!unless("MAX_ACTIVE_CALLS",
              [&](auto& t) { return readCount<std::uint64_t>(t, 1, 1'000'000, c.maxActiveCalls); }))
    return Result<Config>::fail("MAX_ACTIVE_CALLS must be an integer from 1 to 1000000");
  if (!unless("AGENT_LIMITS", [&](auto& t) { return readAgentLimits(t, c.agentLimits); }))
    return Result<Config>::fail(
        "AGENT_LIMITS must be agent=N pairs joined by commas, such as vassist=10,sales=4, each N "
        "from 1 to 1000000 and no agent twice");
  if (!unless("QUEUE_MAX",
              [&](auto& t) { return readCount<std::size_t>(t, 0, 1'000'000, c.queueMax); }))
    return Result<Config>::fail("QUEUE_MAX must be an integer from 0 to 1000000");
  if (!unless("QUEUE_TIMEOUT", [&](auto& t) { return readQueueTimeout(t, c.queueTimeout); }))
    return Result<Config>::fail(
        "QUEUE_TIMEOUT must be a whole number of seconds, minutes or hours from 1s to 24h, such "
        "as 90s, 10m or 1h");
  return {std::move(c), std::nullopt};
}

Config readConfig() {
  return textSettings(environmentTexts());
}

SettingTexts environmentTexts() {
  SettingTexts out;
  for (const Setting& s : kSettings)
    if (std::string v = env(std::string(s.name).c_str()); !v.empty()) out.emplace(s.name, v);
  return out;
}

Config loadConfig() {
  // The .env file is applied here, before the environment is read. Whatever goes wrong with it
  // is ignored: the environment alone then counts.
  dotenv::apply();
  const SettingTexts texts = environmentTexts();
  if (!texts.contains("ARI_USER") || !texts.contains("ARI_PASS"))
    logFatal("ARI_USER and ARI_PASS must be set");
  if (!texts.contains("API_TOKEN")) logFatal("API_TOKEN must be set");
  auto c = configFrom(texts);
  if (c.err) logFatal(*c.err);
  return std::move(c.value);
}
