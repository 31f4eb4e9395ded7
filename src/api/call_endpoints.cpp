// The call endpoints: POST /call, GET and DELETE /call/{id}, GET /calls.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "api/api_server.hpp"
#include "api/call_request.hpp"
#include "api/ids.hpp"
#include "api/list_query.hpp"
#include "calls/call_admission.hpp"
#include "calls/call_manager.hpp"
#include "common/json_writer.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"

using api::kMethodNotAllowed;
using api::writeError;
using api::writeJSON;

namespace {

constexpr std::string_view kCallNotFound = R"({"error":"call not found"})";
constexpr std::string_view kBadKey =
    R"({"error":"Idempotency-Key must be 1 to 255 letters, digits, _ - . or :"})";

// The digest of a request body, which tells two requests with one Idempotency-Key apart.
std::string digestOf(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr);
  // The digest is raw bytes, 32 for SHA-256, and may hold zero bytes, so the string is built from
  // the length and not from a terminator.
  return std::string(reinterpret_cast<const char*>(md), n);
}

// {"error":<text>}, the text escaped: it may quote the body.
std::string errorJSON(std::string_view text) {
  std::string out = "{";
  json::appendKey(out, "error", true);
  json::appendString(out, text);
  out.push_back('}');
  return out;
}

}  // namespace

// Makes 32 lower-case hex digits from 16 bytes of the system's random source, in hyphened groups
// of 8, 4, 4 and 16: 35 characters. Calls and transfer legs both get their identifiers here.
std::string generateID() {
  unsigned char b[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Without the random source the identifier is the wall clock in nanoseconds, a plain decimal
    // number with no hyphens, so callers cannot count on the hex form.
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
    // High half first: the byte 0x3F becomes "3f".
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0xF]);
  }
  return id;
}

// Checks the key, then the body, and only then hands the call to admission, whose answer kind
// picks the status. A request refused with 400 has therefore placed nothing.
APIServer::awaitable<void> APIServer::handlePostCall(Response& w, const Request& r) {
  using Kind = CallAdmission::Answer::Kind;
  // A repeated header is refused even when its values agree. No header at all is fine, and goes on
  // with an empty key and an empty digest.
  if (r.idempotencyKeys > 1 ||
      (r.idempotencyKeys == 1 && !IdempotencyKeys::wellFormed(r.idempotencyKey))) {
    writeError(w, 400, kBadKey);
    co_return;
  }
  Result<CallRequest> req = decodeCallRequest(r.body, cm.cfg.maxCallDurationSeconds);
  if (req.err) {
    // The text may quote a header name from the body.
    writeError(w, 400, errorJSON(*req.err));
    co_return;
  }
  // The fields are moved out of the decoded request, while the digest below is taken over the body
  // as received: the same JSON with other spacing counts as another request. An identifier is
  // generated before admission answers, so a replayed or refused request uses one up too.
  CallRequest& call = req.value;
  CallAdmission::Request placed{
      cm.newRecord(generateID(), std::move(call.Extension), std::move(call.Agent), call.AutoAnswer,
                   std::move(call.Options)),
      std::string(r.idempotencyKey), r.idempotencyKeys ? digestOf(r.body) : std::string()};
  CallAdmission::Answer answer = admission.Place(std::move(placed));
  switch (answer.kind) {
    case Kind::Started:
    case Kind::Queued:
      writeJSON(w, 202, std::move(answer.body));
      break;
    case Kind::Replayed:
      // The status comes with the stored answer, so a replay need not be a 202.
      writeJSON(w, answer.status, std::move(answer.body));
      w.headers = "Idempotent-Replayed: true\r\n";
      break;
    case Kind::OtherRequest:
      writeError(w, 422, R"({"error":"Idempotency-Key was used with another request"})");
      break;
    case Kind::InFlight:
      writeError(w, 409,
                 R"({"error":"a request with this Idempotency-Key is still being answered"})");
      break;
    case Kind::Refused:
      writeError(w, 429, R"({"error":"too many calls waiting"})");
      w.headers = cat("Retry-After: ", answer.retryAfter, "\r\n");
      break;
  }
}

APIServer::awaitable<void> APIServer::handleGetCall(Response& w, const Request& r) {
  std::string_view id = r.path.substr(std::string_view("/call/").size());
  // With no slash find gives npos, which substr would reject with an exception; the clamp to the
  // size makes rest empty instead. "/call/abc/transfer" gives id "abc" and rest "/transfer". This
  // must come before id is cut short.
  const std::string_view rest = id.substr(std::min(id.find('/'), id.size()));
  id = id.substr(0, id.find('/'));
  const bool transfer = r.method == "POST" && rest == "/transfer";
  // A POST with any other tail ends here, ahead of the check for an empty id: POST /call/ gets
  // 405, POST /call//transfer gets 400.
  if (r.method != "GET" && r.method != "DELETE" && !transfer) {
    writeError(w, 405, kMethodNotAllowed);
    co_return;
  }
  if (id.empty()) {
    writeError(w, 400, R"({"error":"call_id required"})");
    co_return;
  }
  if (transfer) {
    handleTransferCall(w, r, std::string(id));
    co_return;
  }
  // This coroutine waits for the hang-up's result before it answers. The completion token names
  // executor_type because this awaitable is tied to that executor type, not to Asio's default one.
  if (r.method == "DELETE") {
    // The hang-up is the flow's, a coroutine on the flow's executor.
    const bool found = co_await boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor, admission.Hangup(std::string(id)),
        boost::asio::use_awaitable_t<executor_type>{});
    if (found)
      writeJSON(w, 200, idAndStatusJSON(id, "ended"));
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

void APIServer::handleTransferCall(Response& w, const Request& r, const std::string& id) {
  // Looked up before the body is decoded, so an unknown call gets 404 even when the body is bad
  // too.
  if (!cm.registry().find(id)) {
    writeError(w, 404, kCallNotFound);
    return;
  }
  Result<TransferOptions> req = decodeTransferRequest(r.body);
  if (req.err) {
    writeError(w, 400, errorJSON(*req.err));
    return;
  }
  // The transfer leg's channel gets an identifier of the service's making.
  switch (cm.TransferCall(id, std::move(req.value), generateID())) {
    case CallManager::TransferStart::Started:
      writeJSON(w, 202, idAndStatusJSON(id, "transferring"));
      break;
    // TransferCall looks for the call itself, so this outcome is handled despite the lookup above.
    case CallManager::TransferStart::NotFound:
      writeError(w, 404, kCallNotFound);
      break;
    case CallManager::TransferStart::NotBridged:
      writeError(w, 409, R"({"error":"call is not bridged"})");
      break;
  }
}

APIServer::awaitable<void> APIServer::handleListCalls(Response& w, const Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, kMethodNotAllowed);
    co_return;
  }
  auto filter = api::parseListQuery(r.query);
  if (filter.err) {
    // The parser's error goes out as it stands, unlike the decoders' plain texts, which errorJSON
    // wraps: it has to be a complete JSON body already.
    writeError(w, 400, *filter.err);
    co_return;
  }
  // The list is written as it is made, from the records themselves.
  struct Source final : api::BodySource {
    // Owns the list, because the body is produced through next after this handler has handed it
    // over.
    explicit Source(std::unique_ptr<CallList> l) : list(std::move(l)) {}
    bool next(std::string& out) override { return list->next(out); }
    bool done() const override { return list->done(); }
    std::unique_ptr<CallList> list;
  };
  std::unique_ptr<CallList> list =
      filter.value ? cm.registry().ListCallsJSON(*filter.value) : cm.registry().ListCallsJSON();
  // Read in a statement of its own: the next one moves the list away, and the order in which call
  // arguments are evaluated is not fixed.
  const std::optional<std::size_t> bytes = list->size();
  writeJSON(w, 200, std::make_unique<Source>(std::move(list)), bytes);
}
