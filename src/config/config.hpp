#pragma once
// The service's configuration: ten strings read once at start from the environment.
#include <string>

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
};

// Applies the .env file, reads the ten variables with their defaults, and ends the process with
// a fatal log line when the PBX credentials or the API token are missing.
Config loadConfig();

// The ten variables as the environment holds them now, with their defaults; checks nothing and
// applies no .env file.
Config readConfig();
