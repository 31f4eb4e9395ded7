#include "pbx/ari.hpp"

#include <iterator>
#include <map>
#include <utility>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "net/basic_auth.hpp"
#include "net/http_client.hpp"
#include "pbx/ari_url.hpp"

namespace pbx {
namespace {

// The auto-answer variables of originate: they make the PBX ask the phone, in the INVITE, to
// answer at once.
constexpr std::pair<std::string_view, std::string_view> kAutoAnswer[] = {
    {"PJSIP_HEADER(add,Alert-Info)", "info=alert-autoanswer"},
    {"PJSIP_HEADER(add,Call-Info)", "answer-after=0"}};

// {"variables":{...}} with the members in the map's order, which is byte order.
std::string variablesBody(const std::map<std::string_view, std::string_view>& variables) {
  std::string out = "{";
  json::appendKey(out, "variables", true);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : variables) {
    json::appendKey(out, name, std::exchange(first, false));
    json::appendString(out, value);
  }
  out.append("}}");
  return out;
}

// The body of originate: none without variables; the auto-answer variables merged with the
// given ones, a given name replacing an auto-answer one. The auto-answer body alone, which every
// auto-answered phone leg sends, is written once.
std::optional<std::string> originateBody(bool autoAnswer, const ChannelVariables& given) {
  auto merged = [&](bool withAutoAnswer) {
    std::map<std::string_view, std::string_view> all;
    if (withAutoAnswer) all.insert(std::begin(kAutoAnswer), std::end(kAutoAnswer));
    for (const auto& [name, value] : given) all[name] = value;
    return variablesBody(all);
  };
  if (given.empty()) {
    if (!autoAnswer) return std::nullopt;
    static const std::string autoAnswerOnly = merged(true);
    return autoAnswerOnly;
  }
  return merged(autoAnswer);
}

// Of the Channel or Bridge object that a creation returns only its "id" is used.
constexpr json::Wanted kIdOnly[] = {{"id"}};

// The "id" member of a reply when it is a non-empty string.
std::string idOf(const std::optional<JSONValue>& reply) {
  return reply ? std::string(reply->stringMember("id")) : std::string();
}

// What a reply comes to: a 2xx status with an object, or with nothing (empty body or null);
// every other status and every other body is an error.
Result<std::optional<JSONValue>> interpretReply(std::string_view method, std::string_view path,
                                                net::HTTPResponse& res,
                                                std::span<const json::Wanted> members) {
  using R = Result<std::optional<JSONValue>>;
  if (res.status < 200 || res.status > 299)
    return R::fail(cat("ARI ", method, ' ', path, ": ", res.status, ' ', res.body));
  if (res.body.empty()) return R{};
  Result<JSONValue> doc = members.empty() ? json::parse(res.body) : json::parse(res.body, members);
  if (doc.err) return R::fail(cat("ARI JSON decode: ", *doc.err));
  if (doc.value.isNull()) return R{};
  if (!doc.value.isObject())
    return R::fail(cat("ARI JSON decode: cannot decode a JSON ", json::kindOf(doc.value),
                       " as a reply object"));
  return R{std::move(doc.value), std::nullopt};
}

// Counts one operation by its outcome, with the time from its start to the outcome.
class Meter {
 public:
  explicit Meter(metrics::PbxOperation op) : op_(op) {}
  void done(bool ok) const {
    metrics::pbxRequest(op_, ok, std::chrono::steady_clock::now() - start_);
  }

 private:
  metrics::PbxOperation op_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

ARIClient::ARIClient(Config cfg, std::shared_ptr<net::HTTPClient> httpCl)
    : cfg_(std::move(cfg)),
      httpCl_(std::move(httpCl)),
      authorization_(net::basicAuthorization(cfg_.ARIUser, cfg_.ARIPass)) {}

PBX::awaitable<Result<net::HTTPResponse>> ARIClient::send(std::string_view method,
                                                          std::string_view path, QueryParams query,
                                                          std::optional<std::string> body) {
  auto url = ariURL(cfg_.ARIHost, path, std::move(query));
  if (url.err) co_return Result<net::HTTPResponse>::fail(std::move(*url.err));
  net::HTTPHeaders headers;
  headers.emplace_back("Authorization", authorization_);
  if (body) headers.emplace_back("Content-Type", "application/json");
  std::string content = body ? std::move(*body) : std::string();
  co_return co_await httpCl_->send(method, url.value, headers, std::move(content));
}

PBX::awaitable<Result<std::optional<JSONValue>>> ARIClient::ariRequest(
    std::string_view method, std::string_view path, QueryParams query,
    std::optional<std::string> body, std::span<const json::Wanted> members) {
  auto raw = co_await send(method, path, std::move(query), std::move(body));
  if (raw.err) co_return Result<std::optional<JSONValue>>::fail(std::move(*raw.err));
  co_return interpretReply(method, path, raw.value, members);
}

PBX::awaitable<Result<std::string>> ARIClient::originate(std::string endpoint, std::string callerID,
                                                         bool autoAnswer, int ringTimeout,
                                                         ChannelVariables variables,
                                                         std::string channelID) {
  QueryParams query;
  query.reserve(5);
  query.emplace_back("endpoint", std::move(endpoint));
  query.emplace_back("app", cfg_.ARIApp);
  query.emplace_back("callerId", std::move(callerID));
  if (!channelID.empty()) query.emplace_back("channelId", std::move(channelID));
  if (ringTimeout != 0) query.emplace_back("timeout", std::to_string(ringTimeout));
  std::optional<std::string> body = originateBody(autoAnswer, variables);
  const Meter meter(metrics::PbxOperation::Originate);
  auto reply = co_await ariRequest("POST", "/channels", std::move(query), std::move(body), kIdOnly);
  std::string id = reply.err ? std::string() : idOf(reply.value);
  meter.done(!id.empty());
  if (reply.err) co_return Result<std::string>::fail(std::move(*reply.err));
  if (id.empty()) co_return Result<std::string>::fail("originate: no channel id in response");
  co_return Result<std::string>{std::move(id), std::nullopt};
}

PBX::awaitable<Result<std::string>> ARIClient::createBridge() {
  // Named, not braced in the call: GCC 12 cannot build an initializer list inside co_await.
  QueryParams query;
  query.emplace_back("type", "mixing");
  const Meter meter(metrics::PbxOperation::CreateBridge);
  auto reply = co_await ariRequest("POST", "/bridges", std::move(query), std::nullopt, kIdOnly);
  std::string id = reply.err ? std::string() : idOf(reply.value);
  meter.done(!id.empty());
  if (reply.err) co_return Result<std::string>::fail(std::move(*reply.err));
  if (id.empty()) co_return Result<std::string>::fail("createBridge: no bridge id in response");
  co_return Result<std::string>{std::move(id), std::nullopt};
}

PBX::awaitable<Error> ARIClient::addChannelToBridge(std::string bridgeID, std::string channelID) {
  QueryParams query;
  query.emplace_back("channel", std::move(channelID));
  const Meter meter(metrics::PbxOperation::AddChannel);
  auto reply = co_await ariRequest("POST", cat("/bridges/", bridgeID, "/addChannel"),
                                   std::move(query), std::nullopt);
  meter.done(!reply.err);
  co_return std::move(reply.err);
}

PBX::awaitable<void> ARIClient::hangupChannel(std::string channelID) {
  const Meter meter(metrics::PbxOperation::HangupChannel);
  auto reply = co_await ariRequest("DELETE", cat("/channels/", channelID), {}, std::nullopt);
  meter.done(!reply.err);
  if (reply.err) logLine(cat("[hangup] ", channelID, ": ", *reply.err));
}

PBX::awaitable<void> ARIClient::destroyBridge(std::string bridgeID) {
  const Meter meter(metrics::PbxOperation::DestroyBridge);
  auto reply = co_await ariRequest("DELETE", cat("/bridges/", bridgeID), {}, std::nullopt);
  meter.done(!reply.err);
  if (reply.err) logLine(cat("[bridge-destroy] ", bridgeID, ": ", *reply.err));
}

PBX::awaitable<Result<bool>> ARIClient::channelExists(std::string channelID) {
  const std::string path = cat("/channels/", channelID);
  const Meter meter(metrics::PbxOperation::GetChannel);
  auto raw = co_await send("GET", path, {}, std::nullopt);
  Result<bool> exists;
  if (raw.err)
    exists = Result<bool>::fail(std::move(*raw.err));
  else if (raw.value.status == 404)  // the PBX's answer for a channel it no longer holds
    exists = Result<bool>{false, std::nullopt};
  else if (auto reply = interpretReply("GET", path, raw.value, kIdOnly); reply.err)
    exists = Result<bool>::fail(std::move(*reply.err));
  else
    exists = Result<bool>{true, std::nullopt};
  meter.done(!exists.err);
  co_return exists;
}

}  // namespace pbx
