/*
 * Builds the service from the PBX client up to the HTTP server, each object borrowing those made
 * before it, and starts the event loop threads last, so that no handler runs while members are
 * still being set.
 */
#include "support/service_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <stdexcept>

#include "net/http_client.hpp"
#include "pbx/ari.hpp"

namespace testenv {

ServiceFixture::ServiceFixture(Config cfg, std::chrono::milliseconds pbxTimeout) {
  auto httpCl = std::make_shared<net::HTTPClient>(ioc_.get_executor(), pbxTimeout);
  cm_ = std::make_unique<CallManager>(cfg, registry_, std::make_shared<pbx::ARIClient>(cfg, httpCl),
                                      ioc_.get_executor());
  admission_ = std::make_unique<CallAdmission>(cfg, *cm_, ioc_.get_executor());
  registry_.addListener(admission_.get());
  api_ = std::make_unique<APIServer>(cfg, *cm_, *admission_);
  server_ = std::make_unique<api::HTTPServer>(ioc_, *api_);
  if (auto err = server_->listen("127.0.0.1:0")) throw std::runtime_error(*err);
  // Port 0 is replaced by a real one in listen(), so it can only be read afterwards.
  port_ = server_->localEndpoint().port();
  boost::asio::co_spawn(server_->executor(), server_->serve(),
                        [](std::exception_ptr, std::optional<std::string>) {});
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

ServiceFixture::~ServiceFixture() {
  // Both threads must have left run() before the members are destroyed.
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace testenv
