#include "config/config.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "config/dotenv.hpp"

namespace {

// An unset variable and an empty one are the same: both give the default.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

Config readConfig() {
  return Config{
      .ARIHost = env("ARI_HOST", "http://127.0.0.1:8088"),
      .ARIWSHost = env("ARI_WS_HOST", "ws://127.0.0.1:8088"),
      .ARIUser = env("ARI_USER"),
      .ARIPass = env("ARI_PASS"),
      .ARIApp = env("ARI_APP", "dial"),
      .AIEndpointTpl =
          env("AI_ENDPOINT_TPL", "PJSIP/elab-endpoint/sip:{agent}@voice-agent.local;transport=tcp"),
      .AIDefaultAgent = env("AI_DEFAULT_AGENT", "vassist"),
      .AICallerID = env("AI_CALLER_ID", "AI Agent <900>"),
      .APIToken = env("API_TOKEN"),
      .APIPort = env("API_PORT", "8000"),
  };
}

Config loadConfig() {
  // The .env file is applied here, before the environment is read. Whatever goes wrong with it
  // is ignored: the environment alone then counts.
  dotenv::apply();
  Config c = readConfig();
  if (c.ARIUser.empty() || c.ARIPass.empty()) logFatal("ARI_USER and ARI_PASS must be set");
  if (c.APIToken.empty()) logFatal("API_TOKEN must be set");
  return c;
}
