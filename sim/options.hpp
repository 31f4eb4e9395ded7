#pragma once
// The simulator's command line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "sim/rules.hpp"

namespace sim {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8088;  // 0: any free port (the log names it)
  std::string user = "asterisk";
  std::string password = "secret";
  std::vector<Rule> rules;  // the rules given, in order
  std::string agentPattern = "elab-endpoint/*";
  std::optional<Millis> agentHangup;
  Millis ringTimeout = std::chrono::seconds(30);
  Millis idleTimeout = std::chrono::seconds(15);
  // How long each REST request takes to be answered; the event socket is not delayed.
  Millis latency{0};
  bool atOnce = false;
  // As atOnce, and the events of an answer or a refusal are written on the event socket before
  // the originate's reply.
  bool eventsFirst = false;
  bool ifFree = false;
  bool quiet = false;  // log only the start and why it could not start
  int threads = 1;
  // Why the address taken from the service's configuration cannot be served, when it cannot.
  std::optional<std::string> unservable;
};

struct Command {
  Options options;
  bool help = false;
};

// The environment variable that holds the password (a command line is visible to every user).
inline constexpr const char* kPasswordVariable = "PBXSIM_PASS";

// Reads the arguments (without the program name). serviceConfig is asked only for
// --service-env; password is the value of kPasswordVariable when it is set and not empty.
Result<Command> parseCommandLine(const std::vector<std::string>& args,
                                 const std::function<Config()>& serviceConfig,
                                 std::optional<std::string> password);

// The rules the phones follow: the given ones first, then the agent's, then the built-in ones.
std::vector<Rule> phoneRules(const Options& options);

std::string usageText();

}  // namespace sim
