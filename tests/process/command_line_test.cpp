// The service's command line, through the built binary: --version, --help and refused arguments;
// and the settings table of docs/configuration.md against the one --help and the defaults come
// from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"

namespace {

// Holds what one run of the service binary left behind, so that each test can compare exit status,
// standard output and standard error separately. The command-line tests get it from runService,
// which starts the binary and collects both streams through readAll; the last test starts no
// process and compares the documentation page with kSettings.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Takes over fd and closes it. The loop ends at end of file, which a pipe reports only once every
// copy of its write end is closed; a read error ends it too, and what came before is returned.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs the service binary with args and an empty environment; its whole output fits in the
// pipes, so they are read after it has ended.
Outcome runService(std::vector<std::string> args) {
  int out[2], err[2];
  // Close-on-exec keeps the pipes' own descriptors out of the child; the copies made on 1 and 2 by
  // the dup2 actions don't carry the flag and stay open.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The program name goes in before any pointer is taken, since inserting moves the strings and
  // would leave earlier pointers dangling.
  args.insert(args.begin(), SERVICE_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, SERVICE_BINARY, &fa, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  // This relies on the parent's write ends being closed above: with one still open, readAll would
  // wait forever.
  o.out = readAll(out[0]);
  o.err = readAll(err[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // An exit with 2 gives 2, while death by signal 11 gives 139, as a shell reports it.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return o;
}

TEST(CommandLine, VersionNamesTheProjectVersionAndTheRevisionIfAny) {
  Outcome o = runService({"--version"});
  EXPECT_EQ(o.status, 0);
  const std::regex want("callbridge " CB_PROJECT_VERSION
                        R"(( \(revision [0-9a-f]{7,}(-dirty)?\))?\n)");
  EXPECT_TRUE(std::regex_match(o.out, want)) << o.out;
  EXPECT_EQ(o.err, "");
}

TEST(CommandLine, HelpPrintsTheSettingsTableWithoutNeedingAnySetting) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Outcome o = runService({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(settingsTable()), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.starts_with("Usage: callbridge [--help | --version]\n")) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLine, AnyOtherArgumentIsRefusedWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "callbridge: unknown argument '--bogus' (see callbridge --help)\n"},
      {{"serve"}, "callbridge: unknown argument 'serve' (see callbridge --help)\n"},
      {{""}, "callbridge: unknown argument '' (see callbridge --help)\n"},
      {{"--version", "--help"},
       "callbridge: unexpected argument '--help' (see callbridge --help)\n"},
      {{"--help", "x"}, "callbridge: unexpected argument 'x' (see callbridge --help)\n"},
  };
  // With two arguments the message names the second, even when both are valid alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Outcome o = runService(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(CommandLine, SettingsTableMatchesTheConfigurationPage) {
  std::ifstream in(CB_SOURCE_DIR "/docs/configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md not found";
  // The rows of the table that follows the header "| variable | default | meaning |", without
  // the backticks that only format them.
  std::vector<std::string> rows;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "| variable | default | meaning |") {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The first line not starting with a bar ends the table, so later tables aren't read.
    if (!line.starts_with("|")) break;
    if (line.starts_with("|---")) continue;
    std::erase(line, '`');
    rows.push_back(line);
  }
  std::vector<std::string> want;
  for (const Setting& s : kSettings) {
    std::ostringstream row;
    row << "| " << s.name << " | "
        << (s.required()   ? "required"
            : s.optional() ? "optional"
                           : s.defaultValue)
        << " | " << s.meaning << " |";
    want.push_back(row.str());
  }
  // Compares order as well as text, so a moved, missing or extra row fails.
  EXPECT_EQ(rows, want);
}

}  // namespace
