#pragma once
// The service's settings, one row per environment variable: its default and what it means. The
// loader takes its defaults from this table; --help prints it, and the packaged settings file is
// written from it.
#include <array>
#include <string>
#include <string_view>

#include "config/config.hpp"

struct Setting {
  // Whether the service needs a value: it refuses to start without a required one; an optional
  // one without a value turns its feature off.
  enum class Need : unsigned char { Required, Defaulted, Optional };

  std::string_view name;          // the environment variable
  std::string_view defaultValue;  // empty unless Defaulted
  std::string_view meaning;
  // Where a text setting's value goes; none for a setting read into a number, a duration or a
  // list, which configFrom reads by name.
  std::string Config::*field;
  Need need = Need::Defaulted;
  // The value the package's settings file sets, where it differs from the service's default.
  std::string_view packageValue = {};

  bool required() const { return need == Need::Required; }
  bool optional() const { return need == Need::Optional; }
};

// In the order in which the loader reads them.
inline constexpr std::array<Setting, 24> kSettings{{
    {"ARI_HOST", "http://127.0.0.1:8088", "base URL of the PBX's REST interface (/ari is appended)",
     &Config::ARIHost},
    {"ARI_WS_HOST", "ws://127.0.0.1:8088",
     "base URL of the PBX's event WebSocket (/ari/events is appended)", &Config::ARIWSHost},
    {"ARI_USER", "", "PBX user name", &Config::ARIUser, Setting::Need::Required},
    {"ARI_PASS", "", "PBX password", &Config::ARIPass, Setting::Need::Required},
    {"ARI_APP", "dial", "the service's Stasis application", &Config::ARIApp},
    {"AI_ENDPOINT_TPL", "PJSIP/elab-endpoint/sip:{agent}@voice-agent.local;transport=tcp",
     "dial string of the AI leg; the first {agent} is replaced", &Config::AIEndpointTpl},
    {"AI_DEFAULT_AGENT", "vassist", "agent of a call that names none", &Config::AIDefaultAgent},
    {"AI_CALLER_ID", "AI Agent <900>",
     "caller id of the AI leg, and of the phone leg when the call gives no caller_id",
     &Config::AICallerID},
    {"API_TOKEN", "", "bearer token of the control API", &Config::APIToken,
     Setting::Need::Required},
    {"API_PORT", "8000", "port of the control API", &Config::APIPort},
    {"API_ADDRESS", "",
     "the one address the control API listens on, IPv4 or IPv6, such as 127.0.0.1 or ::1; unset: "
     "every address",
     &Config::APIAddress, Setting::Need::Optional},
    {"API_TLS_CERT", "",
     "PEM file of the control API's TLS certificate, followed by its chain; with API_TLS_KEY the "
     "API is served over TLS 1.2 or later only, and both files are read again on SIGHUP",
     &Config::APITLSCert, Setting::Need::Optional},
    {"API_TLS_KEY", "",
     "PEM file of the private key of API_TLS_CERT, readable by no other user; required with "
     "API_TLS_CERT",
     &Config::APITLSKey, Setting::Need::Optional},
    {"RING_TIMEOUT", "",
     "seconds a phone rings when the call gives none, 1 to 600; unset: the PBX's own", nullptr,
     Setting::Need::Optional},
    {"MAX_CALL_DURATION", "",
     "seconds a call may last from the answer when it gives none, 1 to 86400, and the most a call "
     "may ask for; unset: no limit",
     nullptr, Setting::Need::Optional},
    {"CALLBACK_URL", "",
     "http:// or https:// URL that gets a signed POST on every change of a call's status; unset: "
     "no callbacks",
     &Config::CallbackURL, Setting::Need::Optional},
    {"CALLBACK_SECRET", "",
     "key of the callbacks' signatures, whsec_ and the base64 of 24 or more random bytes; required "
     "with CALLBACK_URL",
     &Config::CallbackSecret, Setting::Need::Optional},
    {"STATE_DB", "",
     "path of the SQLite file that keeps the call records across restarts; unset: memory only",
     &Config::StateDB, Setting::Need::Optional, "/var/lib/callbridge/calls.db"},
    {"CALL_RETENTION", "",
     "how long the record of a call is kept after the call ended, a whole number of days, hours "
     "or minutes such as 30d, 12h or 90m; unset: for ever",
     nullptr, Setting::Need::Optional},
    {"MAX_CALLS_PER_SECOND", "",
     "phone originates a second at most, 1 to 10000; calls over the pace wait in the queue; "
     "unset: no pace",
     nullptr, Setting::Need::Optional},
    {"MAX_ACTIVE_CALLS", "",
     "calls started and not over at once, 1 to 1000000; more wait in the queue; unset: no limit",
     nullptr, Setting::Need::Optional},
    {"AGENT_LIMITS", "",
     "calls at once per agent, such as vassist=10,sales=4; more wait in the queue; an agent not "
     "named has no limit of its own",
     nullptr, Setting::Need::Optional},
    {"QUEUE_MAX", "10000",
     "calls that may wait for the limits above, 0 to 1000000; when that many wait, POST /call "
     "answers 429",
     nullptr},
    {"QUEUE_TIMEOUT", "10m",
     "how long a call may wait for the limits above, such as 90s, 10m or 1h (1s to 24h); then it "
     "fails",
     nullptr},
}};

// The settings as a text table for a terminal: each variable with its default (or "required"),
// its meaning on the next line.
std::string settingsTable();

// The settings as a file of assignments that both systemd (EnvironmentFile=) and a POSIX shell
// read alike: a comment with each setting's meaning, then each setting with a default as a
// commented-out assignment of that default, each required one as an empty assignment, and each
// one with a package value as an assignment of that value.
std::string settingsEnvFile();
