#pragma once
// The service's configuration, read once at start from the environment: each setting as one
// value, a text where it is one, else the number, duration or list its text gives.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

struct Config {
  std::string ARIHost;
  std::string ARIWSHost;
  std::string ARIUser;
  std::string ARIPass;
  std::string ARIApp;
  std::string AIEndpointTpl;
  std::string AIDefaultAgent;
  std::string AICallerID;
  std::string APIToken;
  std::string APIPort;
  // Empty when unset.
  std::string CallbackURL;
  std::string CallbackSecret;
  std::string StateDB;
  std::string APIAddress;
  std::string APITLSCert;
  std::string APITLSKey;

  // RING_TIMEOUT and MAX_CALL_DURATION in seconds, 0 when unset.
  int ringTimeoutSeconds = 0;
  int maxCallDurationSeconds = 0;
  // CALL_RETENTION, 0 when unset (kept for ever).
  std::chrono::minutes callRetention{0};
  // The admission's settings: 0 or none when unset (no limit).
  std::uint32_t maxCallsPerSecond = 0;
  std::uint64_t maxActiveCalls = 0;
  std::vector<std::pair<std::string, std::uint32_t>> agentLimits;
  std::size_t queueMax = 10'000;
  std::chrono::seconds queueTimeout = std::chrono::minutes(10);
};

// Applies the .env file, reads the variables with their defaults, and ends the process with a
// fatal log line when the PBX credentials or the API token are missing or a value is malformed.
Config loadConfig();

// The settings' texts by variable name, as the environment or a test gives them; a setting left
// out, or empty, takes its default.
using SettingTexts = std::map<std::string, std::string, std::less<>>;

// The variables of the settings that the environment holds now, not empty; applies no .env file.
SettingTexts environmentTexts();

// The text settings (the PBX's address and credentials, the application...) as the environment
// holds them now, with their defaults; reads no number, checks nothing and applies no .env file.
Config readConfig();

// The configuration that texts give, or the first fault of its optional settings as its fatal
// line. The required settings are not judged here.
Result<Config> configFrom(const SettingTexts& texts);

// The part of configFrom that judges CALLBACK_URL and CALLBACK_SECRET.
Error checkCallbacks(const Config& c);
