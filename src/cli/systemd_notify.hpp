#pragma once
// Telling systemd how the service is, by the datagram protocol of sd_notify(3): READY=1 once the
// stored records are read and the API listens, STOPPING=1 when a stop begins, WATCHDOG=1 from the
// event loop at half the interval that systemd asks for, so that a wedged loop is restarted.
// Without NOTIFY_SOCKET nothing is sent and nothing is started.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace cli {

struct NotifySettings {
  std::string socket;                     // NOTIFY_SOCKET: a path, or "@" and an abstract name
  std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC; 0: no watchdog
};

// What systemd's variables ask of the process pid (any may be null, as when unset): the
// watchdog only when WATCHDOG_USEC is a positive number and WATCHDOG_PID, when set, is pid.
NotifySettings notifySettings(const char* socket, const char* watchdogUsec, const char* watchdogPid,
                              pid_t pid);

class SystemdNotifier {
 public:
  // From the process's environment.
  SystemdNotifier();
  explicit SystemdNotifier(NotifySettings settings);
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  void ready() { send("READY=1"); }
  void stopping() { send("STOPPING=1"); }
  // Pings the watchdog on ex for the life of the process, when systemd asked for it.
  void keepWatchdog(const boost::asio::any_io_executor& ex);

  // One datagram of state lines; a failure is not retried (systemd may be gone).
  void send(std::string_view state);

 private:
  NotifySettings settings_;
  int fd_ = -1;
};

}  // namespace cli
