#pragma once
// The simulator's command line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "sim/fake_pbx.hpp"
#include "sim/rules.hpp"

namespace sim {

struct Options {
  // The fake PBX that serves: where it listens (port 0: any free port, the log names it), the
  // credentials, its idle time-out, how long each REST request takes to be answered (the event
  // socket is not delayed), whether the events of an answer or a refusal are written on the event
  // socket before the originate's reply, its threads. A simulator keeps no record of requests.
  FakePbx::Options pbx{.password = "secret", .port = 8088, .record = false};
  std::vector<Rule> rules;  // the rules given, in order
  std::string agentPattern = "elab-endpoint/*";
  std::optional<Millis> agentHangup;
  // The agent transfers itself, blind, this long after answering, to this extension.
  std::optional<std::pair<Millis, std::string>> agentTransfer;
  Millis ringTimeout = std::chrono::seconds(30);
  // Phones answer or refuse without delay; pbx.eventsFirst implies it.
  bool atOnce = false;
  bool ifFree = false;
  bool quiet = false;  // log only the start and why it could not start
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
