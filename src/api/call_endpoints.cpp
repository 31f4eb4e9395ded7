// The call endpoints: POST /call, GET and DELETE /call/{id}, GET /calls.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "api/api_server.hpp"
#include "api/call_request.hpp"
#include "api/ids.hpp"
#include "api/list_query.hpp"
#include "calls/call_manager.hpp"
#include "common/json_writer.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

using api::kMethodNotAllowed;
using api::writeError;
using api::writeJSON;

namespace {

constexpr std::string_view kCallNotFound = R"({"error":"call not found"})";

std::string idAndStatus(std::string_view id, std::string_view status) {
  std::string out = "{";
  json::appendKey(out, "call_id", true);
  json::appendString(out, id);
  json::appendKey(out, "status", false);
  json::appendString(out, status);
  out.push_back('}');
  return out;
}

}  // namespace

std::string generateID() {
  unsigned char b[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count());
  }
  // Whatever the read leaves unfilled stays zero.
  [[maybe_unused]] ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(35);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8) id.push_back('-');
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0xF]);
  }
  return id;
}

boost::asio::awaitable<void> APIServer::handlePostCall(Response& w, const Request& r) {
  Result<CallRequest> req = decodeCallRequest(r.body, cm.cfg.maxCallDurationSeconds);
  if (req.err) {
    // The text may quote a header name from the body: written as a JSON string, escaped.
    std::string out = "{";
    json::appendKey(out, "error", true);
    json::appendString(out, *req.err);
    out.push_back('}');
    writeError(w, 400, out);
    co_return;
  }
  std::string id = generateID();
  CallRequest& call = req.value;
  spawnDetached(co_await boost::asio::this_coro::executor,
                cm.InitiateCall(id, std::move(call.Extension), std::move(call.Agent),
                                call.AutoAnswer, std::move(call.Options)),
                "[call " + id + "]");
  writeJSON(w, 202, idAndStatus(id, "initiating"));
}

boost::asio::awaitable<void> APIServer::handleGetCall(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "DELETE") {
    writeError(w, 405, kMethodNotAllowed);
    co_return;
  }
  std::string_view id = r.path.substr(std::string_view("/call/").size());
  id = id.substr(0, id.find('/'));
  if (id.empty()) {
    writeError(w, 400, R"({"error":"call_id required"})");
    co_return;
  }
  if (r.method == "DELETE") {
    if (co_await cm.HangupCall(std::string(id)))
      writeJSON(w, 200, idAndStatus(id, "ended"));
    else
      writeError(w, 404, kCallNotFound);
    co_return;
  }
  std::optional<Call> call = cm.registry().GetCall(id);
  if (!call) {
    writeError(w, 404, kCallNotFound);
    co_return;
  }
  std::string out;
  appendCallJSON(out, *call);
  writeJSON(w, 200, std::move(out));
}

boost::asio::awaitable<void> APIServer::handleListCalls(Response& w, const Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, kMethodNotAllowed);
    co_return;
  }
  auto filter = api::parseListQuery(r.query);
  if (filter.err) {
    writeError(w, 400, *filter.err);
    co_return;
  }
  // The list is written as it is made, from the records themselves.
  struct Source final : api::BodySource {
    explicit Source(std::unique_ptr<CallList> l) : list(std::move(l)) {}
    bool next(std::string& out) override { return list->next(out); }
    bool done() const override { return list->done(); }
    std::unique_ptr<CallList> list;
  };
  std::unique_ptr<CallList> list =
      filter.value ? cm.registry().ListCallsJSON(*filter.value) : cm.registry().ListCallsJSON();
  const std::optional<std::size_t> bytes = list->size();
  writeJSON(w, 200, std::make_unique<Source>(std::move(list)), bytes);
}
