#include "api/api_server.hpp"

#include <openssl/crypto.h>

#include "calls/call_manager.hpp"
#include "common/json_writer.hpp"
#include "common/metrics.hpp"

using api::writeError;
using api::writeJSON;

namespace {

using Handler = APIServer::awaitable<void> (APIServer::*)(api::Response&, const api::Request&);

// One entry of the routing table: a path (or a path prefix), the method it takes (any when
// empty), whether the bearer token is checked first, and the route its requests are counted
// under. Each handler answers the methods its path does not take with 405 itself.
struct Route {
  std::string_view path;
  bool prefix;
  std::string_view method;
  bool token;
  Handler handle;
  metrics::HTTPRoute counted;
};

using metrics::HTTPRoute;
constexpr Route kRoutes[] = {
    {"/health", false, {}, false, &APIServer::handleHealth, HTTPRoute::Health},
    {"/call", false, "POST", true, &APIServer::handlePostCall, HTTPRoute::Call},
    {"/calls", false, {}, true, &APIServer::handleListCalls, HTTPRoute::Calls},
    {"/call/", true, {}, true, &APIServer::handleGetCall, HTTPRoute::CallByID},
    {"/metrics", false, {}, true, &APIServer::handleMetrics, HTTPRoute::Metrics},
};

}  // namespace

APIServer::awaitable<void> APIServer::ServeHTTP(Response& w, const Request& r) {
  for (const Route& route : kRoutes) {
    const bool pathMatches = route.prefix ? r.path.starts_with(route.path) : r.path == route.path;
    if (!pathMatches || (!route.method.empty() && r.method != route.method)) continue;
    auto handle = [this, h = route.handle](Response& w, const Request& r) {
      return (this->*h)(w, r);
    };
    if (route.token)
      co_await authMiddleware(handle)(w, r);
    else
      co_await handle(w, r);
    metrics::httpRequest(route.counted, w.status);
    co_return;
  }
  writeError(w, 404, "404 page not found");
  metrics::httpRequest(HTTPRoute::Other, w.status);
}

// The presented token must have exactly the configured token's length and bytes; the bytes are
// compared in constant time so the answer's timing tells nothing about the token.
bool APIServer::tokenOK(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return false;
  std::string_view token = authorization.substr(scheme.size());
  const std::string& want = cfg.APIToken;
  if (token.size() != want.size()) return false;
  return CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
}

APIServer::awaitable<void> APIServer::handleHealth(Response& w, const Request&) {
  writeJSON(w, 200, R"({"status":"ok"})");
  co_return;
}

APIServer::awaitable<void> APIServer::handleMetrics(Response& w, const Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, api::kMethodNotAllowed);
    co_return;
  }
  const auto counts = cm.registry().CountByStatus();
  std::array<metrics::StatusCount, CallRegistry::kStatuses> byStatus;
  for (std::size_t i = 0; i < counts.size(); ++i)
    byStatus[i] = {statusText(static_cast<CallStatus>(i)), counts[i]};
  metrics::Exposition out;
  metrics::writeAll(out, byStatus);
  w.status = 200;
  w.contentType = metrics::Exposition::kContentType;
  w.nosniff = true;
  w.body = out.take();
}
