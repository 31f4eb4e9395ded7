/*
 * Turns the process's arguments into one of three actions, then either prints something and yields
 * an exit status or lets the caller go on to serve. handleArguments drops the program's name and
 * hands the rest to parseArguments, which prints nothing itself: a refusal comes back as text in
 * the result, and handleArguments puts it on standard error.
 */
#include "cli/command_line.hpp"

#include <cstdio>

#include "common/text.hpp"
#include "config/settings.hpp"

namespace cli {

Result<Action> parseArguments(std::span<const char* const> args) {
  if (args.empty()) return {Action::serve, {}};
  const std::string_view first = args[0];
  Action action;
  if (first == "--help" || first == "-h") {
    action = Action::help;
  } else if (first == "--version") {
    action = Action::version;
  } else {
    return Result<Action>::fail(cat("unknown argument '", first, "'"));
  }
  // Checked after the first argument, so an unknown first one is reported before a surplus second:
  // "--bad x" names --bad, "--help x" names x.
  if (args.size() > 1)
    return Result<Action>::fail(cat("unexpected argument '", std::string_view(args[1]), "'"));
  return {action, {}};
}

std::string helpText() {
  return cat(R"(Usage: callbridge [--help | --version]
Places calls from a PBX to phone extensions and joins each answered call to an AI voice agent,
as clients of its HTTP/JSON control API ask. Without an argument the service starts; --version
prints its version and --help this text.

The settings come from environment variables, read once at start; an empty variable counts as
unset. A .env file in the working directory may set them too, but never overrides a variable
that the environment already holds, even an empty one. HTTP_PROXY, HTTPS_PROXY and NO_PROXY
(or their lower-case forms) apply to both PBX connections.

Settings:
)",
             settingsTable(), R"(
Exit status:
1 when a required setting is missing or the control API cannot listen, 2 for a bad command
line. Otherwise the service runs until it is ended from outside.
)");
}

std::optional<int> handleArguments(int argc, const char* const* argv, std::string_view version) {
  // With argc 0 there is no program name to drop, and subspan(1) of an empty span would be
  // undefined.
  const auto args = std::span(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0);
  auto parsed = parseArguments(args);
  if (parsed.err) {
    std::fprintf(stderr, "callbridge: %s (see callbridge --help)\n", parsed.err->c_str());
    return 2;
  }
  switch (parsed.value) {
    case Action::serve:
      return std::nullopt;
    case Action::help:
      std::fputs(helpText().c_str(), stdout);
      return 0;
    case Action::version:
      // Written by length, since a string_view need not end in a NUL.
      std::fwrite(version.data(), 1, version.size(), stdout);
      std::fputc('\n', stdout);
      return 0;
  }
  return std::nullopt;
}

}  // namespace cli
