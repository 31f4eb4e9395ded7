#pragma once
// A small HTTP proxy for tests on 127.0.0.1: CONNECT tunnels and absolute-form requests, to made-up
// host names that it maps to loopback ports, so no name resolution is needed. It records what
// each client asked and can require credentials.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class TestProxy {
 public:
  struct Seen {
    std::string method;  // "CONNECT", or the method of a forwarded request
    std::string target;  // "host:port" for CONNECT, the absolute URL otherwise
    std::optional<std::string> proxyAuthorization;
  };

  // routes: "host:port" as the client names it, to a port on 127.0.0.1. authorization, when
  // given, is the Proxy-Authorization value the proxy demands (407 otherwise).
  explicit TestProxy(std::map<std::string, std::uint16_t> routes,
                     std::optional<std::string> authorization = std::nullopt);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() const;

 private:
  struct Session;
  const std::map<std::string, std::uint16_t> routes_;
  const std::optional<std::string> authorization_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  boost::asio::io_context ioc_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace testenv
