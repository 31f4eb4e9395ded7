#pragma once
// The control API's handler object: routing, the bearer-token check, the health check and the
// call endpoints, answering in the two response forms of the API.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>

#include "api/http_message.hpp"
#include "config/config.hpp"

class CallAdmission;
class CallManager;

namespace api {

// What a route answers, with 405, to a method it does not take.
inline constexpr std::string_view kMethodNotAllowed = R"({"error":"method not allowed"})";

}  // namespace api

class APIServer {
 public:
  // The handlers run on the connections' coroutines, on the io_context's own executor: unlike a
  // type-erased one, it is copied for nothing around each of their operations.
  using executor_type = boost::asio::io_context::executor_type;
  template <class T>
  using awaitable = boost::asio::awaitable<T, executor_type>;
  using Response = api::Response;
  using Request = api::Request;

  // Posted calls are placed through admission, which starts them with cm.
  APIServer(Config cfg, CallManager& cm, CallAdmission& admission)
      : cfg(std::move(cfg)), cm(cm), admission(admission) {}

  // Routes one request and writes its response into w.
  awaitable<void> ServeHTTP(Response& w, const Request& r);

  // Wraps next in the bearer-token check.
  template <class Next>
  auto authMiddleware(Next next) {
    return [this, next](Response& w, const Request& r) { return guarded(next, w, r); };
  }

  awaitable<void> handleHealth(Response& w, const Request& r);
  awaitable<void> handlePostCall(Response& w, const Request& r);
  awaitable<void> handleListCalls(Response& w, const Request& r);
  // GET and DELETE /call/{id}, and POST /call/{id}/transfer.
  awaitable<void> handleGetCall(Response& w, const Request& r);
  void handleTransferCall(Response& w, const Request& r, const std::string& id);
  // The service's metrics in the text form that a Prometheus server scrapes.
  awaitable<void> handleMetrics(Response& w, const Request& r);

  const Config cfg;
  CallManager& cm;
  CallAdmission& admission;

 private:
  bool tokenOK(std::string_view authorization) const;

  // The coroutine owns its copy of next, so it never refers to a closure that has gone.
  template <class Next>
  awaitable<void> guarded(Next next, Response& w, const Request& r) {
    if (!tokenOK(r.authorization)) {
      api::writeError(w, 401, R"({"error":"unauthorized"})");
      co_return;
    }
    co_await next(w, r);
  }
};
