#include "common/log.hpp"
#include "config/config.hpp"

int main() {
  Config cfg = loadConfig();
  logLine("[api] listening on :" + cfg.APIPort);
  return 0;
}
