#pragma once
// The service's configuration: strings read once at start from the environment, and what the
// loader read out of those that hold numbers.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::string RingTimeout;
  std::string MaxCallDuration;
  std::string CallbackURL;
  std::string CallbackSecret;
  std::string StateDB;
  std::string CallRetention;
  std::string APIAddress;
  std::string APITLSCert;
  std::string APITLSKey;
  std::string MaxCallsPerSecond;
  std::string MaxActiveCalls;
  std::string AgentLimits;
  std::string QueueMax;
  std::string QueueTimeout;

  // RingTimeout and MaxCallDuration as numbers of seconds, 0 when unset; set by loadConfig.
  int ringTimeoutSeconds = 0;
  int maxCallDurationSeconds = 0;
  // CallRetention as a duration, 0 when unset (kept for ever); set by loadConfig.
  std::chrono::minutes callRetention{0};
  // The admission's settings, read by loadConfig: 0 or none when unset (no limit).
  std::uint32_t maxCallsPerSecond = 0;
  std::uint64_t maxActiveCalls = 0;
  std::vector<std::pair<std::string, std::uint32_t>> agentLimits;
  std::size_t queueMax = 10'000;
  std::chrono::seconds queueTimeout = std::chrono::minutes(10);
};

// Applies the .env file, reads the variables with their defaults, and ends the process with a
// fatal log line when the PBX credentials or the API token are missing or a value is malformed.
Config loadConfig();

// The variables as the environment holds them now, with their defaults; checks nothing and
// applies no .env file.
Config readConfig();

// The first fault of c's optional settings, as its fatal line, or none; fills in the numbers.
Error checkConfig(Config& c);

// The part of checkConfig that judges CALLBACK_URL and CALLBACK_SECRET.
Error checkCallbacks(const Config& c);
