#include "api/api_server.hpp"

#include <openssl/crypto.h>

#include "calls/call_manager.hpp"
#include "common/json_writer.hpp"

namespace api {

void writeJSON(Response& w, unsigned status, std::string json) {
  w.contentType = "application/json";
  w.nosniff = false;
  w.status = status;
  w.body = std::move(json);
  w.body.push_back('\n');
}

void writeError(Response& w, unsigned status, std::string_view text) {
  w.contentType = "text/plain; charset=utf-8";
  w.nosniff = true;
  w.status = status;
  w.body.assign(text);
  w.body.push_back('\n');
}

}  // namespace api

using api::writeError;
using api::writeJSON;

boost::asio::awaitable<void> APIServer::ServeHTTP(Response& w, const Request& r) {
  const std::string_view path = r.path;
  if (path == "/health") {
    co_await handleHealth(w, r);
  } else if (path == "/call" && r.method == "POST") {
    co_await authMiddleware([this](Response& w, const Request& r) { return handlePostCall(w, r); })(
        w, r);
  } else if (path == "/calls") {
    co_await authMiddleware(
        [this](Response& w, const Request& r) { return handleListCalls(w, r); })(w, r);
  } else if (path.starts_with("/call/")) {
    co_await authMiddleware([this](Response& w, const Request& r) { return handleGetCall(w, r); })(
        w, r);
  } else {
    writeError(w, 404, "404 page not found");
  }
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

boost::asio::awaitable<void> APIServer::handleHealth(Response& w, const Request&) {
  writeJSON(w, 200, R"({"status":"ok"})");
  co_return;
}
