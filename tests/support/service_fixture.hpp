#pragma once
// The service's objects wired as start-up wires them, serving the control API on an ephemeral
// loopback port, with the event loop on two threads of its own.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "api/api_server.hpp"
#include "api/http_server.hpp"
#include "calls/call_admission.hpp"
#include "calls/call_manager.hpp"
#include "config/config.hpp"
#include "support/test_env.hpp"

namespace testenv {

class ServiceFixture {
 public:
  explicit ServiceFixture(Config cfg = testConfig(),
                          std::chrono::milliseconds pbxTimeout = std::chrono::seconds(10));
  ~ServiceFixture();

  uint16_t port() const { return port_; }
  boost::asio::io_context& ioc() { return ioc_; }
  CallManager& cm() { return *cm_; }
  CallAdmission& admission() { return *admission_; }
  // Runs an awaitable on the service's event loop and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task);

 private:
  boost::asio::io_context ioc_;
  CallRegistry registry_;
  std::unique_ptr<CallManager> cm_;
  std::unique_ptr<CallAdmission> admission_;
  std::unique_ptr<APIServer> api_;
  std::unique_ptr<api::HTTPServer> server_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace testenv

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

template <class T>
T testenv::ServiceFixture::run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future).get();
}
