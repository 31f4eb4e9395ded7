// The .env file as the service binary reads it from its working directory.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace {

// The service binary started in a directory with a .env file and only the given environment.
class DotenvProcess : public testenv::InTempDir {
 protected:
  struct Outcome {
    std::vector<std::string> messages;
    std::optional<int> exitStatus;  // nothing: still running after the listening line
  };

  Outcome run(const std::vector<std::string>& env) {
    testenv::ServiceProcess p(SERVICE_BINARY, env, dir_.string());
    EXPECT_GT(p.pid(), 0) << p.startError();
    auto listening = [](std::string_view line) {
      return testenv::logMessage(line).starts_with("[api] listening on ");
    };
    // A service that starts keeps running; one that stops on its configuration exits.
    EXPECT_TRUE(p.waitForLineOrExit(listening));
    Outcome o;
    if (!p.waitForLine(listening, std::chrono::milliseconds(0))) o.exitStatus = p.waitForExit();
    for (const auto& l : p.lines()) o.messages.emplace_back(testenv::logMessage(l));
    return o;  // the destructor ends a process that still runs
  }

  static void expectNoSecret(const Outcome& o) {
    for (const auto& m : o.messages) EXPECT_EQ(m.find(kSecret), std::string::npos) << m;
  }

  static constexpr const char* kSecret = "tok-from-the-file";
};

TEST_F(DotenvProcess, EmptyEnvironmentVariableHidesTheFilesValue) {
  writeEnvFile(std::string("API_TOKEN=") + kSecret + "\nAPI_PORT=0\n");
  auto o = run({"ARI_USER=u", "ARI_PASS=p", "API_TOKEN="});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.messages, std::vector<std::string>{"API_TOKEN must be set"});
  expectNoSecret(o);
}

TEST_F(DotenvProcess, RequiredValuesOnlyInTheFileLetTheServiceStart) {
  writeEnvFile(std::string("export ARI_USER=u\r\nARI_PASS: 'p$W'\r\nAPI_TOKEN=\"") + kSecret +
               "\" # the token\r\nAPI_PORT=0\r\n");
  auto o = run({});
  ASSERT_FALSE(o.messages.empty());
  EXPECT_EQ(o.messages.front(), "[api] listening on :0");
  expectNoSecret(o);
}

TEST_F(DotenvProcess, FaultyFileIsIgnoredAsAWhole) {
  writeEnvFile(std::string("API_TOKEN=") + kSecret + "\nAPI_PORT=1\nnot an assignment\n");
  auto o = run({"ARI_USER=u", "ARI_PASS=p", "API_PORT=0"});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.messages, std::vector<std::string>{"API_TOKEN must be set"});
  expectNoSecret(o);
}

TEST_F(DotenvProcess, FileWithByteOrderMarkIsIgnored) {
  writeEnvFile(std::string("\xEF\xBB\xBF"
                           "ARI_USER=u\nARI_PASS=p\nAPI_TOKEN=") +
               kSecret + "\n");
  auto o = run({"API_PORT=0"});
  EXPECT_EQ(o.exitStatus, 1);
  EXPECT_EQ(o.messages, std::vector<std::string>{"ARI_USER and ARI_PASS must be set"});
  expectNoSecret(o);
}

}  // namespace
