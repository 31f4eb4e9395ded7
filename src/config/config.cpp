#include "config/config.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "config/dotenv.hpp"
#include "config/settings.hpp"

namespace {

// An unset variable and an empty one are the same: both give the default.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

Config readConfig() {
  Config c;
  for (const Setting& s : kSettings)
    c.*s.field = env(std::string(s.name).c_str(), std::string(s.defaultValue).c_str());
  return c;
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
