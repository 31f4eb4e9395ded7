#pragma once
// A child process for process tests: started with exactly the environment and working directory
// given, its standard error captured line by line. The destructor kills it by its pid if it still
// runs, and reaps it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testenv {

class ServiceProcess {
 public:
  // env holds "NAME=value" entries and is the child's whole environment; args follow the
  // program's path in its argument list. Standard input and output are /dev/null. When the start
  // fails, pid() is -1 and startError() says why.
  ServiceProcess(const std::string& binary, const std::vector<std::string>& env,
                 const std::string& cwd, const std::vector<std::string>& args = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& startError() const { return startError_; }

  // The complete lines of standard error so far, without their line feeds.
  std::vector<std::string> lines() const;

  // Waits until a line satisfies pred; false when the deadline passes or standard error closes
  // (the process ended) first.
  bool waitForLine(const std::function<bool(std::string_view)>& pred,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Waits until either a line satisfies pred or the process has ended; false at the deadline.
  bool waitForLineOrExit(const std::function<bool(std::string_view)>& pred,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The exit status once the process has ended (128 + the signal number when a signal ended
  // it), or nothing when it still runs at the deadline.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Sends SIGKILL to the process if it still runs.
  void kill();

 private:
  bool reap(bool block);
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::string startError_;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
};

// The PBX simulator as a process, with the user asterisk and the password "sim pw", listening
// where its --listen says (127.0.0.1:0 takes any free port), and the port it names in its log (0
// when it names none).
struct SimulatorProcess {
  std::unique_ptr<ServiceProcess> proc;
  uint16_t port = 0;
};
SimulatorProcess startSimulator(const std::string& binary, const std::vector<std::string>& args);
// The simulator's credentials as the Authorization line of a request to its REST interface.
inline const std::string kSimulatorAuth = "Authorization: Basic YXN0ZXJpc2s6c2ltIHB3\r\n";

// The service as a process, in /tmp, with the simulator at 127.0.0.1:pbxPort as its PBX (REST
// and event stream, with the simulator's credentials) and its control API on apiPort with the
// bearer token apiToken; extraEnv ("NAME=value" entries) joins its environment.
std::unique_ptr<ServiceProcess> startServiceOnSimulator(
    const std::string& binary, uint16_t pbxPort, uint16_t apiPort, const std::string& apiToken,
    const std::vector<std::string>& extraEnv = {});
// Waits until the service has logged its n-th "[ws] connected".
bool waitConnected(ServiceProcess& service, int n = 1,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The message of a process log line: the text after its "YYYY/MM/DD HH:MM:SS " prefix (the
// whole line when it has no such prefix).
std::string_view logMessage(std::string_view line);

}  // namespace testenv
