#pragma once
// The service's command line: no argument starts the service; --version and --help print and
// end the process; anything else is refused.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace cli {

enum class Action { serve, help, version };

// The action that the arguments (without the program's name) ask for, or the error text for
// arguments that ask for none.
Result<Action> parseArguments(std::span<const char* const> args);

// What --help prints: usage, the settings table and the exit statuses.
std::string helpText();

// Carries out the command line: prints the help or the version text on standard output, or an
// error on standard error. The exit status when the process is to end now (0 after printing,
// 2 after an error); nothing when it is to serve.
std::optional<int> handleArguments(int argc, const char* const* argv, std::string_view version);

}  // namespace cli
