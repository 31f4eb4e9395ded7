#pragma once
// A WebSocket client for tests: connects to a loopback port, keeps every text message it
// receives, on a thread of its own.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class WSClient {
 public:
  // Connects and sends the upgrade request for target ("/ari/events?app=...") at once.
  WSClient(std::uint16_t port, std::string target);
  ~WSClient();  // closes the connection and joins the thread
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Waits until the upgrade is done or has failed; true when it is done.
  bool waitOpen(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The handshake's or the connection's error, once there is one.
  std::optional<std::string> error() const;
  std::vector<std::string> messages() const;
  // Waits until at least n messages have arrived.
  bool waitForMessages(std::size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  boost::asio::io_context ioc_;
  mutable std::mutex mu_;
  bool open_ = false;
  std::optional<std::string> error_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

}  // namespace testenv
