/*
 * Runs a program as a child process and lets a test wait for its log lines or its exit. A reader
 * thread splits the child's standard error into lines_ under mu_ and wakes the waiters through
 * cv_. The exit status is kept by reap() without that lock, so waiting for exit, killing and
 * destroying belong to one thread. The functions at the end start a simulator, learn its port from
 * its log and point a service at it.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "support/test_env.hpp"

namespace testenv {

ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& env,
                               const std::string& cwd, const std::vector<std::string>& args) {
  int fds[2];
  // With close-on-exec the child keeps only the copy that dup2 puts on descriptor 2. A stray write
  // end in any process would keep the reader from seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    startError_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // This is the child's whole environment; nothing is inherited from the test, not even PATH.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn returns the error number, so the message below is made from rc and not from errno.
  int rc = ::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    startError_ = std::string("posix_spawn: ") + std::strerror(rc);
    ::close(fds[0]);
    return;
  }
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !status_) {
    kill();
    reap(true);
  }
  // The pipe closes with the process, which ends the reader.
  if (reader_.joinable()) reader_.join();
}

void ServiceProcess::readLoop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    partial.append(buf, static_cast<size_t>(r));
    std::lock_guard lock(mu_);
    // Takes out complete lines and keeps the rest for the next read: "ab\ncd" stores "ab" and
    // leaves "cd".
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      lines_.push_back(partial.substr(0, nl));
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::vector<std::string> ServiceProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// seen lasts across wake-ups, so pred gets a line once per call, but a new call starts again from
// the first line. pred runs with mu_ held and must not call lines(). The end of the output ends
// the wait early.
bool ServiceProcess::waitForLine(const std::function<bool(std::string_view)>& pred,
                                 std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  bool found = false;
  cv_.wait_for(lock, deadline, [&] {
    for (; seen < lines_.size() && !found; ++seen) found = pred(lines_[seen]);
    return found || eof_;
  });
  return found;
}

// Each poll hands pred the lines from the first one again, so a pred that counts matches would
// count them twice. True may also mean that the process exited without a match.
bool ServiceProcess::waitForLineOrExit(const std::function<bool(std::string_view)>& pred,
                                       std::chrono::milliseconds deadline) {
  // The end of standard error alone is no proof of exit, so the exit is polled as well.
  return waitFor(
      [&] {
        if (reap(false)) return true;
        auto ls = lines();
        for (const auto& l : ls) {
          if (pred(l)) return true;
        }
        return false;
      },
      deadline);
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  // One end point serves both waits, so draining the output cannot stretch the deadline.
  auto end = std::chrono::steady_clock::now() + deadline;
  if (!waitFor([&] { return reap(false); }, deadline)) return std::nullopt;
  // Let the reader take the last of the output, so lines() is complete afterwards.
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, end, [&] { return eof_; });
  return status_;
}

void ServiceProcess::kill() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent after
  // that.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

bool ServiceProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r;
  do {
    // With WNOHANG a running child gives 0, which is reported below as not yet ended.
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // The shell's convention: exit code 3 stays 3, and death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

std::string_view logMessage(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS " is 20 characters.
  if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
      line[16] == ':' && line[19] == ' ') {
    return line.substr(20);
  }
  return line;
}

namespace {
// Given to the simulator and to the service alike, so that the service's login matches.
constexpr std::string_view kSimulatorPassword = "sim pw";
}

SimulatorProcess startSimulator(const std::string& binary, const std::vector<std::string>& args) {
  SimulatorProcess sim;
  sim.proc = std::make_unique<ServiceProcess>(
      binary, std::vector<std::string>{"PBXSIM_PASS=" + std::string(kSimulatorPassword)}, "/tmp",
      args);
  EXPECT_EQ(sim.proc->startError(), "");
  std::string port;  // the matched text itself: a match would point into a line gone by then
  const bool listening = sim.proc->waitForLine([&](std::string_view l) {
    static const std::regex re(R"(\[sim\] listening on 127\.0\.0\.1:(\d+))");
    // The match refers into the string it searched, so the line is copied into one that outlives
    // it.
    const std::string m(logMessage(l));
    std::smatch found;
    if (!std::regex_match(m, found, re)) return false;
    port = found[1].str();
    return true;
  });
  EXPECT_TRUE(listening);
  if (listening) sim.port = static_cast<uint16_t>(std::stoi(port));
  return sim;
}

std::unique_ptr<ServiceProcess> startServiceOnSimulator(const std::string& binary, uint16_t pbxPort,
                                                        uint16_t apiPort,
                                                        const std::string& apiToken,
                                                        const std::vector<std::string>& extraEnv) {
  const std::string pbx = "127.0.0.1:" + std::to_string(pbxPort);
  std::vector<std::string> env{
      "ARI_HOST=http://" + pbx, "ARI_WS_HOST=ws://" + pbx,
      "ARI_USER=asterisk",      "ARI_PASS=" + std::string(kSimulatorPassword),
      "API_TOKEN=" + apiToken,  "API_PORT=" + std::to_string(apiPort)};
  // An entry for a variable set above is added beside it and does not replace it.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return std::make_unique<ServiceProcess>(binary, env, "/tmp");
}

// Counts from the start of the log, so n is the total since the process started: after one
// reconnection, wait for 2.
bool waitConnected(ServiceProcess& service, int n, std::chrono::milliseconds deadline) {
  int seen = 0;
  return service.waitForLine(
      [&](std::string_view l) { return logMessage(l) == "[ws] connected" && ++seen == n; },
      deadline);
}

}  // namespace testenv
