/*
 * Reports the service's state to systemd as datagrams on the socket named in the environment, and
 * pings its watchdog from the event loop. notifySettings checks the environment's values once;
 * without a usable socket, send and keepWatchdog do nothing. Because the pings run on the loop's
 * executor, a loop that is stuck stops sending them.
 */
#include "cli/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/spawn.hpp"

namespace cli {
namespace {

namespace asio = boost::asio;

// A whole decimal number, or nothing.
bool readNumber(const char* text, long long& out) {
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  // The whole text must be used up: "30s" is refused, not read as 30.
  return ec == std::errc() && p == end;
}

// Holds the notifier by reference and never ends by itself, so the notifier must outlive the
// executor's work.
asio::awaitable<void> pingWatchdog(SystemdNotifier& notifier, std::chrono::microseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    notifier.send("WATCHDOG=1");
    timer.expires_after(every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

NotifySettings notifySettings(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                              pid_t pid) {
  NotifySettings s;
  // systemd gives a path or an abstract name; another kind of address is not ours to use.
  if (!socket || (socket[0] != '/' && socket[0] != '@')) return s;
  // The name must leave room for a closing zero byte; send copies it without checking the length
  // again.
  if (std::strlen(socket) >= sizeof(sockaddr_un::sun_path)) return s;
  s.socket = socket;
  long long usec = 0, forPid = 0;
  if (!readNumber(watchdogUsec, usec) || usec <= 0) return s;
  // The watchdog variables may be inherited from a parent process: a pid other than ours turns the
  // pings off but keeps the socket. An unset or empty pid is accepted.
  if (watchdogPid && *watchdogPid && (!readNumber(watchdogPid, forPid) || forPid != pid)) return s;
  s.watchdog = std::chrono::microseconds(usec);
  return s;
}

SystemdNotifier::SystemdNotifier()
    : SystemdNotifier(notifySettings(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                     std::getenv("WATCHDOG_PID"), ::getpid())) {}

SystemdNotifier::SystemdNotifier(NotifySettings settings) : settings_(std::move(settings)) {
  if (!settings_.socket.empty()) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void SystemdNotifier::send(std::string_view state) {
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, settings_.socket.data(), settings_.socket.size());
  // An abstract socket's name starts with a zero byte, which the environment writes as '@'.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The exact length matters for abstract names, where each counted byte, zeros included, belongs
  // to the name.
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + settings_.socket.size());
  (void)::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
}

void SystemdNotifier::keepWatchdog(const asio::any_io_executor& ex) {
  // With WATCHDOG_USEC=30000000, a ping goes out every 15 s.
  if (fd_ < 0 || settings_.watchdog.count() == 0) return;
  // Half the interval, as sd_watchdog_enabled(3) advises: a late turn of the loop is not a
  // wedged one.
  spawnDetached(ex, pingWatchdog(*this, settings_.watchdog / 2), "[main] watchdog");
}

}  // namespace cli
