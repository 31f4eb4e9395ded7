// The service under systemd's notification protocol, with a datagram socket of the test's own as
// NOTIFY_SOCKET: READY=1 once the API listens, watchdog pings at the pace asked, STOPPING=1 on
// SIGTERM.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using testenv::logMessage;
using testenv::ServiceProcess;

// A datagram socket bound to a path in a directory of its own, as systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "notify-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    path = (dir_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }

  // The next datagram, or empty when none comes within the deadline.
  std::string next(std::chrono::milliseconds deadline = 10s) {
    timeval tv{static_cast<time_t>(deadline.count() / 1000),
               static_cast<suseconds_t>(deadline.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  std::string path;
  bool bound = false;

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
};

std::vector<std::string> baseEnv(uint16_t port) {
  return {"ARI_USER=ari-user-x",
          "ARI_PASS=ari-pass-x",
          std::string("API_TOKEN=") + testenv::kToken,
          "API_PORT=" + std::to_string(port),
          "ARI_HOST=http://127.0.0.1:9",
          "ARI_WS_HOST=ws://127.0.0.1:9"};
}

TEST(SystemdNotify, ReadyAfterListeningWatchdogAtItsPaceStoppingOnSIGTERM) {
  NotifySocket sock;
  ASSERT_TRUE(sock.bound);
  const uint16_t port = testenv::freePort();
  auto env = baseEnv(port);
  env.push_back("NOTIFY_SOCKET=" + sock.path);
  env.push_back("WATCHDOG_USEC=400000");
  ServiceProcess p(SERVICE_BINARY, env, "/tmp");

  ASSERT_EQ(sock.next(), "READY=1");
  // Ready means the API answers now, on the first try, and the listening line was written.
  EXPECT_EQ(testenv::roundTrip(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status, 200u);
  const std::string listening = "[api] listening on :" + std::to_string(port);
  EXPECT_TRUE(p.waitForLine([&](std::string_view l) { return logMessage(l) == listening; }));

  // Pings every 200 ms, half the interval asked: three take 400 ms at the least.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(sock.next(), "WATCHDOG=1");
  ASSERT_EQ(sock.next(), "WATCHDOG=1");
  ASSERT_EQ(sock.next(), "WATCHDOG=1");
  EXPECT_GE(std::chrono::steady_clock::now() - first, 350ms);

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  std::string got;
  while ((got = sock.next()) == "WATCHDOG=1") {
  }
  EXPECT_EQ(got, "STOPPING=1");
  EXPECT_EQ(p.waitForExit(), 0);
}

TEST(SystemdNotify, NoWatchdogForAnotherProcessAndNothingWithoutTheSocket) {
  NotifySocket sock;
  ASSERT_TRUE(sock.bound);
  const uint16_t port = testenv::freePort();
  auto env = baseEnv(port);
  env.push_back("NOTIFY_SOCKET=" + sock.path);
  env.push_back("WATCHDOG_USEC=100000");
  env.push_back("WATCHDOG_PID=1");
  ServiceProcess p(SERVICE_BINARY, env, "/tmp");
  ASSERT_EQ(sock.next(), "READY=1");
  EXPECT_EQ(sock.next(500ms), "");

  // Without NOTIFY_SOCKET the service runs and stops as it always has.
  const uint16_t plainPort = testenv::freePort();
  ServiceProcess plain(SERVICE_BINARY, baseEnv(plainPort), "/tmp");
  // Once it answers, its loop runs and a stop is handled.
  ASSERT_EQ(testenv::roundTripWhenOpen(plainPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status,
            200u);
  ASSERT_EQ(::kill(plain.pid(), SIGTERM), 0);
  EXPECT_EQ(plain.waitForExit(), 0);
  EXPECT_EQ(sock.next(200ms), "");
}

}  // namespace
