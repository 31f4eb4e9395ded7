// pbxsim: the PBX simulator's entry point. Reads the command line, starts the simulator and
// serves until the process is ended from outside.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "sim/options.hpp"
#include "sim/simulator.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The service's configuration as the service reads it: the .env file first, then the
  // environment with the service's defaults.
  auto serviceConfig = [] {
    dotenv::apply();
    return readConfig();
  };
  const char* password = std::getenv(sim::kPasswordVariable);
  auto cmd = sim::parseCommandLine(
      args, serviceConfig,
      password && *password ? std::optional<std::string>(password) : std::nullopt);
  if (cmd.err) {
    std::fprintf(stderr, "pbxsim: %s (see pbxsim --help)\n", cmd.err->c_str());
    return 2;
  }
  if (cmd.value.help) {
    std::fputs(sim::usageText().c_str(), stdout);
    return 0;
  }
  const sim::Options& o = cmd.value.options;
  if (o.unservable) {
    logLine(cat("[sim] not started: ", *o.unservable));
    return o.ifFree ? 3 : 2;
  }

  sim::Simulator simulator(o);
  if (const auto& failure = simulator.listenFailure()) {
    logLine(cat("[sim] not started: ", failure->second));
    using F = sim::Listener::Failure;
    const bool pbxMayBeThere = failure->first == F::elsewhere || failure->first == F::taken;
    return o.ifFree && pbxMayBeThere ? 3 : 1;
  }
  logLine(cat("[sim] listening on ", simulator.address()));
  std::string rules;
  for (const auto& r : simulator.rules().rules()) rules += cat(rules.empty() ? "" : ", ", r.text);
  logLine(cat("[sim] user ", o.pbx.user, "; phone rules: ", rules));
  // The simulator runs on threads of its own; this one only waits for the end of the process.
  for (;;) pause();
}
