// Start-up time: from starting the service to its first 200 on GET /health, several times.
//
//   startup_probe RUNS PORT BINARY [CPU]
//
// The service gets this process's environment (which must set API_PORT=PORT); its standard
// error goes to /dev/null. Each run polls the port as fast as connect answers, then sends the
// request; the service is killed by its pid after each run. Given CPU, the service runs on that
// core alone. Prints each run, the median and the service's minor page faults up to that answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// One GET /health on a fresh connection: true when it is answered 200.
bool healthOK(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char req[] = "GET /health HTTP/1.1\r\nHost: probe\r\n\r\n";
    if (::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ok = n >= 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The minor page faults of a process so far (on these virtual machines a fault costs tens of
// microseconds, so their count explains most of a start-up's time and does not vary with load).
long minorFaults(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');
  if (!p || n == 0) return -1;
  long value = -1;
  // After the command: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt.
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %ld", &value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_probe RUNS PORT BINARY [CPU]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  char* const args[] = {argv[3], nullptr};
  // The child inherits the affinity it is spawned with: this process's, or the given core's.
  cpu_set_t own, child;
  sched_getaffinity(0, sizeof own, &own);
  child = own;
  if (argc > 4) {
    CPU_ZERO(&child);
    CPU_SET(std::atoi(argv[4]), &child);
  }

  std::vector<double> ms;
  std::vector<long> faults;
  for (int i = 0; i < runs; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    sched_setaffinity(0, sizeof child, &child);
    const auto start = std::chrono::steady_clock::now();
    int rc = ::posix_spawn(&pid, argv[3], &fa, nullptr, args, environ);
    sched_setaffinity(0, sizeof own, &own);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(rc));
      return 1;
    }
    bool up = false;
    while (!up && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      up = healthOK(port);
      if (!up && ::waitpid(pid, nullptr, WNOHANG) == pid) break;  // it ended: nothing to wait for
    }
    const auto took = std::chrono::steady_clock::now() - start;
    faults.push_back(minorFaults(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!up) {
      std::fprintf(stderr, "startup_probe: run %d: no 200 on /health\n", i + 1);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("runs:");
  for (double v : ms) std::printf(" %.2f", v);
  std::sort(faults.begin(), faults.end());
  std::printf("\nmedian_ms %.2f min_ms %.2f median_faults %ld\n", sorted[sorted.size() / 2],
              sorted.front(), faults[faults.size() / 2]);
}
