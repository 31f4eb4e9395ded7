#pragma once
// The service's settings, one row per environment variable: its default and what it means. The
// loader takes its defaults from this table; --help prints it, and the packaged settings file is
// written from it.
#include <array>
#include <string>
#include <string_view>

#include "config/config.hpp"

struct Setting {
  std::string_view name;          // the environment variable
  std::string_view defaultValue;  // empty: the setting is required
  std::string_view meaning;
  std::string Config::*field;

  bool required() const { return defaultValue.empty(); }
};

// In the order in which the loader reads them.
inline constexpr std::array<Setting, 10> kSettings{{
    {"ARI_HOST", "http://127.0.0.1:8088", "base URL of the PBX's REST interface (/ari is appended)",
     &Config::ARIHost},
    {"ARI_WS_HOST", "ws://127.0.0.1:8088",
     "base URL of the PBX's event WebSocket (/ari/events is appended)", &Config::ARIWSHost},
    {"ARI_USER", "", "PBX user name", &Config::ARIUser},
    {"ARI_PASS", "", "PBX password", &Config::ARIPass},
    {"ARI_APP", "dial", "the service's Stasis application", &Config::ARIApp},
    {"AI_ENDPOINT_TPL", "PJSIP/elab-endpoint/sip:{agent}@voice-agent.local;transport=tcp",
     "dial string of the AI leg; the first {agent} is replaced", &Config::AIEndpointTpl},
    {"AI_DEFAULT_AGENT", "vassist", "agent of a call that names none", &Config::AIDefaultAgent},
    {"AI_CALLER_ID", "AI Agent <900>", "caller id of both legs", &Config::AICallerID},
    {"API_TOKEN", "", "bearer token of the control API", &Config::APIToken},
    {"API_PORT", "8000", "port of the control API, on all addresses", &Config::APIPort},
}};

// The settings as a text table for a terminal: each variable with its default (or "required"),
// its meaning on the next line.
std::string settingsTable();

// The settings as a file of assignments that both systemd (EnvironmentFile=) and a POSIX shell
// read alike: a comment with each setting's meaning, then each setting with a default as a
// commented-out assignment of that default, each required one as an empty assignment.
std::string settingsEnvFile();
